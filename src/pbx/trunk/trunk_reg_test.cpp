// A trunk's registration against a provider played from a loopback socket: the REGISTER as it
// goes out, the digest answer, the granted time and the refresh, failures and their retries,
// and what following the configuration, closing and restarting do to the registration.
#include "pbx/testing/trunk_test_support.h"

namespace orbalt::pbx::testing {
namespace {

// Whether `s` is `n` lower-case hexadecimal characters followed by `rest`.
bool HexThen(std::string_view s, std::size_t n, std::string_view rest) {
  // The length test comes first so that substr(n) stays within the string. HexThen(id, 24,
  // "@Orbalt") thus accepts 31 characters and nothing longer or shorter.
  if (s.size() != n + rest.size() || s.substr(n) != rest) return false;
  return s.substr(0, n).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Keeps the order and any repeated names, so comparing the result with a list checks the sequence
// of the headers as well as their presence.
std::vector<std::string> Names(const sip::Msg& m) {
  std::vector<std::string> out;
  for (const auto& h : m.Headers) out.push_back(h.Name);
  return out;
}

using RegisterTest = TrunkFixture;

// Three requests share one Call-ID while CSeq climbs from 1 to 3. The From tag survives the answer
// to the challenge and changes at the refresh.
TEST_F(RegisterTest, RegisterWithDigestAnswerAndRefresh) {
  Peer provider;
  auto settings = Provider(provider.Addr());
  settings.support_path = true;
  StartWith({TrunkLine(kTrunkA, "Провайдер", settings)});

  const sip::Msg first = Expect(provider, "REGISTER");
  EXPECT_EQ(first.URI, "sip:" + provider.Addr().String());
  EXPECT_EQ(Names(first), (std::vector<std::string>{"Via", "Max-Forwards", "From", "To", "Call-ID", "CSeq", "Contact",
                                                   "Expires", "Allow", "Supported", "User-Agent", "Content-Length"}));
  const std::string_view from = first.Get("From");
  EXPECT_TRUE(from.starts_with("<sip:trunkuser@127.0.0.1>;tag=") && HexThen(first.FromTag(), 12, "")) << from;
  EXPECT_EQ(first.Get("To"), "<sip:trunkuser@127.0.0.1>");
  EXPECT_TRUE(HexThen(first.CallID(), 24, "@Orbalt")) << first.CallID();
  EXPECT_EQ(first.Get("CSeq"), "1 REGISTER");
  EXPECT_EQ(first.Get("Contact"), fmt::format("<sip:trunkuser@127.0.0.1:{}>", pbx->SIPPort()));
  EXPECT_EQ(first.Get("Expires"), "3600");
  EXPECT_EQ(first.Get("Allow"), "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, NOTIFY, UPDATE");
  EXPECT_EQ(first.Get("Supported"), "path");
  EXPECT_EQ(first.Get("User-Agent"), "Calmora Orbalt");
  EXPECT_EQ(State(), "registering");

  // Plays the provider's side of the digest on the test clock. The same object issues the
  // challenge and checks the answer, so the nonce in the answer is one it knows.
  sip::Auth registrar("provider.test", clock);
  Reply(provider, first, 401, {{"WWW-Authenticate", registrar.Challenge(false)}});
  const sip::Msg second = Expect(provider, "REGISTER");
  EXPECT_EQ(second.Get("CSeq"), "2 REGISTER");
  EXPECT_EQ(second.CallID(), first.CallID());
  EXPECT_EQ(second.FromTag(), first.FromTag());
  // Content-Length closed the first request, and the credentials are expected in the place just
  // before the last header.
  EXPECT_EQ(second.Headers[second.Headers.size() - 2].Name, "Authorization");
  // The lookup gives a password for trunkuser alone, so kValid shows that both the user name and
  // the secret in the answer are right.
  const auto checked = registrar.Check(second.Get("Authorization"), "REGISTER", [](std::string_view user) {
    return user == "trunkuser" ? std::optional<std::string>(kSecret) : std::nullopt;
  });
  EXPECT_EQ(checked.result, sip::CheckResult::kValid);

  Reply(provider, second, 200, {{"Expires", "120"}});
  Idle();
  EXPECT_EQ(State(), "ok");
  // The whole log is compared: the 401 on the way is part of a normal registration and must leave
  // no line of its own.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"☁ Провайдер: зарегистрирован на " + provider.Addr().String()});
  // The test has not moved the clock yet, so the granted 120 s count from WallStart(). The 3600 s
  // asked for in the request no longer matter.
  EXPECT_EQ(pbx->Trunks()[0].reg_until, WallStart() + 120s);

  // 120 s granted: the refresh goes out 96 s later, with the next CSeq and a new From tag.
  Step(95s);
  // A fifth of 120 s is 24 s, which puts the refresh at 96 s. At 95 s the provider must still have
  // received nothing.
  EXPECT_FALSE(provider.Recv());
  clock.Advance(1s);
  const sip::Msg refresh = Expect(provider, "REGISTER");
  EXPECT_EQ(refresh.Get("CSeq"), "3 REGISTER");
  EXPECT_EQ(refresh.CallID(), first.CallID());
  EXPECT_NE(refresh.FromTag(), first.FromTag());
  EXPECT_EQ(State(), "registering");
  Reply(provider, refresh, 200, {{"Expires", "120"}});
  Idle();
  EXPECT_EQ(State(), "ok");

  // The password may appear neither in a log line nor anywhere in the SIP trace, whichever message
  // it would have come with.
  for (const auto& l : log.Lines()) EXPECT_EQ(l.find(kSecret), std::string::npos) << l;
  EXPECT_EQ(AllTrace().find(kSecret), std::string::npos);
  // The trace shows each REGISTER as it went out, but for the digest answer.
  const auto sent = Sent("REGISTER");
  // An assertion, because the entries are indexed below: the first request, the one with
  // credentials and the refresh.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], ">> " + first.Bytes());
  // The line breaks on both sides show that the header's whole value is masked. The next check
  // makes sure that the real value does not stand elsewhere in the request.
  EXPECT_NE(sent[1].find("\r\nAuthorization: ***\r\n"), std::string::npos) << sent[1];
  EXPECT_EQ(sent[1].find(second.Get("Authorization")), std::string::npos) << sent[1];
}

TEST_F(RegisterTest, RefreshComesBeforeTheGrantedTimeEnds) {
  Peer provider;
  StartWith({TrunkLine(kTrunkA, "Провайдер", Provider(provider.Addr()))});
  struct Case {
    std::int64_t granted;
    std::chrono::seconds refresh;
  };
  // The refresh comes after the granted time less a fifth of it, the fifth being at most 60 s and
  // the result at least 20 s. 3600 gives 3600 - 60 = 3540, 100 gives 100 - 20 = 80, and 10 gives
  // 8, which is raised to 20.
  const Case cases[] = {{3600, 3540s}, {300, 240s}, {100, 80s}, {25, 20s}, {10, 20s}};
  sip::Msg req = Expect(provider, "REGISTER");
  // Taken before the first answer and kept in encoded form, to be compared with the date after all
  // the refreshes.
  const std::string since = base::json::Encode(pbx->Trunks()[0].since);
  for (const auto& c : cases) {
    // The rounds form a chain on one registration: each answers the request that the round before
    // it received, and takes the next refresh into req.
    Reply(provider, req, 200, {{"Expires", std::to_string(c.granted)}});
    Idle();
    ASSERT_EQ(State(), "ok") << c.granted;
    // Read once the state is "ok", so that the single further change waited for below is the move
    // to "registering".
    const int before = changes;
    Step(c.refresh - 1s);
    EXPECT_FALSE(provider.Recv()) << c.granted;
    clock.Advance(1s);
    req = Expect(provider, "REGISTER");
    // Every refresh passes through "registering" and back, and dates the state anew.
    EXPECT_TRUE(WaitFor([&] { return changes == before + 1; }));
    EXPECT_EQ(State(), "registering");
  }
  Reply(provider, req, 200, {{"Expires", "3600"}});
  Idle();
  EXPECT_NE(base::json::Encode(pbx->Trunks()[0].since), since);
  // Six answers of 200 have arrived by now, yet the log announces the registration once:
  // successful refreshes are silent.
  EXPECT_EQ(log.Count("зарегистрирован на"), 1);
}

TEST_F(RegisterTest, GrantedTimeFromOurContactOrExpires) {
  Peer provider;
  StartWith({TrunkLine(kTrunkA, "Провайдер", Provider(provider.Addr()))});
  // The address as the trunk states it in its own Contact. The port is known only at run time, so
  // the cases are built from this string.
  const std::string ours = fmt::format("<sip:trunkuser@127.0.0.1:{}>", pbx->SIPPort());
  struct Case {
    const char* what;
    std::vector<sip::Header> headers;
    std::int64_t granted;
  };
  const Case cases[] = {
      {"our Contact wins over Expires", {{"Contact", ours + ";expires=120"}, {"Expires", "3600"}}, 120},
      {"an address that begins like ours is another binding",
       {{"Contact", "<sip:trunkuser@127.0.0.12:5060>;expires=50"}, {"Expires", "300"}}, 300},
      {"the last of our Contacts counts",
       {{"Contact", "<sip:old@127.0.0.1:5999>;expires=70, " + ours + ";expires=90"}, {"Expires", "600"}}, 90},
      {"our Contact without expires", {{"Contact", ours}, {"Expires", "200"}}, 200},
      {"nothing granted: as asked", {}, 3600},
      {"zero granted: as asked", {{"Contact", ours + ";expires=0"}}, 3600},
      {"not a number", {{"Expires", "soon"}}, 3600},
      {"beyond what SIP can state", {{"Expires", "99999999999999"}}, 4294967295},
  };
  sip::Msg req = Expect(provider, "REGISTER");
  for (const auto& c : cases) {
    Reply(provider, req, 200, c.headers);
    Idle();
    ASSERT_EQ(State(), "ok") << c.what;
    EXPECT_EQ(pbx->Trunks()[0].reg_until, pbx->now() + std::chrono::seconds(c.granted)) << c.what;
    {
      auto t = T();
      // nextReg is guarded by the trunk's mutex. The block releases it before the restart below,
      // which works on the same trunk.
      std::lock_guard g(t->mu);
      ASSERT_TRUE(t->nextReg);
      // The same rule as for the refresh, in 64 bits so that the largest case fits: 90 gives 90 -
      // 18 = 72 s, and 4294967295 gives 60 s less than itself.
      EXPECT_EQ(*t->nextReg - clock.Now(),
                std::chrono::seconds(std::max<std::int64_t>(c.granted - std::min<std::int64_t>(c.granted / 5, 60), 20)))
          << c.what;
    }
    // A restart brings the next REGISTER without waiting for the refresh time, which for the
    // largest case lies more than a century away. The request it causes is answered by the next
    // case.
    EXPECT_TRUE(pbx->RestartTrunk(kTrunkA));
    req = Expect(provider, "REGISTER");
  }
}

// One failed REGISTER and what follows it, by the provider's answer and the settings.
TEST_F(RegisterTest, FailureClasses) {
  struct Case {
    const char* what;
    std::function<void(store::SIPTrunk&)> set;
    std::vector<int> answers;  // one per REGISTER; a challenge is answered with our credentials
    std::string state;
    // Expected twice: as the trunk's error and as the end of its log line.
    std::string text;
    // Time from the failure to the next attempt; empty when the trunk must stay silent until
    // someone acts.
    std::optional<std::chrono::seconds> retry;
  };
  // Leaves the settings as Provider() makes them, so the 10 s and 60 s in the cases that use it
  // are what those settings lead to.
  const auto none = [](store::SIPTrunk&) {};
  // Three groups with a delay each. Refused credentials, with 403 among them even when no
  // challenge came first, wait for example forbidden_retry; passing troubles such as 503 wait
  // retry_interval; other refusals such as 404 and 302 wait fatal_retry. A forbidden_retry of 0
  // stops the trunk, and max_retries counts the first attempt, so 1 allows no second.
  const std::vector<Case> cases = {
      {"challenge without outbound authentication", [](store::SIPTrunk& t) { t.authentication = "inbound"; }, {401},
       "stopped", "провайдер требует пароль, а аутентификация для исходящих выключена", std::nullopt},
      {"proxy challenge, authentication none", [](store::SIPTrunk& t) { t.authentication = "none"; }, {407},
       "stopped", "провайдер требует пароль, а аутентификация для исходящих выключена", std::nullopt},
      {"answer refused", none, {401, 401}, "failed", "провайдер отклонил логин или пароль (401 Unauthorized)", 10s},
      {"403", [](store::SIPTrunk& t) { t.forbidden_retry = 25; }, {403}, "failed",
       "провайдер отклонил логин или пароль (403 Forbidden)", 25s},
      {"403 with permanent rejection", [](store::SIPTrunk& t) { t.permanent_auth_reject = true; }, {403}, "stopped",
       "провайдер отклонил логин или пароль (403 Forbidden)", std::nullopt},
      {"proxy answer refused, no forbidden retry", [](store::SIPTrunk& t) { t.forbidden_retry = 0; }, {407, 407},
       "stopped", "провайдер отклонил логин или пароль (407 Proxy Authentication Required)", std::nullopt},
      {"503", [](store::SIPTrunk& t) { t.retry_interval = 45; }, {503}, "failed", "503 Service Unavailable", 45s},
      {"480", none, {480}, "failed", "480 Temporarily Unavailable", 60s},
      {"504", none, {504}, "failed", "504 Server Time-out", 60s},
      {"404 without fatal retry", none, {404}, "stopped", "404 Not Found", std::nullopt},
      {"404 with fatal retry", [](store::SIPTrunk& t) { t.fatal_retry = 300; }, {404}, "failed", "404 Not Found",
       300s},
      {"302 is fatal", [](store::SIPTrunk& t) { t.fatal_retry = 30; }, {302}, "failed", "302 Moved Temporarily",
       30s},
      {"one attempt allowed", [](store::SIPTrunk& t) { t.max_retries = 1; }, {503}, "stopped",
       "503 Service Unavailable", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Peer provider;
    auto settings = Provider(provider.Addr());
    c.set(settings);
    StartWith({TrunkLine(kTrunkA, "Провайдер", settings)});
    // Each 401 or 407 carries a challenge from this registrar. In {401, 401} the second one
    // follows our credentials and must be taken as a refusal, not as an invitation to answer
    // again.
    sip::Auth registrar("provider.test", clock);
    for (const int code : c.answers) {
      const sip::Msg req = Expect(provider, "REGISTER");
      std::vector<sip::Header> h;
      if (code == 401) h.push_back({"WWW-Authenticate", registrar.Challenge(false)});
      if (code == 407) h.push_back({"Proxy-Authenticate", registrar.Challenge(false)});
      // 302 and 504 are sent with the reason phrases that their expected texts contain.
      Reply(provider, req, code, h, code == 302 ? "Moved Temporarily" : code == 504 ? "Server Time-out" : "");
    }
    Idle();
    // Nothing more may go out at once, neither an answer to a challenge the settings forbid nor a
    // second try with refused credentials.
    EXPECT_FALSE(provider.Recv());
    EXPECT_EQ(State(), c.state);
    EXPECT_EQ(Error(), c.text);
    // One line for the whole failure, even where two answers led to it.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"☁ Провайдер: ⚠ регистрация не прошла: " + c.text});
    {
      auto t = T();
      std::lock_guard g(t->mu);
      if (c.retry) {
        ASSERT_TRUE(t->nextReg);
        EXPECT_EQ(*t->nextReg - clock.Now(), *c.retry);
      } else {
        EXPECT_FALSE(t->nextReg);
      }
    }
    if (c.retry) {
      // The delay is checked on the wire too: with a retry_interval of 45, silence at 44 s and a
      // REGISTER at 45 s.
      Step(*c.retry - 1s);
      EXPECT_FALSE(provider.Recv());
      clock.Advance(1s);
      const auto again = Expect(provider, "REGISTER");
      Reply(provider, again, 200);
    } else {
      // An hour is longer than any delay in the table, so a timer left running would show itself
      // here.
      Step(3600s);
      EXPECT_FALSE(provider.Recv());
    }
    // The engine stops while this round's provider still exists, and the log is emptied because
    // the next round compares all of its lines.
    Stop();
    log.Clear();
  }
}

TEST_F(RegisterTest, UnansweredRegisterIsRetried) {
  Peer provider;
  StartWith({TrunkLine(kTrunkA, "Провайдер", Provider(provider.Addr()))});
  Expect(provider, "REGISTER");
  // The request's time-out runs on the test clock, so time is moved on in steps until the trunk
  // gives up. Settle() after each step lets the transport deal with what fell due before the clock
  // moves again.
  ASSERT_TRUE(WaitFor([&] {
    clock.Advance(4s);
    pbx->transport().Settle();
    return State() == "failed";
  }));
  Idle();
  EXPECT_EQ(Error(), "провайдер не отвечает");
  EXPECT_EQ(log.Count("⚠ регистрация не прошла: провайдер не отвечает"), 1);
  EXPECT_EQ(pbx->Trunks()[0].text, "не зарегистрирован — повтор позже");
}

TEST_F(RegisterTest, RenameKeepsTheTrunkAndAChangeReplacesIt) {
  Peer provider;
  auto settings = Provider(provider.Addr());
  // Kept in a variable, unlike in the tests above, because it is edited and handed to Reload()
  // again.
  auto cfg = WithTrunks({TrunkLine(kTrunkA, "Провайдер", settings)});
  Start(cfg);
  engine = pbx.get();
  const sip::Msg first = Expect(provider, "REGISTER");
  Reply(provider, first, 200);
  Idle();
  // Held for comparing identity: a rename must leave this very object in place, while a changed
  // setting must put another in its place.
  const auto old = T();

  cfg.modems.back().name = "Новое имя";
  pbx->Reload(cfg);
  EXPECT_EQ(T(), old);
  EXPECT_EQ(pbx->Trunks()[0].name, "Новое имя");
  EXPECT_EQ(State(), "ok");
  Step(1s);
  EXPECT_FALSE(provider.Recv());

  // A changed setting: the old object unregisters, and only then does the new one register.
  cfg.modems.back().trunk->expiration = 1800;
  // Reload() blocks until the unregistration is answered or given up, and this thread has to play
  // the provider meanwhile. Called directly, it would wait on a clock that nobody moves.
  std::jthread reload([&] { pbx->Reload(cfg); });
  const sip::Msg bye = Expect(provider, "REGISTER");
  EXPECT_EQ(bye.Get("Expires"), "0");
  // The unregistration belongs to the old registration: it keeps the Call-ID and takes the next
  // CSeq, whereas the new trunk starts with a Call-ID of its own and CSeq 1.
  EXPECT_EQ(bye.CallID(), first.CallID());
  EXPECT_EQ(bye.Get("CSeq"), "2 REGISTER");
  // Must stand before the reply: once the old trunk has its answer, a REGISTER from the new one is
  // in order.
  EXPECT_FALSE(provider.Recv(100ms)) << "the new trunk registered before the old one was gone";
  Reply(provider, bye, 200);
  // The thread reads cfg by reference, so cfg may be edited again only after it has ended.
  reload.join();
  const sip::Msg renewed = Expect(provider, "REGISTER");
  EXPECT_EQ(renewed.Get("Expires"), "1800");
  EXPECT_NE(renewed.CallID(), first.CallID());
  EXPECT_EQ(renewed.Get("CSeq"), "1 REGISTER");
  EXPECT_NE(T(), old);

  // Turned off: unregistered, and the new object stays off.
  Reply(provider, renewed, 200);
  // The new trunk has to be registered before it is turned off, or there would be no
  // unregistration to expect.
  Idle();
  cfg.modems.back().enabled = false;
  std::jthread off([&] { pbx->Reload(cfg); });
  const sip::Msg gone = Expect(provider, "REGISTER");
  EXPECT_EQ(gone.Get("Expires"), "0");
  EXPECT_EQ(gone.CallID(), renewed.CallID());
  Reply(provider, gone, 200);
  off.join();
  EXPECT_TRUE(WaitFor([&] { return State() == "off"; }));
  EXPECT_FALSE(provider.Recv(100ms));
}

TEST_F(RegisterTest, CloseUnregistersOnlyRegisteredSendingTrunks) {
  Peer a, b, c;
  auto refused = Provider(b.Addr());
  // Makes the 403 final, so no retry from B can arrive during Close() and be mistaken for an
  // unregistration.
  refused.permanent_auth_reject = true;
  auto plain = Provider(c.Addr());
  plain.registration = "none";
  StartWith({TrunkLine(kTrunkA, "A", Provider(a.Addr())), TrunkLine(kTrunkB, "B", refused),
             TrunkLine(kTrunkC, "C", plain)});
  Reply(a, Expect(a, "REGISTER"), 200);
  Reply(b, Expect(b, "REGISTER"), 403);
  Idle(kTrunkA);
  Idle(kTrunkB);
  Idle(kTrunkC);
  ASSERT_EQ(State(kTrunkB), "stopped");
  ASSERT_EQ(State(kTrunkC), "nonreg");

  std::jthread closing([&] { pbx->Close(); });
  const sip::Msg bye = Expect(a, "REGISTER");
  EXPECT_EQ(bye.Get("Expires"), "0");
  Reply(a, bye, 200);
  closing.join();
  // The 100 ms given to B serve for C as well: whatever Close() had sent to either would have
  // arrived by then.
  EXPECT_FALSE(b.Recv(100ms));
  EXPECT_FALSE(c.Recv());
}

TEST_F(RegisterTest, CloseWaitsForUnansweredUnregistrationsTwoSecondsInAll) {
  Peer a, b;
  StartWith({TrunkLine(kTrunkA, "A", Provider(a.Addr())), TrunkLine(kTrunkB, "B", Provider(b.Addr()))});
  Reply(a, Expect(a, "REGISTER"), 200);
  Reply(b, Expect(b, "REGISTER"), 200);
  Idle(kTrunkA);
  Idle(kTrunkB);
  ASSERT_EQ(State(kTrunkA), "ok");
  ASSERT_EQ(State(kTrunkB), "ok");

  // Both providers have gone quiet; B still challenges the unregistration first, and the
  // answer with credentials goes unanswered too: the bound covers both exchanges.
  const auto start = clock.Now();
  std::atomic<bool> closed{false};
  std::jthread closing([&] {
    pbx->Close();
    closed = true;
  });
  const sip::Msg byeA = Expect(a, "REGISTER");
  const sip::Msg byeB = Expect(b, "REGISTER");
  EXPECT_EQ(byeA.Get("Expires"), "0");
  EXPECT_EQ(byeB.Get("Expires"), "0");
  sip::Auth registrar("provider.test", clock);
  // The clock stands still during this exchange. The second request therefore starts with the full
  // wait ahead of it, and a bound restarted for each exchange could not be told apart by time
  // passed before it.
  Reply(b, byeB, 401, {{"WWW-Authenticate", registrar.Challenge(false)}});
  const sip::Msg again = Expect(b, "REGISTER");
  EXPECT_EQ(again.Get("Expires"), "0");
  EXPECT_FALSE(again.Get("Authorization").empty());

  clock.Advance(PBX::kCloseWait - 1ms);
  // The 100 ms are real time, a chance for Close() to return too early while the test clock stands
  // 1 ms short of the bound.
  EXPECT_FALSE(WaitFor([&] { return closed.load(); }, 100ms)) << "Close gave up before its time";
  clock.Advance(1ms);
  // Real time again, which only limits a failing run: the test clock already stands at the bound.
  const bool ended = WaitFor([&] { return closed.load(); }, 30s);
  EXPECT_TRUE(ended) << "Close still waits for the providers";
  // Otherwise the transactions' own time-out ends it, so that the test ends too.
  while (!closed) {
    clock.Advance(1s);
    // Gives the engine's threads real time to act between two jumps of the clock.
    std::this_thread::sleep_for(1ms);
  }
  closing.join();
  // If Close() did not end by itself, the loop above has moved the clock on, and the measured time
  // would say nothing new.
  if (ended) {
    EXPECT_EQ(clock.Now() - start, PBX::kCloseWait);
  }
}

TEST_F(RegisterTest, ChangeGivesUpAnUnansweredUnregistrationAndIgnoresItsLateAnswer) {
  Peer provider;
  auto cfg = WithTrunks({TrunkLine(kTrunkA, "Провайдер", Provider(provider.Addr()))});
  Start(cfg);
  engine = pbx.get();
  const sip::Msg first = Expect(provider, "REGISTER");
  Reply(provider, first, 200);
  Idle();
  cfg.modems.back().trunk->expiration = 1800;
  std::jthread reload([&] { pbx->Reload(cfg); });
  const sip::Msg bye = Expect(provider, "REGISTER");
  ASSERT_EQ(bye.Get("Expires"), "0");

  // The unregistration is repeated while it is waited for, then given up.
  clock.Advance(PBX::kCloseWait - 1ms);
  // Lets the repeats that fell due go out before they are read, so that none is left in the socket
  // to be taken for the new trunk's REGISTER.
  pbx->transport().Settle();
  while (const auto repeated = provider.Recv(100ms)) EXPECT_EQ(repeated->CallID(), bye.CallID());
  clock.Advance(1ms);
  // Returns although the provider has sent no answer, which shows that the wait ends at
  // kCloseWait.
  reload.join();
  const sip::Msg renewed = Expect(provider, "REGISTER");
  EXPECT_EQ(renewed.Get("Expires"), "1800");
  EXPECT_NE(renewed.CallID(), bye.CallID());

  // The old request is no longer repeated, and its late answer changes nothing.
  clock.Advance(sip::Transport::kT2);
  pbx->transport().Settle();
  while (const auto m = provider.Recv(100ms)) EXPECT_EQ(m->CallID(), renewed.CallID()) << m->Get("Expires");
  // Sent while the new REGISTER is still open: if the late 200 were credited to the new trunk, its
  // state would leave "registering".
  Reply(provider, bye, 200);
  EXPECT_FALSE(WaitFor([&] { return State() != "registering"; }, 100ms));
  Reply(provider, renewed, 200);
  Idle();
  EXPECT_EQ(State(), "ok");
  EXPECT_EQ(log.Count("регистрация не прошла"), 0);
}

TEST_F(RegisterTest, ChangedTrunksCloseTogether) {
  Peer a, b;
  auto cfg = WithTrunks({TrunkLine(kTrunkA, "A", Provider(a.Addr())), TrunkLine(kTrunkB, "B", Provider(b.Addr()))});
  Start(cfg);
  engine = pbx.get();
  Reply(a, Expect(a, "REGISTER"), 200);
  Reply(b, Expect(b, "REGISTER"), 200);
  Idle(kTrunkA);
  Idle(kTrunkB);
  // Removes both trunks at once, with nothing to take their place.
  cfg.modems.clear();
  std::jthread reload([&] { pbx->Reload(cfg); });
  // Both unregistrations are out before either is answered.
  const sip::Msg byeA = Expect(a, "REGISTER");
  // Received before A has its answer. If the trunks closed one after the other, B's request would
  // still be waiting for A's.
  const sip::Msg byeB = Expect(b, "REGISTER");
  // Answered in the opposite order, so that Reload() cannot depend on which trunk finishes first.
  Reply(b, byeB, 200);
  Reply(a, byeA, 200);
  reload.join();
  EXPECT_TRUE(pbx->Trunks().empty());
}

TEST_F(RegisterTest, RestartRegistersAtOnce) {
  Peer provider;
  auto settings = Provider(provider.Addr());
  settings.permanent_auth_reject = true;
  auto off = settings;
  StartWith({TrunkLine(kTrunkA, "Провайдер", settings), TrunkLine(kTrunkB, "Выключен", off, false)});
  Reply(provider, Expect(provider, "REGISTER"), 200, {{"Expires", "600"}});
  Idle();
  const auto regUntil = pbx->Trunks()[1].reg_until;
  Idle();
  // The refresh for 600 s: a fifth would be 120 s, limited to 60, so 600 - 60 = 540.
  clock.Advance(540s);
  Reply(provider, Expect(provider, "REGISTER"), 403);
  Idle();
  ASSERT_EQ(State(), "stopped");
  // The rejection is final, so even an hour brings no attempt, and the REGISTER below can come
  // from the restart alone.
  Step(3600s);
  EXPECT_FALSE(provider.Recv());

  ASSERT_TRUE(pbx->RestartTrunk(kTrunkA));
  EXPECT_EQ(log.Lines().back(), "☁ Провайдер: перерегистрация по команде администратора");
  const sip::Msg again = Expect(provider, "REGISTER");
  EXPECT_EQ(pbx->Trunks()[1].reg_until, regUntil) << "a restart keeps the last granted time";
  Reply(provider, again, 200);
  Idle();
  EXPECT_EQ(State(), "ok");
  // After a failure and a restart the success is announced again, unlike that of a plain refresh.
  EXPECT_EQ(log.Lines().back(), "☁ Провайдер: зарегистрирован на " + provider.Addr().String());

  ASSERT_TRUE(WaitFor([&] { return State(kTrunkB) == "off"; }));
  // Restarting a disabled trunk succeeds and is logged, but leaves it off.
  ASSERT_TRUE(pbx->RestartTrunk(kTrunkB));
  EXPECT_EQ(log.Lines().back(), "☁ Выключен: перерегистрация по команде администратора");
  EXPECT_EQ(State(kTrunkB), "off");

  const auto unknown = pbx->RestartTrunk("99999999999999999");
  // An assertion, since error() may be read only when the result holds no value.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "SIP-транк не найден");
  // Both trunks point at this provider, so the silence covers the disabled trunk's restart as well
  // as the unknown id.
  EXPECT_FALSE(provider.Recv(100ms));
}

}  // namespace
}  // namespace orbalt::pbx::testing
