// Session descriptions with one audio stream: G.711 (0 PCMU, 8 PCMA) at 8000 Hz in 20 ms packets
// and telephone events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orbalt::sip {

struct SDP {
  std::string IP;        // connection address of the audio stream; "0.0.0.0" means hold
  int Port = 0;          // never 0 in a parsed description
  std::vector<int> PTs;  // payload types of the audio stream, in the offered order
  int DTMF = -1;         // telephone-event/8000 payload type, -1 when none
  bool SendOnly = false; // sendonly or inactive anywhere in the description

  // The first of PTs that is 0 or 8; nothing when neither is offered (answer 488).
  std::optional<int> Choose() const;
};

// The audio stream of a peer's description. The payload types, the address and the
// telephone-event type all come from the audio section that gave the port (the first audio
// section with a port in 1-65535); a section without its own c= line uses the session's.
// Fails with "в SDP нет аудио".
base::Result<SDP> ParseSDP(std::string_view body);

// Our offer or answer. `version` is the o= line's version (the session id when absent), so that
// a dialog can raise it for every new description it sends.
std::string BuildSDP(std::string_view ip, int port, const std::vector<int>& pts, int dtmf,
                     std::int64_t sessionID, std::optional<std::int64_t> version = std::nullopt);

}  // namespace orbalt::sip
