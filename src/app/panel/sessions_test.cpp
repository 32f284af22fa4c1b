// The administrator's session table on a clock of the test's own, and the account rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/panel/sessions.h"

namespace orbalt::app {
namespace {

using namespace std::chrono_literals;

// The start sets the expiry to day 7, and the check on day 6 moves it to day 13. The next check
// falls exactly on day 13 and passes only because of that renewal, moving the expiry to day 20.
// One second past day 20 the token is refused.
TEST(Sessions, SlideSevenDaysFromTheLastCheck) {
  base::FakeClock clock;
  Sessions s(clock);
  const std::string t = s.Start();
  EXPECT_EQ(t.size(), 48u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);

  clock.Advance(24h * 6);
  EXPECT_TRUE(s.Check(t)) << "six days after the login";
  clock.Advance(24h * 7);
  EXPECT_TRUE(s.Check(t)) << "exactly seven days after the last check";
  clock.Advance(24h * 7 + 1s);
  EXPECT_FALSE(s.Check(t)) << "seven days and a second";
  EXPECT_EQ(s.Size(), 0u) << "the expired entry is deleted";
  EXPECT_FALSE(s.Check(t));
}

TEST(Sessions, UnknownTokensCreateNothing) {
  base::FakeClock clock;
  Sessions s(clock);
  EXPECT_FALSE(s.Check(""));
  EXPECT_FALSE(s.Check(std::string(48, 'a')));
  EXPECT_EQ(s.Size(), 0u);
  const std::string t = s.Start();
  // The clock has not moved between the two starts, so the tokens must differ by their random
  // bytes alone.
  EXPECT_NE(s.Start(), t);
  EXPECT_EQ(s.Size(), 2u);
}

// Sessions that are never presented again go at the next start, and by checks at most every
// ten minutes.
TEST(Sessions, ExpiredEntriesAreSwept) {
  base::FakeClock clock;
  Sessions s(clock);
  const std::string a = s.Start();
  (void)s.Start();
  clock.Advance(24h * 7 + 1s);
  const std::string c = s.Start();
  EXPECT_EQ(s.Size(), 1u) << "a start sweeps";

  (void)s.Start();
  clock.Advance(24h * 7 + 1s);
  const std::string fresh = s.Start();  // sweeps the two above
  EXPECT_EQ(s.Size(), 1u);
  (void)s.Start();
  // Both sessions began at the same moment, T, so both expire at T + 7 days. The check at 5
  // minutes before that renews only the first one and sets the next sweep for T + 7 days + 5
  // minutes.
  clock.Advance(24h * 7 - 5min);
  EXPECT_TRUE(s.Check(fresh));  // this check sweeps (the last sweep is days old): nothing expired yet
  clock.Advance(6min);          // the other one has expired now
  // Now it is T + 7 days + 1 minute: the unrenewed session has expired, but the sweep is 4 minutes
  // away, so Size still counts it.
  EXPECT_TRUE(s.Check(fresh));
  EXPECT_EQ(s.Size(), 2u) << "a check within ten minutes of a sweep sweeps nothing";
  clock.Advance(10min);
  // At T + 7 days + 11 minutes the sweep is due, and it runs inside this check before the look-up.
  EXPECT_TRUE(s.Check(fresh));
  EXPECT_EQ(s.Size(), 1u) << "ten minutes later it does";
  EXPECT_FALSE(s.Check(a));
  EXPECT_FALSE(s.Check(c));
}

TEST(Sessions, EndOneOrAllButOne) {
  base::FakeClock clock;
  Sessions s(clock);
  const std::string a = s.Start(), b = s.Start(), c = s.Start();
  s.End(b);
  s.End("nonsense");
  EXPECT_FALSE(s.Check(b));
  EXPECT_TRUE(s.Check(a));
  // The session just renewed by a successful check ends too: only the token given is spared.
  s.EndOthers(c);
  EXPECT_FALSE(s.Check(a));
  EXPECT_TRUE(s.Check(c));
  // No token is empty, so an empty one to keep matches no entry and the table is cleared.
  s.EndOthers("");
  EXPECT_EQ(s.Size(), 0u);
}

// The cases stand on both sides of each limit: 2 and 3 characters, then 32 and 33. An empty login
// has a message of its own, apart from the one for length and forbidden characters.
TEST(AccountRules, Login) {
  const struct {
    const char* login;
    const char* want;  // empty: accepted
  } cases[] = {
      {"", "укажите логин администратора"},
      {"ab", "логин: от 3 до 32 символов, без пробелов и кавычек"},
      {"abc", ""},
      {"абв", ""},  // characters, not bytes
      {"12345678901234567890123456789012", ""},
      {"123456789012345678901234567890123", "логин: от 3 до 32 символов, без пробелов и кавычек"},
      {"ad min", "логин: от 3 до 32 символов, без пробелов и кавычек"},
      {"ad\tmin", "логин: от 3 до 32 символов, без пробелов и кавычек"},
      {"ad\"min", "логин: от 3 до 32 символов, без пробелов и кавычек"},
      {"ad'min", "логин: от 3 до 32 символов, без пробелов и кавычек"},
      {"<admin>", "логин: от 3 до 32 символов, без пробелов и кавычек"},
      {"ad\\min", "логин: от 3 до 32 символов, без пробелов и кавычек"},
  };
  for (const auto& c : cases) {
    const auto r = checkLogin(c.login);
    // Success is turned into an empty text, so one comparison covers accepted and refused logins
    // alike.
    EXPECT_EQ(r ? "" : r.error().Message(), c.want) << c.login;
  }
}

// Only digits count towards the telephone's six: "(12) 3-45" has five and is refused, "(12) 3-456"
// has six and passes. The one-letter company takes two bytes in UTF-8 and is still refused, so its
// length is counted in characters.
TEST(AccountRules, Owner) {
  const struct {
    const char* company;
    const char* phone;
    const char* want;
  } cases[] = {
      {"А", "+374 10 123456", "укажите название компании"},
      {"АО", "+374 10 123456", ""},
      {"Ромашка", "(12) 3-45", "укажите телефон компании"},
      {"Ромашка", "(12) 3-456", ""},
      {"Ромашка", "+1 (23) 4-5-6", ""},
      {"Ромашка", "", "укажите телефон компании"},
  };
  for (const auto& c : cases) {
    const auto r = checkOwner(c.company, c.phone);
    EXPECT_EQ(r ? "" : r.error().Message(), c.want) << c.company << " " << c.phone;
  }
}

}  // namespace
}  // namespace orbalt::app
