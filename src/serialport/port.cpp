#include "serialport/port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/devices.h"

namespace orbalt::serialport {

namespace {

using Clock = std::chrono::steady_clock;

speed_t speedOf(unsigned baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B0;
  }
}

base::Error openError(std::string_view name, const base::Error& why) {
  return why.Wrap(std::string(name) + ": не удалось открыть порт");
}

// Opens the device for this process alone and sets it up. Without O_NOCTTY the service, a
// session leader, would take the modem as its terminal and die of SIGHUP when it is unplugged;
// without O_NONBLOCK the open would wait for a carrier that a modem's port never raises.
base::Result<base::Fd> openDevice(std::string_view name, unsigned baud) {
  if (name.find('\0') != std::string_view::npos) {
    return base::Fail(openError(name, base::Error("недопустимое имя порта")));
  }
  const std::string path = DevicePath(name);
  base::Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) return base::Fail(base::SysError(std::string(name) + ": не удалось открыть порт"));
  // TIOCEXCL keeps other programs out (root passes it); the lock also keeps out a second open
  // of this very process, such as discovery probing a port a running modem holds.
  if (::ioctl(fd.Get(), TIOCEXCL) < 0 && errno != ENOTTY) {
    return base::Fail(base::SysError(std::string(name) + ": не удалось открыть порт"));
  }
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) < 0) {
    if (errno == EWOULDBLOCK) return base::Fail(openError(name, base::Error("порт занят")));
    return base::Fail(base::SysError(std::string(name) + ": не удалось открыть порт"));
  }
  termios t{};
  if (::tcgetattr(fd.Get(), &t) < 0) {
    return base::Fail(base::Error(base::SysError(std::string(name) + ": tcgetattr").Message()));
  }
  const speed_t speed = speedOf(baud == 0 ? 115200 : baud);
  if (speed == B0) {
    return base::Fail(base::Error(std::string(name) + ": tcsetattr: неподдерживаемая скорость " +
                                  std::to_string(baud)));
  }
  ::cfmakeraw(&t);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  ::cfsetispeed(&t, speed);
  ::cfsetospeed(&t, speed);
  if (::tcsetattr(fd.Get(), TCSANOW, &t) < 0) {
    return base::Fail(base::Error(base::SysError(std::string(name) + ": tcsetattr").Message()));
  }
  // A pseudo-terminal has no modem lines and refuses these; a real port raises DTR and RTS and
  // drops what an earlier user left behind.
  int lines = TIOCM_DTR | TIOCM_RTS;
  (void)::ioctl(fd.Get(), TIOCMBIS, &lines);
  (void)::tcflush(fd.Get(), TCIOFLUSH);
  return fd;
}

class ttyPort final : public Port {
 public:
  ttyPort(std::string name, base::Fd fd, base::Fd wake, std::chrono::milliseconds read_timeout)
      : name_(std::move(name)), fd_(std::move(fd)), wake_(std::move(wake)),
        readTimeout_(read_timeout) {}
  ~ttyPort() override { (void)Close(); }

  std::string Name() const override { return name_; }

  base::IoResult Read(std::span<std::uint8_t> out) override {
    if (closed_.load()) return {0, ErrClosed};
    if (out.empty()) return {};
    std::lock_guard g(rMu_);
    if (closed_.load()) return {0, ErrClosed};
    pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    const auto until = Clock::now() + readTimeout_;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      const int n = ::poll(fds, 2, static_cast<int>(std::max<long long>(0, left.count())));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {0, base::SysError(name_ + ": чтение")};
      break;
    }
    if (closed_.load() || fds[1].revents != 0) return {0, ErrClosed};
    const short ev = fds[0].revents;
    if (ev == 0) return {};  // nothing within the read time-out
    if (ev & POLLIN) {
      const ssize_t got = ::read(fd_.Get(), out.data(), out.size());
      if (got > 0) return {static_cast<std::size_t>(got), std::nullopt};
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) return {};
      // A read of nothing after poll said readable is the device going away, as is EIO on a
      // terminal whose other end has hung up: a reader must learn it, not spin on empty reads.
      if (got < 0 && errno != EIO) return {0, base::SysError(name_ + ": чтение")};
    }
    return {0, gone("чтение")};
  }

  base::IoResult Write(std::span<const std::uint8_t> data) override {
    if (closed_.load()) return {0, ErrClosed};
    if (data.empty()) return {};
    std::lock_guard g(wMu_);
    std::size_t done = 0;
    while (done < data.size()) {
      if (closed_.load()) return {done, ErrClosed};
      const ssize_t n = ::write(fd_.Get(), data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        if (errno == EIO) return {done, gone("запись")};
        return {done, base::SysError(name_ + ": запись")};
      }
      // The device takes nothing now: wait for room, but no longer than the write time-out
      // counted from the last byte that moved.
      pollfd fds[2] = {{fd_.Get(), POLLOUT, 0}, {wake_.Get(), POLLIN, 0}};
      int r;
      do {
        r = ::poll(fds, 2, static_cast<int>(kWriteTimeout.count()));
      } while (r < 0 && errno == EINTR);
      if (r < 0) return {done, base::SysError(name_ + ": запись")};
      if (closed_.load() || fds[1].revents != 0) return {done, ErrClosed.Wrap(name_ + ": запись")};
      if (r == 0) return {done, base::Error(name_ + ": запись: таймаут")};
      if ((fds[0].revents & POLLOUT) == 0) return {done, gone("запись")};
    }
    return {done, std::nullopt};
  }

  base::Result<> Close() override {
    std::lock_guard c(closeMu_);
    if (closed_.exchange(true)) return {};
    const std::uint64_t one = 1;
    if (::write(wake_.Get(), &one, sizeof one) < 0) {
      // Only a counter overflow could fail, and it takes 2^64 - 1 writes.
    }
    std::lock_guard r(rMu_);
    std::lock_guard w(wMu_);
    auto res = fd_.Close();
    wake_.Reset();
    if (!res) return base::Fail(res.error().Wrap(name_));
    return {};
  }

 private:
  base::Error gone(std::string_view what) const {
    return base::Error(name_ + ": " + std::string(what) + ": устройство отключено");
  }

  const std::string name_;
  base::Fd fd_;
  base::Fd wake_;  // eventfd fired by Close: closing a descriptor does not wake a poll on it
  const std::chrono::milliseconds readTimeout_;
  // Lock order: closeMu_, then rMu_, then wMu_.
  std::mutex closeMu_, rMu_, wMu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::string DevicePath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  return (platform::DeviceRoot() / std::string(name)).string();
}

base::Result<std::unique_ptr<Port>> Open(std::string_view name, unsigned baud,
                                         std::chrono::milliseconds read_timeout) {
  auto fd = openDevice(name, baud);
  if (!fd) return base::Fail(fd.error());
  base::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) return base::Fail(base::SysError("eventfd"));
  if (read_timeout <= std::chrono::milliseconds::zero()) read_timeout = kDefaultReadTimeout;
  return std::make_unique<ttyPort>(std::string(name), std::move(*fd), std::move(wake),
                                   read_timeout);
}

base::Result<base::Fd> OpenFd(std::string_view name, unsigned baud) { return openDevice(name, baud); }

}  // namespace orbalt::serialport
