// Joins the parts of concatenated incoming messages. One per modem; the caller serialises the
// calls (the assembler has no lock of its own).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "gsm/pdu.h"

namespace orbalt::gsm {

class Assembler {
 public:
  // An incomplete message is given up this long after its first part arrived ...
  static constexpr std::chrono::hours kMaxAge{1};
  // ... or when more than this many incomplete messages wait, oldest first.
  static constexpr std::size_t kMaxWaiting = 50;
  // What a given-up message shows in place of each part that never came.
  static constexpr std::string_view kGap = "…";

  // The message to deliver now: `m` itself when it is not a part, the whole message when `m`
  // was its last missing part, nothing while parts are missing. A second copy of a part
  // replaces the first. `now` is when the part arrived.
  std::optional<Message> Add(const Message& m, base::Time now);

  // Removes and returns the incomplete messages that are too old or too many, oldest first,
  // each as the copy of its lowest part present with the texts of the parts in order and a
  // gap mark for each missing one: the parts that did come are never lost.
  std::vector<Message> Expire(base::Time now);

  // Incomplete messages waiting.
  std::size_t Waiting() const { return parts_.size(); }

 private:
  struct Pending {
    base::Time first;                // arrival of its first part
    std::map<int, Message> parts;    // by part number
  };
  // By sender, reference and part count: the same reference from another sender or with
  // another count is another message.
  std::map<std::string, Pending> parts_;
};

inline Assembler NewAssembler() { return {}; }

}  // namespace orbalt::gsm
