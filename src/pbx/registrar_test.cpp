// The registrar driven with REGISTER requests from constructed source addresses, public ones
// included: nothing is sent anywhere (the answers are only built), and the clock is moved only
// while every binding is on loopback.
#include "pbx/testing/test_support.h"

namespace orbalt::pbx::testing {
namespace {

using RegistrarTest = EngineFixture;

const base::Addr kPublic = At("203.0.113.5", 5060);
const base::Addr kLoop = At("127.0.0.1", 5071);

// Returns every Contact header in order, so a test compares the whole list at once; an empty
// vector means the answer lists no binding.
std::vector<std::string> Contacts(const sip::Msg& m) { return m.GetAll("Contact"); }

// The first answer must carry no stale mark, since no nonce was used yet, and the loopback
// challenge must leave the log empty for the counts that follow.
TEST_F(RegistrarTest, ChallengeWithoutCredentialsIsNotedOnlyFromOutside) {
  Start();
  auto local = pbx->registerReply(Register(kLoop, "101"));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->Status, 401);
  EXPECT_TRUE(local->Get("WWW-Authenticate").starts_with("Digest realm=\"Orbalt\", nonce=\""));
  EXPECT_EQ(local->Get("WWW-Authenticate").find("stale"), std::string_view::npos);
  EXPECT_TRUE(log.Lines().empty());

  // Both requests for 101 are challenged but share one log line, while 102 from the same address
  // gets its own. The empty last argument is the User-Agent, which the log shows as a dash.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(pbx->registerReply(Register(kPublic, "101"))->Status, 401);
  EXPECT_EQ(pbx->registerReply(Register(kPublic, "102", "", "", ""))->Status, 401);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "→ Запрос регистрации номера 101 с 203.0.113.5:5060 (Yealink SIP-T21P)",
                             "→ Запрос регистрации номера 102 с 203.0.113.5:5060 (—)"}));
}

TEST_F(RegistrarTest, UnknownNonceIsChallengedAgainAsStale) {
  Start();
  auto req = Register(kLoop, "101");
  // The digest is computed with the extension's real password over a nonce the registrar did not
  // issue, so the nonce is the one thing wrong with it. That has to give 401 rather than 403.
  req.Add("Authorization", sip::Answer("Digest realm=\"Orbalt\", nonce=\"0123456789abcdef\", qop=\"auth\"",
                                       "REGISTER", req.URI, "101", "s3cret"));
  auto resp = pbx->registerReply(req);
  EXPECT_EQ(resp->Status, 401);
  EXPECT_TRUE(resp->Get("WWW-Authenticate").ends_with(", stale=true"));
  // An outdated nonce must not count as a failed login, or a phone that merely kept an old
  // challenge would be reported like one with a wrong password.
  EXPECT_TRUE(guard->Failures().empty());
}

TEST_F(RegistrarTest, WrongPasswordIsReportedToTheGuard) {
  Start();
  EXPECT_EQ(Authenticated(Register(kLoop, "101"), "101", "wrong").Status, 403);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"⚠ Неверный пароль SIP: «101» с 127.0.0.1:5071"});
  // A failure is reported with the address, without its port, and the login tried; a success below
  // is reported with the address alone.
  EXPECT_EQ(guard->Failures(), (std::vector<std::pair<std::string, std::string>>{{"127.0.0.1", "SIP 101"}}));
  EXPECT_TRUE(guard->Successes().empty());

  EXPECT_EQ(Authenticated(Register(kLoop, "101"), "101", "s3cret").Status, 200);
  EXPECT_EQ(guard->Successes(), std::vector<std::string>{"127.0.0.1"});
}

TEST_F(RegistrarTest, NoPasswordNoLogin) {
  auto cfg = TestConfig();
  // 104 exists but has an empty password. The digest below is computed over that same empty
  // password, so it would match if the registrar went on to compare it.
  cfg.extensions.push_back(Ext("104", ""));
  Start(cfg);
  // Digest over an empty secret would let anyone in.
  EXPECT_EQ(Authenticated(Register(kLoop, "104"), "104", "").Status, 403);
  // An extension that does not exist gets the same 403 as one without a password, and both are
  // reported to the guard, hence two failures.
  EXPECT_EQ(Authenticated(Register(kLoop, "999"), "999", "x").Status, 403);
  EXPECT_EQ(guard->Failures().size(), 2u);
  EXPECT_TRUE(pbx->allRegistrations("104").empty());
}

