// External calls on fake lines, with phones' legs answered on loopback: the single end and its
// call record, results, waits and durations, the extension of a record, recordings (names, both
// sides in the file, plain and encrypted), prompts and keys, the legs' hang-up, cancel and hold,
// the live rows, and the line's audio opened once. The engine's clock and media clock are the
// test's.
#include <future>
#include <thread>

#include "audio/wav.h"
#include "g711/g711.h"
#include "media/dtmf.h"
#include "media/tones.h"
#include "pbx/call.h"
#include "pbx/testing/baresip_test_support.h"
#include "pbx/testing/fake_line.h"
#include "pbx/testing/test_support.h"
#include "store/cdr.h"
#include "vault/file.h"
#include "vault/key.h"
#include "vault/testing.h"

namespace orbalt::pbx::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One answered phone: its incoming leg, the socket standing for it, and its dialog's Call-ID.
struct AnsweredPhone {
  std::shared_ptr<Leg> leg;
  Peer* peer = nullptr;
  std::string callID;
};

// The audio of a recording: a plain WAV through the WAV reader, an encrypted one through the
// data-file reader with its header's sizes checked as the recorder leaves them (36 and 0).
Bytes RecordedAudio(const std::filesystem::path& path) {
  if (!vault::IsEncrypted(path)) {
    auto pcm = audio::ReadWAV(path);
    EXPECT_TRUE(pcm) << pcm.error().Message();
    return pcm ? *pcm : Bytes{};
  }
  auto plain = vault::ReadFile(path);
  EXPECT_TRUE(plain) << plain.error().Message();
  if (!plain || plain->size() < audio::kWAVHeaderSize) return {};
  EXPECT_EQ(plain->substr(0, 4), "RIFF");
  EXPECT_EQ(plain->substr(8, 4), "WAVE");
  return Bytes(plain->begin() + audio::kWAVHeaderSize, plain->end());
}

std::string Keys(const Bytes& pcm) {
  media::DTMFDetector det;
  return det.Process(pcm);
}

// Runs both on tasks of their own, let go at the same moment, and waits for both.
void Race(const std::function<void()>& one, const std::function<void()>& two) {
  std::promise<void> go;
  auto ready = go.get_future().share();
  std::thread a([&] {
    ready.wait();
    one();
  });
  std::thread b([&] {
    ready.wait();
    two();
  });
  go.set_value();
  a.join();
  b.join();
}

class CallTest : public EngineFixture {
 protected:
  void SetUp() override {
    vault::ClearActiveKeyForTesting();
    media = media::MediaClock::Manual(clock);
    extraHooks.CDR = records.Hook();
    extraHooks.Lookup = [this](std::string_view number) -> std::string {
      std::lock_guard g(namesMu);
      const auto it = names.find(std::string(number));
      return it == names.end() ? "" : it->second;
    };
    Start();
  }
  void TearDown() override {
    EngineFixture::TearDown();
    vault::ClearActiveKeyForTesting();
  }

  // Recording of inbound and outbound calls switched on, for extension 101 only.
  static store::Config Recorded() {
    auto cfg = TestConfig();
    cfg.recording.enabled = true;
    cfg.recording.inbound = true;
    cfg.recording.outbound = true;
    cfg.extensions[0].record = true;
    return cfg;
  }

  // A call as routing makes it: created, its line claimed, entered in the engine's set.
  std::shared_ptr<Call> NewCall(Direction dir, const std::shared_ptr<Line>& line, std::string number) {
    auto c = pbx->newCall(dir, line, std::move(number));
    EXPECT_TRUE(pbx->claimLine(line, c));
    pbx->addCall(c);
    return c;
  }

  // A phone of `ext` whose incoming leg was answered with 200.
  AnsweredPhone Answered(std::string ext) { return Invited(std::move(ext), true); }
  // A phone that has sent its INVITE and not been answered (the dialling phone of an outgoing
  // call).
  AnsweredPhone Dialling(std::string ext) { return Invited(std::move(ext), false); }
  AnsweredPhone Invited(std::string ext, bool answer) {
    phones.push_back(std::make_unique<Peer>());
    AnsweredPhone ph;
    ph.peer = phones.back().get();
    ph.callID = fmt::format("leg-{}-{}", ext, phones.size());
    ph.leg = IncomingLeg(*ph.peer, ph.callID, ext, answer);
    return ph;
  }
  // The phone hangs up.
  void Bye(const AnsweredPhone& ph) {
    pbx->handle(Request("BYE", ph.peer->Addr(), ph.callID, "ft1", ph.leg->localTag(), 2));
  }
  // The first message the phone receives with this method or status, within 5 s.
  static std::optional<sip::Msg> Expect(Peer& peer, std::string_view method, int status = 0) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      auto m = peer.Recv(100ms);
      if (!m) continue;
      if (m->Request ? m->Method == method : (status != 0 && m->Status == status && m->CSeq().second == method)) {
        return m;
      }
    }
    return std::nullopt;
  }

  void Name(std::string number, std::string name) {
    std::lock_guard g(namesMu);
    names[std::move(number)] = std::move(name);
  }

  std::filesystem::path Recording(const store::CDR& r) const { return dir.Path() / "recordings" / r.recording; }

  CDRSink records;
  std::mutex namesMu;
  std::map<std::string, std::string> names;
  std::vector<std::unique_ptr<Peer>> phones;
  std::shared_ptr<FakeChanLine> line = std::make_shared<FakeChanLine>("L1", "Линия 1");
};

