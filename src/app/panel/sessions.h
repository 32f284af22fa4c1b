// The administrator's account rules, and the administrator's sessions: the table of live session tokens with their expiry, in memory
// only (a restart of the program ends every session). Times are on the application's steady
// clock, so that a change of the wall clock neither ends nor prolongs a session.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace orbalt::app {

class Sessions {
 public:
  // A session lives this long after its last successful check.
  static constexpr std::chrono::hours kLife{24 * 7};
  // Expired entries that are never presented again are swept out at every start, and by the
  // checks at most this often.
  static constexpr std::chrono::minutes kSweepEvery{10};

  explicit Sessions(base::Clock& clock) : clock_(clock), nextSweep_(clock.Now() + kSweepEvery) {}
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // A new session: a fresh token, live for kLife.
  std::string Start();
  // Whether `token` names a live session; a live one is renewed for kLife from now, an
  // expired one is deleted.
  bool Check(std::string_view token);
  // Ends one session; nothing when the token names none.
  void End(std::string_view token);
  // Ends every session but `keep` (empty: every one).
  void EndOthers(std::string_view keep);
  // The entries held, expired ones not yet swept included.
  std::size_t Size() const;

 private:
  using TimePoint = base::Clock::TimePoint;
  void sweepLocked(TimePoint now);

  base::Clock& clock_;
  mutable std::mutex mu_;  // held only for the table: one look-up, store, delete or sweep
  std::map<std::string, TimePoint, std::less<>> live_;  // token -> expiry; guarded by mu_
  TimePoint nextSweep_;                                  // guarded by mu_
};

// The administrator's login, trimmed: 3 to 32 characters without white space or quotes.
base::Result<> checkLogin(std::string_view login);
// The owner's company (at least 2 characters) and telephone (at least 6 digits), trimmed.
base::Result<> checkOwner(std::string_view company, std::string_view phone);

// A token of 48 lower-case hexadecimal characters from 24 random bytes: sessions and uploads.
std::string token();

}  // namespace orbalt::app
