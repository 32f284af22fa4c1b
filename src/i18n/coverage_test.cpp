// Every Russian text the server's own code holds must come out of the Armenian translation
// without a Cyrillic letter left. The test reads the sources themselves, so a text added anywhere
// without its dictionary entry fails here, with its place and its text ready to be filled in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/testutil/temp_dir.h"
#include "base/utf8.h"
#include "i18n/i18n.h"

namespace orbalt::i18n {
namespace {

namespace fs = std::filesystem;

// Texts of the sources that stay as they are, each with the reason. Keep it short: a text that is
// shown to nobody is still translated when that can be done, so that the list is the exception.
const std::map<std::string, std::string_view, std::less<>> kKept = {
    // Russian's own name, which both languages show as it is so that a reader finds it.
    {"Русский", "the language's own name"},
};

// What stands where a text has a variable part. A slot that ends the text behind ": ", " — " or a
// line break, or that an error fills in, holds a nested message; any other a number or a name.
constexpr std::string_view kValue = "7";
constexpr std::string_view kMessage = "нет ответа";

struct Token {
  bool str = false;
  std::string text;  // a literal's decoded bytes, or the code token itself
  int line = 0;
};

bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The value of one escape sequence at `s[i]` (just past the backslash); moves `i` past it.
void Unescape(std::string_view s, std::size_t& i, std::string& out) {
  const char c = s[i++];
  auto hex = [&](std::size_t maxDigits) {
    std::uint32_t v = 0;
    for (std::size_t n = 0; n < maxDigits && i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i])); ++n) {
      v = v * 16 + static_cast<std::uint32_t>(std::stoi(std::string(1, s[i++]), nullptr, 16));
    }
    return v;
  };
  switch (c) {
    case 'n': out += '\n'; return;
    case 't': out += '\t'; return;
    case 'r': out += '\r'; return;
    case 'a': out += '\a'; return;
    case 'b': out += '\b'; return;
    case 'f': out += '\f'; return;
    case 'v': out += '\v'; return;
    case 'x': out += static_cast<char>(hex(2)); return;
    case 'u': base::AppendRune(out, hex(4)); return;
    case 'U': base::AppendRune(out, hex(8)); return;
    default: break;
  }
  if (c >= '0' && c <= '7') {
    std::uint32_t v = static_cast<std::uint32_t>(c - '0');
    for (int n = 1; n < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++n) v = v * 8 + static_cast<std::uint32_t>(s[i++] - '0');
    out += static_cast<char>(v);
    return;
  }
  out += c;  // \\ \" \' \?
}