// ---- The end of a call

TEST_F(CallTest, FinishRacedFromTwoTasksWritesOneRecordAndOneLine) {
  auto c = NewCall(DirIn, line, "+37491000001");
  Race([&] { c->finish("abandoned", "звонивший положил трубку"); }, [&] { c->finish("missed", ""); });
  c->finish("failed", "ещё раз");

  const auto got = records.Records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].result == "abandoned" || got[0].result == "missed") << got[0].result;
  EXPECT_EQ(log.Count("✖ "), 1);
  EXPECT_FALSE(pbx->lineClaimed(line));
  EXPECT_TRUE(pbx->Calls().empty());
  EXPECT_TRUE(c->isGone());
  EXPECT_TRUE(c->done().stop_requested());
}

// What the record and the last log line say, by how the call went.
TEST_F(CallTest, ResultAndLastLogLine) {
  Name("+37491000002", "Анна");
  struct Case {
    std::string number;
    bool connect;
    std::string code, reason;
    std::string result, line;
  };
  const Case cases[] = {
      {"+37491000002", false, "missed", "", "missed", "✖ Линия 1: +37491000002 (Анна) — никто не ответил"},
      {"", false, "busy", "", "busy", "✖ Линия 1: — — занято"},
      {"555", false, "strange", "", "strange", "✖ Линия 1: 555 — strange"},
      {"555", false, "rejected", "входящие на этой линии отключены", "rejected",
       "✖ Линия 1: 555 — входящие на этой линии отключены"},
      // Connected at any time: "answered" whatever the code, the reason only in the log.
      {"555", true, "failed", "АТС остановлена", "answered", "✖ Линия 1: 555 — АТС остановлена, разговор 01:05"},
      {"555", true, "answered", "", "answered", "✖ Линия 1: 555 — разговор окончен, разговор 01:05"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    log.Clear();
    auto l = std::make_shared<FakeChanLine>("L1", "Линия 1");
    auto c = NewCall(DirIn, l, tc.number);
    if (tc.connect) {
      ASSERT_TRUE(c->connect(Answered("102").leg));
      clock.Advance(65s);
    }
    c->finish(tc.code, tc.reason);
    const auto got = records.Records();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().result, tc.result);
    EXPECT_EQ(log.Count(tc.line), 1) << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  }
}

TEST_F(CallTest, WaitAndDurationAreWholeSecondsTruncated) {
  const base::Time start = pbx->now();
  auto unanswered = NewCall(DirIn, line, "100");
  clock.Advance(7900ms);
  unanswered->finish("missed", "");

  auto l2 = std::make_shared<FakeChanLine>("L2");
  auto answered = NewCall(DirIn, l2, "200");
  clock.Advance(2900ms);
  ASSERT_TRUE(answered->connect(Answered("102").leg));
  clock.Advance(5990ms);
  answered->finish("answered", "");

  const auto got = records.Records();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].wait, 7);
  EXPECT_EQ(got[0].duration, 0);
  EXPECT_TRUE(got[0].answer.IsZero());
  EXPECT_EQ(got[0].start, start);
  EXPECT_EQ(got[0].end, start + 7900ms);

  EXPECT_EQ(got[1].wait, 2);
  EXPECT_EQ(got[1].duration, 5);
  EXPECT_EQ(got[1].answer, start + 7900ms + 2900ms);
  EXPECT_EQ(got[1].end, start + 7900ms + 2900ms + 5990ms);
  EXPECT_EQ(got[1].dir, "in");
  EXPECT_EQ(got[1].number, "200");
  EXPECT_EQ(got[1].line, "Линия L2");
  EXPECT_EQ(got[1].imei, "L2");
  EXPECT_EQ(got[1].id.size(), 10u);
  EXPECT_EQ(got[1].path, (base::List<std::string>{"102"}));
  EXPECT_TRUE(got[1].called.empty());
}

// Whose extension a record carries.
TEST_F(CallTest, RecordExtension) {
  struct Case {
    std::string name;
    Direction dir;
    std::string dialExt;    // the dialling phone of an outgoing call
    std::string agent;      // the extension connected last; "caller" for the dialling phone
    std::string ext, wantDir;
  };
  const Case cases[] = {
      {"incoming never connected", DirIn, "", "", "", "in"},
      {"incoming answered", DirIn, "", "102", "102", "in"},
      {"outgoing unanswered", DirOut, "101", "", "101", "out"},
      {"outgoing answered by the far end", DirOut, "101", "caller", "101", "out"},
      {"outgoing transferred to another phone", DirOut, "101", "103", "103", "out"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto l = std::make_shared<FakeChanLine>("L-" + tc.name);
    auto c = NewCall(tc.dir, l, "0991234567");
    if (!tc.dialExt.empty()) {
      auto dialling = Answered(tc.dialExt);
      c->setCaller(dialling.leg, tc.dialExt, "0991234567");
      if (tc.agent == "caller") {
        ASSERT_TRUE(c->connect(dialling.leg));
      }
    }
    if (!tc.agent.empty() && tc.agent != "caller") {
      ASSERT_TRUE(c->connect(Answered(tc.agent).leg));
    }
    c->finish(tc.agent.empty() ? "noanswer" : "answered", "");
    const auto got = records.Records();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().ext, tc.ext);
    EXPECT_EQ(got.back().dir, tc.wantDir);
  }
}

