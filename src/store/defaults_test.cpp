#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "base/testutil/temp_dir.h"
#include "store/config.h"
#include "store/crm.h"
#include "store/store.h"
#include "store/testing/test_support.h"

namespace orbalt::store {
namespace {

using test::Fixture;

Extension Ext101() {
  Extension e;
  e.number = "101";
  return e;
}

TEST(Default, NewInstallation) {
  const Config c = Default();
  EXPECT_EQ(c.version, 4);
  EXPECT_EQ(c.language, "hy");
  EXPECT_EQ(c.network.sip_port, 5060);
  EXPECT_EQ(c.network.rtp_min, 10000);
  EXPECT_EQ(c.network.rtp_max, 10400);
  EXPECT_EQ(c.network.ui_port, 1995);
  EXPECT_EQ(c.network.block_fail, 10);
  EXPECT_EQ(c.network.country, "374");
  EXPECT_EQ(c.ext_from, 101);
  EXPECT_EQ(c.ext_to, 199);

  ASSERT_EQ(c.extensions.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const Extension& e = c.extensions[i];
    const std::string n = std::to_string(101 + i);
    EXPECT_EQ(e.number, n);
    EXPECT_EQ(e.name, "Оператор " + std::to_string(i + 1));
    EXPECT_EQ(e.password.size(), 10u);
    EXPECT_TRUE(e.record);
    EXPECT_FALSE(e.allow_wan || e.dnd);
    EXPECT_TRUE(e.modems.IsNull());  // written as null
    EXPECT_FALSE(e.web.enabled);
    EXPECT_EQ(e.web.login, n);
    EXPECT_TRUE(e.web.salt.empty() && e.web.password_hash.empty() && e.web.new_password.empty());
    EXPECT_EQ(e.web.perms, FullPerms());
  }
  EXPECT_NE(c.extensions[0].password, c.extensions[1].password);

  ASSERT_EQ(c.groups.size(), 1u);
  const RingGroup& g = c.groups[0];
  EXPECT_EQ(g.id.size(), 10u);
  EXPECT_EQ(g.number, "600");
  EXPECT_EQ(g.name, "Все операторы");
  EXPECT_EQ(g.strategy, "all");
  EXPECT_EQ(g.members, (base::List<std::string>{"101", "102", "103"}));
  EXPECT_EQ(g.ring_time, 20);
  EXPECT_EQ(g.total_time, 60);
  EXPECT_EQ(g.fail, (Dest{"hangup", ""}));

  for (int d = 0; d < 7; ++d) {
    const DayHours want = d < 5 ? DayHours{true, "09:00", "18:00"} : DayHours{false, "10:00", "15:00"};
    EXPECT_EQ(c.hours.days[d], want) << d;
  }
  EXPECT_EQ(c.hours.after_wait, 10);
  EXPECT_TRUE(c.hours.holidays.IsNull());
  EXPECT_EQ(c.recording, (Recording{true, true, true, false, 90}));
  EXPECT_EQ(c.backup, (Backup{true, "", "03:00", 14, false}));
  EXPECT_EQ(c.codes, (Codes{"*8", "**", "*45", "*78", "*79", "*43"}));
  EXPECT_EQ(c.security.max_fails, 5);
  EXPECT_EQ(c.security.window, 10);
  EXPECT_EQ(c.security.ban_minutes, 60);
  EXPECT_TRUE(c.security.white.empty() && c.security.black.empty());
  EXPECT_EQ(c.alerts, (Alerts{"", "", true, true, 2048}));
  EXPECT_EQ(c.watch, (Watch{true, 3, 3, ""}));
  EXPECT_EQ(c.crm, DefaultCRM());
  EXPECT_FALSE(c.backup_key.has_value());
  EXPECT_TRUE(c.queues.IsNull());
}

TEST(Default, CallsDifferOnlyInFreshSecrets) {
  Config a = Default();
  Config b = Default();
  EXPECT_NE(a.groups[0].id, b.groups[0].id);
  for (std::size_t i = 0; i < a.extensions.size(); ++i) {
    EXPECT_NE(a.extensions[i].password, b.extensions[i].password);
    b.extensions[i].password = a.extensions[i].password;
  }
  b.groups[0].id = a.groups[0].id;
  EXPECT_EQ(a, b);
}

TEST(Default, IsValid) {
  Config c = Default();
  const Config before = c;
  ASSERT_TRUE(c.Validate());
  EXPECT_EQ(c, before);  // already complete: the check changes nothing
}

// Documents of each older version, read the way the store reads them and migrated, give the
// exact version-4 document.
TEST(Migrate, OlderDocumentsGiveTheVersion4Document) {
  for (std::string_view v : {"v1", "v2", "v3"}) {
    SCOPED_TRACE(v);
    auto c = decodeConfig(Fixture("config_" + std::string(v) + ".json"));
    ASSERT_TRUE(c) << c.error().Message();
    migrate(*c);
    EXPECT_EQ(base::json::EncodeIndent(*c, "", "  "),
              Fixture("config_" + std::string(v) + "_migrated.json"));
  }
}

TEST(Migrate, SecurityFollowsTheOldBlockLimit) {
  for (auto [block_fail, want] : {std::pair{0, 5}, {-3, 5}, {7, 7}}) {
    Config c;
    c.version = 2;
    c.network.block_fail = block_fail;
    c.security.white = {IPRule{"10.0.0.1", ""}};
    c.security.black = {IPRule{"1.2.3.4", ""}};
    migrate(c);
    EXPECT_EQ(c.security.max_fails, want) << block_fail;
    EXPECT_TRUE(c.security.white.empty());
    EXPECT_TRUE(c.security.black.empty());
  }
}

TEST(Migrate, AdminLoginOnlyWhenAPasswordIsSet) {
  Config empty;
  empty.version = 2;
  migrate(empty);
  EXPECT_EQ(empty.admin.login, "");

  Config set;
  set.version = 2;
  set.admin.password_hash = "x";
  migrate(set);
  EXPECT_EQ(set.admin.login, "admin");

  Config named;
  named.version = 0;
  named.admin.login = "boss";
  named.admin.password_hash = "x";
  migrate(named);
  EXPECT_EQ(named.admin.login, "boss");
}

TEST(Migrate, Version0RunsEveryStep) {
  Config c;
  c.extensions = {Ext101()};
  migrate(c);
  EXPECT_EQ(c.version, 4);
  EXPECT_EQ(c.extensions[0].web.perms, FullPerms());
  EXPECT_EQ(c.extensions[0].web.login, "101");
  EXPECT_EQ(c.alerts, (Alerts{"", "", true, true, 2048}));
  EXPECT_EQ(c.crm.messengers.size(), 7u);
}

TEST(Migrate, CurrentAndNewerDocumentsAreLeftAlone) {
  for (std::int64_t v : {4, 5}) {
    Config c;
    c.version = v;
    c.extensions = {Ext101()};
    const Config before = c;
    migrate(c);
    EXPECT_EQ(c, before) << v;
  }
}

}  // namespace
}  // namespace orbalt::store
