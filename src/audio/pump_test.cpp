#include "audio/pump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/sync.h"
#include "base/testutil/process.h"

namespace orbalt::audio {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A pseudo-terminal in raw mode: the pump drives the port end, the test plays the modem on the
// other end.
struct Pty {
  base::Fd modem, port;
  Pty() {
    int m = -1, s = -1;
    EXPECT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
    modem.Reset(m);
    port.Reset(s);
    termios t{};
    ::tcgetattr(s, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(s, TCSANOW, &t);
    ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
  }
  void Send(const Bytes& b) {
    ASSERT_EQ(::write(modem.Get(), b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }
  // Reads exactly n bytes, waiting up to 5 s for them.
  Bytes Take(std::size_t n) {
    Bytes out;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      pollfd p{modem.Get(), POLLIN, 0};
      ::poll(&p, 1, 50);
      std::uint8_t buf[4096];
      const ssize_t got = ::read(modem.Get(), buf, std::min(sizeof buf, n - out.size()));
      if (got > 0) out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  // Whatever the port has written and not yet been taken.
  std::size_t Pending() {
    int n = 0;
    ::ioctl(modem.Get(), FIONREAD, &n);
    return static_cast<std::size_t>(n);
  }
};

// What has been written into the port's side of the pseudo-terminal and not read.
std::size_t PortPending(int fd) {
  int n = 0;
  ::ioctl(fd, FIONREAD, &n);
  return static_cast<std::size_t>(n);
}

// The threads of this process, as the kernel lists them: a thread that has returned from its
// function is gone from the list, joined or not.
int Threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

Bytes ramp(std::size_t n, int from = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
  return b;
}

TEST(Pump, ReadsWholeFramesWhateverTheChunks) {
  Pty pty;
  Pump p(pty.port.Get());
  base::Chan<Bytes> frames(100);
  p.OnRead = [&](Bytes f) { frames.TrySend(std::move(f)); };
  ASSERT_TRUE(p.Start());
  const Bytes all = ramp(1280);
  auto next = [&] { return frames.Recv(std::chrono::steady_clock::now() + 5s); };
  pty.Send(Bytes(all.begin(), all.begin() + 1000));
  for (int i = 0; i < 3; ++i) {
    auto f = next();
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, Bytes(all.begin() + 320 * i, all.begin() + 320 * (i + 1)));
  }
  // 40 bytes wait for the rest of their frame.
  pty.Send(Bytes(all.begin() + 1000, all.begin() + 1100));
  pty.Send(Bytes(all.begin() + 1100, all.end()));
  auto f = next();
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, Bytes(all.begin() + 960, all.end()));
  p.Stop();
  EXPECT_EQ(frames.Size(), 0u);
}

// Drives the writer with a fake clock: every step moves time and then waits until the writer
// has written what it should and is waiting for its next tick again.
struct Paced {
  Pty pty;
  base::FakeClock clock;
  Pump pump{pty.port.Get(), clock};

  Paced() {
    EXPECT_TRUE(pump.Start());
    clock.AwaitWaiters(1);
    // The first tick writes the frame that was due at the start and the one due now, so the
    // port always holds one frame in hand; from then on one frame a tick.
    Step(20ms, 2);
    Step(20ms, 1);
  }
  // Moves time by `d` and returns the frames written for it.
  std::vector<Bytes> Step(std::chrono::milliseconds d, std::size_t frames) {
    clock.Advance(d);
    const Bytes got = pty.Take(frames * kFrameBytes);
    clock.AwaitWaiters(1);
    std::vector<Bytes> out;
    for (std::size_t i = 0; i + kFrameBytes <= got.size(); i += kFrameBytes) {
      out.emplace_back(got.begin() + static_cast<std::ptrdiff_t>(i),
                       got.begin() + static_cast<std::ptrdiff_t>(i + kFrameBytes));
    }
    EXPECT_EQ(out.size(), frames) << "after " << d.count() << " ms";
    EXPECT_EQ(pty.Pending(), 0u) << "more frames than expected after " << d.count() << " ms";
    return out;
  }
};

TEST(PumpPacing, OneFrameATickFromTheQueueOrSilence) {
  Paced t;
  t.pump.Play(ramp(100));
  auto f = t.Step(20ms, 1);
  Bytes want = ramp(100);
  want.resize(kFrameBytes, 0);
  EXPECT_EQ(f[0], want) << "a partial frame is padded with zeros";
  EXPECT_EQ(t.Step(20ms, 1)[0], Bytes(kFrameBytes, 0)) << "then silence";
  const Bytes long_ = ramp(700);
  t.pump.Play(long_);
  EXPECT_EQ(t.pump.Queued(), 700u);
  auto g = t.Step(20ms, 1);
  EXPECT_EQ(g[0], Bytes(long_.begin(), long_.begin() + 320));
  EXPECT_EQ(t.pump.Queued(), 380u);
  t.pump.Clear();
  EXPECT_EQ(t.Step(20ms, 1)[0], Bytes(kFrameBytes, 0));
}

TEST(PumpPacing, CatchUpAndStalls) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::chrono::milliseconds, std::size_t>> steps;  // time, frames
  };
  const Case cases[] = {
      // Five frames are due: three go now and the rest on the next tick.
      {"held up for 100 ms", {{100ms, 3}, {20ms, 3}, {20ms, 1}, {20ms, 1}}},
      // Three frames go out, the schedule restarts at now, and no burst follows; ticks stay
      // 20 ms apart.
      {"stalled for 2 s", {{2000ms, 3}, {20ms, 2}, {20ms, 1}, {10ms, 0}, {10ms, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Paced t;
    for (auto [d, frames] : c.steps) t.Step(d, frames);
  }
}

TEST(Pump, PlayLimitedKeepsTheNewestWholeSamples) {
  Pty pty;
  Pump p(pty.port.Get());
  p.Play(ramp(3000));
  p.PlayLimited(ramp(320, 100), 2560);
  EXPECT_EQ(p.Queued(), 2560u);
  // An odd excess drops one byte more, so the queue keeps whole samples.
  p.Clear();
  p.Play(ramp(2561));
  p.PlayLimited(Bytes{}, 2560);
  EXPECT_EQ(p.Queued(), 2559u);
}

TEST(Pump, StopEndsABlockedReaderBeforeThePortIsClosed) {
  Pty pty;
  base::FakeClock clock;
  auto p = NewPump(pty.port.Get(), clock);
  std::atomic<int> frames{0};
  p->OnRead = [&](Bytes) { ++frames; };
  ASSERT_TRUE(p->Start());
  pty.Send(ramp(320));
  ASSERT_TRUE(testutil::Eventually([&] { return frames == 1; }));
  p->Stop();  // the reader waits on the port and the writer on its tick
  p->Stop();
  // The port is still open and ours, and nothing reads from it any more: what the modem sends
  // now stays in the port.
  pty.Send(ramp(320));
  EXPECT_TRUE(testutil::Eventually([&] { return PortPending(pty.port.Get()) == 320; }));
  EXPECT_EQ(frames, 1);
  EXPECT_NE(::fcntl(pty.port.Get(), F_GETFD), -1);
}

TEST(Pump, StopEndsAWriterBlockedOnAFullPort) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
  base::Fd port(sv[0]), modem(sv[1]);
  const int small = 4096;
  ::setsockopt(port.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // Nobody reads the modem end, and the port is full before the pump starts.
  const Bytes chunk(256, 1);
  while (::write(port.Get(), chunk.data(), chunk.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  base::FakeClock clock;
  Pump p(port.Get(), clock);
  ASSERT_TRUE(p.Start());
  clock.AwaitWaiters(1);
  clock.Advance(20ms);
  // The writer leaves its tick for a frame it cannot write, and never comes back to the clock.
  ASSERT_TRUE(testutil::Eventually([&] { return clock.Waiters() == 0; }));
  p.Stop();  // returns although the writer waits for room in the port
}

TEST(Pump, PortErrorsEndTheThreadsQuietly) {
  Pty pty;
  base::FakeClock clock;
  // A thread started and ended first: a sanitizer's own helper thread, started with the first
  // thread of the process, is then counted in `before` too.
  std::thread([] {}).join();
  const int before = Threads();
  Pump p(pty.port.Get(), clock);
  std::atomic<int> frames{0};
  p.OnRead = [&](Bytes) { ++frames; };
  ASSERT_TRUE(p.Start());
  pty.Send(ramp(330));
  ASSERT_TRUE(testutil::Eventually([&] { return frames == 1; }));
  // The modem goes away: reads and writes of the port fail from now on.
  pty.modem.Reset();
  clock.AwaitWaiters(1);
  clock.Advance(20ms);
  // Both threads end by themselves, the writer on its write error and the reader on its read
  // error, without waiting for Stop.
  EXPECT_TRUE(testutil::Eventually([&] { return Threads() == before; })) << Threads() << " threads, " << before << " before";
  EXPECT_EQ(clock.Waiters(), 0);
  p.Stop();
  EXPECT_EQ(frames, 1);
}

}  // namespace
}  // namespace orbalt::audio
