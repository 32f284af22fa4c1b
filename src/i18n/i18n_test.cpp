#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/testutil/temp_dir.h"
#include "base/utf8.h"

namespace orbalt::i18n {
namespace {

// A small dictionary with one of each kind of entry the matching treats differently.
std::unique_ptr<dict> Small() {
  return newDict({
      {"Сохранено", "Պահպանված է"},
      {"Ошибка", "Սխալ"},
      {"Линия занята", "Գիծը զբաղված է"},
      {"Звонок {}", "Զանգ {}"},                                    // weak: 6 letters
      {"Не удалось отправить сообщение на {}", "Չհաջողվեց ուղարկել հաղորդագրությունը {}"},  // strong
      {"{} и {}", "{} և {}"},
      {"Номер {}: {}", "Համար {}: {}"},
      {"{} и", "broken {} {}"},  // a value whose slots do not match: not a template
      {"{} или {}", "{2} {2}"},  // nor one that names a slot twice
      {"Перевод {} на {}", "{2} ← {1}"},  // slots in the translation's own order
  });
}

TEST(Translate, MatchingRules) {
  const auto d = Small();
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"1234 abc", "1234 abc"},                              // nothing Russian
      {"Сохранено", "Պահպանված է"},                          // exact
      {" \n Сохранено\t", " \n Պահպանված է\t"},              // white space kept around it
      {"✔ Сохранено", "✔ Պահպանված է"},                      // sign in front
      {"• «Сохранено»", "• «Сохранено»"},                    // the sign stops at «, which is not known
      {"Ошибка: Линия занята", "Սխալ: Գիծը զբաղված է"},      // joined by ": "
      {"Ошибка. Что-то другое", "Ошибка. Что-то другое"},    // ". " given up: a part stays Russian
      {"Ошибка — что-то другое", "Սխալ — что-то другое"},    // " — " keeps what it can
      {"Звонок 101", "Զանգ 101"},                            // template, group without Cyrillic
      {"Звонок Сохранено", "Զանգ Պահպանված է"},              // group translated
      {"Звонок неизвестно", "Звонок неизвестно"},            // weak template given up
      {"Не удалось отправить сообщение на Петров",           // strong template keeps Russian
       "Չհաջողվեց ուղարկել հաղորդագրությունը Петров"},
      {"Номер 5: Линия занята", "Համար 5: Գիծը զբաղված է"},  // two groups in order
      {"Ошибка и Сохранено", "Սխալ և Պահպանված է"},
      {"Сохранено\nОшибка", "Պահպանված է\nՍխալ"},           // line breaks split first
      {"Звонок 1\nстрока", "Զանգ 1\nстрока"},                // the template spans the break, in vain
      {"Перевод 101 на Ошибка", "Սխալ ← 101"},               // numbered slots, each translated
  };
  for (const auto& c : cases) EXPECT_EQ(d->tr(c.in, 0), c.out) << c.in;
}

TEST(Translate, TemplatesAreBuiltOnlyFromSoundKeysLargestFirst) {
  const auto d = Small();
  std::vector<std::size_t> sizes;
  for (const auto& t : d->templates()) sizes.push_back(t.size);
  // "{} и" and "{} или {}" have values whose slots do not match; "{}: {}"-like keys without
  // Russian would be skipped too.
  EXPECT_EQ(sizes.size(), 5u);
  EXPECT_TRUE(std::is_sorted(sizes.rbegin(), sizes.rend()));
  EXPECT_TRUE(d->templates().front().strong);
}

// A value's slots: "{}" in the key's order, or "{1}", "{2}"… naming the key's slot each stands
// for; anything else leaves the entry out of the templates.
TEST(Translate, ValueSlots) {
  const struct {
    std::string_view value;
    std::size_t slots;
    bool taken;
    std::vector<std::size_t> order;
    std::vector<std::string_view> pieces;
  } cases[] = {
      {"без мест", 0, true, {}, {"без мест"}},
      {"{x} {{}}", 1, true, {0}, {"{x} {", "}"}},
      {"{} и {}", 2, true, {0, 1}, {"", " и ", ""}},
      {"{2}-ին {1}", 2, true, {1, 0}, {"", "-ին ", ""}},
      {"{3}{1}{2}.", 3, true, {2, 0, 1}, {"", "", "", "."}},
      {"{}", 2, false, {}, {}},        // too few
      {"{} {} {}", 2, false, {}, {}},  // too many
      {"{1}", 0, false, {}, {}},       // a slot the key does not have
      {"{2} {2}", 2, false, {}, {}},   // one twice, one never
      {"{} {2}", 2, false, {}, {}},    // both kinds
      {"{0} {1}", 2, false, {}, {}},   // numbered from 1
      {"{1} {3}", 2, false, {}, {}},   // past the last
      {"{0001}", 1, false, {}, {}},    // more digits than any count needs
  };
  for (const auto& c : cases) {
    const auto got = parseValue(c.value, c.slots);
    ASSERT_EQ(got.has_value(), c.taken) << c.value;
    if (!got) continue;
    EXPECT_EQ(got->order, c.order) << c.value;
    EXPECT_EQ(std::vector<std::string_view>(got->pieces.begin(), got->pieces.end()), c.pieces) << c.value;
  }
}

