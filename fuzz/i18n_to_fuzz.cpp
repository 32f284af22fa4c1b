// Any text translates without a crash and in bounded work: Russian comes back unchanged, a text
// without Cyrillic letters is left alone, the white space around a text stays, and the cache
// gives the same answer as the first translation.

#include <string>

#include "base/utf8.h"
#include "check.h"
#include "i18n/i18n.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = orbalt::fuzz::Text(data, size);
  FUZZ_CHECK(orbalt::i18n::To("ru", text) == text);
  const std::string hy = orbalt::i18n::To("hy", text);
  if (!orbalt::i18n::hasCyr(text)) FUZZ_CHECK(hy == text);
  const std::string_view core = orbalt::base::TrimSpace(text);
  const std::string_view before = text.substr(0, static_cast<std::size_t>(core.data() - text.data()));
  FUZZ_CHECK(std::string_view(hy).starts_with(before));
  FUZZ_CHECK(std::string_view(hy).ends_with(text.substr(before.size() + core.size())));
  FUZZ_CHECK(orbalt::i18n::To("hy", text) == hy);
  return 0;
}