TEST(CallText, ResultTexts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"answered", "разговор окончен"}, {"noanswer", "нет ответа"},
      {"busy", "занято"},                {"missed", "никто не ответил"},
      {"ivr", "прослушал сообщение"},    {"blocked", "заблокирован"},
      {"abandoned", "звонивший положил трубку"}, {"afterhours", "нерабочее время"},
      {"failed", "failed"},              {"cancelled", "cancelled"},
      {"", ""},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(resultText(code), text) << code;
}

TEST(CallText, Durations) {
  const std::pair<std::chrono::nanoseconds, std::string_view> cases[] = {
      {0s, "00:00"},
      {59999ms, "00:59"},
      {61s, "01:01"},
      {3599s, "59:59"},
      {100min, "100:00"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(fmtDur(d), text) << d.count();
}

TEST(CallText, SafeKeepsAsciiLettersDigitsAndPlus) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"+7 (912) 345-67-89", "+79123456789"},
      {"101", "101"},
      {"", "x"},
      {"---", "x"},
      {"Иван42", "42"},
      {"../../etc", "etc"},
      {"abcXYZ+0", "abcXYZ+0"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe(in), out) << in;
}

// ---- Recording

// An inbound call created at 14:03:07 and answered by 101.
TEST_F(CallTest, RecordingIsNamedByTimeDirectionNumberAndExtension) {
  pbx->Reload(Recorded());
  clock.Advance(4h + 58min + 7s);  // the engine's day starts at 09:05:00
  auto c = NewCall(DirIn, line, "+7 (912) 345-67-89");
  ASSERT_TRUE(c->connect(Answered("101").leg));
  c->finish("answered", "");
  const auto got = records.Records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].recording, "2026-12-06/140307_in_+79123456789_101.wav");
  EXPECT_TRUE(std::filesystem::is_regular_file(Recording(got[0])));
  EXPECT_FALSE(vault::IsEncrypted(Recording(got[0])));
}

TEST_F(CallTest, RecordingNameHidesTheNumberWhenADataKeyIsLoaded) {
  vault::SetActive(vault::RandomKey());
  auto cfg = Recorded();
  store::Modem m;
  m.imei = "L1";
  m.record = true;
  cfg.modems.push_back(m);
  pbx->Reload(cfg);
  // A trunk's leg has no extension: the line's own setting records it.
  auto out = NewCall(DirOut, line, "+7 (912) 345-67-89");
  ASSERT_TRUE(out->connect(Answered("").leg));
  out->finish("answered", "");
  const auto got = records.Records();
  ASSERT_EQ(got.size(), 1u);
  const std::string& name = got[0].recording;
  const std::string prefix = "2026-12-06/090500_out_", suffix = "_x.wav";
  ASSERT_EQ(name.size(), prefix.size() + 8 + suffix.size()) << name;
  EXPECT_TRUE(name.starts_with(prefix) && name.ends_with(suffix)) << name;
  EXPECT_EQ(name.substr(prefix.size(), 8).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  EXPECT_TRUE(vault::IsEncrypted(Recording(got[0])));
}

// Whether a call is recorded, by the configuration.
TEST_F(CallTest, RecordingFollowsTheConfiguration) {
  struct Case {
    std::string name;
    bool enabled, inbound, outbound;
    Direction dir;
    std::string ext;
    bool lineRecords;
    bool recorded;
  };
  const Case cases[] = {
      {"inbound to a recorded extension", true, true, false, DirIn, "101", false, true},
      {"recording off", false, true, true, DirIn, "101", false, false},
      {"inbound not recorded", true, false, true, DirIn, "101", false, false},
      {"outbound not recorded", true, true, false, DirOut, "101", false, false},
      {"extension not recorded", true, true, true, DirIn, "102", false, false},
      {"unknown extension", true, true, true, DirIn, "999", false, false},
      {"line recorded", true, true, true, DirIn, "102", true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = Recorded();
    cfg.recording.enabled = tc.enabled;
    cfg.recording.inbound = tc.inbound;
    cfg.recording.outbound = tc.outbound;
    auto l = std::make_shared<FakeChanLine>("M-" + std::to_string(records.Records().size()));
    if (tc.lineRecords) {
      store::Modem m;
      m.imei = l->ID();
      m.record = true;
      cfg.modems.push_back(m);
    }
    pbx->Reload(cfg);
    auto c = NewCall(tc.dir, l, "555");
    ASSERT_TRUE(c->connect(Answered(tc.ext).leg));
    c->finish("answered", "");
    ASSERT_FALSE(records.Records().empty());
    EXPECT_EQ(!records.Records().back().recording.empty(), tc.recorded);
  }
}

// Both parties end up in the one file: the line's party first, then the phone's.
class TwoSidedRecording : public CallTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TwoSidedRecording, IsAValidWAVWithBothSides) {
  if (GetParam()) vault::SetActive(vault::RandomKey());
  pbx->Reload(Recorded());
  auto c = NewCall(DirIn, line, "555");
  const AnsweredPhone ph = Answered("101");
  ASSERT_TRUE(c->connect(ph.leg));

  const PCM lineTone = media::DTMFTone('1', 400ms);
  const PCM phoneTone = media::DTMFTone('9', 400ms);
  const Bytes silence(320, 0);
  // The line's party speaks, pauses, then the phone's party speaks: one frame per 20 ms tick.
  for (std::size_t at = 0; at < lineTone.size(); at += 320) {
    line->chan->Hear(std::span(lineTone).subspan(at, 320));
    media->Tick();
  }
  for (int i = 0; i < 10; ++i) {
    line->chan->Hear(silence);
    media->Tick();
  }
  for (std::size_t at = 0; at < phoneTone.size(); at += 320) {
    ph.leg->ch()->fromRTP(g711::kPCMU, g711::Encode(g711::kPCMU, std::span(phoneTone).subspan(at, 320)));
    media->Tick();
  }
  // Each side also reached the other.
  EXPECT_EQ(Keys(line->chan->Fed()), "9");

  c->finish("answered", "");
  const auto got = records.Records();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_FALSE(got[0].recording.empty());
  EXPECT_EQ(vault::IsEncrypted(Recording(got[0])), GetParam());
  const Bytes pcm = RecordedAudio(Recording(got[0]));
  EXPECT_GE(pcm.size(), lineTone.size() + phoneTone.size());
  EXPECT_EQ(Keys(pcm), "19");
  EXPECT_EQ(log.Count("запись разговора"), 0);
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, TwoSidedRecording, ::testing::Bool());

// A second connection after a transfer keeps the answer time and the one recording, adds the new
// extension to the route and gives the call a new bridge.
TEST_F(CallTest, SecondConnectionKeepsAnswerAndRecording) {
  pbx->Reload(Recorded());
  auto c = NewCall(DirIn, line, "555");
  const AnsweredPhone first = Answered("101");
  ASSERT_TRUE(c->connect(first.leg));
  const base::Time talk = c->info().talk;
  clock.Advance(10s);
  c->setTransferring(true);
  Bye(first);
  EXPECT_FALSE(c->hasAgent());
  EXPECT_FALSE(line->chan->HasSink());
  EXPECT_EQ(line->Hangups(), 0);
  ASSERT_TRUE(c->connect(Answered("102").leg));
  EXPECT_TRUE(line->chan->HasSink());
  const CallInfo row = c->info();
  EXPECT_EQ(row.talk, talk);
  EXPECT_EQ(row.path, (base::List<std::string>{"101", "102"}));
  EXPECT_EQ(row.ext, "102");
  c->finish("answered", "");
  const auto got = records.Records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].answer, talk);
  EXPECT_EQ(got[0].ext, "102");
  // Named after the first extension, recorded into one file across both connections.
  EXPECT_TRUE(got[0].recording.ends_with("_101.wav")) << got[0].recording;
  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path() / "recordings")) {
    files += e.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(files, 1u);
}

