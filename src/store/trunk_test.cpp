#include "store/trunk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/testutil/temp_dir.h"

namespace orbalt::store {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(DialPattern, Matches) {
  struct Case {
    std::string_view pattern, text;
    bool want;
  } cases[] = {
      {"", "", true},
      {"", "anything at all", true},
      {"_", "123", true},
      {"  ", "123", true},
      {"XXXXXXXX", "12345678", true},
      {"XXXXXXXX", "1234567", false},
      {"XXXXXXXX", "123456789", false},  // anchored at both ends
      {"xx", "09", true},
      {"_0XX", "012", true},             // leading underscore dropped
      {"_0XX", "_012", false},
      {"0XX", "012", true},
      {"Z", "0", false},
      {"z", "1", true},
      {"N", "1", false},
      {"n", "2", true},
      {"1.", "1", false},                // "." needs at least one character
      {"1.", "1abc", true},
      {"1!", "1", true},
      {"1!", "1*#+", true},
      {"[1-5]", "1", true},
      {"[1-5]", "5", true},
      {"[1-5]", "6", false},
      {"[1-5]", "35", false},
      {"[*#]X", "#1", true},
      {"[+]X", "+1", true},
      {"*XX#", "*12#", true},
      {"*XX#", "112#", false},           // "*" is itself, not a repetition
      {"+374X", "+3745", true},
      {"+374X", "3745", false},          // "+" is itself, not a repetition
      {" 12 ", "12", true},              // surrounding white space removed
      {"1.", "1\n", false},              // "." never takes a line feed
      {"XX", "12\n", false},             // "$" is the very end, not before a final line feed
      {"1.", "1\xff\xfe", true},         // any byte, even outside UTF-8
      {"1!", "1Дом", true},
  };
  for (const auto& c : cases) {
    auto re = DialPattern(c.pattern);
    ASSERT_TRUE(re) << c.pattern << ": " << re.error().Message();
    EXPECT_EQ(RE2::FullMatch(std::string(c.text), **re), c.want)
        << "«" << c.pattern << "» on «" << c.text << "»";
  }
}

TEST(DialPattern, Errors) {
  struct Case {
    std::string_view pattern, want;
  } cases[] = {
      {"1[23", "в шаблоне «1[23» нет закрывающей ]"},
      {"_[", "в шаблоне «[» нет закрывающей ]"},
      {"[]", "шаблон «[]»: в [ ] только цифры и диапазоны"},
      {"[a]", "шаблон «[a]»: в [ ] только цифры и диапазоны"},
      {"[1[2]", "шаблон «[1[2]»: в [ ] только цифры и диапазоны"},
      {"A", "шаблон «A»: недопустимый символ «A»"},
      {"1-2", "шаблон «1-2»: недопустимый символ «-»"},
      {"12]", "шаблон «12]»: недопустимый символ «]»"},
      {"1 2", "шаблон «1 2»: недопустимый символ « »"},
      {"(1)", "шаблон «(1)»: недопустимый символ «(»"},
      {"\\d", "шаблон «\\d»: недопустимый символ «\\»"},
      {" _1", "шаблон «_1»: недопустимый символ «_»"},  // only a first "_" is dropped
      // A byte of a multi-byte letter is shown as the character of that byte's value.
      {"1Д", "шаблон «1Д»: недопустимый символ «Ð»"},
  };
  for (const auto& c : cases) {
    auto re = DialPattern(c.pattern);
    ASSERT_FALSE(re) << c.pattern;
    EXPECT_EQ(re.error().Message(), c.want);
  }
}

TEST(DialPattern, CompilerErrorKeepsItsWording) {
  auto re = DialPattern("[5-1]");
  ASSERT_FALSE(re);
  EXPECT_THAT(re.error().Message(), StartsWith("шаблон «[5-1]»: "));
  EXPECT_NE(re.error().Message().find("5-1", 20), std::string::npos) << re.error().Message();
}

// The panel's rule tester runs the same table in the browser, so the two cannot drift apart.
struct dialCase {
  std::string name;
  base::List<DialRule> rules;
  std::string dial_prefix, number, caller;
  std::optional<std::string> want;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("name", &dialCase::name), base::json::Field("rules", &dialCase::rules),
      base::json::Field("dial_prefix", &dialCase::dial_prefix), base::json::Field("number", &dialCase::number),
      base::json::Field("caller", &dialCase::caller), base::json::Field("want", &dialCase::want));
};

