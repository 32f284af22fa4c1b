// Conference and supervision: an outside call turned into a mix of several parties.
#include "pbx/call.h"
#include "pbx/pbx.h"

namespace orbalt::pbx {

base::Result<> PBX::AddToCall(std::string_view, std::string_view) {
  return base::Fail("конференции пока недоступны");
}
base::Result<> PBX::Supervise(std::string_view, std::string_view, std::string_view) {
  return base::Fail("подключение к разговору пока недоступно");
}
base::Result<> PBX::SuperviseMode(std::string_view, std::string_view) {
  return base::Fail("вы не подключены к разговору");
}
std::optional<std::vector<Party>> PBX::Parties(std::string_view) { return std::nullopt; }
std::shared_ptr<Call> PBX::callOf(std::string_view) { return nullptr; }

}  // namespace orbalt::pbx
