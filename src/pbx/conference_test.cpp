// Conferences: the mixer alone on fake channels and a manual media clock (who hears whom, sums
// and clamping, input limits, the recording's sides), then calls on a fake line turned into
// conferences (joins, leaves, the agent role passing on, the operator operations and their
// refusals), with SIPp phones and a baresip phone invited for real.
#include <future>
#include <thread>

#include "audio/wav.h"
#include "g711/g711.h"
#include "media/tones.h"
#include "pbx/call.h"
#include "pbx/conference.h"
#include "pbx/testing/baresip_test_support.h"
#include "pbx/testing/dial_test_support.h"
#include "pbx/testing/fake_line.h"
#include "pbx/testing/test_support.h"
#include "store/cdr.h"

namespace orbalt::pbx::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One frame whose every sample is `v`.
Bytes Frame(std::int16_t v, std::size_t bytes = conference::kFrame) {
  Bytes f(bytes);
  // Samples are stored low byte first: -2 is 0xFFFE and becomes FE FF. With an odd `bytes` the
  // last byte has no partner and stays 0, so 321 gives 160 samples and one zero byte.
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    f[i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) & 0xff);
    f[i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8);
  }
  return f;
}

// Reads the two bytes at byte offset `at`, low byte first, the reverse of what Frame writes. The
// caller must keep `at + 1` inside the buffer, since there is no bounds check.
std::int16_t Sample(const Bytes& pcm, std::size_t at) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[at]) | static_cast<std::uint16_t>(pcm[at + 1]) << 8);
}

// The last frame fed to a channel, which must hold the same value in every sample; the value.
std::optional<std::int16_t> LastValue(FakeChan& ch) {
  const Bytes fed = ch.Fed();
  if (fed.size() < conference::kFrame) return std::nullopt;
  // Looks at the tail alone, so earlier ticks do not matter. An empty result means less than a
  // frame was ever fed or the samples differ, which a comparison with a plain number also reports
  // as a failure; 0 therefore means a real frame of silence.
  const std::size_t from = fed.size() - conference::kFrame;
  const std::int16_t v = Sample(fed, from);
  for (std::size_t i = from; i < fed.size(); i += 2) {
    if (Sample(fed, i) != v) return std::nullopt;
  }
  return v;
}

// ---- The mixer

class MixerTest : public ::testing::Test {
 protected:
  struct Member {
    std::shared_ptr<FakeChan> ch;
    std::shared_ptr<confPart> part;
  };

  // A party in `mode` (the agent when `agent`); a line party has no leg.
  Member Add(conference& conf, std::string mode, bool agent = false, bool line = false) {
    Member m{std::make_shared<FakeChan>(), std::make_shared<confPart>()};
    m.part->ch = m.ch;
    m.part->mode = std::move(mode);
    m.part->agent = agent;
    // The aliasing constructor with an empty owner gives a non-null pointer that owns nothing.
    // Taking the part's own address makes it differ from the other members' legs, which the find()
    // checks rely on, but it must never be dereferenced.
    if (!line) {
      // A leg object is only compared, never used, by the mixer: a dead one stands in.
      m.part->leg = std::shared_ptr<Leg>(std::shared_ptr<Leg>{}, reinterpret_cast<Leg*>(m.part.get()));
      m.part->ext = "x";
    }
    // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot stand in a
    // function that returns a Member.
    EXPECT_TRUE(conf.add(m.part));
    return m;
  }

  // Must stay declared before `media`: members are initialised in this order, and the manual media
  // clock is built on this one.
  base::FakeClock clock;
  std::shared_ptr<media::MediaClock> media = media::MediaClock::Manual(clock);
};

// Each party speaks a value of its own bit, so each sum says exactly whom its receiver heard.
TEST_F(MixerTest, EachPartyHearsWhomItMayButNeverItself) {
  auto conf = newConference(nullptr, media);
  struct Role {
    const char* name;
    std::string mode;
    bool agent, line;
    std::int16_t says, hears;
  };
  // line 1, agent 2, member 4, listen 8, whisper 16, barge 32.
  const Role roles[] = {
      {"line", "", false, true, 1, 2 + 4 + 32},
      {"agent", "", true, false, 2, 1 + 4 + 16 + 32},
      {"member", "member", false, false, 4, 1 + 2 + 32},
      {"listen", "listen", false, false, 8, 1 + 2 + 4 + 32},
      {"whisper", "whisper", false, false, 16, 1 + 2 + 4 + 32},
      {"barge", "barge", false, false, 32, 1 + 2 + 4},
  };
  std::vector<Member> ms;
  for (const auto& r : roles) ms.push_back(Add(*conf, r.mode, r.agent, r.line));
  // All parties speak before the single tick, so that their frames fall into the same mix.
  for (std::size_t i = 0; i < ms.size(); ++i) ms[i].ch->Hear(Frame(roles[i].says));
  media->Tick();
  for (std::size_t i = 0; i < ms.size(); ++i) {
    SCOPED_TRACE(roles[i].name);
    EXPECT_EQ(ms[i].ch->Fed().size(), conference::kFrame);
    // For the line the sum is 2 + 4 + 32 = 38. A result of 54 would mean that the whisper's 16
    // leaked to the caller, and 39 that the line heard its own 1.
    EXPECT_EQ(LastValue(*ms[i].ch), roles[i].hears);
  }
}

