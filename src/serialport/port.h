// The serial ports of the GSM modems: the control port that carries AT commands and the voice
// port that carries raw call audio. A port is opened for this process alone, set up as the
// modems want it (115200 baud, 8 data bits, no parity, one stop bit, no flow control) and read
// with a short wait, so the tasks that read it loop without blocking for long.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/io.h"

namespace orbalt::serialport {

inline const base::Error ErrClosed = base::Error::Sentinel("порт закрыт");

// How long a write may make no progress before it gives up.
inline constexpr std::chrono::milliseconds kWriteTimeout{3000};
inline constexpr std::chrono::milliseconds kDefaultReadTimeout{100};

// An open serial port. Any thread may call any operation; one read and one write may run at the
// same time. Close cancels a read or write in progress.
class Port {
 public:
  virtual ~Port() = default;
  // Releases the port; later calls fail with ErrClosed. A second call does nothing.
  virtual base::Result<> Close() = 0;
  // The name as given to Open; every error text of the port begins with it.
  virtual std::string Name() const = 0;
  // One read of at most out.size() bytes. Zero bytes and no error: nothing came within the
  // read time-out. A hang-up of the device is an error, never an empty read.
  virtual base::IoResult Read(std::span<std::uint8_t> out) = 0;
  // Writes all of `data`; `n` is what was written when it returned, also on an error.
  virtual base::IoResult Write(std::span<const std::uint8_t> data) = 0;

  base::IoResult Write(std::string_view s) {
    return Write(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
};

// The device path of a port name: a name holding "/" is a path, any other is a device in the
// device root (platform::DeviceRoot).
std::string DevicePath(std::string_view name);

// Opens the port `name`. A baud rate of 0 means 115200, a read time-out of 0 means 100 ms.
base::Result<std::unique_ptr<Port>> Open(std::string_view name, unsigned baud = 0,
                                         std::chrono::milliseconds read_timeout = {});

// Opens and sets up the port the same way, exclusive use included, and hands over its
// descriptor (non-blocking) for a reader that polls it itself: the modem's voice port, which
// the audio pump drives.
base::Result<base::Fd> OpenFd(std::string_view name, unsigned baud = 0);

}  // namespace orbalt::serialport
