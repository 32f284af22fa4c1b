// Internal calls between phones on loopback: the dialling phone signs its INVITE in, the called
// extensions' phones ring, answer, hold and hang up as each test decides. The engine's clock and
// media clock are the test's, so ringing times, waits and durations come when the test moves
// them and audio goes out one 20 ms tick at a time.
#include <future>

#include "audio/wav.h"
#include "media/dtmf.h"
#include "media/tones.h"
#include "pbx/intcall.h"
#include "pbx/testing/baresip_test_support.h"
#include "pbx/testing/dial_test_support.h"
#include "pbx/testing/phone_test_support.h"
#include "store/cdr.h"

namespace orbalt::pbx::testing {
namespace {

// The record of 101 dialling 102 and talking to it.
void ExpectTalk101To102(const store::CDR& r) {
  EXPECT_EQ(r.dir, "internal");
  EXPECT_EQ(r.number, "101");
  EXPECT_EQ(r.ext, "102");
  EXPECT_EQ(r.called, "102");
  EXPECT_EQ(r.result, "answered");
}

class IntCallTest : public EngineFixture {
 protected:
  void SetUp() override {
    media = media::MediaClock::Manual(clock);
    extraHooks.CDR = records.Hook();
    Start(Config());
  }

  // Extensions 101 to 103, the ring group 500 "Продажи" (all three, every one at once) and the
  // queue 600 "Поддержка" (102 and 103, one after another).
  static store::Config Config() {
    auto cfg = TestConfig();
    cfg.groups.push_back(Numbered<store::RingGroup>("g1", "500", "Продажи", "all", {"101", "102", "103"}));
    cfg.queues.push_back(Numbered<store::Queue>("q1", "600", "Поддержка", "roundrobin", {"102", "103"}));
    cfg.queues[0].wrapup = 60;
    return cfg;
  }
  // A new engine on `cfg`. What the old one logged is forgotten: waiting for a line of the log
  // (Bridged) must wait for the new engine's.
  void Restart(const store::Config& cfg) {
    pbx->Close();
    log.Clear();
    Start(cfg);
  }

  base::Addr Engine() const { return At("127.0.0.1", pbx->SIPPort()); }
  void RegisterAt(const base::Addr& addr, const std::string& ext) {
    ASSERT_EQ(Authenticated(Register(addr, ext), ext, PhonePasswords().at(ext)).Status, 200);
  }
  // A phone of `ext` that the test answers by hand, registered.
  Phone& Device(const std::string& ext) {
    phones.push_back(std::make_unique<Phone>(ext, Engine()));
    RegisterAt(phones.back()->Addr(), ext);
    return *phones.back();
  }
  // A phone with audio: it dials, or is rung when registered.
  Dialler& Caller(const std::string& ext, bool registered = false) {
    diallers.push_back(std::make_unique<Dialler>(ext, PhonePasswords().at(ext), Engine()));
    if (registered) RegisterAt(diallers.back()->Addr(), ext);
    return *diallers.back();
  }
  // Dials and sees the call accepted and ringing.
  void Ringing(Dialler& d, std::string_view number) {
    auto first = d.Dial(number);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->Status, 100);
    auto ringing = d.Response("INVITE");
    ASSERT_TRUE(ringing);
    ASSERT_EQ(ringing->Status, 180);
  }
  std::vector<store::CDR> Finished(std::size_t n = 1) {
    EXPECT_TRUE(WaitFor([&] { return records.Records().size() >= n; })) << "no call record";
    return records.Records();
  }
  // The live internal call of a dialling phone.
  std::shared_ptr<IntCall> CallOf(const Dialler& d) {
    auto leg = pbx->legByCallID(d.CallID());
    return leg ? std::dynamic_pointer_cast<IntCall>(leg->owner()) : nullptr;
  }
  // `d` calls the extension of `callee`, which answers; returns once the two are bridged.
  void Connect(Dialler& d, Dialler& callee) {
    Ringing(d, callee.ext);
    ASSERT_TRUE(callee.Incoming());
    callee.Reply(200);
    ASSERT_EQ(d.Final(), 200);
    ASSERT_TRUE(Bridged(d.ext, callee.ext));
  }
  // The call of `from` is connected to `to`: the caller was answered before the bridge was
  // made, so audio and holds wait for this.
  bool Bridged(std::string_view from, std::string_view to) {
    return WaitFor([&] { return log.Count(fmt::format("✔ {} ↔ {} (внутренний)", from, to)) > 0; });
  }
  // Ticks the media clock until `pred` holds (in real time, since the media I/O loop receives).
  template <class Pred>
  bool Ticking(Pred pred) {
    return WaitFor([&] {
      media->Tick();
      return pred();
    });
  }