TEST_F(MixerTest, SumsAreClampedNotWrapped) {
  struct Case {
    std::int16_t a, b, want;
  };
  // Each pair shows a different edge. In 16 bits 32767 + 32767 would wrap to -2, and -20000 -
  // 20000 = -40000 to 25536; the third pair stays in range and must pass unchanged.
  const Case cases[] = {
      {32767, 32767, 32767}, {-32768, -32768, -32768}, {30000, -10000, 20000}, {-20000, -20000, -32768}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{} + {}", tc.a, tc.b));
    auto conf = newConference(nullptr, media);
    auto a = Add(*conf, "member");
    auto b = Add(*conf, "member");
    // A third, silent party is needed to observe the sum: `a` and `b` each leave out their own
    // voice and so would hear just one of the two values.
    auto r = Add(*conf, "member");
    a.ch->Hear(Frame(tc.a));
    b.ch->Hear(Frame(tc.b));
    media->Tick();
    EXPECT_EQ(LastValue(*r.ch), tc.want);
  }
}

TEST_F(MixerTest, SilentOrShortInputIsLeftOut) {
  auto conf = newConference(nullptr, media);
  auto a = Add(*conf, "member");
  auto b = Add(*conf, "member");
  auto c = Add(*conf, "member");
  a.ch->Hear(Frame(100));
  b.ch->Hear(Frame(7, 318));  // not a whole frame yet
  media->Tick();
  // 100 and not 107: the 318 bytes of `b` are held back whole rather than padded. `b` itself is
  // still fed, since what a party hears does not depend on whether it has spoken.
  EXPECT_EQ(LastValue(*c.ch), 100);
  EXPECT_EQ(LastValue(*b.ch), 100);
  EXPECT_EQ(LastValue(*a.ch), 0);  // nobody else spoke: silence, still a frame
  EXPECT_EQ(a.ch->Fed().size(), conference::kFrame);

  // The rest of b's frame arrives: its 318 bytes and these 2 make one frame.
  b.ch->Hear(Frame(7, 2));
  media->Tick();
  // The first tick used up the 100 from `a`, so the second mix holds the 7 from `b` alone. A frame
  // that was not consumed would show here as 107.
  EXPECT_EQ(LastValue(*c.ch), 7);
  EXPECT_EQ(LastValue(*a.ch), 7);
}

// A party whose sender runs ahead keeps only its latest 320 ms; an odd excess drops a whole
// sample more, so the samples stay aligned.
TEST_F(MixerTest, InputBeyondTheCapLosesItsOldestAudio) {
  auto conf = newConference(nullptr, media);
  auto a = Add(*conf, "member");
  auto r = Add(*conf, "member");
  // The cap is 16 frames and 20 arrive without a tick between them, so frames 1 to 4 are lost and
  // 5 to 20 remain. Numbering the frames from 1 keeps each of them distinct from silence, which is
  // 0.
  for (int i = 0; i < 20; ++i) a.ch->Hear(Frame(static_cast<std::int16_t>(i + 1)));
  std::vector<std::int16_t> heard;
  // One tick more than there are queued frames: the 17th finds the queue empty and must give
  // silence, which shows that no more than the cap was kept. The -1 stands for a missing or uneven
  // frame, a value no speaker here uses.
  for (int i = 0; i < 17; ++i) {
    media->Tick();
    heard.push_back(LastValue(*r.ch).value_or(-1));
  }
  std::vector<std::int16_t> want;
  for (int i = 5; i <= 20; ++i) want.push_back(static_cast<std::int16_t>(i));
  want.push_back(0);
  EXPECT_EQ(heard, want);

  // 16 frames and one byte: two bytes go, and the next frame starts on a sample.
  Bytes odd = Frame(1000, conference::kInputCap);
  a.ch->Hear(odd);
  a.ch->Hear(Bytes{0x11});
  a.ch->Hear(Frame(9, 321));
  media->Tick();
  // 1000 is 0x03E8, stored as E8 03. Read one byte off, the same audio would give 0xE803, that is
  // -6141, so the value also tells whether the samples are aligned.
  EXPECT_EQ(LastValue(*r.ch), 1000);
}