TEST_F(RegistrarTest, InternetAccessFollowsTheExtensionsSetting) {
  auto cfg = TestConfig();
  cfg.extensions[1].allow_wan = true;  // 102
  Start(cfg);
  const struct {
    const char* user;
    const char* password;
    base::Addr src;
    int status;
  } cases[] = {{"101", "s3cret", kPublic, 403},
               {"102", "pass102", At("198.51.100.20", 40000), 200},
               {"101", "s3cret", At("10.0.0.5", 5060), 200},
               {"101", "s3cret", At("172.20.1.1", 5062), 200},
               {"103", "pass103", At("169.254.10.10", 5060), 200}};
  for (const auto& c : cases) {
    EXPECT_EQ(Authenticated(Register(c.src, c.user), c.user, c.password).Status, c.status)
        << c.user << " " << c.src.String();
  }
  EXPECT_EQ(log.Count("⚠ Номер 101: подключение из интернета (203.0.113.5:5060) запрещено в настройках номера"), 1);
  EXPECT_EQ(pbx->allRegistrations("101").size(), 2u);
  EXPECT_EQ(pbx->allRegistrations("102").front().Addr, At("198.51.100.20", 40000));
}

TEST_F(RegistrarTest, LoginMustMatchTheNumberInTheRequest) {
  Start();
  // The request is made twice because the refusal is repeated each time while its log line is
  // written once.
  for (int i = 0; i < 2; ++i) {
    auto req = Register(kLoop, "101");
    // The old To goes first so that the request names 102 alone. The search has to find a To
    // header, since erasing the end iterator is undefined; the digest stays a valid one for 101.
    req.Headers.erase(std::find_if(req.Headers.begin(), req.Headers.end(), [](auto& h) { return h.Name == "To"; }));
    req.Add("To", "<sip:102@127.0.0.1>");
    EXPECT_EQ(Authenticated(req, "101", "s3cret").Status, 403);
  }
  // The two adjacent literals join into one expected line; a comma between them would turn them
  // into two.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"⚠ Регистрация отклонена: логин «101», а номер в запросе «102» — "
                                                  "в настройках телефона они должны совпадать"});
  EXPECT_TRUE(pbx->allRegistrations("101").empty());
}

TEST_F(RegistrarTest, GrantedTime) {
  Start();
  // Granted times are held between 60 and 3600 seconds, with 300 when nothing is asked: "1" gives
  // 60 and "7200" gives 3600. The Contact's parameter beats the header, so "60" with "120" gives
  // 120. Text that is not a number, a negative or an empty value counts as zero and removes the
  // binding, and a bad parameter does not fall back to the header.
  const struct {
    const char* expires;  // nullptr: no Expires header
    const char* param;    // the Contact's expires parameter; nullptr: none
    int granted;          // 0: the binding is removed
  } cases[] = {{"30", nullptr, 60},      {"59", nullptr, 60},   {"1", nullptr, 60},     {"60", nullptr, 60},
               {"3600", nullptr, 3600},  {"7200", nullptr, 3600}, {nullptr, nullptr, 300}, {"60", "120", 120},
               {"3600", "0", 0},         {"abc", nullptr, 0},   {"-5", nullptr, 0},     {"", nullptr, 0},
               {"3600", "x", 0}};
  for (const auto& c : cases) {
    const std::string contact = fmt::format("<sip:101@127.0.0.1:5071>{}", c.param ? fmt::format(";expires={}", c.param) : "");
    auto req = Register(kLoop, "101", "", contact);
    // An empty string is still a non-null pointer, so that row sends an Expires header with no
    // value, unlike the nullptr row, which sends none.
    if (c.expires) req.Add("Expires", c.expires);
    const std::string label = fmt::format("{}/{}", c.expires ? c.expires : "-", c.param ? c.param : "-");
    // A binding to remove first.
    ASSERT_EQ(Authenticated(Register(kLoop, "101", "", "<sip:101@127.0.0.1:5071>"), "101", "s3cret").Status, 200);
    auto resp = Authenticated(req, "101", "s3cret");
    ASSERT_EQ(resp.Status, 200) << label;
    // A removal is still a success: status 200, with neither a Contact nor an Expires in the
    // answer.
    if (c.granted == 0) {
      EXPECT_TRUE(Contacts(resp).empty()) << label;
      EXPECT_EQ(resp.Get("Expires"), "") << label;
      EXPECT_TRUE(pbx->allRegistrations("101").empty()) << label;
    } else {
      EXPECT_EQ(Contacts(resp), std::vector<std::string>{fmt::format("<sip:101@127.0.0.1:5071>;expires={}", c.granted)})
          << label;
      EXPECT_EQ(resp.Get("Expires"), std::to_string(c.granted)) << label;
      // The binding made at the top of the loop has the same Contact, so the new one replaces it
      // and the count stays at one. The check must stop the test here, because the next line
      // indexes the list.
      ASSERT_EQ(pbx->allRegistrations("101").size(), 1u);
      EXPECT_EQ(pbx->allRegistrations("101")[0].Expires, WallStart() + std::chrono::seconds(c.granted)) << label;
    }
  }
}

