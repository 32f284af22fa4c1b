// The guard with a hand-driven clock: lists, failure counting, bans and bans.json.
#include "ipguard/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "base/testutil/temp_dir.h"
#include "vault/file.h"
#include "vault/key.h"
#include "vault/testing.h"

namespace orbalt::ipguard {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Five failures within ten minutes ban for an hour. The tests start from these values and change
// only what they are about.
store::Security Defaults() {
  store::Security s;
  s.max_fails = 5;
  s.window = 10;
  s.ban_minutes = 60;
  return s;
}

// The guard gets callables that read the fixture's members, so a test can change settings or time
// after building it and the next call sees the change. Those callables capture `this`, so a guard
// must not be used after its fixture is gone. The mutex is needed because ConcurrentUse reaches
// these members from several threads.
class GuardTest : public ::testing::Test {
 protected:
  // The restart test activates a key; clearing it after each test keeps it from affecting the
  // files of the next one.
  void TearDown() override { vault::ClearActiveKeyForTesting(); }

  // Each guard loads the same bans.json, so a second call in one test plays a restart.
  std::shared_ptr<Guard> Make() {
    return Guard::New(
        dir / "bans.json",
        [this] {
          std::lock_guard g(mu);
          return settings;
        },
        [this](std::string_view line) {
          std::lock_guard g(mu);
          logged.emplace_back(line);
        },
        [this] {
          std::lock_guard g(mu);
          return now;
        });
  }
  // Makes a new object even for equal settings, so the guard cannot rely on the pointer and has to
  // compare the lists.
  void Set(const store::Security& s) {
    std::lock_guard g(mu);
    settings = std::make_shared<const store::Security>(s);
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard g(mu);
    now = now + d;
  }
  std::vector<std::string> Logged() {
    std::lock_guard g(mu);
    return logged;
  }
  // The bans as the file holds them, by address.
  std::vector<Ban> FileBans() {
    std::vector<Ban> out;
    auto text = vault::ReadFile(dir / "bans.json");
    // A file that does not exist gives the same empty result as one holding an empty array; tests
    // that care about the difference look at the file itself.
    if (!text) return out;
    base::List<Ban> list;
    EXPECT_TRUE(base::json::Decode(*text, list)) << *text;
    out.assign(list.begin(), list.end());
    // Sorting by address text lets tests compare the file without depending on the order it was
    // written in.
    std::sort(out.begin(), out.end(), [](const Ban& a, const Ban& b) { return a.ip < b.ip; });
    return out;
  }
  // Fails `n` times; the number of the failure that made a ban, 0 for none.
  int FailUntilBanned(Guard& g, const char* ip, int n) {
    // Asks after each failure, so the result counts only the failures of this call. The address
    // must not be on the deny list, or the first check would already report a ban.
    for (int i = 1; i <= n; ++i) {
      g.Failed(ip, "SIP 101");
      if (!g.Allowed(ip)) return i;
    }
    return 0;
  }