TEST_F(MixerTest, ModeChangeCountsFromTheNextTick) {
  auto conf = newConference(nullptr, media);
  auto line = Add(*conf, "", false, true);
  auto sup = Add(*conf, "listen");
  sup.ch->Hear(Frame(55));
  media->Tick();
  // The line is fed a frame of zeros rather than nothing, so this 0 says that the supervisor was
  // left out of the mix, not that the tick was missed.
  EXPECT_EQ(LastValue(*line.ch), 0);
  // The party stays in the conference and keeps its channel; changing the mode is enough to let
  // the caller hear it, without removing and adding it again.
  conf->set(sup.part, "barge", false);
  sup.ch->Hear(Frame(55));
  media->Tick();
  EXPECT_EQ(LastValue(*line.ch), 55);
}

TEST_F(MixerTest, RemovedAndClosedPartiesAreNoLongerFed) {
  auto conf = newConference(nullptr, media);
  auto a = Add(*conf, "member");
  auto b = Add(*conf, "member");
  auto c = Add(*conf, "member");
  conf->remove(b.part);
  EXPECT_FALSE(b.ch->HasSink());
  // Removing a party from the middle keeps the others in the order they joined.
  EXPECT_EQ(conf->list(), (std::vector<std::shared_ptr<confPart>>{a.part, c.part}));
  EXPECT_EQ(conf->find(c.part->leg), c.part);
  EXPECT_EQ(conf->find(b.part->leg), nullptr);
  a.ch->Hear(Frame(3));
  media->Tick();
  EXPECT_TRUE(b.ch->Fed().empty());
  EXPECT_EQ(LastValue(*c.ch), 3);

  conf->close();
  EXPECT_FALSE(a.ch->HasSink());
  EXPECT_FALSE(c.ch->HasSink());
  media->Tick();
  // Still the one frame from the tick before close(), so the second tick fed nothing. A closed
  // conference also refuses newcomers, and the caller of add() has to look at its result.
  EXPECT_EQ(c.ch->Fed().size(), conference::kFrame);
  auto late = std::make_shared<confPart>();
  late->ch = std::make_shared<FakeChan>();
  EXPECT_FALSE(conf->add(late));
}

// The recording is the caller's voice plus what the caller hears: the agent is in it, the
// whisper never.
TEST_F(MixerTest, RecordingHoldsTheCallerAndItsMixButNoWhisper) {
  testutil::TempDir dir;
  auto rec = media::NewRecorder(dir.Path() / "r.wav", media);
  ASSERT_TRUE(rec) << rec.error().Message();
  auto conf = newConference(*rec, media);
  auto line = Add(*conf, "", false, true);
  auto agent = Add(*conf, "", true);
  auto whisper = Add(*conf, "whisper");
  for (int i = 0; i < 5; ++i) {
    line.ch->Hear(Frame(100));
    agent.ch->Hear(Frame(20));
    whisper.ch->Hear(Frame(3000));
    media->Tick();
  }
  // 100 from the line plus 3000 from the whisper. This proves that the whisper did reach the
  // mixer, so its absence from the recording below is not merely a silent input.
  EXPECT_EQ(LastValue(*agent.ch), 3100);  // the agent does hear the whisper
  conf->close();
  ASSERT_FALSE((*rec)->Close().err);
  auto pcm = audio::ReadWAV(dir.Path() / "r.wav");
  ASSERT_TRUE(pcm) << pcm.error().Message();
  // Five ticks were recorded and four frames are enough, which leaves room for one at an edge.
  // What is in the file must be 120 throughout, 100 + 20: padding with silence would fail, and the
  // whisper would make it 3120.
  ASSERT_GE(pcm->size(), 4 * conference::kFrame);
  for (std::size_t i = 0; i < pcm->size(); i += 2) ASSERT_EQ(Sample(*pcm, i), 120) << i;
}