// The call ends just as the bridge of its connection is being built: the bridge is taken down
// at once, the phone is sent BYE, and the recording started for the connection is complete.
TEST_F(CallTest, EndWhileTheBridgeIsBuiltTakesItDown) {
  pbx->Reload(Recorded());
  auto c = NewCall(DirIn, line, "555");
  const AnsweredPhone ph = Answered("101");
  line->chan->OnStopPlay([&] { c->finish("abandoned", "звонивший положил трубку"); });
  EXPECT_FALSE(c->connect(ph.leg));
  EXPECT_FALSE(line->chan->HasSink());
  EXPECT_TRUE(Expect(*ph.peer, "BYE"));
  EXPECT_EQ(log.Count("✔ "), 0);
  const auto got = records.Records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].result, "answered");
  ASSERT_FALSE(got[0].recording.empty());
  auto pcm = audio::ReadWAV(Recording(got[0]));
  EXPECT_TRUE(pcm) << pcm.error().Message();
  EXPECT_EQ(log.Count("запись разговора"), 0);
}

// The same race left to the scheduler: whatever wins, nothing is left attached or unfinished.
TEST_F(CallTest, EndDuringConnectLeavesNothingRunning) {
  pbx->Reload(Recorded());
  for (int i = 0; i < 30; ++i) {
    auto l = std::make_shared<FakeChanLine>("R" + std::to_string(i));
    auto c = NewCall(DirIn, l, "555");
    ASSERT_TRUE(c->answerGSM());
    const AnsweredPhone ph = Answered("101");
    Race([&] { c->connect(ph.leg); }, [&] { c->finish("missed", ""); });
    EXPECT_FALSE(l->chan->HasSink()) << i;
    EXPECT_EQ(l->chan->Closes(), 1) << i;
  }
  // Every recording was completed: its header counts exactly the audio after it.
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path() / "recordings", ec)) {
    if (!e.is_regular_file()) continue;
    const std::string data = Slurp(e.path());
    ASSERT_GE(data.size(), audio::kWAVHeaderSize);
    const auto le32 = [&](std::size_t at) {
      return static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[at])) |
             static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[at + 1])) << 8 |
             static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[at + 2])) << 16 |
             static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[at + 3])) << 24;
    };
    EXPECT_EQ(le32(40), data.size() - audio::kWAVHeaderSize) << e.path();
  }
  EXPECT_EQ(records.Records().size(), 30u);
}