  CDRSink records;
  std::vector<std::unique_ptr<Phone>> phones;
  std::vector<std::unique_ptr<Dialler>> diallers;
};

TEST_F(IntCallTest, AnsweredCallEndsWhenEitherSideHangsUp) {
  for (const bool callerHangsUp : {true, false}) {
    SCOPED_TRACE(callerHangsUp ? "the caller hangs up" : "the called phone hangs up");
    Restart(Config());
    records.Clear();
    Phone& callee = Device("102");
    Dialler& d = Caller("101");
    Ringing(d, "102");
    auto invite = callee.Next("INVITE");
    ASSERT_TRUE(invite);
    EXPECT_EQ(sip::DisplayName(invite->Get("From")), "Номер 101");
    EXPECT_EQ(sip::URIUser(sip::AddrURI(invite->Get("From"))), "101");
    callee.Reply(180);

    auto rows = pbx->Calls();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].dir, "internal");
    EXPECT_EQ(rows[0].number, "101");
    EXPECT_EQ(rows[0].ext, "102");
    EXPECT_EQ(rows[0].state, "звонит 102");
    EXPECT_EQ(rows[0].exts, (base::List<std::string>{"101", "102"}));

    clock.Advance(4s);
    callee.Reply(200);
    ASSERT_EQ(d.Final(), 200);
    EXPECT_TRUE(callee.Next("ACK"));
    ASSERT_TRUE(Bridged("101", "102"));
    EXPECT_EQ(log.Count("✔ 101 ↔ 102 (внутренний)"), 1);
    rows = pbx->Calls();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, "разговор");
    EXPECT_EQ(rows[0].talk, WallStart() + 4s);

    clock.Advance(65s);
    if (callerHangsUp) {
      d.Bye();
      EXPECT_TRUE(callee.HungUp());
    } else {
      callee.Bye();
      EXPECT_TRUE(d.Next("BYE"));
    }
    const auto got = Finished();
    ASSERT_EQ(got.size(), 1u);
    ExpectTalk101To102(got[0]);
    EXPECT_EQ(got[0].start, WallStart());
    EXPECT_EQ(got[0].answer, WallStart() + 4s);
    EXPECT_EQ(got[0].wait, 4);
    EXPECT_EQ(got[0].duration, 65);
    EXPECT_TRUE(got[0].recording.empty());
    EXPECT_EQ(got[0].id.size(), 10u);
    EXPECT_TRUE(pbx->Calls().empty());
  }
}