TEST(ModeTexts, ByMode) {
  struct Case {
    std::string mode, name, title, joined;
  };
  // The names return in the call's path, as in "102 (конференция)", and the joined texts in the
  // log lines checked below. A title heads what a supervisor's phone shows; a member has none, and
  // the operator has no text of any kind.
  const Case cases[] = {
      {"member", "конференция", "", "присоединился к разговору"},
      {"listen", "прослушка", "Прослушка", "слушает разговор"},
      {"whisper", "подсказка", "Подсказка", "подсказывает оператору"},
      {"barge", "вмешательство", "Вмешательство", "вмешался в разговор"},
      {"operator", "", "", ""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(modeName(tc.mode), tc.name) << tc.mode;
    EXPECT_EQ(modeTitle(tc.mode), tc.title) << tc.mode;
    EXPECT_EQ(joinText(tc.mode), tc.joined) << tc.mode;
  }
}

// ---- Calls turned into conferences

constexpr const char* kConferenceCaller = "+37491000001";

class ConfCallTest : public EngineFixture {
 protected:
  void SetUp() override {
    // The media clock and the record hook are set before Start(), so that the engine comes up with
    // them. With a manual media clock no audio moves until a test calls Tick().
    media = media::MediaClock::Manual(clock);
    extraHooks.CDR = records.Hook();
    Start();
  }

  struct LegAt {
    std::shared_ptr<Leg> leg;
    // Not owned: it points into `peers`, which holds its entries by unique_ptr, so the address
    // stays good when the vector grows.
    Peer* peer = nullptr;
    std::string callID;
  };

  // A call on the fake line, answered by 101.
  std::shared_ptr<Call> Talking() {
    // Takes an incoming call by hand through its steps: created, given the line, made known to the
    // exchange, then connected to an answered leg. The result is a plain bridge; a conference
    // comes about when a further leg joins. `agent` is overwritten, so a test calls this once.
    auto c = pbx->newCall(DirIn, line, kConferenceCaller);
    EXPECT_TRUE(pbx->claimLine(line, c));
    pbx->addCall(c);
    agent = Answered("101");
    EXPECT_TRUE(c->connect(agent.leg));
    return c;
  }
  // An answered leg of `ext` on a socket of the test.
  LegAt Answered(std::string ext) {
    peers.push_back(std::make_unique<Peer>());
    LegAt ph;
    ph.peer = peers.back().get();
    // The peer is already in the vector, so the number starts at 1 and grows with each leg. That
    // keeps call IDs apart even for one extension answered several times, such as conf-102-2 and
    // conf-102-3.
    ph.callID = fmt::format("conf-{}-{}", ext, peers.size());
    ph.leg = IncomingLeg(*ph.peer, ph.callID, ext, true);
    return ph;
  }
  // Handed straight to the exchange instead of being sent over the socket, and the tests check
  // what it did right afterwards without waiting. The call ID and both tags must be those of the
  // leg, or the BYE would not belong to its dialog.
  void Bye(const LegAt& ph) { pbx->handle(Request("BYE", ph.peer->Addr(), ph.callID, "ft1", ph.leg->localTag(), 2)); }
  static bool GotBye(Peer& peer) {
    // Reads on for up to 5 s and drops whatever else arrives on the way, such as responses, so a
    // message skipped here cannot be checked later.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      auto m = peer.Recv(100ms);
      if (m && m->Request && m->Method == "BYE") return true;
    }
    return false;
  }
  // What a party says, as its phone's RTP would bring it.
  static void Say(const LegAt& ph, std::int16_t v) {
    // PCMU is lossy, so what comes out of the mixer is near `v` but seldom equal to it; tests that
    // expect such a voice to be heard compare with a tolerance. Zero comes through as zero.
    const auto codes = g711::Encode(g711::kPCMU, Frame(v));
    ph.leg->ch()->fromRTP(g711::kPCMU, codes);
  }
  void RegisterAt(const base::Addr& addr, const std::string& ext) {
    EXPECT_EQ(Authenticated(Register(addr, ext), ext, PhonePasswords().at(ext)).Status, 200);
  }
  // The lists are compared element by element, so their order counts: parties are expected in the
  // order they joined.
  static std::vector<pbx::Party> Parties(std::initializer_list<std::pair<const char*, const char*>> list) {
    std::vector<pbx::Party> out;
    for (const auto& [ext, mode] : list) out.push_back({ext, mode});
    return out;
  }

  CDRSink records;
  std::vector<std::unique_ptr<Peer>> peers;
  LegAt agent;
  std::shared_ptr<FakeChanLine> line = std::make_shared<FakeChanLine>("L1", "Линия 1");
};