TEST_F(CallTest, RecordingThatCannotBeOpenedIsLoggedAndTheCallGoesOn) {
  pbx->Reload(Recorded());
  // A file where the recordings folder should be.
  std::ofstream(dir.Path() / "recordings") << "x";
  auto c = NewCall(DirIn, line, "555");
  ASSERT_TRUE(c->connect(Answered("101").leg));
  EXPECT_EQ(log.Count("⚠ запись разговора: "), 1);
  EXPECT_TRUE(line->chan->HasSink());
  c->finish("answered", "");
  ASSERT_EQ(records.Records().size(), 1u);
  EXPECT_TRUE(records.Records()[0].recording.empty());
}

// ---- The line's audio

// Holds the line's opening of its audio until the test opens the gate (at the latest when the
// gate goes).
class OpenGate {
 public:
  explicit OpenGate(FakeChanLine& line) : line_(line) {
    line.SetOpenGate([this] {
      inside_ = true;
      open_.wait();
    });
  }
  ~OpenGate() {
    Open();
    line_.SetOpenGate(nullptr);
  }
  // An opening is held at the gate.
  bool Reached() {
    return WaitFor([&] { return inside_.load(); });
  }
  void Open() {
    if (!opened_.exchange(true)) release_.set_value();
  }

 private:
  FakeChanLine& line_;
  std::promise<void> release_;
  std::shared_future<void> open_ = release_.get_future().share();
  std::atomic<bool> inside_{false}, opened_{false};
};

TEST_F(CallTest, LineAudioOpensOnceWhileTwoTasksRaceForIt) {
  OpenGate gate(*line);
  auto c = NewCall(DirIn, line, "555");
  auto first = std::async(std::launch::async, [&] { return c->answerGSM().has_value(); });
  ASSERT_TRUE(gate.Reached());
  auto second = std::async(std::launch::async, [&] { return c->answerGSM().has_value(); });
  // The second waits without holding the call's lock: the call answers meanwhile.
  c->setState("меню «Главное»");
  EXPECT_EQ(c->info().state, "меню «Главное»");
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  gate.Open();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(line->Answers(), 1);
  EXPECT_EQ(line->Opens(), 1);
  EXPECT_TRUE(c->answerGSM());
  EXPECT_EQ(line->Opens(), 1);
}

TEST_F(CallTest, LineAudioOpenedAfterTheEndIsClosedAtOnce) {
  OpenGate gate(*line);
  auto c = NewCall(DirIn, line, "555");
  auto opening = std::async(std::launch::async, [&] { return c->answerGSM(); });
  ASSERT_TRUE(gate.Reached());
  c->finish("abandoned", "");
  gate.Open();
  const auto r = opening.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "звонок завершён");
  EXPECT_EQ(line->chan->Closes(), 1);
}

TEST_F(CallTest, LineThatDoesNotAnswerFailsTheConnection) {
  line->SetAnswerResult(base::Fail("ERROR"));
  auto c = NewCall(DirIn, line, "555");
  const AnsweredPhone ph = Answered("102");
  EXPECT_FALSE(c->connect(ph.leg));
  EXPECT_EQ(log.Count("⚠ Линия 1: модем не ответил на звонок: ERROR"), 1);
  EXPECT_FALSE(c->hasAgent());
  EXPECT_TRUE(Expect(*ph.peer, "BYE"));
  EXPECT_EQ(line->Opens(), 0);

  // An outgoing call is never answered: the far end did; its audio only opens.
  auto out = NewCall(DirOut, std::make_shared<FakeChanLine>("L9"), "555");
  EXPECT_TRUE(out->answerGSM());
}

TEST_F(CallTest, VoicePortThatDoesNotOpenIsLogged) {
  auto modem = std::make_shared<FakeLine>("356938035643809", "GSM-3809");
  auto c = NewCall(DirIn, modem, "555");
  const auto r = c->answerGSM();
  ASSERT_FALSE(r);
  EXPECT_EQ(log.Count("⚠ GSM-3809: голосовой порт: голосовой порт модема не найден"), 1);
}

TEST_F(CallTest, ConnectToACallThatIsOverSendsBye) {
  auto c = NewCall(DirIn, line, "555");
  ASSERT_TRUE(c->answerGSM());
  c->markGone();
  const AnsweredPhone ph = Answered("102");
  EXPECT_FALSE(c->connect(ph.leg));
  EXPECT_TRUE(Expect(*ph.peer, "BYE"));
  EXPECT_FALSE(c->hasAgent());
}

// ---- Prompts and keys

class Prompts : public CallTest {
 protected:
  void SetUp() override {
    CallTest::SetUp();
    c = NewCall(DirIn, line, "555");
    ASSERT_TRUE(c->answerGSM());
  }
  // Runs `fn` on a task of its own, the one Waiting looks at.
  template <class F>
  auto Async(F fn) {
    auto task = testutil::RunOwn(std::move(fn));
    waiter = task.thread;
    return std::move(task.result);
  }
  // Until the task's wait is on the clock, whatever the engine's loops and timers wait for
  // beside it.
  void Waiting() {
    ASSERT_TRUE(clock.AwaitWaitOf(waiter)) << "the task does not wait on the clock";
  }

  std::shared_ptr<Call> c;
  std::thread::id waiter;
  const PCM prompt = PCM(3200, 1);
};