TEST(ApplyDialRules, SharedTable) {
  auto text = base::ReadWholeFile(testutil::SourceDir() / "src/store/testdata/dial_rules.json");
  ASSERT_TRUE(text) << text.error().Message();
  base::List<dialCase> cases;
  auto decoded = base::json::Decode(*text, cases);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  ASSERT_GT(cases.size(), 10u);
  for (const auto& c : cases) {
    SIPTrunk t = DefaultTrunk();
    t.dial_rules = c.rules;
    t.dial_prefix = c.dial_prefix;
    EXPECT_EQ(t.ApplyDialRules(c.number, c.caller), c.want) << c.name;
  }
}

TEST(SplitHostPort, Table) {
  struct Case {
    std::string_view in;
    std::string host;
    int port;
    std::string err;
  } cases[] = {
      {"sip:sip.example.net:5070;transport=udp", "sip.example.net", 5070, ""},
      {"sips:10.0.0.1", "10.0.0.1", 0, ""},
      {"  proxy.example.net  ", "proxy.example.net", 0, ""},
      {"host:65535", "host", 65535, ""},
      {"host:1", "host", 1, ""},
      {"", "", 0, "пустой адрес"},
      {"sip:  ;x=y", "", 0, "пустой адрес"},
      {":5060", "", 0, "«:5060»: неверный адрес"},
      {"host:0", "", 0, "«host:0»: неверный порт"},
      {"host:65536", "", 0, "«host:65536»: неверный порт"},
      {"host:", "", 0, "«host:»: неверный порт"},
      {"host:+5060", "", 0, "«host:+5060»: неверный порт"},
      {"host:99999999999999999999", "", 0, "«host:99999999999999999999»: неверный порт"},
      {"user@host", "", 0, "«user@host»: неверный адрес"},
      {"[::1]:5060", "", 0, "«[::1]:5060»: неверный адрес"},
      {"SIP:host", "", 0, "«SIP:host»: неверный порт"},  // the scheme is case-sensitive
      {"sips:sip:host", "", 0, "«sip:host»: неверный порт"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(hp) << c.in << ": " << hp.error().Message();
      EXPECT_EQ(hp->host, c.host) << c.in;
      EXPECT_EQ(hp->port, c.port) << c.in;
    } else {
      ASSERT_FALSE(hp) << c.in;
      EXPECT_EQ(hp.error().Message(), c.err) << c.in;
    }
  }
}

TEST(SplitList, CutsAndTrims) {
  EXPECT_THAT(splitList(" 10.0.0.1, sip.example.net;;\n 203.0.113.0/24\t\r\n,"),
              ElementsAre("10.0.0.1", "sip.example.net", "203.0.113.0/24"));
  EXPECT_TRUE(splitList("").empty());
  EXPECT_TRUE(splitList(" ,;\n").empty());
  EXPECT_THAT(splitList("a\tb"), ElementsAre("a\tb"));  // a tab only separates at the edges
}

TEST(SIPTrunk, Helpers) {
  SIPTrunk t;
  EXPECT_EQ(t.Channels(), 30);
  t.max_channels = 4;
  EXPECT_EQ(t.Channels(), 4);
  t.max_channels = -1;
  EXPECT_EQ(t.Channels(), 30);

  EXPECT_EQ(t.Contact(), "s");
  t.username = "user";
  EXPECT_EQ(t.AuthUser(), "user");
  EXPECT_EQ(t.Contact(), "user");
  t.auth_username = "auth";
  t.contact_user = "contact";
  EXPECT_EQ(t.AuthUser(), "auth");
  EXPECT_EQ(t.Contact(), "contact");

  struct Case {
    std::string auth;
    bool sends, wants;
  } cases[] = {{"outbound", true, false}, {"inbound", false, true}, {"both", true, true},
               {"none", false, false},    {"", false, false},       {"Both", false, false}};
  for (const auto& c : cases) {
    t.authentication = c.auth;
    EXPECT_EQ(t.SendsAuth(), c.sends) << c.auth;
    EXPECT_EQ(t.WantsAuth(), c.wants) << c.auth;
  }
  t.match = "1.2.3.4 host";
  EXPECT_THAT(t.MatchList(), ElementsAre("1.2.3.4", "host"));
}

