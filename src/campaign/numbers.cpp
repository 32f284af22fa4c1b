// Numbers, texts and windows of the campaigns: the checks of an uploaded list, the form a
// number is sent in, the filling of a template and the sending window.
#include <random>
#include <set>

#include "base/utf8.h"
#include "campaign/campaign.h"
#include "store/phone.h"

namespace orbalt::campaign {

Cleaned CleanNumbers(const std::vector<std::string>& numbers, const store::Config& cfg) {
  const std::string& country = cfg.network.country;
  Cleaned out;
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const std::string_view number = base::TrimSpace(numbers[i]);
    const std::size_t digits = store::Canon(number, "").size();
    if (digits < 6 || digits > 15) {
      if (!number.empty()) ++out.dropped["неверный номер"];
      continue;
    }
    std::string canon = store::Canon(number, country);
    if (seen.contains(canon)) {
      ++out.dropped["дубль"];
      continue;
    }
    bool black = false;
    for (const auto& entry : cfg.lists.black) {
      if (store::MatchNumber(entry.pattern, number, country)) {
        black = true;
        break;
      }
    }
    // A black-listed number is not remembered: each of its occurrences counts as black-listed.
    if (black) {
      ++out.dropped["чёрный список"];
      continue;
    }
    seen.insert(std::move(canon));
    out.kept.push_back(i);
  }
  return out;
}

std::string DialNumber(std::string_view number) {
  number = base::TrimSpace(number);
  std::string digits = store::Canon(number, "");
  if (number.starts_with('+')) digits.insert(digits.begin(), '+');
  return digits;
}

std::string Render(std::string_view tmpl, const std::vector<std::string>& columns,
                   const std::vector<std::string>& values) {
  std::string text(tmpl);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string placeholder = "{" + columns[i] + "}";
    const std::string value = i < values.size() ? values[i] : std::string();
    std::string next;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(placeholder, from)) != std::string::npos;) {
      next.append(text, from, at - from);
      next += value;
      from = at + placeholder.size();
    }
    next.append(text, from, std::string::npos);
    text = std::move(next);
  }
  return text;
}

bool Window::open(base::Time now) const {
  if (!StartAt.IsZero() && now.Before(StartAt)) return false;
  if (HourFrom.empty() || HourTo.empty()) return true;
  // "HH:MM" texts compare as the times they name; the caller's now carries the local offset.
  const std::string hm = now.HourMinute();
  if (HourFrom > HourTo) return hm >= HourFrom || hm < HourTo;
  return hm >= HourFrom && hm < HourTo;
}

std::chrono::nanoseconds randDelay(std::int64_t shortest, std::int64_t longest) {
  std::chrono::nanoseconds d = std::chrono::seconds(shortest);
  if (longest > shortest) {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    const std::int64_t span = std::chrono::nanoseconds(std::chrono::seconds(longest - shortest)).count();
    d += std::chrono::nanoseconds(std::uniform_int_distribution<std::int64_t>(0, span - 1)(gen));
  }
  return d;
}

}  // namespace orbalt::campaign
