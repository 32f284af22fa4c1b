#include "base/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace orbalt::base {

Result<> RandomBytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(out.size() - done, INT_MAX));
    if (RAND_bytes(out.data() + done, chunk) != 1) {
      return Fail("источник случайных чисел недоступен");
    }
    done += static_cast<std::size_t>(chunk);
  }
  return {};
}

void MustRandomBytes(std::span<std::uint8_t> out) {
  if (!RandomBytes(out)) {
    std::fputs("orbalt: источник случайных чисел недоступен, работа невозможна\n", stderr);
    std::abort();
  }
}

std::vector<std::uint8_t> MustRandomBytes(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  MustRandomBytes(b);
  return b;
}

std::string RandomHex(std::size_t n) { return Hex(MustRandomBytes(n)); }

std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    s[2 * i] = kDigits[bytes[i] >> 4];
    s[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return s;
}

std::string Hex(std::string_view bytes) {
  return Hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace orbalt::base
