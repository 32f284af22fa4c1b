// The softphone bridge with a browser made by Python's websockets library against the
// application's own server, the real engine and a baresip phone as the far end.
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "app/operator/bridge.h"
#include "app/testing/operator_test_support.h"
#include "base/testutil/process.h"
#include "base/testutil/temp_dir.h"
#include "media/dtmf.h"
#include "media/media_clock.h"
#include "pbx/testing/baresip_test_support.h"
#include "pbx/testing/fake_line.h"
#include "ws/conn.h"
#include "ws/testing/ws_test_support.h"

namespace orbalt::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kLimit = 60s;
constexpr const char* kPhonePassword = "Phone-103-secret";

// One browser of the workplace: its lines as the client printed them, and its commands.
class Browser {
 public:
  Browser(std::uint16_t port, std::string_view token) {
    std::ofstream(dir_ / "control").flush();
    proc_ = std::make_unique<testutil::Process>(
        std::vector<std::string>{"/usr/bin/python3", (testutil::SourceDir() / "src/app/testing/op_client.py").string(),
                                 fmt::format("ws://127.0.0.1:{}/api/op/ws", port),
                                 "orbalt_op=" + std::string(token), (dir_ / "control").string()},
        dir_.Path(), "out.txt");
  }
  // Appends one control line ("send ...", "raw ...", "pcm KEY N", "close").
  void Do(std::string_view line) { std::ofstream(dir_ / "control", std::ios::app) << line << "\n" << std::flush; }
  void Send(std::string_view json) { Do(fmt::format("send {}", json)); }
  std::string Out() const {
    std::ifstream f(dir_ / "out.txt");
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
  // The printed lines.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::string all = Out();
    for (std::size_t at = 0; at < all.size();) {
      const auto nl = all.find('\n', at);
      if (nl == std::string::npos) break;
      out.push_back(all.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }
  // Waits for a line holding `text` after the first `from` lines; its index, or -1.
  int Await(std::string_view text, std::size_t from = 0) {
    int found = -1;
    testutil::Eventually(
        [&] {
          const auto lines = Lines();
          for (std::size_t i = from; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) {
              found = static_cast<int>(i);
              return true;
            }
          }
          return false;
        },
        kLimit);
    return found;
  }
  int Wait() { return proc_->Wait(kLimit); }
  // The far end's sound as the browser received it.
  std::vector<std::uint8_t> Heard() const {
    std::ifstream f(dir_ / "heard.raw", std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }

 private:
  testutil::TempDir dir_;
  std::unique_ptr<testutil::Process> proc_;
};

// A browser of the workplace spoken frame by frame over a raw socket, for tests that move in
// step with a media clock ticked by hand: the bridge reads its messages in order, so the answer
// to a command it refuses comes once everything sent before it has been read.
class StepBrowser {
 public:
  StepBrowser(std::uint16_t port, std::string_view token) : c_(port) {
    c_.Send(
        fmt::format("GET /api/op/ws HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n"
                    "Cookie: {}={}\r\n\r\n",
                    port, ws::kExampleKey, kOpCookie, token));
    head_ = c_.Head();
  }
  const std::string& Head() const { return head_; }
  // The texts received so far, one a line.
  const std::string& Texts() const { return texts_; }

  void Text(std::string_view text) { c_.Send(ws::ClientFrame(0x81, text)); }
  void Binary(std::span<const std::uint8_t> pcm) {
    c_.Send(ws::ClientFrame(
        0x82, std::string_view(reinterpret_cast<const char*>(pcm.data()), pcm.size())));
  }
  // Reads, skipping the far end's sound, up to a text holding `text`; false when the connection
  // ended first.
  bool Await(std::string_view text) {
    for (;;) {
      auto [first, payload] = c_.Frame();
      if (first < 0) return false;
      if (first != 0x81) continue;
      texts_ += payload + "\n";
      if (payload.find(text) != std::string::npos) return true;
    }
  }
  // Waits until the bridge has read everything sent so far. An answered call has nothing to
  // answer, and the command changes nothing.
  void Sync() {
    ASSERT_NO_FATAL_FAILURE(Text(R"({"cmd":"answer"})"));
    ASSERT_TRUE(Await("нет входящего звонка")) << texts_;
  }
  void Close() {
    c_.Send(ws::ClientFrame(0x88, ""));
    EXPECT_TRUE(c_.ReadToClose());
  }

 private:
  ws::RawClient c_;
  std::string head_;
  std::string texts_;
};

// 20 ms frames that say which they are after G.711 on the way: each of the first samples holds
// one hexadecimal digit of the number as one of 16 levels, far enough apart for either law.
std::vector<std::uint8_t> Tagged(int n) {
  std::vector<std::uint8_t> f(opUplink::kFrame);
  for (std::size_t s = 0; s < f.size() / 2; ++s) {
    const int digit = (n >> (4 * (s % 4))) & 0xF;
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>((digit - 8) * 2048 + 1024));
    f[2 * s] = static_cast<std::uint8_t>(v & 0xff);
    f[2 * s + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return f;
}
int TagOf(std::span<const std::uint8_t> frame) {
  int n = 0;
  for (int s = 0; s < 4; ++s) {
    const auto v = static_cast<std::int16_t>(frame[2 * s] | (frame[2 * s + 1] << 8));
    const long digit = std::clamp(std::lround((v - 1024) / 2048.0) + 8, 0L, 15L);
    n |= static_cast<int>(digit) << (4 * s);
  }
  return n;
}

// A browser that fell behind sends what it held in one message of 1 MiB: frames numbered from 0,
// the last ending the message (its first 256 bytes are silence). The frames it sends next go on
// with the numbers after them.
constexpr std::size_t kMessage = 1 << 20;
constexpr int kBurstFrames = static_cast<int>(kMessage / opUplink::kFrame);
std::vector<std::uint8_t> Burst() {
  std::vector<std::uint8_t> m(kMessage % opUplink::kFrame);
  for (int i = 0; i < kBurstFrames; ++i) {
    const auto f = Tagged(i);
    m.insert(m.end(), f.begin(), f.end());
  }
  return m;
}
// A minute of the pages' frames, one a tick of the media clock, and the ticks of a second.
constexpr int kMinute = 3000;
constexpr int kSecond = 50;

// The numbers of the frames that left, one a tick, after the long message and then one frame
// before each tick: the message's newest half second first, everything in order, and from a
// second on the frame just written or one of the two before it, with no frame of the browser
// lost.
void ExpectCaughtUp(const std::vector<int>& sent) {
  constexpr int kHalf = static_cast<int>(opUplink::kBehind / opUplink::kFrame);
  ASSERT_FALSE(sent.empty());
  EXPECT_GE(sent[0], kBurstFrames - kHalf) << "the long message's newest half second";
  for (std::size_t i = 1; i < sent.size(); ++i) {
    ASSERT_GT(sent[i], sent[i - 1]) << "in order, at tick " << i + 1;
  }
  for (int tick = kSecond; tick <= static_cast<int>(sent.size()); ++tick) {
    const int written = kBurstFrames + tick - 1;
    const int newest = sent[static_cast<std::size_t>(tick - 1)];
    ASSERT_LE(written - newest, 2) << "frames waiting after tick " << tick;
    if (tick > kSecond) {
      ASSERT_EQ(newest, sent[static_cast<std::size_t>(tick - 2)] + 1) << "a frame lost at tick " << tick;
    }
  }
}

class OperatorBridge : public OperatorTest {
 protected:
  void SetUp() override { Begin({}); }

  void Begin(Options opts) {
    store::Config cfg = Operators();
    cfg.extensions[0].password = "Agent-101-secret";
    cfg.extensions[1].password = "Agent-102-secret";
    cfg.extensions[2].password = kPhonePassword;
    Prepare(cfg);
    StartApp(std::move(opts));
    auto served = app->Serve();
    ASSERT_TRUE(served) << served.error().Message();
    port = static_cast<std::uint16_t>(app->store()->Get().network.ui_port);
  }

  std::shared_ptr<opPhone> Bridge(std::string_view ext) {
    auto& o = app->ops();
    std::lock_guard g(o.mu);
    const auto it = o.phones.find(ext);
    return it == o.phones.end() ? nullptr : it->second;
  }
  bool Registered(std::string_view ext) { return app->engine()->registration(ext).has_value(); }
  // The phone 103, registered, its microphone holding the key "7".
  std::unique_ptr<pbx::testing::Baresip> Phone(bool autoAnswer) {
    std::vector<std::uint8_t> key7;
    for (int i = 0; i < 8000 * 30; ++i) {
      const double t = i / 8000.0;
      const auto v = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 852 * t) + 6000 * std::sin(2 * M_PI * 1209 * t));
      key7.push_back(static_cast<std::uint8_t>(v & 0xff));
      key7.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
    }
    auto p = std::make_unique<pbx::testing::Baresip>("103", kPhonePassword, app->engine()->SIPPort(),
                                                     pbx::PCM(key7), autoAnswer);
    EXPECT_TRUE(testutil::Eventually([&] { return Registered("103"); }, kLimit)) << p->Out();
    return p;
  }
  // A browser of `ext` whose agent has registered.
  std::unique_ptr<Browser> Connect(std::string_view ext) {
    auto b = std::make_unique<Browser>(port, OpSession(ext));
    EXPECT_GE(b->Await(R"("registered":true)"), 0) << b->Out() << RecentLog();
    return b;
  }
  // The phone answers once its call has come: the browser hears ringing as soon as the exchange
  // rings the extension, which can be before the INVITE has reached the phone.
  static void Accept(pbx::testing::Baresip& phone) {
    ASSERT_TRUE(testutil::Eventually([&] { return phone.Out().find("Incoming call") != std::string::npos; }, kLimit))
        << phone.Out();
    phone.Command("/accept");
  }
  // A call from 101's browser to the phone, answered there.
  void Talk(Browser& b, pbx::testing::Baresip& phone) {
    b.Send(R"({"cmd":"call","number":"103"})");
    ASSERT_GE(b.Await(R"("status":"ringing")"), 0) << b.Out() << phone.Out();
    Accept(phone);
    ASSERT_GE(b.Await(R"("status":"talking")"), 0) << b.Out() << phone.Out();
  }

  std::uint16_t port = 0;
};

// A message longer than the pages send leaves as its newest half second, one frame a tick of the
// media clock, never as one burst; the pages' own frames go at once, and while a backlog waits
// they queue behind it.
TEST(OperatorUplink, ALongMessageIsCutAndPacedByTheMediaClock) {
  base::FakeClock clock;
  const auto media = media::MediaClock::Manual(clock);
  std::vector<std::vector<std::uint8_t>> sent;  // a manual clock ticks on this thread
  opUplink mic(media, [&](std::span<const std::uint8_t> pcm) { sent.emplace_back(pcm.begin(), pcm.end()); });

  const std::vector<std::uint8_t> frame(opUplink::kFrame, 1);
  mic.Write(frame);
  ASSERT_EQ(sent.size(), 1u) << "a frame of the pages goes at once";
  media->Tick();
  EXPECT_EQ(sent.size(), 1u);

  std::vector<std::uint8_t> big(1 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 251);
  mic.Write(big);
  const std::vector<std::uint8_t> after(opUplink::kFrame, 2);
  mic.Write(after);
  EXPECT_EQ(sent.size(), 1u) << "nothing of the long message leaves before the clock ticks";

  constexpr std::size_t kFrames = opUplink::kBehind / opUplink::kFrame;
  for (std::size_t tick = 1; tick <= kFrames + 5; ++tick) {
    media->Tick();
    ASSERT_EQ(sent.size(), 1 + std::min(tick, kFrames)) << "one frame a tick, half a second in all";
    EXPECT_EQ(sent.back().size(), opUplink::kFrame);
  }
  std::vector<std::uint8_t> heard, newest(big.end() - (opUplink::kBehind - after.size()), big.end());
  newest.insert(newest.end(), after.begin(), after.end());
  for (std::size_t i = 1; i < sent.size(); ++i) heard.insert(heard.end(), sent[i].begin(), sent[i].end());
  EXPECT_TRUE(heard == newest) << "the newest half second, in order";

  mic.Write(frame);
  EXPECT_EQ(sent.size(), 2 + kFrames) << "with nothing waiting, a frame goes at once again";
  mic.Close();
  mic.Write(big);
  media->Tick();
  EXPECT_EQ(sent.size(), 2 + kFrames);
}

// After a long message the pages go on with a frame each 20 ms: the frames that follow push its
// oldest sound out, so the delay is back to at most two frames within a second, still one frame a
// tick and never more.
TEST(OperatorUplink, FramesAtTheClocksRateAfterALongMessageCatchUp) {
  base::FakeClock clock;
  const auto media = media::MediaClock::Manual(clock);
  std::vector<int> sent;  // a manual clock ticks on this thread
  opUplink mic(media, [&](std::span<const std::uint8_t> pcm) {
    ASSERT_EQ(pcm.size(), opUplink::kFrame);
    sent.push_back(TagOf(pcm));
  });
  mic.Write(Burst());
  for (int tick = 1; tick <= kMinute; ++tick) {
    mic.Write(Tagged(kBurstFrames + tick - 1));
    media->Tick();
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(tick)) << "one frame a tick";
  }
  ExpectCaughtUp(sent);
}

