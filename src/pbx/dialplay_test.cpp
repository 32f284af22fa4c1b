// Dial-and-play: a campaign's call over a fake line driven by the test's events and clock (the
// message and its repeats, the far end hanging up, the causes of an unanswered call, the ring
// timer, dialling and audio failures, lines that cannot be taken, the call record), and over a
// SIP trunk to SIPp as the provider.
#include <future>

#include "g711/g711.h"
#include "pbx/call.h"
#include "pbx/testing/fake_line.h"
#include "pbx/testing/trunk_test_support.h"

namespace orbalt::pbx::testing {
namespace {

constexpr const char* kNumber = "+79990001122";
constexpr const char* kLabel = "Обзвон «Акция»";

// Whether the line was still claimed when the record was written, next to the record.
struct recorded {
  store::CDR cdr;
  bool claimed = false;
};

class DialPlayTest : public EngineFixture {
 protected:
  void SetUp() override {
    media = media::MediaClock::Manual(clock);
    extraHooks.CDR = [this](const store::CDR& r) {
      const bool claimed = pbx->lineClaimed(line);
      std::lock_guard g(mu_);
      records_.push_back({r, claimed});
    };
  }

  void Begin(std::vector<std::shared_ptr<Line>> lines) {
    Start();
    pbx->SetLines(std::move(lines));
  }
  void Begin() { Begin({line}); }

  std::future<DialResult> Play(int repeats = 1, std::chrono::nanoseconds ring = 0ns) {
    return Calling([this, repeats, ring] {
      return pbx->DialPlay("L1", kNumber, message, repeats, ring, kLabel);
    });
  }
  std::future<DialResult> PlayUntil(std::stop_token stop, int repeats) {
    return Calling([this, stop, repeats] {
      return pbx->DialPlay("L1", kNumber, message, repeats, 0ns, kLabel, stop);
    });
  }
  // Until the call waits on the clock: a wait of its own thread, whatever the engine's loops
  // and timers wait for beside it.
  void Waiting() {
    ASSERT_TRUE(clock.AwaitWaitOf(caller_)) << "the call does not wait on the clock";
  }
  void Event(LineEventType type, int cause = 0) { pbx->HandleLineEvent({line, type, "", cause, ""}); }
  // The line has played `n` repetitions (message and pause each) and the test lets `secs` of
  // playing pass on the clock.
  void Played(std::size_t n, base::Clock::Duration secs) {
    ASSERT_TRUE(WaitFor([&] { return line->chan->Plays().size() == 2 * n; }));
    // Played out only once the call waits for the line to play it: drained earlier, it would
    // find nothing left to wait for before the clock has moved.
    Waiting();
    line->chan->Drain();
    clock.Advance(secs);
  }
  static bool Pending(std::future<DialResult>& f) { return f.wait_for(20ms) == std::future_status::timeout; }

  std::vector<recorded> Records() {
    std::lock_guard g(mu_);
    return records_;
  }
  // The call made on a task of its own, the one Waiting looks at.
  template <class Fn>
  std::future<DialResult> Calling(Fn fn) {
    auto task = testutil::RunOwn(std::move(fn));
    caller_ = task.thread;
    return std::move(task.result);
  }
  // The one record written.
  recorded Record() {
    const auto all = Records();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? recorded{} : all.front();
  }

  std::shared_ptr<FakeChanLine> line = std::make_shared<FakeChanLine>("L1", "МТС-1");
  const PCM message = PCM(64000, 9);  // 4 s
  const std::vector<std::uint8_t> pause = std::vector<std::uint8_t>(8000, 0);

