// The configuration document, config.json: every section of the exchange's settings as plain
// records. A Config is a value: copying it copies everything, so a copy handed out can be
// read and changed without touching the stored one.
//
// Each record's field table gives the key order of the document and the keys left out when
// empty. Lists keep "never filled" (written as null) apart from "emptied" (written as []), so
// a stored document is written back as it was read; readers treat both as empty. Records
// start from zero values; the defaults belong to the default configuration that documents are
// read over, so a trunk or an added list element that the text brings starts from zero.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "store/crm.h"
#include "store/trunk.h"

namespace orbalt::store {

struct Admin {
  std::string login;
  std::string password_hash;  // salted digest, or "pbkdf2-sha256$..."; empty: no password
  std::string salt;
  std::string ext;  // the administrator's own extension, which has every permission
  bool desk_off = false;

  bool operator==(const Admin&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("login", &Admin::login),
      base::json::Field("password_hash", &Admin::password_hash),
      base::json::Field("salt", &Admin::salt),
      base::json::Field("ext", &Admin::ext),
      base::json::Field("desk_off", &Admin::desk_off));
};

struct Network {
  std::int64_t sip_port = 0;
  std::int64_t rtp_min = 0;
  std::int64_t rtp_max = 0;
  std::string public_ip;
  std::int64_t ui_port = 0;
  bool ui_remote = false;
  std::int64_t block_fail = 0;  // read only by the migration from version 3
  std::string country;
  // Media I/O loops, each with its own media clock: 0 for one per processor core the process may
  // run on. Read when the engine starts.
  std::int64_t media_loops = 0;

  bool operator==(const Network&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("sip_port", &Network::sip_port),
      base::json::Field("rtp_min", &Network::rtp_min),
      base::json::Field("rtp_max", &Network::rtp_max),
      base::json::Field("public_ip", &Network::public_ip),
      base::json::Field("ui_port", &Network::ui_port),
      base::json::Field("ui_remote", &Network::ui_remote),
      base::json::Field("block_fail", &Network::block_fail),
      base::json::Field("country", &Network::country),
      base::json::OmitEmpty("media_loops", &Network::media_loops));
};

struct Perms {
  bool call_out = false;
  bool sms_read = false;
  bool sms_send = false;
  bool contacts = false;
  bool contacts_edit = false;
  bool files = false;
  bool journal_all = false;
  bool recordings = false;
  bool colleagues = false;
  bool tickets = false;
  bool tickets_all = false;
  bool choose_line = false;
  bool supervise = false;

  bool operator==(const Perms&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("call_out", &Perms::call_out),
      base::json::Field("sms_read", &Perms::sms_read),
      base::json::Field("sms_send", &Perms::sms_send),
      base::json::Field("contacts", &Perms::contacts),
      base::json::Field("contacts_edit", &Perms::contacts_edit),
      base::json::Field("files", &Perms::files),
      base::json::Field("journal_all", &Perms::journal_all),
      base::json::Field("recordings", &Perms::recordings),
      base::json::Field("colleagues", &Perms::colleagues),
      base::json::Field("tickets", &Perms::tickets),
      base::json::Field("tickets_all", &Perms::tickets_all),
      base::json::Field("choose_line", &Perms::choose_line),
      base::json::Field("supervise", &Perms::supervise));
};

// Every permission.
Perms FullPerms();

// Whether `s` is a time of day: an hour of one or two digits (0 to 23), ":" and two digits of
// minutes (00 to 59), nothing else. Every setting written as HH:MM is checked with it.
bool IsTimeOfDay(std::string_view s);

// Whether a line identifier has the form of a SIP trunk's: 17 characters beginning with "99".
bool IsTrunkID(std::string_view id);

struct WebAccess {
  bool enabled = false;
  std::string login;
  std::string salt;
  std::string password_hash;
  std::string new_password;  // handed in with a change; the store turns it into a digest
  Perms perms;

  // Whether `password` is the operator's password.
  bool CheckWeb(std::string_view password) const;

