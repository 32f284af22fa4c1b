#include "sip/digest.h"

#include <gtest/gtest.h>

namespace orbalt::sip {
namespace {

using namespace std::chrono_literals;

// RFC 2617, section 3.5.
constexpr char kNonce[] = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
constexpr char kRealm[] = "testrealm@host.com";
constexpr char kRFCAnswer[] =
    "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", qop=auth, "
    "nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
    "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

std::optional<std::string> Mufasa(std::string_view user) {
  if (user == "Mufasa") return std::string("Circle Of Life");
  return std::nullopt;
}

class AuthTest : public ::testing::Test {
 protected:
  base::FakeClock clock;
  std::string next = kNonce;
  Auth auth{kRealm, clock, [this] { return next; }};
};

TEST_F(AuthTest, AcceptsTheRFCExample) {
  EXPECT_EQ(auth.Challenge(false),
            "Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
            "algorithm=MD5, qop=\"auth\"");
  const auto r = auth.Check(kRFCAnswer, "GET", Mufasa);
  EXPECT_EQ(r.result, CheckResult::kValid);
  EXPECT_EQ(r.user, "Mufasa");
  // The nonce stays usable until it expires.
  EXPECT_EQ(auth.Check(kRFCAnswer, "GET", Mufasa).result, CheckResult::kValid);
}

TEST_F(AuthTest, FourResults) {
  auth.Challenge(false);
  struct Case {
    std::string value;
    std::string method;
    CheckResult want;
    std::string user;
  };
  std::string upper = kRFCAnswer;
  upper.replace(upper.find("6629fae4"), 8, "6629FAE4");
  std::string wrong = kRFCAnswer;
  wrong.replace(wrong.find("6629fae4"), 8, "6629fae5");
  std::string stranger = kRFCAnswer;
  stranger.replace(stranger.find("Mufasa"), 6, "Scar");
  std::string unknownNonce = kRFCAnswer;
  unknownNonce.replace(unknownNonce.find(kNonce), 4, "0000");
  std::string strangerUnknownNonce = unknownNonce;
  strangerUnknownNonce.replace(strangerUnknownNonce.find("Mufasa"), 6, "Scar");
  const Case cases[] = {
      {"", "GET", CheckResult::kNoCredentials, ""},
      {kRFCAnswer, "GET", CheckResult::kValid, "Mufasa"},
      {upper, "GET", CheckResult::kValid, "Mufasa"},
      {kRFCAnswer, "POST", CheckResult::kRefused, "Mufasa"},
      {wrong, "GET", CheckResult::kRefused, "Mufasa"},
      {stranger, "GET", CheckResult::kRefused, "Scar"},
      {unknownNonce, "GET", CheckResult::kStale, "Mufasa"},
      {strangerUnknownNonce, "GET", CheckResult::kRefused, "Scar"},
      {"Digest realm=\"x\"", "GET", CheckResult::kRefused, ""},
  };
  for (const auto& c : cases) {
    const auto r = auth.Check(c.value, c.method, Mufasa);
    EXPECT_EQ(r.result, c.want) << c.value;
    EXPECT_EQ(r.user, c.user) << c.value;
  }
}

TEST_F(AuthTest, NonceExpiresAfterTenMinutes) {
  auth.Challenge(false);
  clock.Advance(600s);
  EXPECT_EQ(auth.Check(kRFCAnswer, "GET", Mufasa).result, CheckResult::kValid);
  clock.Advance(1s);
  EXPECT_EQ(auth.Check(kRFCAnswer, "GET", Mufasa).result, CheckResult::kStale);
  // A fresh challenge prunes the old nonce; issuing the same text again makes it valid anew.
  auth.Challenge(true);
  EXPECT_EQ(auth.Check(kRFCAnswer, "GET", Mufasa).result, CheckResult::kValid);
}

TEST_F(AuthTest, ANonceIssuedAgainOutlivesItsFirstIssue) {
  auth.Challenge(false);
  clock.Advance(300s);
  next = "other";
  auth.Challenge(false);
  next = kNonce;
  auth.Challenge(false);  // the RFC nonce again, 300 s after its first issue
  clock.Advance(301s);
  auth.Challenge(false);  // prunes what was issued more than 600 s ago
  EXPECT_EQ(auth.Check(kRFCAnswer, "GET", Mufasa).result, CheckResult::kValid);
}

TEST(AuthTable, KeepsOnlyTheNewestNoncesWhenFlooded) {
  base::FakeClock clock;
  std::size_t n = 0;
  Auth auth{kRealm, clock, [&] { return std::to_string(n++); }};
  auto answerFor = [](const std::string& nonce) {
    return Answer("Digest realm=\"" + std::string(kRealm) + "\", nonce=\"" + nonce + "\"",
                  "REGISTER", "sip:h", "Mufasa", "Circle Of Life");
  };
  for (std::size_t i = 0; i <= Auth::kMaxNonces; ++i) auth.Challenge(false);
  EXPECT_EQ(auth.Check(answerFor("0"), "REGISTER", Mufasa).result, CheckResult::kStale);
  EXPECT_EQ(auth.Check(answerFor(std::to_string(Auth::kMaxNonces)), "REGISTER", Mufasa).result,
            CheckResult::kValid);
  EXPECT_EQ(auth.Check(answerFor("2"), "REGISTER", Mufasa).result, CheckResult::kValid);
}

TEST_F(AuthTest, StaleChallengeAndRealmFallback) {
  const std::string plain = auth.Challenge(false);
  EXPECT_EQ(auth.Challenge(true), plain + ", stale=true");

  // No realm in the answer: ours is used. No qop: the RFC 2069 form.
  const std::string answer = Answer("Digest nonce=\"" + std::string(kNonce) + "\", realm=\"" + kRealm + "\"",
                                    "REGISTER", "sip:h", "Mufasa", "Circle Of Life");
  EXPECT_EQ(answer.find("qop"), std::string::npos);
  std::string noRealm = answer;
  noRealm.replace(noRealm.find("realm=\"testrealm@host.com\", "), 28, "");
  EXPECT_EQ(auth.Check(noRealm, "REGISTER", Mufasa).result, CheckResult::kValid);
  EXPECT_EQ(auth.Check(answer, "REGISTER", Mufasa).result, CheckResult::kValid);
}

TEST_F(AuthTest, LookupRunsWithoutTheLock) {
  auth.Challenge(false);
  // A lookup that itself challenges would deadlock if Check held the table's lock around it.
  const auto r = auth.Check(kRFCAnswer, "GET", [&](std::string_view u) {
    auth.Challenge(false);
    return Mufasa(u);
  });
  EXPECT_EQ(r.result, CheckResult::kValid);
}

TEST(Answer, RFCExample) {
  const std::string challenge =
      "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
  EXPECT_EQ(Answer(challenge, "GET", "/dir/index.html", "Mufasa", "Circle Of Life", "0a4f113b"),
            "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
            "response=\"6629fae49393a05397450978507c4ef1\", algorithm=MD5, cnonce=\"0a4f113b\", "
            "qop=auth, nc=00000001");
}

TEST(Answer, Forms) {
  // Without qop: no cnonce, nc or qop.
  EXPECT_EQ(Answer("Digest realm=\"r\", nonce=\"n\"", "INVITE", "sip:1@h", "u", "p"),
            "Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"sip:1@h\", response=\"" +
                MD5Hex(MD5Hex("u:r:p") + ":n:" + MD5Hex("INVITE:sip:1@h")) + "\", algorithm=MD5");
  // Only auth-int offered: answered as auth, with a new client nonce each time.
  const std::string a = Answer("Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", "BYE", "sip:x", "u", "p");
  const std::string b = Answer("Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", "BYE", "sip:x", "u", "p");
  EXPECT_NE(a.find(", qop=auth, nc=00000001"), std::string::npos);
  const auto pa = DigestParams(a), pb = DigestParams(b);
  EXPECT_EQ(pa.at("cnonce").size(), 8u);
  EXPECT_NE(pa.at("cnonce"), pb.at("cnonce"));
  EXPECT_EQ(pa.at("response"), MD5Hex(MD5Hex("u:r:p") + ":n:00000001:" + pa.at("cnonce") + ":auth:" +
                                      MD5Hex("BYE:sip:x")));
  // An empty challenge still gives a value, with empty realm and nonce.
  EXPECT_TRUE(Answer("", "REGISTER", "sip:h", "u", "p").starts_with("Digest username=\"u\", realm=\"\", nonce=\"\""));
}

TEST(DigestParams, Parsing) {
  using M = std::map<std::string, std::string>;
  EXPECT_EQ(DigestParams("Digest realm=\"a\", NONCE=b"), (M{{"realm", "a"}, {"nonce", "b"}}));
  EXPECT_EQ(DigestParams("  DIGESTrealm=\"a\""), (M{{"realm", "a"}}));
  EXPECT_EQ(DigestParams("digest uri=\"sip:a@b;x=1,y=2\", flag, qop=auth"),
            (M{{"uri", "sip:a@b;x=1,y=2"}, {"qop", "auth"}}));
  EXPECT_EQ(DigestParams("realm=a, realm=b"), (M{{"realm", "b"}}));
  EXPECT_EQ(DigestParams("Digest"), M{});
  EXPECT_EQ(DigestParams(" Digest  username = \"x y\" "), (M{{"username", "x y"}}));
}

TEST(MD5Hex, KnownValue) {
  EXPECT_EQ(MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5Hex("Mufasa:testrealm@host.com:Circle Of Life"), "939e7578ed9e3c518a452acee763bce9");
}

}  // namespace
}  // namespace orbalt::sip
