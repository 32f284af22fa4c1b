// The operator registry: the sessions of the operator workplace, the softphone bridge of each
// extension and the RTP port pool of those softphones. One per application, made on first use
// and kept for its life; in memory only, so a restart signs every operator out.
//
// Locks: `mu` of the registry guards `ses`, `phones` and the sweep time and is held only for
// table work; a bridge's own `mu` guards its agent, connection and timer. The registry's lock is
// taken before a bridge's, never inside it, and neither is held while calling the configuration
// store, the IP guard, the logs, a softphone or a WebSocket.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/audit.h"
#include "base/clock.h"
#include "base/sync.h"
#include "store/config.h"

namespace orbalt::rtp {
class Ports;
}
namespace orbalt::softphone {
class Phone;
}
namespace orbalt::ws {
class Conn;
}

namespace orbalt::app {

class opLink;

// The cookie of an operator session: its token.
inline constexpr const char* kOpCookie = "orbalt_op";

// One signed-in browser of the workplace.
struct opSession {
  std::string ext;
  bool admin = false;  // the administrator's own workplace
  base::Clock::TimePoint expires;
};

// The softphone bridge of one extension: the agent running in the server and the browser
// attached to it.
struct opPhone {
  std::string ext;
  std::shared_ptr<softphone::Phone> ph;  // none before it starts and once it is closed
  std::mutex mu;                         // guards ph, conn and timer
  std::shared_ptr<ws::Conn> conn;        // the attached browser, or none
  std::shared_ptr<base::Signal> timer;   // fired to call off the pending grace timer
  std::string pass;                      // the SIP password the agent was started with
  std::shared_ptr<opLink> link;          // the attached browser's sending side; guarded by mu
  bool closed = false;                   // set once by closing; guarded by mu
};

// What a request of the workplace resolves to: the extension as the configuration has it (a
// private copy with every right for the administrator's workplace) and that configuration.
struct opUser {
  store::Extension ext;
  store::Config cfg;
};

// The operator as the CRM, the chat and the audit log see it: its own extension and
// permissions, never the administrator (not even in the administrator's own workplace).
Actor opActor(const opUser& u);

struct operators {
  // A session lives this long after the last request that used it.
  static constexpr std::chrono::hours kLife{24 * 14};
  // The browser keeps the cookie this long after the login, however active the session.
  static constexpr std::chrono::hours kCookieLife{24 * 60};
  // The softphones' ports lie this far above the exchange's own range.
  static constexpr int kPortsFrom = 2;
  static constexpr int kPortsTo = 402;

  // The pool follows the exchange's RTP range as it is now, and is never rebuilt.
  explicit operators(std::int64_t rtpMax, base::Clock::TimePoint now);

  std::mutex mu;
  std::map<std::string, opSession, std::less<>> ses;                 // token -> session
  std::map<std::string, std::shared_ptr<opPhone>, std::less<>> phones;  // extension -> bridge
  std::shared_ptr<rtp::Ports> ports;
  base::Clock::TimePoint nextSweep;  // guarded by mu

  // Drops the expired sessions; the caller holds mu.
  void sweepLocked(base::Clock::TimePoint now);
};

}  // namespace orbalt::app
