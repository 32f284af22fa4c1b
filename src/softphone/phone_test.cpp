/*
 * Runs a real agent over loopback UDP against the scripted exchange and checks its registration,
 * refresh, keep-alive, replies outside a call and the JSON of its state. The agent tests start it,
 * take its requests from the server in order, answer them, and then look at what it sent or
 * reported. Agent and server share a fake clock that stands still until a test moves it, so the
 * intervals can be compared exactly. Packets still travel in real time, which is why expected
 * messages are waited for.
 */
#include "softphone/phone.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/json.h"
#include "softphone/testing/fixture.h"

namespace orbalt::softphone {
namespace {

using namespace std::chrono_literals;
using testing::PhoneTest;

struct RegisterCase {
  std::string name;
  std::vector<int> answers;  // one per REGISTER; 0 leaves it unanswered
  std::string err;           // empty: Start succeeds
  std::string authHeader;    // the header the second REGISTER must carry
};

class SoftphoneRegister : public PhoneTest, public ::testing::WithParamInterface<RegisterCase> {};

// Start returns only once registration has succeeded or failed, so it runs in a task of its own
// while this body plays the exchange. The loop must answer each REGISTER the agent is expected to
// send: an extra one would stay unanswered with the clock at rest, and started.get() would not
// return.
TEST_P(SoftphoneRegister, FirstRegistration) {
  const auto& c = GetParam();
  auto started = StartAsync();
  std::string callID;
  for (std::size_t i = 0; i < c.answers.size(); ++i) {
    auto reg = server.Next("REGISTER");
    ASSERT_TRUE(reg) << "REGISTER " << i + 1;
    EXPECT_EQ(reg->CSeq().first, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(reg->Get("Expires"), "300");
    EXPECT_EQ(reg->Get("User-Agent"), "Orbalt Operator/1.9.2");
    if (i == 0) {
      callID = std::string(reg->CallID());
      EXPECT_TRUE(std::regex_match(callID, std::regex("[0-9a-f]{20}@op"))) << callID;
    } else {
      EXPECT_EQ(reg->CallID(), callID);
      // Recomputes the digest from the password, so a header that is present but wrong fails too.
      // Cases with a single answer never get here and leave authHeader empty.
      EXPECT_TRUE(server.Authorized(*reg, c.authHeader, "101", "s3cret")) << reg->Bytes();
    }
    const int a = c.answers[i];
    if (a == 401 || a == 407) {
      server.Challenge(*reg, a);
    } else if (a == 0) {
      // The transport gives up on its own after 32 s of the clock.
      for (int s = 0; s < 40 && started.wait_for(0ms) != std::future_status::ready; ++s) Advance(1s);
    } else {
      server.Reply(*reg, a);
    }
  }
  auto p = started.get();
  if (c.err.empty()) {
    ASSERT_TRUE(p) << p.error().Message();
    phone = *p;
    EXPECT_TRUE(phone->State().Registered);
    EXPECT_EQ(phone->State().Status, "idle");
  } else {
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), c.err);
    // The predicate accepts any state, so this yields the newest one reported; a failed Start must
    // therefore have reported at least once.
    auto last = WaitState([](const State&) { return true; });
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->Registered);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SoftphoneRegister,
    ::testing::Values(RegisterCase{"Accepted", {200}, "", ""},
                      RegisterCase{"Challenged401", {401, 200}, "", "Authorization"},
                      RegisterCase{"Challenged407", {407, 200}, "", "Proxy-Authorization"},
                      RegisterCase{"ChallengedTwice", {401, 401}, "АТС отклонила вход (401 Unauthorized)", "Authorization"},
                      RegisterCase{"Refused", {403}, "АТС отклонила вход (403 Forbidden)", ""},
                      RegisterCase{"NoAnswer", {0}, "АТС отклонила вход (408 Request Timeout)", ""}),
    [](const auto& info) { return info.param.name; });

class SoftphoneRefresh : public PhoneTest {};

TEST_F(SoftphoneRefresh, NextRegisterCountsOnUnderTheSameCallID) {
  auto started = StartAsync();
  auto first = server.Next("REGISTER");
  ASSERT_TRUE(first);
  server.Challenge(*first, 401);
  auto second = server.Next("REGISTER");
  ASSERT_TRUE(second);
  server.Reply(*second, 200);
  auto p = started.get();
  ASSERT_TRUE(p) << p.error().Message();
  phone = *p;
  // The clock has not moved since the accepted REGISTER arrived, so its arrival time is also the
  // time of its answer, from which the refresh is counted.
  const auto t0 = *server.At("REGISTER", 2);

  // The refresh is due at 240 s, 60 s before the 300 s registration runs out. Stopping at 239 s
  // gives one that is due too early the chance to run before the clock reads 240 s.
  Advance(239s);
  Advance(1s);
  auto third = server.Next("REGISTER");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->CSeq().first, 3);
  EXPECT_EQ(third->CallID(), first->CallID());
  // Call-ID and CSeq carry on from the first registration, but the refresh has a From tag of its
  // own.
  EXPECT_NE(third->FromTag(), first->FromTag());
  EXPECT_EQ(*server.At("REGISTER", 3) - t0, 240s);