// The tokens of one C++ source: string literals decoded (raw ones too), comments and character
// literals dropped, everything else one token per identifier, number or punctuator.
std::vector<Token> Tokens(std::string_view s) {
  std::vector<Token> out;
  int line = 1;
  std::size_t i = 0;
  auto countLines = [&](std::size_t from, std::size_t to) {
    line += static_cast<int>(std::count(s.begin() + static_cast<std::ptrdiff_t>(from), s.begin() + static_cast<std::ptrdiff_t>(to), '\n'));
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      ++i;
    } else if (s.substr(i, 2) == "//") {
      i = std::min(s.find('\n', i), s.size());
    } else if (s.substr(i, 2) == "/*") {
      const std::size_t end = std::min(s.find("*/", i + 2), s.size() - 2) + 2;
      countLines(i, end);
      i = end;
    } else if (c == '"' || (c == 'R' && s.substr(i, 2) == "R\"")) {
      Token t{true, {}, line};
      if (c == 'R') {
        const std::size_t open = s.find('(', i + 2);
        const std::string close = ")" + std::string(s.substr(i + 2, open - i - 2)) + "\"";
        const std::size_t end = s.find(close, open);
        t.text = std::string(s.substr(open + 1, end - open - 1));
        countLines(i, end);
        i = end + close.size();
      } else {
        for (++i; i < s.size() && s[i] != '"';) {
          if (s[i] == '\\') {
            ++i;
            Unescape(s, i, t.text);
          } else {
            t.text += s[i++];
          }
        }
        ++i;
      }
      while (i < s.size() && IdentChar(s[i])) ++i;  // a suffix such as sv
      out.push_back(std::move(t));
    } else if (c == '\'') {
      for (++i; i < s.size() && s[i] != '\''; ++i) {
        if (s[i] == '\\') ++i;
      }
      ++i;
    } else if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      const std::size_t from = i;
      while (i < s.size() && (IdentChar(s[i]) || s[i] == '.' || s[i] == '\'')) ++i;
      out.push_back({false, std::string(s.substr(from, i - from)), line});
    } else if (IdentChar(c)) {
      const std::size_t from = i;
      while (i < s.size() && IdentChar(s[i])) ++i;
      const std::string_view word = s.substr(from, i - from);
      // An encoding prefix belongs to the literal that follows it.
      const bool prefix = word == "u8" || word == "u" || word == "U" || word == "L";
      if (prefix && i < s.size() && s[i] == '"') continue;
      if ((word == "u8R" || word == "uR" || word == "UR" || word == "LR") && i < s.size() && s[i] == '"') {
        i -= 1;  // let the raw-literal branch see the R
        continue;
      }
      out.push_back({false, std::string(word), line});
    } else {
      static constexpr std::string_view kPairs[] = {"::", "+=", "++", "<<", ">>", "->", "==", "!=", "&&", "||"};
      std::size_t n = 1;
      for (auto p : kPairs) {
        if (s.substr(i, 2) == p) n = 2;
      }
      out.push_back({false, std::string(s.substr(i, n)), line});
      i += n;
    }
  }
  return out;
}

bool MessageLike(std::string_view before) {
  return before.ends_with(": ") || before.ends_with(" — ") || before.ends_with("\n");
}

// A format string's placeholders ("{}", "{0}", "{:>3}", and printf's "%s") filled with sample values; "{{" and "}}"
// are the braces themselves. `shape` gets the same text with every variable part as "{}".
std::string Fill(std::string_view s, std::string& shape) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.substr(i, 2) == "{{" || s.substr(i, 2) == "}}") {
      out += s[i];
      shape += s.substr(i, 2);
      ++i;
      continue;
    }
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] != '%') {
      std::size_t end = i + 1;
      while (end < s.size() && std::strchr("-.*0123456789hlz", s[end]) != nullptr) ++end;
      if (end < s.size() && std::strchr("sdufxc", s[end]) != nullptr) {
        out += kValue;
        shape += "{}";
        i = end;
        continue;
      }
    }
    if (s[i] == '{') {
      const std::size_t end = s.find('}', i);
      const std::string_view inside = s.substr(i + 1, end == std::string_view::npos ? 0 : end - i - 1);
      const bool slot = end != std::string_view::npos &&
                        std::all_of(inside.begin(), inside.end(), [](char c) { return c != '{' && c != '"'; }) &&
                        (inside.empty() || std::isdigit(static_cast<unsigned char>(inside[0])) != 0 || inside[0] == ':');
      if (slot) {
        const bool last = end + 1 == s.size();
        out += last && MessageLike(out) ? kMessage : kValue;
        shape += "{}";
        i = end;
        continue;
      }
    }
    out += s[i];
    shape += s[i];
  }
  return out;
}

struct Text {
  std::string file;
  int line = 0;
  std::string sample;  // what is translated
  std::string shape;   // the text as the dictionary would hold it, "{}" for each variable part
};

