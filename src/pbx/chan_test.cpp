#include "pbx/chan.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav.h"
#include "base/testutil/process.h"
#include "base/testutil/temp_dir.h"
#include "g711/g711.h"
#include "media/tones.h"
#include "pbx/conference.h"
#include "rtp/loop.h"

namespace orbalt::pbx {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFrame = 320;
// RTP ports of these tests: the engine tests' range of this program (test programs run side by
// side), below the kernel's ephemeral ports, which any program's sockets may get. A port
// another program holds is skipped by the pool.
const int kPortMin = testutil::ClaimPortRange(20000, 50, 200);
const int kPortMax = kPortMin + 198;

Bytes ramp(std::size_t n, int from = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
  return b;
}

// `n` bytes of one 16-bit sample value repeated.
Bytes level(std::size_t n, int value) {
  Bytes b(n);
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    b[i] = static_cast<std::uint8_t>(value & 0xFF);
    b[i + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
  }
  return b;
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// What a frame of PCM sounds like after it went through the codec of `pt` once.
Bytes through(int pt, const Bytes& pcm) { return g711::Decode(pt, g711::Encode(pt, pcm)); }

struct Packet {
  int pt = -1;
  Bytes payload;
};

// The phone's end of a media stream: a UDP socket on loopback. Loopback delivers a datagram
// before sendto returns, so whatever a tick of the media clock sent is waiting when Tick
// returns, and reading without waiting tells exactly what was sent.
class Phone {
 public:
  Phone() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in sa = base::Addr{0x7F000001, 0}.Sockaddr();
    EXPECT_EQ(::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
    addr_ = base::Addr::From(sa);
  }
  const base::Addr& Addr() const { return addr_; }

  // One RTP packet to the engine's port.
  void Send(int port, int pt, const Bytes& payload) {
    Bytes pkt(12);
    pkt[0] = 0x80;
    pkt[1] = static_cast<std::uint8_t>(pt);
    pkt[2] = static_cast<std::uint8_t>(seq_ >> 8);
    pkt[3] = static_cast<std::uint8_t>(seq_);
    ++seq_;
    pkt.insert(pkt.end(), payload.begin(), payload.end());
    const sockaddr_in sa = base::Addr{0x7F000001, static_cast<std::uint16_t>(port)}.Sockaddr();
    ASSERT_EQ(::sendto(fd_.Get(), pkt.data(), pkt.size(), 0,
                       reinterpret_cast<const sockaddr*>(&sa), sizeof sa),
              static_cast<ssize_t>(pkt.size()));
  }
  // Every packet waiting now, oldest first.
  std::vector<Packet> Take() {
    std::vector<Packet> out;
    std::uint8_t buf[2048];
    for (ssize_t n; (n = ::recv(fd_.Get(), buf, sizeof buf, 0)) >= 12;) {
      out.push_back({buf[1] & 0x7F, Bytes(buf + 12, buf + n)});
    }
    return out;
  }
  // The audio of every packet waiting now, one frame per packet.
  std::vector<Bytes> Heard() {
    std::vector<Bytes> out;
    for (auto& p : Take()) out.push_back(g711::Decode(p.pt, p.payload));
    return out;
  }

 private:
  base::Fd fd_;
  base::Addr addr_;
  std::uint16_t seq_ = 1;
};

// The media of one SIP leg as the leg wires it: an RTP session whose packets go to the
// channel, and the phone at the far end.
struct Side {
  std::shared_ptr<rtp::Session> rtp;
  std::shared_ptr<sipChan> chan;
  Phone phone;
  std::shared_ptr<std::atomic<int>> delivered = std::make_shared<std::atomic<int>>(0);

  // A side that got no port has no channel, and the failure is fatal: a fixture holding it
  // runs no test body, and a test that made it stops on its ASSERT_TRUE(side.chan).
  Side(rtp::Ports& ports, const std::shared_ptr<media::MediaClock>& clock, int pt = 0) { open(ports, clock, pt); }
  void open(rtp::Ports& ports, const std::shared_ptr<media::MediaClock>& clock, int pt) {
    auto s = ports.Listen("127.0.0.1");
    ASSERT_TRUE(s) << s.error().Message();
    rtp = *s;
    chan = newSIPChan(rtp, clock);
    chan->setPT(pt);
    rtp->OnPacket = [c = std::weak_ptr(chan), n = delivered](int pt, std::span<const std::uint8_t> payload) {
      if (auto ch = c.lock()) ch->fromRTP(pt, payload);
      ++*n;
    };
    rtp->SetRemote(phone.Addr());
    ASSERT_TRUE(rtp->Start());
  }
  ~Side() {
    if (chan) chan->halt();
    if (rtp) rtp->Close();
  }
  // The phone says `pcm` (one frame) in the channel's codec, and the channel has handed it on
  // when this returns.
  void Say(const Bytes& pcm) { SayCodes(g711::Encode(chan->pt(), pcm)); }
  // The same with the codes as they go on the wire, any number of them.
  void SayCodes(const Bytes& codes) {
    const int want = delivered->load() + 1;
    phone.Send(rtp->Port(), chan->pt(), codes);
    ASSERT_TRUE(testutil::Eventually([&] { return delivered->load() >= want; }));
  }
};

class Media : public ::testing::Test {
 protected:
  Media() {
    auto l = rtp::IOLoop::New();
    if (l) loop = *l;
    // Made in any case: the sides of a fixture take their ports from it.
    ports = rtp::NewPorts(kPortMin, kPortMax, loop);
    if (!l) ADD_FAILURE() << l.error().Message();
  }

  std::shared_ptr<rtp::IOLoop> loop;
  std::shared_ptr<rtp::Ports> ports;
  std::shared_ptr<media::MediaClock> clock = media::MediaClock::Manual();
};

// A channel that records what is done to it, for the code that drives channels.
class FakeChan : public channel {
 public:
  struct Event {
    std::string what;
    Bytes pcm;
  };

  DigitChan& digits() override { return dig_; }
  void feed(Frame pcm) override {
    level += pcm.size();
    events.TrySend({"feed", Bytes(pcm.begin(), pcm.end())});
  }
  void play(Frame pcm) override {
    level += pcm.size();
    events.TrySend({"play", Bytes(pcm.begin(), pcm.end())});
  }
  std::size_t queued() override {
    const std::size_t n = level.load();  // read before telling: the test may change it then
    events.TrySend({"queued", {}});
    return n;
  }
  void setSink(Sink sink) override {
    std::lock_guard g(mu_);
    sink_ = std::move(sink);
  }
  void stopPlay() override {
    level = 0;
    events.TrySend({"stopPlay", {}});
  }

  Sink CurrentSink() {
    std::lock_guard g(mu_);
    return sink_;
  }
  // The next thing done to the channel, waiting up to 5 s for it.
  Event Next() {
    auto e = events.Recv(std::chrono::steady_clock::now() + 5s);
    EXPECT_TRUE(e) << "nothing was done to the channel";
    return e ? *e : Event{};
  }

  std::atomic<std::size_t> level{0};  // what queued reports
  base::Chan<Event> events{10000};

 private:
  DigitChan dig_{kDigitQueue};
  std::mutex mu_;
  Sink sink_;
};

// The first sample of 16-bit PCM.
int firstSample(const Bytes& pcm) { return static_cast<std::int16_t>(pcm[0] | pcm[1] << 8); }

// ---- SIP channels

using SIPChan = Media;

TEST_F(SIPChan, SilenceEveryTickAfterRunAndNothingBefore) {
  Side s(*ports, clock);
  ASSERT_TRUE(s.chan);
  clock->Tick();
  clock->Tick();
  EXPECT_TRUE(s.phone.Take().empty());

  s.chan->run();
  s.chan->run();  // a second run starts no second sender
  const Bytes silence(kFrame, 0);
  for (const int pt : {g711::kPCMU, g711::kPCMA, g711::kPCMU}) {
    s.chan->setPT(pt);
    clock->Tick();
    const auto got = s.phone.Take();
    ASSERT_EQ(got.size(), 1u) << "payload type " << pt;
    EXPECT_EQ(got[0].pt, pt);
    EXPECT_EQ(got[0].payload, g711::Encode(pt, silence));
  }

  s.chan->halt();
  s.chan->play(ramp(kFrame));
  clock->Tick();
  s.chan->run();  // never again after halt
  clock->Tick();
  EXPECT_TRUE(s.phone.Take().empty());
}

TEST_F(SIPChan, DroppedWhileItsSenderTicksItLeavesTheClockFirst) {
  // The clock reaches the channel by a plain pointer: when the last reference goes, on any
  // thread and without a halt, the sender leaves the clock (waiting for a tick under way)
  // before anything of the channel goes. Under the sanitizers a tick touching a channel that
  // went would show.
  auto real = media::MediaClock::New();
  for (int i = 0; i < 20; ++i) {
    Side s(*ports, real);
    ASSERT_TRUE(s.chan);
    s.chan->run();
    ASSERT_TRUE(testutil::Eventually([&] { return !s.phone.Take().empty(); }));
    s.chan.reset();
  }
}

TEST_F(SIPChan, AudioQueuedBeforeRunIsSentAfterIt) {
  Side s(*ports, clock);
  ASSERT_TRUE(s.chan);
  const Bytes audio = level(100, 3000);
  s.chan->play(audio);
  clock->Tick();
  EXPECT_TRUE(s.phone.Take().empty());
  EXPECT_EQ(s.chan->queued(), 100u);

  s.chan->run();
  clock->Tick();
  clock->Tick();
  const auto got = s.phone.Take();
  ASSERT_EQ(got.size(), 2u);
  Bytes first = audio;
  first.resize(kFrame, 0);  // the short tail is padded with silence
  EXPECT_EQ(got[0].payload, g711::Encode(g711::kPCMU, first));
  EXPECT_EQ(got[1].payload, g711::Encode(g711::kPCMU, Bytes(kFrame, 0)));
  EXPECT_EQ(s.chan->queued(), 0u);
}

// Live audio keeps at most 2560 bytes, dropping the oldest in whole samples.
TEST_F(SIPChan, FeedKeepsTheNewestAudio) {
  struct Case {
    std::vector<std::size_t> feeds;
    std::size_t kept;
  };
  const Case cases[] = {
      {{3000}, 2560}, {{2561}, 2559}, {{2560}, 2560}, {{2000, 1000}, 2560}, {{320, 320}, 640},
  };
  for (const auto& c : cases) {
    Side s(*ports, clock);
    ASSERT_TRUE(s.chan);
    Bytes all;
    for (const std::size_t n : c.feeds) {
      const Bytes part = ramp(n, static_cast<int>(all.size()) + 1);
      s.chan->feed(part);
      all.insert(all.end(), part.begin(), part.end());
    }
    ASSERT_EQ(s.chan->queued(), c.kept) << all.size();
    // What is sent is the newest audio, starting on a sample boundary of what was fed.
    Bytes want(all.end() - static_cast<std::ptrdiff_t>(c.kept), all.end());
    want.resize((want.size() + kFrame - 1) / kFrame * kFrame, 0);
    s.chan->run();
    Bytes sent;
    for (std::size_t i = 0; i < want.size() / kFrame; ++i) {
      clock->Tick();
      for (auto& p : s.phone.Take()) sent.insert(sent.end(), p.payload.begin(), p.payload.end());
    }
    EXPECT_EQ(sent, g711::Encode(g711::kPCMU, want)) << all.size();
    EXPECT_EQ(s.chan->queued(), 0u);
  }
}

TEST_F(SIPChan, PlayQueuesEverythingAndStopPlayDropsIt) {
  Side s(*ports, clock);
  ASSERT_TRUE(s.chan);
  const Bytes tenSeconds = ramp(160000);
  s.chan->play(tenSeconds);
  EXPECT_EQ(s.chan->queued(), 160000u);
  s.chan->run();
  clock->Tick();
  EXPECT_EQ(s.chan->queued(), 160000u - kFrame);
  s.chan->stopPlay();
  EXPECT_EQ(s.chan->queued(), 0u);
  clock->Tick();
  const auto got = s.phone.Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, g711::Encode(g711::kPCMU, slice(tenSeconds, 0, kFrame)));
  EXPECT_EQ(got[1].payload, g711::Encode(g711::kPCMU, Bytes(kFrame, 0)));
}

TEST_F(SIPChan, ReceivedAudioIsDecodedToTheSink) {
  Side s(*ports, clock);
  ASSERT_TRUE(s.chan);
  std::mutex mu;
  std::vector<Bytes> heard;
  s.chan->setSink([&](Frame f) {
    std::lock_guard g(mu);
    heard.emplace_back(f.begin(), f.end());
  });
  const Bytes codes = ramp(160);
  struct Case {
    int pt;
    bool delivered;
  };
  for (const Case c : {Case{g711::kPCMU, true}, Case{g711::kPCMA, true}, Case{18, false},
                       Case{101, false}}) {
    {
      std::lock_guard g(mu);
      heard.clear();
    }
    // Over the leg's real session, as the phone sends it.
    const int want = s.delivered->load() + 1;
    s.phone.Send(s.rtp->Port(), c.pt, codes);
    ASSERT_TRUE(testutil::Eventually([&] { return s.delivered->load() >= want; }));
    std::lock_guard g(mu);
    if (c.delivered) {
      ASSERT_EQ(heard.size(), 1u) << c.pt;
      EXPECT_EQ(heard[0], g711::Decode(c.pt, codes)) << c.pt;
      EXPECT_EQ(heard[0].size(), 320u);
    } else {
      EXPECT_TRUE(heard.empty()) << c.pt;
    }
  }

  // The newest sink wins, and an empty one switches delivery off.
  int second = 0;
  s.chan->setSink([&](Frame) { ++second; });
  s.chan->fromRTP(g711::kPCMA, codes);
  EXPECT_EQ(second, 1);
  s.chan->setSink({});
  s.chan->fromRTP(g711::kPCMA, codes);
  EXPECT_EQ(second, 1);
  std::lock_guard g(mu);
  EXPECT_TRUE(heard.empty());
}

TEST_F(SIPChan, KeysBeyondThirtyTwoAreDropped) {
  Side s(*ports, clock);
  ASSERT_TRUE(s.chan);
  const std::string keys = "0123456789*#ABCD0123456789*#ABCD";
  ASSERT_EQ(keys.size(), 32u);
  for (const char k : keys) EXPECT_TRUE(s.chan->digit(k));
  EXPECT_FALSE(s.chan->digit('5'));
  std::string got;
  while (auto k = s.chan->digits().TryRecv()) got.push_back(*k);
  EXPECT_EQ(got, keys);
  EXPECT_TRUE(s.chan->digit('7'));  // room again once read
}

TEST_F(SIPChan, TrunkChannelIsTheLegsChannelAndItsCloseDoesNothing) {
  Side s(*ports, clock);
  ASSERT_TRUE(s.chan);
  auto tc = std::make_shared<trunkChan>(s.chan);
  std::shared_ptr<lineChan> line = tc;
  EXPECT_EQ(&line->digits(), &s.chan->digits());
  line->play(ramp(1000));
  line->feed(ramp(3000));
  EXPECT_EQ(s.chan->queued(), 2560u);
  line->stopPlay();
  EXPECT_EQ(line->queued(), 0u);
  int heard = 0;
  line->setSink([&](Frame) { ++heard; });
  s.chan->fromRTP(g711::kPCMU, ramp(160));
  EXPECT_EQ(heard, 1);

  line->close();
  line->close();
  line->play(level(kFrame, 1000));
  s.chan->run();
  clock->Tick();
  const auto got = s.phone.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, g711::Encode(g711::kPCMU, level(kFrame, 1000)));
}