  testutil::TempDir dir;
  std::mutex mu;
  std::shared_ptr<const store::Security> settings = std::make_shared<const store::Security>(Defaults());
  std::vector<std::string> logged;
  // Time moves only through Advance, so the ends of windows and bans can be hit exactly.
  base::Time now = base::Time::Date(2026, 12, 13, 10, 0, 0, 0, 4 * 3600);
};

// Each row changes one thing in the defaults and states at which failure the ban comes and how
// long it lasts. Local addresses show the raised threshold of 10 and the one-minute ban, unless
// ban_lan is set.
TEST_F(GuardTest, CountingAndBanLengths) {
  const struct {
    const char* name;
    std::function<void(store::Security&)> set;
    const char* ip;
    int bannedAt;           // 0: never within 30 failures
    std::int64_t minutes;   // 0: without end
  } cases[] = {
      {"defaults", [](store::Security&) {}, "203.0.113.5", 5, 60},
      {"LAN", [](store::Security&) {}, "192.168.1.20", 10, 1},
      {"LAN IPv6", [](store::Security&) {}, "fd00::20", 10, 1},
      {"LAN with ban_lan", [](store::Security& s) { s.ban_lan = true; }, "192.168.1.20", 5, 60},
      {"LAN with a higher threshold", [](store::Security& s) { s.max_fails = 12; }, "10.0.0.9", 12, 1},
      {"max_fails 0", [](store::Security& s) { s.max_fails = 0; }, "203.0.113.5", 0, 0},
      {"ban_minutes 0", [](store::Security& s) { s.ban_minutes = 0; }, "203.0.113.5", 5, 0},
      {"allow list", [](store::Security& s) { s.white = {{"203.0.113.0/24", ""}}; }, "203.0.113.5", 0, 0},
      {"deny list is not consulted", [](store::Security& s) { s.black = {{"198.51.100.1", ""}}; }, "198.51.100.1", 0, 0},
      {"loopback", [](store::Security&) {}, "127.0.0.1", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ban of the previous case would otherwise be loaded by the new guard, and rows sharing an
    // address would be refused from the start.
    std::filesystem::remove(dir / "bans.json");
    auto s = Defaults();
    c.set(s);
    Set(s);
    auto g = Make();
    const base::Time start = now;
    // FailUntilBanned would return 1 here, because the list refuses the address before any ban
    // exists. The ban table is looked at instead.
    if (std::string_view(c.name) == "deny list is not consulted") {
      // Refused by the list all along, yet failures from it are counted like any other.
      EXPECT_EQ(g->Check(c.ip).reason, "чёрный список (198.51.100.1)");
      for (int i = 0; i < 5; ++i) g->Failed(c.ip, "SIP 101");
      ASSERT_EQ(g->Bans().size(), 1u);
      continue;
    }
    // Thirty tries are well past the highest threshold in the table, 12, so a 0 shows that no ban
    // was coming.
    EXPECT_EQ(FailUntilBanned(*g, c.ip, 30), c.bannedAt);
    if (c.bannedAt == 0) {
      EXPECT_THAT(g->Bans(), IsEmpty());
      continue;
    }
    const auto bans = g->Bans();
    ASSERT_EQ(bans.size(), 1u);
    EXPECT_EQ(bans[0].ip, IP::Parse(c.ip)->String());
    EXPECT_EQ(bans[0].reason, fmt::format("{} неверных паролей (SIP 101)", c.bannedAt));
    EXPECT_FALSE(bans[0].manual);
    EXPECT_EQ(bans[0].since, start);
    // The clock stands still during a case, so the ban starts at `start`; an endless one keeps the
    // zero time.
    EXPECT_EQ(bans[0].until, c.minutes > 0 ? start + std::chrono::minutes(c.minutes) : base::Time());
    EXPECT_EQ(g->Check(c.ip).reason, bans[0].reason);
    // The log gathers lines from all cases, so only the last belongs to this one.
    EXPECT_EQ(Logged().back(), fmt::format("⛔ IP {} заблокирован {}: {}", bans[0].ip,
                                           c.minutes > 0 ? fmt::format("на {} мин", c.minutes)
                                                         : std::string("навсегда (до разблокировки)"),
                                           bans[0].reason));
    // Comparing whole bans also shows that the times, including a zero end, come back unchanged
    // from the file.
    EXPECT_EQ(FileBans(), bans);
  }
}

TEST_F(GuardTest, SlidingWindow) {
  auto g = Make();
  for (int i = 0; i < 4; ++i) g->Failed("203.0.113.5", "панель, логин «admin»");
  Advance(11min);
  // The four are out of the window: this one counts 1, and the ban comes with the fifth.
  EXPECT_EQ(FailUntilBanned(*g, "203.0.113.5", 5), 5);
  // The reason in brackets comes from the failure that completed the count, not from the four
  // earlier ones.
  EXPECT_EQ(g->Bans()[0].reason, "5 неверных паролей (SIP 101)");

  // A window of 0 means 10 minutes; failures exactly a window apart do not add up.
  auto s = Defaults();
  s.window = 0;
  s.max_fails = 2;
  Set(s);
  // The failures fall at minutes 0, 10 and 19. At 10 the first is exactly a window old and is
  // dropped, leaving a count of 1; at 19 the second is nine minutes old, so the count is 2 and the
  // ban comes.
  g->Failed("203.0.113.6", "x");
  Advance(10min);
  g->Failed("203.0.113.6", "x");
  EXPECT_TRUE(g->Allowed("203.0.113.6"));
  Advance(9min);
  g->Failed("203.0.113.6", "x");
  EXPECT_FALSE(g->Allowed("203.0.113.6"));
}

TEST_F(GuardTest, SuccessForgetsTheFailures) {
  auto g = Make();
  for (int i = 0; i < 4; ++i) g->Failed("203.0.113.5", "x");
  // The mapped spelling reaches the counter of the dotted one, since both are filed as
  // 203.0.113.5. Had the four failures stayed, the next one would ban and the result would be 1,
  // not 5.
  g->Succeeded("::ffff:203.0.113.5");
  EXPECT_EQ(FailUntilBanned(*g, "203.0.113.5", 5), 5);
}

TEST_F(GuardTest, ListsBeforeBans) {
  auto s = Defaults();
  s.white = {{"198.51.100.0/24", "office"}};
  s.black = {{"198.51.100.7", ""}, {"203.0.113.*", "spam"}};
  Set(s);
  auto g = Make();
  // BanNow accepts an address from the allow list, so both bans exist from here on and the checks
  // below show what hides them.
  ASSERT_TRUE(g->BanNow("198.51.100.7", 0, ""));
  ASSERT_TRUE(g->BanNow("203.0.113.9", 0, ""));
  EXPECT_TRUE(g->Check("198.51.100.7").allowed) << "on both lists, and banned: allowed";
  const auto v = g->Check("203.0.113.9");
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.reason, "чёрный список (203.0.113.*)") << "the list's reason before the ban's";
  EXPECT_TRUE(g->Check("").allowed) << "no address";
  EXPECT_TRUE(g->Check("::1").allowed);

  // A change of the lists takes effect at the next check.
  s.white.clear();
  Set(s);
  // Without the allow list the deny list answers first; once that is cleared too, the ban recorded
  // at the start shows through.
  EXPECT_EQ(g->Check("198.51.100.7").reason, "чёрный список (198.51.100.7)");
  s.black.clear();
  Set(s);
  EXPECT_EQ(g->Check("198.51.100.7").reason, "заблокирован администратором");
}

TEST_F(GuardTest, EndedBanIsRemovedByTheCheck) {
  auto g = Make();
  ASSERT_TRUE(g->BanNow("203.0.113.5", 5, "проверка"));
  // The second ban ends at the same moment but is not checked, to show that a check removes only
  // the address it was asked about.
  ASSERT_TRUE(g->BanNow("203.0.113.6", 5, ""));
  Advance(5min);
  EXPECT_FALSE(g->Allowed("203.0.113.5")) << "the end itself has not passed";
  Advance(1s);
  // Time passing writes nothing: both bans have ended, yet the file holds them until something
  // changes the table.
  EXPECT_EQ(FileBans().size(), 2u);
  EXPECT_TRUE(g->Allowed("203.0.113.5"));
  const auto file = FileBans();
  ASSERT_EQ(file.size(), 1u) << "the check rewrote the file";
  EXPECT_EQ(file[0].ip, "203.0.113.6");
  // Bans drops the other ended one in memory only.
  EXPECT_THAT(g->Bans(), IsEmpty());
  EXPECT_EQ(FileBans().size(), 1u);
}

TEST_F(GuardTest, ABanStaysUntilCheckedAndCountingGoesOn) {
  auto g = Make();
  EXPECT_EQ(FailUntilBanned(*g, "203.0.113.5", 5), 5);
  // The ban lasts 60 minutes, so one more puts it past its end while it is still in the table.
  Advance(61min);
  // Ended but not yet checked: failures count without a second ban.
  for (int i = 0; i < 5; ++i) g->Failed("203.0.113.5", "y");
  EXPECT_EQ(FileBans()[0].reason, "5 неверных паролей (SIP 101)");
  // This check removes the ended ban but leaves the counter, which holds five failures from the
  // same moment. The next one makes six, above the threshold of five, and bans at once.
  EXPECT_TRUE(g->Allowed("203.0.113.5"));
  g->Failed("203.0.113.5", "y");
  EXPECT_EQ(g->Bans().at(0).reason, "6 неверных паролей (y)");
}

TEST_F(GuardTest, BanNowAndUnban) {
  auto g = Make();
  for (const char* self : {"127.0.0.1", "::1"}) {
    auto r = g->BanNow(self, 5, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "этот компьютер заблокировать нельзя");
  }
  // Three numbers are not a full address, and the parser does not fill in the missing one.
  auto r = g->BanNow("10.0.0", 5, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "неверный IP-адрес");
  EXPECT_FALSE(std::filesystem::exists(dir / "bans.json")) << "a refusal changes nothing";

  const base::Time t0 = now;
  // Blanks around the address are trimmed, and 0 minutes leave the end at the zero time.
  ASSERT_TRUE(g->BanNow("  10.0.0.7 ", 0, ""));
  Advance(1s);
  ASSERT_TRUE(g->BanNow("::ffff:10.0.0.8", 30, "спам"));
  const auto bans = g->Bans();
  ASSERT_EQ(bans.size(), 2u);
  EXPECT_EQ(bans[0], (Ban{"10.0.0.8", t0 + 1s, t0 + 1s + 30min, "спам", true}));
  EXPECT_EQ(bans[1], (Ban{"10.0.0.7", t0, {}, "заблокирован администратором", true}));
  EXPECT_THAT(FileBans(), ElementsAre(bans[1], bans[0]));

  // BanNow normalizes what it is given, but Unban looks up the raw text, so the mapped spelling
  // finds nothing and the ban holds.
  EXPECT_FALSE(g->Unban("::ffff:10.0.0.7")) << "the text is the key as it is";
  EXPECT_FALSE(g->Allowed("10.0.0.7"));
  // With the file gone, its return after the next call can only come from that call, even though
  // it lifts no ban.
  std::filesystem::remove(dir / "bans.json");
  EXPECT_FALSE(g->Unban("10.0.0.99"));
  EXPECT_EQ(FileBans().size(), 2u) << "rewritten all the same";
  EXPECT_TRUE(g->Unban("10.0.0.7"));
  EXPECT_TRUE(g->Allowed("10.0.0.7"));
  EXPECT_EQ(g->UnbanAll(), 1);
  EXPECT_EQ(g->UnbanAll(), 0);
  EXPECT_THAT(FileBans(), IsEmpty());
  // Read without the vault, since no key is active: an emptied table is written as an empty array.
  EXPECT_EQ(base::ReadWholeFile(dir / "bans.json").value(), "[]");
  // The list is exact, so it also shows that the two failed Unban calls and the second UnbanAll
  // logged nothing.
  EXPECT_THAT(Logged(), ElementsAre("⛔ IP 10.0.0.7 заблокирован администратором",
                                    "⛔ IP 10.0.0.8 заблокирован администратором", "✔ IP 10.0.0.7 разблокирован",
                                    "✔ Разблокированы все адреса (1)"));
}

TEST_F(GuardTest, BansNewestFirst) {
  auto g = Make();
  // The order of banning differs from the order of the addresses, so neither the table's own order
  // nor its reverse could pass for newest first. The one-second steps keep the start times
  // distinct, as the sort promises nothing for equal ones.
  ASSERT_TRUE(g->BanNow("10.0.0.2", 0, ""));
  Advance(1s);
  ASSERT_TRUE(g->BanNow("10.0.0.1", 0, ""));
  Advance(1s);
  ASSERT_TRUE(g->BanNow("10.0.0.3", 0, ""));
  std::vector<std::string> order;
  for (const auto& b : g->Bans()) order.push_back(b.ip);
  EXPECT_THAT(order, ElementsAre("10.0.0.3", "10.0.0.1", "10.0.0.2"));
}

TEST_F(GuardTest, BansSurviveARestartUnderAKey) {
  // Set before the first guard is built, so the file is encrypted from its first write and the
  // second guard reads it with the same key.
  vault::SetActive(vault::RandomKey());
  {
    auto g = Make();
    ASSERT_TRUE(g->BanNow("2001:db8::7", 0, "по жалобе"));
    EXPECT_EQ(FailUntilBanned(*g, "203.0.113.5", 5), 5);
  }
  EXPECT_TRUE(vault::IsEncrypted(dir / "bans.json"));
  const auto text = vault::ReadFile(dir / "bans.json");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("[\n {\n  \"ip\": ")) << *text;
  auto g = Make();
  // The extra leading zero disappears in parsing, so this spelling finds the ban filed as
  // 2001:db8::7.
  EXPECT_EQ(g->Check("2001:0db8::7").reason, "по жалобе");
  EXPECT_FALSE(g->Allowed("203.0.113.5"));
  EXPECT_EQ(g->Bans().size(), 2u);
}