TEST_F(RegistrarTest, AcceptedBindingIsAnsweredWithContactExpiresAndDate) {
  Start();
  auto req = Register(kLoop, "101");
  req.Add("Expires", "120");
  auto resp = Authenticated(req, "101", "s3cret");
  ASSERT_EQ(resp.Status, 200);
  std::vector<std::string> names;
  for (const auto& h : resp.Headers) names.push_back(h.Name);
  // Names are compared as a whole list, so an extra, missing or reordered header fails the test.
  EXPECT_EQ(names, (std::vector<std::string>{"Via", "From", "To", "Call-ID", "CSeq", "Contact", "Expires", "Date"}));
  EXPECT_EQ(resp.ToTag().size(), 12u);
  EXPECT_EQ(resp.Get("Date"), "Sun, 06 Dec 2026 09:05:00 GMT");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"✔ Телефон 101 в сети: 127.0.0.1:5071 (Yealink SIP-T21P)"});

  const auto regs = pbx->allRegistrations("101");
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].Ext, "101");
  // The binding keeps the bare URI, without the angle brackets it has in the header.
  EXPECT_EQ(regs[0].Contact, "sip:101@127.0.0.1:5071");
  EXPECT_EQ(regs[0].Addr, kLoop);
  EXPECT_EQ(regs[0].UserAgent, "Yealink SIP-T21P");
  EXPECT_EQ(regs[0].CallID, req.CallID());
  EXPECT_TRUE(regs[0].LastSeen.IsZero());
  EXPECT_EQ(regs[0].Fails, 0);
}

TEST(SIPDate, EnglishRFC1123InGMT) {
  // The last argument is the zone's offset in seconds: 12:05 at three hours ahead is 09:05 GMT.
  EXPECT_EQ(SIPDate(base::Time::Date(2026, 12, 6, 12, 5, 0, 0, 3 * 3600)), "Sun, 06 Dec 2026 09:05:00 GMT");
  EXPECT_EQ(SIPDate(base::Time::Date(2024, 2, 29, 23, 59, 59)), "Thu, 29 Feb 2024 23:59:59 GMT");
  // Half past midnight on 1 January, two hours ahead of GMT, is 22:30 the day before, so weekday,
  // day, month and year must all roll back together.
  EXPECT_EQ(SIPDate(base::Time::Date(2025, 1, 1, 0, 30, 0, 0, 2 * 3600)), "Tue, 31 Dec 2024 22:30:00 GMT");
}

