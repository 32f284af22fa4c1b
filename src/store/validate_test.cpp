#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "store/config.h"
#include "store/password.h"
#include "store/trunk.h"

namespace orbalt::store {
namespace {

// A valid configuration without random parts, so that every case differs from it only by what
// it breaks.
Config Base() {
  Config c = Default();
  for (Extension& e : c.extensions) e.password = "secret-" + e.number;
  c.groups[0].id = "g1";
  return c;
}

Extension ExtWithPassword(std::string number, std::string password = "secret") {
  Extension e;
  e.number = std::move(number);
  e.password = std::move(password);
  return e;
}

void EnableWeb(Extension& e, std::string login) {
  e.web.enabled = true;
  e.web.login = std::move(login);
  e.web.password_hash = "digest";
}

Modem Trunk(std::string id, std::string name, std::string registration,
            std::string authentication, std::string user) {
  Modem m;
  m.imei = std::move(id);
  m.name = std::move(name);
  SIPTrunk t = DefaultTrunk();
  t.server = "sip.example.org";
  t.username = std::move(user);
  t.secret = "trunk-secret";
  t.registration = std::move(registration);
  t.authentication = std::move(authentication);
  m.trunk = std::move(t);
  return m;
}

Modem GSM(std::string imei, std::string name) {
  Modem m;
  m.imei = std::move(imei);
  m.name = std::move(name);
  return m;
}

const std::string kTrunk1 = "99000000000000001";
const std::string kTrunk2 = "99000000000000002";

struct Case {
  const char* what;
  std::function<void(Config&)> edit;
  std::string want;  // empty: accepted
};

TEST(Validate, MediaLoops) {
  const std::string bad = "неверное число медиапотоков (0 — по одному на ядро, не больше 256)";
  const std::pair<std::int64_t, std::string> cases[] = {{0, ""}, {1, ""}, {256, ""}, {-1, bad}, {257, bad}};
  for (const auto& [loops, want] : cases) {
    Config c = Base();
    c.network.media_loops = loops;
    auto r = c.Validate();
    if (want.empty()) {
      EXPECT_TRUE(r) << loops << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << loops;
      EXPECT_EQ(r.error().Message(), want) << loops;
    }
  }
}

TEST(Validate, Rules) {
  const Case cases[] = {
      {"defaults", [](Config&) {}, ""},
      // The CRM section comes first, and its zero values are completed rather than refused.
      {"crm completed", [](Config& c) { c.crm = CRM{}; }, ""},
      {"crm checked first",
       [](Config& c) {
         c.crm.manager_ring = 4;
         c.extensions[0].number = "x";
       },
       "звонок менеджеру: от 5 до 120 секунд"},
      {"number with a letter", [](Config& c) { c.extensions[0].number = "10a"; },
       "внутренний номер «10a»: только цифры"},
      {"empty number", [](Config& c) { c.extensions[0].number = ""; },
       "внутренний номер «»: только цифры"},
      {"short SIP password", [](Config& c) { c.extensions[1].password = "12345"; },
       "номер 102: пароль короче 6 символов"},
      {"SIP password of 6 bytes", [](Config& c) { c.extensions[1].password = "123456"; }, ""},
      {"number twice", [](Config& c) { c.extensions.push_back(ExtWithPassword("101")); },
       "номер 101 занят дважды: внутренний 101 и внутренний 101"},
      {"bad number before a later short password",
       [](Config& c) {
         c.extensions[0].password = "1";
         c.extensions[1].number = "x";
       },
       "номер 101: пароль короче 6 символов"},
      {"web without login",
       [](Config& c) { EnableWeb(c.extensions[0], "  "); },
       "номер 101: укажите логин для входа в программу оператора"},
      {"logins differ only in case and spaces",
       [](Config& c) {
         EnableWeb(c.extensions[0], "Anna");
         EnableWeb(c.extensions[2], " anna ");
       },
       "логин « anna » у номеров 101 и 103 — логины должны отличаться"},
      {"same login, one access disabled",
       [](Config& c) {
         EnableWeb(c.extensions[0], "anna");
         c.extensions[1].web.login = "anna";
       },
       ""},
      {"web without password",
       [](Config& c) {
         EnableWeb(c.extensions[0], "anna");
         c.extensions[0].web.password_hash.clear();
       },
       "номер 101: задайте пароль для входа в программу оператора"},
      {"daily restart 4:30", [](Config& c) { c.watch.daily_restart = "4:30"; }, ""},
      {"daily restart", [](Config& c) { c.watch.daily_restart = "4.30"; },
       "время ежедневной перезагрузки модемов «4.30»: формат ЧЧ:ММ"},
      {"line twice",
       [](Config& c) { c.modems = {GSM("861234567890123", "A"), GSM("861234567890123", "B")}; },
       "модем или SIP-транк 861234567890123 записан дважды"},
      {"trunk id without settings", [](Config& c) { c.modems = {GSM(kTrunk1, "Линия")}; },
       "«Линия»: неверный идентификатор модема или SIP-транка"},
      {"settings under a modem id",
       [](Config& c) { c.modems = {Trunk("861234567890123", "Т", "send", "outbound", "u")}; },
       "«Т»: неверный идентификатор модема или SIP-транка"},
      {"trunk without name",
       [](Config& c) { c.modems = {Trunk(kTrunk1, " \t", "send", "outbound", "u")}; },
       "у SIP-транка должно быть название"},
      {"trunk settings refused",
       [](Config& c) {
         c.modems = {Trunk(kTrunk1, "Т", "send", "outbound", "u")};
         c.modems[0].trunk->server = "";
       },
       std::string()},  // filled in below from validateTrunk itself
      {"receiving trunk named like an extension",
       [](Config& c) { c.modems = {Trunk(kTrunk1, "Провайдер", "receive", "outbound", "102")}; },
       "SIP-транк «Провайдер»: имя пользователя 102 совпадает с внутренним номером"},
      {"sending trunk may share an extension's name",
       [](Config& c) { c.modems = {Trunk(kTrunk1, "Провайдер", "send", "outbound", "102")}; },
       ""},
      {"two receiving trunks with one user",
       [](Config& c) {
         c.modems = {Trunk(kTrunk1, "Первый", "receive", "outbound", "prov"),
                     Trunk(kTrunk2, "Второй", "send", "both", "prov")};
       },
       "SIP-транки «Первый» и «Второй»: одинаковое имя пользователя prov"},
      {"two sending trunks with one user",
       [](Config& c) {
         c.modems = {Trunk(kTrunk1, "Первый", "send", "outbound", "prov"),
                     Trunk(kTrunk2, "Второй", "send", "outbound", "prov")};
       },
       ""},
      {"group on an extension's number",
       [](Config& c) {
         c.groups[0].number = "101";
         c.groups[0].name = "Продажи";
       },
       "номер 101 занят дважды: внутренний 101 и группа «Продажи»"},
      {"groups without number",
       [](Config& c) {
         c.groups[0].number = "";
         c.groups.push_back(c.groups[0]);
       },
       ""},
      {"queue on a group's number",
       [](Config& c) {
         Queue q;
         q.number = "600";
         q.name = "Линия 1";
         c.queues = {q};
       },
       "номер 600 занят дважды: группа «Все операторы» и очередь «Линия 1»"},
      {"SIP port 0", [](Config& c) { c.network.sip_port = 0; }, "неверный номер порта"},
      {"panel port 65536", [](Config& c) { c.network.ui_port = 65536; }, "неверный номер порта"},
      {"ports at the ends",
       [](Config& c) {
         c.network.sip_port = 1;
         c.network.ui_port = 65535;
       },
       ""},
      {"RTP below 1024", [](Config& c) { c.network.rtp_min = 1023; }, "неверный диапазон RTP-портов"},
      {"RTP span of 10",
       [](Config& c) { c.network.rtp_max = c.network.rtp_min + 10; },
       "неверный диапазон RTP-портов"},
      {"RTP span of 11", [](Config& c) { c.network.rtp_max = c.network.rtp_min + 11; }, ""},
      {"RTP above 65535", [](Config& c) { c.network.rtp_max = 65536; }, "неверный диапазон RTP-портов"},
      {"RTP limits at the far ends of the integers",
       [](Config& c) {
         c.network.rtp_min = INT64_MAX;
         c.network.rtp_max = INT64_MIN;
       },
       "неверный диапазон RTP-портов"},
      {"working day from", [](Config& c) { c.hours.days[2].from = "24:00"; },
       "часы работы: неверное время «24:00»"},
      {"working day to", [](Config& c) { c.hours.days[4].to = " 18:00"; },
       "часы работы: неверное время « 18:00»"},
      {"working day 4:30", [](Config& c) { c.hours.days[0].from = "4:30"; }, ""},
      {"day off holds anything", [](Config& c) { c.hours.days[6].from = "когда-нибудь"; }, ""},
  };
  for (const Case& tc : cases) {
    Config c = Base();
    tc.edit(c);
    std::string want = tc.want;
    if (std::string_view(tc.what) == "trunk settings refused") {
      SIPTrunk t = *c.modems[0].trunk;
      t.Normalize();
      auto direct = validateTrunk("Т", t);
      ASSERT_FALSE(direct);
      want = direct.error().Message();
    }
    auto r = c.Validate();
    if (want.empty()) {
      EXPECT_TRUE(r) << tc.what << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << tc.what;
      EXPECT_EQ(r.error().Message(), want) << tc.what;
    }
  }
}

TEST(Validate, CompletesAndNormalisesInPlace) {
  Config c = Base();
  c.crm = CRM{};
  c.modems = {Trunk(kTrunk1, "Провайдер", "send", "outbound", " user ")};
  c.modems[0].trunk->codecs.clear();
  ASSERT_TRUE(c.Validate());
  EXPECT_EQ(c.crm.manager_ring, 20);
  EXPECT_EQ(c.crm.messengers.size(), 7u);

  SIPTrunk want = *Trunk(kTrunk1, "Провайдер", "send", "outbound", " user ").trunk;
  want.codecs.clear();
  want.Normalize();
  EXPECT_EQ(*c.modems[0].trunk, want);
  EXPECT_EQ(c.modems[0].trunk->username, "user");
}

TEST(IsTimeOfDay, Forms) {
  for (const char* s : {"0:00", "4:30", "04:30", "9:05", "23:59", "00:00"}) {
    EXPECT_TRUE(IsTimeOfDay(s)) << s;
  }
  for (const char* s : {"24:00", "23:60", "04:3", "4:3", " 04:30", "04:30 ", "+4:30", "-4:30",
                        "4:30:00", "430", "", ":30", "a:30", "004:30", "4:3a", "１:30"}) {
    EXPECT_FALSE(IsTimeOfDay(s)) << s;
  }
}

TEST(IsTrunkID, Form) {
  EXPECT_TRUE(IsTrunkID(NewTrunkID()));
  EXPECT_TRUE(IsTrunkID("99abcdefghijklmno"));  // the form only: length and prefix
  EXPECT_FALSE(IsTrunkID("9900000000000000"));
  EXPECT_FALSE(IsTrunkID("990000000000000000"));
  EXPECT_FALSE(IsTrunkID("98000000000000000"));
}

}  // namespace
}  // namespace orbalt::store