TEST_F(Prompts, PromptStoppedByTheFirstKey) {
  auto played = Async([&] { return c->playWait(prompt, true); });
  Waiting();
  line->chan->Press('7');
  line->chan->Press('8');
  clock.Advance(Call::kPlayTick);
  EXPECT_EQ(played.get(), '7');
  EXPECT_EQ(line->chan->queued(), 0u);
  EXPECT_EQ(line->chan->Stops(), 1);
  EXPECT_EQ(line->chan->digits().Size(), 1u);  // the next key is left for the next wait
}

TEST_F(Prompts, PromptPlaysToTheEndAndConsumesKeys) {
  auto played = Async([&] { return c->playWait(prompt, false); });
  Waiting();
  line->chan->Press('5');
  clock.Advance(Call::kPlayTick);
  ASSERT_TRUE(WaitFor([&] { return line->chan->digits().Size() == 0; }));
  EXPECT_EQ(played.wait_for(0s), std::future_status::timeout);
  line->chan->Drain();  // the line has played it
  while (played.wait_for(10ms) != std::future_status::ready) clock.Advance(Call::kPlayTick);
  EXPECT_EQ(played.get(), 0);
  EXPECT_EQ(line->chan->Stops(), 0);
}

TEST_F(Prompts, PromptEndsWhenTheCallerGoes) {
  auto played = Async([&] { return c->playWait(prompt, true); });
  Waiting();
  c->markGone();
  EXPECT_EQ(played.get(), 0);
  EXPECT_EQ(line->chan->queued(), prompt.size());  // the rest stays queued
}

TEST_F(Prompts, NothingToPlayReturnsAtOnce) {
  EXPECT_EQ(c->playWait({}, true), 0);
  auto other = NewCall(DirIn, std::make_shared<FakeChanLine>("L7"), "1");
  EXPECT_EQ(other->playWait(prompt, true), 0);  // the line's audio is not open
  EXPECT_EQ(other->waitDigit(5s), 0);
}

TEST_F(Prompts, WaitDigitTakesAKeyOrTimesOut) {
  auto key = Async([&] { return c->waitDigit(5s); });
  Waiting();
  line->chan->Press('3');
  EXPECT_EQ(key.get(), '3');

  auto none = Async([&] { return c->waitDigit(5s); });
  Waiting();
  clock.Advance(4999ms);
  EXPECT_EQ(none.wait_for(20ms), std::future_status::timeout);
  clock.Advance(1ms);
  EXPECT_EQ(none.get(), 0);

  auto ended = Async([&] { return c->waitDigit(5s); });
  Waiting();
  c->finish("abandoned", "");
  EXPECT_EQ(ended.get(), 0);
}

TEST_F(Prompts, DrainDropsWaitingKeys) {
  for (char k : std::string("123")) line->chan->Press(k);
  c->drainDigits();
  EXPECT_EQ(line->chan->digits().Size(), 0u);
}

TEST_F(CallTest, AgentKeysGoToTheLineWhileItIsTheAgent) {
  auto c = NewCall(DirIn, line, "555");
  const AnsweredPhone first = Answered("101");
  ASSERT_TRUE(c->connect(first.leg));
  first.leg->digit('4');
  first.leg->digit('#');
  ASSERT_TRUE(WaitFor([&] { return line->Keys() == "4#"; })) << line->Keys();

  c->setTransferring(true);
  const AnsweredPhone second = Answered("102");
  ASSERT_TRUE(c->connect(second.leg));
  first.leg->digit('1');  // no longer the agent: dropped
  second.leg->digit('2');
  ASSERT_TRUE(WaitFor([&] { return line->Keys() == "4#2"; })) << line->Keys();
  c->finish("answered", "");
}

// ---- The legs

TEST_F(CallTest, AgentHangingUpEndsTheCall) {
  auto c = NewCall(DirIn, line, "555");
  const AnsweredPhone ph = Answered("102");
  ASSERT_TRUE(c->connect(ph.leg));
  clock.Advance(3s);
  // A leg that is not the agent is ignored.
  c->legBye(Answered("103").leg);
  EXPECT_TRUE(records.Records().empty());

  Bye(ph);
  ASSERT_EQ(records.Records().size(), 1u);
  EXPECT_EQ(records.Records()[0].result, "answered");
  EXPECT_EQ(line->Hangups(), 1);
  EXPECT_EQ(log.Count("✖ Линия 1: 555 — телефон 102 положил трубку, разговор 00:03"), 1);
  EXPECT_FALSE(line->chan->HasSink());
  EXPECT_EQ(line->chan->Closes(), 1);
}

TEST_F(CallTest, DiallingPhoneCancelsItsOutgoingCall) {
  auto c = NewCall(DirOut, line, "0991234567");
  const AnsweredPhone ph = Dialling("101");
  c->setCaller(ph.leg, "101", "0991234567");
  // A CANCEL of another leg, or of an incoming call, changes nothing.
  auto in = NewCall(DirIn, std::make_shared<FakeChanLine>("L2"), "555");
  in->legCancel(ph.leg);
  c->legCancel(Dialling("102").leg);
  EXPECT_TRUE(records.Records().empty());

  pbx->handle(Request("CANCEL", ph.peer->Addr(), ph.callID, "ft1", "", 1));
  EXPECT_TRUE(Expect(*ph.peer, "INVITE", 487));
  ASSERT_EQ(records.Records().size(), 1u);
  EXPECT_EQ(records.Records()[0].result, "cancelled");
  EXPECT_EQ(records.Records()[0].ext, "101");
  EXPECT_EQ(line->Hangups(), 1);
  EXPECT_EQ(log.Count("✖ Линия 1: 0991234567 — звонок отменён"), 1);
  in->finish("missed", "");
}

