#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/config.h"
#include "store/password.h"

namespace orbalt::store {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Salt, password and digest computed independently with Python's hashlib.
constexpr std::string_view kSalt = "00112233445566778899aabbccddeeff";
constexpr std::string_view kPassword = "секрет 1";
constexpr std::string_view kDigest = "52f642933819de080f5777054a8598f090060344d00b9ce803d6c6e9314509d6";

Config AdminConfig(std::string login, std::string hash, std::string salt) {
  Config c;
  c.admin.login = std::move(login);
  c.admin.password_hash = std::move(hash);
  c.admin.salt = std::move(salt);
  return c;
}

TEST(CheckPassword, SaltedDigest) {
  const Config c = AdminConfig("Админ", std::string(kDigest), std::string(kSalt));
  EXPECT_TRUE(c.CheckPassword(kPassword));
  EXPECT_FALSE(c.CheckPassword("секрет 2"));
  EXPECT_FALSE(c.CheckPassword(""));

  Config wrongSalt = c;
  wrongSalt.admin.salt = "ffffffffffffffffffffffffffffffff";
  EXPECT_FALSE(wrongSalt.CheckPassword(kPassword));

  Config upper = c;  // the digest is compared as stored: another spelling never matches
  for (char& ch : upper.admin.password_hash) ch = static_cast<char>(std::toupper(ch));
  EXPECT_FALSE(upper.CheckPassword(kPassword));

  Config cut = c;
  cut.admin.password_hash.pop_back();
  EXPECT_FALSE(cut.CheckPassword(kPassword));
}

TEST(CheckPassword, EmptyDigestMatchesNothing) {
  const Config c = AdminConfig("admin", "", "");
  EXPECT_FALSE(c.CheckPassword(""));
  EXPECT_FALSE(c.CheckPassword("x"));
  // The salted digest of the empty password under the empty salt, stored without a salt,
  // matches only that password.
  const Config d = AdminConfig("admin", hashWith("", ""), "");
  EXPECT_TRUE(d.CheckPassword(""));
  EXPECT_FALSE(d.CheckPassword(" "));
}

TEST(CheckPassword, PBKDF2Form) {
  const Config c = AdminConfig(
      "admin", "pbkdf2-sha256$1000$c2FsdHNhbHRzYWx0MTIzNA$geCEnXzbA57LwTRnLZQ4tvnIWiXwgt/u4/7t97oPdQ0",
      "ignored");
  EXPECT_TRUE(c.CheckPassword("Пароль!"));
  EXPECT_FALSE(c.CheckPassword("пароль!"));
  const Config bad = AdminConfig("admin", "pbkdf2-sha256$999$c2FsdA$WQAJcjeHTva5PO+gg2IPqzmYiC+53O/Wn7vfMxva5EM", "");
  EXPECT_FALSE(bad.CheckPassword("pw"));
}

TEST(CheckAdmin, LoginTrimmedAndCaseFolded) {
  const Config c = AdminConfig("Админ", std::string(kDigest), std::string(kSalt));
  EXPECT_TRUE(c.CheckAdmin("Админ", kPassword));
  EXPECT_TRUE(c.CheckAdmin("  аДМИН\t", kPassword));
  EXPECT_FALSE(c.CheckAdmin("Админ2", kPassword));
  EXPECT_FALSE(c.CheckAdmin("Админ", "секрет"));
  EXPECT_FALSE(c.CheckAdmin("", kPassword));
}

TEST(CheckWeb, OperatorDigest) {
  WebAccess w;
  EXPECT_FALSE(w.CheckWeb(""));  // no digest: nothing matches
  w.salt = kSalt;
  w.password_hash = kDigest;
  EXPECT_TRUE(w.CheckWeb(kPassword));
  EXPECT_FALSE(w.CheckWeb("секрет"));
  const SaltedHash h = HashPassword("1234");
  w.salt = h.salt;
  w.password_hash = h.hash;
  EXPECT_TRUE(w.CheckWeb("1234"));
}

Extension Ext(std::string number, std::vector<std::string> modems = {}) {
  Extension e;
  e.number = std::move(number);
  e.modems = std::move(modems);
  return e;
}

Modem Line(std::string imei, bool enabled = true, bool allow_out = true) {
  Modem m;
  m.imei = std::move(imei);
  m.enabled = enabled;
  m.allow_out = allow_out;
  return m;
}

std::vector<std::string> Ids(const std::vector<Modem>& lines) {
  std::vector<std::string> ids;
  for (const Modem& m : lines) ids.push_back(m.imei);
  return ids;
}

TEST(LinesFor, Table) {
  Config c;
  c.modems = {Line("A"), Line("B", false), Line("C", true, false), Line("D"), Line("E")};
  c.modem_groups = {{.id = "g1", .name = "", .strategy = "first", .modems = {"E", "A", "X"}},
                    {.id = "off", .name = "", .strategy = "first", .modems = {"B"}}};
  c.extensions = {Ext("100"),
                  Ext("101", {"D", "A"}),
                  Ext("102", {"B"}),
                  Ext("103", {"group:g1", "D", "A"}),
                  Ext("104", {"group:nope"}),
                  Ext("105", {"group:off", "C"}),
                  Ext("106", {"A", "A", "Z"}),
                  Ext("107", {"group:"})};
  struct Case {
    std::string ext;
    std::vector<std::string> want;
  } cases[] = {
      {"100", {"A", "D", "E"}},       // empty list: every usable line in configuration order
      {"999", {"A", "D", "E"}},       // unknown extension: the same
      {"101", {"D", "A"}},            // its own order
      {"102", {}},                    // only a disabled line: nothing, no fallback
      {"103", {"E", "A", "D"}},       // groups expand in place, duplicates once
      {"104", {"A", "D", "E"}},       // unknown group expands to nothing: fallback
      {"105", {}},                    // expands to unusable lines: no fallback
      {"106", {"A"}},
      {"107", {"A", "D", "E"}},
  };
  for (const auto& tc : cases) EXPECT_THAT(Ids(c.LinesFor(tc.ext)), ElementsAreArray(tc.want)) << tc.ext;

  // Copies: changing one does not reach the configuration.
  auto lines = c.LinesFor("101");
  lines[0].name = "changed";
  EXPECT_EQ(c.ModemCfg("D")->name, "");
}

TEST(ExtByLogin, EnabledAccessOnly) {
  Config c;
  c.extensions = {Ext("100"), Ext("101"), Ext("102"), Ext("103")};
  c.extensions[0].web = {.enabled = false, .login = "ivan", .salt = "", .password_hash = "",
                         .new_password = "", .perms = {}};
  c.extensions[1].web.enabled = true;
  c.extensions[1].web.login = "Иван";
  c.extensions[2].web.enabled = true;
  c.extensions[2].web.login = "ivan";
  c.extensions[3].web.enabled = true;  // empty login

  EXPECT_EQ(c.ExtByLogin("ivan")->number, "102");  // 100 matches but is disabled
  EXPECT_EQ(c.ExtByLogin("  IVAN ")->number, "102");
  EXPECT_EQ(c.ExtByLogin("иВАН")->number, "101");
  EXPECT_EQ(c.ExtByLogin(""), nullptr);
  EXPECT_EQ(c.ExtByLogin("   "), nullptr);  // never the extension with an empty login
  EXPECT_EQ(c.ExtByLogin("petr"), nullptr);
}

TEST(ExtPerms, AdminExtensionHasEverything) {
  Config c;
  c.extensions = {Ext("100"), Ext("101")};
  c.extensions[1].web.perms.sms_read = true;
  c.admin.ext = "100";
  EXPECT_EQ(c.ExtPerms("100"), FullPerms());
  EXPECT_EQ(c.ExtPerms("101"), (Perms{.call_out = false, .sms_read = true}));
  EXPECT_EQ(c.ExtPerms("999"), Perms{});
  c.admin.ext = "";
  EXPECT_EQ(c.ExtPerms(""), Perms{});
  EXPECT_EQ(c.ExtPerms("100"), Perms{});
  c.admin.ext = "555";  // the administrator's number needs no extension of its own
  EXPECT_EQ(c.ExtPerms("555"), FullPerms());
}

TEST(FeatureNumber, GroupsBeforeQueues) {
  Config c;
  c.groups = {{.id = "g0", .number = ""}, {.id = "g1", .number = "600"}};
  c.queues = {{.id = "q0", .number = ""}, {.id = "q1", .number = "600"}, {.id = "q2", .number = "700"}};
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(c.FeatureNumber("600"), (P{"group", "g1"}));
  EXPECT_EQ(c.FeatureNumber("700"), (P{"queue", "q2"}));
  EXPECT_EQ(c.FeatureNumber("800"), (P{"", ""}));
  EXPECT_EQ(c.FeatureNumber(""), (P{"", ""}));  // a record without a number is never dialled
}

TEST(Lookups, FirstExactMatch) {
  Config c;
  c.extensions = {Ext("100"), Ext("100"), Ext("0100")};
  c.extensions[0].name = "first";
  c.modems = {Line("A"), Line("a")};
  c.sounds = {{.id = "s1", .name = "one"}};
  c.ivrs = {{.id = "i1", .name = "menu"}};
  c.queues = {{.id = "q1", .number = "", .name = "queue"}};
  c.groups = {{.id = "g1", .number = "", .name = "group"}};
  c.modem_groups = {{.id = "m1", .name = "mg"}};
  EXPECT_EQ(c.Ext("100")->name, "first");
  EXPECT_EQ(c.Ext("10"), nullptr);
  EXPECT_EQ(c.ModemCfg("a"), &c.modems[1]);
  EXPECT_EQ(c.SoundByID("s1")->name, "one");
  EXPECT_EQ(c.SoundByID("S1"), nullptr);
  EXPECT_EQ(c.IVRByID("i1")->name, "menu");
  EXPECT_EQ(c.QueueByID("q1")->name, "queue");
  EXPECT_EQ(c.Group("g1")->name, "group");
  EXPECT_EQ(c.ModemGroup("m1")->name, "mg");
  EXPECT_EQ(c.ModemGroup(""), nullptr);

  c.Ext("100")->dnd = true;  // the mutable look-up reaches the record itself
  EXPECT_TRUE(c.extensions[0].dnd);
}

TEST(FullPerms, AllThirteen) {
  const Perms p = FullPerms();
  EXPECT_THAT((std::vector<bool>{p.call_out, p.sms_read, p.sms_send, p.contacts, p.contacts_edit,
                                 p.files, p.journal_all, p.recordings, p.colleagues, p.tickets,
                                 p.tickets_all, p.choose_line, p.supervise}),
              ElementsAre(true, true, true, true, true, true, true, true, true, true, true, true,
                          true));
}

}  // namespace
}  // namespace orbalt::store
