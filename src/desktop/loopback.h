// Calls between copies of the program on this computer: plain HTTP to 127.0.0.1 at the panel
// port, each with a short time-out, every failure a negative answer.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orbalt::desktop {

struct LoopbackAnswer {
  int status = 0;
  std::string body;
};

// One request to "http://127.0.0.1:PORT" + `path`, with the body as JSON and the header
// X-Orbalt "1" when `method` is not GET; the whole exchange within `limit`.
base::Result<LoopbackAnswer> loopbackCall(int port, std::string_view method, std::string_view path,
                                          std::string_view body, std::chrono::milliseconds limit);

// Whether an Orbalt answers the port (its ping's "app" is "Orbalt" in any case).
bool running(int port);
// The ping's "mode" ("service" or "desktop"); empty on any failure.
std::string pingMode(int port);
// The data folder of the copy on the port, as its ping tells this computer; empty on any
// failure.
std::string pingData(int port);
// Asks the copy on the port to show its panel window; true on 200.
bool askShow(int port);

}  // namespace orbalt::desktop