TEST_F(GuardTest, DamagedFileGivesNoBans) {
  // An object in place of the array, a number where the address text belongs, text that is no
  // JSON, and no text at all.
  for (const char* content : {"{}", "[{\"ip\": 5}]", "not json", ""}) {
    dir.Write("bans.json", content);
    EXPECT_THAT(Make()->Bans(), IsEmpty()) << content;
  }
}

TEST_F(GuardTest, CountersArePrunedPastTheLimit) {
  auto s = Defaults();
  // A high threshold keeps bans out of the way while the counters pile up.
  s.max_fails = 1000;
  Set(s);
  auto g = Make();
  // Spreads the index over the last three numbers: 10,000 becomes 100.0.39.16.
  auto addr = [](std::size_t i) { return fmt::format("100.{}.{}.{}", i >> 16 & 255, i >> 8 & 255, i & 255); };
  // Fills the table exactly to the limit without a sweep, because the size is tested before each
  // insert and is at most 9,999 here.
  for (std::size_t i = 0; i < Guard::kPruneAt; ++i) g->Failed(addr(i), "x");
  g->Failed(addr(0), "x");  // one old address stays fresh
  Advance(10min);
  g->Failed(addr(0), "x");
  // Past the limit the next new address sweeps out the counters whose latest failure left the
  // window: addr(1)'s is forgotten, addr(0)'s fresh one is not.
  g->Failed(addr(Guard::kPruneAt), "x");
  // With a threshold of 2 the counts become visible: addr(1) stands at 1 after its next failure
  // and passes, while addr(0) has one from this minute and reaches 2.
  s.max_fails = 2;
  Set(s);
  g->Failed(addr(1), "x");
  EXPECT_TRUE(g->Allowed(addr(1)));
  g->Failed(addr(0), "x");
  EXPECT_FALSE(g->Allowed(addr(0)));
}

