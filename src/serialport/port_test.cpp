/*
 * Runs the port code against pseudo-terminals, so that real termios, poll and hang-up behaviour is
 * exercised without a modem. Each test makes its own terminal, opens the slave side through Open
 * or OpenFd, and then acts as the device or as a second user of the port. The checks cover set-up,
 * naming, exclusive use, and how reads and writes end: with data, a time-out, a Close or a
 * hang-up. Messages are compared as exact text in several places, so rewording an error in the
 * port breaks tests here.
 */
#include "serialport/port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/testutil/temp_dir.h"
#include "platform/devices.h"

namespace orbalt::serialport {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal: the port opens the slave by its path, the test plays the modem on the master.
struct Pty {
  base::Fd master, slave;
  std::string path;
  Pty() {
    int m = -1, s = -1;
    EXPECT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
    master.Reset(m);
    slave.Reset(s);
    // ttyname returns a static buffer that a later call may overwrite, so the string keeps a copy.
    path = ::ttyname(s);
  }
};

std::string errText(const base::IoResult& r) { return r.err ? r.err->Message() : "<нет ошибки>"; }

TEST(Port, OpensRawAt115200WithoutFlowControl) {
  Pty pty;
  // Cooked settings first, so the test sees the port change them.
  termios before{};
  // Terminal settings belong to the terminal, not to one descriptor, so what is set through this
  // slave is what OpenFd finds.
  ASSERT_EQ(::tcgetattr(pty.slave.Get(), &before), 0);
  before.c_cflag |= CRTSCTS;
  before.c_iflag |= IXON | IXOFF;
  ::cfsetospeed(&before, B9600);
  ASSERT_EQ(::tcsetattr(pty.slave.Get(), TCSANOW, &before), 0);

  auto fd = OpenFd(pty.path);
  ASSERT_TRUE(fd) << fd.error().Message();
  termios t{};
  ASSERT_EQ(::tcgetattr(fd->Get(), &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), B115200);
  EXPECT_EQ(::cfgetispeed(&t), B115200);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(t.c_cflag & (CRTSCTS | PARENB | CSTOPB), 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL), 0u);
  // With ICANON left on, input would be held back until a line ends; with ECHO, the modem's
  // replies would be sent back to it.
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  const int fl = ::fcntl(fd->Get(), F_GETFL);
  EXPECT_TRUE(fl & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(fd->Get(), F_GETFD) & FD_CLOEXEC);
}

TEST(Port, BareNamesAreLookedUpInTheDeviceRoot) {
  testutil::TempDir dir;
  const auto old = platform::DeviceRoot();
  platform::SetDeviceRoot(dir.Path());
  Pty pty;
  // The link makes the bare name lead to the pseudo-terminal, so Open passes through the device
  // root lookup.
  std::filesystem::create_symlink(pty.path, dir / "ttyUSB3");

  EXPECT_EQ(DevicePath("ttyUSB3"), (dir / "ttyUSB3").string());
  EXPECT_EQ(DevicePath(pty.path), pty.path);
  auto p = Open("ttyUSB3");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Name(), "ttyUSB3");
  auto missing = Open("ttyUSB9");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("ttyUSB9: не удалось открыть порт: "))
      << missing.error().Message();
  // The added text must not hide the cause: callers can still tell a missing device by its kind.
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));
  platform::SetDeviceRoot(old);
}

TEST(Port, AHeldPortIsRefusedAlsoToRootAndToThisProcess) {
  // For any other user TIOCEXCL makes the second open itself fail, so the lock and its message
  // would never be reached.
  ASSERT_EQ(::geteuid(), 0u) << "the exclusive open is proved as root, who passes TIOCEXCL";
  Pty pty;
  auto first = Open(pty.path);
  ASSERT_TRUE(first);
  auto second = Open(pty.path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), pty.path + ": не удалось открыть порт: порт занят");
  EXPECT_FALSE(OpenFd(pty.path));
  ASSERT_TRUE((*first)->Close());
  EXPECT_TRUE(Open(pty.path)) << "a closed port is free again";
}

