// The line adapter over a simulated modem: its display name and its readiness for calls and
// for text messages.
#include "app/lines/modem_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/testing/modem_test_support.h"
#include "base/testutil/process.h"

namespace orbalt::app {
namespace {

using namespace std::chrono_literals;

// Simulated modems in a device folder and tree of their own, and a configuration store.
class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::Open(dir.Path());
    ASSERT_TRUE(s) << s.error().Message();
    st = s->store;
  }
  void TearDown() override {
    if (m) (void)m->Close();
  }

  // The modem opened as the pool opens it, wrapped in its adapter.
  std::shared_ptr<modemEntry> Open(modemsim::Modem::Options o = {}) {
    auto& sim = rig.Add(std::move(o));
    // Add appends, so the modem just added has the last index: after a third Add, i is 2.
    const std::size_t i = rig.Size() - 1;
    auto opened = modem::Modem::Open(rig.ControlName(i), rig.VoiceName(i), {});
    EXPECT_TRUE(opened) << opened.error().Message();
    if (!opened) return nullptr;
    // The fixture holds one modem while a table of cases opens several; TearDown would close only
    // the last.
    if (m) (void)m->Close();
    m = *opened;
    // Returns only once the simulator has seen the registration query, so no test starts before
    // the modem has got that far.
    EXPECT_TRUE(sim.WaitCommand("AT+CREG?"));
    return std::make_shared<modemEntry>(st, m, base::Time::Now());
  }

  void Configure(std::string imei, std::string name) {
    ASSERT_TRUE(st->Update([&](store::Config& c) -> base::Result<> {
      store::Modem l;
      l.imei = imei;
      l.name = name;
      l.enabled = true;
      c.modems.push_back(l);
      return {};
    }));
  }

  // Destroyed in reverse order: the modem and the store are released before the folder and the
  // simulators they use. The rig reference needs sims declared ahead of it.
  SimModems sims;
  modemsim::Rig& rig = sims.rig;
  testutil::TempDir dir;
  std::shared_ptr<store::Store> st;
  std::shared_ptr<modem::Modem> m;
};

TEST_F(EntryTest, NameFromTheConfigurationOrTheOperator) {
  struct Case {
    const char* what;
    std::optional<std::string> configured;  // the line's name, when the line is configured
    std::string op;
    std::string imei, want;
  };
  const Case cases[] = {
      {"configured, trimmed", "  Офис  ", "MegaFon", "861234567890001", "Офис"},
      {"configured as spaces", "   ", "MegaFon", "861234567890002", "MegaFon-0002"},
      {"not configured", std::nullopt, " Beeline ", "861234567890003", "Beeline-0003"},
      {"no operator", std::nullopt, "", "861234567890004", "GSM-0004"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    modemsim::Modem::Options o;
    o.id.IMEI = tc.imei;
    o.status.Operator = tc.op;
    auto e = Open(o);
    ASSERT_TRUE(e);
    // A name of spaces still adds a line: nameIn finds it, trims it to nothing and falls back to
    // the operator. With no name, no line is added and lineOf returns null, which leads to the
    // same fallback.
    if (tc.configured) Configure(e->ID(), *tc.configured);
    EXPECT_EQ(e->ID(), tc.imei);
    EXPECT_EQ(e->Name(), tc.want);
  }
}

TEST(IMEITail, LastFourOrTheWhole) {
  EXPECT_EQ(imeiTail("861234567890123"), "0123");
  // Five characters are the shortest input that is cut, four the longest returned whole.
  EXPECT_EQ(imeiTail("12345"), "2345");
  EXPECT_EQ(imeiTail("1234"), "1234");
  EXPECT_EQ(imeiTail(""), "");
}

TEST_F(EntryTest, ReadyWithASIMThatIsReady) {
  auto e = Open();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->Usable());
  EXPECT_TRUE(e->SMSReady());
}

TEST_F(EntryTest, ASIMThatWantsItsPINIsReadyForNothing) {
  modemsim::Modem::Options o;
  o.status.SIM = "SIM PIN";
  auto e = Open(o);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->Usable());
  EXPECT_FALSE(e->SMSReady());
}

TEST_F(EntryTest, WithoutVoiceOnlyForTextMessages) {
  modemsim::Modem::Options o;
  o.status.Voice = 1;
  // The override has to be in place before the modem is opened, so this test adds its simulator
  // itself instead of calling the fixture's Open.
  auto& sim = rig.Add(o);
  sim.Override("AT^CVOICE=0", modemsim::Answer::Error());
  auto opened = modem::Modem::Open(rig.ControlName(0), rig.VoiceName(0), {});
  ASSERT_TRUE(opened) << opened.error().Message();
  // Kept in the fixture so that TearDown closes it.
  m = *opened;
  ASSERT_TRUE(sim.WaitCommand("AT+CREG?"));
  modemEntry e(st, m, base::Time::Now());
  EXPECT_FALSE(e.Usable());
  EXPECT_TRUE(e.SMSReady());
}

TEST_F(EntryTest, DuringACallOnlyForTextMessages) {
  auto e = Open();
  ASSERT_TRUE(e);
  rig.At(0).Ring("+79001234567");
  // The ring reaches the modem object some time after Ring returns; checking Usable at once could
  // still find the line idle.
  ASSERT_TRUE(testutil::Eventually([&] { return m->InCall(); }));
  EXPECT_FALSE(e->Usable());
  EXPECT_TRUE(e->SMSReady());
}

// Calls and messages go to the modem unchanged; the voice port is the caller's to close.
TEST_F(EntryTest, ForwardsToTheModem) {
  auto e = Open();
  ASSERT_TRUE(e);
  auto& sim = rig.At(0);
  ASSERT_TRUE(e->Dial("+79001234567"));
  // The closing semicolon asks the modem for a voice call rather than a data call.
  EXPECT_TRUE(sim.WaitCommand("ATD+79001234567;"));
  ASSERT_TRUE(e->SendDTMF('5'));
  EXPECT_EQ(sim.DTMF(), "5");
  ASSERT_TRUE(e->Hangup());
  // The modem's refusal comes back through the adapter as a failed result.
  EXPECT_FALSE(e->SendDTMF('x'));
  auto port = e->OpenVoicePort();
  ASSERT_TRUE(port) << port.error().Message();
  EXPECT_GE(port->Get(), 0);
  ASSERT_TRUE(e->StartVoiceStream());
  EXPECT_TRUE(sim.WaitCommand("AT^DDSETEX=2"));
  const modem::Sent sent = e->SendSMS("+79001234567", "Привет", false);
  EXPECT_TRUE(sent.Ok()) << (sent.Err ? sent.Err->Message() : "");
  // Six Cyrillic letters go as UCS-2, which has room for 70 in a single message, hence one
  // reference.
  EXPECT_EQ(sent.Refs.size(), 1u);
}

}  // namespace
}  // namespace orbalt::app
