#include "base/random.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace orbalt::base {

namespace {

// Small requests (nonces, tags, branches, session tokens: several a message at signalling rates)
// are served from bytes drawn in advance: one RAND_bytes call costs some microseconds of
// provider look-ups and a getpid whatever its length, so each thread draws kPool bytes at once:
// a keep-alive probe takes some fifty bytes (branch, tag, Call-ID and the nonces of its two
// trace lines), and 4 KB serve about eighty of them for less than twice the cost of a small draw.
// What is handed out is wiped from the pool, and a thread's pool when the thread ends.
constexpr std::size_t kPool = 4096;
constexpr std::size_t kPooled = 64;

Result<> Draw(std::span<std::uint8_t> out) {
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

struct Pool {
  std::array<std::uint8_t, kPool> bytes{};
  std::size_t left = 0;  // unused bytes, at the end of `bytes`
  ~Pool() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

thread_local Pool pool;

// A forked child starts with a copy of the forking thread's pool: it must not hand out the
// parent's bytes a second time.
void ForgetPoolInChild() {
  OPENSSL_cleanse(pool.bytes.data(), pool.bytes.size());
  pool.left = 0;
}

}  // namespace

Result<> RandomBytes(std::span<std::uint8_t> out) {
  if (out.size() > kPooled) return Draw(out);
  static const bool registered = pthread_atfork(nullptr, nullptr, ForgetPoolInChild) == 0;
  (void)registered;
  Pool& p = pool;
  if (p.left < out.size()) {
    if (auto r = Draw(p.bytes); !r) {
      p.left = 0;
      return r;
    }
    p.left = kPool;
  }
  std::uint8_t* from = p.bytes.data() + (kPool - p.left);
  std::copy_n(from, out.size(), out.data());
  OPENSSL_cleanse(from, out.size());
  p.left -= out.size();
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
