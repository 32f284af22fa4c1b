// The engine with its media spread over two shards, each an I/O loop and a media clock of its
// own, the clocks ticked by the test on two threads at once as the engine's clocks run:
// internal calls placed on either shard, started and ended while the clocks tick, the engine
// closing with calls talking on both loops, a conference whose parties sit on both loops, a
// recorded outside call whose two legs sit on different loops, with every frame checked, and
// the legs an outside call adds (rung agents, a pickup, a transfer's target) joining its first
// leg's shard, with its recording ticking on that shard's clock alone.
#include <sys/eventfd.h>

#include <future>
#include <map>
#include <thread>
#include <tuple>

#include "audio/wav.h"
#include "g711/g711.h"
#include "pbx/call.h"
#include "pbx/conference.h"
#include "pbx/testing/dial_test_support.h"
#include "pbx/testing/fake_line.h"
#include "pbx/testing/trunk_test_support.h"
#include "rtp/loop.h"
#include "sip/sdp.h"

namespace orbalt::pbx::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFrame = conference::kFrame;
constexpr const char* kShardCaller = "+37491000002";

// A frame whose every sample is `v`.
Bytes Level(int v) {
  Bytes f(kFrame);
  for (std::size_t i = 0; i < kFrame; i += 2) {
    f[i] = static_cast<std::uint8_t>(v & 0xFF);
    f[i + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
  }
  return f;
}

// The value of a frame made by Level after it went through the phones' codec once.
int Coded(int v) {
  const Bytes f = g711::Decode(g711::kPCMU, g711::Encode(g711::kPCMU, Level(v)));
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(f[0]) | static_cast<std::uint16_t>(f[1]) << 8);
}

// What a phone hears of a frame of `v` that the engine sends it: the codec again.
Bytes HeardAs(int v) { return Level(Coded(v)); }

// The frames of `pcm` that are not silence, in order: a sender sends a frame of silence on
// every tick that finds nothing queued.
std::vector<Bytes> Sounds(const Bytes& pcm) {
  std::vector<Bytes> out;
  for (std::size_t at = 0; at + kFrame <= pcm.size(); at += kFrame) {
    Bytes f(pcm.begin() + static_cast<std::ptrdiff_t>(at), pcm.begin() + static_cast<std::ptrdiff_t>(at + kFrame));
    if (std::any_of(f.begin(), f.end(), [](std::uint8_t b) { return b != 0; })) out.push_back(std::move(f));
  }
  return out;
}

// The RTP end of a phone whose leg the test made itself. Loopback delivers a datagram before
// sendto returns, so what a tick of the engine's clocks sent is waiting when the tick returns.
class Mouth {
 public:
  std::uint16_t Port() const { return peer_.Addr().port; }
  // One frame of `v`, as PCMU, to the engine's port.
  void Say(int port, int v) {
    const Bytes payload = g711::Encode(g711::kPCMU, Level(v));
    Bytes pkt(12);
    pkt[0] = 0x80;
    pkt[1] = g711::kPCMU;
    pkt[2] = static_cast<std::uint8_t>(seq_ >> 8);
    pkt[3] = static_cast<std::uint8_t>(seq_);
    ++seq_;
    pkt.insert(pkt.end(), payload.begin(), payload.end());
    peer_.SendBytes(pkt, At("127.0.0.1", port));
  }
  // The sounds of every packet waiting now, oldest first.
  std::vector<Bytes> Heard() {
    Bytes pcm;
    while (auto pkt = peer_.RecvBytes()) {
      if (pkt->size() <= 12 || ((*pkt)[1] & 0x7F) != g711::kPCMU) continue;
      const auto frame = g711::Decode(g711::kPCMU, std::span<const std::uint8_t>(*pkt).subspan(12));
      pcm.insert(pcm.end(), frame.begin(), frame.end());
    }
    return Sounds(pcm);
  }

 private:
  Peer peer_;
  std::uint16_t seq_ = 1;
};

// Descriptors a loop watches in place of the sessions of other calls: the engine places a new
// leg by how busy each loop is, and these make the loop the test wants the least busy one.
class Crowd {
 public:
  explicit Crowd(std::shared_ptr<rtp::IOLoop> loop) : loop_(std::move(loop)) {}
  ~Crowd() { Resize(0); }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  std::size_t Size() const { return fds_.size(); }
  void Resize(std::size_t n) {
    while (fds_.size() > n) {
      loop_->Remove(fds_.back().first);
      fds_.pop_back();
    }
    while (fds_.size() < n) {
      base::Fd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      ASSERT_TRUE(fd.Valid());
      auto id = loop_->Add(fd.Get(), {});
      ASSERT_TRUE(id) << id.error().Message();
      fds_.emplace_back(*id, std::move(fd));
    }
  }

