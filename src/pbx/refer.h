// What a REFER asks for, read from its Refer-To header: the number to transfer to and, for a
// transfer with consultation, the dialog its Replaces value names. The header comes from a
// phone, so any text gives an answer; nothing here fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orbalt::pbx {

struct referTo {
  std::string target;                   // the URI's user part, not yet reduced to dial characters
  std::optional<std::string> replaces;  // the first Replaces value of the URI's query, decoded
};

// The Refer-To header value as a transfer reads it.
referTo parseReferTo(std::string_view value);

// The first value of `name` in a URL query: pairs separated by "&", names and values
// percent-decoded with "+" read as a space. A pair holding a literal ";" is passed over, as is
// one whose escapes are broken.
std::optional<std::string> queryValue(std::string_view query, std::string_view name);

// The dialog a Replaces value names: the Call-ID before its first ";", and its tags.
struct replacesDialog {
  std::string callID;
  std::string toTag;
  std::string fromTag;
};
replacesDialog parseReplaces(std::string_view value);

}  // namespace orbalt::pbx