TEST(Port, AQuietReadReturnsNothingAndWaitingBytesAtOnce) {
  Pty pty;
  auto p = Open(pty.path, 0, 20ms);
  ASSERT_TRUE(p);
  std::vector<std::uint8_t> buf(64);
  auto quiet = (*p)->Read(buf);
  EXPECT_EQ(quiet.n, 0u);
  EXPECT_FALSE(quiet.err) << errText(quiet);
  // An empty buffer returns before the poll, so this does not wait out the 20 ms.
  EXPECT_FALSE((*p)->Read(std::span<std::uint8_t>()).err);

  ASSERT_EQ(::write(pty.master.Get(), "OK\r\n", 4), 4);
  std::string got;
  // The four bytes may arrive over several reads, and a quiet read just adds nothing.
  while (got.size() < 4) {
    auto r = (*p)->Read(buf);
    ASSERT_FALSE(r.err) << errText(r);
    got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
  }
  EXPECT_EQ(got, "OK\r\n");
  auto w = (*p)->Write("AT\r");
  EXPECT_EQ(w.n, 3u);
  EXPECT_FALSE(w.err);
  char back[8] = {};
  ASSERT_EQ(::read(pty.master.Get(), back, sizeof back), 3);
  EXPECT_EQ(std::string(back, 3), "AT\r");
}

TEST(Port, CloseFromAnotherThreadEndsALongRead) {
  Pty pty;
  // With an hour's time-out, a prompt return can only come from Close.
  auto p = Open(pty.path, 0, std::chrono::hours(1));
  ASSERT_TRUE(p);
  Port& port = **p;
  auto reading = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> buf(16);
    return port.Read(buf);
  });
  std::this_thread::sleep_for(10ms);  // usually inside poll by now; either way the answer holds
  EXPECT_TRUE(port.Close());
  auto r = reading.get();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Is(ErrClosed));
  EXPECT_TRUE(port.Close()) << "a second close is fine";
  std::vector<std::uint8_t> buf(1);
  EXPECT_TRUE(port.Read(buf).err->Is(ErrClosed));
  // The closed check comes before the empty-buffer one, so even an empty read reports the closed
  // port.
  EXPECT_TRUE(port.Read(std::span<std::uint8_t>()).err->Is(ErrClosed));
  EXPECT_TRUE(port.Write("AT").err->Is(ErrClosed));
}

TEST(Port, AWriteNobodyTakesStopsWithTheTimeOutAndTheCount) {
  Pty pty;
  auto p = Open(pty.path);
  ASSERT_TRUE(p);
  // One MiB is more than the terminal buffers while nobody reads the master, so the write stalls
  // partway and gives up 3000 ms after its last progress.
  const std::string big(1 << 20, 'x');
  auto w = (*p)->Write(big);
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.err->Message(), pty.path + ": запись: таймаут");
  EXPECT_GT(w.n, 0u);
  EXPECT_LT(w.n, big.size());
}

TEST(Port, AClosedMasterIsAHangUpNotAnEmptyRead) {
  Pty pty;
  auto p = Open(pty.path, 0, std::chrono::hours(1));
  ASSERT_TRUE(p);
  ASSERT_EQ(::write(pty.master.Get(), "RING\r\n", 6), 6);
  pty.master.Reset();
  std::vector<std::uint8_t> buf(64);
  std::string got;
  base::IoResult r;
  // Bytes sent before the hang-up may be delivered first, so the error can take more than one read
  // to appear.
  for (int i = 0; i < 10 && !r.err; ++i) {
    r = (*p)->Read(buf);
    got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
  }
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Message(), pty.path + ": чтение: устройство отключено");
  // A reader can thus tell an unplugged device from its own side's Close.
  EXPECT_FALSE(r.err->Is(ErrClosed));
}

}  // namespace
}  // namespace orbalt::serialport