// The cases the pages' engine is held to as well (tests/web_texts_test.js reads the same file).
TEST(Translate, CasesSharedWithThePages) {
  const auto file = base::ReadWholeFile(testutil::SourceDir() / "src/i18n/testdata/engine_cases.json");
  ASSERT_TRUE(file.has_value());
  const auto doc = nlohmann::json::parse(*file);
  dict::Map entries;
  for (const auto& [k, v] : doc.at("dictionary").items()) entries.emplace(k, v.get<std::string>());
  const auto d = newDict(std::move(entries));
  ASSERT_GE(doc.at("cases").size(), 10u);
  for (const auto& c : doc.at("cases")) {
    const auto in = c.at(0).get<std::string>();
    EXPECT_EQ(d->tr(in, 0), c.at(1).get<std::string>()) << in;
  }
}

TEST(Translate, CacheStartsAgainAfterFiveThousandTexts) {
  const auto d = Small();
  EXPECT_EQ(d->tr("Звонок 7", 0), "Զանգ 7");
  for (int i = 0; i < 5001; ++i) d->tr("Звонок " + std::to_string(i), 0);
  EXPECT_LE(d->cached(), dict::kCacheMax + 1);
  d->tr("Звонок x", 0);
  EXPECT_EQ(d->cached(), 1u);
  EXPECT_EQ(d->tr("Звонок 7", 0), "Զանգ 7");
}

TEST(Translate, LanguagesAndCodes) {
  EXPECT_EQ(Norm("ru"), "ru");
  EXPECT_EQ(Norm("hy"), "hy");
  EXPECT_EQ(Norm("en"), "hy");
  EXPECT_EQ(Norm(""), "hy");
  EXPECT_EQ(To("ru", "Orbalt остановлен"), "Orbalt остановлен");
  EXPECT_EQ(To("en", "Orbalt остановлен"), "Orbalt остановлен");
  EXPECT_EQ(To("hy", "Orbalt остановлен"), "Orbalt-ը կանգնեցված է");
  SetLang("ru");
  EXPECT_EQ(Lang(), "ru");
  EXPECT_EQ(T("Orbalt остановлен"), "Orbalt остановлен");
  SetLang("fr");
  EXPECT_EQ(Lang(), "hy");
  EXPECT_EQ(T("⚠ Orbalt остановлен"), "⚠ Orbalt-ը կանգնեցված է");
}

TEST(Translate, ScriptCarriesTheDefaultTheDictionaryAndTheEngine) {
  const std::string en = Script("en");
  EXPECT_TRUE(en.starts_with("window.ORB_LANG_DEFAULT=\"hy\";\nwindow.ORB_HY={")) << en.substr(0, 80);
  EXPECT_NE(en.find(std::string(base::TrimSpace(dictionaryJSON())) + ";\n"), std::string::npos);
  const auto* engine = base::FindEmbedded(embedded(), "i18n.js");
  ASSERT_NE(engine, nullptr);
  EXPECT_TRUE(en.ends_with(engine->bytes));
  EXPECT_TRUE(Script("ru").starts_with("window.ORB_LANG_DEFAULT=\"ru\";"));
}

TEST(Translate, EmbeddedFilesAreSortedAndExact) {
  const auto files = embedded();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "hy.json");
  EXPECT_EQ(files[1].path, "i18n.js");
  EXPECT_EQ(base::FindEmbedded(files, "nothing"), nullptr);
  const auto onDisk = base::ReadWholeFile(testutil::SourceDir() / "src/i18n/hy.json");
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(files[0].bytes, *onDisk);
}