TEST_F(RegistrarTest, FifthDevicePushesOutTheOldest) {
  Start();
  for (int i = 1; i <= 5; ++i) {
    // Port and User-Agent both change on each pass; if they stayed the same, the registrar would
    // take the request for a refresh of the same device.
    const auto src = At("127.0.0.1", 6000 + i);
    auto resp = Authenticated(Register(src, "101", "", "", fmt::format("Phone {}", i)), "101", "s3cret");
    ASSERT_EQ(resp.Status, 200);
    // The answer to a registration lists the sender's own Contact alone, even when other devices
    // of the extension are bound.
    EXPECT_EQ(Contacts(resp), std::vector<std::string>{fmt::format("<sip:101@127.0.0.1:{}>;expires=300", 6000 + i)});
  }
  std::vector<int> ports;
  for (const auto& r : pbx->allRegistrations("101")) ports.push_back(r.Addr.port);
  // Four bindings are kept per extension, listed newest first, so the fifth device drops the one
  // on port 6001.
  EXPECT_EQ(ports, (std::vector<int>{6005, 6004, 6003, 6002}));
}

// Any one of three matches makes a request the same device: equal Contact, equal Call-ID, or equal
// source address together with equal User-Agent. Each step below changes the rest and leaves one
// match.
TEST_F(RegistrarTest, SameDeviceReplacesItsBinding) {
  Start();
  const auto ok = [&](sip::Msg req) { EXPECT_EQ(Authenticated(std::move(req), "101", "s3cret").Status, 200); };
  const auto count = [&] { return pbx->allRegistrations("101").size(); };

  ok(Register(At("127.0.0.1", 7000), "101", "call-a", "<sip:101@10.0.0.2:5060>", "Phone A"));
  // The same Contact from a new source port (a NAT rebinding): replaced, announced again.
  ok(Register(At("127.0.0.1", 7001), "101", "call-b", "<sip:101@10.0.0.2:5060>", "Phone A"));
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(log.Count("✔ Телефон 101 в сети: 127.0.0.1:7001 (Phone A)"), 1);
  // A new Call-ID and Contact, but the same address and User-Agent.
  ok(Register(At("127.0.0.1", 7001), "101", "call-c", "<sip:101@10.0.0.3:5060>", "Phone A"));
  EXPECT_EQ(count(), 1u);
  // The same Call-ID.
  ok(Register(At("127.0.0.1", 7002), "101", "call-c", "<sip:101@10.0.0.4:5060>", "Phone A2"));
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(pbx->allRegistrations("101")[0].Contact, "sip:101@10.0.0.4:5060");
  // Another device on the same address.
  ok(Register(At("127.0.0.1", 7002), "101", "call-d", "<sip:101@10.0.0.5:5060>", "Softphone"));
  // Sharing an address is not enough: the User-Agent, Call-ID and Contact all differ, so a second
  // binding appears.
  EXPECT_EQ(count(), 2u);

  // A refresh from the same address writes nothing.
  log.Clear();
  ok(Register(At("127.0.0.1", 7002), "101", "call-d", "<sip:101@10.0.0.5:5060>", "Softphone"));
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(count(), 2u);
}

TEST_F(RegistrarTest, QueryListsLiveBindingsWithTheirRemainingTime) {
  Start();
  auto first = Register(At("127.0.0.1", 7100), "101", "", "", "Phone A");
  first.Add("Expires", "60");
  ASSERT_EQ(Authenticated(first, "101", "s3cret").Status, 200);
  // The first binding expires at 60 s. The second is made at 30 s and expires at 90 s, so the
  // query at 70.5 s finds it with 19.5 s left.
  clock.Advance(30s);
  auto second = Register(At("127.0.0.1", 7101), "101", "", "", "Phone B");
  second.Add("Expires", "60");
  ASSERT_EQ(Authenticated(second, "101", "s3cret").Status, 200);
  clock.Advance(40500ms);  // the first is 10.5 s past its expiry, in its grace time

  auto query = Authenticated(Register(At("127.0.0.1", 7102), "101", "", "-"), "101", "s3cret");
  EXPECT_EQ(query.Status, 200);
  // Remaining time is rounded down, 19.5 to 19, and never goes below zero for a binding in its
  // grace time; the newest comes first.
  EXPECT_EQ(Contacts(query), (std::vector<std::string>{"<sip:101@127.0.0.1:7101>;expires=19",
                                                       "<sip:101@127.0.0.1:7100>;expires=0"}));
  EXPECT_EQ(query.Get("Expires"), "");
  EXPECT_EQ(query.Get("Date"), "");

  // At 105.5 s the first is 45.5 s past its expiry and gone, while the second, 15.5 s past its
  // own, is still listed.
  clock.Advance(35s);  // the first is past its grace
  EXPECT_EQ(pbx->allRegistrations("101").size(), 1u);
  clock.Advance(60s);
  EXPECT_TRUE(pbx->allRegistrations("101").empty());
}

