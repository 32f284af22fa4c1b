/*
 * Checks the engine from its sample arithmetic up to browsers on a real WebSocket. Plain tests
 * compare tones, gain, levels and end texts with fixed tables. Fixture tests hand the engine phone
 * states and audio directly, or let a scripted exchange place a call, and then read what the fake
 * sound card queued. Tones and the key re-check run on a fake clock that a test has to advance,
 * while results from other tasks are polled for. Teardown arranges answers for the agent's last
 * requests before it closes the engine.
 */
#include "deskphone/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "base/testutil/clock_task.h"
#include "base/testutil/process.h"
#include "base/testutil/temp_dir.h"
#include "http/server.h"
#include "deskphone/testing/fakes.h"
#include "g711/g711.h"
#include "softphone/testing/server.h"

namespace orbalt::deskphone {

// The engine's inner operations, reached by the tests as the agent and the sound card reach them.
struct EngineTestAccess {
  static void onState(Engine& e, const softphone::State& s) { e.onState(s); }
  static void onAudio(Engine& e, std::span<const std::uint8_t> pcm) { e.onAudio(pcm); }
  static base::Result<> command(Engine& e, const wsCmd& c) { return e.command(c); }
  static softphone::State state(Engine& e) { return e.state(); }
  // Takes the engine's own lock because its tasks may write the field at the same moment; the same
  // holds for the two readers below.
  static bool muted(Engine& e) {
    std::lock_guard g(e.mu_);
    return e.muted_;
  }
  // The port is 0 while no agent runs, so a request can be addressed to the agent only after a
  // successful start.
  static base::Addr agent(Engine& e) {
    std::lock_guard g(e.mu_);
    return {INADDR_LOOPBACK, e.ph_ ? e.ph_->LocalPort() : std::uint16_t{0}};
  }
  static std::pair<double, double> levels(Engine& e) {
    std::lock_guard g(e.mu_);
    return {e.spk_, e.micVol_};
  }
};

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Access = EngineTestAccess;
using softphone::State;

// Registered is set even for "idle": a call that ends leaves the extension registered, and the end
// text is what tells one idle state from another.
State status(std::string st, std::string ended = "") {
  State s;
  s.Registered = true;
  s.Status = std::move(st);
  s.Ended = std::move(ended);
  return s;
}

// The index counts samples, not bytes. The low byte comes first, and the cast to 16 bits restores
// the sign: 0x18, 0xFC becomes 0xFC18, which is -1000.
std::int16_t sample(const Bytes& pcm, std::size_t i) { return static_cast<std::int16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8); }

Bytes samples(std::initializer_list<std::int16_t> v) {
  Bytes b;
  for (auto s : v) {
    b.push_back(static_cast<std::uint8_t>(s & 0xff));
    b.push_back(static_cast<std::uint8_t>((s >> 8) & 0xff));
  }
  return b;
}

TEST(DeskEngineTones, PatternsSampleForSample) {
  const Bytes ring = pattern("ring");
  ASSERT_EQ(ring.size(), 16000u + 32000u);  // 1 s of tone, 2 s of silence
  EXPECT_EQ(sample(ring, 0), 0);
  EXPECT_EQ(sample(ring, 1), 2895);  // (sin 440 + sin 480) / 2 * 0.25 * 32767, fraction dropped
  EXPECT_EQ(sample(ring, 2), 5414);
  // Both frequencies complete whole cycles in one second, so the last sample mirrors sample 1 with
  // the opposite sign. A tone one sample too long or too short would miss this value.
  EXPECT_EQ(sample(ring, 7999), -2895);
  EXPECT_EQ(Bytes(ring.begin() + 16000, ring.end()), silence(32000));

  const Bytes back = pattern("ringback");
  ASSERT_EQ(back.size(), 16000u + 64000u);
  EXPECT_EQ(sample(back, 1), 1610);
  // Sample 100 of a 425 Hz sine lies 5.3125 cycles in, at 112.5 degrees: 0.9239 * 0.15 * 32767 is
  // 4540.9, and the fraction is dropped.
  EXPECT_EQ(sample(back, 100), 4540);
  EXPECT_EQ(Bytes(back.begin() + 16000, back.end()), silence(64000));

  const Bytes busy = pattern("busy");
  ASSERT_EQ(busy.size(), 3u * (5600 + 5600));  // three times 350 ms on, 350 ms off
  const Bytes burst = tone({425}, 350, 0.15);
  // Each burst has to start again at phase zero. A sine running on through the pause would be 0.7
  // s * 425 = 297.5 cycles along at the second burst, half a cycle off, and so inverted against
  // the first.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto at = busy.begin() + static_cast<std::ptrdiff_t>(i * 11200);
    EXPECT_EQ(Bytes(at, at + 5600), burst) << i;
    EXPECT_EQ(Bytes(at + 5600, at + 11200), silence(5600)) << i;
  }
  EXPECT_EQ(sample(burst, 2), 3042);
  EXPECT_EQ(sample(burst, 2799), -4643);
  EXPECT_TRUE(pattern("other").empty());
}