  // A refused refresh: logged, unregistered, tried again 10 s later.
  server.Reply(*third, 403);
  auto down = WaitState([](const State& s) { return !s.Registered; });
  ASSERT_TRUE(down);
  Advance(9s);
  Advance(1s);
  auto fourth = server.Next("REGISTER");
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->CSeq().first, 4);
  EXPECT_EQ(*server.At("REGISTER", 4) - t0, 250s);
  // The whole log is compared, so the earlier 401 challenge and the successful registration must
  // have left no line.
  EXPECT_EQ(Logs(), std::vector<std::string>{"программа оператора 101: регистрация: АТС отклонила вход (403 Forbidden)"});
  server.Reply(*fourth, 200);
  // Reply returns before the agent has handled the 200. The clock may move only after that,
  // because the next 240 s count from this answer: 250 + 240 = 490.
  ASSERT_TRUE(testutil::Eventually([&] { return phone->State().Registered; }));
  Advance(239s);
  Advance(1s);
  auto fifth = server.Next("REGISTER");
  ASSERT_TRUE(fifth);
  EXPECT_EQ(*server.At("REGISTER", 5) - t0, 490s);
  server.Reply(*fifth, 200);
}

TEST_F(SoftphoneRefresh, CloseUnregistersOnceAndNothingIsLeft) {
  StartRegistered();
  auto reg = server.Next("REGISTER");
  ASSERT_TRUE(reg);
  ClosePhone();
  // The first REGISTER was taken above, so Next can only return the one sent by Close. Requests
  // answered automatically are still recorded for Next and Count.
  auto unreg = server.Next("REGISTER");
  ASSERT_TRUE(unreg);
  EXPECT_EQ(unreg->Get("Expires"), "0");
  EXPECT_EQ(unreg->CallID(), reg->CallID());
  EXPECT_EQ(unreg->CSeq().first, 2);
  auto last = States().back();
  EXPECT_FALSE(last.Registered);
  EXPECT_EQ(server.Count("REGISTER"), 2);
}

TEST_F(SoftphoneRefresh, CloseTwiceDoesNothingMore) {
  StartRegistered();
  // ClosePhone drops the fixture's pointer; this copy keeps the agent alive for the second Close.
  // Nobody moves the clock during that call, so a wait on it there would hang the test.
  auto keep = phone;
  ClosePhone();
  keep->Close();
  EXPECT_EQ(server.Count("REGISTER"), 2);
}

TEST_F(SoftphoneRefresh, LoopbackAgentSendsNoKeepAlive) {
  StartRegistered();
  auto reg = server.Next("REGISTER");
  ASSERT_TRUE(reg);
  EXPECT_TRUE(reg->Get("Via").starts_with("SIP/2.0/UDP 127.0.0.1:" + std::to_string(phone->LocalPort()) + ";branch=z9hG4bK"));
  // Long enough for nine keep-alive periods of 25 s. The refresh taken next shows that the agent's
  // timers did run, so the zero count of OPTIONS means something.
  Advance(240s);
  ASSERT_TRUE(server.Next("REGISTER"));
  EXPECT_EQ(server.Count("OPTIONS"), 0);
}

