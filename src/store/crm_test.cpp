#include "store/crm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbalt::store {
namespace {

std::vector<std::string> Ids(const CRM& c) {
  std::vector<std::string> ids;
  for (const MessengerDef& m : c.messengers) ids.push_back(m.id);
  return ids;
}

const std::vector<std::string> kBuiltinIds = {"whatsapp",  "viber",     "telegram", "signal",
                                              "messenger", "instagram", "skype"};

TEST(DefaultCRM, Values) {
  const CRM c = DefaultCRM();
  EXPECT_EQ(Ids(c), kBuiltinIds);
  for (const MessengerDef& m : c.messengers) EXPECT_TRUE(m.enabled && m.builtin) << m.id;
  EXPECT_EQ(c.messengers[1].phone_url, "viber://chat?number=%2B{phone}");
  EXPECT_EQ(c.messengers[6].user_url, "skype:{user}?chat");
  EXPECT_TRUE(c.manager_first);
  EXPECT_EQ(c.manager_ring, 20);
  EXPECT_TRUE(c.vip_first);
  EXPECT_EQ(c.greet, (GreetSMS{false, "10:00",
                               "Дорогой(ая) {обращение}! Поздравляем вас с днём рождения! Желаем "
                               "здоровья и счастья.",
                               ""}));
  EXPECT_EQ(c.missed, (MissedSMS{false, "always",
                                 "Здравствуйте! Мы пропустили ваш звонок и скоро перезвоним.", "",
                                 12}));
  EXPECT_FALSE(c.ticket_sms);
  EXPECT_EQ(c.due_hours,
            (base::Map<std::int64_t>{{"critical", 4}, {"high", 24}, {"medium", 72}, {"low", 168}}));
}

TEST(DefaultMessengers, FreshListEveryCall) {
  auto a = DefaultMessengers();
  a[0].name = "changed";
  EXPECT_EQ(DefaultMessengers()[0].name, "WhatsApp");
}

TEST(CRMFill, CompletesABareSectionButRestoresNoBoolean) {
  CRM c;
  c.fill();
  EXPECT_EQ(Ids(c), kBuiltinIds);
  EXPECT_EQ(c.due_hours, DefaultCRM().due_hours);
  EXPECT_EQ(c.manager_ring, 20);
  EXPECT_EQ(c.missed.hours, 12);
  EXPECT_EQ(c.missed.when, "always");
  EXPECT_EQ(c.greet.time, "10:00");
  EXPECT_FALSE(c.manager_first);
  EXPECT_FALSE(c.vip_first);
  EXPECT_TRUE(c.greet.text.empty());  // texts are the new section's defaults only
}

TEST(CRMFill, KeepsStoredValues) {
  CRM c = DefaultCRM();
  c.messengers.erase(c.messengers.begin() + 6);   // skype removed
  c.messengers[0].enabled = false;               // whatsapp switched off
  c.messengers[1].phone_url = "viber://other";   // viber edited
  MessengerDef own;
  own.id = "own";
  own.name = "Своя";
  c.messengers.insert(c.messengers.begin(), own);
  c.due_hours.SetEmpty();
  c.manager_ring = -1;
  c.missed.hours = 0;
  c.missed.when = "open";
  c.greet.time = "9:30";
  c.fill();

  std::vector<std::string> want = {"own"};
  want.insert(want.end(), kBuiltinIds.begin(), kBuiltinIds.end());
  EXPECT_EQ(Ids(c), want);  // skype back at the end
  EXPECT_TRUE(c.messengers.back().enabled);
  EXPECT_FALSE(c.messengers[1].enabled);
  EXPECT_EQ(c.messengers[2].phone_url, "viber://other");
  EXPECT_TRUE(c.due_hours.empty());  // emptied on purpose: no default deadlines
  EXPECT_FALSE(c.due_hours.IsNull());
  EXPECT_EQ(c.manager_ring, 20);
  EXPECT_EQ(c.missed.hours, 12);
  EXPECT_EQ(c.missed.when, "open");
  EXPECT_EQ(c.greet.time, "9:30");
}

MessengerDef Def(std::string id, std::string name, std::string phone_url,
                 std::string user_url = "") {
  MessengerDef m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.phone_url = std::move(phone_url);
  m.user_url = std::move(user_url);
  return m;
}

CRM WithMessenger(MessengerDef m) {
  CRM c = DefaultCRM();
  c.messengers.push_back(std::move(m));
  return c;
}

MessengerDef Custom(std::string phone_url, std::string user_url = "") {
  return Def("own", "Своя", std::move(phone_url), std::move(user_url));
}

TEST(CRMValidate, Rules) {
  struct Case {
    const char* what;
    CRM crm;
    std::string want;  // empty: accepted
  };
  auto with = [](auto edit) {
    CRM c = DefaultCRM();
    edit(c);
    return c;
  };
  const Case cases[] = {
      {"defaults", DefaultCRM(), ""},
      {"id and name of spaces", WithMessenger(Def("  ", " ", "a:b")),
       "у мессенджера нужны код и название"},
      {"empty name", WithMessenger(Def("x", "", "a:b")),
       "у мессенджера нужны код и название"},
      {"id repeated after trimming",
       with([](CRM& c) {
         c.messengers.push_back(Def("x", "Первый", "a:b"));
         c.messengers.push_back(Def(" x ", "Второй", "a:b"));
       }),
       "мессенджер «Второй» повторяется"},
      {"no link", WithMessenger(Custom("")), "у мессенджера «Своя» нет ссылки"},
      {"own scheme", WithMessenger(Custom("myapp:{phone}")), ""},
      {"user link only", WithMessenger(Custom("", "https://example.org/{user}")), ""},
      {"no colon", WithMessenger(Custom("example.org/{phone}")),
       "мессенджер «Своя»: неверная ссылка example.org/{phone}"},
      {"spaces only", WithMessenger(Custom("   ")), "мессенджер «Своя»: неверная ссылка    "},
      {"javascript", WithMessenger(Custom("JavaScript:alert(1)")),
       "мессенджер «Своя»: неверная ссылка JavaScript:alert(1)"},
      {"user link checked too", WithMessenger(Custom("a:b", "data:text/html,x")),
       "мессенджер «Своя»: неверная ссылка data:text/html,x"},
      {"file", WithMessenger(Custom("FILE:///etc/passwd")),
       "мессенджер «Своя»: неверная ссылка FILE:///etc/passwd"},
      {"vbscript", WithMessenger(Custom("vbscript:msgbox")),
       "мессенджер «Своя»: неверная ссылка vbscript:msgbox"},
      // Browsers strip these before reading the scheme, so the check does too.
      {"leading space", WithMessenger(Custom(" javascript:alert(1)")),
       "мессенджер «Своя»: неверная ссылка  javascript:alert(1)"},
      {"leading control", WithMessenger(Custom("\x01\x1fjavascript:x")),
       "мессенджер «Своя»: неверная ссылка \x01\x1fjavascript:x"},
      {"tab inside", WithMessenger(Custom("java\tscript:x")),
       "мессенджер «Своя»: неверная ссылка java\tscript:x"},
      {"line breaks inside", WithMessenger(Custom("jav\r\na\nscript:x")),
       "мессенджер «Своя»: неверная ссылка jav\r\na\nscript:x"},
      {"NUL inside", WithMessenger(Custom(std::string("java\0script:x", 13))),
       "мессенджер «Своя»: неверная ссылка " + std::string("java\0script:x", 13)},
      {"DEL inside", WithMessenger(Custom("my\x7f" "app:x")),
       "мессенджер «Своя»: неверная ссылка my\x7f" "app:x"},
      {"C1 control inside", WithMessenger(Custom("my\xc2\x85" "app:x")),
       "мессенджер «Своя»: неверная ссылка my\xc2\x85" "app:x"},
      {"trailing space is harmless", WithMessenger(Custom("myapp:{phone} ")), ""},
      {"scheme from a placeholder", WithMessenger(Custom("", "{user}:x")),
       "мессенджер «Своя»: неверная ссылка {user}:x"},
      {"greeting 9:30", with([](CRM& c) { c.greet.time = "9:30"; }), ""},
      {"greeting 24:00", with([](CRM& c) { c.greet.time = "24:00"; }),
       "неверное время поздравлений: 24:00"},
      {"greeting 10:5", with([](CRM& c) { c.greet.time = "10:5"; }),
       "неверное время поздравлений: 10:5"},
      {"manager ring 4", with([](CRM& c) { c.manager_ring = 4; }),
       "звонок менеджеру: от 5 до 120 секунд"},
      {"manager ring 121", with([](CRM& c) { c.manager_ring = 121; }),
       "звонок менеджеру: от 5 до 120 секунд"},
      {"manager ring 5", with([](CRM& c) { c.manager_ring = 5; }), ""},
      {"manager ring 120", with([](CRM& c) { c.manager_ring = 120; }), ""},
      {"missed mode", with([](CRM& c) { c.missed.when = "Always"; }),
       "неверный режим SMS о пропущенном звонке"},
      {"missed closed", with([](CRM& c) { c.missed.when = "closed"; }), ""},
      {"missed open", with([](CRM& c) { c.missed.when = "open"; }), ""},
      {"first failure wins", with([](CRM& c) {
         c.greet.time = "x";
         c.manager_ring = 1;
       }),
       "неверное время поздравлений: x"},
  };
  for (const Case& c : cases) {
    CRM crm = c.crm;
    auto r = crm.validate();
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Message(), c.want) << c.what;
    }
  }
}

TEST(CRMValidate, StoresTrimmedIdsAndNames) {
  CRM c = WithMessenger(Def(" own\t", "  Своя ", "a:b"));
  ASSERT_TRUE(c.validate());
  EXPECT_EQ(c.messengers.back().id, "own");
  EXPECT_EQ(c.messengers.back().name, "Своя");
}

}  // namespace
}  // namespace orbalt::store