TEST(DeskEngineLevels, GainTable) {
  struct Case {
    double level;
    Bytes in, out;
  };
  // Traced rows: 1001 * 0.5 = 500.5 gives 500, and -3 * 0.5 = -1.5 gives -1, where rounding down
  // would give -2. Doubling 20000 makes 40000, which is held at 32767 instead of wrapping round to
  // a negative sample.
  const Case cases[] = {
      {0, samples({1000, -1000}), samples({1000, -1000})},     // the default: unity
      {1, samples({1000, -1000}), samples({1000, -1000})},
      {-1, samples({1000, -1000}), samples({0, 0})},           // silence
      {0.5, samples({1001, -3, 3}), samples({500, -1, 1})},   // fraction dropped toward zero
      {2, samples({20000, -20000, 100}), samples({32767, -32768, 200})},  // clipped
  };
  for (const auto& c : cases) EXPECT_EQ(gain(c.in, c.level), c.out) << c.level;
}

TEST(DeskEngineLevels, ClampVolTable) {
  // The two scales differ at zero. A browser's 0 means silence and becomes -1, because the
  // engine's own 0 stands for the default level; a negative input therefore maps to 0, not to
  // silence.
  const std::pair<double, double> cases[] = {{-1, 0}, {-0.1, 0}, {0, -1}, {0.1, 0.1}, {1, 1}, {2, 2}, {2.5, 2}};
  for (auto [in, out] : cases) EXPECT_EQ(clampVol(in), out) << in;
}