// Checks, failures and bans from many threads at once; ThreadSanitizer watches the locks, and
// the file ends up holding the last table.
TEST_F(GuardTest, ConcurrentUse) {
  auto s = Defaults();
  // None of the addresses the threads use is on either list, so each check walks both lists and
  // goes on to the ban table.
  s.white = {{"10.9.0.0/16", ""}};
  s.black = {{"198.51.100.*", ""}};
  Set(s);
  auto g = Make();
  // Holds the threads back until all are started, so that their work overlaps.
  std::atomic<bool> go{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 150; ++i) {
        // Each thread keeps to twenty addresses of its own, so they contend for the locks and
        // tables rather than for single entries.
        const std::string ip = fmt::format("203.0.{}.{}", t, i % 20);
        (void)g->Check(ip);
        g->Failed(ip, "SIP x");
        if (i % 7 == 0) g->Succeeded(ip);
        if (i % 50 == 0) (void)g->BanNow(fmt::format("192.0.2.{}", t), 1, "");
        if (i % 90 == 0) (void)g->Unban(fmt::format("192.0.2.{}", t));
        if (t == 0 && i % 25 == 0) Set(s);  // the lists are parsed again meanwhile
        (void)g->Bans();
      }
    });
  }
  go = true;
  // Destroying a jthread joins it, so each save has finished before the file is read.
  threads.clear();
  auto file = FileBans();
  auto live = g->Bans();
  std::sort(live.begin(), live.end(), [](const Ban& a, const Ban& b) { return a.ip < b.ip; });
  // Ended bans cannot cause a difference, because the clock does not move in this test.
  EXPECT_EQ(file, live);
}

}  // namespace
}  // namespace orbalt::ipguard
