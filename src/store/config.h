// The configuration document, config.json: every section of the exchange's settings as plain
// records. A Config is a value: copying it copies everything, so a copy handed out can be
// read and changed without touching the original.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

  bool operator==(const Network&) const = default;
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
};

// Every permission.
Perms FullPerms();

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
};

struct Extension {
  std::string number;
  std::string name;
  std::string password;  // SIP digest password, kept as entered
  bool record = false;
  bool allow_wan = false;
  std::vector<std::string> modems;  // line ids or "group:<id>"; empty: the outbound routes
  bool dnd = false;
  std::string mobile;
  WebAccess web;

  bool operator==(const Extension&) const = default;
};

// A routing destination; the call engine gives the types their meaning.
struct Dest {
  std::string type;
  std::string id;

  bool operator==(const Dest&) const = default;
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
};

struct ModemGroup {
  std::string id;
  std::string name;
  std::string strategy;
  std::vector<std::string> modems;

  bool operator==(const ModemGroup&) const = default;
};

struct RingGroup {
  std::string id;
  std::string number;
  std::string name;
  std::string strategy;
  std::vector<std::string> members;
  std::int64_t ring_time = 0;
  std::int64_t total_time = 0;
  Dest fail;

  bool operator==(const RingGroup&) const = default;
};

struct Queue {
  std::string id;
  std::string number;
  std::string name;
  std::string strategy;
  std::vector<std::string> members;
  std::string moh;
  std::string announce;
  std::int64_t max_wait = 0;
  std::int64_t max_callers = 0;
  std::int64_t ring_time = 0;
  std::int64_t wrapup = 0;
  Dest timeout;

  bool operator==(const Queue&) const = default;
};

struct IVROption {
  std::string digit;
  Dest dest;

  bool operator==(const IVROption&) const = default;
};

struct IVR {
  std::string id;
  std::string name;
  std::string greeting;
  std::int64_t timeout = 0;
  std::int64_t repeats = 0;
  bool direct_dial = false;
  std::vector<IVROption> options;
  Dest invalid;
  Dest no_input;

  bool operator==(const IVR&) const = default;
};

struct DayHours {
  bool enabled = false;
  std::string from;
  std::string to;

  bool operator==(const DayHours&) const = default;
};

struct Holiday {
  std::string date;
  std::string name;

  bool operator==(const Holiday&) const = default;
};

struct Hours {
  std::array<DayHours, 7> days;  // Monday first
  std::vector<Holiday> holidays;
  std::string forced;
  std::string after_sound;
  std::string after_digit;
  std::string after_ext;
  std::int64_t after_wait = 0;

  bool operator==(const Hours&) const = default;
};

struct OutRoute {
  std::string id;
  std::string name;
  std::vector<std::string> prefixes;
  std::string strip;
  std::string prepend;
  std::vector<std::string> modems;
  bool enabled = false;

  bool operator==(const OutRoute&) const = default;
};

struct Sound {
  std::string id;
  std::string name;
  std::string file;
  double seconds = 0;
  std::string uploaded;

  bool operator==(const Sound&) const = default;
};

struct ListEntry {
  std::string pattern;
  std::string note;
  Dest dest;

  bool operator==(const ListEntry&) const = default;
};

struct Lists {
  std::vector<ListEntry> black;
  std::string black_sound;
  std::vector<ListEntry> vip;

  bool operator==(const Lists&) const = default;
};

struct Recording {
  bool enabled = false;
  bool inbound = false;
  bool outbound = false;
  bool internal = false;
  std::int64_t keep_days = 0;

  bool operator==(const Recording&) const = default;
};

struct Backup {
  bool enabled = false;
  std::string dir;
  std::string time;
  std::int64_t keep = 0;
  bool recordings = false;

  bool operator==(const Backup&) const = default;
};

struct Codes {
  std::string pickup;
  std::string pickup_ext;
  std::string queue_toggle;
  std::string dnd_on;
  std::string dnd_off;
  std::string echo;

  bool operator==(const Codes&) const = default;
};

struct Owner {
  std::string company;
  std::string phone;

  bool operator==(const Owner&) const = default;
};

struct IPRule {
  std::string rule;
  std::string note;

  bool operator==(const IPRule&) const = default;
};

struct Security {
  std::int64_t max_fails = 0;
  std::int64_t window = 0;
  std::int64_t ban_minutes = 0;
  bool ban_lan = false;
  std::vector<IPRule> white;
  std::vector<IPRule> black;

  bool operator==(const Security&) const = default;
};

struct Alerts {
  std::string sms_to;
  std::string sms_modem;
  bool sms_errors = false;
  bool tray = false;
  std::int64_t disk_min_mb = 0;

  bool operator==(const Alerts&) const = default;
};

struct Watch {
  bool auto_restart = false;
  std::int64_t max_per_hour = 0;
  std::int64_t no_net_minutes = 0;
  std::string daily_restart;

  bool operator==(const Watch&) const = default;
};

struct SMSTemplate {
  std::string id;
  std::string name;
  std::string text;

  bool operator==(const SMSTemplate&) const = default;
};

// The backup password's derived key; the password itself is never stored.
struct BackupKey {
  std::string salt;  // Base64 of 16 bytes
  std::int64_t iter = 0;
  std::string key;   // Base64 of 32 bytes
  base::Time changed;
  bool from_admin = false;

  bool operator==(const BackupKey&) const = default;
};

struct Config {
  std::int64_t version = 0;
  std::string language;
  Admin admin;
  Network network;
  std::int64_t ext_from = 0;
  std::int64_t ext_to = 0;
  std::vector<Extension> extensions;
  std::vector<Modem> modems;
  std::vector<store::ModemGroup> modem_groups;
  std::vector<RingGroup> groups;
  std::vector<Queue> queues;
  std::vector<IVR> ivrs;
  Hours hours;
  std::vector<OutRoute> out_routes;
  std::vector<Sound> sounds;
  Lists lists;
  Recording recording;
  Backup backup;
  Codes codes;
  bool autostart = false;
  Owner owner;
  Security security;
  Alerts alerts;
  Watch watch;
  std::vector<SMSTemplate> templates;
  CRM crm;
  std::optional<BackupKey> backup_key;

  bool operator==(const Config&) const = default;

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

}  // namespace orbalt::store