TEST(DeskEngineLevels, FailedEndTexts) {
  // The beginning of a text does not settle the matter: "АТС не отвечает" is a failed call, while
  // "АТС не приняла пароль" is a refused registration and gets no busy tone. Ends that a person
  // chose, such as a declined or cancelled call, are not failures either.
  const std::pair<std::string, bool> cases[] = {
      {"занято или нет свободной линии", true}, {"не отвечает", true}, {"АТС не отвечает", true},
      {"не удался (402)", true},                {"нет свободной линии", true}, {"вызов запрещён", true},
      {"номер не найден", true},                {"нет общего кодека", true},  {"отклонён", false},
      {"отменён", false},                       {"пропущен", false},          {"переведён", false},
      {"собеседник положил трубку", false},     {"АТС не приняла пароль", false}, {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(failed(text), want) << text;
}

class DeskEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Just the engine's clock is replaced. The agent's clock stays null, so the agent waits in
    // real time on the steady clock and advancing the fake one does not hurry it.
    engine = Engine::New(source, sound.Factory(), ports, {.clock = &clock});
    // The notice comes on a task of the engine, hence the atomic counter and the lock around the
    // number. Closing the engine joins that task, after which both hold their final values.
    engine->OnIncoming = [this](const State& s) {
      incoming.fetch_add(1);
      std::lock_guard g(mu);
      incomingNumber = s.Number;
    };
  }
  void TearDown() override { CloseEngine(); }

  // Closes the engine, its agent's unregistration and BYE answered.
  void CloseEngine() {
    // The answers are set up before the close, since stopping a running agent sends an
    // unregistration, and a BYE if a call is up. The null test lets a derived fixture close the
    // engine in its own teardown.
    if (!engine) return;
    server.AutoAnswer("REGISTER", 200);
    server.AutoAnswer("BYE", 200);
    engine->Close();
    engine.reset();
  }
  // Moves the clock by `d` once everything on it has settled, and lets it settle again.
  void Advance(base::Clock::Duration d) {
    // Waiting before the step matters as much as waiting after it: a tone task not yet in its wait
    // could count its 20 ms from the moved time and fall one frame behind.
    EXPECT_TRUE(clock.AwaitSettled());
    clock.Advance(d);
    EXPECT_TRUE(clock.AwaitSettled());
  }
  // Moves the clock by 20 ms and waits until the sound has `bytes` queued.
  void Tick(const std::shared_ptr<testing::FakeAudio>& aud, std::size_t bytes) {
    // One frame is 20 ms at 8000 Hz: 160 samples of two bytes, 320 bytes. The expected size is the
    // whole queue so far, not the growth, and it is polled because another task fills the queue.
    Advance(20ms);
    EXPECT_TRUE(testutil::Eventually([&] { return aud->Queued().size() == bytes; })) << aud->Queued().size();
  }
  // The engine registered for "admin:101".
  void StartRegistered() {
    // The answers have to be in place before the start, so that the first REGISTER already finds
    // one.
    server.AutoAnswer("REGISTER", 200);
    server.AutoAnswer("BYE", 200);
    auto s = engine->Start("admin:101");
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE(engine->Running());
  }

  base::FakeClock clock;
  softphone::testing::Server server{clock};
  std::shared_ptr<rtp::Ports> ports = [] {
    const int base = testutil::ClaimPortRange(3400, 10, 200);
    return rtp::NewPorts(base, base + 198);
  }();
  std::shared_ptr<testing::FakeSource> source = std::make_shared<testing::FakeSource>(server.Addr());
  testing::FakeSoundCard sound;
  std::shared_ptr<Engine> engine;
  std::atomic<int> incoming{0};
  std::mutex mu;
  std::string incomingNumber;
};

TEST_F(DeskEngine, IncomingRingsOnceAndTheAnswerStopsTheRing) {
  State in = status("incoming");
  in.Dir = "in";
  in.Number = "0991234567";
  Access::onState(*engine, in);
  auto aud = sound.Last();
  ASSERT_TRUE(aud);
  EXPECT_TRUE(aud->Started());
  const Bytes ring = pattern("ring");
  Tick(aud, 320);
  Tick(aud, 640);
  EXPECT_EQ(aud->Queued(), Bytes(ring.begin(), ring.begin() + 640));

  // The same call reported again rings on without a second notice.
  Access::onState(*engine, in);
  // The queue is back to a single frame that equals the ring's first 320 bytes: the repeated
  // report cleared the sound and began the pattern anew.
  Tick(aud, 320);
  EXPECT_EQ(aud->Queued(), Bytes(ring.begin(), ring.begin() + 320));

  State talking = in;
  talking.Status = "talking";
  Access::onState(*engine, talking);
  EXPECT_TRUE(aud->Queued().empty());
  // A ring still playing would have queued five more frames, 1600 bytes, in this time.
  Advance(100ms);
  EXPECT_TRUE(aud->Queued().empty());  // the ring is over
  EXPECT_EQ(sound.Count(), 1u);
  EXPECT_FALSE(aud->Closed());

  // The counter is read after the close because the join rules out a notice still on its way.
  // Teardown closes the engine once more, so a second close has to be harmless.
  engine->Close();  // joins the notice's task
  EXPECT_EQ(incoming.load(), 1);
  std::lock_guard g(mu);
  EXPECT_EQ(incomingNumber, "0991234567");
}