// ---- Bridges

// Two SIP legs bridged: A speaks mu-law, B A-law; a recorder and hold music on the same
// manual clock. The recorder's mix, the hold music and the two senders were added to the clock
// in that order, so within a tick a frame of music is queued before the held party's sender
// takes it.
class Bridge : public Media {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.chan && b.chan);
    auto r = media::NewRecorder(dir / "call.wav", clock);
    ASSERT_TRUE(r) << r.error().Message();
    rec = *r;
    br = newBridge(a.chan, b.chan, rec, music, clock);
    a.chan->run();
    b.chan->run();
  }
  ~Bridge() override {
    if (br) br->detach();
    if (rec) rec->Close();
  }
  // The music frame number `i` of the stream one side hears.
  Bytes MusicFrame(std::size_t i) const {
    Bytes f(kFrame);
    for (std::size_t j = 0; j < kFrame; ++j) f[j] = (*music)[(i * kFrame + j) % music->size()];
    return f;
  }
  // The recording so far (closes the recorder).
  Bytes Recording() {
    EXPECT_FALSE(rec->Close().err);
    auto wav = audio::ReadWAV(dir / "call.wav");
    EXPECT_TRUE(wav) << wav.error().Message();
    return wav ? *wav : Bytes{};
  }

  testutil::TempDir tdir;
  std::filesystem::path dir = tdir.Path();
  Side a{*ports, clock, g711::kPCMU};
  Side b{*ports, clock, g711::kPCMA};
  // 1000 bytes: not a whole number of frames, so frames of music wrap around inside.
  std::shared_ptr<const PCM> music = std::make_shared<const PCM>(ramp(1000, 7));
  std::shared_ptr<media::Recorder> rec;
  std::shared_ptr<bridge> br;
};