// Another program holds the RTP ports: with none left the call is refused with 503, with one
// left the caller gets it and then 480, as 102 is there but cannot be rung; a log line says why
// each time. Once the ports are free again, calls go through.
TEST_F(IntCallTest, RTPPortsHeldByAnotherProgramRefuseCallsUntilTheyAreFree) {
  Phone& callee = Device("102");
  const int min = pbx->ports().Min(), max = pbx->ports().Max();
  {
    testutil::PortHolder other(min, max);
    ASSERT_TRUE(other.Holding());
    Dialler& d = Caller("101");
    ASSERT_TRUE(d.Dial("102"));
    EXPECT_EQ(d.Final(), 503);
    EXPECT_EQ(log.Count("✖ 101 → 102: нет свободных RTP-портов в диапазоне"), 1);
    EXPECT_FALSE(callee.Next("INVITE", 0ms));
    EXPECT_TRUE(pbx->Calls().empty());
  }
  {
    const int lone = testutil::FreePortRun(min, max, 1);
    ASSERT_NE(lone, 0);
    testutil::PortHolder below(min, lone - 1), above(lone + 1, max);
    ASSERT_TRUE(below.Holding() && above.Holding());
    Dialler& d = Caller("101");
    ASSERT_TRUE(d.Dial("102"));
    EXPECT_EQ(d.Final(), 480);
    EXPECT_EQ(log.Count("⚠ не удалось позвонить на 102: нет свободных RTP-портов в диапазоне"), 1);
    EXPECT_FALSE(callee.Next("INVITE", 0ms));
    const auto got = Finished();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].result, "noanswer");
    EXPECT_TRUE(pbx->Calls().empty());
  }
  records.Clear();
  Dialler& d = Caller("101");
  Ringing(d, "102");
  ASSERT_TRUE(callee.Rings());
  callee.Reply(200);
  ASSERT_EQ(d.Final(), 200);
  ASSERT_TRUE(Bridged("101", "102"));
  d.Bye();
  EXPECT_TRUE(callee.HungUp());
  const auto got = Finished();
  ASSERT_EQ(got.size(), 1u);
  ExpectTalk101To102(got[0]);
}

// 486 when nobody can be rung at all, at once; 480 when a phone rang for the whole minute.
TEST_F(IntCallTest, NobodyToRingIsBusyAndNoAnswerIsUnavailable) {
  struct Case {
    std::string name;
    bool registered, dnd;
    int status;
    std::int64_t wait;
  };
  const Case cases[] = {
      {"offline", false, false, 486, 0},
      {"do not disturb", true, true, 486, 0},
      {"rings a minute", true, false, 480, 60},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Restart(Config());
    records.Clear();
    Phone* callee = tc.registered ? &Device("102") : nullptr;
    pbx->SetDND("102", tc.dnd);
    Dialler& d = Caller("101");
    auto first = d.Dial("102");
    ASSERT_TRUE(first);
    if (tc.status == 480) {
      ASSERT_TRUE(callee->Rings());
      clock.Advance(60s);
      EXPECT_TRUE(callee->Cancelled());
    }
    EXPECT_EQ(d.Final(), tc.status);
    const auto got = Finished();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].result, "noanswer");
    EXPECT_EQ(got[0].wait, tc.wait);
    EXPECT_EQ(got[0].duration, 0);
    EXPECT_TRUE(got[0].answer.IsZero());
    EXPECT_TRUE(got[0].ext.empty());
    EXPECT_TRUE(pbx->Calls().empty());
  }
}

TEST_F(IntCallTest, CallerCancelsWhileGroupRingsTheOthers) {
  Phone& own = Device("101");
  Phone& b = Device("102");
  Phone& c = Device("103");
  Dialler& d = Caller("101");
  Ringing(d, "500");
  ASSERT_TRUE(b.Rings());
  ASSERT_TRUE(c.Rings());
  auto rows = pbx->Calls();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ext, "группа «Продажи»");
  EXPECT_TRUE(rows[0].state == "звонит 102, 103" || rows[0].state == "звонит 103, 102") << rows[0].state;

  clock.Advance(3s);
  d.Cancel();
  auto ok = d.Response("CANCEL");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Status, 200);
  EXPECT_EQ(d.Final(), 487);
  EXPECT_TRUE(b.Cancelled());
  EXPECT_TRUE(c.Cancelled());
  // The caller's own phone never rang for its own call.
  EXPECT_FALSE(own.Next("INVITE", 0ms));
  const auto got = Finished();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].result, "cancelled");
  EXPECT_EQ(got[0].called, "группа «Продажи»");
  EXPECT_EQ(got[0].wait, 3);
}

