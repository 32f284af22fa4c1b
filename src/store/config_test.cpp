/*
 * Pins the JSON form of the store's Config: which keys are written and in what order, what a
 * reader accepts, and what a failed read leaves behind. Most tests decode a text over a starting
 * value, then check fields or encode the result and compare it with exact text. The starting value
 * matters, because a missing key keeps what was there while null, empty and partial values each
 * have their own effect. The last test leaves JSON aside and checks that a copied Config shares no
 * state with its source.
 */
#include "store/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testutil/temp_dir.h"
#include "store/testing/test_support.h"

namespace orbalt::store {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Two-space indent with no line prefix, the layout the full fixture is stored in; changing it
// breaks the byte comparisons.
std::string Encode(const Config& c) { return base::json::EncodeIndent(c, "", "  "); }

// Takes the starting value by copy and decodes on top of it, so the caller's object stays as it
// was. A decode error is recorded without ending the test; what comes back is then the starting
// value, since a failed decode changes nothing.
Config MustDecode(std::string_view text, Config over = {}) {
  auto r = base::json::Decode(text, over);
  EXPECT_TRUE(r) << r.error().Message();
  return over;
}

using test::Fixture;

TEST(ConfigJSON, FullDocumentRoundTripsByteForByte) {
  const std::string text = Fixture("config_full.json");
  ASSERT_FALSE(text.empty());
  const Config c = MustDecode(text);
  // Exact equality also covers key order, spacing and number spelling, so a new or moved Config
  // key that gets written needs the same change in the fixture.
  EXPECT_EQ(Encode(c), text);

  // A few values that only survive when the types are right.
  EXPECT_EQ(c.network.sip_port, 70000);  // out of range, for the check to refuse, not the reader
  // 9223372036854775807 has no exact double, so it comes back intact only if the number is read as
  // a 64-bit integer throughout.
  EXPECT_EQ(c.modems[1].trunk->max_retries, INT64_MAX);
  EXPECT_EQ(c.modems[2].trunk->max_retries, -1);
  EXPECT_FALSE(c.modems[0].IsTrunk());
  EXPECT_TRUE(c.modems[1].IsTrunk());
  // Null and [] are both empty to a reader of the list but are written differently, so the decoded
  // list has to remember which one it was.
  EXPECT_TRUE(c.extensions[0].modems.IsNull());
  EXPECT_FALSE(c.extensions[2].modems.IsNull());
  EXPECT_TRUE(c.modems[2].trunk->dial_rules.IsNull());
  EXPECT_EQ(c.extensions[1].name, "Արամ <Aram> & Co");
  EXPECT_EQ(c.sounds[0].seconds, 12.345);
  ASSERT_TRUE(c.backup_key);
  // The offset is in seconds, 14400 for +04:00. It is kept with the time, as converting to UTC
  // would change the text on the next write.
  EXPECT_EQ(c.backup_key->changed.Offset(), 4 * 3600);
  EXPECT_EQ(c.crm.due_hours.at("medium"), 72);
  EXPECT_EQ(c.crm.messengers[1].short_, "Св");

  // Decoding the same text over the decoded value changes nothing.
  EXPECT_EQ(MustDecode(text, c), c);
}

TEST(ConfigJSON, EmptyConfigWritesEveryKeyInOrder) {
  // Lists and maps that were never set come out as null, the week always has seven entries, and
  // the unset backup_key is left out. Any key added to these types has to be added here at its
  // place.
  const std::string text = base::json::Encode(Config{});
  EXPECT_EQ(text,
            R"({"version":0,"language":"","admin":{"login":"","password_hash":"","salt":"","ext":"",)"
            R"("desk_off":false},"network":{"sip_port":0,"rtp_min":0,"rtp_max":0,"public_ip":"",)"
            R"("ui_port":0,"ui_remote":false,"block_fail":0,"country":""},"ext_from":0,"ext_to":0,)"
            R"("extensions":null,"modems":null,"modem_groups":null,"groups":null,"queues":null,)"
            R"("ivrs":null,"hours":{"days":[{"enabled":false,"from":"","to":""},)"
            R"({"enabled":false,"from":"","to":""},{"enabled":false,"from":"","to":""},)"
            R"({"enabled":false,"from":"","to":""},{"enabled":false,"from":"","to":""},)"
            R"({"enabled":false,"from":"","to":""},{"enabled":false,"from":"","to":""}],)"
            R"("holidays":null,"forced":"","after_sound":"","after_digit":"","after_ext":"",)"
            R"("after_wait":0},"out_routes":null,"sounds":null,"lists":{"black":null,)"
            R"("black_sound":"","vip":null},"recording":{"enabled":false,"inbound":false,)"
            R"("outbound":false,"internal":false,"keep_days":0},"backup":{"enabled":false,)"
            R"("dir":"","time":"","keep":0,"recordings":false},"codes":{"pickup":"",)"
            R"("pickup_ext":"","queue_toggle":"","dnd_on":"","dnd_off":"","echo":""},)"
            R"("autostart":false,"owner":{"company":"","phone":""},"security":{"max_fails":0,)"
            R"("window":0,"ban_minutes":0,"ban_lan":false,"white":null,"black":null},)"
            R"("alerts":{"sms_to":"","sms_modem":"","sms_errors":false,"tray":false,)"
            R"("disk_min_mb":0},"watch":{"auto_restart":false,"max_per_hour":0,)"
            R"("no_net_minutes":0,"daily_restart":""},"templates":null,"crm":{"messengers":null,)"
            R"("manager_first":false,"manager_ring":0,"vip_first":false,"greet":{"enabled":false,)"
            R"("time":"","text":"","modem":""},"missed":{"enabled":false,"when":"","text":"",)"
            R"("modem":"","hours":0},"ticket_sms":false,"due_hours":null}})");
  EXPECT_EQ(MustDecode(text), Config{});
}

TEST(ConfigJSON, ExtensionAndWebAccess) {
  Extension e;
  e.number = "101";
  e.web.login = "101";
  e.web.perms = FullPerms();
  // The web part leaves out salt, password_hash and new_password while they are empty, yet the
  // extension's own empty password is still written.
  EXPECT_EQ(base::json::Encode(e),
            R"({"number":"101","name":"","password":"","record":false,"allow_wan":false,)"
            R"("modems":null,"dnd":false,"mobile":"","web":{"enabled":false,"login":"101",)"
            R"("perms":{"call_out":true,"sms_read":true,"sms_send":true,"contacts":true,)"
            R"("contacts_edit":true,"files":true,"journal_all":true,"recordings":true,)"
            R"("colleagues":true,"tickets":true,"tickets_all":true,"choose_line":true,)"
            R"("supervise":true}}})");
  // The digest and salt are written once set; a new password is written only while it waits
  // to become a digest (the store clears it before saving).
  e.web.salt = "s";
  e.web.password_hash = "h";
  e.web.perms = {};
  // The match runs unbroken from login to perms, so it also proves that no new_password key is
  // written between them while that field is empty.
  EXPECT_THAT(base::json::Encode(e.web), HasSubstr(R"("login":"101","salt":"s","password_hash":"h","perms")"));
  e.web.new_password = "p";
  EXPECT_THAT(base::json::Encode(e.web), HasSubstr(R"("password_hash":"h","new_password":"p","perms")"));
}

TEST(ConfigJSON, TrunkKeyPresentExactlyForTrunks) {
  Modem m;
  m.imei = "861234567890123";
  EXPECT_THAT(base::json::Encode(m), Not(HasSubstr("trunk")));

  // Four cases in order: no key, null, an empty object and a partly filled one. Only the objects
  // make a trunk; an absent key and null both leave a plain modem.
  Config c = MustDecode(R"({"modems":[{"imei":"1"},{"imei":"2","trunk":null},{"imei":"3","trunk":{}},
                                       {"imei":"4","trunk":{"server":"s","codecs":null}}]})");
  ASSERT_EQ(c.modems.size(), 4u);
  EXPECT_FALSE(c.modems[0].IsTrunk());
  EXPECT_FALSE(c.modems[1].IsTrunk());
  ASSERT_TRUE(c.modems[2].IsTrunk());
  EXPECT_EQ(*c.modems[2].trunk, SIPTrunk{});  // a trunk starts from the zero record, not the defaults
  ASSERT_TRUE(c.modems[3].IsTrunk());
  EXPECT_EQ(c.modems[3].trunk->server, "s");
  EXPECT_TRUE(c.modems[3].trunk->codecs.IsNull());
}

