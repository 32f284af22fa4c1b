// The configuration read and its writes by section, through the panel's handler.
#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>

#include "app/testing/panel_test_support.h"
#include "store/password.h"

namespace orbalt::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Fixture for tests that call the panel's handler and then compare the answer with the store and
// the audit log. Stored and Set go straight to the store, so a test can prepare or inspect state
// that the answers leave out.
class ConfigAPI : public Panel {
 protected:
  // Returns by value, so a result kept in a variable is a snapshot: later writes don't change it,
  // and the before-and-after comparisons below rely on that.
  store::Config Stored() { return app->store()->Get(); }

  // Sets what the test needs straight in the store.
  void Set(const std::function<void(store::Config&)>& fn) {
    // A failed ASSERT_ returns from this helper only, not from the test that called it; the test
    // goes on and is reported as failed.
    ASSERT_TRUE(app->store()->Update([&](store::Config& c) -> base::Result<> {
      fn(c);
      return {};
    }));
  }

  // Inserting at the front reverses the order auditLog gives, so the result can be compared with a
  // list built by push_back in the order of the writes.
  std::vector<std::string> AuditTexts() {
    std::vector<std::string> out;
    for (const auto& e : app->auditLog("изменил", 100)) out.insert(out.begin(), e.who + " | " + e.what);
    return out;
  }
};

TEST_F(ConfigAPI, ReadAnswersTheWholeConfigurationWhateverTheSecondSegment) {
  StartApp();
  const Answer plain = Call("GET", "/api/config");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.header.Get("Cache-Control"), "no-store");
  // The bodies must match byte for byte: on a read the section name in the path selects nothing.
  EXPECT_EQ(Call("GET", "/api/config/extensions").body, plain.body);
  store::Config got;
  ASSERT_TRUE(base::json::Decode(plain.body, got));
  // The account comes back as a default-constructed Admin, while the other sections equal what is
  // stored.
  EXPECT_EQ(got.admin, store::Admin{});
  EXPECT_EQ(got.network, Stored().network);
  EXPECT_EQ(got.groups, Stored().groups);
  // Only GET reads; a write needs PUT.
  EXPECT_EQ(Call("POST", "/api/config/hours", "{}").status, 405);
  EXPECT_EQ(Call("DELETE", "/api/config").body, ErrBody("метод"));
}

// No answer carries the administrator's account, the backup key's secrets or an operator's
// digest; the SIP passwords stay, since the pages send them back.
TEST_F(ConfigAPI, SecretsThePagesNeverEditAreLeftOut) {
  StartApp();
  Set([](store::Config& c) {
    c.backup_key = store::BackupKey{"c2FsdHNhbHRzYWx0c2FsdA==", 600000, "a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2U=",
                                    base::Time::Date(2026, 12, 1, 9, 0, 0, 0, 0), true};
    c.extensions[0].web.enabled = true;
    c.extensions[0].web.new_password = "operator-one-pw";
  });
  // Taken after Set, because the digest and salt of the first extension exist only once the update
  // has processed new_password; the assertion below confirms that it did.
  const store::Config cfg = Stored();
  ASSERT_FALSE(cfg.extensions[0].web.password_hash.empty());
  const std::vector<std::string> secrets = {cfg.admin.password_hash, cfg.admin.salt, cfg.backup_key->salt,
                                            cfg.backup_key->key, cfg.extensions[0].web.salt,
                                            cfg.extensions[0].web.password_hash};
  const Answer read = Call("GET", "/api/config");
  const Answer write = Call("PUT", "/api/config/codes", R"({"echo":"*43"})");
  ASSERT_EQ(write.status, 200) << write.body;
  EXPECT_EQ(write.header.Get("Cache-Control"), "no-store");
  // A write answers with the configuration too, so it has to hide the same values as a read.
  for (const Answer* a : {&read, &write}) {
    for (const auto& s : secrets) EXPECT_THAT(a->body, Not(HasSubstr(s)));
    // The colon makes this match only a value. The key "admin" itself is expected in the body, as
    // the check for the blanked account shows.
    EXPECT_THAT(a->body, Not(HasSubstr(":\"admin\"")));
    EXPECT_THAT(a->body, Not(HasSubstr("600000")));
    // The account keeps its shape with blank fields, the backup key keeps only its date and
    // origin, and an operator's digest is replaced by a fixed mask.
    EXPECT_THAT(a->body, HasSubstr(R"("admin":{"login":"","password_hash":"","salt":"","ext":"","desk_off":false})"));
    EXPECT_THAT(a->body, HasSubstr(R"("backup_key":{"changed":"2026-12-01T09:00:00Z","from_admin":true})"));
    EXPECT_THAT(a->body, HasSubstr(R"("password_hash":"********")"));
    EXPECT_THAT(a->body, HasSubstr(cfg.extensions[0].password));
  }
}