 private:
  const std::shared_ptr<rtp::IOLoop> loop_;
  std::vector<std::pair<std::uint64_t, base::Fd>> fds_;
};

// Every shard's clock ticking on a thread of its own, about every millisecond as the engine's
// clocks run their slots, until this goes.
class Ticking {
 public:
  explicit Ticking(const std::vector<MediaShard>& shards) {
    for (const auto& s : shards) {
      threads_.emplace_back([clock = s.clock](std::stop_token st) {
        while (!st.stop_requested()) {
          clock->Tick();
          std::this_thread::sleep_for(1ms);
        }
      });
    }
  }

 private:
  std::vector<std::jthread> threads_;
};

class ShardTest : public EngineFixture {
 protected:
  static constexpr std::size_t kShards = 2;

  void SetUp() override {
    for (std::size_t i = 0; i < kShards; ++i) {
      auto loop = rtp::IOLoop::New();
      ASSERT_TRUE(loop) << loop.error().Message();
      shards.push_back(MediaShard{*loop, media::MediaClock::Manual(clock)});
      crowds.push_back(std::make_unique<Crowd>(*loop));
    }
    extraOptions.mediaShards = shards;
    extraHooks.CDR = records.Hook();
  }
  void TearDown() override {
    EngineFixture::TearDown();
    crowds.clear();
  }

  // Extensions 101 to 104; outside calls are recorded for the extensions that record.
  static store::Config Config(bool record101 = false) {
    auto cfg = TestConfig();
    cfg.extensions.push_back(Ext("104", "pass104"));
    cfg.extensions[0].record = record101;
    cfg.recording.enabled = true;
    cfg.recording.inbound = true;
    return cfg;
  }

  // Makes shard `k` the least busy by one session, with every shard carrying enough to be in
  // use: the next leg that joins no other is placed there, and the one after it on shard 0.
  void Steer(std::size_t k) {
    constexpr std::size_t kBusy = 400;
    for (std::size_t j = 0; j < kShards; ++j) {
      const std::size_t own = shards[j].loop->Watched() - crowds[j]->Size();
      ASSERT_LT(own, kBusy);
      crowds[j]->Resize(kBusy + (j == k ? 0 : 1) - own);
    }
    ASSERT_EQ(pbx->nextShard(), static_cast<int>(k));
  }
  // Whether the leg's session is received by shard `k`'s loop and its channel sends on that
  // shard's clock.
  void ExpectOn(const std::shared_ptr<Leg>& leg, std::size_t k) {
    ASSERT_TRUE(leg);
    EXPECT_EQ(leg->shard(), static_cast<int>(k));
    EXPECT_EQ(leg->rtp()->Loop().get(), shards[k].loop.get());
    EXPECT_EQ(leg->mediaClock().get(), shards[k].clock.get());
  }
  // The sessions shard `k`'s loop receives for, the crowd left out.
  std::size_t Sessions(std::size_t k) { return shards[k].loop->Watched() - crowds[k]->Size(); }
  // Moves the engine's clock on until shard `k`'s loop receives for no session of the test's
  // calls. A leg gives its port back a while after the engine let it go, which a phone's
  // message brings in its own time: the clock keeps moving while the test waits.
  bool Drained(std::size_t k) {
    return WaitFor([&] {
      Advance(1s);
      return Sessions(k) == 0;
    });
  }
  // One round of every shard's clock, each on a thread of its own at once.
  void TickAll() {
    std::vector<std::jthread> others;
    for (std::size_t i = 1; i < shards.size(); ++i) others.emplace_back([c = shards[i].clock] { c->Tick(); });
    shards[0].clock->Tick();
  }