TEST_F(ConfCallTest, PartiesJoinLeaveAndTheAgentRolePassesOn) {
  auto c = Talking();
  EXPECT_EQ(c->talkers(), 2);
  EXPECT_EQ(pbx->Parties("101"), std::nullopt);  // a plain bridge is no conference
  auto member = Answered("102");
  auto listener = Answered("103");
  ASSERT_TRUE(c->joinLeg(member.leg, "member"));
  ASSERT_TRUE(c->joinLeg(listener.leg, "listen"));
  // The caller, 101 and 102. The listener is a party of the conference but not a talker, so the
  // two counts differ.
  EXPECT_EQ(c->talkers(), 3);
  const auto all = Parties({{"101", "operator"}, {"102", "member"}, {"103", "listen"}});
  EXPECT_EQ(pbx->Parties("101"), all);
  EXPECT_EQ(pbx->Parties("102"), all);
  EXPECT_EQ(pbx->Parties("103"), all);
  EXPECT_EQ(pbx->Parties("999"), std::nullopt);
  EXPECT_EQ(log.Count("👥 Линия 1: 102 присоединился к разговору"), 1);
  EXPECT_EQ(log.Count("👥 Линия 1: 103 слушает разговор"), 1);
  const auto path = c->info().path;
  EXPECT_EQ(std::vector<std::string>(path.begin(), path.end()),
            (std::vector<std::string>{"101", "102 (конференция)", "103 (прослушка)"}));

  // The line hears the agent and the member, not the listener.
  line->chan->Hear(Frame(0));
  Say(agent, 1000);
  Say(member, 2000);
  Say(listener, 8000);
  media->Tick();
  const auto heard = LastValue(*line->chan);
  ASSERT_TRUE(heard);
  // Near 1000 and 2000 the steps of PCMU are 64 and 128, so the voices are off by at most 32 and
  // 64, 96 together. The listener's 8000 would be far outside the tolerance.
  EXPECT_NEAR(*heard, 3000, 100);

  Bye(agent);
  EXPECT_EQ(log.Count("👥 Линия 1: 101 вышел, разговор продолжает 102"), 1);
  EXPECT_EQ(pbx->Parties("102"), Parties({{"102", "operator"}, {"103", "listen"}}));
  EXPECT_EQ(pbx->callOf("102"), c);
  EXPECT_EQ(pbx->callOf("101"), nullptr);
  // The agent's leaving does not end the call: no record is written yet and the line stays up, as
  // the member has taken over.
  EXPECT_TRUE(records.Records().empty());
  EXPECT_EQ(line->Hangups(), 0);

  Bye(listener);
  EXPECT_EQ(log.Count("👥 Линия 1: 103 вышел из разговора"), 1);
  // One extension is left with the caller, and the call still answers as a conference; it does not
  // turn back into a plain bridge.
  EXPECT_EQ(pbx->Parties("102"), Parties({{"102", "operator"}}));

  Bye(member);  // the last talking extension: the call ends
  const auto got = records.Records();
  ASSERT_EQ(got.size(), 1u);
  // The record names whoever held the agent role at the end, not 101, who answered first.
  EXPECT_EQ(got[0].ext, "102");
  EXPECT_EQ(line->Hangups(), 1);
  EXPECT_EQ(pbx->Parties("102"), std::nullopt);
}

TEST_F(ConfCallTest, AgentLeavingOnlySupervisorsEndsTheCallAndHangsThemUp) {
  auto c = Talking();
  auto whisper = Answered("103");
  ASSERT_TRUE(c->joinLeg(whisper.leg, "whisper"));
  EXPECT_EQ(log.Count("👥 Линия 1: 103 подсказывает оператору"), 1);

  // The caller never hears the whisper.
  line->chan->Hear(Frame(0));
  Say(whisper, 8000);
  media->Tick();
  EXPECT_EQ(LastValue(*line->chan), 0);

  Bye(agent);
  ASSERT_EQ(records.Records().size(), 1u);
  // A whisperer is no talker and cannot inherit the role, so it stays with 101, and the record is
  // written under that number.
  EXPECT_EQ(records.Records()[0].ext, "101");
  EXPECT_EQ(line->Hangups(), 1);
  EXPECT_TRUE(GotBye(*whisper.peer));
  EXPECT_FALSE(line->chan->HasSink());
}

TEST_F(ConfCallTest, JoiningACallThatIsOverHangsTheLegUp) {
  // Not connected yet: no agent.
  auto early = pbx->newCall(DirIn, std::make_shared<FakeChanLine>("L2", "Линия 2"), kConferenceCaller);
  auto a = Answered("102");
  // joinLeg takes charge of the leg even when it refuses: it hangs the leg up itself, so an
  // answered phone is not left on a dead call.
  auto r = early->joinLeg(a.leg, "member");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "разговора нет");
  EXPECT_TRUE(GotBye(*a.peer));

  auto c = Talking();
  c->hangupAll("тест");
  // Answered after hangupAll, so the BYE this phone gets can come only from the refused join, not
  // from the end of the call.
  auto b = Answered("103");
  r = c->joinLeg(b.leg, "listen");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "разговора нет");
  EXPECT_TRUE(GotBye(*b.peer));
}

TEST_F(ConfCallTest, SuperviseModeFromListenToBarge) {
  auto c = Talking();
  auto sup = Answered("103");
  ASSERT_TRUE(c->joinLeg(sup.leg, "listen"));
  line->chan->Hear(Frame(0));
  Say(sup, 4000);
  media->Tick();
  EXPECT_EQ(LastValue(*line->chan), 0);

  ASSERT_TRUE(pbx->SuperviseMode("103", "barge"));
  EXPECT_EQ(log.Count("🎧 Линия 1: 103 — вмешательство"), 1);
  EXPECT_EQ(pbx->Parties("103"), Parties({{"101", "operator"}, {"103", "barge"}}));
  line->chan->Hear(Frame(0));
  Say(sup, 4000);
  media->Tick();
  const auto heard = LastValue(*line->chan);
  ASSERT_TRUE(heard);
  // Around 4000 a PCMU step is 256, so the decoded value may be off by up to 128.
  EXPECT_NEAR(*heard, 4000, 200);
  const auto path = c->info().path;
  EXPECT_EQ(path.back(), "103 (вмешательство)");
}