  bool operator==(const WebAccess&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("enabled", &WebAccess::enabled),
      base::json::Field("login", &WebAccess::login),
      base::json::OmitEmpty("salt", &WebAccess::salt),
      base::json::OmitEmpty("password_hash", &WebAccess::password_hash),
      base::json::OmitEmpty("new_password", &WebAccess::new_password),
      base::json::Field("perms", &WebAccess::perms));
};

struct Extension {
  std::string number{};
  std::string name{};
  std::string password{};  // SIP digest password, kept as entered
  bool record = false;
  bool allow_wan = false;
  base::List<std::string> modems{};  // line ids or "group:<id>"; empty: the outbound routes
  bool dnd = false;
  std::string mobile{};
  WebAccess web{};

  bool operator==(const Extension&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("number", &Extension::number),
      base::json::Field("name", &Extension::name),
      base::json::Field("password", &Extension::password),
      base::json::Field("record", &Extension::record),
      base::json::Field("allow_wan", &Extension::allow_wan),
      base::json::Field("modems", &Extension::modems),
      base::json::Field("dnd", &Extension::dnd),
      base::json::Field("mobile", &Extension::mobile),
      base::json::Field("web", &Extension::web));
};

// A routing destination; the call engine gives the types their meaning.
struct Dest {
  std::string type;
  std::string id;

  bool operator==(const Dest&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("type", &Dest::type),
      base::json::Field("id", &Dest::id));
};

// One outside line: a GSM modem, or a SIP trunk when `trunk` is present.
struct Modem {
  std::string imei;
  std::string name;
  std::string sim_number;
  std::string pin;
  bool enabled = false;
  Dest inbound;
  bool allow_in = false;
  bool allow_out = false;
  bool allow_sms = false;
  bool allow_dialer = false;
  std::int64_t sms_per_hour = 0;
  std::int64_t sms_per_day = 0;
  std::string ussd_balance;
  bool record = false;
  std::optional<SIPTrunk> trunk;

  bool IsTrunk() const { return trunk.has_value(); }

  bool operator==(const Modem&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("imei", &Modem::imei),
      base::json::Field("name", &Modem::name),
      base::json::Field("sim_number", &Modem::sim_number),
      base::json::Field("pin", &Modem::pin),
      base::json::Field("enabled", &Modem::enabled),
      base::json::Field("inbound", &Modem::inbound),
      base::json::Field("allow_in", &Modem::allow_in),
      base::json::Field("allow_out", &Modem::allow_out),
      base::json::Field("allow_sms", &Modem::allow_sms),
      base::json::Field("allow_dialer", &Modem::allow_dialer),
      base::json::Field("sms_per_hour", &Modem::sms_per_hour),
      base::json::Field("sms_per_day", &Modem::sms_per_day),
      base::json::Field("ussd_balance", &Modem::ussd_balance),
      base::json::Field("record", &Modem::record),
      base::json::OmitEmpty("trunk", &Modem::trunk));
};

struct ModemGroup {
  std::string id{};
  std::string name{};
  std::string strategy{};
  base::List<std::string> modems{};

  bool operator==(const ModemGroup&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &ModemGroup::id),
      base::json::Field("name", &ModemGroup::name),
      base::json::Field("strategy", &ModemGroup::strategy),
      base::json::Field("modems", &ModemGroup::modems));
};

struct RingGroup {
  std::string id{};
  std::string number{};
  std::string name{};
  std::string strategy{};
  base::List<std::string> members{};
  std::int64_t ring_time = 0;
  std::int64_t total_time = 0;
  Dest fail{};

  bool operator==(const RingGroup&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &RingGroup::id),
      base::json::Field("number", &RingGroup::number),
      base::json::Field("name", &RingGroup::name),
      base::json::Field("strategy", &RingGroup::strategy),
      base::json::Field("members", &RingGroup::members),
      base::json::Field("ring_time", &RingGroup::ring_time),
      base::json::Field("total_time", &RingGroup::total_time),
      base::json::Field("fail", &RingGroup::fail));
};

struct Queue {
  std::string id{};
  std::string number{};
  std::string name{};
  std::string strategy{};
  base::List<std::string> members{};
  std::string moh{};
  std::string announce{};
  std::int64_t max_wait = 0;
  std::int64_t max_callers = 0;
  std::int64_t ring_time = 0;
  std::int64_t wrapup = 0;
  Dest timeout{};

