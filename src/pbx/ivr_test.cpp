// Voice menus on a fake line whose keys the test presses, routed as an inbound call is: the menu
// plays its greeting, reads the keys and sends the call on. The engine's clock is the test's.
#include <future>

#include "pbx/call.h"
#include "pbx/testing/fake_line.h"
#include "pbx/testing/phone_test_support.h"
#include "pbx/testing/test_support.h"

namespace orbalt::pbx::testing {
namespace {

using Path = std::vector<std::string>;
using Dur = base::Clock::Duration;

constexpr std::size_t kGreeting = 1600;  // bytes of the greeting
constexpr std::size_t kTone = 3200;      // 0.2 s of the busy tone

class IVRTest : public EngineFixture {
 protected:
  void SetUp() override {
    media = media::MediaClock::Manual(clock);
    extraHooks.CDR = records.Hook();
  }

  // Extensions 101, 102, 103, 1010, 5501, 7 and 9; the greeting "hello" and the sound "lost"
  // without a file; the menu "main": direct dialling, options 1 (extension 102), 2 (103) and
  // 9 (the missing message), nothing for an invalid key or no key.
  static store::Config Config() {
    auto cfg = TestConfig();
    for (const char* n : {"1010", "5501", "7", "9"}) cfg.extensions.push_back(Ext(n, std::string("p") + n));
    cfg.sounds.push_back({"hello", "Приветствие", "hello.wav", 0, ""});
    cfg.sounds.push_back({"lost", "Пропавший", "lost.wav", 0, ""});
    store::IVR m;
    m.id = "main";
    m.name = "Главное";
    m.greeting = "hello";
    m.timeout = 0;
    m.direct_dial = true;
    m.options = base::List<store::IVROption>(std::vector<store::IVROption>{
        {"1", {"ext", "102"}}, {"2", {"ext", "103"}}, {"9", {"play", "lost"}}});
    cfg.ivrs.push_back(m);
    return cfg;
  }
  void StartWith(store::Config cfg) {
    Start(std::move(cfg));
    WriteSound("hello.wav", kGreeting);
  }

  // The call from a caller on the line, routed to the menu "main" on a task of its own.
  void Arrive() {
    call = pbx->newCall(DirIn, line, "+79991234567");
    ASSERT_TRUE(pbx->claimLine(line, call));
    pbx->addCall(call);
    routed = Go([c = call] { c->route("ivr", "main"); });
  }
  bool Routed(std::chrono::milliseconds wait = 5s) { return routed.wait_for(wait) == std::future_status::ready; }

  // The greeting is playing: the keys pressed from now on are read.
  bool Greeting() {
    return WaitFor([&] { return line->chan->queued() == kGreeting; });
  }
  // Presses the keys while the greeting plays; true once the first key has stopped it.
  bool Press(std::string_view keys) {
    const int stops = line->chan->Stops();
    for (const char k : keys) line->chan->Press(k);
    return AdvanceUntil([&] { return line->chan->Stops() > stops; }, Call::kPlayTick, 1s).has_value();
  }

  // With the default 5 s wait and two repeats and nobody pressing a key: the greeting is heard
  // three times, each followed by the wait, and then the menu ends.
  void NoKeyThreeTimes() {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(Greeting());
      line->chan->Drain();  // heard to its end
      const auto over = AdvanceUntil([&] { return Routed(0ms) || line->chan->queued() == kGreeting; }, 250ms, 6s);
      ASSERT_TRUE(over);
      EXPECT_GE(*over, 5s);
      EXPECT_LE(*over, 5500ms);
      EXPECT_EQ(Routed(0ms), round == 2);
    }
  }

  std::vector<store::CDR> Records() { return records.Records(); }
  // The path of the one record of the call, once it is written.
  Path RecordPath() {
    EXPECT_TRUE(WaitFor([&] { return !Records().empty(); }));
    const auto all = Records();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Path{} : Path(all.front().path.begin(), all.front().path.end());
  }

