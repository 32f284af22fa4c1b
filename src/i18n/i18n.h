// Translation of the system's Russian texts into Armenian, for the texts that leave the server
// itself (tray balloons, alert SMS, the shell's menus and dialogs), and the script that lets
// the pages translate themselves with the same dictionary and the same matching.
//
// One dictionary, built into the program, maps Russian texts to Armenian ones. Keys holding
// "{}" are templates: each "{}" stands for a variable part (a number, a name, a nested
// message). The value holds as many slots, of one kind: "{}" are filled in the key's order;
// "{1}", "{2}"… name the key's slot (numbered from 1) each stands for, so that an Armenian
// sentence can put them in its own order ("{} разговора номера {}" → "{2} համարի խոսակցության
// {1}"); each number once. A value whose slots do not match its key's is no template.
// A text is looked up whole, then by template, then after a leading pictogram, then part by part
// around the separators that join messages; when that leaves Russian at ": ", as a head (a name,
// a context) and the rest as one message, which a template can take in whole ("☁ Line1: звонок
// не прошёл: 486 Busy Here"). A strong template that keeps Russian in a slot answers only when
// nothing translates the text whole.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/embed.h"

namespace re2 {
class RE2;
}

namespace orbalt::i18n {

// The Russian text in the server language.
std::string T(std::string_view text);
// The text in language `lang`: only "hy" translates; any other code, and a text without
// Cyrillic letters, gives the text back unchanged.
std::string To(std::string_view lang, std::string_view text);

// The server language: "hy" until SetLang stores another. Read without a lock.
std::string Lang();
void SetLang(std::string_view code);
// "hy" and "ru" stay; anything else is "hy".
std::string Norm(std::string_view code);

// The body of "/op/i18n.js": the default language, the dictionary and the page engine.
std::string Script(std::string_view lang);

// The files built into this package ("hy.json", "i18n.js"), sorted by path.
std::span<const base::EmbeddedFile> embedded();

// ---- Inside the package: for its tests.

bool isCyr(char32_t cp);
bool hasCyr(std::string_view s);
std::size_t cyrCount(std::string_view s);

// A dictionary value cut at its slots: order[i] is the key's slot (from 0) that goes between
// pieces[i] and pieces[i + 1].
struct filling {
  std::vector<std::string> pieces;
  std::vector<std::size_t> order;
};
// The value of a key with `slots` slots, or nothing when the value's slots do not match.
std::optional<filling> parseValue(std::string_view value, std::size_t slots);

struct tmpl {
  std::shared_ptr<const re2::RE2> re;  // the whole text, "{}" as lazy groups
  filling out;                         // the translation
  bool strong = false;                 // at least 8 Cyrillic letters outside the slots
  std::size_t size = 0;                // bytes of the key without its "{}"
};

class dict {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;
  explicit dict(Map entries);

  std::string tr(std::string_view text, int depth) const;
  std::string find(std::string_view core, int depth) const;
  const std::vector<tmpl>& templates() const { return tmpls_; }
  std::size_t cached() const;

  static constexpr std::size_t kCacheMax = 5000;

 private:
  Map exact_;
  std::vector<tmpl> tmpls_;  // largest literal first
  mutable std::mutex mu_;    // guards cache_ only, never held while translating
  mutable std::unordered_map<std::string, std::string> cache_;
};

std::unique_ptr<dict> newDict(dict::Map entries);
// The built-in dictionary, built on first use, once for the process.
const dict& load();
// The built-in dictionary's text as it is embedded.
std::string_view dictionaryJSON();

}  // namespace orbalt::i18n