TEST(SIPTrunk, NormalizeFillsDefaultsButKeepsNeverAndOff) {
  SIPTrunk t;
  t.transport = "tcp";
  t.expiration = 0;
  t.retry_interval = -5;
  t.max_retries = 0;
  t.server = "  sip.example.net\t";
  t.username = " user ";
  t.auth_username = "\u00a0auth";
  t.forbidden_retry = 0;
  t.fatal_retry = 0;
  t.qualify_frequency = 0;
  t.rewrite_contact = false;
  t.secret = " secret ";
  t.Normalize();

  const SIPTrunk d = DefaultTrunk();
  EXPECT_EQ(t.cid_options, d.cid_options);
  EXPECT_EQ(t.authentication, d.authentication);
  EXPECT_EQ(t.registration, d.registration);
  EXPECT_EQ(t.send_rpid, d.send_rpid);
  EXPECT_EQ(t.dtmf_mode, d.dtmf_mode);
  EXPECT_EQ(t.transport, "udp");
  EXPECT_EQ(t.expiration, 3600);
  EXPECT_EQ(t.retry_interval, 60);
  EXPECT_EQ(t.max_retries, 10000);
  EXPECT_THAT(t.codecs, ElementsAre("ulaw", "alaw"));
  EXPECT_EQ(t.server, "sip.example.net");
  EXPECT_EQ(t.username, "user");
  EXPECT_EQ(t.auth_username, "auth");
  EXPECT_EQ(t.forbidden_retry, 0);
  EXPECT_EQ(t.fatal_retry, 0);
  EXPECT_EQ(t.qualify_frequency, 0);
  EXPECT_FALSE(t.rewrite_contact);
  EXPECT_EQ(t.secret, " secret ");  // a password is kept as entered

  SIPTrunk kept = DefaultTrunk();
  kept.cid_options = "hide";
  kept.codecs = {"alaw"};
  kept.expiration = 120;
  SIPTrunk copy = kept;
  copy.Normalize();
  EXPECT_EQ(copy, kept);
}