  std::shared_ptr<FakeChanLine> line = std::make_shared<FakeChanLine>("L1", "МТС-1");
  std::shared_ptr<Call> call;
  std::future<void> routed;
  CDRSink records;
};

// ---------------------------------------------------------------------------------------------

struct KeysCase {
  const char* name;
  std::string keys{};
  bool waits = false;  // the menu acts only after 2 s without a further key
  Path path{};         // after the menu's own entry
  std::function<void(store::IVR&)> change{};
};

void PrintTo(const KeysCase& c, std::ostream* os) { *os << c.name; }

class MenuKeys : public IVRTest, public ::testing::WithParamInterface<KeysCase> {};

TEST_P(MenuKeys, ChooseWhereTheCallGoes) {
  const KeysCase& tc = GetParam();
  auto cfg = Config();
  if (tc.change) tc.change(cfg.ivrs[0]);
  StartWith(cfg);
  Arrive();
  ASSERT_TRUE(Greeting());
  ASSERT_TRUE(Press(tc.keys));
  if (tc.waits) {
    const auto took = AdvanceUntil([&] { return Routed(0ms); }, 100ms, 3s);
    ASSERT_TRUE(took);
    EXPECT_GE(*took, 2s) << "acted before 2 s of silence";
    EXPECT_LE(*took, 2500ms);
  } else {
    ASSERT_TRUE(Routed()) << "waited for another key";
  }
  Path want{"Меню «Главное»"};
  want.insert(want.end(), tc.path.begin(), tc.path.end());
  EXPECT_EQ(RecordPath(), want);
  EXPECT_EQ(line->Answers(), 1);
}

std::string KeysName(const ::testing::TestParamInfo<KeysCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    IVR, MenuKeys,
    ::testing::Values(
        // 101 is an extension, but 1010 begins with it: the menu waits for a fourth key.
        KeysCase{"ThreeKeysThenSilenceDial101", "101", true, {"Набрал 101", "101"}},
        KeysCase{"FourKeysDial1010AtOnce", "1010", false, {"Набрал 1010", "1010"}},
        KeysCase{"OneThenSilenceIsOptionOne", "1", true, {"Нажал 1", "102"}},
        KeysCase{"TwoIsOptionTwoAtOnce", "2", false, {"Нажал 2", "103"}},
        KeysCase{"OneDigitExtensionAtOnce", "7", false, {"Набрал 7", "7"}},
        KeysCase{"AnOptionBeatsAOneDigitExtension", "9", false, {"Нажал 9", "Сообщение"}},
        KeysCase{"FullExtensionAtOnce", "5501", false, {"Набрал 5501", "5501"}},
        // No extension 55, though 5501 begins with it: the menu acts on "5" alone.
        KeysCase{"PrefixOfNoExtensionFallsBackToItsFirstKey", "55", true, {"Неверный выбор", "102"},
                 [](store::IVR& m) { m.invalid = {"ext", "102"}; }},
        KeysCase{"FirstKeyOfAPrefixIsStillAnOption", "55", true, {"Нажал 5", "103"},
                 [](store::IVR& m) { m.options.push_back({"5", {"ext", "103"}}); }},
        KeysCase{"WithoutDirectDiallingTheFirstKeyChooses", "101", false, {"Нажал 1", "102"},
                 [](store::IVR& m) { m.direct_dial = false; }},
        KeysCase{"InvalidKeyGoesToItsDestination", "8", false, {"Неверный выбор", "102"},
                 [](store::IVR& m) { m.invalid = {"ext", "102"}; }},
        // An extension dialled directly that is not configured never rings anything.
        KeysCase{"UnknownLongNumberIsItsFirstKey", "1099", false, {"Нажал 1", "102"}}),
    KeysName);

TEST_F(IVRTest, NoKeyRepeatsTheGreetingThenFollowsNoInput) {
  auto cfg = Config();
  cfg.ivrs[0].repeats = 2;
  cfg.ivrs[0].no_input = {"ext", "103"};
  StartWith(cfg);
  Arrive();
  NoKeyThreeTimes();
  EXPECT_EQ(RecordPath(), (Path{"Меню «Главное»", "Нет выбора", "103"}));
}

TEST_F(IVRTest, NoKeyWithoutNoInputEndsTheMenu) {
  auto cfg = Config();
  cfg.ivrs[0].repeats = 2;
  StartWith(cfg);
  Arrive();
  NoKeyThreeTimes();
  EXPECT_EQ(RecordPath(), (Path{"Меню «Главное»"}));
  EXPECT_EQ(Records().front().result, "missed");
}

TEST_F(IVRTest, AMenuWithoutGreetingStillWaitsForKeys) {
  auto cfg = Config();
  cfg.ivrs[0].greeting = "lost";
  cfg.ivrs[0].timeout = 3;
  cfg.ivrs[0].repeats = 1;
  cfg.ivrs[0].no_input = {"ext", "103"};
  StartWith(cfg);
  Arrive();
  const auto gaveUp = AdvanceUntil([&] { return Routed(0ms); }, 250ms, 10s);
  ASSERT_TRUE(gaveUp);
  EXPECT_GE(*gaveUp, 6s);
  EXPECT_LE(*gaveUp, 7s);
  EXPECT_EQ(RecordPath(), (Path{"Меню «Главное»", "Нет выбора", "103"}));
  EXPECT_EQ(line->chan->queued(), 0u);
}

TEST_F(IVRTest, AnInvalidKeySoundsATonesAndCountsAsARepetition) {
  auto cfg = Config();
  cfg.ivrs[0].repeats = 1;
  StartWith(cfg);
  Arrive();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(Greeting());
    ASSERT_TRUE(Press("8"));
    // The tone plays to its end whatever is pressed meanwhile.
    ASSERT_TRUE(WaitFor([&] { return line->chan->queued() == kTone; }));
    line->chan->Press('1');
    const int stops = line->chan->Stops();
    EXPECT_FALSE(AdvanceUntil([&] { return line->chan->Stops() != stops || Routed(0ms); }, Call::kPlayTick, 200ms));
    line->chan->Drain();
    if (round == 0) {
      ASSERT_TRUE(AdvanceUntil([&] { return line->chan->queued() == kGreeting; }, Call::kPlayTick, 1s));
    }
  }
  ASSERT_TRUE(AdvanceUntil([&] { return Routed(0ms); }, Call::kPlayTick, 1s));
  EXPECT_EQ(RecordPath(), (Path{"Меню «Главное»"}));
}