 private:
  std::thread::id caller_;
  std::mutex mu_;
  std::vector<recorded> records_;
};

TEST_F(DialPlayTest, AnsweredAndListenedWithRepeats) {
  Begin();
  auto res = Play(3);
  Waiting();
  clock.Advance(3s);
  Event(LineRinging);
  Event(LineAnswered);
  for (std::size_t n = 1; n <= 3; ++n) Played(n, 4500ms);
  const auto r = res.get();

  EXPECT_EQ(r.Status, "answered");
  EXPECT_FALSE(r.Err);
  EXPECT_DOUBLE_EQ(r.Listened, 13.5);
  EXPECT_EQ(line->chan->Plays(), (std::vector<std::vector<std::uint8_t>>{message, pause, message, pause, message, pause}));
  EXPECT_EQ(line->Dialed(), std::vector<std::string>{kNumber});
  EXPECT_EQ(line->Hangups(), 1);
  EXPECT_EQ(line->Answers(), 0);
  EXPECT_EQ(line->chan->Closes(), 1);
  EXPECT_FALSE(pbx->lineClaimed(line));
  EXPECT_TRUE(pbx->Calls().empty()) << "a campaign call is not one of the engine's live calls";

  const auto [cdr, claimed] = Record();
  EXPECT_FALSE(claimed) << "the line is released before the record is written";
  EXPECT_FALSE(cdr.id.empty());
  EXPECT_EQ(cdr.dir, "out");
  EXPECT_EQ(cdr.number, kNumber);
  EXPECT_EQ(cdr.line, "МТС-1");
  EXPECT_EQ(cdr.imei, "L1");
  EXPECT_EQ(cdr.ext, "обзвон");
  EXPECT_EQ(cdr.path, base::List<std::string>({kLabel}));
  EXPECT_EQ(cdr.result, "answered");
  EXPECT_EQ(cdr.start, WallStart());
  EXPECT_EQ(cdr.answer, WallStart() + 3s);
  EXPECT_EQ(cdr.end, WallStart() + 16500ms);
  EXPECT_EQ(cdr.wait, 3);
  EXPECT_EQ(cdr.duration, 13);
  EXPECT_TRUE(cdr.name.empty());
  EXPECT_TRUE(cdr.recording.empty());
  EXPECT_TRUE(cdr.called.empty());
}

TEST_F(DialPlayTest, FarEndHangsUpDuringTheSecondRepetition) {
  Begin();
  auto res = Play(3);
  Waiting();
  Event(LineAnswered);
  Played(1, 4500ms);
  ASSERT_TRUE(WaitFor([&] { return line->chan->Plays().size() == 4; }));
  clock.Advance(2s);
  Event(LineEnded, 16);
  const auto r = res.get();

  EXPECT_EQ(r.Status, "answered");
  EXPECT_FALSE(r.Err);
  EXPECT_DOUBLE_EQ(r.Listened, 6.5);
  EXPECT_EQ(line->chan->Plays().size(), 4u) << "no third repetition";
  EXPECT_EQ(line->Hangups(), 0) << "the far end has hung up already";
  EXPECT_EQ(line->chan->Closes(), 1);
  const auto rec = Record().cdr;
  EXPECT_EQ(rec.result, "answered");
  EXPECT_EQ(rec.duration, 6);
}

TEST_F(DialPlayTest, RepeatsBelowOnePlayOnce) {
  Begin();
  for (const int repeats : {0, -2}) {
    SCOPED_TRACE(repeats);
    line->chan->Drain();
    const auto before = line->chan->Plays().size();
    auto res = Play(repeats);
    Waiting();
    Event(LineAnswered);
    ASSERT_TRUE(WaitFor([&] { return line->chan->Plays().size() == before + 2; }));
    Waiting();
    line->chan->Drain();
    clock.Advance(4500ms);
    const auto r = res.get();
    EXPECT_EQ(r.Status, "answered");
    EXPECT_DOUBLE_EQ(r.Listened, 4.5);
    EXPECT_EQ(line->chan->Plays().size(), before + 2);
  }
}

// The stop of the campaigns: the call returns without the clock moving on, hung up, its line
// released and its record written as it stood.
TEST_F(DialPlayTest, StopWhileRingingHangsUpAtOnce) {
  Begin();
  std::stop_source stop;
  auto res = PlayUntil(stop.get_token(), 1);
  Waiting();
  clock.Advance(2s);
  Event(LineRinging);
  stop.request_stop();
  const auto r = res.get();
  EXPECT_EQ(r.Status, "failed");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "АТС остановлена");
  EXPECT_EQ(line->Hangups(), 1);
  EXPECT_TRUE(line->chan->Plays().empty());
  EXPECT_FALSE(pbx->lineClaimed(line));
  const auto [cdr, claimed] = Record();
  EXPECT_FALSE(claimed);
  EXPECT_EQ(cdr.result, "АТС остановлена");
  EXPECT_EQ(cdr.path, base::List<std::string>({kLabel}));
  EXPECT_TRUE(cdr.answer.IsZero());
  EXPECT_EQ(cdr.end, WallStart() + 2s);
}

TEST_F(DialPlayTest, StopWhilePlayingHangsUpAtOnce) {
  Begin();
  std::stop_source stop;
  auto res = PlayUntil(stop.get_token(), 3);
  Waiting();
  Event(LineAnswered);
  ASSERT_TRUE(WaitFor([&] { return line->chan->Plays().size() == 2; }));
  Waiting();
  clock.Advance(2s);
  stop.request_stop();
  const auto r = res.get();
  EXPECT_EQ(r.Status, "answered");
  EXPECT_FALSE(r.Err);
  EXPECT_DOUBLE_EQ(r.Listened, 2);
  EXPECT_EQ(line->chan->Plays().size(), 2u) << "no second repetition";
  EXPECT_EQ(line->Hangups(), 1);
  EXPECT_EQ(line->chan->Closes(), 1);
  EXPECT_FALSE(pbx->lineClaimed(line));
  const auto cdr = Record().cdr;
  EXPECT_EQ(cdr.result, "answered");
  EXPECT_EQ(cdr.duration, 2);
}

TEST_F(DialPlayTest, UnansweredCallsByCause) {
  const struct {
    int cause;
    const char* status;
  } cases[] = {
      {0, "noanswer"},     {16, "noanswer"},    {18, "noanswer"},    {19, "noanswer"},    {21, "noanswer"},
      {31, "noanswer"},    {1, "failed"},       {22, "failed"},      {28, "failed"},      {17, "busy"},
      {34, "unavailable"}, {127, "unavailable"}, {2, "unavailable"}, {-1, "unavailable"},
  };
  Begin();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    const auto before = Records().size();
    auto res = Play();
    Waiting();
    clock.Advance(3s);
    Event(LineRinging);
    Event(LineEnded, c.cause);
    const auto r = res.get();
    EXPECT_EQ(r.Status, c.status);
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(r.Listened, 0);
    EXPECT_EQ(line->Hangups(), 0) << "the line has ended the call itself";
    EXPECT_TRUE(line->chan->Plays().empty());
    const auto all = Records();
    ASSERT_EQ(all.size(), before + 1);
    const auto& rec = all.back().cdr;
    EXPECT_EQ(rec.result, c.status);
    EXPECT_TRUE(rec.answer.IsZero());
    EXPECT_EQ(rec.wait, 0) << "an unanswered campaign call has no waiting time";
    EXPECT_EQ(rec.duration, 0);
  }
  EXPECT_FALSE(pbx->lineClaimed(line));
}

