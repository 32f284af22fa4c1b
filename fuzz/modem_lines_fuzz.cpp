// Whatever bytes a modem sends, in whatever pieces the port delivers them, the line reader gives
// trimmed non-empty lines without line ends and keeps no more than its cap; pieces never change
// the lines of a short input without a prompt. The fields of any line are trimmed and unquoted.

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "check.h"
#include "modem/parse.h"
#include "modem/session.h"

namespace {

using orbalt::modem::LineReader;

bool trimmed(std::string_view s) {
  return s.empty() || (s.front() != ' ' && s.front() != '\t' && s.back() != ' ' && s.back() != '\t');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string prefix = in.ConsumeRandomLengthString(8);
  const auto seed = in.ConsumeIntegral<std::uint32_t>();
  const std::string bytes = in.ConsumeRemainingBytesAsString();

  std::vector<std::string> whole, pieces;
  int prompts = 0;
  LineReader a;
  a.Feed(bytes, [&](std::string_view l) { whole.emplace_back(l); }, [&] { ++prompts; });

  LineReader b;
  std::uint32_t r = seed | 1;
  for (std::size_t at = 0; at < bytes.size();) {
    r ^= r << 13;
    r ^= r >> 17;
    r ^= r << 5;
    const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + r % 1024);
    b.Feed(std::string_view(bytes).substr(at, n), [&](std::string_view l) {
      FUZZ_CHECK(!l.empty());
      FUZZ_CHECK(l.find_first_of("\r\n") == std::string_view::npos);
      FUZZ_CHECK(orbalt::modem::trimSpace(l) == l);
      pieces.emplace_back(l);
    }, [] {});
    FUZZ_CHECK(b.Buffered() <= orbalt::modem::kMaxPartialLine);
    at += n;
  }
  if (bytes.find('>') == std::string::npos && bytes.size() <= orbalt::modem::kMaxPartialLine) {
    FUZZ_CHECK(whole == pieces);
  }

  for (const std::string& l : pieces) {
    const auto fs = orbalt::modem::fields(l, prefix);
    if (prefix.empty() || l.starts_with(prefix)) FUZZ_CHECK(!fs.empty());
    for (const std::string& f : fs) {
      FUZZ_CHECK(f.find('"') == std::string::npos);
      FUZZ_CHECK(trimmed(f));
    }
    (void)orbalt::modem::atoi(l, 0);
    (void)orbalt::modem::isFinal(l, prefix);
    (void)orbalt::modem::isURC(l);
  }
  return 0;
}