  bool operator==(const Queue&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &Queue::id),
      base::json::Field("number", &Queue::number),
      base::json::Field("name", &Queue::name),
      base::json::Field("strategy", &Queue::strategy),
      base::json::Field("members", &Queue::members),
      base::json::Field("moh", &Queue::moh),
      base::json::Field("announce", &Queue::announce),
      base::json::Field("max_wait", &Queue::max_wait),
      base::json::Field("max_callers", &Queue::max_callers),
      base::json::Field("ring_time", &Queue::ring_time),
      base::json::Field("wrapup", &Queue::wrapup),
      base::json::Field("timeout", &Queue::timeout));
};

struct IVROption {
  std::string digit;
  Dest dest;

  bool operator==(const IVROption&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("digit", &IVROption::digit),
      base::json::Field("dest", &IVROption::dest));
};

struct IVR {
  std::string id{};
  std::string name{};
  std::string greeting{};
  std::int64_t timeout = 0;
  std::int64_t repeats = 0;
  bool direct_dial = false;
  base::List<IVROption> options{};
  Dest invalid{};
  Dest no_input{};

  bool operator==(const IVR&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &IVR::id),
      base::json::Field("name", &IVR::name),
      base::json::Field("greeting", &IVR::greeting),
      base::json::Field("timeout", &IVR::timeout),
      base::json::Field("repeats", &IVR::repeats),
      base::json::Field("direct_dial", &IVR::direct_dial),
      base::json::Field("options", &IVR::options),
      base::json::Field("invalid", &IVR::invalid),
      base::json::Field("no_input", &IVR::no_input));
};

struct DayHours {
  bool enabled = false;
  std::string from;
  std::string to;

  bool operator==(const DayHours&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("enabled", &DayHours::enabled),
      base::json::Field("from", &DayHours::from),
      base::json::Field("to", &DayHours::to));
};

struct Holiday {
  std::string date;
  std::string name;

  bool operator==(const Holiday&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("date", &Holiday::date),
      base::json::Field("name", &Holiday::name));
};

struct Hours {
  std::array<DayHours, 7> days;  // Monday first
  base::List<Holiday> holidays;
  std::string forced;
  std::string after_sound;
  std::string after_digit;
  std::string after_ext;
  std::int64_t after_wait = 0;

  bool operator==(const Hours&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("days", &Hours::days),
      base::json::Field("holidays", &Hours::holidays),
      base::json::Field("forced", &Hours::forced),
      base::json::Field("after_sound", &Hours::after_sound),
      base::json::Field("after_digit", &Hours::after_digit),
      base::json::Field("after_ext", &Hours::after_ext),
      base::json::Field("after_wait", &Hours::after_wait));
};

struct OutRoute {
  std::string id;
  std::string name;
  base::List<std::string> prefixes;
  std::string strip;
  std::string prepend;
  base::List<std::string> modems;
  bool enabled = false;

  bool operator==(const OutRoute&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &OutRoute::id),
      base::json::Field("name", &OutRoute::name),
      base::json::Field("prefixes", &OutRoute::prefixes),
      base::json::Field("strip", &OutRoute::strip),
      base::json::Field("prepend", &OutRoute::prepend),
      base::json::Field("modems", &OutRoute::modems),
      base::json::Field("enabled", &OutRoute::enabled));
};

struct Sound {
  std::string id{};
  std::string name{};
  std::string file{};
  double seconds = 0;
  std::string uploaded{};

  bool operator==(const Sound&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &Sound::id),
      base::json::Field("name", &Sound::name),
      base::json::Field("file", &Sound::file),
      base::json::Field("seconds", &Sound::seconds),
      base::json::Field("uploaded", &Sound::uploaded));
};

struct ListEntry {
  std::string pattern;
  std::string note;
  Dest dest;

  bool operator==(const ListEntry&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("pattern", &ListEntry::pattern),
      base::json::Field("note", &ListEntry::note),
      base::json::Field("dest", &ListEntry::dest));
};

struct Lists {
  base::List<ListEntry> black;
  std::string black_sound;
  base::List<ListEntry> vip;

  bool operator==(const Lists&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("black", &Lists::black),
      base::json::Field("black_sound", &Lists::black_sound),
      base::json::Field("vip", &Lists::vip));
};

struct Recording {
  bool enabled = false;
  bool inbound = false;
  bool outbound = false;
  bool internal = false;
  std::int64_t keep_days = 0;