TEST_F(DialPlayTest, NoRingingEndsAtRingTimePlusFiveSeconds) {
  const struct {
    std::chrono::nanoseconds ring;
    base::Clock::Duration deadline;
  } cases[] = {{0ns, 45s}, {-3s, 45s}, {10s, 15s}};
  Begin();
  int hangups = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ring.count());
    auto res = Play(1, c.ring);
    Waiting();
    clock.Advance(c.deadline - 1ms);
    EXPECT_TRUE(Pending(res));
    clock.Advance(1ms);
    const auto r = res.get();
    EXPECT_EQ(r.Status, "noanswer");
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(line->Hangups(), ++hangups);
    ASSERT_FALSE(Records().empty());
    EXPECT_EQ(Records().back().cdr.result, "noanswer");
  }
}

TEST_F(DialPlayTest, RingingMovesTheDeadline) {
  Begin();
  auto res = Play();
  Waiting();
  clock.Advance(10s);
  Event(LineRinging);
  clock.Advance(39999ms);  // 49.999 s after dialling, past the first deadline
  EXPECT_TRUE(Pending(res));
  Event(LineRinging);  // every further ringing counts anew
  clock.Advance(39999ms);
  EXPECT_TRUE(Pending(res));
  clock.Advance(1ms);
  const auto r = res.get();
  EXPECT_EQ(r.Status, "noanswer");
  EXPECT_EQ(line->Hangups(), 1);
}

TEST_F(DialPlayTest, DiallingErrorFails) {
  Begin();
  line->SetDialResult(base::Fail("ERROR"));
  const auto r = pbx->DialPlay("L1", kNumber, message, 1, 0ns, kLabel);
  EXPECT_EQ(r.Status, "failed");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "ERROR");
  EXPECT_EQ(line->Hangups(), 0);
  const auto [rec, claimed] = Record();
  EXPECT_FALSE(claimed);
  EXPECT_EQ(rec.result, "failed");
  EXPECT_EQ(rec.line, "МТС-1");
  EXPECT_EQ(rec.imei, "L1");
  EXPECT_TRUE(rec.answer.IsZero());
}

