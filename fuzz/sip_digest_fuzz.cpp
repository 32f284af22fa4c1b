// Digest header values of any bytes are parsed and checked without a crash, and an answer made
// for our own challenge passes our own check whenever its texts are plain tokens.

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "check.h"
#include "sip/digest.h"

namespace {

using orbalt::sip::CheckResult;

// Printable ASCII without the characters that quote, nest or split a header value.
bool Token(std::string_view s) {
  for (char c : s) {
    if (c <= ' ' || c > '~' || c == '"' || c == '<' || c == '>' || c == ',') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string realm = in.ConsumeRandomLengthString(64);
  const std::string nonce = in.ConsumeRandomLengthString(64);
  const std::string user = in.ConsumeRandomLengthString(64);
  const std::string password = in.ConsumeRandomLengthString(64);
  const std::string uri = in.ConsumeRandomLengthString(128);
  const std::string value = in.ConsumeRemainingBytesAsString();

  orbalt::sip::Auth auth(realm, orbalt::base::SystemClock(), [&] { return nonce; });
  const std::string challenge = auth.Challenge(false);
  const auto lookup = [&](std::string_view) -> std::optional<std::string> { return password; };

  // Outside input: a phone's Authorization and a provider's challenge.
  (void)orbalt::sip::DigestParams(value);
  (void)auth.Check(value, "REGISTER", lookup);
  (void)orbalt::sip::Answer(value, "INVITE", uri, user, password, "0a4f113b");

  if (Token(realm) && Token(nonce) && Token(user) && Token(uri)) {
    const std::string answer = orbalt::sip::Answer(challenge, "INVITE", uri, user, password);
    const auto params = orbalt::sip::DigestParams(answer);
    FUZZ_CHECK(params.at("username") == user);
    FUZZ_CHECK(params.at("uri") == uri);
    const auto outcome = auth.Check(answer, "INVITE", lookup);
    FUZZ_CHECK(outcome.result == CheckResult::kValid);
    FUZZ_CHECK(outcome.user == user);
    FUZZ_CHECK(auth.Check(answer, "BYE", lookup).result == CheckResult::kRefused);
  }
  return 0;
}
