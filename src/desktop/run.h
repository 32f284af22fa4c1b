// What the desktop program and the background core share while the exchange runs: the event
// log echoed on the console, and the wait for the end (the application's own, or SIGINT or
// SIGTERM, which ask it to end without restart).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "app/app.h"
#include "desktop/roles.h"
#include "softphone/phone.h"

namespace orbalt::desktop {

class ServiceSwitch;

// The application's options with the background-service hooks on `sw`.
app::Options serviceOptions(ServiceSwitch& sw);

// Echoes the event log on the standard output until Close.
class Echo {
 public:
  explicit Echo(app::App& a);
  ~Echo();
  // Prints what is queued, then ends; after the application's Close.
  void Close();

 private:
  app::App& app_;
  std::shared_ptr<app::Queue> lines_;
  std::jthread task_;
};

// Waits until the application is asked to end; the stop of SIGINT and SIGTERM asks it to end
// without restart, SIGUSR1 prints the media figures (with ORBALT_MEDIA_STATS).
void waitForEnd(app::App& a);

// The balloon of a call ringing on the desk phone: the title and the caller, translated.
std::pair<std::string, std::string> incomingBalloon(const softphone::State& s);

// The desktop program, from the single-instance check to the restart.
int runDesktop(const Flags& f, const std::filesystem::path& dir);

}  // namespace orbalt::desktop