// The texts of the tokens [from, to) of a source: each group of adjacent literals, and each chain
// of literals and values joined by "+" taken as the one text it makes at run time.
void CollectIn(const std::string& file, const std::vector<Token>& toks, std::size_t from,
               std::size_t to, std::vector<Text>& out) {
  std::vector<bool> used(toks.size());
  auto group = [&](std::size_t& j, std::string& text) {
    while (j < to && toks[j].str) {
      used[j] = true;
      text += toks[j++].text;
    }
  };
  auto isTok = [&](std::size_t j, std::string_view what) { return j < toks.size() && !toks[j].str && toks[j].text == what; };
  for (std::size_t i = from; i < to; ++i) {
    if (!toks[i].str || used[i]) continue;
    Text t{file, toks[i].line, {}, {}};
    std::vector<std::string> parts;  // literal texts and, between them, values
    std::vector<bool> isValue;
    auto addValue = [&](bool message) {
      parts.emplace_back(message ? "\x01" : "\x02");
      isValue.push_back(true);
    };
    if (i > 0 && isTok(i - 1, "+")) addValue(false);
    std::size_t j = i;
    std::string lit;
    group(j, lit);
    parts.push_back(lit);
    isValue.push_back(false);
    // std::string("…") + x: the conversion only makes the literal a string.
    if (isTok(j, ")") && i >= 2 && isTok(i - 1, "(") && (isTok(i - 2, "string") || isTok(i - 2, "string_view"))) ++j;
    while (isTok(j, "+")) {
      ++j;
      if (j < to && toks[j].str) {
        std::string next;
        group(j, next);
        parts.push_back(next);
        isValue.push_back(false);
        continue;
      }
      int depth = 0;
      bool message = false;
      for (; j < to; ++j) {
        const auto& tk = toks[j];
        if (!tk.str) {
          if (tk.text == "(" || tk.text == "[" || tk.text == "{") ++depth;
          if (tk.text == ")" || tk.text == "]" || tk.text == "}") {
            if (depth == 0) break;
            --depth;
          }
          if (depth == 0 && (tk.text == "+" || tk.text == ";" || tk.text == "," || tk.text == "?" || tk.text == ":")) break;
          static const std::regex kErr("err|Err|Message|what|reason", std::regex::optimize);
          if (std::regex_search(tk.text, kErr)) message = true;
        } else if (depth == 0) {
          break;
        }
      }
      addValue(message);
    }
    // A literal that starts or ends with a gap or a separator is only a piece: something is put
    // in front of it (a line's name before ": модем не отвечает") or behind it.
    if (const std::string_view first = parts.front(); !isValue.front() && (first.starts_with(' ') || first.starts_with(':') || first.starts_with(','))) {
      parts.insert(parts.begin(), "\x02");
      isValue.insert(isValue.begin(), true);
    }
    if (const std::string_view last = parts.back(); !isValue.back() && !last.empty() && last.back() == ' ') {
      parts.emplace_back(MessageLike(last) ? "\x01" : "\x02");
      isValue.push_back(true);
    }
    // Join, then fill the format slots of the literal parts and the values between them.
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if (!isValue[k]) {
        t.sample += Fill(parts[k], t.shape);
        continue;
      }
      const bool last = k + 1 == parts.size();
      t.sample += parts[k] == "\x01" || (last && MessageLike(t.sample)) ? kMessage : kValue;
      t.shape += "{}";
    }
    if (hasCyr(t.shape)) out.push_back(std::move(t));
  }
}

void Collect(const std::string& file, std::string_view source, std::vector<Text>& out) {
  const auto toks = Tokens(source);
  CollectIn(file, toks, 0, toks.size(), out);
}

// ---- Texts that the code joins to others at run time.

// The arguments of the call whose "(" is at toks[open]: each a range [from, to) of tokens.
std::vector<std::pair<std::size_t, std::size_t>> Args(const std::vector<Token>& toks,
                                                      std::size_t open) {
  std::vector<std::pair<std::size_t, std::size_t>> args;
  int depth = 0;
  std::size_t from = open + 1;
  for (std::size_t j = open + 1; j < toks.size(); ++j) {
    const auto& tk = toks[j];
    if (tk.str) continue;
    if (tk.text == "(" || tk.text == "[" || tk.text == "{") ++depth;
    if ((tk.text == ")" || tk.text == "]" || tk.text == "}") && depth-- == 0) {
      if (j > from) args.emplace_back(from, j);
      break;
    }
    if (tk.text == "," && depth == 0) {
      args.emplace_back(from, j);
      from = j + 1;
    }
  }
  return args;
}

