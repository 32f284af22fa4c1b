#include "i18n/i18n.h"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace orbalt::i18n {
namespace {

constexpr std::string_view kSlot = "{}";
// Templates are tried only near the top of a text, splitting a little deeper: together with the
// cache this bounds the work for any text.
constexpr int kTemplateDepth = 4;
constexpr int kSplitDepth = 6;
// Tried in this order; ". " and ", " also occur inside ordinary sentences, so a split at them
// counts only when every part is translated.
constexpr std::string_view kSeparators[] = {"\n", ": ", " · ", " — ", ". ", ", "};
// The separator that puts a name or a context in front of a message.
constexpr std::string_view kLead = ": ";
// A numbered slot has at most this many digits.
constexpr std::size_t kSlotDigits = 3;

// The two codes are the only values ever stored, so the language is a pointer to one of them.
constexpr const char* kHy = "hy";
constexpr const char* kRu = "ru";
std::atomic<const char*> currentLanguage{kHy};

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (std::size_t i = s.find(sep); i != std::string_view::npos; i = s.find(sep, from)) {
    parts.push_back(s.substr(from, i - from));
    from = i + sep.size();
  }
  parts.push_back(s.substr(from));
  return parts;
}

// The character that ends a leading sign (a pictogram, a bullet, punctuation).
bool startsText(char32_t cp) {
  if (cp == U'«' || cp == U'"' || cp == U'(') return true;
  const auto c = static_cast<UChar32>(cp);
  return (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0 || u_charType(c) == U_DECIMAL_DIGIT_NUMBER;
}

}  // namespace

bool isCyr(char32_t cp) {
  UErrorCode err = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(cp), &err) == USCRIPT_CYRILLIC && U_SUCCESS(err);
}

std::size_t cyrCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto r = base::DecodeRune(s, i);
    // Every Cyrillic letter takes two bytes or more; the ASCII bytes skip ICU.
    if (r.size > 1 && isCyr(r.cp)) ++n;
    i += r.size;
  }
  return n;
}

bool hasCyr(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto r = base::DecodeRune(s, i);
    if (r.size > 1 && isCyr(r.cp)) return true;
    i += r.size;
  }
  return false;
}

std::optional<filling> parseValue(std::string_view value, std::size_t slots) {
  filling f;
  std::vector<bool> taken(slots);
  bool plain = false;
  bool numbered = false;
  std::string piece;
  for (std::size_t i = 0; i < value.size();) {
    std::size_t end = i + 1;
    while (value[i] == '{' && end < value.size() && value[end] >= '0' && value[end] <= '9') ++end;
    if (value[i] != '{' || end >= value.size() || value[end] != '}') {
      piece += value[i++];
      continue;
    }
    const std::string_view digits = value.substr(i + 1, end - i - 1);
    std::size_t slot = f.order.size();
    if (digits.empty()) {
      plain = true;
    } else {
      numbered = true;
      if (digits.size() > kSlotDigits) return std::nullopt;
      slot = 0;
      for (const char c : digits) slot = slot * 10 + static_cast<std::size_t>(c - '0');
      if (slot == 0) return std::nullopt;
      --slot;
    }
    if (slot >= slots || taken[slot]) return std::nullopt;
    taken[slot] = true;
    f.pieces.push_back(std::move(piece));
    piece.clear();
    f.order.push_back(slot);
    i = end + 1;
  }
  f.pieces.push_back(std::move(piece));
  if ((plain && numbered) || f.order.size() != slots) return std::nullopt;
  return f;
}

std::string Norm(std::string_view code) { return code == kRu ? kRu : kHy; }

std::string Lang() { return currentLanguage.load(std::memory_order_relaxed); }

void SetLang(std::string_view code) {
  currentLanguage.store(code == kRu ? kRu : kHy, std::memory_order_relaxed);
}

std::string T(std::string_view text) { return To(currentLanguage.load(std::memory_order_relaxed), text); }

std::string To(std::string_view lang, std::string_view text) {
  if (lang != kHy || !hasCyr(text)) return std::string(text);
  return load().tr(text, 0);
}

dict::dict(Map entries) : exact_(std::move(entries)) {
  RE2::Options opts;
  opts.set_log_errors(false);
  for (const auto& [key, value] : exact_) {
    if (key.find(kSlot) == std::string::npos) continue;
    const auto pieces = split(key, kSlot);
    std::string literal;
    for (auto p : pieces) literal += p;
    const std::size_t slots = pieces.size() - 1;
    auto out = parseValue(value, slots);
    if (!hasCyr(literal) || !out) continue;
    std::string pattern = "(?s)^";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) pattern += "(.+?)";
      pattern += RE2::QuoteMeta(re2::StringPiece(pieces[i].data(), pieces[i].size()));
    }
    pattern += "$";
    auto re = std::make_shared<const RE2>(pattern, opts);
    if (!re->ok() || static_cast<std::size_t>(re->NumberOfCapturingGroups()) != slots) continue;
    tmpls_.push_back({std::move(re), std::move(*out), cyrCount(literal) >= 8, literal.size()});
  }
  std::stable_sort(tmpls_.begin(), tmpls_.end(), [](const tmpl& a, const tmpl& b) { return a.size > b.size; });
}

std::unique_ptr<dict> newDict(dict::Map entries) { return std::make_unique<dict>(std::move(entries)); }

std::size_t dict::cached() const {
  std::lock_guard g(mu_);
  return cache_.size();
}

