/*
 * Checks how keys are made, compared, published as the active key and used from several threads,
 * and holds PBKDF2 against fixed vectors. Raw bytes are read through detail::RawBytes, since Key
 * has no public access to them. The fixtures set up the process-wide state, so the tests for a
 * loaded and an absent key do not depend on their order.
 */
#include "vault/key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/random.h"
#include "vault/detail.h"
#include "vault/stream.h"
#include "vault/testing/test_support.h"

namespace orbalt::vault {
namespace {

using ActiveKey = test::WithActiveKey;
using NoActiveKey = test::WithoutKey;

TEST(NewKey, TakesExactly32Bytes) {
  for (std::size_t n : {0u, 16u, 31u, 33u, 64u}) {
    auto k = NewKey(std::string(n, 'k'));
    ASSERT_FALSE(k) << n;
    EXPECT_EQ(k.error().Message(), "ключ должен быть 32 байта");
  }
  std::string raw = test::Pattern(32);
  auto k = NewKey(raw);
  ASSERT_TRUE(k);
  // A view into *k, not a copy: the second comparison reads the key again after `raw` has changed
  // and would notice if the key shared its memory.
  auto bytes = detail::RawBytes(*k);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), raw);
  raw[0] ^= 1;  // the key keeps its own copy
  EXPECT_NE(std::string(bytes.begin(), bytes.end()), raw);
}

TEST(RandomKey, DrawsDistinctKeys) {
  Key a = RandomKey(), b = RandomKey();
  EXPECT_FALSE(std::ranges::equal(detail::RawBytes(a), detail::RawBytes(b)));
  // And they really are different keys: one does not open the other's data.
  EXPECT_TRUE(a.Decrypt(a.Encrypt("x")));
  EXPECT_FALSE(b.Decrypt(a.Encrypt("x")));
}

TEST_F(NoActiveKey, NothingIsLoaded) {
  EXPECT_FALSE(Enabled());
  EXPECT_EQ(Active(), nullptr);
}

TEST_F(ActiveKey, SetActiveLoadsTheKey) {
  ASSERT_TRUE(Enabled());
  auto active = Active();
  ASSERT_NE(active, nullptr);
  // Compares bytes, not addresses, because SetActive stores its own copy.
  EXPECT_TRUE(std::ranges::equal(detail::RawBytes(*active), detail::RawBytes(key)));
}

// 64 bytes take two SHA-256 blocks and 20 bytes cut the first one short. Length 0 returns an empty
// string before OpenSSL is called.
TEST(PBKDF2, MatchesPublishedVectors) {
  struct Case {
    std::string password, salt;
    int iterations;
    std::size_t length;
    std::string hex;
  } cases[] = {
      // RFC 7914, section 11.
      {"passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000, 64,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
      // The widely published PBKDF2-HMAC-SHA256 vectors for "password" and "salt".
      {"password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 2, 32, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096, 32,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      // A count below 1 acts as 1; a length that is not a whole block is cut.
      {"password", "salt", 0, 20, "123aa5d32538a49b580cf4efbb015b19701fe849"},
      {"password", "salt", -5, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"pw", "s", 3, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::Hex(PBKDF2(c.password, c.salt, c.iterations, c.length)), c.hex)
        << c.password << " " << c.iterations;
  }
}

TEST(VaultKey, IsSharedSafelyBetweenThreads) {
  const Key key = RandomKey();
  const std::string doc = test::Pattern(200000);
  const std::string sealed_doc = key.Encrypt(doc);
  std::vector<std::jthread> threads;
  // Threads only count failures; the one check runs after they have ended.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads still run; the
    // rest is shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string line = "строка " + std::to_string(t) + "/" + std::to_string(i);
        auto opened = key.OpenLine(key.SealLine(line));
        if (!opened || *opened != line) ++failures;
        // Rounds 0, 10, 20, 30 and 40 also decrypt the long document, 40 times over the eight
        // threads, so streams and lines use the key at once.
        if (i % 10 == 0) {
          auto plain = key.Decrypt(sealed_doc);
          if (!plain || *plain != doc) ++failures;
        }
      }
    });
  }
  // Destroying a jthread joins it, so the count is final when read. It also has to happen here:
  // `failures` is declared after `threads` and would be destroyed before them while they still
  // refer to it.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace orbalt::vault