TEST_F(Bridge, FramesCrossBothWaysAndTheRecorderHearsBoth) {
  const Bytes x = level(kFrame, 1000), y = level(kFrame, -2000);
  a.Say(x);
  b.Say(y);
  clock->Tick();
  const Bytes xAtB = through(g711::kPCMA, through(g711::kPCMU, x));
  const Bytes yAtA = through(g711::kPCMU, through(g711::kPCMA, y));
  EXPECT_EQ(b.phone.Heard(), std::vector<Bytes>{xAtB});
  EXPECT_EQ(a.phone.Heard(), std::vector<Bytes>{yAtA});

  // The recording mixes what each side said, as the bridge received it.
  EXPECT_EQ(Recording(), level(kFrame, firstSample(through(g711::kPCMU, x)) +
                                           firstSample(through(g711::kPCMA, y))));
}

TEST_F(Bridge, PlayingBeforeTheBridgeIsDiscarded) {
  // A fresh pair: the fixture's bridge already stopped what its channels played.
  Side c(*ports, clock), d(*ports, clock);
  ASSERT_TRUE(c.chan && d.chan);
  c.chan->play(ramp(8000));
  d.chan->play(ramp(8000));
  auto other = newBridge(c.chan, d.chan, nullptr, nullptr, clock);
  EXPECT_EQ(c.chan->queued(), 0u);
  EXPECT_EQ(d.chan->queued(), 0u);
  other->detach();
}