TEST_F(OperatorBridge, ACallWithSoundBothWays) {
  pbx::testing::NeedBaresip();
  auto phone = Phone(false);
  auto b = Connect("101");
  b->Send(R"({"cmd":"call","number":"103"})");
  const int dialing = b->Await(R"("status":"dialing")");
  const int ringing = b->Await(R"("status":"ringing")");
  ASSERT_GE(dialing, 0) << b->Out();
  ASSERT_GT(ringing, dialing) << b->Out();
  Accept(*phone);
  ASSERT_GT(b->Await(R"("status":"talking")"), ringing) << b->Out();

  // Key tones both ways: the phone's "7" reaches the browser, the browser's "5" the phone.
  EXPECT_GE(b->Await("binary 50"), 0) << b->Out();
  EXPECT_THAT(media::DTMFDetector().Process(b->Heard()), HasSubstr("7"));
  b->Do("pcm 5 100");
  EXPECT_TRUE(testutil::Eventually([&] { return media::DTMFDetector().Process(phone->Heard()).find('5') !=
                                                std::string::npos; }, kLimit))
      << phone->Out();

  b->Send(R"({"cmd":"hangup"})");
  EXPECT_GE(b->Await(R"("status":"idle")"), 0) << b->Out();
  b->Do("close");
  EXPECT_EQ(b->Wait(), 0) << b->Out();
}