// The texts an argument can be: those its literals make, or a sample value when it has none
// with Russian (a name, a number, a message made elsewhere).
std::vector<Text> ArgTexts(const std::string& file, const std::vector<Token>& toks,
                           std::pair<std::size_t, std::size_t> arg) {
  std::vector<Text> texts;
  CollectIn(file, toks, arg.first, arg.second, texts);
  if (texts.empty()) texts.push_back({file, toks[arg.first].line, std::string(kValue), "{}"});
  return texts;
}

// `form` with "{1}", "{2}"… replaced by the call's arguments, once for every choice of their
// texts, each listed at `where`; nothing when the form names an argument the call does not have.
void Joined(std::string_view form, const std::vector<std::vector<Text>>& args, const Text& where,
            std::vector<Text>& out) {
  std::vector<Text> made{{where.file, where.line, "", ""}};
  for (std::size_t i = 0; i < form.size();) {
    const std::size_t open = form.find('{', i);
    const std::string_view lit = form.substr(i, open - i);
    for (auto& m : made) {
      m.sample += lit;
      m.shape += lit;
    }
    if (open == std::string_view::npos) break;
    const std::size_t close = form.find('}', open);
    const std::size_t n =
        static_cast<std::size_t>(std::stoi(std::string(form.substr(open + 1, close - open - 1))));
    if (n > args.size()) return;
    std::vector<Text> next;
    for (const auto& m : made) {
      for (const auto& c : args[n - 1]) {
        next.push_back({m.file, m.line, m.sample + c.sample, m.shape + c.shape});
      }
    }
    made = std::move(next);
    i = close + 1;
  }
  for (auto& m : made) {
    if (hasCyr(m.shape)) out.push_back(std::move(m));
  }
}

// The places that put texts into another at run time: calls of one of `calls` in the sources
// under `dir`, and the forms their texts take, "{1}", "{2}"… standing for the call's arguments.
struct Join {
  std::string_view dir;
  std::vector<std::string_view> calls;
  std::vector<std::string_view> forms;
};

const Join kJoins[] = {
    // A trunk's event lines start with its name.
    {"src/pbx/trunk/", {"logf"}, {"☁ Line1: {1}"}},
    // An alert raised is logged with its sign, its title and its text. The lines' alerts are
    // raised through a helper ("raise") that puts the line's name in front of the title, as a
    // title that starts with ": " is sampled anyway.
    {"src/", {"Raise", "raise"}, {"⚠ {3}: {4}", "⛔ {3}: {4}"}},
};

// The titles of alerts (the third argument of Raise), and the texts that end them (the second of
// Resolve), in the forms the end of an alert takes: the event line "✔ title — text", with "в
// порядке" when the end gives no text, and the tray's "Исправлено: title".
constexpr std::string_view kAlertRaisers[] = {"Raise", "raise"};
constexpr std::string_view kAlertEnders[] = {"Resolve", "resolve", "ResolvePrefix"};

void AlertEnds(const std::vector<Text>& titles, const std::vector<Text>& ends,
               std::vector<Text>& out) {
  std::vector<Text> all = ends;
  all.push_back({"src/app/alerts.cpp", 0, "в порядке", "в порядке"});
  for (const auto& t : titles) {
    Joined("Исправлено: {1}", {{t}}, t, out);
    for (const auto& e : all) Joined("✔ {1} — {2}", {{t}, {e}}, t, out);
  }
}

