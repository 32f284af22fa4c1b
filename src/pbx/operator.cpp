// Operator call control: the panel and the workplace steer an extension's desk phone.
#include "pbx/call.h"
#include "pbx/pbx.h"

namespace orbalt::pbx {

base::Result<> PBX::Originate(std::string_view, std::string_view) {
  return base::Fail("звонок с компьютера пока недоступен");
}
base::Result<> PBX::AnswerRemote(std::string_view) {
  return base::Fail("на телефоне нет входящего звонка");
}
int PBX::HangupExt(std::string_view) { return 0; }
base::Result<> PBX::TransferExt(std::string_view, std::string_view) {
  return base::Fail("нет разговора с внешним номером, который можно перевести");
}
std::vector<CallInfo> PBX::ExtCalls(std::string_view) { return {}; }

}  // namespace orbalt::pbx