// The refusals, in the order the checks run: where two would apply, the first wins.
TEST_F(ConfCallTest, RefusalsWithTheirTexts) {
  // Both phones are registered, so that 102 is refused for being in the call and 103 for its DND,
  // and neither for being offline.
  Phone p102("102", At("127.0.0.1", pbx->SIPPort()));
  RegisterAt(p102.Addr(), "102");
  Phone p103("103", At("127.0.0.1", pbx->SIPPort()));
  RegisterAt(p103.Addr(), "103");
  pbx->SetDND("103", true);
  auto c = Talking();
  auto member = Answered("102");
  ASSERT_TRUE(c->joinLeg(member.leg, "member"));

  using Op = std::function<base::Result<>()>;
  struct Case {
    const char* what;
    Op op;
    std::string want;
  };
  // No case changes the state, so all share one set-up. Several break two rules to pin the order:
  // "spy" for one's own number is refused for the mode, and 103 asking to supervise 102 hears
  // about 102, though its own phone is unavailable too. 102 counts as not talking because it is a
  // member, not the agent.
  const Case cases[] = {
      {"add without a call", [&] { return pbx->AddToCall("103", "999"); }, "сейчас нет разговора с клиентом"},
      {"add an unknown number", [&] { return pbx->AddToCall("101", "999"); },
       "в конференцию можно добавить внутренний номер сотрудника"},
      {"add oneself", [&] { return pbx->AddToCall("101", "101"); }, "это ваш номер"},
      {"add a busy colleague", [&] { return pbx->AddToCall("101", "102"); },
       "102 сейчас не может ответить (занят, не в сети или «Не беспокоить»)"},
      {"add a colleague in DND", [&] { return pbx->AddToCall("101", "103"); },
       "103 сейчас не может ответить (занят, не в сети или «Не беспокоить»)"},
      {"bad mode first", [&] { return pbx->Supervise("101", "101", "spy"); }, "неверный режим"},
      {"supervise oneself", [&] { return pbx->Supervise("101", "101", "listen"); }, "это ваш номер"},
      {"agent not talking", [&] { return pbx->Supervise("103", "102", "whisper"); },
       "102 сейчас не разговаривает с клиентом"},
      {"supervisor unavailable", [&] { return pbx->Supervise("103", "101", "barge"); },
       "ваш телефон занят или не в сети"},
      {"mode: bad mode", [&] { return pbx->SuperviseMode("103", ""); }, "неверный режим"},
      {"mode: not joined", [&] { return pbx->SuperviseMode("103", "listen"); }, "вы не подключены к разговору"},
      {"mode: a member is no supervisor", [&] { return pbx->SuperviseMode("102", "barge"); },
       "вы не подключены к разговору"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    const auto r = tc.op();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), tc.want);
  }
  EXPECT_FALSE(p102.Next("INVITE", 0ms));
  EXPECT_FALSE(p103.Next("INVITE", 0ms));
}

TEST_F(ConfCallTest, FiveTalkersAreTheMost) {
  Phone p103("103", At("127.0.0.1", pbx->SIPPort()));
  RegisterAt(p103.Addr(), "103");
  auto c = Talking();
  // Listen and whisper supervisors do not count.
  for (const char* mode : {"member", "member", "listen", "whisper"}) ASSERT_TRUE(c->joinLeg(Answered("102").leg, mode));
  // The caller, 101 and two members. The barge that follows is heard by the others, so it takes
  // the fifth place.
  EXPECT_EQ(c->talkers(), 4);
  ASSERT_TRUE(c->joinLeg(Answered("102").leg, "barge"));
  EXPECT_EQ(c->talkers(), 5);
  // 103 is registered and free, so the limit is the one reason left for a refusal.
  const auto r = pbx->AddToCall("101", "103");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "в разговоре уже 5 человек — это максимум");
}

