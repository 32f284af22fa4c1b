#include "g711/g711.h"

#include <array>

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
  int exponent = 7;
  for (int mask = 0x4000; exponent > 0 && (magnitude & mask) == 0; mask >>= 1) --exponent;
  const int mantissa = (magnitude >> (exponent + 3)) & 15;
  const int sign = sample < 0 ? 0x80 : 0;
  return static_cast<std::uint8_t>(~(sign | (exponent << 4) | mantissa));
}

inline std::int16_t sampleAt(std::span<const std::uint8_t> pcm, std::size_t i) {
  return static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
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
    int segment = 1;
    for (int m = magnitude >> 8; m > 1; m >>= 1) ++segment;
    code = sign | (segment << 4) | ((magnitude >> (segment + 3)) & 15);
  }
  return static_cast<std::uint8_t>(code ^ 0x55);
}

std::vector<std::uint8_t> Encode(int pt, std::span<const std::uint8_t> pcm) {
  const std::size_t n = pcm.size() / 2;
  std::vector<std::uint8_t> out(n);
  if (pt == kPCMA) {
    for (std::size_t i = 0; i < n; ++i) out[i] = EncodeALaw(sampleAt(pcm, i));
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = encodeULaw(sampleAt(pcm, i));
  }
  return out;
}

std::vector<std::uint8_t> Decode(int pt, std::span<const std::uint8_t> codes) {
  const auto& table = pt == kPCMA ? alawTable : ulawTable;
  std::vector<std::uint8_t> out(codes.size() * 2);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(table[codes[i]]);
    out[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

}  // namespace orbalt::g711