  base::Addr Engine() const { return At("127.0.0.1", pbx->SIPPort()); }
  // A phone with audio: it dials, or is rung when registered.
  Dialler& Caller(const std::string& ext, bool registered = false) {
    diallers.push_back(std::make_unique<Dialler>(ext, PhonePasswords().at(ext), Engine()));
    if (registered) {
      EXPECT_EQ(Authenticated(Register(diallers.back()->Addr(), ext), ext, PhonePasswords().at(ext)).Status, 200);
    }
    return *diallers.back();
  }
  // `d` calls the extension of `callee`, which answers; returns once the two are bridged, with
  // the engine's legs of the caller and of the callee.
  std::pair<std::shared_ptr<Leg>, std::shared_ptr<Leg>> Connect(Dialler& d, Dialler& callee) {
    auto first = d.Dial(callee.ext);
    EXPECT_TRUE(first && first->Status == 100);
    if (!callee.Incoming()) {
      ADD_FAILURE() << callee.ext << " was not rung";
      return {};
    }
    callee.Reply(200);
    EXPECT_EQ(d.Final(), 200);
    EXPECT_TRUE(WaitFor([&] { return log.Count(fmt::format("✔ {} ↔ {} (внутренний)", d.ext, callee.ext)) > 0; }));
    return {pbx->legByCallID(d.CallID()), pbx->legByCallID(callee.CallID())};
  }
  // A leg of `ext` answered by the test, its audio offered at `media`.
  std::shared_ptr<Leg> AnsweredLeg(const Peer& sip, const Mouth& media, std::string_view ext) {
    auto offer = sip::ParseSDP(sip::BuildSDP("127.0.0.1", media.Port(), {g711::kPCMU}, 101, 1, 1));
    EXPECT_TRUE(offer);
    if (!offer) return nullptr;
    auto leg = pbx->newUASLegWith(Request("INVITE", sip.Addr(), sip::RandHex(8) + "@test"), ext, *offer,
                                  g711::kPCMU, {});
    EXPECT_TRUE(leg) << leg.error().Message();
    if (!leg) return nullptr;
    (*leg)->respond(200);
    return *leg;
  }
  // An outside call on `line` answered by the leg `agent`.
  std::shared_ptr<Call> Talking(const std::shared_ptr<Line>& line, const std::shared_ptr<Leg>& agent) {
    auto c = pbx->newCall(DirIn, line, kShardCaller);
    EXPECT_TRUE(pbx->claimLine(line, c));
    pbx->addCall(c);
    EXPECT_TRUE(c->connect(agent));
    return c;
  }
  // Two internal calls, 101 talking to 102 on shard 1 and 103 to 104 on shard 0, the second
  // started while both clocks tick. A callee's leg joins its caller's shard, though the engine
  // would place a leg of its own on the other one by then.
  struct TwoCalls {
    Dialler *a, *b, *c, *d;
    std::shared_ptr<Leg> la, lb, lc, ld;
  };
  void StartTwoCalls(TwoCalls& t) {
    t.b = &Caller("102", true);
    t.d = &Caller("104", true);
    t.a = &Caller("101");
    t.c = &Caller("103");
    ASSERT_NO_FATAL_FAILURE(Steer(1));
    std::tie(t.la, t.lb) = Connect(*t.a, *t.b);
    ASSERT_NO_FATAL_FAILURE(ExpectOn(t.la, 1));
    ASSERT_NO_FATAL_FAILURE(ExpectOn(t.lb, 1));
    ASSERT_EQ(Sessions(1), 2u);
    ASSERT_NO_FATAL_FAILURE(Steer(0));
    {
      Ticking ticking(shards);
      std::tie(t.lc, t.ld) = Connect(*t.c, *t.d);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectOn(t.lc, 0));
    ASSERT_NO_FATAL_FAILURE(ExpectOn(t.ld, 0));
    ASSERT_EQ(Sessions(0), 2u);
  }
  std::vector<store::CDR> Finished(std::size_t n) {
    EXPECT_TRUE(WaitFor([&] { return records.Records().size() >= n; })) << "no call record";
    return records.Records();
  }

  std::vector<MediaShard> shards;
  std::vector<std::unique_ptr<Crowd>> crowds;
  CDRSink records;
  std::vector<std::unique_ptr<Dialler>> diallers;
};

// One party's part of a round: what it says, who hears it, and the engine's leg that sends
// it on (its channel's queue grows on a loop's thread, so the test waits for it there).
struct Utterance {
  Dialler* from;
  int says;
  Dialler* to;
  std::shared_ptr<Leg> toLeg;
};

TEST_F(ShardTest, CallsOnTwoLoopsCarryTheirOwnAudioAndEndApart) {
  Start(Config());
  // Few calls stay on the first shard.
  EXPECT_EQ(pbx->nextShard(), 0);
  TwoCalls t;
  ASSERT_NO_FATAL_FAILURE(StartTwoCalls(t));
  Dialler &a = *t.a, &b = *t.b, &c = *t.c, &d = *t.d;
  const auto &la = t.la, &lb = t.lb, &lc = t.lc, &ld = t.ld;

  std::map<const Dialler*, std::vector<Bytes>> want;
  // Each phone says its frame; once every frame has reached the channel that sends it on, both
  // clocks tick at once, and each listener hears the frame meant for it.
  auto round = [&](const std::vector<Utterance>& says) {
    for (const auto& s : says) s.from->Speak(Level(s.says));
    ASSERT_TRUE(WaitFor([&] {
      return std::ranges::all_of(says, [](const Utterance& s) { return s.toLeg->ch()->queued() == kFrame; });
    }));
    TickAll();
    for (const auto& s : says) want[s.to].push_back(HeardAs(Coded(s.says)));
    ASSERT_TRUE(WaitFor([&] {
      return std::ranges::all_of(says, [&](const Utterance& s) { return Sounds(s.to->Heard()).size() == want[s.to].size(); });
    }));
  };
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(round({{&a, 100 * i, &b, lb},
                                   {&b, -150 * i, &a, la},
                                   {&c, 200 * i + 50, &d, ld},
                                   {&d, -250 * i - 50, &c, lc}}));
  }

  // The first call ends while both clocks keep ticking; its senders leave shard 1 and its
  // sessions that shard's loop, and the second call talks on.
  {
    Ticking ticking(shards);
    a.Bye();
    EXPECT_TRUE(b.Next("BYE", 20s));
    Finished(1);
  }
  ASSERT_TRUE(Drained(1));
  EXPECT_EQ(Sessions(0), 2u);
  for (int i = 6; i <= 10; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(round({{&c, 200 * i + 50, &d, ld}, {&d, -250 * i - 50, &c, lc}}));
  }
  d.Bye();
  EXPECT_TRUE(c.Next("BYE"));
  const auto got = Finished(2);
  ASSERT_TRUE(Drained(0));

  for (Dialler* p : {&a, &b, &c, &d}) EXPECT_EQ(Sounds(p->Heard()), want[p]) << p->ext;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].number, "101");
  EXPECT_EQ(got[0].ext, "102");
  EXPECT_EQ(got[1].number, "103");
  EXPECT_EQ(got[1].ext, "104");
  for (const auto& r : got) EXPECT_EQ(r.result, "answered");
}

