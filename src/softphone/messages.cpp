/*
 * Wraps a call state or an error text in a small struct whose field table fixes the JSON keys,
 * then encodes it; the default value of `type` is what tells the two messages apart.
 */
#include "softphone/messages.h"

#include "base/json.h"

namespace orbalt::softphone {
namespace {

struct phoneMsg {
  std::string type = "phone";
  State state;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("type", &phoneMsg::type), base::json::Field("state", &phoneMsg::state));
};

struct errorMsg {
  std::string type = "error";
  std::string text;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("type", &errorMsg::type), base::json::Field("text", &errorMsg::text));
};

}  // namespace

// `type` is not named here, so it keeps its default "phone".
std::string PhoneMessage(const State& s) { return base::json::Encode(phoneMsg{.state = s}); }
std::string ErrorMessage(std::string_view text) { return base::json::Encode(errorMsg{.text = std::string(text)}); }

}  // namespace orbalt::softphone