// Runs a table of writes against one app. The cases depend on their order, since each starts from
// what the earlier ones stored: the refused templates write still finds the one template saved
// before it, and the second ui_port write needs no restart because the port is already 1.
TEST_F(ConfigAPI, SectionsAreAppliedAsTheirKindSays) {
  StartApp();
  const store::Config before = Stored();
  const struct {
    std::string section;
    std::string body;
    int status;
    std::string answer;  // a prefix for a refusal; the restart flag for a success
    std::function<void(const store::Config&)> check;
  } cases[] = {
      // A list element keeps what its body leaves out; a shorter list drops the rest.
      {"extensions", R"([{"number":"101","name":"Анна"},{"number":"102"}])", 200, "false",
       [&](const store::Config& c) {
         ASSERT_EQ(c.extensions.size(), 2u);
         // The first body element changes only the name and the second gives only a number, so the
         // password of 101 and the name of 102 must come from the stored entries.
         EXPECT_EQ(c.extensions[0].name, "Анна");
         EXPECT_EQ(c.extensions[0].password, before.extensions[0].password);
         EXPECT_EQ(c.extensions[1].name, before.extensions[1].name);
       }},
      {"hours", R"({"forced":"closed","after_wait":5})", 200, "false",
       [&](const store::Config& c) {
         EXPECT_EQ(c.hours.forced, "closed");
         EXPECT_EQ(c.hours.after_wait, 5);
         EXPECT_EQ(c.hours.days, before.hours.days);
       }},
      // null empties a list.
      {"groups", "null", 200, "false", [](const store::Config& c) { EXPECT_TRUE(c.groups.empty()); }},
      {"modems",
       R"([{"name":"  Провайдер  ","enabled":true,"trunk":{"server":"sip.example.net","username":"u","secret":"s"}}])",
       200, "false",
       [](const store::Config& c) {
         ASSERT_EQ(c.modems.size(), 1u);
         EXPECT_EQ(c.modems[0].name, "Провайдер");
         // The body gives no imei, so the write has to fill one in: 17 characters beginning with
         // 99. The name loses its outer spaces on the same path.
         EXPECT_EQ(c.modems[0].imei.size(), 17u);
         EXPECT_THAT(c.modems[0].imei, StartsWith("99"));
         EXPECT_EQ(c.modems[0].trunk->secret, "s");
       }},
      {"templates", R"([{"name":" Привет ","text":" Добрый день "}])", 200, "false",
       [](const store::Config& c) {
         ASSERT_EQ(c.templates.size(), 1u);
         EXPECT_EQ(c.templates[0].name, "Привет");
         EXPECT_EQ(c.templates[0].text, "Добрый день");
         // The body has no id either; a new template gets one when it is saved.
         EXPECT_FALSE(c.templates[0].id.empty());
       }},
      {"templates", R"([{"name":"Да","text":"Текст"},{"name":"   ","text":"Текст"}])", 400,
       ErrBody("у шаблона должно быть название и текст"),
       [](const store::Config& c) { ASSERT_EQ(c.templates.size(), 1u); }},
      {"sounds_meta", R"([{"id":"nosuch","name":"Приветствие"}])", 200, "false", nullptr},
      {"ext_range", R"({"from":"сто","to":299})", 400, "{\"error\":", nullptr},
      {"ext_range", R"({"FROM":100,"to":299})", 200, "false",
       [](const store::Config& c) {
         // The key was sent as "FROM", so names in the body match without regard to case.
         EXPECT_EQ(c.ext_from, 100);
         EXPECT_EQ(c.ext_to, 299);
       }},
      {"network", R"({"public_ip":"203.0.113.5"})", 200, "false",
       [](const store::Config& c) { EXPECT_EQ(c.network.public_ip, "203.0.113.5"); }},
      {"network", R"({"ui_port":1})", 200, "true", [](const store::Config& c) { EXPECT_EQ(c.network.ui_port, 1); }},
      {"network", R"({"ui_port":1})", 200, "false", nullptr},  // the same port again
      {"network", R"({"ui_remote":true})", 200, "false", nullptr},  // already on
      {"network", R"({"rtp_max":"many"})", 400, "{\"error\":", nullptr},
      {"owner", R"({"company":"X"})", 400, ErrBody("неизвестный раздел owner"), nullptr},
      {"admin", R"({"login":"x"})", 400, ErrBody("неизвестный раздел admin"), nullptr},
      {"", "{}", 400, ErrBody("раздел не указан"), nullptr},
  };
  std::vector<std::string> audited;
  // Each pass takes a snapshot, sends the write, checks the answer and then the store. Only
  // successes add an expected audit line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section + " " + c.body);
    const store::Config was = Stored();
    const Answer a = Call("PUT", "/api/config/" + c.section, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      EXPECT_THAT(a.body, HasSubstr(",\"restart\":" + c.answer + "}\n"));
      store::Config answered;
      // Cuts the configuration out of the answer: the 10 bytes in front of it are skipped, and the
      // last ,"restart" ends it. The count is therefore the position of that key minus 10.
      ASSERT_TRUE(base::json::Decode(a.body.substr(10, a.body.rfind(",\"restart\"") - 10), answered));
      EXPECT_EQ(answered.network, Stored().network);
      EXPECT_EQ(answered.hours, Stored().hours);
      audited.push_back("администратор | изменил настройки: " + std::string(c.section == "extensions"    ? "внутренние номера"
                                                                              : c.section == "hours"       ? "часы работы"
                                                                              : c.section == "groups"      ? "группы"
                                                                              : c.section == "modems"      ? "модемы и SIP-транки"
                                                                              : c.section == "templates"   ? "шаблоны SMS"
                                                                              : c.section == "sounds_meta" ? "звуки"
                                                                              : c.section == "ext_range"   ? "диапазон номеров"
                                                                                                           : "сеть"));
    } else {
      EXPECT_THAT(a.body, StartsWith(c.answer));
      // The snapshot was taken just before this call, so the comparison covers the whole
      // configuration, not only the section named in the path.
      EXPECT_EQ(Stored(), was) << "a refused write changes nothing";
    }
    // Runs after refusals as well; a case with nullptr has nothing more to check.
    if (c.check) c.check(Stored());
  }
  // Compares order and number too, so a refused write that left an audit line would fail here.
  EXPECT_EQ(AuditTexts(), audited);
}