TEST_F(Bridge, HoldMusicReplacesTheHeldSideAndResumesWhereItStopped) {
  const Bytes x = level(kFrame, 1000), y = level(kFrame, -2000);
  // B holds: A hears music instead of B, B still hears A, the recorder still hears both.
  br->holdB = true;
  a.Say(x);
  b.Say(y);
  clock->Tick();
  clock->Tick();
  clock->Tick();
  const auto music = [&](std::size_t i) { return through(g711::kPCMU, MusicFrame(i)); };
  EXPECT_EQ(a.phone.Heard(), (std::vector<Bytes>{music(0), music(1), music(2)}));
  const auto bHeard = b.phone.Heard();
  ASSERT_EQ(bHeard.size(), 3u);
  EXPECT_EQ(bHeard[0], through(g711::kPCMA, through(g711::kPCMU, x)));

  // Back from hold: B's audio reaches A again, no music.
  br->holdB = false;
  b.Say(y);
  clock->Tick();
  EXPECT_EQ(a.phone.Heard(), std::vector<Bytes>{through(g711::kPCMU, through(g711::kPCMA, y))});
  b.phone.Take();

  // The next hold goes on with the fourth frame of music; both sides may hold at once, each
  // hearing its own stream of music.
  br->holdB = true;
  br->holdA = true;
  a.Say(x);  // A holds: not for B
  clock->Tick();
  clock->Tick();
  EXPECT_EQ(a.phone.Heard(), (std::vector<Bytes>{music(3), music(4)}));
  EXPECT_EQ(b.phone.Heard(), (std::vector<Bytes>{through(g711::kPCMA, MusicFrame(0)),
                                                 through(g711::kPCMA, MusicFrame(1))}));

  // The recording holds x + y, then y alone, then x alone: hold never hides a side from it.
  const int xs = firstSample(through(g711::kPCMU, x));
  const int ys = firstSample(through(g711::kPCMA, y));
  Bytes want = level(kFrame, xs + ys);
  for (const int v : {ys, xs}) {
    const Bytes f = level(kFrame, v);
    want.insert(want.end(), f.begin(), f.end());
  }
  EXPECT_EQ(Recording(), want);
}

TEST_F(Bridge, WithoutMusicTheHeldPartyHearsSilence) {
  Side c(*ports, clock), d(*ports, clock);
  ASSERT_TRUE(c.chan && d.chan);
  auto quiet = newBridge(c.chan, d.chan, nullptr, std::make_shared<const PCM>(), clock);
  c.chan->run();
  quiet->holdB = true;
  d.Say(level(kFrame, 500));
  clock->Tick();
  EXPECT_EQ(c.phone.Heard(), std::vector<Bytes>{Bytes(kFrame, 0)});
  quiet->detach();
}

TEST_F(Bridge, DetachActsOnceAndLaterFramesAreDropped) {
  br->detach();
  const Bytes x = level(kFrame, 1000);
  a.Say(x);
  b.Say(x);
  br->holdA = true;  // no music either once detached
  clock->Tick();
  EXPECT_EQ(a.phone.Heard(), std::vector<Bytes>{Bytes(kFrame, 0)});
  EXPECT_EQ(b.phone.Heard(), std::vector<Bytes>{through(g711::kPCMA, Bytes(kFrame, 0))});

  // A new bridge over the same channels is not undone by the old one detaching again.
  auto next = newBridge(a.chan, b.chan, nullptr, nullptr, clock);
  br->detach();
  a.Say(x);
  clock->Tick();
  EXPECT_EQ(b.phone.Heard(), std::vector<Bytes>{through(g711::kPCMA, through(g711::kPCMU, x))});
  next->detach();
  EXPECT_EQ(Recording(), Bytes{});
}

// The decision the sinks are built on: a sink may still run once after its bridge was
// detached and dropped, and whatever it touches is still there.
TEST_F(Bridge, ASinkRunningAfterDetachStillFindsWhatItTouches) {
  auto side = std::make_shared<FakeChan>();
  auto other = newSIPChan(nullptr, clock);  // never sends: only its queue is looked at
  auto temp = newBridge(side, other, rec, nullptr, clock);
  // What the delivering task holds while the bridge goes away under it.
  const Sink running = side->CurrentSink();
  ASSERT_TRUE(running);
  temp->detach();
  temp.reset();
  EXPECT_FALSE(side->CurrentSink());
  std::weak_ptr<sipChan> gone = other;
  other.reset();
  running(level(kFrame, 1000));
  ASSERT_FALSE(gone.expired());
  EXPECT_EQ(gone.lock()->queued(), kFrame);
}

// ---- Codes passed through a bridge

// The same call twice on one clock, in the codec of the parameter: `pass` bridged as two SIP
// legs without a recorder are (the codes pass through while nothing needs PCM), `ref` with a
// recorder, which keeps it on PCM throughout. Whatever is done to one is done to the other, and
// each party must receive the very same bytes from both.
class PassThrough : public Media, public ::testing::WithParamInterface<int> {
 protected:
  struct Call {
    std::unique_ptr<Side> a, b;
    std::shared_ptr<media::Recorder> rec;
    std::shared_ptr<bridge> br;
  };

  void SetUp() override {
    for (Call* c : {&pass, &ref}) {
      c->a = std::make_unique<Side>(*ports, clock, GetParam());
      c->b = std::make_unique<Side>(*ports, clock, GetParam());
      ASSERT_TRUE(c->a->chan && c->b->chan);
    }
    auto r = media::NewRecorder(tdir.Path() / "ref.wav", clock);
    ASSERT_TRUE(r) << r.error().Message();
    ref.rec = *r;
    for (Call* c : {&pass, &ref}) c->br = newBridge(c->a->chan, c->b->chan, c->rec, music, clock);
    for (Call* c : {&pass, &ref}) {
      c->a->chan->run();
      c->b->chan->run();
    }
  }
  ~PassThrough() override {
    for (Call* c : {&pass, &ref}) {
      if (c->br) c->br->detach();
      if (c->rec) c->rec->Close();
    }
  }

  // A's (or B's) phone sends the same codes on both calls.
  void Say(bool fromA, const Bytes& codes) {
    for (Call* c : {&pass, &ref}) (fromA ? c->a : c->b)->SayCodes(codes);
  }
  // One tick; both parties of both calls then received the same bytes, which are returned as
  // B's and A's payloads of the pass-through call.
  std::pair<std::vector<Bytes>, std::vector<Bytes>> Tick() {
    clock->Tick();
    std::vector<Bytes> got[2][2];
    for (int i = 0; i < 2; ++i) {
      Call& c = i == 0 ? pass : ref;
      for (auto& p : c.b->phone.Take()) got[i][0].push_back(p.payload);
      for (auto& p : c.a->phone.Take()) got[i][1].push_back(p.payload);
    }
    EXPECT_EQ(got[0][0], got[1][0]) << "B heard otherwise than through PCM";
    EXPECT_EQ(got[0][1], got[1][1]) << "A heard otherwise than through PCM";
    EXPECT_FALSE(ref.a->chan->passing() || ref.b->chan->passing()) << "a recorded call passed codes";
    return {got[0][0], got[0][1]};
  }
  // `n` codes counting up from `from` (every code once in 256).
  static Bytes codes(std::size_t n, int from) { return ramp(n, from); }
  Bytes Coded(const Bytes& pcm) const { return g711::Encode(GetParam(), pcm); }
  // What the PCM path makes of codes received: decoded and encoded again.
  Bytes Again(const Bytes& c) const { return Coded(g711::Decode(GetParam(), c)); }
  Bytes MusicFrame(std::size_t i) const {
    Bytes f(kFrame);
    for (std::size_t j = 0; j < kFrame; ++j) f[j] = (*music)[(i * kFrame + j) % music->size()];
    return f;
  }