TEST_F(CallTest, AgentHoldPlaysMusicToTheLine) {
  Name("555", "Пётр");
  auto c = NewCall(DirIn, line, "555");
  const AnsweredPhone ph = Answered("102");
  ASSERT_TRUE(c->connect(ph.leg));
  const Bytes voice(160, 0x55);

  c->legHold(Answered("103").leg, true);  // not the agent
  EXPECT_EQ(log.Count("⏸"), 0);
  c->legHold(ph.leg, true);
  EXPECT_EQ(log.Count("⏸ Линия 1: 555 (Пётр) на удержании"), 1);
  ph.leg->ch()->fromRTP(g711::kPCMU, voice);  // held: the line does not hear the agent
  EXPECT_TRUE(line->chan->Fed().empty());
  media->Tick();
  EXPECT_EQ(line->chan->Fed().size(), 320u);  // but the music

  c->legHold(ph.leg, false);
  EXPECT_EQ(log.Count("▶ Линия 1: 555 (Пётр) снят с удержания"), 1);
  const auto before = line->chan->Fed().size();
  ph.leg->ch()->fromRTP(g711::kPCMU, voice);
  EXPECT_EQ(line->chan->Fed().size(), before + 320);
  c->finish("answered", "");
}

TEST_F(CallTest, EngineCloseHangsUpEveryCall) {
  auto talking = NewCall(DirIn, line, "555");
  const AnsweredPhone agent = Answered("102");
  ASSERT_TRUE(talking->connect(agent.leg));
  // A device still ringing for it.
  Peer ringingPhone;
  Registration reg;
  reg.Ext = "103";
  reg.Contact = fmt::format("sip:103@{}", ringingPhone.Addr().String());
  reg.Addr = ringingPhone.Addr();
  auto ringing = pbx->newUACLeg(reg, talking);
  ASSERT_TRUE(ringing);
  talking->trackRinging(*ringing, true);

  auto l2 = std::make_shared<FakeChanLine>("L2", "Линия 2");
  auto dialling = NewCall(DirOut, l2, "0991234567");
  const AnsweredPhone caller = Dialling("101");
  dialling->setCaller(caller.leg, "101", "0991234567");

  pbx->Close();
  EXPECT_TRUE(Expect(*agent.peer, "BYE"));
  EXPECT_TRUE(Expect(*caller.peer, "INVITE", 480));
  EXPECT_TRUE((*ringing)->isEnded());
  EXPECT_EQ(line->Hangups(), 1);
  EXPECT_EQ(l2->Hangups(), 1);
  const auto got = records.Records();
  ASSERT_EQ(got.size(), 2u);
  std::map<std::string, std::string> results;
  for (const auto& r : got) results[r.line] = r.result;
  EXPECT_EQ(results["Линия 1"], "answered");
  EXPECT_EQ(results["Линия 2"], "failed");
  EXPECT_EQ(log.Count("✖ Линия 1: 555 — АТС остановлена, разговор 00:00"), 1);
  EXPECT_EQ(log.Count("✖ Линия 2: 0991234567 — АТС остановлена"), 1);
}

// ---- Live rows

TEST_F(CallTest, LiveRows) {
  Name("+37491000001", "Иван");
  auto ringing = NewCall(DirIn, line, "+37491000001");
  ringing->addPath("Все телефоны");
  ringing->trackRinging(Answered("101").leg, true);
  ringing->trackRinging(Answered("102").leg, true);
  const auto dropped = Answered("103").leg;
  ringing->trackRinging(dropped, true);
  ringing->trackRinging(dropped, false);

  clock.Advance(1s);
  auto talking = NewCall(DirOut, std::make_shared<FakeChanLine>("L2", "Линия 2"), "0991234567");
  const AnsweredPhone dialling = Answered("103");
  talking->setCaller(dialling.leg, "103", "0991234567");
  talking->setState("вызов");
  ASSERT_TRUE(talking->connect(dialling.leg));

  clock.Advance(1s);
  auto fresh = NewCall(DirIn, std::make_shared<FakeChanLine>("L3", "Линия 3"), "");

  const CallInfo one = ringing->info();
  EXPECT_EQ(one.state, "звонит 101, 102");
  EXPECT_EQ(one.exts, (base::List<std::string>{"101", "102"}));
  EXPECT_EQ(one.ext, "");
  EXPECT_EQ(one.name, "Иван");
  EXPECT_EQ(talking->info().exts, (base::List<std::string>{"103", "103"}));

  const auto rows = pbx->Calls();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, ringing->id());
  EXPECT_EQ(rows[1].id, talking->id());
  EXPECT_EQ(rows[2].id, fresh->id());
  EXPECT_EQ(rows[1].exts, (base::List<std::string>{"103"}));
  EXPECT_EQ(rows[1].state, "разговор");
  EXPECT_EQ(rows[1].ext, "103");
  EXPECT_EQ(rows[1].dir, "out");
  EXPECT_EQ(base::json::Encode(rows[2]),
            fmt::format(R"({{"id":"{}","dir":"in","number":"","name":"","line":"Линия 3","ext":"","state":"вызов",)"
                        R"("start":"2026-12-06T09:05:02Z","talk":"0001-01-01T00:00:00Z","path":null,"exts":null}})",
                        fresh->id()));
  EXPECT_EQ(base::json::Encode(rows[0]),
            fmt::format(R"({{"id":"{}","dir":"in","number":"+37491000001","name":"Иван","line":"Линия 1","ext":"",)"
                        R"("state":"звонит 101, 102","start":"2026-12-06T09:05:00Z","talk":"0001-01-01T00:00:00Z",)"
                        R"("path":["Все телефоны"],"exts":["101","102"]}})",
                        ringing->id()));

  talking->finish("answered", "");
  EXPECT_EQ(pbx->Calls().size(), 2u);
  ringing->finish("missed", "");
  fresh->finish("missed", "");
  EXPECT_TRUE(pbx->Calls().empty());
}

