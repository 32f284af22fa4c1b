#include "g711/g711.h"

#include <algorithm>
#include <array>
#include <bit>

namespace orbalt::g711 {

namespace {

constexpr std::int16_t ulawLinear(std::uint8_t code) {
  const int u = static_cast<std::uint8_t>(~code);
  const int exponent = (u >> 4) & 7;
  const int mantissa = u & 15;
  const int magnitude = (((mantissa << 3) + 132) << exponent) - 132;
  return static_cast<std::int16_t>((u & 0x80) ? -magnitude : magnitude);
}

constexpr std::int16_t alawLinear(std::uint8_t code) {
  const int a = code ^ 0x55;
  const int segment = (a >> 4) & 7;
  int magnitude = ((a & 15) << 4) + 8;
  if (segment != 0) magnitude = (magnitude + 256) << (segment - 1);
  return static_cast<std::int16_t>((a & 0x80) ? magnitude : -magnitude);
}

template <std::int16_t (*F)(std::uint8_t)>
constexpr std::array<std::int16_t, 256> makeTable() {
  std::array<std::int16_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = F(static_cast<std::uint8_t>(i));
  return t;
}

constexpr auto ulawTable = makeTable<ulawLinear>();
constexpr auto alawTable = makeTable<alawLinear>();

static_assert(ulawTable[0x00] == -32124 && ulawTable[0xFF] == 0);
static_assert(alawTable[0x55] == -8 && alawTable[0xD5] == 8);

// mu-law with the bias 132 on the full 16-bit magnitude.
std::uint8_t encodeULaw(std::int16_t sample) {
  int magnitude = sample < 0 ? -static_cast<int>(sample) : sample;
  magnitude = magnitude < 32636 ? magnitude + 132 : 32767;
  // The highest set bit among bits 14..7, as 0..7 (magnitude is at least 132, so never 0).
  const int exponent = std::max(0, 31 - std::countl_zero(static_cast<unsigned>(magnitude)) - 7);
  const int mantissa = (magnitude >> (exponent + 3)) & 15;
  const int sign = sample < 0 ? 0x80 : 0;
  return static_cast<std::uint8_t>(~(sign | (exponent << 4) | mantissa));
}

}  // namespace

std::uint8_t EncodeALaw(std::int16_t sample) {
  int magnitude = sample;
  int sign = 0x80;
  if (sample < 0) {
    magnitude = -static_cast<int>(sample) - 1;
    sign = 0;
  }
  int code;
  if (magnitude < 256) {
    code = sign | (magnitude >> 4);
  } else {
    // 1 + how often magnitude / 256 halves while above 1: the position of its highest bit.
    const int segment = 1 + (31 - std::countl_zero(static_cast<unsigned>(magnitude >> 8)));
    code = sign | (segment << 4) | ((magnitude >> (segment + 3)) & 15);
  }
  return static_cast<std::uint8_t>(code ^ 0x55);
}

namespace {

// The code of every 16-bit sample (indexed by the sample's bits), built once: a thousand calls
// encode a hundred thousand frames a second, and a look-up is several times cheaper than coding.
using EncodeTable = std::array<std::uint8_t, 65536>;

template <std::uint8_t (*F)(std::int16_t)>
const EncodeTable& encodeTable() {
  static const EncodeTable table = [] {
    EncodeTable t{};
    for (int i = 0; i < 65536; ++i) t[i] = F(static_cast<std::int16_t>(i));
    return t;
  }();
  return table;
}

}  // namespace

std::size_t EncodeTo(int pt, std::span<const std::uint8_t> pcm, std::span<std::uint8_t> out) {
  const EncodeTable& table =
      pt == kPCMA ? encodeTable<EncodeALaw>() : encodeTable<encodeULaw>();
  const std::size_t n = std::min(pcm.size() / 2, out.size());
  for (std::size_t i = 0; i < n; ++i) out[i] = table[pcm[2 * i] | (pcm[2 * i + 1] << 8)];
  return n;
}

std::size_t DecodeTo(int pt, std::span<const std::uint8_t> codes, std::span<std::uint8_t> out) {
  const auto& table = pt == kPCMA ? alawTable : ulawTable;
  const std::size_t n = std::min(codes.size(), out.size() / 2);
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<std::uint16_t>(table[codes[i]]);
    out[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return 2 * n;
}

std::vector<std::uint8_t> Encode(int pt, std::span<const std::uint8_t> pcm) {
  std::vector<std::uint8_t> out(pcm.size() / 2);
  EncodeTo(pt, pcm, out);
  return out;
}

std::vector<std::uint8_t> Decode(int pt, std::span<const std::uint8_t> codes) {
  std::vector<std::uint8_t> out(codes.size() * 2);
  DecodeTo(pt, codes, out);
  return out;
}

}  // namespace orbalt::g711
