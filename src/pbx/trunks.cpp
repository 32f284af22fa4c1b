// Where the engine core hands over to its SIP trunks: following the configuration, closing,
// the INVITEs and REGISTERs of providers. The trunks themselves come with their own part of the
// engine; until then the engine runs none, so no request belongs to a trunk.
#include "pbx/pbx.h"

namespace orbalt::pbx {

void PBX::syncTrunks(const store::Config& cfg) { (void)cfg; }

void PBX::closeTrunks() {
  std::lock_guard g(mu_);
  trunks_.clear();
}

std::shared_ptr<trunk> PBX::trunkForInvite(const sip::Msg& invite) {
  (void)invite;
  return nullptr;
}

void PBX::trunkIncoming(const std::shared_ptr<trunk>& t, const sip::Msg& invite) {
  (void)t;
  respond(invite, sip::NewResponse(invite, 480, sip::NewTag()));
}

std::vector<std::shared_ptr<Line>> PBX::trunkLines() { return {}; }

std::shared_ptr<trunk> PBX::trunkByUser(std::string_view user) {
  (void)user;
  return nullptr;
}

std::optional<std::string> PBX::trunkPassword(const std::shared_ptr<trunk>& t) {
  (void)t;
  return std::nullopt;
}

void PBX::trunkRegister(const std::shared_ptr<trunk>& t, const sip::Msg& req) {
  (void)t;
  respond(req, sip::NewResponse(req, 403, sip::NewTag()));
}

}  // namespace orbalt::pbx
