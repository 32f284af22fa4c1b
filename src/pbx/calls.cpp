// Where the engine core hands over to the calls: the end of live calls at shutdown and the
// INVITE of a phone that dials, the new call on an outside line. External calls, internal calls
// and the dial plan come with their own parts of the engine; until then there are no live calls,
// a phone that dials is refused and a call arriving on a line is hung up.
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

void PBX::incomingGSM(const std::shared_ptr<Line>& line, std::string number) {
  (void)number;
  // Not on the reporting task: a modem's hang-up waits seconds for its answer, and the events
  // of every other modem wait behind that task meanwhile.
  if (!goTask([line](std::stop_token) { (void)line->Hangup(); })) (void)line->Hangup();
}

}  // namespace orbalt::pbx
