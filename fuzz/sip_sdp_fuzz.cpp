// A peer's session description of any bytes gives the audio stream or "в SDP нет аудио", never
// a crash; the stream we take from it, described again by BuildSDP, reads back the same.

#include <string>
#include <vector>

#include "check.h"
#include "sip/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto sdp = orbalt::sip::ParseSDP(orbalt::fuzz::Text(data, size));
  if (!sdp) return 0;
  FUZZ_CHECK(sdp->Port >= 1 && sdp->Port <= 65535);
  FUZZ_CHECK(!sdp->IP.empty());
  if (const auto pt = sdp->Choose()) FUZZ_CHECK(*pt == 0 || *pt == 8);

  // A description needs at least one format; without one there is nothing to answer with.
  std::vector<int> pts = sdp->PTs;
  if (sdp->DTMF >= 0) pts.push_back(sdp->DTMF);
  if (pts.empty()) return 0;
  const std::string ours = orbalt::sip::BuildSDP(sdp->IP, sdp->Port, sdp->PTs, sdp->DTMF, 1);
  auto again = orbalt::sip::ParseSDP(ours);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->IP == sdp->IP);
  FUZZ_CHECK(again->Port == sdp->Port);
  FUZZ_CHECK(again->PTs == pts);
  FUZZ_CHECK(again->DTMF == (sdp->DTMF >= 0 ? sdp->DTMF : -1));
  FUZZ_CHECK(!again->SendOnly);
  return 0;
}