TEST(ConfigJSON, DefaultTrunkKeysInOrder) {
  // These values come only from DefaultTrunk(). Decoding "trunk":{} does not apply them, so a key
  // missing from a stored trunk reads as zero and not as, say, 3600 for expiration.
  EXPECT_EQ(base::json::Encode(DefaultTrunk()),
            R"({"out_cid":"","cid_options":"allow","max_channels":0,"continue_busy":false,)"
            R"("dial_rules":null,"dial_prefix":"","username":"","auth_username":"","secret":"",)"
            R"("authentication":"outbound","registration":"send","server":"","port":0,)"
            R"("transport":"udp","contact_user":"","from_domain":"","from_user":"","client_uri":"",)"
            R"("server_uri":"","media_address":"","match":"","outbound_proxy":"",)"
            R"("user_eq_phone":false,"support_path":false,"rewrite_contact":true,)"
            R"("rtp_symmetric":true,"force_rport":true,"send_rpid":"no","trust_rpid":false,)"
            R"("inband_progress":false,"dtmf_mode":"rfc4733","expiration":3600,)"
            R"("retry_interval":60,"forbidden_retry":10,"fatal_retry":0,"max_retries":10000,)"
            R"("permanent_auth_reject":false,"qualify_frequency":60,"session_timers":false,)"
            R"("codecs":["ulaw","alaw"]})");
}