// The engine closes while calls on both loops talk and both clocks tick: once Close returns
// every session has left its loop, and both calls have their records.
TEST_F(ShardTest, ClosingEndsTheCallsOnEveryLoopWhileTheyTalk) {
  Start(Config());
  TwoCalls t;
  ASSERT_NO_FATAL_FAILURE(StartTwoCalls(t));
  Dialler &a = *t.a, &b = *t.b, &c = *t.c, &d = *t.d;
  {
    Ticking ticking(shards);
    std::jthread talking([&](std::stop_token st) {
      for (int i = 1; !st.stop_requested(); ++i) {
        for (Dialler* p : {&a, &b, &c, &d}) p->Speak(Level(100 * (i % 50 + 1)));
        std::this_thread::sleep_for(5ms);
      }
    });
    // Both loops are carrying the talk when the engine closes.
    ASSERT_TRUE(WaitFor([&] {
      return std::ranges::all_of(std::vector<Dialler*>{&a, &b, &c, &d}, [](Dialler* p) { return !Sounds(p->Heard()).empty(); });
    }));
    pbx->Close();
    EXPECT_EQ(Sessions(0), 0u);
    EXPECT_EQ(Sessions(1), 0u);
  }
  const auto got = Finished(2);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) EXPECT_EQ(r.result, "answered");
}

TEST_F(ShardTest, ConferencePartiesOnBothLoopsHearEachOtherFrameByFrame) {
  Start(Config());
  Dialler& m2 = Caller("102", true);
  auto line = std::make_shared<FakeChanLine>("L1", "Линия 1");
  Peer agentSip, m3Sip;
  Mouth agentPhone, m3Phone;
  ASSERT_NO_FATAL_FAILURE(Steer(1));
  auto agent = AnsweredLeg(agentSip, agentPhone, "101");
  ASSERT_NO_FATAL_FAILURE(ExpectOn(agent, 1));
  auto c = Talking(line, agent);

  // A colleague invited into the call joins the agent's shard, though the engine would place a
  // leg of its own on the other one.
  ASSERT_NO_FATAL_FAILURE(Steer(0));
  ASSERT_TRUE(pbx->AddToCall("101", m2.ext));
  ASSERT_TRUE(m2.Incoming());
  m2.Reply(200);
  ASSERT_TRUE(WaitFor([&] { return pbx->Parties("101") && pbx->Parties("101")->size() == 2; }));
  const auto l2 = pbx->legByCallID(m2.CallID());
  ASSERT_NO_FATAL_FAILURE(ExpectOn(l2, 1));
  // A party whose leg sits on the other shard (a colleague an attended transfer connected keeps
  // the shard of the consultation call) is mixed all the same.
  ASSERT_NO_FATAL_FAILURE(Steer(0));
  const auto l3 = AnsweredLeg(m3Sip, m3Phone, "103");
  ASSERT_NO_FATAL_FAILURE(ExpectOn(l3, 0));
  ASSERT_TRUE(c->joinLeg(l3, "member"));
  auto conf = c->toConference();
  ASSERT_TRUE(conf);
  const auto parts = (*conf)->list();
  ASSERT_EQ(parts.size(), 4u);

  std::vector<Bytes> lineWant, agentWant, m2Want, m3Want;
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE(i);
    const int L = 100 * i, G = 200 * i, A = 300 * i, B = 400 * i;
    line->chan->Hear(Level(L));
    agentPhone.Say(agent->rtp()->Port(), G);
    m2.Speak(Level(A));
    m3Phone.Say(l3->rtp()->Port(), B);
    // Every party's frame has reached the mixer.
    ASSERT_TRUE(WaitFor([&] {
      return std::ranges::all_of(parts, [](const auto& p) {
        std::lock_guard g(p->mu);
        return p->buf.size() == kFrame;
      });
    }));
    // The mixer may run before or after a party's sender: two rounds carry the mix out.
    TickAll();
    TickAll();
    const int g = Coded(G), a = Coded(A), b = Coded(B);
    lineWant.push_back(Level(g + a + b));
    agentWant.push_back(HeardAs(L + a + b));
    m2Want.push_back(HeardAs(L + g + b));
    m3Want.push_back(HeardAs(L + g + a));
    EXPECT_EQ(agentPhone.Heard(), std::vector<Bytes>{agentWant.back()});
    EXPECT_EQ(m3Phone.Heard(), std::vector<Bytes>{m3Want.back()});
    ASSERT_TRUE(WaitFor([&] { return Sounds(m2.Heard()).size() == m2Want.size(); }));
  }
  EXPECT_EQ(Sounds(line->chan->Fed()), lineWant);
  EXPECT_EQ(Sounds(m2.Heard()), m2Want);

  // The call ends while the clocks tick: both colleagues are hung up.
  {
    Ticking ticking(shards);
    c->hangupAll("тест окончен");
    EXPECT_TRUE(m2.Next("BYE", 20s));
    // Its 200 came first, repeated while nobody acknowledged it.
    for (;;) {
      auto m = m3Sip.Recv(20000ms);
      ASSERT_TRUE(m) << "103 was not hung up";
      if (m->Request && m->Method == "BYE") break;
    }
    Finished(1);
  }
}

