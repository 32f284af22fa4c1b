// Who did what (the audit log) and the staff notices: the records, and the caller of a CRM,
// chat or audit operation.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"
#include "store/config.h"

namespace orbalt::app {

// The caller of an operation: an operator's extension, or the administrator panel (empty
// extension, the administrator flag and every permission).
struct Actor {
  std::string ext;
  bool admin = false;
  store::Perms perms;
};

// The administrator panel as an Actor.
Actor adminActor();

// One line of "logs/audit.log".
struct AuditEntry {
  base::Time time;
  std::string who;
  std::string ip;  // written by no one here; read when present
  std::string what;

  bool operator==(const AuditEntry&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("time", &AuditEntry::time), base::json::Field("who", &AuditEntry::who),
      base::json::OmitEmpty("ip", &AuditEntry::ip), base::json::Field("what", &AuditEntry::what));
};

// Holds the lock of every append to and reading of an audit file, for work on the whole file.
std::unique_lock<std::mutex> lockAuditLog();

// The limit of an audit listing as the panel asks it: an integer from 1 to 5000, else 500.
int auditLimit(std::string_view text);

// One staff notice, kept in memory only.
struct Notice {
  std::int64_t id = 0;
  base::Time time{};
  std::string ext{};   // the recipient; empty: the administrator
  std::string kind{};  // "chat", "ticket", "overdue", "remind"
  std::string title{};
  std::string text{};
  std::string ticket{};
  std::string contact{};
  std::string org{};
  std::string chat{};

  bool operator==(const Notice&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &Notice::id), base::json::Field("time", &Notice::time),
      base::json::Field("ext", &Notice::ext), base::json::Field("kind", &Notice::kind),
      base::json::Field("title", &Notice::title), base::json::Field("text", &Notice::text),
      base::json::OmitEmpty("ticket", &Notice::ticket), base::json::OmitEmpty("contact", &Notice::contact),
      base::json::OmitEmpty("org", &Notice::org), base::json::OmitEmpty("chat", &Notice::chat));
};

}  // namespace orbalt::app