// The joined texts of one source; the alerts' titles and ends are kept for AlertEnds.
void CollectJoined(const std::string& file, std::string_view source, std::vector<Text>& out,
                   std::vector<Text>& titles, std::vector<Text>& ends) {
  const auto toks = Tokens(source);
  const auto is = [](std::string_view name, const auto& list) {
    return std::find(std::begin(list), std::end(list), name) != std::end(list);
  };
  const auto keep = [](const std::vector<Text>& from, std::vector<Text>& to) {
    std::copy_if(from.begin(), from.end(), std::back_inserter(to),
                 [](const Text& t) { return hasCyr(t.shape); });
  };
  for (std::size_t i = 0; i + 1 < toks.size(); ++i) {
    if (toks[i].str || toks[i + 1].str || toks[i + 1].text != "(") continue;
    const std::string& name = toks[i].text;
    std::vector<std::vector<Text>> args;
    for (const auto& a : Args(toks, i + 1)) args.push_back(ArgTexts(file, toks, a));
    const Text where{file, toks[i].line, "", ""};
    for (const auto& j : kJoins) {
      if (!is(name, j.calls) || !file.starts_with(j.dir)) continue;
      for (const auto form : j.forms) Joined(form, args, where, out);
    }
    if (is(name, kAlertRaisers) && args.size() >= 3) keep(args[2], titles);
    if (is(name, kAlertEnders) && args.size() >= 2) keep(args[1], ends);
  }
}

bool Skipped(const fs::path& rel) {
  const std::string name = rel.filename().string();
  if (name.ends_with("_test.cpp")) return true;
  for (const auto& part : rel) {
    if (part == "testing" || part == "testutil" || part == "testdata") return true;
  }
  return !(name.ends_with(".cpp") || name.ends_with(".h"));
}

// Calls `each` with the path (from the source folder) and the text of every server source.
void EachSource(const std::function<void(const std::string&, std::string_view)>& each) {
  const fs::path root = testutil::SourceDir();
  for (const char* top : {"src", "cmd"}) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root / top)) {
      if (e.is_regular_file() && !Skipped(fs::relative(e.path(), root))) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      const auto body = base::ReadWholeFile(f);
      EXPECT_TRUE(body.has_value()) << f;
      if (body) each(fs::relative(f, root).string(), *body);
    }
  }
}

std::vector<Text> ServerTexts() {
  std::vector<Text> texts;
  EachSource([&](const std::string& file, std::string_view body) { Collect(file, body, texts); });
  return texts;
}

std::vector<Text> JoinedTexts() {
  std::vector<Text> texts;
  std::vector<Text> titles;
  std::vector<Text> ends;
  EachSource([&](const std::string& file, std::string_view body) {
    CollectJoined(file, body, texts, titles, ends);
  });
  AlertEnds(titles, ends, texts);
  return texts;
}

// The texts whose `wrong` answers true, one line per distinct shape at its first place ("{}"
// marks a variable part), so that the list is what is left to mend; empty when none.
std::string Listed(const std::vector<Text>& texts, const std::function<bool(const Text&)>& wrong) {
  std::map<std::string, std::pair<const Text*, int>> found;
  std::vector<std::string> order;
  for (const auto& t : texts) {
    if (kKept.contains(std::string(base::TrimSpace(t.shape))) || !wrong(t)) continue;
    auto [it, fresh] = found.try_emplace(t.shape, &t, 0);
    if (fresh) order.push_back(t.shape);
    ++it->second.second;
  }
  std::string list;
  for (const auto& shape : order) {
    const auto& [t, n] = found[shape];
    list += t->file + ":" + std::to_string(t->line) + ": " +
            nlohmann::json(std::string(base::TrimSpace(shape))).dump();
    list += " → " + nlohmann::json(To("hy", t->sample)).dump();
    if (n > 1) list += "  (" + std::to_string(n) + " places)";
    list += "\n";
  }
  return list;
}

TEST(Coverage, TheSamplesStandWhereTheSourcesPutVariableParts) {
  std::vector<Text> got;
  Collect("x.cpp",
          "// \"в комментарии\"\n"
          "f(\"Линия \" \"занята\", u8\"два\\nслова\", R\"(сырая \\n)\"); /* \"тоже нет\" */\n"
          "auto a = \"не удалось открыть \" + name + \" сейчас\";\n"
          "auto b = std::string(\"ошибка: \") + err.Message();\n"
          "fmt::format(\"Модем {} {{ok}} {:>3} ждёт: {}\", a, b, c);\n"
          "x = n + \" шт\"; char q = '\"'; int k = 1'000; g(\"без значений\");\n",
          got);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Линия занята", "Линия занята"},
      {"два\nслова", "два\nслова"},
      {"сырая \\n", "сырая \\n"},
      {"не удалось открыть 7 сейчас", "не удалось открыть {} сейчас"},
      {"ошибка: нет ответа", "ошибка: {}"},
      {"Модем 7 {ok} 7 ждёт: нет ответа", "Модем {} {{ok}} {} ждёт: {}"},
      {"7 шт", "{} шт"},
      {"без значений", "без значений"},
  };
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(got[k].sample, want[k].first);
    EXPECT_EQ(got[k].shape, want[k].second);
  }
  EXPECT_EQ(got[1].line, 2);
  EXPECT_EQ(got[3].line, 3);
  EXPECT_EQ(got[7].line, 6);
}