  testutil::TempDir tdir;
  std::shared_ptr<const PCM> music = std::make_shared<const PCM>(ramp(1000, 7));
  Call pass, ref;
};

INSTANTIATE_TEST_SUITE_P(Codecs, PassThrough, ::testing::Values(g711::kPCMU, g711::kPCMA),
                         [](const auto& info) { return info.param == g711::kPCMA ? "ALaw" : "MuLaw"; });

TEST_P(PassThrough, EveryCodeAndPacketSizeIsSentAsThePCMPathSendsIt) {
  // Every code, in packets of a frame, half a frame, a frame and a half and odd sizes, then
  // ticks with nothing queued (short frames filled with silence).
  int from = 0;
  for (const std::size_t n : {160u, 160u, 80u, 240u, 100u, 17u}) {
    const Bytes c = codes(n, from);
    from += static_cast<int>(n);
    Say(true, c);
    Say(false, c);
    EXPECT_TRUE(pass.b->chan->passing());
    EXPECT_TRUE(pass.a->chan->passing());
    const auto [atB, atA] = Tick();
    ASSERT_EQ(atB.size(), 1u);
    EXPECT_EQ(atB[0].size(), 160u);
  }
  const Bytes first = codes(160, 0);
  Tick();
  Tick();
  const auto [silB, silA] = Tick();
  EXPECT_EQ(silB, std::vector<Bytes>{Coded(Bytes(kFrame, 0))});
  // More than the queue holds, at once: the oldest go, as feed drops them.
  for (int i = 0; i < 12; ++i) Say(true, codes(150, 3 * i));
  for (int i = 0; i < 10; ++i) Tick();
  // And the first frame, checked on its own: the codes as decoding and encoding leave them.
  Say(true, first);
  const auto [atB, atA] = Tick();
  EXPECT_EQ(atB, std::vector<Bytes>{Again(first)});
}

TEST_P(PassThrough, HoldMusicTakesOverFromTheNextTickAndPassingResumesAfterIt) {
  const Bytes x1 = Coded(level(kFrame, 1000)), x2 = Coded(level(kFrame, -3000));
  Say(true, x1);
  Say(true, x2);
  ASSERT_TRUE(pass.b->chan->passing());
  for (Call* c : {&pass, &ref}) c->br->holdA = true;
  // What A said before the hold is heard first, whole, then the music.
  std::vector<Bytes> heard;
  for (int i = 0; i < 4; ++i) {
    Say(true, Coded(level(kFrame, 77)));  // A holds: not for B
    Say(false, Coded(level(kFrame, 55)));
    auto [atB, atA] = Tick();
    heard.insert(heard.end(), atB.begin(), atB.end());
    EXPECT_FALSE(pass.b->chan->passing());
  }
  EXPECT_EQ(heard, (std::vector<Bytes>{Again(x1), Again(x2), Coded(MusicFrame(0)), Coded(MusicFrame(1))}));
  // Back from hold: the music queued is heard out, then A again, passed through.
  for (Call* c : {&pass, &ref}) c->br->holdA = false;
  const Bytes y = Coded(level(kFrame, 2500));
  Say(true, y);
  EXPECT_TRUE(pass.b->chan->passing());
  heard.clear();
  for (int i = 0; i < 6; ++i) {
    auto [atB, atA] = Tick();
    heard.insert(heard.end(), atB.begin(), atB.end());
  }
  ASSERT_EQ(heard.size(), 6u);
  EXPECT_NE(std::find(heard.begin(), heard.end(), Again(y)), heard.end());
}

// The mixer starts each party afresh (it drops what was queued, codes or PCM alike) and feeds
// PCM from then on.
TEST_P(PassThrough, AConferenceTakingTheCallOverHearsTheSameAsFromPCM) {
  const Bytes x1 = Coded(level(kFrame, 1000)), x2 = Coded(level(kFrame, -3000));
  Say(true, x1);
  Say(true, x2);
  ASSERT_TRUE(pass.b->chan->passing());
  std::shared_ptr<conference> confs[2];
  std::vector<std::shared_ptr<confPart>> parts;
  for (int i = 0; i < 2; ++i) {
    Call& c = i == 0 ? pass : ref;
    c.br->detach();
    confs[i] = newConference(nullptr, clock);
    for (Side* s : {c.a.get(), c.b.get()}) {
      auto part = std::make_shared<confPart>();
      part->ch = s->chan;
      part->agent = s == c.b.get();
      // The mixer tells parties by their legs only: any distinct pointer stands for one.
      if (s == c.b.get()) part->leg = std::shared_ptr<Leg>(std::shared_ptr<Leg>{}, reinterpret_cast<Leg*>(part.get()));
      ASSERT_TRUE(confs[i]->add(part));
      parts.push_back(part);
    }
  }
  std::vector<Bytes> heard;
  for (int i = 1; i <= 5; ++i) {
    Say(true, Coded(level(kFrame, 100 * i)));
    Say(false, Coded(level(kFrame, -100 * i)));
    auto [atB, atA] = Tick();
    heard.insert(heard.end(), atB.begin(), atB.end());
  }
  EXPECT_FALSE(pass.b->chan->passing());
  // The agent hears the line: each frame A said, mixed alone.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_NE(std::find(heard.begin(), heard.end(), Coded(level(kFrame, 100 * i))), heard.end()) << i;
  }
  for (auto& c : confs) c->close();
}