TEST_F(DeskEngine, FailedCallPlaysThreeBurstsAndClosesTheSoundLater) {
  Access::onState(*engine, status("talking"));
  auto aud = sound.Last();
  ASSERT_TRUE(aud);
  Access::onState(*engine, status("idle", "занято или нет свободной линии"));
  const Bytes busy = pattern("busy");
  // The pattern is 33600 bytes, exactly 105 frames, so the loop ends 2.1 s after the failure. A
  // single burst of 5600 bytes is 17.5 frames, so frames straddle the edges between tone and
  // pause.
  for (std::size_t i = 1; i <= busy.size() / 320; ++i) Tick(aud, i * 320);
  EXPECT_EQ(aud->Queued(), busy);
  Advance(200ms);
  EXPECT_EQ(aud->Queued(), busy);  // once
  // The loop's 2.1 s and the 200 ms above make 2.3 s; this step reaches 2.48 s and the next one
  // 2.5 s, when the sound is due to close. The two checks pin that moment to within one frame.
  Advance(180ms);
  EXPECT_FALSE(aud->Closed());  // 2.48 s
  Advance(20ms);
  EXPECT_TRUE(testutil::Eventually([&] { return aud->Closed(); }));
  EXPECT_EQ(sound.Count(), 1u);
}

TEST_F(DeskEngine, HungUpByTheOtherSideClosesAtOnce) {
  Access::onState(*engine, status("talking"));
  auto aud = sound.Last();
  ASSERT_TRUE(aud);
  Access::onState(*engine, status("idle", "собеседник положил трубку"));
  // Checked without polling: for an end that is no failure, the sound is closed before the state
  // handler returns.
  EXPECT_TRUE(aud->Closed());
  // Three seconds is longer than the busy pattern and the 2.5 s delayed close together with it, so
  // a tone started by mistake would show up in the queue.
  Advance(3s);
  EXPECT_TRUE(aud->Queued().empty());
}

TEST_F(DeskEngine, IdleAfterIdleClosesWithoutATone) {
  Access::onState(*engine, status("talking"));
  auto aud = sound.Last();
  Access::onState(*engine, status("idle", "занято или нет свободной линии"));
  Tick(aud, 320);  // the busy tone sounds
  // A registration refresh reports idle again: the sound closes, the tone with it.
  Access::onState(*engine, status("idle", "занято или нет свободной линии"));
  EXPECT_TRUE(aud->Closed());
  Advance(3s);
  EXPECT_TRUE(aud->Queued().empty());  // cleared, and nothing more played
  EXPECT_EQ(sound.Count(), 1u);

  // Idle after idle with no sound open makes none.
  Access::onState(*engine, status("idle", "занято или нет свободной линии"));
  EXPECT_EQ(sound.Count(), 1u);
}

TEST_F(DeskEngine, FarEndAudioOnlyWhileTalkingWithTheSpeakerLevel) {
  const Bytes pcm = samples({1000, -1000});
  Access::onState(*engine, status("ringing"));
  auto aud = sound.Last();
  Access::onAudio(*engine, pcm);
  EXPECT_TRUE(aud->Queued().empty());  // early media stays unheard; the ringback is local
  Access::onState(*engine, status("talking"));
  Access::onAudio(*engine, pcm);
  EXPECT_EQ(aud->Queued(), pcm);

  struct Case {
    std::optional<double> speaker, mic;
    double spk, micVol;
  };
  // The rows build on each other, since a level missing from a command keeps its earlier value.
  // That is why the third row still expects 1.5 for the microphone, set by the second, and why
  // reordering rows changes the expected numbers.
  const Case cases[] = {
      {0.5, std::nullopt, 0.5, 0},  // only the speaker
      {std::nullopt, 1.5, 0.5, 1.5},  // only the microphone: the speaker stays
      {0, std::nullopt, -1, 1.5},   // switched off: silence
      {2.5, 0.3, 2, 0.3},
      {-1, std::nullopt, 0, 0.3},   // the default level
  };
  for (const auto& c : cases) {
    wsCmd v;
    v.cmd = "volume";
    v.speaker = c.speaker;
    v.mic = c.mic;
    ASSERT_TRUE(Access::command(*engine, v));
    EXPECT_EQ(Access::levels(*engine), std::make_pair(c.spk, c.micVol));
  }
  wsCmd half;
  half.cmd = "volume";
  half.speaker = 0.5;
  ASSERT_TRUE(Access::command(*engine, half));
  // Drops the frame queued before the levels changed, so that the comparison below covers the
  // scaled samples alone.
  aud->Clear();
  Access::onAudio(*engine, pcm);
  EXPECT_EQ(aud->Queued(), samples({500, -500}));
  wsCmd off = half;
  off.speaker = 0;
  ASSERT_TRUE(Access::command(*engine, off));
  Access::onAudio(*engine, pcm);
  // A silent speaker still queues zero samples after the earlier ones rather than skipping the
  // frame.
  EXPECT_EQ(aud->Queued(), samples({500, -500, 0, 0}));
}