TEST_F(SoftphoneRefresh, OtherAddressKeepsTheBindingAlive) {
  StartRegistered("192.0.2.7");
  auto reg = server.Next("REGISTER");
  ASSERT_TRUE(reg);
  const std::string addr = "192.0.2.7:" + std::to_string(phone->LocalPort());
  EXPECT_TRUE(reg->Get("Via").starts_with("SIP/2.0/UDP " + addr + ";branch=z9hG4bK")) << reg->Get("Via");
  EXPECT_EQ(reg->Get("Contact"), "<sip:101@" + addr + ">");
  Advance(25s);
  auto opt = server.Next("OPTIONS");
  ASSERT_TRUE(opt);
  EXPECT_EQ(opt->URI, server.Addr().String().insert(0, "sip:"));
  EXPECT_EQ(opt->Get("To"), "<sip:127.0.0.1>");
  // The probe has its own Call-ID and starts at 1 instead of using up a number of the
  // registration's sequence.
  EXPECT_EQ(opt->Get("CSeq"), "1 OPTIONS");
  EXPECT_TRUE(std::regex_match(std::string(opt->CallID()), std::regex("[0-9a-f]{16}@op")));
  EXPECT_FALSE(opt->FromTag().empty());
}

class SoftphoneHandle : public PhoneTest {};

TEST_F(SoftphoneHandle, AnswersByMethod) {
  StartRegistered();
  const base::Addr to{INADDR_LOOPBACK, phone->LocalPort()};
  const std::pair<const char*, int> cases[] = {{"OPTIONS", 200}, {"INFO", 200}, {"NOTIFY", 200}, {"SUBSCRIBE", 405},
                                               {"MESSAGE", 405}, {"BYE", 200},  {"CANCEL", 200}};
  // Each request has a fresh Call-ID and no To tag, so it belongs to no call. BYE and CANCEL still
  // get 200, while the methods absent from kAllow get 405.
  for (const auto& [method, want] : cases) {
    auto tx = server.Send(server.NewRequest(method, sip::RandHex(6), "<sip:pbx@127.0.0.1>;tag=a", "<sip:101@127.0.0.1>", 1),
                          to);
    auto fin = testing::Server::Final(tx);
    ASSERT_TRUE(fin) << method;
    EXPECT_EQ(fin->Status, want) << method;
    EXPECT_EQ(fin->ToTag(), "") << method;
  }
  EXPECT_EQ(phone->State().Status, "idle");
}

TEST_F(SoftphoneHandle, OnlyTheExchangeIsHeard) {
  StartRegistered();
  // A second server on the same host, so the two senders differ by port and not by IP address.
  testing::Server other(clock);
  const base::Addr to{INADDR_LOOPBACK, phone->LocalPort()};
  auto stranger = other.Send(
      server.NewRequest("OPTIONS", "x1", "<sip:pbx@127.0.0.1>;tag=a", "<sip:101@127.0.0.1>", 1), to);
  auto ours = server.Send(server.NewRequest("OPTIONS", "x2", "<sip:pbx@127.0.0.1>;tag=a", "<sip:101@127.0.0.1>", 1), to);
  // Sent after the stranger's request, this one is answered, which shows that the agent was up and
  // listening.
  ASSERT_TRUE(testing::Server::Final(ours));
  // Unanswered through all its repeats, the stranger's request ends with its own time-out.
  for (int i = 0; i < 33; ++i) Advance(1s);
  auto fin = testing::Server::Final(stranger);
  ASSERT_TRUE(fin);
  // This 408 is made by the sender's own transport when it gives up; a reply from the agent would
  // have been 200.
  EXPECT_EQ(fin->Status, 408);
}

TEST(SoftphoneState, JSON) {
  State s;
  // Only "ended" is left out when empty; the other fields are written even when blank, and an
  // unset time becomes year 1.
  EXPECT_EQ(base::json::Encode(s),
            R"({"registered":false,"status":"idle","dir":"","number":"","name":"","since":"0001-01-01T00:00:00Z","hold":false})");
  s.Registered = true;
  s.Status = "talking";
  s.Dir = "in";
  s.Number = "0991234567";
  s.Name = "Анна";
  s.Since = base::Time::Date(2026, 12, 6, 9, 5, 1);
  s.Hold = true;
  s.Ended = "пропущен";
  EXPECT_EQ(base::json::Encode(s),
            R"({"registered":true,"status":"talking","dir":"in","number":"0991234567","name":"Анна","since":"2026-12-06T09:05:01Z","hold":true,"ended":"пропущен"})");
}

}  // namespace
}  // namespace orbalt::softphone