TEST_P(PassThrough, ARecordingBridgeMidCallGetsTheSameRecording) {
  Say(true, Coded(level(kFrame, 1000)));
  Tick();
  // The call is bridged anew with a recorder, as connecting a recorded leg does; each call's
  // new recording must be the same.
  std::shared_ptr<media::Recorder> recs[2];
  for (int i = 0; i < 2; ++i) {
    Call& c = i == 0 ? pass : ref;
    c.br->detach();
    auto r = media::NewRecorder(tdir.Path() / (i == 0 ? "pass2.wav" : "ref2.wav"), clock);
    ASSERT_TRUE(r) << r.error().Message();
    recs[i] = *r;
    c.br = newBridge(c.a->chan, c.b->chan, recs[i], music, clock);
  }
  for (int i = 1; i <= 5; ++i) {
    Say(true, Coded(level(kFrame, 300 * i)));
    Say(false, Coded(level(kFrame, -200 * i)));
    EXPECT_FALSE(pass.b->chan->passing());
    Tick();
  }
  for (auto& r : recs) ASSERT_FALSE(r->Close().err);
  auto p = audio::ReadWAV(tdir.Path() / "pass2.wav"), r = audio::ReadWAV(tdir.Path() / "ref2.wav");
  ASSERT_TRUE(p && r);
  EXPECT_FALSE(p->empty());
  EXPECT_EQ(*p, *r);
}

TEST_P(PassThrough, APayloadTypeChangeMidCallSendsTheQueuedAudioInTheNewCodec) {
  const int other = GetParam() == g711::kPCMA ? g711::kPCMU : g711::kPCMA;
  const Bytes x = Coded(level(kFrame, 1234));
  Say(true, x);
  Say(true, x);
  ASSERT_TRUE(pass.b->chan->passing());
  for (Call* c : {&pass, &ref}) c->b->chan->setPT(other);
  const auto [atB, atA] = Tick();
  EXPECT_EQ(atB, std::vector<Bytes>{g711::Encode(other, g711::Decode(GetParam(), x))});
  EXPECT_FALSE(pass.b->chan->passing());
  // A's codes are no longer B's: they are decoded from now on.
  Say(true, x);
  EXPECT_FALSE(pass.b->chan->passing());
  Tick();
  Tick();
}

TEST_F(SIPChan, LegsOfDifferentCodecsNeverPassCodes) {
  Side a(*ports, clock, g711::kPCMU), b(*ports, clock, g711::kPCMA);
  ASSERT_TRUE(a.chan && b.chan);
  auto br = newBridge(a.chan, b.chan, nullptr, nullptr, clock);
  b.chan->run();
  const Bytes x = level(kFrame, 1000);
  a.Say(x);
  EXPECT_FALSE(b.chan->passing());
  clock->Tick();
  EXPECT_EQ(b.phone.Heard(), std::vector<Bytes>{through(g711::kPCMA, through(g711::kPCMU, x))});
  // Nor does a channel take codes other than its own.
  EXPECT_FALSE(b.chan->feedCoded(g711::kPCMU, g711::Encode(g711::kPCMU, x)));
  br->detach();
}

// ---- GSM channels