TEST_F(DialPlayTest, AudioChannelFailingAfterTheAnswer) {
  // A modem line without a voice port.
  auto modem = std::make_shared<FakeLine>("L1", "МТС-1");
  Begin({modem});
  auto res = Play();
  Waiting();
  clock.Advance(2s);
  pbx->HandleLineEvent({modem, LineAnswered, "", 0, ""});
  const auto r = res.get();
  EXPECT_EQ(r.Status, "answered");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "голосовой порт модема не найден");
  EXPECT_EQ(r.Listened, 0);
  EXPECT_EQ(modem->Hangups(), 1);
  const auto rec = Record().cdr;
  EXPECT_EQ(rec.result, "answered");
  EXPECT_EQ(rec.answer, WallStart() + 2s);
  EXPECT_EQ(rec.wait, 2);
  EXPECT_EQ(rec.duration, 0);
}

TEST_F(DialPlayTest, NoLineToTakeSkips) {
  auto taken = std::make_shared<FakeChanLine>("L1", "МТС-2");
  auto busyTrunk = std::make_shared<FakeTrunkLine>("L1", "Транк");
  auto other = std::make_shared<FakeChanLine>("L2");
  Begin({line, taken, busyTrunk, other});
  line->SetUsable(false);
  struct holder final : lineCall {
    void lineEvent(const LineEvent&) override {}
  };
  const auto owner = std::make_shared<holder>();
  ASSERT_TRUE(pbx->claimLine(taken, owner));
  busyTrunk->SetBusy(true);

  for (const char* id : {"L1", "L9"}) {
    SCOPED_TRACE(id);
    const auto r = pbx->DialPlay(id, kNumber, message, 1, 0ns, kLabel);
    EXPECT_EQ(r.Status, "skipped");
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Message(), "модем занят");
    EXPECT_EQ(r.Listened, 0);
  }
  for (const auto& l : {std::static_pointer_cast<FakeLine>(line), std::static_pointer_cast<FakeLine>(taken),
                        std::static_pointer_cast<FakeLine>(busyTrunk), std::static_pointer_cast<FakeLine>(other)}) {
    EXPECT_TRUE(l->Dialed().empty()) << l->Name();
  }
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(pbx->lineClaimed(taken)) << "the other claim stands";

  // The first line that can be taken is used, in the lines' order.
  busyTrunk->SetBusy(false);
  line->SetDialResult(base::Fail("ERROR"));
  busyTrunk->SetDialResult(base::Fail("ERROR"));
  EXPECT_EQ(pbx->DialPlay("L1", kNumber, message, 1, 0ns, kLabel).Status, "failed");
  EXPECT_TRUE(line->Dialed().empty());
  EXPECT_EQ(busyTrunk->Dialed(), std::vector<std::string>{kNumber});
  EXPECT_EQ(Record().cdr.line, "Транк");
}

// ---------------------------------------------------------------------------------------------
// Over a SIP trunk, with SIPp as the provider.

class DialPlaySippTest : public TrunkCallFixture {
 protected:
  void SetUp() override {
    NeedSipp();
    TrunkCallFixture::SetUp();
    extraHooks.CDR = records.Hook();
  }

  std::unique_ptr<Sipp> Callee(const char* scenario, std::uint16_t& port, std::vector<std::string> keys = {}) {
    std::vector<std::string> args{"-sf", Sipp::Scenario(scenario), "-m", "1"};
    args.insert(args.end(), keys.begin(), keys.end());
    return Sipp::Listening(run, args, port);
  }
  void Provider(std::uint16_t port) {
    StartWith({TrunkLine(kTrunkA, "Провайдер", ByAddress(At("127.0.0.1", port)))});
    Resolved();
  }
  std::future<DialResult> Play(PCM message, int repeats, std::chrono::nanoseconds ring = 0ns) {
    return std::async(std::launch::async, [this, message = std::move(message), repeats, ring] {
      return pbx->DialPlay(kTrunkA, "0951234567", message, repeats, ring, kLabel);
    });
  }
  // Until the provider's answer of this status has come in.
  void Heard(std::string_view status) {
    ASSERT_TRUE(WaitFor([&] { return AllTrace().find("<< SIP/2.0 " + std::string(status)) != std::string::npos; }))
        << AllTrace();
  }
  // Moves the clock and the media clock in 20 ms steps until the call is over; returns the
  // packets the provider's audio socket received meanwhile.
  std::vector<std::vector<std::uint8_t>> Run(std::future<DialResult>& res) {
    std::vector<std::vector<std::uint8_t>> got;
    for (int i = 0; i < 5000 && res.wait_for(2ms) != std::future_status::ready; ++i) {
      media->Tick();
      clock.Advance(20ms);
      while (auto p = audio.RecvBytes()) got.push_back(std::move(*p));
    }
    return got;
  }