// A queue number rings every member at once, paused or in wrap-up; a group's own strategy and
// time per member hold.
TEST_F(IntCallTest, QueueRingsAllMembersAtOnceAndGroupsKeepTheirOrder) {
  Phone& b = Device("102");
  Phone& c = Device("103");
  pbx->SetPaused("102", true);
  Dialler& d = Caller("101");
  Ringing(d, "600");
  ASSERT_TRUE(b.Rings());
  ASSERT_TRUE(c.Rings());
  c.Reply(200);
  ASSERT_EQ(d.Final(), 200);
  EXPECT_TRUE(b.Cancelled());
  d.Bye();
  EXPECT_TRUE(c.HungUp());
  auto got = Finished();
  EXPECT_EQ(got[0].called, "очередь «Поддержка»");
  EXPECT_EQ(got[0].ext, "103");

  auto cfg = Config();
  cfg.groups[0].strategy = "order";
  cfg.groups[0].ring_time = 5;
  Restart(cfg);
  records.Clear();
  Phone& b2 = Device("102");
  Phone& c2 = Device("103");
  Dialler& d2 = Caller("101");
  Ringing(d2, "500");
  ASSERT_TRUE(b2.Rings());
  EXPECT_FALSE(c2.Next("INVITE", 0ms));
  clock.Advance(5s);
  EXPECT_TRUE(b2.Cancelled());
  ASSERT_TRUE(c2.Rings());
  c2.Reply(200);
  ASSERT_EQ(d2.Final(), 200);
  c2.Bye();
  EXPECT_TRUE(d2.Next("BYE"));
  got = Finished();
  EXPECT_EQ(got[0].ext, "103");
  EXPECT_EQ(got[0].wait, 5);
}

