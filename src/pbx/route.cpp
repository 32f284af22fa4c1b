// Routing of external calls: the inbound flow, destinations, working hours and outgoing calls
// over lines. Being written: until then nothing is routed.
#include "pbx/call.h"
#include "pbx/pbx.h"

namespace orbalt::pbx {

bool PBX::IsOpen(base::Time moment) {
  (void)moment;
  return false;
}

void PBX::outgoingGSM(const std::shared_ptr<Leg>& leg, std::string ext, std::string dialed) {
  (void)leg;
  (void)ext;
  (void)dialed;
}

void Call::run() {}

void Call::route(std::string_view type, std::string_view id) {
  (void)type;
  (void)id;
}

bool Call::goDest(std::string_view type, std::string_view id, int depth) {
  (void)type;
  (void)id;
  (void)depth;
  return false;
}

bool Call::ringAndConnect(const std::vector<std::string>& members, std::string_view strategy,
                          std::chrono::nanoseconds ringTime, std::chrono::nanoseconds total,
                          std::string_view label) {
  (void)members;
  (void)strategy;
  (void)ringTime;
  (void)total;
  (void)label;
  return false;
}

void Call::afterHours() {}

bool Call::continueBusy(const LineEvent& ev) {
  (void)ev;
  return false;
}

}  // namespace orbalt::pbx