// The line of an outside call whose audio is the channel of a leg of the engine's own, as a
// SIP trunk's line is: opening it starts the leg's sender, as the trunk does when it answers.
class LegLine : public FakeLine, public chanOpener {
 public:
  LegLine(std::string id, std::shared_ptr<Leg> leg) : FakeLine(std::move(id)), leg_(std::move(leg)) {}

  base::Result<std::shared_ptr<lineChan>> openChan() override {
    leg_->ch()->run();
    return std::shared_ptr<lineChan>(std::make_shared<trunkChan>(leg_->ch()));
  }

 private:
  const std::shared_ptr<Leg> leg_;
};

TEST_F(ShardTest, RecordingOfACallWhoseLegsSitOnDifferentLoops) {
  Start(Config(true));
  Peer providerSip, agentSip;
  Mouth provider, agentPhone;
  ASSERT_NO_FATAL_FAILURE(Steer(0));
  auto outside = AnsweredLeg(providerSip, provider, "");
  ASSERT_NO_FATAL_FAILURE(ExpectOn(outside, 0));
  ASSERT_NO_FATAL_FAILURE(Steer(1));
  auto agent = AnsweredLeg(agentSip, agentPhone, "101");
  ASSERT_NO_FATAL_FAILURE(ExpectOn(agent, 1));
  auto c = Talking(std::make_shared<LegLine>("T1", outside), agent);

  Bytes said;
  for (int i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    const int x = 100 * i, y = -150 * i;
    provider.Say(outside->rtp()->Port(), x);
    agentPhone.Say(agent->rtp()->Port(), y);
    // Each side's frame is queued on the other's channel, and so given to the recorder first.
    ASSERT_TRUE(WaitFor([&] { return agent->ch()->queued() == kFrame && outside->ch()->queued() == kFrame; }));
    TickAll();
    EXPECT_EQ(agentPhone.Heard(), std::vector<Bytes>{HeardAs(Coded(x))});
    EXPECT_EQ(provider.Heard(), std::vector<Bytes>{HeardAs(Coded(y))});
    const Bytes mixed = Level(Coded(x) + Coded(y));
    said.insert(said.end(), mixed.begin(), mixed.end());
  }
  // The agent holds: the bridge's music ticks on the agent's clock into the line's channel,
  // whose sender ticks on the other clock, and the outside party hears it from its start, frame
  // after frame. Nobody speaks meanwhile, so the recording does not change.
  auto hold = Request("INVITE", agentSip.Addr(), agent->callID(), "ft1", agent->localTag(), 2);
  hold.Add("Content-Type", "application/sdp");
  hold.Body = sip::BuildSDP("127.0.0.1", agentPhone.Port(), {g711::kPCMU}, 101, 1, 2);
  hold.Body.replace(hold.Body.find("a=sendrecv"), 10, "a=sendonly");
  pbx->handle(hold);
  ASSERT_TRUE(WaitFor([&] { return log.Count("на удержании") == 1; }));
  const PCM& music = *pbx->moh("");
  std::vector<Bytes> tune;
  for (std::size_t at = 0; tune.size() < 40; at += kFrame) {
    Bytes f(kFrame);
    for (std::size_t i = 0; i < kFrame; ++i) f[i] = music[(at + i) % music.size()];
    auto sounds = Sounds(g711::Decode(g711::kPCMU, g711::Encode(g711::kPCMU, f)));
    tune.insert(tune.end(), sounds.begin(), sounds.end());
  }
  std::vector<Bytes> heard;
  for (int i = 0; i < 30; ++i) {
    TickAll();
    for (auto& f : provider.Heard()) heard.push_back(std::move(f));
  }
  // A tick's music frame may still wait for the next tick of the sender.
  ASSERT_GE(heard.size(), 29u);
  EXPECT_EQ(heard, std::vector<Bytes>(tune.begin(), tune.begin() + static_cast<std::ptrdiff_t>(heard.size())));
  EXPECT_TRUE(agentPhone.Heard().empty());

  // The agent hangs up: the call ends and its recording is completed.
  pbx->handle(Request("BYE", agentSip.Addr(), agent->callID(), "ft1", agent->localTag(), 3));
  const auto got = Finished(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_FALSE(got[0].recording.empty());
  auto wav = audio::ReadWAV(dir.Path() / "recordings" / got[0].recording);
  ASSERT_TRUE(wav) << wav.error().Message();
  EXPECT_EQ(*wav, said);
}

// ---- Every leg an outside call adds joins its first one

// A GSM call from kShardCaller, as routing makes it: its line claimed, the call in the engine's set.
std::shared_ptr<Call> Inbound(PBX& p) {
  auto line = std::make_shared<FakeChanLine>("L1", "Линия 1");
  auto c = p.newCall(DirIn, line, kShardCaller);
  EXPECT_TRUE(p.claimLine(line, c));
  p.addCall(c);
  return c;
}

// Extensions rung for a call as routing rings them, until one answers, the call is picked up
// or the test leaves.
class Ringing {
 public:
  Ringing(PBX& p, std::shared_ptr<Call> c, std::vector<std::string> exts)
      : rung_(std::async(std::launch::async, [this, &p, c = std::move(c), exts = std::move(exts)] {
          base::Signal picked;
          std::stop_callback relay(c->picked(), [&picked] { picked.Fire(); });
          return p.ringSet(c, exts, kShardCaller, 60s, "", &left_, &picked, c->ln()->Name());
        })) {}
  ~Ringing() { left_.Fire(); }
  Ringing(const Ringing&) = delete;
  Ringing& operator=(const Ringing&) = delete;

  // The leg that answered; null when nobody did.
  std::shared_ptr<Leg> get() { return rung_.get(); }

 private:
  base::Signal left_;  // before the ringing, which waits for it
  std::future<std::shared_ptr<Leg>> rung_;
};

// A GSM call ringing two extensions at once: the first leg takes the least busy shard, the
// second joins it though the other shard has become the least busy, and so does the leg of a
// phone that picks the call up while the engine would place it elsewhere.
TEST_F(ShardTest, AGSMCallsLegsSitOnItsFirstLegsShard) {
  auto cfg = Config();
  cfg.codes.pickup = "*8";
  Start(cfg);
  Dialler& b = Caller("101", true);
  Dialler& d = Caller("102", true);
  Dialler& picker = Caller("103");
  auto c = Inbound(*pbx);
  ASSERT_NO_FATAL_FAILURE(Steer(1));
  Ringing rung(*pbx, c, {"101", "102"});
  ASSERT_TRUE(b.Incoming());
  ASSERT_TRUE(d.Incoming());
  ASSERT_NO_FATAL_FAILURE(ExpectOn(pbx->legByCallID(b.CallID()), 1));
  ASSERT_NO_FATAL_FAILURE(ExpectOn(pbx->legByCallID(d.CallID()), 1));
  EXPECT_EQ(c->mediaShard(), 1);

  ASSERT_NO_FATAL_FAILURE(Steer(0));
  auto trying = picker.Dial("*8");
  ASSERT_TRUE(trying && trying->Status == 100);
  EXPECT_EQ(picker.Final(), 200);
  EXPECT_FALSE(rung.get());
  ASSERT_NO_FATAL_FAILURE(ExpectOn(pbx->legByCallID(picker.CallID()), 1));
  EXPECT_TRUE(WaitFor([&] { return log.Count("↔ 103") == 1; }));
  {
    Ticking ticking(shards);
    c->hangupAll("тест окончен");
    EXPECT_TRUE(picker.Next("BYE", 20s));
    Finished(1);
  }
}

// The agent of a GSM call consults a colleague from the same extension before an attended
// transfer: the consultation call joins the outside call's shard, though the engine would place
// a leg of its own on the other one, so the colleague who takes the call over sits with it.
TEST_F(ShardTest, AnAttendedTransfersColleagueSitsOnTheCallsShard) {
  Start(Config());
  Dialler& agent = Caller("101", true);
  Dialler& colleague = Caller("102", true);
  Dialler& consult = Caller("101");
  auto c = Inbound(*pbx);
  ASSERT_NO_FATAL_FAILURE(Steer(1));
  Ringing rung(*pbx, c, {"101"});
  ASSERT_TRUE(agent.Incoming());
  agent.Reply(200);
  const auto answered = rung.get();
  ASSERT_NO_FATAL_FAILURE(ExpectOn(answered, 1));
  ASSERT_TRUE(c->connect(answered));

  ASSERT_NO_FATAL_FAILURE(Steer(0));
  ASSERT_TRUE(consult.Dial("102"));
  ASSERT_TRUE(colleague.Incoming());
  ASSERT_NO_FATAL_FAILURE(ExpectOn(pbx->legByCallID(consult.CallID()), 1));
  const auto moved = pbx->legByCallID(colleague.CallID());
  ASSERT_NO_FATAL_FAILURE(ExpectOn(moved, 1));
  colleague.Reply(200);
  ASSERT_EQ(consult.Final(), 200);
  ASSERT_TRUE(WaitFor([&] { return log.Count("✔ 101 ↔ 102 (внутренний)") == 1; }));

  agent.Refer(fmt::format("<sip:102@127.0.0.1?Replaces={}%3Bto-tag%3D{}%3Bfrom-tag%3D{}>", consult.CallID(),
                          consult.RemoteTag(), consult.Tag()));
  ASSERT_TRUE(WaitFor([&] { return log.Count("перевод с консультацией от 101") == 1; }));
  EXPECT_EQ(c->info().ext, "102");
  {
    Ticking ticking(shards);
    c->hangupAll("тест окончен");
    EXPECT_TRUE(colleague.Next("BYE", 20s));
    Finished(2);
  }
}

// An outside call that a provider, played by the test, places on a SIP trunk; the trunk's
// calls ring 101 and 102 together, and 101's are recorded.
class TrunkShardTest : public ShardTest {
 protected:
  void StartTrunk() {
    auto cfg = Config(true);
    auto line = TrunkLine(kTrunkA, "Провайдер", ByAddress(providerSip.Addr()));
    line.allow_in = true;
    line.inbound = {"group", "g1"};
    cfg.modems.push_back(std::move(line));
    cfg.groups.push_back(Numbered<store::RingGroup>("g1", "", "Отдел", "all", {"101", "102"}));
    cfg.hours.forced = "open";
    Start(cfg);
    auto t = pbx->trunkByID(kTrunkA);
    ASSERT_TRUE(t);
    ASSERT_TRUE(WaitFor([&] { return t->target().addr.has_value(); })) << "the trunk found no provider";
  }
  // The provider's INVITE, its audio offered at the provider's mouth in PCMU.
  sip::Msg Invite() {
    const base::Addr from = providerSip.Addr();
    sip::Msg m;
    m.Request = true;
    m.Method = "INVITE";
    m.URI = fmt::format("sip:trunkuser@127.0.0.1:{}", pbx->SIPPort());
    m.Src = from;
    m.Add("Via", fmt::format("SIP/2.0/UDP {};branch={}", from.String(), sip::NewBranch()));
    m.Add("Max-Forwards", "70");
    m.Add("From", fmt::format("<sip:{}@{}>;tag=pf1", kShardCaller, from.IP()));
    m.Add("To", "<sip:trunkuser@127.0.0.1>");
    m.Add("Call-ID", sip::RandHex(8) + "@provider");
    m.Add("CSeq", "1 INVITE");
    m.Add("Contact", fmt::format("<sip:{}@{}>", kShardCaller, from.String()));
    m.Add("Content-Type", "application/sdp");
    m.Body = sip::BuildSDP("127.0.0.1", provider.Port(), {g711::kPCMU}, 101, 1, 1);
    return m;
  }
  // The call comes in on shard 1 and rings 101 and 102, whose legs are returned, while shard 0
  // has become the least busy. 101 answers and the call is bridged; the provider's answer is
  // acknowledged.
  void Answered() {
    a = &Caller("101", true);
    b = &Caller("102", true);
    ASSERT_NO_FATAL_FAILURE(Steer(1));
    const sip::Msg invite = Invite();
    providerSip.Send(invite, Engine());
    ASSERT_TRUE(a->Incoming());
    ASSERT_TRUE(b->Incoming());
    trunkLeg = pbx->trunkByID(kTrunkA)->chan(0).leg();
    ASSERT_NO_FATAL_FAILURE(ExpectOn(trunkLeg, 1));
    ringA = pbx->legByCallID(a->CallID());
    ringB = pbx->legByCallID(b->CallID());
    a->Reply(200);
    ASSERT_TRUE(WaitFor([&] { return log.Count("↔ 101") == 1; }));
    for (;;) {
      auto m = providerSip.Recv(5000ms);
      ASSERT_TRUE(m) << "the provider's call was not answered";
      if (m->Request || m->Status < 200) continue;
      ASSERT_EQ(m->Status, 200);
      sip::Msg ack;
      ack.Request = true;
      ack.Method = "ACK";
      ack.URI = sip::AddrURI(m->Get("Contact"));
      ack.Add("Via", fmt::format("SIP/2.0/UDP {};branch={}", providerSip.Addr().String(), sip::NewBranch()));
      ack.Add("From", invite.Get("From"));
      ack.Add("To", m->Get("To"));
      ack.Add("Call-ID", invite.CallID());
      ack.Add("CSeq", "1 ACK");
      providerSip.Send(ack, Engine());
      break;
    }
  }
  // One frame each way between the provider and `phone`, whose leg is `leg`, with only
  // shard 1's clock ticking; the frame the recording gets is added to `said`.
  void Round(Dialler& phone, const std::shared_ptr<Leg>& leg, int x, int y, Bytes& said) {
    const std::size_t before = Sounds(phone.Heard()).size();
    provider.Say(trunkLeg->rtp()->Port(), x);
    phone.Speak(Level(y));
    ASSERT_TRUE(WaitFor([&] { return leg->ch()->queued() == kFrame && trunkLeg->ch()->queued() == kFrame; }));
    shards[1].clock->Tick();
    EXPECT_EQ(provider.Heard(), std::vector<Bytes>{HeardAs(Coded(y))});
    ASSERT_TRUE(WaitFor([&] { return Sounds(phone.Heard()).size() == before + 1; }));
    EXPECT_EQ(Sounds(phone.Heard()).back(), HeardAs(Coded(x)));
    const Bytes mixed = Level(Coded(x) + Coded(y));
    said.insert(said.end(), mixed.begin(), mixed.end());
  }

  // The call's one record, its agent `ext` last, and its recording, which holds `said`.
  void Recorded(std::string_view ext, const Bytes& said) {
    const auto got = Finished(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ext, ext);
    ASSERT_FALSE(got[0].recording.empty());
    auto wav = audio::ReadWAV(dir.Path() / "recordings" / got[0].recording);
    ASSERT_TRUE(wav) << wav.error().Message();
    EXPECT_EQ(*wav, said);
  }

  Peer providerSip;
  Mouth provider;
  Dialler *a = nullptr, *b = nullptr;
  std::shared_ptr<Leg> trunkLeg, ringA, ringB;
};

// Both rung extensions' legs join the trunk leg's shard, and the answered call's bridge and
// recording tick with that shard's clock alone: the other clock never ticks, and the recording
// holds every frame.
TEST_F(TrunkShardTest, RingingAgentsAndTheRecordingSitOnTheTrunkLegsShard) {
  ASSERT_NO_FATAL_FAILURE(StartTrunk());
  ASSERT_NO_FATAL_FAILURE(Answered());
  ASSERT_NO_FATAL_FAILURE(ExpectOn(ringA, 1));
  ASSERT_NO_FATAL_FAILURE(ExpectOn(ringB, 1));

  Bytes said;
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(Round(*a, ringA, 100 * i, -150 * i, said));
  }
  a->Bye();
  ASSERT_NO_FATAL_FAILURE(Recorded("101", said));
}