TEST_F(ConfigAPI, ABodyOverTenMebibytesIsNotRead) {
  StartApp();
  // The filler alone is 10 * 1024 * 1024 = 10485760 bytes, and the JSON around it adds 13 more,
  // which takes the body just over the limit while it stays well formed.
  std::string body = R"({"forced":")" + std::string(10 * 1024 * 1024, 'x') + "\"}";
  const Answer a = Call("PUT", "/api/config/hours", std::move(body));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, ErrBody(http::ErrTooLarge.Message()));
}

TEST_F(ConfigAPI, SavedDoNotDisturbFlagsReachTheEngine) {
  StartApp();
  // The elements carry no number, so each one is laid over the stored extension at its position;
  // the empty object leaves 102 as it was.
  ASSERT_EQ(Call("PUT", "/api/config/extensions", R"([{"dnd":true},{},{"dnd":false}])").status, 200);
  std::vector<std::pair<std::string, bool>> got;
  // Asks the running engine rather than the store, which shows that the write was passed on and
  // not just saved.
  for (const auto& e : app->engine()->Extensions()) got.emplace_back(e.number, e.dnd);
  EXPECT_THAT(got, ElementsAre(std::pair{"101", true}, std::pair{"102", false}, std::pair{"103", false}));
}

// The page edits one extension and sends the list with it last: every operator keeps their own
// password, whatever position their number has in the body.
TEST_F(ConfigAPI, OperatorsKeepTheirPasswordsThroughThePagesRoundTrip) {
  StartApp();
  Set([](store::Config& c) {
    for (auto& e : c.extensions) {
      e.web.enabled = true;
      e.web.new_password = "pw-of-" + e.number;
    }
  });
  base::List<store::Extension> exts;
  ASSERT_TRUE(base::json::Decode(
      [&] {
        // The lambda returns the encoded list, and ASSERT_ works only in functions returning void,
        // hence EXPECT_ here. Only the extensions are encoded again, as the body of a write to
        // that section.
        store::Config c;
        EXPECT_TRUE(base::json::Decode(Call("GET", "/api/config").body, c));
        return base::json::Encode(c.extensions);
      }(),
      exts));
  // 101 is renamed and moved to the end, as the page sends an edited extension.
  store::Extension edited = exts[0];
  edited.name = "Новое имя";
  // The body now runs 102, 103, 101, so no number is at its old index. Merging purely by position
  // would give 102 the digest of 101.
  exts.erase(exts.begin());
  exts.push_back(edited);
  // A new operator with a password of their own.
  store::Extension added;
  added.number = "104";
  added.password = "sip-pw-104";
  added.web.enabled = true;
  added.web.login = "104";
  // Sent in plain text, as for any new password; the digest checked below is made from it during
  // the write.
  added.web.new_password = "pw-of-104";
  exts.push_back(added);
  const Answer a = Call("PUT", "/api/config/extensions", base::json::Encode(exts));
  ASSERT_EQ(a.status, 200) << a.body;

  const store::Config c = Stored();
  ASSERT_EQ(c.extensions.size(), 4u);
  EXPECT_EQ(c.Ext("101")->name, "Новое имя");
  for (const std::string n : {"101", "102", "103", "104"}) {
    SCOPED_TRACE(n);
    // Looks the operator up by login and then checks the number, so a login that ended up on
    // another extension is caught as well.
    const store::Extension* e = c.ExtByLogin(n);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->number, n);
    EXPECT_TRUE(e->web.CheckWeb("pw-of-" + n));
    for (const std::string other : {"101", "102", "103", "104"}) {
      if (other != n) {
        // Trying each of the other passwords shows up a swapped or shared digest, which the
        // positive check alone might not explain.
        EXPECT_FALSE(e->web.CheckWeb("pw-of-" + other));
      }
    }
  }
  // A digest the page sends back never becomes one.
  auto forged = Stored().extensions;
  // This is the same mask that a read puts in place of the digest, so a page that returns what it
  // received sends exactly this.
  forged[1].web.password_hash = "********";
  forged[1].web.salt = "x";
  ASSERT_EQ(Call("PUT", "/api/config/extensions", base::json::Encode(forged)).status, 200);
  // Index 1 is expected to be 102 although the earlier body had 102 first: the stored list does
  // not keep the body's order.
  EXPECT_TRUE(Stored().extensions[1].web.CheckWeb("pw-of-102"));
}