TEST(ConfigJSON, BackupKeyAbsentUntilSet) {
  Config c;
  EXPECT_THAT(base::json::Encode(c), Not(HasSubstr("backup_key")));
  c.backup_key.emplace();
  // The zero time is still written, as year 1, while the other unset fields are left out. The
  // closing braces in the match also pin backup_key as the last key of the document.
  EXPECT_THAT(base::json::Encode(c), HasSubstr(R"("backup_key":{"changed":"0001-01-01T00:00:00Z"}})"));
  c.backup_key->iter = 1;
  EXPECT_THAT(base::json::Encode(c), HasSubstr(R"("backup_key":{"iter":1,"changed":"0001-01-01T00:00:00Z"}})"));

  const Config d = MustDecode(R"({"backup_key":{"changed":"2026-01-02T03:04:05Z","salt":"","key":"k"}})");
  ASSERT_TRUE(d.backup_key);
  EXPECT_EQ(d.backup_key->key, "k");
  EXPECT_EQ(d.backup_key->changed.RFC3339(), "2026-01-02T03:04:05Z");
  // Decoded over d, which holds a key, so null has to clear the value; a missing key would have
  // kept it.
  EXPECT_FALSE(MustDecode(R"({"backup_key":null})", d).backup_key);
}

TEST(ConfigJSON, MissingNullAndEmptyListsAndMaps) {
  // Over a value that has entries: a missing key leaves them, null and [] empty the list,
  // and each is written back as it came.
  Config base;
  base.queues = {Queue{.id = "q1"}};
  base.crm.due_hours = {{"high", 24}};

  // Nothing in the text names queues or due_hours, so both single entries from the starting value
  // must survive, including the one nested under crm.
  const Config missing = MustDecode(R"({})", base);
  EXPECT_EQ(missing.queues.size(), 1u);
  EXPECT_EQ(missing.crm.due_hours.size(), 1u);

  const Config null = MustDecode(R"({"queues":null,"crm":{"due_hours":null}})", base);
  EXPECT_TRUE(null.queues.IsNull());
  EXPECT_TRUE(null.crm.due_hours.IsNull());
  EXPECT_THAT(base::json::Encode(null), HasSubstr(R"("queues":null)"));
  EXPECT_THAT(base::json::Encode(null), HasSubstr(R"("due_hours":null)"));

  // Starts from a fresh Config, whose lists are null, so the non-null state below can come only
  // from the [] and {} in the text.
  const Config empty = MustDecode(R"({"queues":[],"crm":{"due_hours":{}}})");
  EXPECT_TRUE(empty.queues.empty());
  EXPECT_FALSE(empty.queues.IsNull());
  EXPECT_TRUE(empty.crm.due_hours.empty());
  EXPECT_FALSE(empty.crm.due_hours.IsNull());  // empty mapping: no default deadlines at all
  EXPECT_THAT(base::json::Encode(empty), HasSubstr(R"("queues":[])"));
  EXPECT_THAT(base::json::Encode(empty), HasSubstr(R"("due_hours":{})"));

  // Every reader sees the three forms as an empty list.
  for (const Config* c : {&null, &empty}) {
    EXPECT_TRUE(c->queues.empty());
    EXPECT_EQ(c->QueueByID("q1"), nullptr);
  }
  const Config fresh = MustDecode(R"({"extensions":[{"number":"101"}]})");
  EXPECT_TRUE(fresh.extensions[0].modems.empty());
  EXPECT_EQ(fresh.LinesFor("101").size(), 0u);

  // Indented, an empty list or map stays on one line.
  EXPECT_THAT(Encode(empty), HasSubstr("\"queues\": [],\n"));
  // No comma follows here because due_hours is the last key of crm; queues above has later keys
  // and so needs one.
  EXPECT_THAT(Encode(empty), HasSubstr("\"due_hours\": {}\n"));
}