TEST(Coverage, EveryServerTextHasArmenian) {
  ASSERT_FALSE(hasCyr(To("hy", kMessage))) << "the sample message needs its own entry: " << kMessage;
  const auto texts = ServerTexts();
  ASSERT_GT(texts.size(), 500u) << "the sources were not found under " << testutil::SourceDir();
  const std::string list = Listed(texts, [](const Text& t) { return hasCyr(To("hy", t.sample)); });
  EXPECT_TRUE(list.empty())
      << "texts of the server still show Russian in Armenian (\"{}\" marks a variable part):\n"
      << list;
}

TEST(Coverage, TheJoinedSamplesFollowTheCode) {
  std::vector<Text> got;
  std::vector<Text> titles;
  std::vector<Text> ends;
  CollectJoined(
      "src/pbx/trunk/t.cpp",
      "void logf(fmt::format_string<A...> f, A&&... args);\n"
      "logf(\"звонок не прошёл: {} {}\", status, reason);\n"
      "Raise(key, \"error\", line.name + \": нет связи\", debug ? \"один\" : \"другой\", target);\n"
      "Resolve(key, \"снова есть\"); Resolve(key, \"\");\n",
      got, titles, ends);
  CollectJoined("src/app/x.cpp", "logf(\"не из транка\");\n", got, titles, ends);
  AlertEnds(titles, ends, got);
  const std::vector<std::string> want = {
      "☁ Line1: звонок не прошёл: 7 7",
      "⚠ 7: нет связи: один",
      "⚠ 7: нет связи: другой",
      "⛔ 7: нет связи: один",
      "⛔ 7: нет связи: другой",
      "Исправлено: 7: нет связи",
      "✔ 7: нет связи — снова есть",
      "✔ 7: нет связи — в порядке",
  };
  std::vector<std::string> samples;
  for (const auto& t : got) samples.push_back(t.sample);
  EXPECT_EQ(samples, want);
  EXPECT_EQ(got[0].shape, "☁ Line1: звонок не прошёл: {} {}");
  EXPECT_EQ(got[1].line, 3);
}

// Where the code puts a text behind a name, a pictogram or a title, or a message into another,
// the text it makes is translated whole.
TEST(Coverage, JoinedTextsAreTranslatedWhole) {
  const auto texts = JoinedTexts();
  ASSERT_GT(texts.size(), 100u) << "the sources were not found under " << testutil::SourceDir();
  const std::string list = Listed(texts, [](const Text& t) { return hasCyr(To("hy", t.sample)); });
  EXPECT_TRUE(list.empty()) << "texts joined at run time still show Russian in Armenian:\n" << list;
}

// A message put at the end of another ("не удалось позвонить на {}: {}") stays whole at the end of
// the translation: no template of the outer text may take it in as a name.
TEST(Coverage, NestedMessagesStayWholeAtTheEnd) {
  auto texts = ServerTexts();
  const auto joined = JoinedTexts();
  texts.insert(texts.end(), joined.begin(), joined.end());
  const std::string message = To("hy", kMessage);
  const std::string list = Listed(texts, [&](const Text& t) {
    return t.shape.ends_with("{}") && t.sample.ends_with(kMessage) &&
           !To("hy", t.sample).ends_with(message);
  });
  EXPECT_TRUE(list.empty()) << "texts whose nested message is out of place in Armenian:\n" << list;
}

}  // namespace
}  // namespace orbalt::i18n