TEST_F(OperatorBridge, ANewerBrowserTakesTheCallOverAndTheGraceKeepsIt) {
  pbx::testing::NeedBaresip();
  auto phone = Phone(false);
  auto first = Connect("101");
  Talk(*first, *phone);

  // A second browser gets the call at once; the first is told and closed.
  Browser second(port, OpSession("101"));
  EXPECT_GE(second.Await(R"(text {"type":"phone","state":{"registered":true,"status":"talking")"), 0)
      << second.Out();
  ASSERT_GE(first->Await("closed"), 0) << first->Out();
  const auto lines = first->Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], R"(text {"type":"replaced"})");
  EXPECT_EQ(first->Wait(), 0);

  // A reload: the page goes and comes back within the grace, and the call goes on.
  const auto p = Bridge("101");
  ASSERT_TRUE(p);
  second.Do("close");
  EXPECT_EQ(second.Wait(), 0);
  ASSERT_TRUE(testutil::Eventually([&] {
    std::lock_guard g(p->mu);
    return p->timer != nullptr;
  }));
  clock.Advance(19s);
  ASSERT_TRUE(clock.AwaitSettled());
  auto third = std::make_unique<Browser>(port, OpSession("101"));
  EXPECT_GE(third->Await(R"("status":"talking")"), 0) << third->Out();
  clock.Advance(19s);
  ASSERT_TRUE(clock.AwaitSettled());
  EXPECT_EQ(Bridge("101"), p);

  // Gone for the whole grace: the agent and its call end.
  third->Do("close");
  EXPECT_EQ(third->Wait(), 0);
  ASSERT_TRUE(testutil::Eventually([&] {
    std::lock_guard g(p->mu);
    return p->timer != nullptr;
  }));
  clock.Advance(20s);
  EXPECT_TRUE(testutil::Eventually([&] { return Bridge("101") == nullptr && !Registered("101"); }, kLimit))
      << RecentLog();
  std::lock_guard g(p->mu);
  EXPECT_EQ(p->ph, nullptr);
}

