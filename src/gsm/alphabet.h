// The GSM 7-bit default alphabet with its extension table, and septet packing: what a text
// message or a USSD string is made of on the air.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbalt::gsm {

using Septets = std::vector<std::uint8_t>;

// The escape septet: the next septet is read from the extension table.
inline constexpr std::uint8_t kEscape = 0x1B;

// Every character of `text` is in the basic or the extension table (an empty text is).
bool IsGSM7(std::string_view text);

// A basic character gives its septet, an extension character the escape and its septet, any
// other character "?".
Septets ToSeptets(std::string_view text);

// Septet i's seven bits go to bit positions fill + 7i .. fill + 7i + 6 of the output (bit p is
// bit p mod 8 of octet p div 8); the eighth bit of a septet is ignored.
std::vector<std::uint8_t> Pack(std::span<const std::uint8_t> septets, int fill);

// The reverse: at most `count` septets, stopping at the first one not wholly present.
Septets Unpack(std::span<const std::uint8_t> octets, int count, int fill);

// The text of septets (each taken modulo 0x80). An escape before a septet with no extension
// character reads as a space; an escape at the very end as U+001B.
std::string FromSeptets(std::span<const std::uint8_t> septets);

}  // namespace orbalt::gsm