  bool operator==(const Recording&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("enabled", &Recording::enabled),
      base::json::Field("inbound", &Recording::inbound),
      base::json::Field("outbound", &Recording::outbound),
      base::json::Field("internal", &Recording::internal),
      base::json::Field("keep_days", &Recording::keep_days));
};

struct Backup {
  bool enabled = false;
  std::string dir;
  std::string time;
  std::int64_t keep = 0;
  bool recordings = false;

  bool operator==(const Backup&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("enabled", &Backup::enabled),
      base::json::Field("dir", &Backup::dir),
      base::json::Field("time", &Backup::time),
      base::json::Field("keep", &Backup::keep),
      base::json::Field("recordings", &Backup::recordings));
};

struct Codes {
  std::string pickup;
  std::string pickup_ext;
  std::string queue_toggle;
  std::string dnd_on;
  std::string dnd_off;
  std::string echo;

  bool operator==(const Codes&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("pickup", &Codes::pickup),
      base::json::Field("pickup_ext", &Codes::pickup_ext),
      base::json::Field("queue_toggle", &Codes::queue_toggle),
      base::json::Field("dnd_on", &Codes::dnd_on),
      base::json::Field("dnd_off", &Codes::dnd_off),
      base::json::Field("echo", &Codes::echo));
};

struct Owner {
  std::string company;
  std::string phone;

  bool operator==(const Owner&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("company", &Owner::company),
      base::json::Field("phone", &Owner::phone));
};

struct IPRule {
  std::string rule;
  std::string note;

  bool operator==(const IPRule&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("rule", &IPRule::rule),
      base::json::Field("note", &IPRule::note));
};

struct Security {
  std::int64_t max_fails = 0;
  std::int64_t window = 0;
  std::int64_t ban_minutes = 0;
  bool ban_lan = false;
  base::List<IPRule> white{};
  base::List<IPRule> black{};

  bool operator==(const Security&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("max_fails", &Security::max_fails),
      base::json::Field("window", &Security::window),
      base::json::Field("ban_minutes", &Security::ban_minutes),
      base::json::Field("ban_lan", &Security::ban_lan),
      base::json::Field("white", &Security::white),
      base::json::Field("black", &Security::black));
};

struct Alerts {
  std::string sms_to;
  std::string sms_modem;
  bool sms_errors = false;
  bool tray = false;
  std::int64_t disk_min_mb = 0;

  bool operator==(const Alerts&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("sms_to", &Alerts::sms_to),
      base::json::Field("sms_modem", &Alerts::sms_modem),
      base::json::Field("sms_errors", &Alerts::sms_errors),
      base::json::Field("tray", &Alerts::tray),
      base::json::Field("disk_min_mb", &Alerts::disk_min_mb));
};

struct Watch {
  bool auto_restart = false;
  std::int64_t max_per_hour = 0;
  std::int64_t no_net_minutes = 0;
  std::string daily_restart;

  bool operator==(const Watch&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("auto_restart", &Watch::auto_restart),
      base::json::Field("max_per_hour", &Watch::max_per_hour),
      base::json::Field("no_net_minutes", &Watch::no_net_minutes),
      base::json::Field("daily_restart", &Watch::daily_restart));
};

struct SMSTemplate {
  std::string id;
  std::string name;
  std::string text;

  bool operator==(const SMSTemplate&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &SMSTemplate::id),
      base::json::Field("name", &SMSTemplate::name),
      base::json::Field("text", &SMSTemplate::text));
};

// The backup password's derived key; the password itself is never stored.
struct BackupKey {
  std::string salt;  // Base64 of 16 bytes
  std::int64_t iter = 0;
  std::string key;   // Base64 of 32 bytes
  base::Time changed;
  bool from_admin = false;

  bool operator==(const BackupKey&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::OmitEmpty("salt", &BackupKey::salt),
      base::json::OmitEmpty("iter", &BackupKey::iter),
      base::json::OmitEmpty("key", &BackupKey::key),
      base::json::Field("changed", &BackupKey::changed),
      base::json::OmitEmpty("from_admin", &BackupKey::from_admin));
};