TEST_F(RegistrarTest, RemovalByContactOrStar) {
  Start();
  // A failed ASSERT inside a lambda returns from the lambda alone, so the test itself would go on.
  const auto reg = [&](int port, std::string ua) {
    ASSERT_EQ(Authenticated(Register(At("127.0.0.1", port), "101", "", "", ua), "101", "s3cret").Status, 200);
  };
  reg(7200, "Phone");
  reg(7201, "Orbalt Operator/1.0");
  reg(7202, "Softphone");

  // The request comes from port 7200 but names the Contact on 7201: the Contact, not the sender,
  // selects what is removed.
  auto one = Register(At("127.0.0.1", 7200), "101", "", "<sip:101@127.0.0.1:7201>");
  one.Add("Expires", "0");
  EXPECT_EQ(Authenticated(one, "101", "s3cret").Status, 200);
  EXPECT_EQ(pbx->allRegistrations("101").size(), 2u);
  // The wording follows the User-Agent stored with the removed binding, here the operator
  // application.
  EXPECT_EQ(log.Count("Программа оператора 101 закрыта"), 1);

  // A Contact that matches no binding still gets 200 and a log line, and the two remaining
  // bindings stay.
  auto unknown = Register(At("127.0.0.1", 7200), "101", "", "<sip:101@127.0.0.1:9999>");
  unknown.Add("Expires", "0");
  EXPECT_EQ(Authenticated(unknown, "101", "s3cret").Status, 200);
  EXPECT_EQ(log.Count("Телефон 101 отключился"), 1);
  EXPECT_EQ(pbx->allRegistrations("101").size(), 2u);

  // The spaces around the star must not keep it from being recognised as the request to remove
  // everything.
  auto all = Register(At("127.0.0.1", 7200), "101", "", " * ");
  all.Add("Expires", "0");
  auto resp = Authenticated(all, "101", "s3cret");
  EXPECT_EQ(resp.Status, 200);
  EXPECT_TRUE(Contacts(resp).empty());
  EXPECT_TRUE(pbx->allRegistrations("101").empty());
  // Two bindings went at once, yet the count rises by one: the star writes a single line.
  EXPECT_EQ(log.Count("Телефон 101 отключился"), 2);
}

TEST_F(RegistrarTest, OnlineLineNamesTheDeviceKind) {
  Start();
  ASSERT_EQ(Authenticated(Register(At("127.0.0.1", 7300), "101", "", "", "Orbalt Operator/2.3"), "101", "s3cret").Status,
            200);
  ASSERT_EQ(Authenticated(Register(At("127.0.0.1", 7301), "102", "", "", "Groundwire/6 SIPIS"), "102", "pass102").Status,
            200);
  // One letter short of the operator application's name, so it is announced as an ordinary phone.
  ASSERT_EQ(Authenticated(Register(At("127.0.0.1", 7302), "103", "", "", "Orbalt Operato"), "103", "pass103").Status, 200);
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "✔ Программа оператора 101 в сети: 127.0.0.1:7300 (Orbalt Operator/2.3)",
                "✔ Телефон 102 в сети: 127.0.0.1:7301 (Groundwire/6 SIPIS) — push-сервер Acrobits держит номер, пока "
                "Groundwire в фоне",
                "✔ Телефон 103 в сети: 127.0.0.1:7302 (Orbalt Operato)"}));
}

// The match is case-sensitive and anchored at the start; a version after the name is optional.
TEST(OperatorApp, RecognisedByItsUserAgentPrefix) {
  EXPECT_TRUE(IsOperatorApp("Orbalt Operator"));
  EXPECT_TRUE(IsOperatorApp("Orbalt Operator/1.4.2"));
  EXPECT_FALSE(IsOperatorApp("Orbalt Operato"));
  EXPECT_FALSE(IsOperatorApp("orbalt operator/1"));
  EXPECT_FALSE(IsOperatorApp("Yealink Orbalt Operator"));
}

}  // namespace
}  // namespace orbalt::pbx::testing