// A GSM modem as the engine sees it, its voice port one end of a socket pair; the test plays
// the modem on the other end.
class Modem : public Line {
 public:
  Modem() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    far.Reset(sv[0]);
    port.Reset(sv[1]);
  }
  base::Result<> Answer() override { return {}; }
  base::Result<> Dial(std::string_view) override { return {}; }
  base::Result<> Hangup() override {
    ++hangups;
    return {};
  }
  std::string ID() const override { return "356938035643809"; }
  std::string Name() const override { return "GSM-3809"; }
  base::Result<base::Fd> OpenVoicePort() override {
    ++opens;
    if (!port.Valid()) return base::Fail("голосовой порт модема не найден");
    return std::move(port);
  }
  base::Result<> SendDTMF(char) override { return {}; }
  base::Result<> StartVoiceStream() override {
    ++starts;
    if (!startErr.empty()) return base::Fail(startErr);
    return {};
  }
  bool Usable() override { return true; }

  // What the modem sends into the port.
  void Write(const Bytes& b) {
    std::size_t done = 0;
    while (done < b.size()) {
      const ssize_t n = ::write(far.Get(), b.data() + done, b.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  // `n` bytes the port played, waiting up to 5 s for them; fewer when the port closed.
  Bytes Read(std::size_t n) {
    Bytes out;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      pollfd p{far.Get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      std::uint8_t buf[4096];
      const ssize_t got = ::read(far.Get(), buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }

  base::Fd far, port;
  std::string startErr;
  std::atomic<int> opens{0}, starts{0}, hangups{0};
};

// Collects what a sink receives, from whatever task delivers it.
struct Listener {
  std::mutex mu;
  Bytes bytes;
  int frames = 0;
  Sink sink() {
    return [this](Frame f) {
      std::lock_guard g(mu);
      bytes.insert(bytes.end(), f.begin(), f.end());
      ++frames;
    };
  }
  std::size_t Size() {
    std::lock_guard g(mu);
    return bytes.size();
  }
};

TEST(GSMChan, FramesGoToTheSinkAndKeysToTheQueueUntilItIsFull) {
  auto modem = std::make_shared<Modem>();
  auto ch = openGSM(modem);
  ASSERT_TRUE(ch) << ch.error().Message();
  EXPECT_EQ(modem->starts.load(), 1);
  Listener heard;
  (*ch)->setSink(heard.sink());

  // 33 key presses of 80 ms, each followed by 80 ms of quiet: whole frames.
  const std::string keys = "0123456789*#ABCD0123456789*#ABCD5";
  Bytes audio;
  for (const char k : keys) {
    const Bytes tone = media::DTMFTone(k, 80ms);
    audio.insert(audio.end(), tone.begin(), tone.end());
    audio.insert(audio.end(), tone.size(), 0);
  }
  modem->Write(audio);
  ASSERT_TRUE(testutil::Eventually([&] { return heard.Size() >= audio.size(); }));
  {
    std::lock_guard g(heard.mu);
    EXPECT_EQ(heard.bytes, audio);
    EXPECT_EQ(heard.frames, static_cast<int>(audio.size() / kFrame));
  }
  // Every frame went through the detector before the sink, so every key is in by now.
  std::string got;
  while (auto k = (*ch)->digits().TryRecv()) got.push_back(*k);
  EXPECT_EQ(got, keys.substr(0, 32));
  (*ch)->close();
}

TEST(GSMChan, PlayGoesToThePortAndFeedIsBounded) {
  auto modem = std::make_shared<Modem>();
  base::FakeClock paced;
  auto opened = openGSM(modem, paced);
  ASSERT_TRUE(opened) << opened.error().Message();
  auto ch = *opened;
  ch->feed(ramp(3000));
  EXPECT_EQ(ch->queued(), 2560u);
  ch->stopPlay();
  ch->play(ramp(160000));
  EXPECT_EQ(ch->queued(), 160000u);
  ch->stopPlay();
  EXPECT_EQ(ch->queued(), 0u);

  const Bytes frame = ramp(kFrame, 9);
  ch->play(frame);
  paced.AwaitWaiters(1);
  // The pump's first tick writes the frame due at its start and the one due now.
  paced.Advance(20ms);
  Bytes want = frame;
  want.resize(2 * kFrame, 0);
  EXPECT_EQ(modem->Read(2 * kFrame), want);
  EXPECT_EQ(ch->queued(), 0u);
  ch->close();
}

TEST(GSMChan, CloseStopsThePumpAndThenClosesThePortOnce) {
  auto modem = std::make_shared<Modem>();
  base::FakeClock paced;  // the writer stays quiet: only the close reaches the far end
  auto opened = openGSM(modem, paced);
  ASSERT_TRUE(opened) << opened.error().Message();
  auto ch = *opened;
  Listener heard;
  ch->setSink(heard.sink());
  modem->Write(ramp(kFrame));
  ASSERT_TRUE(testutil::Eventually([&] { return heard.Size() == kFrame; }));

  // The reader is blocked on the idle port; close wakes it, joins it, and closes the port.
  ch->close();
  EXPECT_TRUE(modem->Read(1).empty());  // end of stream: the port is closed
  const Bytes more = ramp(kFrame);
  EXPECT_LT(::send(modem->far.Get(), more.data(), more.size(), MSG_NOSIGNAL), 0);
  ch->close();
  EXPECT_EQ(heard.Size(), kFrame);
  EXPECT_EQ(modem->hangups.load(), 0);  // the call is the line's business
}

TEST(GSMChan, OpeningFailsOnlyWithoutAVoicePort) {
  {
    auto modem = std::make_shared<Modem>();
    modem->port.Reset();
    auto ch = openGSM(modem);
    ASSERT_FALSE(ch);
    EXPECT_EQ(ch.error().Message(), "голосовой порт модема не найден");
    EXPECT_EQ(modem->starts.load(), 0);  // nothing else is started
    auto line = openLine(modem);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().Message(), "голосовой порт модема не найден");
  }
  {
    // The modem refusing to switch its audio over still leaves a working channel.
    auto modem = std::make_shared<Modem>();
    modem->startErr = "ERROR";
    auto ch = openGSM(modem);
    ASSERT_TRUE(ch) << ch.error().Message();
    EXPECT_EQ(modem->starts.load(), 1);
    Listener heard;
    (*ch)->setSink(heard.sink());
    modem->Write(ramp(kFrame));
    EXPECT_TRUE(testutil::Eventually([&] { return heard.Size() == kFrame; }));
    (*ch)->close();
  }
}

// A line that brings its own channel, as a SIP trunk channel does.
class OwnChannelLine : public Modem, public chanOpener {
 public:
  base::Result<std::shared_ptr<lineChan>> openChan() override {
    if (!chan) return base::Fail("канал занят");
    return chan;
  }
  std::shared_ptr<lineChan> chan;
};

TEST(OpenLine, ALineWithItsOwnChannelGivesItAsItIs) {
  auto clock = media::MediaClock::Manual();
  auto line = std::make_shared<OwnChannelLine>();
  line->chan = std::make_shared<trunkChan>(newSIPChan(nullptr, clock));
  auto got = openLine(line);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, line->chan);
  EXPECT_EQ(line->opens.load(), 0);
  EXPECT_EQ(line->starts.load(), 0);

  line->chan.reset();
  auto refused = openLine(line);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "канал занят");

  auto modem = std::make_shared<Modem>();
  auto gsm = openLine(modem);
  ASSERT_TRUE(gsm) << gsm.error().Message();
  EXPECT_TRUE(std::dynamic_pointer_cast<gsmChan>(*gsm));
  EXPECT_EQ(modem->starts.load(), 1);
  (*gsm)->close();
}

// ---- Looped playback

TEST(LoopMusic, RefillsWithTheNextChunkAndStartsTheClipAgain) {
  struct Case {
    std::size_t clip;
    std::vector<std::pair<std::size_t, std::size_t>> chunks;  // offset, length
  };
  const Case cases[] = {
      {3000, {{0, 3000}, {0, 3000}, {0, 3000}}},
      {8000, {{0, 8000}, {0, 8000}}},
      {20000, {{0, 8000}, {8000, 8000}, {16000, 4000}, {0, 8000}}},
  };
  for (const auto& c : cases) {
    FakeChan ch;
    base::FakeClock clk;
    std::stop_source stop;
    const PCM clip = ramp(c.clip);
    std::jthread t([&] { loopMusic(ch, clip, stop.get_token(), clk); });
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      if (i > 0) {
        // Once the loop has done with its tick and sleeps: the channel played everything out.
        ASSERT_TRUE(clk.AwaitSettled());
        ch.level = 0;
        clk.Advance(100ms);
      }
      EXPECT_EQ(ch.Next().what, "queued");
      const auto e = ch.Next();
      EXPECT_EQ(e.what, "play");
      EXPECT_EQ(e.pcm, slice(clip, c.chunks[i].first, c.chunks[i].second))
          << c.clip << " chunk " << i;
    }
    stop.request_stop();
    t.join();
    EXPECT_EQ(ch.Next().what, "stopPlay");
    EXPECT_EQ(ch.level.load(), 0u);
    EXPECT_EQ(ch.events.Size(), 0u);
  }
}

TEST(LoopMusic, TopsUpOnlyBelowHalfASecondAndNeverInABurst) {
  FakeChan ch;
  base::FakeClock clk;
  std::stop_source stop;
  const PCM clip = ramp(3000);
  std::jthread t([&] { loopMusic(ch, clip, stop.get_token(), clk); });
  auto tick = [&](bool plays) {
    EXPECT_EQ(ch.Next().what, "queued");
    if (plays) {
      EXPECT_EQ(ch.Next().what, "play");
    }
  };
  tick(true);  // at once: 3000 queued
  clk.Advance(100ms);
  tick(true);  // 6000
  clk.Advance(100ms);
  tick(true);  // 9000
  clk.Advance(100ms);
  tick(false);  // 9000 is enough
  // The level changes only once the loop has done with its tick and sleeps.
  ASSERT_TRUE(clk.AwaitSettled());
  ch.level = 7999;
  clk.Advance(100ms);
  tick(true);

  // After a second without ticks: one top-up, then back to the 100 ms rhythm.
  ASSERT_TRUE(clk.AwaitSettled());
  ch.level = 0;
  clk.Advance(1s);
  tick(true);
  clk.AwaitWaiters(1);
  EXPECT_EQ(ch.events.Size(), 0u);
  stop.request_stop();
  t.join();
  EXPECT_EQ(ch.Next().what, "stopPlay");
}

