// The configuration of a new installation, and the migration of documents written by older
// versions of the program.
#include <cstdint>
#include <string>

#include "store/config.h"
#include "store/crm.h"
#include "store/password.h"

namespace orbalt::store {

namespace {

Extension DefaultExtension(int n) {
  Extension e;
  e.number = std::to_string(n);
  e.name = "Оператор " + std::to_string(n - 100);
  e.password = RandPassword();
  e.record = true;
  e.web.login = e.number;
  e.web.perms = FullPerms();
  return e;
}

// The sections that older documents lack or hold in an older meaning; the migration replaces
// them whole with these.
Alerts DefaultAlerts() {
  return Alerts{
      .sms_to = "", .sms_modem = "", .sms_errors = true, .tray = true, .disk_min_mb = 2048};
}

Watch DefaultWatch() {
  return Watch{.auto_restart = true, .max_per_hour = 3, .no_net_minutes = 3, .daily_restart = ""};
}

Security DefaultSecurity(std::int64_t max_fails) {
  // The lists stay unset: a new installation has written neither.
  return Security{.max_fails = max_fails, .window = 10, .ban_minutes = 60, .ban_lan = false,
                  .white = {}, .black = {}};
}

}  // namespace

Config Default() {
  Config c;
  c.version = kConfigVersion;
  c.language = "hy";
  c.network = Network{.sip_port = 5060,
                      .rtp_min = 10000,
                      .rtp_max = 10400,
                      .public_ip = "",
                      .ui_port = 1995,
                      .ui_remote = false,
                      .block_fail = 10,
                      .country = "374"};
  c.ext_from = 101;
  c.ext_to = 199;
  c.extensions = base::List<Extension>::Empty();
  for (int n : {101, 102, 103}) c.extensions.push_back(DefaultExtension(n));

  c.groups = {RingGroup{.id = NewID(),
                        .number = "600",
                        .name = "Все операторы",
                        .strategy = "all",
                        .members = {"101", "102", "103"},
                        .ring_time = 20,
                        .total_time = 60,
                        .fail = Dest{.type = "hangup", .id = ""}}};

  for (int d = 0; d < 7; ++d) {
    const bool weekday = d < 5;
    c.hours.days[d] = DayHours{.enabled = weekday,
                               .from = weekday ? "09:00" : "10:00",
                               .to = weekday ? "18:00" : "15:00"};
  }
  c.hours.after_wait = 10;

  c.recording = Recording{
      .enabled = true, .inbound = true, .outbound = true, .internal = false, .keep_days = 90};
  c.backup = Backup{.enabled = true, .dir = "", .time = "03:00", .keep = 14, .recordings = false};
  c.codes = Codes{.pickup = "*8",
                  .pickup_ext = "**",
                  .queue_toggle = "*45",
                  .dnd_on = "*78",
                  .dnd_off = "*79",
                  .echo = "*43"};
  c.autostart = false;
  c.security = DefaultSecurity(5);
  c.alerts = DefaultAlerts();
  c.watch = DefaultWatch();
  c.crm = DefaultCRM();
  return c;
}

void migrate(Config& c) {
  const std::int64_t v = c.version;
  if (v >= kConfigVersion) return;
  if (v < 2) {
    // Version 1 had no operator permissions: everyone who could sign in could do everything.
    for (Extension& e : c.extensions) {
      e.web.perms = FullPerms();
      if (e.web.login.empty()) e.web.login = e.number;
    }
    c.alerts = DefaultAlerts();
    c.watch = DefaultWatch();
  }
  if (v < 3) {
    if (c.admin.login.empty() && !c.admin.password_hash.empty()) c.admin.login = "admin";
    // The guard took over from the single "block after N failures" setting.
    c.security = DefaultSecurity(c.network.block_fail > 0 ? c.network.block_fail : 5);
  }
  if (v < 4) {
    // Tickets came with version 4; whoever saw the whole journal sees every ticket.
    for (Extension& e : c.extensions) {
      e.web.perms.tickets = true;
      e.web.perms.tickets_all = e.web.perms.journal_all;
    }
  }
  c.crm.fill();
  c.version = kConfigVersion;
}

}  // namespace orbalt::store
