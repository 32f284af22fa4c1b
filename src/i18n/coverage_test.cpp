// Every Russian text the server's own code holds must come out of the Armenian translation
// without a Cyrillic letter left. The test reads the sources themselves, so a text added anywhere
// without its dictionary entry fails here, with its place and its text ready to be filled in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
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

// The texts of one source: each group of adjacent literals, and each chain of literals and
// values joined by "+" taken as the one text it makes at run time.
void Collect(const std::string& file, std::string_view source, std::vector<Text>& out) {
  const auto toks = Tokens(source);
  std::vector<bool> used(toks.size());
  auto group = [&](std::size_t& j, std::string& text) {
    while (j < toks.size() && toks[j].str) {
      used[j] = true;
      text += toks[j++].text;
    }
  };
  auto isTok = [&](std::size_t j, std::string_view what) { return j < toks.size() && !toks[j].str && toks[j].text == what; };
  for (std::size_t i = 0; i < toks.size(); ++i) {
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
      if (j < toks.size() && toks[j].str) {
        std::string next;
        group(j, next);
        parts.push_back(next);
        isValue.push_back(false);
        continue;
      }
      int depth = 0;
      bool message = false;
      for (; j < toks.size(); ++j) {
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

bool Skipped(const fs::path& rel) {
  const std::string name = rel.filename().string();
  if (name.ends_with("_test.cpp")) return true;
  for (const auto& part : rel) {
    if (part == "testing" || part == "testutil" || part == "testdata") return true;
  }
  return !(name.ends_with(".cpp") || name.ends_with(".h"));
}

std::vector<Text> ServerTexts() {
  const fs::path root = testutil::SourceDir();
  std::vector<Text> texts;
  for (const char* top : {"src", "cmd"}) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root / top)) {
      if (e.is_regular_file() && !Skipped(fs::relative(e.path(), root))) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      const auto body = base::ReadWholeFile(f);
      EXPECT_TRUE(body.has_value()) << f;
      if (body) Collect(fs::relative(f, root).string(), *body, texts);
    }
  }
  return texts;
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
  // One line per distinct text, at its first place, so that the list is what is left to fill in.
  std::map<std::string, std::pair<const Text*, int>> missing;
  std::vector<std::string> order;
  for (const auto& t : texts) {
    if (kKept.contains(std::string(base::TrimSpace(t.shape)))) continue;
    const std::string hy = To("hy", t.sample);
    if (!hasCyr(hy)) continue;
    auto [it, fresh] = missing.try_emplace(t.shape, &t, 0);
    if (fresh) order.push_back(t.shape);
    ++it->second.second;
  }
  std::string list;
  for (const auto& shape : order) {
    const auto& [t, n] = missing[shape];
    list += t->file + ":" + std::to_string(t->line) + ": " + nlohmann::json(std::string(base::TrimSpace(shape))).dump();
    if (n > 1) list += "  (" + std::to_string(n) + " places)";
    list += "\n";
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " texts of the server still show Russian in Armenian "
                               << "(\"{}\" marks a variable part):\n"
                               << list;
}

}  // namespace
}  // namespace orbalt::i18n
