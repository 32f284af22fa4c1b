// The audit log and the staff notices.
#include <sys/stat.h>

#include <gmock/gmock.h>

#include "app/testing/test_support.h"
#include "base/utf8.h"
#include "vault/key.h"

namespace orbalt::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the App on a clock that moves only through Advance, so entry times and notice ages can be
// compared exactly.
class AuditTest : public AppTest {
 protected:
  // The clock reads the fixture's `now` at every call, so a later Advance reaches the running App.
  void StartWith(store::Config cfg) {
    Prepare(cfg);
    Options opts;
    opts.now = [this] {
      std::lock_guard g(mu);
      return now;
    };
    Start(std::move(opts));
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard g(mu);
    now = now + d;
  }
  std::vector<std::string> Whats(const std::vector<AuditEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.what);
    return out;
  }

  // Guards `now`, which the App's clock callback may read on another thread while a test advances
  // it.
  std::mutex mu;
  base::Time now = base::Time::Date(2026, 12, 13, 10, 0, 0, 0, 4 * 3600);
};

// Covers both forms of an extension in the log: 101 has a name, 102 has none. 101 is also the
// administrator's own extension, which decides who gets balloons.
store::Config WithExtensions() {
  auto cfg = TestConfig();
  cfg.extensions.clear();
  for (const auto& [number, name] : {std::pair{"101", "Анна"}, std::pair{"102", ""}}) {
    store::Extension e;
    e.number = number;
    e.name = name;
    cfg.extensions.push_back(e);
  }
  cfg.admin.ext = "101";
  return cfg;
}

TEST_F(AuditTest, WhoTexts) {
  StartWith(WithExtensions());
  // The third case shows that the admin flag does not hide an extension. "10" is only the
  // beginning of 101 and 102 and must match neither.
  const struct {
    Actor actor;
    const char* who;
  } cases[] = {
      {adminActor(), "администратор"},
      {Actor{"101", false, {}}, "101 (Анна)"},
      {Actor{"101", true, store::FullPerms()}, "101 (Анна)"},
      {Actor{"102", false, {}}, "102"},
      {Actor{"10", false, {}}, "10"},
  };
  for (const auto& c : cases) app->audit(c.actor, "изменил клиента «{}»", "Пётр");
  app->auditAs("—", "неверный пароль панели (логин «x») с 10.0.0.1");
  const auto entries = app->auditLog("", 500);
  ASSERT_EQ(entries.size(), std::size(cases) + 1);
  EXPECT_EQ(entries[0].who, "—");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The listing is newest first and the auditAs entry came last, so it holds index 0. Of the
    // five cases, case 0 is at index 5 and case 4 at index 1.
    const auto& e = entries[std::size(cases) - i];
    EXPECT_EQ(e.who, cases[i].who);
    EXPECT_EQ(e.what, "изменил клиента «Пётр»");
    EXPECT_EQ(e.time, now);
  }
  const Actor admin = adminActor();
  EXPECT_TRUE(admin.admin);
  EXPECT_EQ(admin.perms, store::FullPerms());
  EXPECT_TRUE(admin.perms.supervise);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "logs/audit.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(AuditTest, Limits) {
  // Both ends of the range, 1 and 5000, are accepted; their neighbours 0 and 5001 fall back to
  // 500, like text that is no whole number.
  const struct {
    const char* text;
    int limit;
  } cases[] = {{"", 500}, {"0", 500},    {"-1", 500},     {"abc", 500}, {"5001", 500},
               {"12x", 500}, {"1", 1}, {"5000", 5000}, {"77", 77}};
  for (const auto& c : cases) EXPECT_EQ(auditLimit(c.text), c.limit) << c.text;

  StartWith(TestConfig());
  for (int i = 0; i < 5; ++i) app->auditAs("администратор", fmt::format("шаг {}", i));
  EXPECT_THAT(Whats(app->auditLog("", 2)), ElementsAre("шаг 4", "шаг 3"));
  // Zero is an empty listing here; only auditLimit turns it into 500.
  EXPECT_THAT(app->auditLog("", 0), IsEmpty());
}