TEST(ConfigJSON, UnknownKeysIgnoredAndKeysMatchIgnoringCase) {
  const Config c = MustDecode(R"({
    "future": {"deep": [1, {"x": null}]},
    "Version": 3,
    "NETWORK": {"Sip_Port": 5061, "unknown": true},
    "extensions": [{"number": "101", "Web": {"LOGIN": "Ivan", "extra": "x"}, "gone": 1}],
    "crm": {"due_hours": {"High": 5}, "Short": "x"}
  })");
  EXPECT_EQ(c.version, 3);
  // Both the outer and the inner key differ in case from the written form, so matching ignores
  // case at each level. The unknown keys beside them, even nested ones, are skipped without an
  // error.
  EXPECT_EQ(c.network.sip_port, 5061);
  EXPECT_EQ(c.extensions[0].web.login, "Ivan");
  EXPECT_EQ(c.crm.due_hours.at("High"), 5);  // map keys are data: kept as written
}

TEST(ConfigJSON, WrongTypesFailWholeAndNameTheKey) {
  Config before;
  before.language = "hy";
  before.extensions = {Extension{.number = "101"}};
  // The key is the path the error message must contain, with list positions counted from 0 in
  // brackets and map keys joined by a dot like field names.
  struct Case {
    std::string text, key;
  } cases[] = {
      {R"({"language":"ru","network":{"sip_port":"5060"}})", "network.sip_port"},
      {R"({"language":"ru","network":{"sip_port":5060.5}})", "network.sip_port"},
      {R"({"extensions":{}})", "extensions"},
      {R"({"extensions":[{"number":101}]})", "extensions[0].number"},
      {R"({"extensions":[{"web":{"perms":{"call_out":"yes"}}}]})", "extensions[0].web.perms.call_out"},
      {R"({"hours":{"days":[{},{"enabled":1}]}})", "hours.days[1].enabled"},
      {R"({"crm":{"due_hours":{"high":"24"}}})", "crm.due_hours.high"},
      {R"({"backup_key":{"changed":"yesterday"}})", "backup_key.changed"},
      {R"({"modems":[{"trunk":{"codecs":"ulaw"}}]})", "modems[0].trunk.codecs"},
      {R"({"network":{"sip_port":9223372036854775808}})", "network.sip_port"},
  };
  for (const auto& c : cases) {
    // Starts from a filled value so that a partial write would show: in the first case language
    // "ru" is read before the bad sip_port, and out must still say "hy".
    Config out = before;
    // Calls Decode directly, since MustDecode would count the expected error as a test failure.
    auto r = base::json::Decode(c.text, out);
    ASSERT_FALSE(r) << c.text;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.key)) << c.text;
    EXPECT_EQ(out, before) << c.text;  // nothing half-read
  }
}