TEST(NewTrunkID, Form) {
  std::set<std::string> seen;
  std::array<int, 10> counts{};
  for (int i = 0; i < 200; ++i) {
    const std::string id = NewTrunkID();
    ASSERT_EQ(id.size(), 17u);
    ASSERT_TRUE(id.starts_with("99")) << id;
    for (char c : id.substr(2)) {
      ASSERT_TRUE(c >= '0' && c <= '9') << id;
      ++counts[c - '0'];
    }
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  for (int n : counts) EXPECT_GT(n, 0);  // every digit occurs among 3000 draws
}

SIPTrunk ValidTrunk() {
  SIPTrunk t = DefaultTrunk();
  t.server = "sip.example.net";
  t.username = "user";
  t.secret = "secret";
  return t;
}

TEST(ValidateTrunk, FirstFailureWithItsMessage) {
  const std::string L = "SIP-транк «Провайдер»: ";
  struct Case {
    std::string name;
    std::function<void(SIPTrunk&)> change;
    std::string want;  // empty: valid
  } cases[] = {
      {"valid", [](SIPTrunk&) {}, ""},
      {"registration", [](SIPTrunk& t) { t.registration = "Send"; }, "неверный тип регистрации"},
      {"registration before auth",
       [](SIPTrunk& t) {
         t.registration = "";
         t.authentication = "";
       },
       "неверный тип регистрации"},
      {"authentication", [](SIPTrunk& t) { t.authentication = "digest"; },
       "неверный тип аутентификации"},
      {"server", [](SIPTrunk& t) { t.server = ""; }, "укажите SIP-сервер провайдера"},
      {"receive needs no server",
       [](SIPTrunk& t) {
         t.registration = "receive";
         t.server = "";
         t.secret = "12345678";
       },
       ""},
      {"receive short secret",
       [](SIPTrunk& t) {
         t.registration = "receive";
         t.server = "";
         t.secret = "1234567";
       },
       "провайдер регистрируется у нас — пароль не короче 8 символов"},
      {"server with port", [](SIPTrunk& t) { t.server = "host:5060"; },
       "SIP-сервер — только имя или IP-адрес, без порта и sip:"},
      {"server with scheme", [](SIPTrunk& t) { t.server = "sip:host"; },
       "SIP-сервер — только имя или IP-адрес, без порта и sip:"},
      {"server with user", [](SIPTrunk& t) { t.server = "u@host"; },
       "SIP-сервер — только имя или IP-адрес, без порта и sip:"},
      {"server with space", [](SIPTrunk& t) { t.server = "a b"; },
       "SIP-сервер — только имя или IP-адрес, без порта и sip:"},
      {"port low", [](SIPTrunk& t) { t.port = -1; }, "неверный порт SIP-сервера"},
      {"port high", [](SIPTrunk& t) { t.port = 65536; }, "неверный порт SIP-сервера"},
      {"port max", [](SIPTrunk& t) { t.port = 65535; }, ""},
      {"username", [](SIPTrunk& t) { t.username = ""; },
       "укажите имя пользователя (логин у провайдера)"},
      {"no username without registration and auth",
       [](SIPTrunk& t) {
         t.username = "";
         t.secret = "";
         t.registration = "none";
         t.authentication = "none";
       },
       ""},
      {"secret", [](SIPTrunk& t) { t.secret = ""; }, "укажите пароль (secret)"},
      {"no secret without auth",
       [](SIPTrunk& t) {
         t.secret = "";
         t.authentication = "none";
       },
       ""},
      {"username chars", [](SIPTrunk& t) { t.username = "a;b"; },
       "имя пользователя без пробелов и символов < > \" ; @"},
      {"auth username chars", [](SIPTrunk& t) { t.auth_username = "a b"; },
       "имя пользователя без пробелов и символов < > \" ; @"},
      {"contact user chars", [](SIPTrunk& t) { t.contact_user = "<x>"; },
       "имя пользователя без пробелов и символов < > \" ; @"},
      {"from user chars", [](SIPTrunk& t) { t.from_user = "a\"b"; },
       "имя пользователя без пробелов и символов < > \" ; @"},
      {"channels high", [](SIPTrunk& t) { t.max_channels = 501; }, "число каналов от 0 до 500"},
      {"channels negative", [](SIPTrunk& t) { t.max_channels = -1; }, "число каналов от 0 до 500"},
      {"channels max", [](SIPTrunk& t) { t.max_channels = 500; }, ""},
      {"match good",
       [](SIPTrunk& t) { t.match = "10.0.0.1, sip2.example.net; 203.0.113.0/24 2001:db8::/32 ::1"; },
       ""},
      {"match bad address", [](SIPTrunk& t) { t.match = "10.0.0.1 bad_host"; },
       "«bad_host» — неверный адрес в поле Match"},
      {"match bad network", [](SIPTrunk& t) { t.match = "10.0.0.0/33"; },
       "«10.0.0.0/33» — неверная сеть (пример 203.0.113.0/24)"},
      {"match network of a name", [](SIPTrunk& t) { t.match = "host/24"; },
       "«host/24» — неверная сеть (пример 203.0.113.0/24)"},
      {"media address", [](SIPTrunk& t) { t.media_address = "host"; }, "Media Address — IP-адрес"},
      {"media address ip", [](SIPTrunk& t) { t.media_address = "192.0.2.1"; }, ""},
      {"outbound proxy", [](SIPTrunk& t) { t.outbound_proxy = "proxy:0"; },
       "Outbound Proxy: «proxy:0»: неверный порт"},
      {"outbound proxy ok", [](SIPTrunk& t) { t.outbound_proxy = "sip:proxy:5070"; }, ""},
      {"codec", [](SIPTrunk& t) { t.codecs = {"ulaw", "g729"}; },
       "кодек g729 не поддерживается (есть ulaw и alaw)"},
      {"dtmf", [](SIPTrunk& t) { t.dtmf_mode = "sip"; }, "неверный режим DTMF"},
      {"dial rule pattern",
       [](SIPTrunk& t) {
         t.dial_rules = {{.prepend = "", .prefix = "", .pattern = "", .callerid = "X"},
                         {.prepend = "1", .prefix = "", .pattern = "Q", .callerid = ""}};
       },
       "правило набора 2: шаблон «Q»: недопустимый символ «Q»"},
      {"dial rule caller",
       [](SIPTrunk& t) {
         t.dial_rules = {{.prepend = "", .prefix = "0", .pattern = "", .callerid = "[]"}};
       },
       "правило набора 1 (CallerID): шаблон «[]»: в [ ] только цифры и диапазоны"},
      {"caller-only rule not checked",
       [](SIPTrunk& t) {
         t.dial_rules = {{.prepend = "", .prefix = "", .pattern = "", .callerid = "[]"}};
       },
       ""},
  };
  for (const auto& c : cases) {
    SIPTrunk t = ValidTrunk();
    c.change(t);
    auto r = validateTrunk("Провайдер", t);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), L + c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace orbalt::store
