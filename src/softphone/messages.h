// The agent's messages to a browser, as the operator bridge and the desk phone send them over
// their WebSockets: {"type":"phone","state":...} and {"type":"error","text":...}.
#pragma once

#include <string>
#include <string_view>

#include "softphone/phone.h"

namespace orbalt::softphone {

std::string PhoneMessage(const State& s);
std::string ErrorMessage(std::string_view text);

}  // namespace orbalt::softphone
