// Routing of external calls on fake lines, with phones on loopback: destinations and their
// fallbacks, ringback on an answered line. The engine's clock and media clock are the test's.
#include <future>

#include "audio/wav.h"
#include "pbx/call.h"
#include "pbx/fake_line.h"
#include "pbx/phone_test_support.h"
#include "pbx/test_support.h"
#include "store/cdr.h"

namespace orbalt::pbx::testing {
namespace {

constexpr const char* kCaller = "+79991234567";

const std::map<std::string, std::string> kPasswords = {{"101", "s3cret"}, {"102", "pass102"}, {"103", "pass103"}};

using Path = std::vector<std::string>;

class RouteTest : public EngineFixture {
 protected:
  void SetUp() override {
    media = media::MediaClock::Manual(clock);
    extraHooks.CDR = [this](const store::CDR& r) {
      std::lock_guard g(recMu_);
      records_.push_back(r);
    };
  }

  // The test configuration with the message sound "msg" (its file written by StartWith), the
  // sound "lost" without a file, and a ring group "g" of 101 and 102 rung in order.
  static store::Config Config() {
    auto cfg = TestConfig();
    cfg.sounds.push_back({"msg", "Сообщение", "msg.wav", 0, ""});
    cfg.sounds.push_back({"lost", "Пропавший", "lost.wav", 0, ""});
    store::RingGroup g;
    g.id = "g";
    g.name = "Продажи";
    g.strategy = "order";
    g.members = base::List<std::string>({"101", "102"});
    cfg.groups.push_back(g);
    return cfg;
  }
  void StartWith(store::Config cfg) {
    Start(std::move(cfg));
    std::filesystem::create_directories(dir.Path() / "sounds");
    auto w = audio::CreateWAV(dir.Path() / "sounds" / "msg.wav");
    ASSERT_TRUE(w) << w.error().Message();
    ASSERT_FALSE((*w)->Write(std::vector<std::uint8_t>(1600, 1)).err);
    ASSERT_TRUE((*w)->Close());
  }

  base::Addr Engine() const { return At("127.0.0.1", pbx->SIPPort()); }
  // A phone registered as a device of `ext`.
  Phone& Device(const std::string& ext) {
    phones_.push_back(std::make_unique<Phone>(ext, Engine()));
    EXPECT_EQ(Authenticated(Register(phones_.back()->Addr(), ext), ext, kPasswords.at(ext)).Status, 200);
    return *phones_.back();
  }

  // An inbound call on `line` as routing makes it: created, its line claimed, in the engine's set.
  std::shared_ptr<Call> Inbound(const std::shared_ptr<Line>& line) {
    auto c = pbx->newCall(DirIn, line, kCaller);
    EXPECT_TRUE(pbx->claimLine(line, c));
    pbx->addCall(c);
    return c;
  }

  // Moves the engine's clock in small steps, playing out whatever the line was given to play,
  // until `done` holds; false when it does not within a few minutes of the engine's time.
  template <class Pred>
  bool Drive(Pred done) {
    return WaitFor([&] {
      if (done()) return true;
      line->chan->Drain();
      clock.Advance(100ms);
      return false;
    });
  }

  std::vector<store::CDR> Records() {
    std::lock_guard g(recMu_);
    return records_;
  }
  // The one record of the call, once it is written.
  store::CDR Record() {
    EXPECT_TRUE(WaitFor([&] { return !Records().empty(); }));
    const auto all = Records();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? store::CDR{} : all.front();
  }
  static Path PathOf(const store::CDR& r) { return Path(r.path.begin(), r.path.end()); }

  std::shared_ptr<FakeChanLine> line = std::make_shared<FakeChanLine>("L1", "МТС-1");