// What the invited phones are shown: a colleague rings as a conference, a supervisor's phone is
// told to answer at once and shows what the supervision is.
TEST_F(ConfCallTest, InvitationsRingWithTheirNamesAndHeaders) {
  Phone p102("102", At("127.0.0.1", pbx->SIPPort()));
  RegisterAt(p102.Addr(), "102");
  Phone p103("103", At("127.0.0.1", pbx->SIPPort()));
  RegisterAt(p103.Addr(), "103");
  auto c = Talking();

  ASSERT_TRUE(pbx->AddToCall("101", "102"));
  EXPECT_EQ(log.Count("👥 101 зовёт 102 в разговор с +37491000001"), 1);
  auto inv = p102.Next("INVITE");
  ASSERT_TRUE(inv);
  EXPECT_NE(inv->Get("From").find("Конференция: +37491000001"), std::string_view::npos) << inv->Get("From");
  // No request to answer by itself: a colleague decides whether to pick up, unlike the
  // supervisor's phone below.
  EXPECT_TRUE(inv->Get("Call-Info").empty());
  p102.Reply(200);
  // AddToCall returns while the phone is still ringing, and the join follows the 200 on another
  // path, so it has to be waited for. Until then Parties is empty, hence the check of has_value()
  // before size().
  ASSERT_TRUE(WaitFor([&] { return pbx->Parties("101").has_value() && pbx->Parties("101")->size() == 2; }));

  ASSERT_TRUE(pbx->Supervise("103", "101", "whisper"));
  EXPECT_EQ(log.Count("🎧 Линия 1: 103 подключается к разговору 101 (подсказка)"), 1);
  inv = p103.Next("INVITE");
  ASSERT_TRUE(inv);
  EXPECT_NE(inv->Get("From").find("Подсказка: 101 — +37491000001"), std::string_view::npos) << inv->Get("From");
  // Just the ends of both headers are compared, as the parameters there are what makes the phone
  // answer at once.
  EXPECT_TRUE(std::string(inv->Get("Call-Info")).ends_with(";answer-after=0"));
  EXPECT_TRUE(std::string(inv->Get("Alert-Info")).ends_with(";info=alert-autoanswer;delay=0"));
  p103.Reply(200);
  ASSERT_TRUE(WaitFor([&] { return pbx->Parties("101").has_value() && pbx->Parties("101")->size() == 3; }));
  EXPECT_EQ(pbx->Parties("103"), Parties({{"101", "operator"}, {"102", "member"}, {"103", "whisper"}}));

  c->hangupAll("тест");
  EXPECT_TRUE(p102.HungUp());
  EXPECT_TRUE(p103.HungUp());
}

TEST_F(ConfCallTest, ColleagueNotAnsweringIsLogged) {
  Phone p102("102", At("127.0.0.1", pbx->SIPPort()));
  RegisterAt(p102.Addr(), "102");
  auto c = Talking();
  ASSERT_TRUE(pbx->AddToCall("101", "102"));
  ASSERT_TRUE(p102.Rings());
  // The ringing must have begun before the clock is moved, or the 30 s would pass before there was
  // an invitation to time out.
  clock.Advance(30s);
  EXPECT_TRUE(p102.Cancelled());
  ASSERT_TRUE(WaitFor([&] { return log.Count("👥 102 не ответил — в конференцию не добавлен") == 1; }));
  // The call was not turned into a conference for an invitation that failed: it is still the
  // bridge of the caller and 101.
  EXPECT_EQ(pbx->Parties("101"), std::nullopt);
  EXPECT_EQ(c->talkers(), 2);
}

// ---- Real phones

class ConfSippTest : public ConfCallTest {
 protected:
  void SetUp() override {
    NeedSipp();
    ConfCallTest::SetUp();
  }
  Sipp& SippPhone(const std::string& ext) {
    runs.push_back(std::make_unique<testutil::TempDir>());
    std::uint16_t port = 0;
    // "-m 1" makes SIPp leave after one call, so that Wait() can return its exit status. Listening
    // fills in `port`, which is why the registration comes after it. The audio port is passed to
    // the scenario under the key "rtp".
    sipps.push_back(Sipp::Listening(
        *runs.back(), {"-sf", Sipp::Scenario("leg_answer.xml"), "-m", "1", "-key", "rtp", std::to_string(audio.Addr().port)},
        port));
    RegisterAt(At("127.0.0.1", port), ext);
    return *sipps.back();
  }

  // Members are destroyed in reverse order, so the SIPp objects go before the directories they
  // were given and before this socket.
  Peer audio;
  std::vector<std::unique_ptr<testutil::TempDir>> runs;
  std::vector<std::unique_ptr<Sipp>> sipps;
};