// Points XDG_CONFIG_HOME into the test's own folder before StartApp is called, so switching
// autostart writes its entry there and not in the settings of whoever runs the tests.
class AutostartSection : public ConfigAPI {
 protected:
  void SetUp() override {
    ConfigAPI::SetUp();
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    saved = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1), 0);
  }
  void TearDown() override {
    // Unset and empty are different states, so a variable that was absent is removed again rather
    // than set to an empty string.
    if (saved) {
      ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    ConfigAPI::TearDown();
  }
  std::filesystem::path Entry() { return dir / "xdg/autostart/calmora-orbalt.desktop"; }

  std::optional<std::string> saved;
};

TEST_F(AutostartSection, TheEntryFollowsTheSavedSwitch) {
  StartApp();
  const Answer on = Call("PUT", "/api/config/autostart", R"({"on":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_TRUE(Stored().autostart);
  // With value_or a missing entry fails this check with a readable message. The newline in the
  // pattern requires the option to be the last one on its line.
  EXPECT_THAT(base::ReadWholeFile(Entry()).value_or(""), HasSubstr(" --background\n"));
  ASSERT_EQ(Call("PUT", "/api/config/autostart", R"({"on":false})").status, 200);
  EXPECT_FALSE(Stored().autostart);
  EXPECT_FALSE(std::filesystem::exists(Entry()));
  EXPECT_THAT(AuditTexts(), ElementsAre("администратор | изменил настройки: автозапуск",
                                        "администратор | изменил настройки: автозапуск"));
}

TEST_F(AutostartSection, AFailedSwitchSavesNothing) {
  StartApp();
  ASSERT_TRUE(base::MakeDirs(dir / "xdg"));
  // A plain file named autostart prevents a folder of that name, so the entry can't be written.
  // The temporary stream closes at the end of the statement, before the request is sent.
  std::ofstream(dir / "xdg/autostart") << "a file in the folder's place";
  const Answer a = Call("PUT", "/api/config/autostart", R"({"on":true})");
  EXPECT_EQ(a.status, 400);
  EXPECT_FALSE(Stored().autostart);
  // The failure has to come before both the save and the audit line, so neither may show a trace
  // of it.
  EXPECT_THAT(AuditTexts(), ::testing::IsEmpty());
}

TEST_F(AutostartSection, AFailedSaveSwitchesTheEntryBack) {
  StartApp();
  const auto config = dir / "config.json";
  const auto moved = dir / "config.json.moved";
  std::filesystem::rename(config, moved);
  std::filesystem::create_directory(config);
  // A non-empty folder at the path of config.json makes the save fail, since a file can't be
  // written over it. The entry can still be written, so the failure comes after the switch and has
  // to undo it.
  std::filesystem::create_directory(config / "inside");
  const Answer a = Call("PUT", "/api/config/autostart", R"({"on":true})");
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_FALSE(Stored().autostart);
  EXPECT_FALSE(std::filesystem::exists(Entry())) << "switched back";
  // The real file goes back only after the folder is gone, as a file can't be renamed onto a
  // folder.
  std::filesystem::remove_all(config);
  std::filesystem::rename(moved, config);
}

}  // namespace
}  // namespace orbalt::app