TEST_F(DeskEngine, MuteIsClearedWhenTheCallEnds) {
  Access::onState(*engine, status("talking"));
  wsCmd mute;
  mute.cmd = "mute";
  mute.on = true;
  ASSERT_TRUE(Access::command(*engine, mute));
  EXPECT_TRUE(Access::muted(*engine));
  // A repeated "talking" report during the call must leave the mute alone; it takes the idle state
  // below to clear it, so the next call starts with an open microphone.
  Access::onState(*engine, status("talking"));
  EXPECT_TRUE(Access::muted(*engine));
  Access::onState(*engine, status("idle", "собеседник положил трубку"));
  EXPECT_FALSE(Access::muted(*engine));
}

TEST_F(DeskEngine, RefusedKeyLeavesTheEngineStopped) {
  auto s = engine->Start("admin:102");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "номер администратора не выбран");
  EXPECT_FALSE(engine->Running());
  EXPECT_EQ(engine->Key(), "");
  // Credentials are asked for before any agent exists, so a refused key sends nothing to the
  // exchange.
  EXPECT_EQ(server.Count("REGISTER"), 0);
}

TEST_F(DeskEngine, StartForTheRunningKeyDoesNothing) {
  StartRegistered();
  EXPECT_EQ(engine->Key(), "admin:101");
  EXPECT_EQ(engine->Ext(), "101");
  const int registers = server.Count("REGISTER");
  ASSERT_TRUE(engine->Start("admin:101"));
  EXPECT_EQ(server.Count("REGISTER"), registers);
}

TEST_F(DeskEngine, RecheckRefusedStopsTheEngine) {
  StartRegistered();
  // The re-check is due 60 s after the start. Stopping one second short shows that the engine runs
  // on until then, and the refusal is set before the last second so that the first re-check meets
  // it.
  Advance(59s);
  EXPECT_TRUE(engine->Running());
  source->code = 403;
  Advance(1s);
  EXPECT_TRUE(testutil::Eventually([&] { return !engine->Running(); }));
  EXPECT_EQ(Access::state(*engine).Status, "idle");
  EXPECT_FALSE(Access::state(*engine).Registered);
}

// One call of the exchange to the engine's agent, answered through the engine.
class DeskEngineCall : public DeskEngine {
 protected:
  // Brings one call to "talking" step by step: register, INVITE, wait for "incoming", answer
  // through a browser command, take the 200, send the ACK. The wait before the answer is needed
  // because the INVITE reaches the agent on another task.
  void Answered() {
    StartRegistered();
    auto invite = [&] {
      sip::Msg inv = server.NewRequest("INVITE", "desk-c1", "\"Анна\" <sip:0991234567@127.0.0.1>;tag=ft",
                                       "<sip:101@127.0.0.1>", 1);
      inv.Add("Content-Type", "application/sdp");
      // The offer lists payload type 0 alone, which is G.711 mu-law in RTP, so the tests can
      // encode their expected payloads with codec 0.
      inv.Body = far.SDP({0});
      return inv;
    }();
    auto tx = server.Send(invite, phoneAddr());
    ASSERT_TRUE(testutil::Eventually([&] { return Access::state(*engine).Status == "incoming"; }));
    wsCmd answer;
    answer.cmd = "answer";
    ASSERT_TRUE(Access::command(*engine, answer));
    auto ok = softphone::testing::Server::Final(tx);
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->Status, 200);
    // The To header is copied from the 200 because it carries the tag the agent added; without it
    // the ACK would not belong to the agent's dialog.
    server.tr->Send(server.NewRequest("ACK", ok->CallID(), ok->Get("From"), ok->Get("To"), 1), phoneAddr());
    ASSERT_TRUE(testutil::Eventually([&] { return Access::state(*engine).Status == "talking"; }));
    aud = sound.Last();
    ASSERT_TRUE(aud);
  }
  base::Addr phoneAddr() { return Access::agent(*engine); }
  // The payload of the next packet the far end gets.
  Bytes Next() {
    // An RTP header without extras is 12 bytes long. No packet, or one shorter than that, gives an
    // empty payload, which matches no encoded frame and so fails the comparison.
    auto b = far.Recv();
    if (!b || b->size() < 12) return {};
    return Bytes(b->begin() + 12, b->end());
  }

  softphone::testing::MediaPeer far;
  std::shared_ptr<testing::FakeAudio> aud;
};