TEST_F(CallTest, NewCallAsksForTheNameAlsoOfAnEmptyNumber) {
  Name("", "Скрытый");
  auto c = pbx->newCall(DirIn, line, "");
  EXPECT_EQ(c->name(), "Скрытый");
  EXPECT_EQ(c->displayName(), "Скрытый");
  EXPECT_EQ(c->who(), "— (Скрытый)");
  auto plain = pbx->newCall(DirIn, line, "777");
  EXPECT_EQ(plain->displayName(), "777");
  EXPECT_EQ(plain->who(), "777");
  EXPECT_EQ(plain->info().state, "вызов");
  EXPECT_NE(c->id(), plain->id());
}


// ---- End to end with a real phone

// baresip registered as extension 101 answers by itself; the outside line is a GSM modem whose
// voice port is one end of a socket pair, the test playing the modem's caller on the other end.
// A tone the caller sends must reach the phone, and a tone the phone sends must reach the line.
class BaresipCall : public CallTest {
 protected:
  void SetUp() override {
    NeedBaresip();
    engineClock = &base::SystemClock();
    media = nullptr;  // the process's media clock, in real time
    extraHooks.CDR = records.Hook();
    Start();
  }
};

TEST_F(BaresipCall, ToneFromTheLineReachesThePhoneAndBack) {
  Baresip phone("101", "s3cret", pbx->SIPPort(), media::DTMFTone('7', 3s), true);
  ASSERT_TRUE(WaitFor([&] { return pbx->registration("101").has_value(); }, 15s)) << phone.Out();

  // The modem's voice port.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::Fd modem(sv[0]);
  auto port = std::make_shared<base::Fd>(sv[1]);
  auto gsm = std::make_shared<FakeLine>("356938035643809", "GSM-3809");
  gsm->SetVoicePort([port]() -> base::Result<base::Fd> { return std::move(*port); });
  auto c = NewCall(DirIn, gsm, "+37491000001");

  // Ringing the phone as the ringing engine does, the call owning the leg.
  std::promise<int> final;
  auto status = final.get_future();
  auto leg = pbx->newUACLeg(*pbx->registration("101"), c);
  ASSERT_TRUE(leg) << leg.error().Message();
  (*leg)->onFinal = [&final, once = std::make_shared<std::once_flag>()](const std::shared_ptr<Leg>&, int s) {
    std::call_once(*once, [&] { final.set_value(s); });
  };
  c->trackRinging(*leg, true);
  (*leg)->sendInvite("+37491000001", "");
  ASSERT_EQ(status.wait_for(15s), std::future_status::ready) << phone.Out();
  ASSERT_EQ(status.get(), 200);
  c->trackRinging(*leg, false);
  ASSERT_TRUE(c->connect(*leg));
  EXPECT_EQ(gsm->Answers(), 1);

  // The caller speaks into the modem in real time, while the test reads what the modem is
  // given to play.
  std::atomic<bool> stop{false};
  std::mutex heardMu;
  Bytes onLine;
  std::thread reader([&] {
    std::uint8_t buf[4096];
    while (!stop) {
      pollfd p{modem.Get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(modem.Get(), buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard g(heardMu);
      onLine.insert(onLine.end(), buf, buf + n);
    }
  });
  std::thread caller([&] {
    const auto tone = media::DTMFTone('1', 2s);
    auto next = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < tone.size() && !stop; at += 320) {
      next += 20ms;
      std::this_thread::sleep_until(next);
      if (::write(modem.Get(), tone.data() + at, 320) != 320) break;
    }
  });
  const bool phoneHeard = WaitFor([&] { return Keys(phone.Heard()).find('1') != std::string::npos; }, 15s);
  const bool lineHeard = WaitFor(
      [&] {
        std::lock_guard g(heardMu);
        return Keys(onLine).find('7') != std::string::npos;
      },
      15s);
  stop = true;
  caller.join();
  reader.join();
  EXPECT_TRUE(phoneHeard) << phone.Out();
  EXPECT_TRUE(lineHeard);

  c->hangupAll("тест окончен");
  const auto got = records.Records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].result, "answered");
  EXPECT_EQ(got[0].ext, "101");
  EXPECT_EQ(gsm->Hangups(), 1);
}

}  // namespace
}  // namespace orbalt::pbx::testing