struct Config {
  std::int64_t version = 0;
  std::string language;
  Admin admin;
  Network network;
  std::int64_t ext_from = 0;
  std::int64_t ext_to = 0;
  base::List<Extension> extensions;
  base::List<Modem> modems;
  base::List<store::ModemGroup> modem_groups;
  base::List<RingGroup> groups;
  base::List<Queue> queues;
  base::List<IVR> ivrs;
  Hours hours;
  base::List<OutRoute> out_routes;
  base::List<Sound> sounds;
  Lists lists;
  Recording recording;
  Backup backup;
  Codes codes;
  bool autostart = false;
  Owner owner;
  Security security;
  Alerts alerts;
  Watch watch;
  base::List<SMSTemplate> templates;
  CRM crm;
  std::optional<BackupKey> backup_key;

  bool operator==(const Config&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("version", &Config::version),
      base::json::Field("language", &Config::language),
      base::json::Field("admin", &Config::admin),
      base::json::Field("network", &Config::network),
      base::json::Field("ext_from", &Config::ext_from),
      base::json::Field("ext_to", &Config::ext_to),
      base::json::Field("extensions", &Config::extensions),
      base::json::Field("modems", &Config::modems),
      base::json::Field("modem_groups", &Config::modem_groups),
      base::json::Field("groups", &Config::groups),
      base::json::Field("queues", &Config::queues),
      base::json::Field("ivrs", &Config::ivrs),
      base::json::Field("hours", &Config::hours),
      base::json::Field("out_routes", &Config::out_routes),
      base::json::Field("sounds", &Config::sounds),
      base::json::Field("lists", &Config::lists),
      base::json::Field("recording", &Config::recording),
      base::json::Field("backup", &Config::backup),
      base::json::Field("codes", &Config::codes),
      base::json::Field("autostart", &Config::autostart),
      base::json::Field("owner", &Config::owner),
      base::json::Field("security", &Config::security),
      base::json::Field("alerts", &Config::alerts),
      base::json::Field("watch", &Config::watch),
      base::json::Field("templates", &Config::templates),
      base::json::Field("crm", &Config::crm),
      base::json::OmitEmpty("backup_key", &Config::backup_key));

  // The first rule this configuration breaks, with its Russian message, or none. Completes the
  // crm section and normalises the trunks' settings on the way; those changes stay.
  base::Result<> Validate();

  // Look-ups: the first entry whose key equals the argument byte for byte, or null. The
  // pointers are into this record and live as long as it is unchanged.
  const Extension* Ext(std::string_view number) const;
  Extension* Ext(std::string_view number);
  const Modem* ModemCfg(std::string_view imei) const;
  Modem* ModemCfg(std::string_view imei);
  const store::ModemGroup* ModemGroup(std::string_view id) const;
  store::ModemGroup* ModemGroup(std::string_view id);
  const RingGroup* Group(std::string_view id) const;
  RingGroup* Group(std::string_view id);
  const store::Queue* QueueByID(std::string_view id) const;
  store::Queue* QueueByID(std::string_view id);
  const store::IVR* IVRByID(std::string_view id) const;
  store::IVR* IVRByID(std::string_view id);
  const store::Sound* SoundByID(std::string_view id) const;
  store::Sound* SoundByID(std::string_view id);

  // The extension whose enabled web access signs in with `login` (trimmed, any letter case).
  const Extension* ExtByLogin(std::string_view login) const;

  // Whether `password` is the administrator's password.
  bool CheckPassword(std::string_view password) const;
  // Whether `login` (trimmed, any letter case) and `password` are the administrator's.
  bool CheckAdmin(std::string_view login, std::string_view password) const;

  // The lines extension `number` may use for an outgoing call: those its own list names (no
  // fallback when none of them is usable), else every enabled line that allows outgoing calls.
  std::vector<Modem> LinesFor(std::string_view number) const;

  // {"group", id} or {"queue", id} for a ring group's or queue's own number, else two empties.
  std::pair<std::string, std::string> FeatureNumber(std::string_view number) const;

  // The permissions of extension `number`: every one for the administrator's extension,
  // none for an unknown number.
  Perms ExtPerms(std::string_view number) const;
};

// The format version that this program writes.
inline constexpr std::int64_t kConfigVersion = 4;

// The configuration of a new installation, also the base that stored documents are read over.
// Each call makes fresh extension passwords and a fresh ring-group id.
Config Default();

// Brings a document of an older format version up to kConfigVersion in place; a document
// already at that version or later is left alone.
void migrate(Config& c);

}  // namespace orbalt::store