TEST(LoopMusic, AnEmptyClipReturnsAtOnceAndTouchesNothing) {
  FakeChan ch;
  base::FakeClock clk;
  std::stop_source stop;
  loopMusic(ch, PCM{}, stop.get_token(), clk);
  EXPECT_EQ(ch.events.Size(), 0u);
}

// ---- Media shards: a call's channels on different loops and clocks

// Two media shards, each an I/O loop with its own port pool and a clock of its own, ticked by
// hand but on two threads at once, as the engine's clocks run.
class Shards : public ::testing::Test {
 protected:
  Shards() {
    for (int i = 0; i < 2; ++i) {
      auto l = rtp::IOLoop::New();
      if (!l) ADD_FAILURE() << l.error().Message();
      if (l) loops[i] = *l;
      pools[i] = rtp::NewPorts(kPortMin, kPortMax, loops[i]);
      clocks[i] = media::MediaClock::Manual();
    }
  }
  // One round of both clocks, side by side.
  void TickBoth() {
    std::jthread other([this] { clocks[1]->Tick(); });
    clocks[0]->Tick();
  }
  // The frames a phone heard that are not silence.
  static std::vector<Bytes> Sounds(Phone& phone) {
    std::vector<Bytes> out;
    for (auto& f : phone.Heard()) {
      if (std::any_of(f.begin(), f.end(), [](std::uint8_t b) { return b != 0; })) out.push_back(std::move(f));
    }
    return out;
  }

  std::shared_ptr<rtp::IOLoop> loops[2];
  std::shared_ptr<rtp::Ports> pools[2];
  std::shared_ptr<media::MediaClock> clocks[2];
  testutil::TempDir tdir;
};

TEST_F(Shards, ABridgedCallAcrossTwoLoopsIsHeardAndRecordedFrameByFrame) {
  Side a(*pools[0], clocks[0], g711::kPCMU), b(*pools[1], clocks[1], g711::kPCMA);
  ASSERT_TRUE(a.chan && b.chan);
  auto rec = media::NewRecorder(tdir.Path() / "call.wav", clocks[0]);
  ASSERT_TRUE(rec) << rec.error().Message();
  auto br = newBridge(a.chan, b.chan, *rec, nullptr, clocks[0]);
  a.chan->run();
  b.chan->run();
  Bytes said;
  for (int i = 1; i <= 20; ++i) {
    const Bytes x = level(kFrame, 100 * i), y = level(kFrame, -150 * i);
    a.Say(x);
    b.Say(y);
    // Meanwhile another call starts and ends on the second loop.
    {
      Side c(*pools[1], clocks[1]), d(*pools[1], clocks[1]);
      ASSERT_TRUE(c.chan && d.chan);
      auto other = newBridge(c.chan, d.chan, nullptr, nullptr, clocks[1]);
      c.Say(x);
      other->detach();
    }
    TickBoth();
    // Each party hears the other's frame of this round: whichever clock ran first, what was
    // fed before the round is sent in it.
    EXPECT_EQ(Sounds(b.phone), std::vector<Bytes>{through(g711::kPCMA, through(g711::kPCMU, x))}) << i;
    EXPECT_EQ(Sounds(a.phone), std::vector<Bytes>{through(g711::kPCMU, through(g711::kPCMA, y))}) << i;
    const Bytes mixed = level(kFrame, firstSample(through(g711::kPCMU, x)) + firstSample(through(g711::kPCMA, y)));
    said.insert(said.end(), mixed.begin(), mixed.end());
  }
  br->detach();
  ASSERT_FALSE((*rec)->Close().err);
  auto wav = audio::ReadWAV(tdir.Path() / "call.wav");
  ASSERT_TRUE(wav) << wav.error().Message();
  EXPECT_EQ(*wav, said);
}

TEST_F(Shards, AConferenceHearsEveryPartyWhateverLoopItSitsOn) {
  Side line(*pools[0], clocks[0]), agent(*pools[1], clocks[1]), member(*pools[1], clocks[1]);
  ASSERT_TRUE(line.chan && agent.chan && member.chan);
  auto rec = media::NewRecorder(tdir.Path() / "conf.wav", clocks[1]);
  ASSERT_TRUE(rec) << rec.error().Message();
  auto conf = newConference(*rec, clocks[0]);
  std::vector<std::shared_ptr<confPart>> parts;
  for (Side* s : {&line, &agent, &member}) {
    auto part = std::make_shared<confPart>();
    part->ch = s->chan;
    part->agent = s == &agent;
    part->mode = s == &member ? "member" : "";
    // The mixer tells parties by their legs only: any distinct pointer stands for one.
    if (s != &line) part->leg = std::shared_ptr<Leg>(std::shared_ptr<Leg>{}, reinterpret_cast<Leg*>(part.get()));
    ASSERT_TRUE(conf->add(part));
    parts.push_back(part);
    s->chan->run();
  }
  for (int i = 1; i <= 10; ++i) {
    const Bytes l = level(kFrame, 50 * i), g = level(kFrame, -70 * i), m = level(kFrame, 90 * i);
    line.Say(l);
    agent.Say(g);
    member.Say(m);
    // The mixer may run before or after a party's sender: two rounds carry the mix out.
    TickBoth();
    TickBoth();
    const int L = firstSample(through(g711::kPCMU, l)), G = firstSample(through(g711::kPCMU, g)),
              M = firstSample(through(g711::kPCMU, m));
    EXPECT_EQ(Sounds(line.phone), std::vector<Bytes>{through(g711::kPCMU, level(kFrame, G + M))}) << i;
    EXPECT_EQ(Sounds(agent.phone), std::vector<Bytes>{through(g711::kPCMU, level(kFrame, L + M))}) << i;
    EXPECT_EQ(Sounds(member.phone), std::vector<Bytes>{through(g711::kPCMU, level(kFrame, L + G))}) << i;
  }
  conf->close();
  EXPECT_FALSE((*rec)->Close().err);
}

}  // namespace
}  // namespace orbalt::pbx