TEST_F(DeskEngineCall, MicrophoneOnlyInATalkingCallNeitherHeldNorMuted) {
  Answered();
  // Three frames with different fill bytes, so a payload shows which one was sent. The second is
  // spoken only while nothing may go out; when the third arrives next, the second was dropped, not
  // delayed.
  const Bytes a(320, 0x10), b(320, 0x40), c(320, 0x70);
  aud->Speak(a);
  EXPECT_EQ(Next(), g711::Encode(0, a));

  // On hold the microphone is not sent, though the agent itself would send it.
  State held = Access::state(*engine);
  held.Hold = true;
  Access::onState(*engine, held);
  aud->Speak(b);
  held.Hold = false;
  Access::onState(*engine, held);
  aud->Speak(c);
  EXPECT_EQ(Next(), g711::Encode(0, c));

  wsCmd mute;
  mute.cmd = "mute";
  mute.on = true;
  ASSERT_TRUE(Access::command(*engine, mute));
  aud->Speak(b);
  mute.on = false;
  ASSERT_TRUE(Access::command(*engine, mute));
  wsCmd vol;
  vol.cmd = "volume";
  vol.mic = 0.5;
  ASSERT_TRUE(Access::command(*engine, vol));
  aud->Speak(c);
  // The level acts on the linear samples before encoding: 0x7070 is 28784 and is sent as the code
  // for 14392.
  EXPECT_EQ(Next(), g711::Encode(0, gain(c, 0.5)));
}

// A browser on the desk phone's WebSocket: the Python client run with `steps`, its lines
// collected in a file of its own.
class Browser {
 public:
  // The client starts running at once and takes its steps in the given order, so a test must set
  // up the source and the engine before it creates a browser.
  Browser(std::uint16_t port, const std::vector<std::string>& steps) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     (testutil::SourceDir() / "src/deskphone/testing/desk_client.py").string(),
                                     fmt::format("ws://127.0.0.1:{}/ws", port)};
    argv.insert(argv.end(), steps.begin(), steps.end());
    proc_ = std::make_unique<testutil::Process>(argv, dir_.Path(), "out.txt");
  }
  std::string Out() const {
    // The file is read from the beginning on every call, because the client may still be adding
    // lines to it.
    std::ifstream f(dir_ / "out.txt");
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
  // Waits for `text` in the output.
  bool Saw(std::string_view text) const {
    return testutil::Eventually([&] { return Out().find(text) != std::string::npos; }, 60s);
  }
  // The whole output, once the client has ended by itself.
  std::string Done() {
    EXPECT_EQ(proc_->Wait(60s), 0) << Out();
    return Out();
  }

 private:
  // Declared before the process, and so destroyed after it: the directory outlives the process
  // object that writes into it.
  testutil::TempDir dir_;
  std::unique_ptr<testutil::Process> proc_;
};

const std::string kEngine = R"(< {"type":"engine"})";
const std::string kIdle =
    R"(< {"type":"phone","state":{"registered":false,"status":"idle","dir":"","number":"","name":"",)"
    R"("since":"0001-01-01T00:00:00Z","hold":false}})";

// The engine behind a real HTTP server, every request a browser's connection for "admin:101".
class DeskEngineWS : public DeskEngine {
 protected:
  void SetUp() override {
    DeskEngine::SetUp();
    // Both callbacks are set before the server starts, so the first connection already finds them.
    // They run on the connections' tasks, hence the lock and the atomic counter.
    engine->OnConnect = [this](const std::string& key) {
      std::lock_guard g(mu);
      connected.push_back(key);
    };
    engine->OnOff = [this] { offs.fetch_add(1); };
    // Port 0 lets the system pick a free port, which browsers then get from Port().
    auto s = http::Server::Start("127.0.0.1", 0,
                                 [this](http::Response& w, http::Request& r) { engine->ServeWS(w, r, "admin:101"); });
    ASSERT_TRUE(s) << s.error().Message();
    srv = std::move(*s);
  }
  void TearDown() override {
    // The engine goes first: its close ends the browser connections, and with them the request
    // handlers that serve each one for as long as it lasts.
    CloseEngine();
    if (srv) srv->Close();
  }
  std::uint16_t Port() const { return srv->Port(); }