// The built-in dictionary keeps the form the matching relies on.
TEST(Translate, RealDictionaryHasItsForm) {
  std::vector<std::string> keys;
  const auto doc = nlohmann::json::parse(
      dictionaryJSON(),
      [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& v) {
        if (depth == 1 && ev == nlohmann::json::parse_event_t::key) keys.push_back(v.get<std::string>());
        return true;
      },
      false);
  ASSERT_TRUE(doc.is_object());
  const std::set<std::string> unique(keys.begin(), keys.end());
  EXPECT_EQ(unique.size(), keys.size()) << "a key appears twice";
  auto slots = [](std::string_view s) {
    std::size_t n = 0;
    for (auto i = s.find("{}"); i != std::string_view::npos; i = s.find("{}", i + 2)) ++n;
    return n;
  };
  for (const auto& [k, v] : doc.items()) {
    ASSERT_TRUE(v.is_string()) << k;
    const auto value = v.get<std::string>();
    EXPECT_TRUE(hasCyr(k)) << k;
    EXPECT_FALSE(hasCyr(value)) << k << " → " << value;
    EXPECT_TRUE(parseValue(value, slots(k)).has_value()) << "the value's slots do not match the key's: " << k;
    EXPECT_TRUE(base::ValidUTF8(k) && base::ValidUTF8(value)) << k;
    EXPECT_EQ(base::TrimSpace(k), k) << "keys are compared trimmed: " << k;
    if (slots(k) == 0) {
      EXPECT_EQ(To("hy", k), value) << k;
    }
  }
  EXPECT_EQ(load().templates().size(), static_cast<std::size_t>(std::count_if(
      keys.begin(), keys.end(), [&](const std::string& k) { return slots(k) > 0; })));
}

// Texts the code makes at run time come out of the built-in dictionary whole, their parts in the
// Armenian order (tests/web_texts_test.js holds the pages' engine to the same file).
TEST(Translate, JoinedTextsWithTheBuiltInDictionary) {
  const auto file = base::ReadWholeFile(testutil::SourceDir() / "src/i18n/testdata/dictionary_cases.json");
  ASSERT_TRUE(file.has_value());
  const auto doc = nlohmann::json::parse(*file);
  ASSERT_GE(doc.at("cases").size(), 5u);
  for (const auto& c : doc.at("cases")) {
    const auto in = c.at("text").get<std::string>();
    const std::string hy = To("hy", in);
    EXPECT_FALSE(hasCyr(hy)) << in << " → " << hy;
    std::size_t at = 0;
    for (const auto& part : c.at("order")) {
      at = hy.find(part.get<std::string>(), at);
      ASSERT_NE(at, std::string::npos) << in << " → " << hy << ": no " << part << " in its place";
    }
  }
}

// A reader meets one Armenian word for each of the system's own terms, whichever page, balloon or
// message says it; and a sentence never ends with the Latin colon: Armenian writes "՝" or "։".
TEST(Translate, RealDictionaryKeepsItsTermsAndMarks) {
  // The Armenian word lower case and without its first letter, as it may open a sentence.
  const struct {
    std::vector<std::string_view> russian;
    std::string_view armenian;
  } terms[] = {
      {{"АТС"}, "եռախոսակայան"},
      {{"провайдер", "Провайдер"}, "րովայդեր"},
      {{"обзвон", "Обзвон"}, "անգարշավ"},
  };
  const auto doc = nlohmann::json::parse(dictionaryJSON());
  for (const auto& [k, v] : doc.items()) {
    const auto value = v.get<std::string>();
    for (const auto& t : terms) {
      for (const auto r : t.russian) {
        if (k.find(r) == std::string::npos) continue;
        EXPECT_TRUE(value.find(t.armenian) != std::string::npos)
            << "not the word for " << r << ": " << k << " → " << value;
        break;
      }
    }
    EXPECT_FALSE(value.ends_with(':')) << "a Latin colon: " << k << " → " << value;
  }
}

// The dictionary is built on the first translation, whichever thread makes it.
TEST(Translate, FirstUseFromEightThreads) {
  std::vector<std::string> got(8);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&got, i] { got[i] = To("hy", "✔ Очередь «" + std::to_string(i % 2) + "» переполнена"); });
    }
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], "✔ «" + std::to_string(i % 2) + "» հերթը լցված է");
}

TEST(Translate, CyrillicByScript) {
  EXPECT_TRUE(isCyr(U'ж'));
  EXPECT_TRUE(isCyr(U'ё'));
  EXPECT_TRUE(isCyr(U'\u1C80'));  // Cyrillic Extended-C: outside the browser's range
  EXPECT_FALSE(isCyr(U'Ա'));
  EXPECT_FALSE(isCyr(U'x'));
  EXPECT_EQ(cyrCount("Ж1ж\xff"), 2u);
  EXPECT_FALSE(hasCyr("abc\xd0"));  // a cut sequence is no letter
}

}  // namespace
}  // namespace orbalt::i18n