TEST_F(IntCallTest, RecordedOnlyWhenRecordingIsOnForInternalCalls) {
  struct Case {
    bool enabled, internal;
  };
  for (const Case tc : {Case{true, true}, Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(fmt::format("enabled {} internal {}", tc.enabled, tc.internal));
    auto cfg = Config();
    cfg.recording.enabled = tc.enabled;
    cfg.recording.internal = tc.internal;
    Restart(cfg);
    records.Clear();
    std::filesystem::remove_all(dir.Path() / "recordings");
    clock.Advance(7s);  // 09:05:07
    Dialler& callee = Caller("102", true);
    Dialler& d = Caller("101");
    ASSERT_NO_FATAL_FAILURE(Connect(d, callee));
    // A tone each way, through the bridge and into the recording. A side speaks all its
    // packets at once and the recorder mixes one frame of each side a tick: the first tone is
    // let through the recorder before the answer starts, or the two would overlap in the file.
    const auto one = media::DTMFTone('1', 400ms);
    const auto two = media::DTMFTone('2', 400ms);
    d.Speak(one);
    EXPECT_TRUE(Ticking([&] { return Keys(callee.Heard()).find('1') != std::string::npos; }));
    for (int i = 0; i < 30; ++i) media->Tick();
    callee.Speak(two);
    EXPECT_TRUE(Ticking([&] { return Keys(d.Heard()).find('2') != std::string::npos; }));
    d.Bye();
    ASSERT_TRUE(callee.Next("BYE"));
    const auto got = Finished();
    ASSERT_EQ(got.size(), 1u);
    const auto path = dir.Path() / "recordings" / "2026-12-06" / "090507_int_101_102.wav";
    if (tc.enabled && tc.internal) {
      EXPECT_EQ(got[0].recording, "2026-12-06/090507_int_101_102.wav");
      auto pcm = audio::ReadWAV(path);
      ASSERT_TRUE(pcm) << pcm.error().Message();
      const std::string keys = Keys(*pcm);
      EXPECT_NE(keys.find('1'), std::string::npos) << keys;
      EXPECT_NE(keys.find('2'), std::string::npos) << keys;
    } else {
      EXPECT_TRUE(got[0].recording.empty());
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
}

TEST_F(IntCallTest, HoldPlaysMusicToTheOtherSideUntilResumed) {
  Dialler& callee = Caller("102", true);
  Dialler& d = Caller("101");
  ASSERT_NO_FATAL_FAILURE(Connect(d, callee));

  callee.Hold(true);
  auto held = callee.Response("INVITE");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Status, 200);
  EXPECT_NE(held->Body.find("a=recvonly"), std::string::npos);
  // The caller hears music (the hold is taken in once the answer has gone out) and nothing of
  // what the holding side says.
  const auto loud = [](const std::vector<std::uint8_t>& pcm, std::size_t from) {
    return std::any_of(pcm.begin() + static_cast<std::ptrdiff_t>(std::min(from, pcm.size())), pcm.end(),
                       [](std::uint8_t b) { return b != 0; });
  };
  ASSERT_TRUE(Ticking([&] { return loud(d.Heard(), 0); })) << "no hold music";
  const std::size_t before = d.Heard().size();
  callee.Speak(media::DTMFTone('9', 400ms));
  ASSERT_TRUE(Ticking([&] { return d.Heard().size() >= before + 8000; }));
  auto heard = d.Heard();
  const std::vector<std::uint8_t> during(heard.begin() + static_cast<std::ptrdiff_t>(before), heard.end());
  EXPECT_EQ(Keys(during).find('9'), std::string::npos);
  EXPECT_TRUE(loud(heard, before)) << "the music stopped";

  callee.Hold(false);
  ASSERT_TRUE(callee.Response("INVITE"));
  // The resume is taken in after the answer has gone out, and what arrives before it is not
  // passed on: the caller's music gives way to the callee's silence first (100 ms of it).
  ASSERT_TRUE(Ticking([&] {
    const auto h = d.Heard();
    return h.size() >= 1600 && !loud(h, h.size() - 1600);
  })) << "the music did not stop";
  callee.Speak(media::DTMFTone('3', 400ms));
  EXPECT_TRUE(Ticking([&] { return Keys(d.Heard()).find('3') != std::string::npos; }));
  EXPECT_EQ(pbx->Calls().at(0).state, "разговор");
}

TEST_F(IntCallTest, ReferIsRefusedAndStrangeLegsAreIgnored) {
  Phone& callee = Device("102");
  Dialler& d = Caller("101");
  Ringing(d, "102");
  ASSERT_TRUE(callee.Rings());
  callee.Reply(200);
  ASSERT_EQ(d.Final(), 200);

  d.Refer("<sip:103@127.0.0.1>");
  auto refused = d.Response("REFER");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Status, 403);

  // A BYE from a leg that is no party of the call (a device that answered too late) changes
  // nothing.
  auto call = CallOf(d);
  ASSERT_TRUE(call);
  auto stranger = pbx->newUACLeg(*pbx->registration("102"), call);
  ASSERT_TRUE(stranger);
  call->legBye(*stranger);
  call->legHold(*stranger, true);

  EXPECT_FALSE(d.Next("BYE", 200ms));
  EXPECT_FALSE(callee.Next("BYE", 0ms));
  ASSERT_EQ(pbx->Calls().size(), 1u);
  EXPECT_EQ(pbx->Calls()[0].state, "разговор");
  EXPECT_TRUE(records.Records().empty());
  d.Bye();
  EXPECT_TRUE(callee.HungUp());
  EXPECT_EQ(Finished()[0].result, "answered");
}

// A caller that gives up before anybody answered did not talk: the record says so, whatever
// way the hang-up came.
TEST_F(IntCallTest, HangUpBeforeTheAnswerIsRecordedAsCancelled) {
  Phone& callee = Device("102");
  Dialler& d = Caller("101");
  Ringing(d, "102");
  ASSERT_TRUE(callee.Rings());
  clock.Advance(2s);
  d.Bye();  // in the early dialog
  EXPECT_TRUE(callee.Cancelled());
  const auto got = Finished();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].result, "cancelled");
  EXPECT_EQ(got[0].wait, 2);
  EXPECT_TRUE(got[0].answer.IsZero());
}