  std::unique_ptr<http::Server> srv;
  std::vector<std::string> connected;
  std::atomic<int> offs{0};
};

TEST_F(DeskEngineWS, RefusedKeyGivesTheErrorThenTheIdleState) {
  source->refuse = true;
  Browser b(Port(), {"recv:3", R"(send:{"cmd":"call","number":"102"})", "recv:1"});
  // The exact comparison also shows what is absent: no further phone state follows the command,
  // only the second refusal.
  EXPECT_EQ(b.Done(), kEngine + "\n" +
                          R"(< {"type":"error","text":"номер администратора не выбран"})" "\n" +
                          kIdle + "\n" +
                          // the command first tries to start the engine again, and is skipped
                          R"(< {"type":"error","text":"номер администратора не выбран"})" "\n"
                          "closed\n");
  EXPECT_FALSE(engine->Running());
  EXPECT_EQ(server.Count("REGISTER"), 0);
  std::lock_guard g(mu);
  EXPECT_EQ(connected, std::vector<std::string>{"admin:101"});
}

TEST_F(DeskEngineWS, ConnectionStartsTheEngineAndOffStopsIt) {
  server.AutoAnswer("REGISTER", 200);
  // Waiting for the unregistered state keeps the mute command from overtaking the stop. That
  // command then has two effects, checked below: it starts the engine again and still mutes the
  // microphone.
  Browser b(Port(), {"recv:3", R"(send:{"cmd":"off"})", "until:\"registered\":false", R"(send:{"cmd":"mute","on":true})",
                     "until:\"registered\":true"});
  b.Done();
  const std::string out = b.Out();
  // engine, the started agent's state, then the current one
  EXPECT_TRUE(out.starts_with(kEngine + "\n" + R"(< {"type":"phone","state":{"registered":true,"status":"idle")"))
      << out;
  EXPECT_EQ(offs.load(), 1);
  EXPECT_TRUE(engine->Running());  // started again by the command after "off"
  EXPECT_TRUE(Access::muted(*engine));
}

TEST_F(DeskEngineWS, RecheckRefusedTellsEveryBrowser) {
  StartRegistered();
  Browser one(Port(), {"until:Доступ закрыт"});
  Browser two(Port(), {"until:Доступ закрыт"});
  // Both browsers have to be connected before the refusal is set, or the message could go out
  // before one of them is there to receive it.
  ASSERT_TRUE(one.Saw("\"registered\":true"));
  ASSERT_TRUE(two.Saw("\"registered\":true"));
  EXPECT_EQ(server.Count("REGISTER"), 1);  // the running key is not started again
  source->code = 403;
  Advance(60s);
  for (auto* b : {&one, &two}) {
    const std::string out = b->Done();
    EXPECT_NE(out.find(R"(< {"type":"error","text":"Доступ закрыт — войдите снова"})"), std::string::npos) << out;
  }
  EXPECT_FALSE(engine->Running());
}

TEST_F(DeskEngineWS, SoundErrorsReachEveryBrowser) {
  sound.FailStart("наушники/динамик: устройство не найдено");
  source->refuse = true;
  Browser b(Port(), {"recv:3", "until:Звук"});
  // The idle state is the last of the connection's opening messages, so once it shows up the
  // browser is there to receive the sound error raised next.
  ASSERT_TRUE(b.Saw(kIdle));
  Access::onState(*engine, status("incoming"));
  EXPECT_NE(b.Done().find(R"(< {"type":"error","text":"Звук: наушники/динамик: устройство не найдено. Подключите гарнитуру."})"),
            std::string::npos);
  ASSERT_TRUE(sound.Last());
  EXPECT_FALSE(sound.Last()->Closed());  // kept: a device that opened goes on working
}

}  // namespace
}  // namespace orbalt::deskphone