TEST_F(AuditTest, Search) {
  StartWith(WithExtensions());
  app->audit(Actor{"101", false, {}}, "изменил настройки: {}", "Маршруты");
  app->audit(adminActor(), "добавил клиента «{}»", "Иван");
  app->auditAs("—", "неверный пароль панели (логин «Иван») с 10.0.0.1");
  // The queries differ from the entries in case and outer spaces, and two of them run from the
  // author into the text. The expected texts are in lower case, so the results are lowered before
  // comparing.
  const struct {
    const char* q;
    std::vector<std::string> whats;
  } cases[] = {
      {"ИЗМЕНИЛ", {"изменил настройки: маршруты"}},
      {"  маршруты  ", {"изменил настройки: маршруты"}},
      {"(анна) изм", {"изменил настройки: маршруты"}},
      {"администратор добавил", {"добавил клиента «иван»"}},
      {"ИВАН", {"неверный пароль панели (логин «иван») с 10.0.0.1", "добавил клиента «иван»"}},
      {"нет такого", {}},
      {"", {"неверный пароль панели (логин «иван») с 10.0.0.1", "добавил клиента «иван»",
            "изменил настройки: маршруты"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& w : Whats(app->auditLog(c.q, 500))) got.push_back(base::ToLower(w));
    EXPECT_EQ(got, c.whats) << c.q;
  }
}

TEST_F(AuditTest, MixedDamagedAndOverLongLines) {
  StartWith(TestConfig());
  EXPECT_THAT(app->auditLog("", 500), IsEmpty()) << "no file yet";
  app->auditAs("администратор", "первая\nстрока\r");  // control characters go
  // From here on the App's lines are sealed, while the first stays plain in the same file; the
  // listing has to read both.
  vault::SetActive(vault::RandomKey());
  app->auditAs("администратор", "вторая");
  {
    auto f = base::FileWriter::Open(dir / "logs/audit.log", base::FileWriter::Mode::kAppend);
    ASSERT_TRUE(f);
    // Written past the App: a line with the sealed mark that does not open, text that is no JSON,
    // a field of the wrong type, an empty line and one ten bytes over the limit. The plain entry
    // after them, ended by "\r\n", proves that reading recovers.
    const std::string junk = "~" + std::string(100, 'A') + "\n" + "не json\n" + "{\"who\":5}\n" + "\n" +
                             std::string((1 << 20) + 10, 'x') + "\n" +
                             base::json::Encode(AuditEntry{now, "—", "10.0.0.9", "третья"}) + "\r\n";
    ASSERT_TRUE(f->Write(junk));
  }
  app->auditAs("администратор", "четвёртая");
  const auto entries = app->auditLog("", 500);
  EXPECT_THAT(Whats(entries), ElementsAre("четвёртая", "третья", "вторая", "перваястрока"));
  EXPECT_EQ(entries[1].ip, "10.0.0.9");
  auto raw = base::ReadWholeFile(dir / "logs/audit.log");
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->starts_with("{\"time\":")) << "the first line was written plain";
  // The search starts before the file's final newline, so it finds the one that ends the line
  // before the last; the character after it opens the last line.
  EXPECT_EQ(raw->substr(raw->rfind('\n', raw->size() - 2) + 1, 1), "~") << "the last one sealed";
}

TEST_F(AuditTest, NoticesKeepTheNewest500AndAge) {
  StartWith(TestConfig());
  // Fills the queue exactly to its cap with ids 1 to 500, so the next push is the first to drop
  // one.
  for (int i = 1; i <= 500; ++i) app->pushNotice(Notice{.ext = "102", .kind = "ticket", .title = "t", .text = std::to_string(i)});
  auto q = app->subscribe();
  app->pushNotice(Notice{.ext = "102", .kind = "ticket", .title = "t", .text = "501"});
  auto list = app->noticesFor("102", 0);
  ASSERT_EQ(list.size(), 500u);
  // Push 501 dropped id 1; ids go on rising and are not reused for the freed place.
  EXPECT_EQ(list.front().id, 2);
  EXPECT_EQ(list.front().text, "2");
  EXPECT_EQ(list.back().id, 501);
  EXPECT_EQ(list.back().time, now);
  EXPECT_EQ(app->noticesFor("102", 499).size(), 2u);
  EXPECT_THAT(app->noticesFor("", 0), IsEmpty());
  // "10" must not receive the notices of 102: recipients are compared whole.
  EXPECT_THAT(app->noticesFor("10", 0), IsEmpty());

  // The published event carries the numbered notice.
  std::shared_ptr<const sseMsg> m;
  // Empties the queue and keeps the last notice event, passing over events of other names.
  while (auto next = q->TryRecv()) {
    if ((*next)->name == "notice") m = *next;
  }
  ASSERT_TRUE(m);
  Notice last;
  ASSERT_TRUE(base::json::Decode(m->data, last));
  EXPECT_EQ(last.id, 501);

  // One second short of the age limit the old notices still count. The new one gets id 502 and
  // pushes out id 2, so the list begins at 3.
  Advance(std::chrono::hours(24) - std::chrono::seconds(1));
  app->pushNotice(Notice{.ext = "102", .kind = "chat", .title = "t", .text = "новое", .chat = "c1"});
  EXPECT_EQ(app->noticesFor("102", 0).front().id, 3);
  // The first 501 notices are now exactly 24 hours old and drop out; the chat notice is one second
  // old and stays.
  Advance(std::chrono::seconds(1));
  list = app->noticesFor("102", 0);
  ASSERT_EQ(list.size(), 1u) << "24 hours old is too old";
  EXPECT_EQ(list[0].chat, "c1");
  EXPECT_EQ(base::json::Encode(list[0]).find("\"ticket\""), std::string::npos);
}

TEST_F(AuditTest, NoticeBalloons) {
  StartWith(WithExtensions());  // the administrator's extension is 101
  std::vector<std::tuple<std::string, std::string, bool>> shown;
  app->setBalloon([&](std::string_view title, std::string_view text, bool error) {
    shown.emplace_back(title, text, error);
  });
  // Balloons go to the empty extension and to 101, not to 102 even when overdue. The error flag
  // needs the exact kind "overdue": "Overdue" shows an ordinary balloon.
  const struct {
    const char* ext;
    const char* kind;
    bool balloon, error;
  } cases[] = {
      {"101", "ticket", true, false}, {"102", "ticket", false, false}, {"", "chat", true, false},
      {"", "overdue", true, true},    {"101", "Overdue", true, false}, {"102", "overdue", false, false},
  };
  for (const auto& c : cases) {
    // Each case must see its own balloon only, as the callback keeps adding to the same list.
    shown.clear();
    app->pushNotice(Notice{.ext = c.ext, .kind = c.kind, .title = "Заявка 7", .text = "текст 7"});
    if (!c.balloon) {
      EXPECT_THAT(shown, IsEmpty()) << c.ext << " " << c.kind;
      continue;
    }
    ASSERT_EQ(shown.size(), 1u) << c.ext << " " << c.kind;
    EXPECT_EQ(std::get<2>(shown[0]), c.error) << c.ext << " " << c.kind;
    EXPECT_EQ(std::get<1>(shown[0]), "текст 7");
  }
}

}  // namespace
}  // namespace orbalt::app