// The agent refers the call blind to 103: 103's leg joins the trunk leg's shard though the
// other is the least busy, and the outside party and 103 hear each other on that shard's clock,
// into the same recording.
TEST_F(TrunkShardTest, ABlindTransfersNewLegSitsOnTheTrunkLegsShard) {
  ASSERT_NO_FATAL_FAILURE(StartTrunk());
  ASSERT_NO_FATAL_FAILURE(Answered());
  Dialler& target = Caller("103", true);
  Bytes said;
  ASSERT_NO_FATAL_FAILURE(Round(*a, ringA, 100, -150, said));

  ASSERT_NO_FATAL_FAILURE(Steer(0));
  a->Refer("<sip:103@127.0.0.1>");
  ASSERT_TRUE(target.Incoming());
  const auto moved = pbx->legByCallID(target.CallID());
  ASSERT_NO_FATAL_FAILURE(ExpectOn(moved, 1));
  target.Reply(200);
  ASSERT_TRUE(WaitFor([&] { return log.Count("↔ 103") == 1; }));
  for (int i = 2; i <= 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(Round(target, moved, 100 * i, -150 * i, said));
  }
  target.Bye();
  ASSERT_NO_FATAL_FAILURE(Recorded("103", said));
}

}  // namespace
}  // namespace orbalt::pbx::testing
