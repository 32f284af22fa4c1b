// A Range field of any bytes, for content of a size taken from the input, gives ranges that lie
// inside the content, neither overlap nor add up to more than it, or none at all; the plan of
// the answer then adds up to the length it announces.

#include <algorithm>
#include <cstring>

#include "app/panel/content.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::int64_t content = 0;
  std::memcpy(&content, data, 8);
  content = content < 0 ? -(content + 1) : content;
  if (size > 8 && data[8] & 1) content %= 100000;  // small sizes, where ranges meet the end
  const std::string_view field = orbalt::fuzz::Text(data + 8, size - 8);

  const auto ask = orbalt::app::parseRange(field, content);
  if (ask.kind != orbalt::app::rangeAsk::Partial) {
    FUZZ_CHECK(ask.ranges.empty());
  } else {
    FUZZ_CHECK(!ask.ranges.empty());
    auto sorted = ask.ranges;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    std::int64_t end = 0;
    std::int64_t total = 0;
    for (const auto& r : sorted) {
      FUZZ_CHECK(r.start >= end && r.length > 0 && r.start < content && r.length <= content - r.start);
      end = r.start + r.length;
      total += r.length;
    }
    FUZZ_CHECK(total <= content);
  }

  orbalt::app::contentAsk req{"GET", [&](std::string_view name) -> std::string_view {
                                 if (name == "Range") return field;
                                 if (name == "If-Range" || name == "If-Modified-Since") return field.substr(field.size() / 2);
                                 return {};
                               }};
  const auto plan = orbalt::app::planContent(req, content, orbalt::base::Time::FromUnix(784111777), "audio/wav", "b");
  std::uint64_t length = 0;
  for (const auto& p : plan.body) {
    FUZZ_CHECK(p.length >= 0 && p.offset >= 0 && p.offset <= content && p.length <= content - p.offset);
    length += p.length > 0 ? static_cast<std::uint64_t>(p.length) : p.text.size();
  }
  FUZZ_CHECK(length == plan.length);
  (void)orbalt::app::parseHTTPDate(field);
  return 0;
}
