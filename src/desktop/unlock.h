// The unlock page: while the data key opens only with the backup password (the folder was
// encrypted on another computer), the desktop program serves this one page on the panel's port,
// to this computer alone, until the right password has opened the key; the panel then takes the
// same address.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>

#include "base/embed.h"
#include "base/error.h"

namespace orbalt::desktop {

// Files built into this package ("orbalt.ico", "unlock.html"), sorted by path.
std::span<const base::EmbeddedFile> embedded();

struct UnlockOptions {
  // The wait after a wrong password, taken while still holding the attempt lock (one wrong
  // password per second at most); tests pass their own.
  std::function<void(std::chrono::milliseconds)> pause{};
  // Called by an attempt that finds another one running, before it waits for it.
  std::function<void()> queued{};
  // Called once the page is served.
  std::function<void()> ready{};
  // Ends the wait for the password: the server is closed and nothing of the folder changes.
  std::stop_token stop{};
};

// Serves the page on 127.0.0.1:`port` until a password has opened the key of `dir`; the key is
// then protected for this computer in the key file and is the process's active key, and the
// server is closed, its port free. Fails at once when the port does not listen, and with
// ErrClosed when the stop comes first.
base::Result<> ServeUnlock(const std::filesystem::path& dir, int port, UnlockOptions options = {});

}  // namespace orbalt::desktop