TEST_F(IntCallTest, TakeOverHandsTheAnsweringLegOnOnlyToTheCallersOwnLeg) {
  Phone& callee = Device("102");
  Dialler& d = Caller("101");
  Ringing(d, "102");
  ASSERT_TRUE(callee.Rings());
  auto call = CallOf(d);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->takeOver(call->callerLeg()), nullptr);  // nobody answered yet
  callee.Reply(200);
  ASSERT_EQ(d.Final(), 200);
  ASSERT_TRUE(WaitFor([&] { return pbx->Calls().at(0).state == "разговор"; }));

  auto other = pbx->newUACLeg(*pbx->registration("102"), call);
  ASSERT_TRUE(other);
  EXPECT_EQ(call->takeOver(*other), nullptr);
  EXPECT_TRUE(records.Records().empty());

  auto b = call->takeOver(call->callerLeg());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ext(), "102");
  EXPECT_FALSE(b->isEnded());
  EXPECT_EQ(call->takeOver(call->callerLeg()), nullptr);  // once
  const auto got = Finished();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].result, "answered");
  EXPECT_TRUE(got[0].ext.empty());
  EXPECT_TRUE(pbx->Calls().empty());
  // Nobody was hung up by the hand-over.
  EXPECT_FALSE(d.Next("BYE", 0ms));
  EXPECT_FALSE(callee.Next("BYE", 0ms));
}

TEST_F(IntCallTest, EngineCloseEndsInternalCalls) {
  Phone& callee = Device("102");
  Dialler& d = Caller("101");
  Ringing(d, "102");
  ASSERT_TRUE(callee.Rings());
  pbx->Close();
  const auto got = Finished();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].result, "АТС остановлена");
  EXPECT_EQ(got[0].called, "102");
}


// ---- End to end with real phones

class BaresipInternal : public EngineFixture {
 protected:
  void SetUp() override {
    NeedBaresip();
    engineClock = &base::SystemClock();
    extraHooks.CDR = records.Hook();
    // The engine's answers to re-INVITEs show when a hold or a resume has gone through. One
    // answer per INVITE: on a loaded machine an answer goes out again until its ACK comes, and
    // the phone may send its INVITE again before the answer reaches it.
    extraHooks.SIPLog = [this](std::string_view dir, const base::Addr&, std::string_view text) {
      if (dir != ">>") return;
      auto m = sip::Parse(text);
      if (!m || m->Request || m->Status != 200 || m->CSeq().second != "INVITE" || m->Body.empty()) return;
      std::lock_guard g(mu_);
      answers_.emplace(std::pair{std::string(m->CallID()), m->CSeq().first}, m->Body);
    };
  }
  int Answers(std::string_view direction) {
    std::lock_guard g(mu_);
    return static_cast<int>(std::ranges::count_if(
        answers_, [&](const auto& a) { return a.second.find(direction) != std::string::npos; }));
  }

  CDRSink records;
  std::mutex mu_;
  // The body of the engine's answer to each INVITE, by its Call-ID and CSeq number.
  std::map<std::pair<std::string, std::int64_t>, std::string> answers_;
};