TEST_F(IVRTest, AnOptionRingsItsExtensionAndConnects) {
  StartWith(Config());
  Phone phone("102", At("127.0.0.1", pbx->SIPPort()));
  ASSERT_EQ(Authenticated(Register(phone.Addr(), "102"), "102", "pass102").Status, 200);
  Arrive();
  ASSERT_TRUE(Greeting());
  EXPECT_EQ(call->info().state, "меню «Главное»");
  ASSERT_TRUE(Press("1"));
  // Extensions begin with 1: the menu waits 2 s for another key before it takes option 1.
  const auto rang = AdvanceUntil([&] { return phone.Next("INVITE", 0ms).has_value(); }, 100ms, 3s);
  ASSERT_TRUE(rang);
  EXPECT_GE(*rang, 2s);
  phone.Reply(200);
  ASSERT_TRUE(Routed(10s));
  EXPECT_TRUE(Records().empty()) << "a connected call lives on";
  const auto row = call->info();
  EXPECT_EQ(row.state, "разговор");
  EXPECT_EQ(row.ext, "102");
  EXPECT_EQ(row.path, base::List<std::string>({"Меню «Главное»", "Нажал 1", "102", "102"}));
}

TEST_F(IVRTest, TheCallerHangingUpEndsTheMenu) {
  StartWith(Config());
  Arrive();
  ASSERT_TRUE(Greeting());
  // The caller's leaving wakes the menu at once, not a move of the clock: wait for it as it is.
  call->markGone();
  ASSERT_TRUE(Routed());
  EXPECT_EQ(RecordPath(), (Path{"Меню «Главное»"}));
  EXPECT_EQ(Records().front().result, "abandoned");
}

TEST_F(IVRTest, MenusLeadingIntoEachOtherStopAtTheDepthLimit) {
  auto cfg = Config();
  cfg.ivrs[0].options.push_back({"3", {"ivr", "main"}});
  StartWith(cfg);
  Arrive();
  int visits = 0;
  while (!Routed(0ms)) {
    ASSERT_TRUE(WaitFor([&] { return Routed(0ms) || line->chan->queued() == kGreeting; }));
    if (Routed(0ms)) break;
    ++visits;
    ASSERT_LE(visits, 20);
    ASSERT_TRUE(Press("3"));
  }
  EXPECT_EQ(visits, 11);
  Path want;
  for (int i = 0; i < 11; ++i) want.insert(want.end(), {"Меню «Главное»", "Нажал 3"});
  EXPECT_EQ(RecordPath(), want);
}

}  // namespace
}  // namespace orbalt::pbx::testing