TEST_F(ConfSippTest, ColleagueAndSupervisorJoinAndAreHungUpAtTheEnd) {
  Sipp& colleague = SippPhone("102");
  Sipp& supervisor = SippPhone("103");
  auto c = Talking();
  ASSERT_TRUE(pbx->AddToCall("101", "102"));
  // The colleague must be in before the supervisor is invited, since the party list and the path
  // below are compared in joining order.
  ASSERT_TRUE(WaitFor([&] { return pbx->Parties("102").has_value(); })) << colleague.Report();
  ASSERT_TRUE(pbx->Supervise("103", "101", "listen"));
  ASSERT_TRUE(WaitFor([&] { return pbx->Parties("103").has_value(); })) << supervisor.Report();
  EXPECT_EQ(pbx->Parties("101"), Parties({{"101", "operator"}, {"102", "member"}, {"103", "listen"}}));
  EXPECT_EQ(c->talkers(), 3);
  // A party is in the conference a moment before the call's path names it; the join's log
  // line comes after both.
  ASSERT_TRUE(WaitFor([&] { return log.Count("👥 Линия 1: 103 слушает разговор") == 1; }));
  ASSERT_TRUE(WaitFor([&] { return log.Count("👥 Линия 1: 102 присоединился к разговору") == 1; }));

  c->hangupAll("тест окончен");
  EXPECT_EQ(colleague.Wait(), 0) << colleague.Report();
  EXPECT_EQ(supervisor.Wait(), 0) << supervisor.Report();
  const auto got = records.Records();
  ASSERT_EQ(got.size(), 1u);
  const auto& path = got[0].path;
  EXPECT_EQ(std::vector<std::string>(path.begin(), path.end()),
            (std::vector<std::string>{"101", "102 (конференция)", "103 (прослушка)"}));
}

// baresip joins as a member; the caller on the line says "1", then the agent says "2"; baresip
// says "7" all along. It hears both others and never itself, and the caller hears it.
class ConfBaresipTest : public ConfCallTest {
 protected:
  void SetUp() override {
    NeedBaresip();
    // A real phone needs real time, so this set-up does not call the base one, which would install
    // the manual media clock and start the engine with it.
    engineClock = &base::SystemClock();
    media = nullptr;
    extraHooks.CDR = records.Hook();
    Start();
  }
};

TEST_F(ConfBaresipTest, MemberHearsTheOthersAndNotItself) {
  Baresip phone("102", "pass102", pbx->SIPPort(), media::DTMFTone('7', 8s), true);
  ASSERT_TRUE(WaitFor([&] { return pbx->registration("102").has_value(); }, 15s)) << phone.Out();
  auto c = Talking();
  ASSERT_TRUE(pbx->AddToCall("101", "102"));
  ASSERT_TRUE(WaitFor([&] { return pbx->Parties("102").has_value(); }, 15s)) << phone.Out();

  std::atomic<bool> stop{false};
  // The thread uses locals of the test by reference and must be joined before they go. No ASSERT
  // may stand between here and join(): its early return would destroy a running thread and end the
  // whole program.
  std::thread speak([&] {
    const auto one = media::DTMFTone('1', 1500ms);
    const auto two = media::DTMFTone('2', 1500ms);
    const Bytes silence(320);
    auto next = std::chrono::steady_clock::now();
    // Frames of 320 bytes are 20 ms, and 1500 ms of such audio is 24000 bytes or 75 frames, so the
    // switch from "1" to "2" falls on a frame boundary. Adding to `next` instead of sleeping 20 ms
    // each time keeps delays from piling up.
    for (std::size_t at = 0; at + 320 <= one.size() + two.size() && !stop; at += 320) {
      next += 20ms;
      std::this_thread::sleep_until(next);
      const bool first = at < one.size();
      const Bytes frame = first ? Bytes(one.begin() + static_cast<std::ptrdiff_t>(at),
                                        one.begin() + static_cast<std::ptrdiff_t>(at + 320))
                                : Bytes(two.begin() + static_cast<std::ptrdiff_t>(at - one.size()),
                                        two.begin() + static_cast<std::ptrdiff_t>(at - one.size() + 320));
      // The line goes on sending silence while the agent speaks, so its stream has no gap. The
      // agent's half takes the way of phone audio, encoded as PCMU.
      line->chan->Hear(first ? frame : silence);
      if (!first) agent.leg->ch()->fromRTP(g711::kPCMU, g711::Encode(g711::kPCMU, frame));
    }
  });
  const bool heard = WaitFor(
      [&] {
        const auto keys = Keys(phone.Heard());
        return keys.find('1') != std::string::npos && keys.find('2') != std::string::npos;
      },
      15s);
  stop = true;
  speak.join();
  EXPECT_TRUE(heard) << Keys(phone.Heard()) << "\n" << phone.Out();
  // Checked over everything the phone has heard, after both other keys were looked for, so an echo
  // of its own tone at any moment up to here would show.
  EXPECT_EQ(Keys(phone.Heard()).find('7'), std::string::npos);
  // The caller hears it too, as the mixer gets to it.
  EXPECT_TRUE(WaitFor([&] { return Keys(line->chan->Fed()).find('7') != std::string::npos; }, 15s));
  c->hangupAll("тест окончен");
}

}  // namespace
}  // namespace orbalt::pbx::testing