 private:
  std::vector<std::unique_ptr<Phone>> phones_;
  std::mutex recMu_;
  std::vector<store::CDR> records_;
};

// ---------------------------------------------------------------------------------------------
// Destinations, with nobody to ring: every way of not being taken and what the record says.

struct DestCase {
  const char* name;
  std::string type, id;
  std::function<void(store::Config&)> change;
  std::string result;
  Path path;
  int answers;          // how often the line was answered
  bool refuse = false;  // the line does not answer
};

void PrintTo(const DestCase& c, std::ostream* os) { *os << c.name; }

class Destinations : public RouteTest, public ::testing::WithParamInterface<DestCase> {};

TEST_P(Destinations, RecordWhenNobodyTakesTheCall) {
  const DestCase& tc = GetParam();
  auto cfg = Config();
  if (tc.change) tc.change(cfg);
  StartWith(std::move(cfg));
  if (tc.refuse) line->SetAnswerResult(base::Fail("модем не отвечает"));
  auto c = Inbound(line);
  auto routed = std::async(std::launch::async, [&] { c->route(tc.type, tc.id); });
  ASSERT_TRUE(Drive([&] { return routed.wait_for(0s) == std::future_status::ready; }));
  const auto r = Record();
  EXPECT_EQ(r.result, tc.result);
  EXPECT_EQ(PathOf(r), tc.path);
  EXPECT_EQ(line->Answers(), tc.answers);
  EXPECT_EQ(line->Hangups(), 1);
  EXPECT_TRUE(pbx->Calls().empty());
  EXPECT_FALSE(pbx->lineClaimed(line));
}

std::string CaseName(const ::testing::TestParamInfo<DestCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Route, Destinations,
    ::testing::Values(
        DestCase{"AllPhones", "", "", nullptr, "missed", {"Все телефоны"}, 0},
        DestCase{"AllPhonesByName", "all", "", nullptr, "missed", {"Все телефоны"}, 0},
        DestCase{"Extension", "ext", "102", nullptr, "missed", {"102"}, 0},
        DestCase{"UnknownExtension", "ext", "999", nullptr, "missed", {}, 0},
        DestCase{"GroupFallsBackToAnExtension", "group", "g",
                 [](store::Config& c) { c.groups[0].fail = {"ext", "103"}; }, "missed",
                 {"Группа «Продажи»", "103"}, 0},
        DestCase{"GroupFailingToItselfStopsAtDepthTen", "group", "g",
                 [](store::Config& c) { c.groups[0].fail = {"group", "g"}; }, "missed",
                 Path(11, "Группа «Продажи»"), 0},
        DestCase{"UnknownGroup", "group", "nope", nullptr, "missed", {}, 0},
        DestCase{"UnknownQueue", "queue", "nope", nullptr, "missed", {}, 0},
        DestCase{"UnknownMenu", "ivr", "nope", nullptr, "missed", {}, 0},
        DestCase{"MessageHeard", "play", "msg", nullptr, "ivr", {"Сообщение"}, 1},
        DestCase{"MessageWithoutItsFile", "play", "lost", nullptr, "missed", {"Сообщение"}, 0},
        DestCase{"MessageNotConfigured", "play", "nope", nullptr, "missed", {"Сообщение"}, 0},
        DestCase{"MessageOnALineThatDoesNotAnswer", "play", "msg", nullptr, "missed", {"Сообщение"}, 1, true},
        DestCase{"UnknownType", "voicemail", "1", nullptr, "missed", {}, 0}),
    CaseName);

// ---------------------------------------------------------------------------------------------
// Destinations that ring phones.

TEST_F(RouteTest, ExtensionAnswersAndTalksToTheLine) {
  StartWith(Config());
  Phone& phone = Device("101");
  auto c = Inbound(line);
  auto routed = std::async(std::launch::async, [&] { c->route("ext", "101"); });
  ASSERT_TRUE(phone.Rings());
  // Ringing alone never answers the line.
  EXPECT_EQ(line->Answers(), 0);
  EXPECT_EQ(line->Opens(), 0);
  EXPECT_EQ(line->chan->queued(), 0u);
  clock.Advance(3s);
  phone.Reply(200);
  ASSERT_EQ(routed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Records().empty()) << "a connected call lives on";
  EXPECT_EQ(c->info().state, "разговор");
  EXPECT_EQ(line->Answers(), 1);
  clock.Advance(5s);
  phone.Bye();
  const auto r = Record();
  EXPECT_EQ(r.result, "answered");
  EXPECT_EQ(r.ext, "101");
  EXPECT_EQ(PathOf(r), (Path{"101", "101"}));
  EXPECT_EQ(r.wait, 3);
  EXPECT_EQ(r.duration, 5);
}

TEST_F(RouteTest, ExtensionRingsSixtySeconds) {
  StartWith(Config());
  Phone& phone = Device("102");
  auto c = Inbound(line);
  auto routed = std::async(std::launch::async, [&] { c->route("ext", "102"); });
  ASSERT_TRUE(phone.Rings());
  clock.Advance(59s);
  EXPECT_FALSE(phone.Next("CANCEL", 200ms));
  clock.Advance(1s);
  EXPECT_TRUE(phone.Cancelled());
  ASSERT_EQ(routed.wait_for(10s), std::future_status::ready);
  const auto r = Record();
  EXPECT_EQ(r.result, "missed");
  EXPECT_EQ(r.wait, 60);
  EXPECT_EQ(line->Answers(), 0);
}

// A group left at 0 s rings each member 20 s and the whole group 60 s, then its fallback.
TEST_F(RouteTest, GroupRingsByItsDefaultTimesThenItsFallback) {
  auto cfg = Config();
  cfg.groups[0].fail = {"ext", "103"};
  StartWith(cfg);
  Phone& first = Device("101");
  Phone& second = Device("102");
  Phone& fallback = Device("103");
  auto c = Inbound(line);
  auto routed = std::async(std::launch::async, [&] { c->route("group", "g"); });
  ASSERT_TRUE(first.Rings());
  clock.Advance(19s);
  EXPECT_FALSE(first.Next("CANCEL", 200ms));
  clock.Advance(1s);
  ASSERT_TRUE(first.Cancelled());
  ASSERT_TRUE(second.Rings());
  clock.Advance(20s);
  ASSERT_TRUE(second.Cancelled());
  // After a pause of a second the first member rings for what is left of the minute.
  ASSERT_TRUE(WaitFor([&] {
    clock.Advance(100ms);
    return first.Next("INVITE", 0ms).has_value();
  }));
  first.Reply(180);
  clock.Advance(19s);
  ASSERT_TRUE(first.Cancelled());
  ASSERT_TRUE(fallback.Rings());
  fallback.Reply(200);
  ASSERT_EQ(routed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(c->info().path, base::List<std::string>({"Группа «Продажи»", "103", "103"}));
  EXPECT_TRUE(Records().empty());
}

TEST_F(RouteTest, RingbackOnlyOnALineAlreadyAnswered) {
  StartWith(Config());
  Phone& phone = Device("101");
  auto c = Inbound(line);
  ASSERT_TRUE(c->answerGSM());
  auto routed = std::async(std::launch::async, [&] { c->route("ext", "101"); });
  ASSERT_TRUE(phone.Rings());
  EXPECT_TRUE(WaitFor([&] { return line->chan->queued() > 0; })) << "the caller hears ringback";
  phone.Reply(200);
  ASSERT_EQ(routed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(c->info().state, "разговор");
  EXPECT_EQ(line->chan->queued(), 0u) << "ringback ends before the phone talks to the line";
  EXPECT_EQ(line->Answers(), 1);
}

TEST_F(RouteTest, PickedUpWhileRingingIsLeftToThePickup) {
  StartWith(Config());
  Phone& phone = Device("101");
  auto c = Inbound(line);
  auto routed = std::async(std::launch::async, [&] { c->route("", ""); });
  ASSERT_TRUE(phone.Rings());
  c->markPicked();
  EXPECT_TRUE(phone.Cancelled());
  ASSERT_EQ(routed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(line->Hangups(), 0);
  EXPECT_TRUE(pbx->lineClaimed(line));
}

}  // namespace
}  // namespace orbalt::pbx::testing
