// Where the engine core hands over to the calls: the end of live calls at shutdown and the
// INVITE of a phone that dials. External calls, internal calls and the dial plan come with
// their own parts of the engine; until then there are no live calls, and a phone that dials is
// refused.
#include "pbx/pbx.h"

namespace orbalt::pbx {

void PBX::hangupAll(const std::vector<std::shared_ptr<Call>>& calls, std::string_view reason) {
  (void)calls;
  (void)reason;
}

void PBX::endInternal(const std::vector<std::shared_ptr<IntCall>>& calls, std::string_view reason) {
  (void)calls;
  (void)reason;
}

void PBX::inviteFromPhone(const sip::Msg& invite) {
  respond(invite, sip::NewResponse(invite, 480, sip::NewTag()));
}

}  // namespace orbalt::pbx