std::string dict::tr(std::string_view text, int depth) const {
  const std::string_view core = base::TrimSpace(text);
  if (core.empty() || !hasCyr(core)) return std::string(text);
  const std::string key(core);
  std::optional<std::string> out;
  {
    std::lock_guard g(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) out = it->second;
  }
  if (!out) {
    // Two tasks may translate the same new text at once; both get the same result.
    out = find(core, depth);
    std::lock_guard g(mu_);
    if (cache_.size() > kCacheMax) cache_ = {};
    cache_.insert_or_assign(key, *out);
  }
  const std::size_t before = static_cast<std::size_t>(core.data() - text.data());
  return std::string(text.substr(0, before)) + *out + std::string(text.substr(before + core.size()));
}

std::string dict::find(std::string_view core, int depth) const {
  if (auto it = exact_.find(core); it != exact_.end()) return it->second;

  // A strong template that kept Russian in a slot answers only when nothing else translates the
  // text whole: its slot may have taken in more than a name ("оператор {}" of "оператор не
  // пускает в сеть — модем открыт").
  std::optional<std::string> partial;
  const auto whole = [&](const std::string& r) { return !partial || !hasCyr(r); };
  if (depth < kTemplateDepth) {
    const re2::StringPiece input(core.data(), core.size());
    std::vector<re2::StringPiece> groups;
    for (const auto& t : tmpls_) {
      groups.assign(static_cast<std::size_t>(t.re->NumberOfCapturingGroups()) + 1, {});
      if (!t.re->Match(input, 0, input.size(), RE2::ANCHOR_BOTH, groups.data(), static_cast<int>(groups.size()))) {
        continue;
      }
      std::vector<std::string> kept;
      bool given_up = false;
      for (std::size_t k = 1; k < groups.size() && !given_up; ++k) {
        const std::string_view g(groups[k].data(), groups[k].size());
        if (!hasCyr(g)) {
          kept.emplace_back(g);
          continue;
        }
        std::string r = tr(g, depth + 1);
        if (hasCyr(r) && !t.strong) given_up = true;
        kept.push_back(std::move(r));
      }
      if (given_up) continue;
      std::string result = t.out.pieces.front();
      for (std::size_t k = 0; k < t.out.order.size(); ++k) {
        result += kept[t.out.order[k]];
        result += t.out.pieces[k + 1];
      }
      if (!hasCyr(result)) return result;
      if (!partial) partial = std::move(result);
    }
  }

  if (depth < kSplitDepth) {
    for (std::size_t i = 0; i < core.size();) {
      const auto r = base::DecodeRune(core, i);
      if (startsText(r.cp)) {
        if (i > 0) {
          // A sign is no level of its own: the text behind it gets the templates the text
          // would have had.
          const std::string_view rest = core.substr(i);
          if (std::string t = tr(rest, depth); t != rest && whole(t)) {
            return std::string(core.substr(0, i)) + t;
          }
        }
        break;
      }
      i += r.size;
    }
    for (const std::string_view sep : kSeparators) {
      const std::size_t at = core.find(sep);
      if (at == std::string_view::npos) continue;
      const auto parts = split(core, sep);
      std::vector<std::string> done;
      bool changed = false;
      bool russianLeft = false;
      for (auto p : parts) {
        done.push_back(tr(p, depth + 1));
        changed = changed || done.back() != p;
        russianLeft = russianLeft || hasCyr(done.back());
      }
      std::string joined;
      for (std::size_t k = 0; k < done.size(); ++k) {
        if (k > 0) joined += sep;
        joined += done[k];
      }
      if (changed && !russianLeft) return joined;
      if (sep == kLead && depth < kTemplateDepth) {
        // Part by part leaves Russian: the head may be a name or a context in front of one
        // message, which a template can take in whole.
        const std::string_view head = core.substr(0, at);
        const std::string_view rest = core.substr(at + sep.size());
        const std::string h = tr(head, depth + 1);
        const std::string t = tr(rest, depth + 1);
        std::string r = h + std::string(sep) + t;
        if (!hasCyr(t) && (h != head || t != rest) && whole(r)) return r;
      }
      if ((sep == ". " || sep == ", ") && russianLeft) continue;
      if (changed && whole(joined)) return joined;
    }
  }
  return partial ? *partial : std::string(core);
}

std::string_view dictionaryJSON() {
  const auto* f = base::FindEmbedded(embedded(), "hy.json");
  return f != nullptr ? f->bytes : std::string_view("{}");
}

const dict& load() {
  static std::once_flag once;
  static std::unique_ptr<dict> built;
  std::call_once(once, [] {
    dict::Map entries;
    // The dictionary is ours and checked by the tests; a broken one would translate nothing.
    const auto doc = nlohmann::json::parse(dictionaryJSON(), nullptr, false);
    if (doc.is_object()) {
      for (const auto& [k, v] : doc.items()) {
        if (v.is_string()) entries.emplace(k, v.get<std::string>());
      }
    }
    built = newDict(std::move(entries));
  });
  return *built;
}

std::string Script(std::string_view lang) {
  const auto* engine = base::FindEmbedded(embedded(), "i18n.js");
  std::string out = "window.ORB_LANG_DEFAULT=";
  out += nlohmann::json(Norm(lang)).dump();
  out += ";\nwindow.ORB_HY=";
  out += base::TrimSpace(dictionaryJSON());
  out += ";\n";
  if (engine != nullptr) out += engine->bytes;
  return out;
}

}  // namespace orbalt::i18n
