// Ringing: every time the exchange rings extensions (an inbound call, a ring group or a queue,
// a transfer, a conference or supervision invitation, a click-to-call) it goes through ringSet,
// which rings every reachable device of a set of extensions at once and returns the first that
// answers, or through ringMembers, which rings a group's members by its strategy. Ringing never
// answers an outside line and never connects audio: the one answered leg goes back to the
// caller, which connects it.
//
// Lock order: a ring set's own mutex is taken alone; the engine mutex (for the rotation
// counters, the extension states and the registrations) and the owner's lock (inside
// trackRinging) are never held together with it, and no lock is held while a SIP message is
// sent or while ringing waits.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/sync.h"
#include "pbx/leg.h"
#include "pbx/pbx.h"
#include "sip/message.h"

namespace orbalt::pbx {

// Whatever rings phones: it owns the legs it rings (told about their peers' actions as any leg
// owner) and learns which of them are ringing now.
class ringOwner : public legOwner {
 public:
  // The leg starts ringing (on) or stops (off); every leg that was tracked on is tracked off
  // again when its ringing ends, the answered one included.
  virtual void trackRinging(const std::shared_ptr<Leg>& leg, bool on) = 0;
};

// An owner that rings only some of an extension's devices (the operator's own call rings only
// the device the operator works at). Asked once per device before ringing.
class deviceFilter {
 public:
  virtual ~deviceFilter() = default;
  virtual bool wantDevice(const Registration& reg) = 0;
};

// An owner whose INVITEs carry headers of their own (auto-answer for supervision and
// click-to-call). Asked once per ringing.
class inviteExtras {
 public:
  virtual ~inviteExtras() = default;
  virtual std::vector<sip::Header> inviteHeaders() = 0;
};

// The headers that make a phone answer an INVITE at once (supervision and click-to-call).
std::vector<sip::Header> autoAnswerHeaders();

// One device to ring.
struct target {
  Registration reg;
  bool first = false;  // the first device kept for its extension: its ringing pops up
};

// The final status of a ringing leg's INVITE: 2xx answered, 300 and up refused, cancelled or
// timed out.
struct legResult {
  std::shared_ptr<Leg> leg;
  int status = 0;
};

// What ringMembers needs beside the members and the strategy.
struct ringRequest {
  std::chrono::nanoseconds total{0};  // how long the whole ringing may last
  std::string number;                 // the caller's number shown to the phones
  std::string name;                   // the caller's name shown to the phones
  base::Signal* gone = nullptr;       // the caller hung up; null when there is none
  base::Signal* picked = nullptr;     // the call was picked up elsewhere; null when there is none
  std::string line;                   // the outside line's name, for the pop-up
  std::string key;                    // the rotation key; empty: the members themselves
};

}  // namespace orbalt::pbx
