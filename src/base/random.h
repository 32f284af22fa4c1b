// Bytes and identifiers from the cryptographic random source (OpenSSL's RAND_bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orbalt::base {

// Fills `out`; fails only when the source itself fails.
Result<> RandomBytes(std::span<std::uint8_t> out);

// For operations that have no failure result: a failing random source stops the process with
// a clear message rather than hand out weak bytes.
void MustRandomBytes(std::span<std::uint8_t> out);
std::vector<std::uint8_t> MustRandomBytes(std::size_t n);

// Lower-case hexadecimal of `n` random bytes (2n characters).
std::string RandomHex(std::size_t n);

// Lower-case hexadecimal of the bytes.
std::string Hex(std::span<const std::uint8_t> bytes);
std::string Hex(std::string_view bytes);

}  // namespace orbalt::base