  testutil::TempDir run;
  Peer audio;  // the provider's RTP address
  CDRSink records;
};

TEST_F(DialPlaySippTest, AnsweredAndListened) {
  std::uint16_t port = 0;
  auto sipp = Callee("trunk_out_answer.xml", port,
                     {"-key", "codec", "0", "-key", "codecname", "PCMU", "-key", "rtp", std::to_string(audio.Addr().port)});
  Provider(port);
  // 0.1 s of a loud sample: five frames that cannot pass for silence.
  PCM message;
  for (int i = 0; i < 800; ++i) message.insert(message.end(), {0x40, 0x1F});
  auto res = Play(message, 2);
  Heard("200");
  const auto packets = Run(res);
  ASSERT_EQ(res.wait_for(0s), std::future_status::ready);
  const auto r = res.get();
  EXPECT_EQ(r.Status, "answered");
  EXPECT_FALSE(r.Err) << r.Err->Message();
  // Two repetitions of the message and its pause are 60 frames (1.2 s). The clock runs on while
  // the call's task catches up with the answer and the end, so only the lower bound is exact.
  EXPECT_GE(r.Listened, 1.18);
  EXPECT_LT(r.Listened, 5.0);
  const std::uint8_t silence = g711::Encode(g711::kPCMU, std::vector<std::uint8_t>{0, 0}).at(0);
  int loud = 0;
  for (const auto& p : packets) {
    ASSERT_GT(p.size(), 12u);
    const std::span<const std::uint8_t> payload(p.begin() + 12, p.end());
    if (std::none_of(payload.begin(), payload.end(), [&](std::uint8_t b) { return b == silence; })) ++loud;
  }
  EXPECT_EQ(loud, 10) << "the message's five frames, twice";
  EXPECT_EQ(sipp->Wait(), 0) << sipp->Report();  // our BYE came
  const auto rec = records.Of("out");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->result, "answered");
  EXPECT_EQ(rec->line, Chan(0)->Name());
  EXPECT_EQ(rec->imei, kTrunkA);
  EXPECT_EQ(rec->ext, "обзвон");
  EXPECT_EQ(rec->number, "0951234567");
}

TEST_F(DialPlaySippTest, RefusedByTheProvider) {
  const struct {
    const char* scenario;
    const char* result;
  } cases[] = {{"leg_busy.xml", "busy"}, {"trunk_out_unavailable.xml", "unavailable"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    std::uint16_t port = 0;
    auto sipp = Callee(c.scenario, port);
    Provider(port);
    auto res = Play({}, 1);
    Heard("180");
    Run(res);
    ASSERT_EQ(res.wait_for(0s), std::future_status::ready);
    const auto r = res.get();
    EXPECT_EQ(r.Status, c.result);
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(sipp->Wait(), 0) << sipp->Report();
    const auto recs = records.Records();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().result, c.result);
    EXPECT_EQ(recs.back().wait, 0);
    Stop();
  }
}

TEST_F(DialPlaySippTest, NoAnswer) {
  std::uint16_t port = 0;
  auto sipp = Callee("leg_cancel.xml", port);
  Provider(port);
  auto res = Play({}, 1, 3s);
  Heard("180");
  Run(res);
  ASSERT_EQ(res.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(res.get().Status, "noanswer");
  EXPECT_EQ(sipp->Wait(), 0) << sipp->Report();  // our CANCEL came
  const auto rec = records.Of("out");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->result, "noanswer");
}

}  // namespace
}  // namespace orbalt::pbx::testing
