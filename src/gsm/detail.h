// Pieces of the package that its other files and its tests use: not for other packages.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gsm/alphabet.h"

namespace orbalt::gsm::detail {

// What a data coding scheme says the user data are.
enum class Alphabet { kGSM7, kEightBit, kUCS2 };
Alphabet dcsAlphabet(int dcs);

// A text as UTF-16 units; an invalid byte counts as U+FFFD.
std::vector<char16_t> utf16Units(std::string_view text);
// Octet pairs, high octet first, as UTF-16 (an odd last octet is dropped); an unpaired
// surrogate reads as U+FFFD.
std::string decodeUCS2(std::span<const std::uint8_t> octets);

// The pieces a long text is sent in: 160 septets in one part, otherwise parts of 153 (152 where
// an escape would be cut from its character).
std::vector<std::span<const std::uint8_t>> splitSeptets(std::span<const std::uint8_t> septets);
// 70 units in one part, otherwise parts of 67 (66 where a surrogate pair would be cut).
std::vector<std::span<const char16_t>> splitUCS2(std::span<const char16_t> units);

// Address length in digits, type of address, then the digits as swapped BCD.
base::Result<std::vector<std::uint8_t>> encodeAddress(std::string_view number);

// Hexadecimal of either case, even length, nothing else.
base::Result<std::vector<std::uint8_t>> fromHex(std::string_view hex);
// Upper-case hexadecimal.
std::string upperHex(std::span<const std::uint8_t> octets);

}  // namespace orbalt::gsm::detail
