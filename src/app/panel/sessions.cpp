/*
 * Sessions live in one map from token to expiry, and a mutex guards it together with the time of
 * the next sweep. Start adds an entry, and each successful Check moves its expiry forward. Expired
 * entries leave when presented or when a sweep finds them.
 */
#include "app/panel/sessions.h"

#include <iterator>

#include "base/random.h"

namespace orbalt::app {

std::string token() { return base::RandomHex(24); }

std::string Sessions::Start() {
  std::string t = token();
  const TimePoint now = clock_.Now();
  std::lock_guard g(mu_);
  sweepLocked(now);
  live_.insert_or_assign(t, now + kLife);
  return t;
}

bool Sessions::Check(std::string_view t) {
  const TimePoint now = clock_.Now();
  std::lock_guard g(mu_);
  // The sweep may remove the very token being checked; the look-up then fails, with the same
  // answer.
  if (now >= nextSweep_) sweepLocked(now);
  const auto it = live_.find(t);
  if (it == live_.end()) return false;
  // Strictly later: at the exact moment of expiry the session still counts and is renewed.
  if (now > it->second) {
    live_.erase(it);
    return false;
  }
  it->second = now + kLife;
  return true;
}

void Sessions::End(std::string_view t) {
  std::lock_guard g(mu_);
  if (const auto it = live_.find(t); it != live_.end()) live_.erase(it);
}

void Sessions::EndOthers(std::string_view keep) {
  std::lock_guard g(mu_);
  for (auto it = live_.begin(); it != live_.end();) {
    it = it->first == keep ? std::next(it) : live_.erase(it);
  }
}

std::size_t Sessions::Size() const {
  std::lock_guard g(mu_);
  return live_.size();
}

void Sessions::sweepLocked(TimePoint now) {
  nextSweep_ = now + kSweepEvery;
  std::erase_if(live_, [now](const auto& e) { return now > e.second; });
}

}  // namespace orbalt::app