TEST(ConfigJSON, DaysAlwaysSeven) {
  Config week;
  // Every day gets values that differ from both the fixture and the zero record, so kept,
  // overwritten and reset days can be told apart below.
  for (DayHours& d : week.hours.days) d = {.enabled = true, .from = "10:00", .to = "15:00"};

  const Config five = MustDecode(Fixture("config_days5.json"), week);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(five.hours.days[i].enabled) << i;
    EXPECT_EQ(five.hours.days[i].from, "09:00") << i;
    EXPECT_EQ(five.hours.days[i].to, "18:00") << i;
  }
  // Days past the end of a short list are reset, not kept: the starting week had 10:00 to 15:00
  // here.
  for (int i = 5; i < 7; ++i) EXPECT_EQ(five.hours.days[i], DayHours{}) << i;  // off, no times
  EXPECT_EQ(five.hours.after_wait, 10);
  // Equal positions mean that the first "days" key is followed directly by an opening bracket and
  // a line break, so the filled array is spread over lines.
  EXPECT_EQ(Encode(five).find("\"days\": [\n"), Encode(five).find("\"days\""));
  EXPECT_EQ(MustDecode(base::json::Encode(five)).hours.days, five.hours.days);

  const Config nine = MustDecode(
      R"({"hours":{"days":[{"from":"1"},{"from":"2"},{"from":"3"},{"from":"4"},{"from":"5"},)"
      R"({"from":"6"},{"from":"7"},{"from":"8"},{"from":"9"}]}})",
      week);
  // Nine entries for seven places: the eighth and ninth are dropped, so the last day holds "7" and
  // not "9".
  EXPECT_EQ(nine.hours.days[6].from, "7");
  EXPECT_EQ(nine.hours.days[0].to, "15:00");  // an element is read over what was there

  // Null leaves the fixed week untouched, unlike a list, which null empties. An empty array counts
  // as a short list of length 0 and resets all seven days.
  EXPECT_EQ(MustDecode(R"({"hours":{"days":null}})", week).hours.days, week.hours.days);
  EXPECT_EQ(MustDecode(R"({"hours":{"days":[]}})", week).hours.days, (std::array<DayHours, 7>{}));
}

TEST(Config, CopyIsIndependent) {
  const Config stored = MustDecode(Fixture("config_full.json"));
  Config copy = stored;
  EXPECT_EQ(copy, stored);
  // Each edit goes through a different kind of member: a list element, an optional trunk with its
  // own list, a map, an optional record and a fixed array. Storage shared by any of them would
  // show up in stored.
  copy.extensions[1].web.perms.supervise = false;
  copy.modems[1].trunk->dial_rules[0].prepend = "7";
  copy.crm.due_hours["low"] = 1;
  copy.backup_key->iter = 1;
  copy.hours.days[0].from = "08:00";
  EXPECT_NE(copy, stored);
  EXPECT_TRUE(stored.extensions[1].web.perms.supervise);
  EXPECT_EQ(stored.modems[1].trunk->dial_rules[0].prepend, "374");
  EXPECT_EQ(stored.crm.due_hours.at("low"), 168);
  EXPECT_EQ(stored.backup_key->iter, 600000);
  EXPECT_EQ(stored.hours.days[0].from, "09:00");
  // Encoding the whole source again catches a leak into a field that the single checks above do
  // not name.
  EXPECT_EQ(Encode(stored), Fixture("config_full.json"));
}

}  // namespace
}  // namespace orbalt::store
