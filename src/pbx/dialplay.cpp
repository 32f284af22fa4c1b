// Dial-and-play: one call of a voice campaign over one outside line.
#include "pbx/pbx.h"

namespace orbalt::pbx {

DialResult PBX::DialPlay(std::string_view, std::string_view, const PCM&, int, std::chrono::nanoseconds,
                         std::string_view) {
  return DialResult{"skipped", 0, base::Error("модем занят")};
}

}  // namespace orbalt::pbx