TEST_F(OperatorBridge, CommandsAndTheDialRule) {
  auto b = Connect("102");
  // Nothing answers an unknown command, a text that is not JSON or an empty key; the two
  // refusals are the next answers, and the connection stays.
  const std::size_t before = b->Lines().size();
  b->Send(R"({"cmd":"dance"})");
  b->Do("raw not json");
  b->Send(R"({"cmd":"dtmf","key":""})");
  b->Send(R"({"cmd":"call","number":"+37410000001"})");
  b->Send(R"({"cmd":"transfer","target":"0912345678"})");
  const auto answers = [&] {
    std::vector<std::string> out;
    const auto lines = b->Lines();
    for (std::size_t i = before; i < lines.size(); ++i) {
      if (lines[i].find(R"("type":"phone")") == std::string::npos) out.push_back(lines[i]);
    }
    return out;
  };
  ASSERT_TRUE(testutil::Eventually([&] { return answers().size() >= 2; }, kLimit)) << b->Out();
  const std::string refused =
      R"(text {"type":"error","text":"вам запрещены звонки на внешние номера — обратитесь к администратору"})";
  EXPECT_EQ(answers(), (std::vector<std::string>{refused, refused}));
  b->Do("close");
  EXPECT_EQ(b->Wait(), 0) << b->Out();
  EXPECT_EQ(b->Lines().back(), "closed");
  EXPECT_EQ(answers().size(), 3u) << b->Out();
}

