// A form body of any bytes, arriving in pieces whose sizes the input chooses, is read to its end
// or refused, never a crash; the file handed on never passes its cap, and what was read is the
// same whatever the pieces were.

#include <algorithm>
#include <cstring>
#include <string>

#include "app/panel/multipart.h"
#include "check.h"

namespace {

struct Outcome {
  bool ok = false;
  std::string file;
  std::map<std::string, std::string, std::less<>> fields;
  bool operator==(const Outcome&) const = default;
};

Outcome readAll(std::string_view body, std::size_t step) {
  std::size_t at = 0;
  orbalt::app::multipartReader r("b0undary", [&](std::span<char> out) -> orbalt::base::Result<std::size_t> {
    const std::size_t n = std::min({out.size(), step, body.size() - at});
    std::memcpy(out.data(), body.data() + at, n);
    at += n;
    return n;
  });
  Outcome o;
  auto form = orbalt::app::readForm(
      r, "file",
      [&](std::string_view piece) -> orbalt::base::Result<> {
        o.file += piece;
        FUZZ_CHECK(o.file.size() <= 4096);
        return {};
      },
      4096, 4096);
  o.ok = form.has_value();
  if (form) {
    FUZZ_CHECK(form->fileSize == o.file.size());
    o.fields = form->fields;
  } else {
    o.file.clear();
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] % 17;
  const std::string_view body = orbalt::fuzz::Text(data + 1, size - 1);
  FUZZ_CHECK(readAll(body, step) == readAll(body, body.size() + 1));
  return 0;
}
