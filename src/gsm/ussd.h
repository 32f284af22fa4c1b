// USSD strings: the packed request that AT+CUSD expects, and the readable text of an answer
// whatever the network and the modem made of it.
#pragma once

#include <string>
#include <string_view>

namespace orbalt::gsm {

// The request as packed GSM 7-bit in upper-case hexadecimal. Spare bits of the last octet stay
// zero; DecodeUSSD drops the "@" they read back as.
std::string EncodeUSSD(std::string_view request);

// The text of a +CUSD answer given its data coding scheme (15 when the answer has none):
// packed 7-bit, UCS-2 (0x11 with its two-octet language prefix), or plain text as it came.
std::string DecodeUSSD(std::string_view text, int scheme);

// At most one character in ten is neither printable (a letter, mark, number, punctuation,
// symbol or the ASCII space) nor a line break; false for an empty text.
bool printable(std::string_view text);

}  // namespace orbalt::gsm
