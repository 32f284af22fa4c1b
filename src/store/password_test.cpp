#include "store/password.h"

#include <gtest/gtest.h>

#include <set>

namespace orbalt::store {
namespace {

// Expected values below were computed independently with Python's hashlib
// (hashlib.sha256 for the salted digest, hashlib.pbkdf2_hmac("sha256", ...)).

TEST(HashWith, IndependentVectors) {
  EXPECT_EQ(hashWith("00112233445566778899aabbccddeeff", "секрет 1"),
            "52f642933819de080f5777054a8598f090060344d00b9ce803d6c6e9314509d6");
  EXPECT_EQ(hashWith("", ""), "bd77accb3e547051b1d207daa90bca3547696973a9cd2f5d0c90034641c5ad38");
  EXPECT_EQ(hashWith("0123456789abcdef0123456789abcdef", "pass:word"),
            "e7b504f37cd2d880ed0d573406e2018b037d0f0c39832ee32fea66af782282ab");
}

TEST(HashPassword, FreshSaltEachTime) {
  const SaltedHash a = HashPassword("пароль");
  const SaltedHash b = HashPassword("пароль");
  ASSERT_EQ(a.salt.size(), 32u);
  ASSERT_EQ(a.hash.size(), 64u);
  EXPECT_EQ(a.salt.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a.hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.salt, b.salt);
  EXPECT_NE(a.hash, b.hash);
  EXPECT_EQ(hashWith(a.salt, "пароль"), a.hash);
  EXPECT_NE(hashWith(a.salt, "пароль "), a.hash);  // the password is used exactly as given
}

TEST(PBKDF2, IndependentVectors) {
  EXPECT_EQ(pbkdf2SHA256("admin-pass", std::string("\0\1\2\3\4\5\6", 7), 1234, 20),
            std::string("\x6c\xe3\x02\x4c\x16\x45\x23\x6e\x6a\xce\x1e\x35\xdd\xa4\x57\x4e\xf7\x8e"
                        "\xe9\x72",
                        20));
}

TEST(CheckPBKDF2, StoredForms) {
  struct Case {
    std::string name, stored, password;
    bool want;
  } cases[] = {
      {"padded", "pbkdf2-sha256$1000$c2FsdHNhbHRzYWx0MTIzNA==$geCEnXzbA57LwTRnLZQ4tvnIWiXwgt/u4/7t97oPdQ0=",
       "Пароль!", true},
      {"unpadded", "pbkdf2-sha256$1000$c2FsdHNhbHRzYWx0MTIzNA$geCEnXzbA57LwTRnLZQ4tvnIWiXwgt/u4/7t97oPdQ0",
       "Пароль!", true},
      {"wrong password", "pbkdf2-sha256$1000$c2FsdHNhbHRzYWx0MTIzNA$geCEnXzbA57LwTRnLZQ4tvnIWiXwgt/u4/7t97oPdQ0",
       "Пароль", false},
      {"short key", "pbkdf2-sha256$1234$AAECAwQFBg==$bOMCTBZFI25qzh413aRXTveO6XI=", "admin-pass", true},
      {"key over one block",
       "pbkdf2-sha256$1000$cw$Vp3/eD/o6SzEAIPLgxBDUbQIfgTkCquKGw9Z4ntRnlXu2onUsDbRkQ==", "x", true},
      // Correct keys for these iteration counts: only the range refuses them.
      {"999 iterations", "pbkdf2-sha256$999$c2FsdA$WQAJcjeHTva5PO+gg2IPqzmYiC+53O/Wn7vfMxva5EM", "pw",
       false},
      {"10000001 iterations", "pbkdf2-sha256$10000001$c2FsdA$RMcI/5p1Pqi7MHXcwZAsew", "pw", false},
      {"three parts", "pbkdf2-sha256$1000$geCEnXzbA57LwTRnLZQ4tvnIWiXwgt/u4/7t97oPdQ0", "Пароль!", false},
      {"five parts",
       "pbkdf2-sha256$1000$c2FsdHNhbHRzYWx0MTIzNA$geCEnXzbA57LwTRnLZQ4tvnIWiXwgt/u4/7t97oPdQ0$",
       "Пароль!", false},
      {"empty key", "pbkdf2-sha256$1000$c2FsdA$", "pw", false},
      {"padding only key", "pbkdf2-sha256$1000$c2FsdA$==", "pw", false},
      {"bad salt", "pbkdf2-sha256$1000$c2F*dA$WQAJcjeH", "pw", false},
      {"bad key", "pbkdf2-sha256$1000$c2FsdA$WQA-cjeH", "pw", false},
      {"url alphabet", "pbkdf2-sha256$1000$c2FsdA$WQAJ_jeH", "pw", false},
      {"other algorithm", "pbkdf2-sha1$1000$c2FsdA$WQAJcjeH", "pw", false},
      {"iterations not a number", "pbkdf2-sha256$1e3$c2FsdA$WQAJcjeH", "pw", false},
      {"empty iterations", "pbkdf2-sha256$$c2FsdA$WQAJcjeH", "pw", false},
      {"negative iterations", "pbkdf2-sha256$-1000$c2FsdA$WQAJcjeH", "pw", false},
      {"empty", "", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckPBKDF2(c.stored, c.password), c.want) << c.name;
}

TEST(SecretEqual, LengthAndContent) {
  EXPECT_TRUE(SecretEqual("", ""));
  EXPECT_TRUE(SecretEqual("abc", "abc"));
  EXPECT_FALSE(SecretEqual("abc", "abd"));
  EXPECT_FALSE(SecretEqual("abc", "abcd"));
  EXPECT_FALSE(SecretEqual("abc", std::string_view("abc\0", 4)));
}

TEST(NewID, Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = NewID();
    ASSERT_EQ(id.size(), 10u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RandPassword, Form) {
  std::set<std::string> seen;
  std::set<char> chars;
  for (int i = 0; i < 200; ++i) {
    const std::string p = RandPassword();
    ASSERT_EQ(p.size(), 10u);
    ASSERT_EQ(p.find_first_not_of("abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789"),
              std::string::npos)
        << p;
    seen.insert(p);
    chars.insert(p.begin(), p.end());
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_GT(chars.size(), 50u);  // 2000 draws reach nearly every one of the 56 characters
}

}  // namespace
}  // namespace orbalt::store