TEST_F(BaresipInternal, TwoPhonesTalkHoldResumeAndAreRecorded) {
  for (const bool recorded : {false, true}) {
    SCOPED_TRACE(recorded ? "recorded" : "not recorded");
    if (pbx) pbx->Close();
    records.Clear();
    {
      std::lock_guard g(mu_);
      answers_.clear();
    }
    auto cfg = TestConfig();
    cfg.recording.enabled = recorded;
    cfg.recording.internal = true;
    Start(cfg);
    // 102 speaks first and only for a second, 101 from a moment later on, so that each side's
    // voice stands alone in the recording.
    PCM first = media::DTMFTone('7', 1s), then = media::DTMFTone(' ', 1500ms);
    const auto rest = media::DTMFTone('1', 30s);
    then.insert(then.end(), rest.begin(), rest.end());
    first.resize(first.size() + 30 * 16000, 0);
    Baresip a("101", "s3cret", pbx->SIPPort(), then, false);
    Baresip b("102", "pass102", pbx->SIPPort(), first, true);
    ASSERT_TRUE(WaitFor([&] { return pbx->registration("101") && pbx->registration("102"); }, 15s)) << a.Out() << b.Out();

    a.Command(fmt::format("/dial sip:102@127.0.0.1:{}", pbx->SIPPort()));
    // Audio crosses both ways.
    EXPECT_TRUE(WaitFor([&] { return Keys(b.Heard()).find('1') != std::string::npos; }, 15s)) << a.Out() << b.Out();
    EXPECT_TRUE(WaitFor([&] { return Keys(a.Heard()).find('7') != std::string::npos; }, 15s)) << a.Out() << b.Out();
    ASSERT_EQ(pbx->Calls().size(), 1u);
    EXPECT_EQ(pbx->Calls()[0].state, "разговор");

    // 101 holds: 102 hears music instead of 101's tone, until 101 resumes.
    const int before = Answers("a=sendrecv");
    a.Command("/hold");
    ASSERT_TRUE(WaitFor([&] { return Answers("a=recvonly") + Answers("a=inactive") == 1; }, 10s)) << a.Out();
    // What was under way in the phones' audio paths plays out first, however long that takes
    // on a loaded machine; then 102's last second is music and none of 101's tone.
    const std::size_t held = b.Heard().size();
    EXPECT_TRUE(WaitFor(
        [&] {
          const auto heard = b.Heard();
          if (heard.size() < held + 16000) return false;
          const std::vector<std::uint8_t> last(heard.end() - 16000, heard.end());
          return Keys(last).find('1') == std::string::npos &&
                 std::ranges::any_of(last, [](std::uint8_t x) { return x != 0; });
        },
        15s))
        << "no hold music in place of 101's tone";
    a.Command("/resume");
    ASSERT_TRUE(WaitFor([&] { return Answers("a=sendrecv") > before; }, 10s)) << a.Out();
    const std::size_t resumed = b.Heard().size();
    EXPECT_TRUE(WaitFor(
        [&] {
          const auto heard = b.Heard();
          if (heard.size() <= resumed) return false;
          return Keys({heard.begin() + static_cast<std::ptrdiff_t>(resumed), heard.end()}).find('1') !=
                 std::string::npos;
        },
        10s));

    a.Command("/hangup");
    ASSERT_TRUE(WaitFor([&] { return !records.Records().empty(); }, 10s)) << a.Out();
    const auto got = records.Records();
    ASSERT_EQ(got.size(), 1u);
    ExpectTalk101To102(got[0]);
    EXPECT_GE(got[0].duration, 1);
    if (recorded) {
      ASSERT_FALSE(got[0].recording.empty());
      auto pcm = audio::ReadWAV(dir.Path() / "recordings" / got[0].recording);
      ASSERT_TRUE(pcm) << pcm.error().Message();
      const std::string keys = Keys(*pcm);
      EXPECT_NE(keys.find('1'), std::string::npos) << keys;
      EXPECT_NE(keys.find('7'), std::string::npos) << keys;
    } else {
      EXPECT_TRUE(got[0].recording.empty());
    }
  }
}

}  // namespace
}  // namespace orbalt::pbx::testing