// A key command sends one key, its first byte: "12" is the key 1 alone. The agent sends its keys
// one after another, so the next command's key is the next one the line gets.
TEST_F(OperatorBridge, AKeyCommandSendsItsFirstKeyOnce) {
  Change(LineTo101);
  auto b = Connect("101");
  auto line = std::make_shared<pbx::testing::FakeChanLine>("L1", "МТС-1");
  app->engine()->HandleLineEvent({line, pbx::LineIncoming, "+37491000001", 0, ""});
  ASSERT_GE(b->Await(R"("status":"incoming")"), 0) << b->Out() << RecentLog();
  b->Send(R"({"cmd":"answer"})");
  ASSERT_GE(b->Await(R"("status":"talking")"), 0) << b->Out() << RecentLog();

  b->Send(R"({"cmd":"dtmf","key":"12"})");
  ASSERT_TRUE(testutil::Eventually([&] { return !line->Keys().empty(); }, kLimit)) << RecentLog();
  b->Send(R"({"cmd":"dtmf","key":"#"})");
  ASSERT_TRUE(testutil::Eventually([&] { return line->Keys().size() >= 2; }, kLimit))
      << line->Keys();
  EXPECT_EQ(line->Keys(), "1#");

  b->Send(R"({"cmd":"hangup"})");
  EXPECT_GE(b->Await(R"("status":"idle")"), 0) << b->Out();
  b->Do("close");
  EXPECT_EQ(b->Wait(), 0) << b->Out();
}

TEST_F(OperatorBridge, AnAgentThatCannotRegisterClosesTheConnection) {
  // The stored configuration and the running engine disagree on the password.
  ASSERT_TRUE(app->store()->Update([](store::Config& c) -> base::Result<> {
    c.Ext("102")->password = "Not-The-Engines-1";
    return {};
  }));
  Browser b(port, OpSession("102"));
  ASSERT_GE(b.Await("closed"), 0) << b.Out();
  EXPECT_THAT(b.Out(), HasSubstr(R"(text {"type":"error","text":"Программа не смогла подключиться к АТС: )"));
  EXPECT_EQ(b.Wait(), 0);
  const auto p = Bridge("102");
  ASSERT_TRUE(p) << "the record stays for the next try";
  std::lock_guard g(p->mu);
  EXPECT_EQ(p->ph, nullptr);
  EXPECT_EQ(p->timer, nullptr);
}

TEST_F(OperatorBridge, TwoBrowsersAtOnceLeaveOneAgent) {
  const std::string token = OpSession("101");
  Browser a(port, token);
  Browser b(port, token);
  ASSERT_TRUE(testutil::Eventually([&] { return a.Out().find("closed") != std::string::npos ||
                                                  b.Out().find("closed") != std::string::npos; }, kLimit))
      << a.Out() << b.Out();
  const auto p = Bridge("101");
  ASSERT_TRUE(p);
  ASSERT_TRUE(testutil::Eventually([&] {
    std::lock_guard g(p->mu);
    return p->ph != nullptr && p->ph->State().Registered;
  }, kLimit));
  EXPECT_TRUE(testutil::Eventually([&] { return app->engine()->registrations("101").size() == 1; }, kLimit));
  a.Do("close");
  b.Do("close");
  a.Wait();
  b.Wait();
}

// The engine, and the bridge's uplink with it, on a media clock ticked by hand.
class OperatorBridgeByHand : public OperatorBridge {
 protected:
  void SetUp() override {
    Options opts;
    opts.engine.mediaClock = media;
    Begin(std::move(opts));
  }

  const std::shared_ptr<media::MediaClock> media = media::MediaClock::Manual();
};

// A browser that fell behind sends a 1 MiB message in a call with an outside line, and then a
// minute of frames at the clock's rate: the line gets one frame a tick, and within a second hears
// the operator no more than two frames late. The frames then drain, and with nothing waiting a
// frame goes at once again: the line got nothing more than that.
TEST_F(OperatorBridgeByHand, ALongMicrophoneMessageLeavesNoLastingDelay) {
  Change(LineTo101);
  StepBrowser b(port, OpSession("101"));
  ASSERT_TRUE(b.Head().starts_with("HTTP/1.1 101 ")) << b.Head();
  ASSERT_TRUE(b.Await(R"("registered":true)")) << b.Texts();
  auto line = std::make_shared<pbx::testing::FakeChanLine>("L1", "МТС-1");
  app->engine()->HandleLineEvent({line, pbx::LineIncoming, "+37491000001", 0, ""});
  ASSERT_TRUE(b.Await(R"("status":"incoming")")) << b.Texts() << RecentLog();
  b.Text(R"({"cmd":"answer"})");
  ASSERT_TRUE(b.Await(R"("status":"talking")")) << b.Texts() << RecentLog();
  // The agent's sound reaches the line once the engine has joined the two.
  ASSERT_TRUE(
      testutil::Eventually([&] { return RecentLog().find("↔ 101") != std::string::npos; }, kLimit))
      << RecentLog();

  pbx::testing::FakeChan& heard = *line->chan;
  const std::size_t from = heard.FedBytes();
  std::size_t ticks = 0;
  // One tick, and the packet it sent; an extra one shows at a later tick, as packets of one
  // sender arrive in order.
  const auto tick = [&] {
    media->Tick();
    const std::size_t want = from + ++ticks * opUplink::kFrame;
    ASSERT_TRUE(testutil::Eventually([&] { return heard.FedBytes() >= want; }, kLimit))
        << "tick " << ticks;
    ASSERT_EQ(heard.FedBytes(), want) << "one packet a tick, at tick " << ticks;
  };
  const auto sent = [&] {
    const auto fed = heard.Fed();
    std::vector<int> out;
    for (std::size_t at = from; at + opUplink::kFrame <= fed.size(); at += opUplink::kFrame) {
      out.push_back(TagOf(std::span(fed).subspan(at, opUplink::kFrame)));
    }
    return out;
  };

  b.Binary(Burst());
  for (int k = 0; k < kMinute; ++k) {
    b.Binary(Tagged(kBurstFrames + k));
    ASSERT_NO_FATAL_FAILURE(b.Sync());
    ASSERT_NO_FATAL_FAILURE(tick());
  }
  ASSERT_NO_FATAL_FAILURE(ExpectCaughtUp(sent()));

  const int last = kBurstFrames + kMinute - 1;
  for (int i = 0; i < 2 && sent().back() != last; ++i) ASSERT_NO_FATAL_FAILURE(tick());
  ASSERT_EQ(sent().back(), last) << "the last frame waited more than two ticks";
  media->Tick();  // finds nothing waiting
  b.Binary(Tagged(last + 1));
  ASSERT_TRUE(testutil::Eventually(
      [&] { return heard.FedBytes() >= from + (ticks + 1) * opUplink::kFrame; }, kLimit));
  const auto all = sent();
  EXPECT_EQ(all.size(), ticks + 1);
  EXPECT_EQ(all.back(), last + 1);
  b.Close();
}

}  // namespace
}  // namespace orbalt::app
