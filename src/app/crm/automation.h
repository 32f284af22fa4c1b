// The CRM's work without a request: what it tells the engine about a caller, the overdue
// warnings, next-contact reminders, birthday greetings and missed-call SMS, and the records of
// the section "crm" that lists reminders and counts what waits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "store/contacts.h"

namespace orbalt::app {

// The template with the client placeholders filled in one pass from left to right (replaced
// text is not scanned again), trimmed of spaces: "{обращение}", "{Обращение}", "{դիմելաձև}"
// and "{salutation}" become the form of address, "{имя}", "{Имя}", "{name}" and "{անուն}" the
// name; both are empty without a contact.
std::string fillClient(std::string_view tpl, const store::Contact* c);

// One client or organisation due for a next contact.
struct reminder {
  std::string kind;  // "contact" or "org"
  std::string id;
  std::string name;
  std::string phone;  // the first one; empty without
  std::string at;     // next_at as stored
  std::string note;
  std::string manager;
  bool late = false;  // its date lies before today
  bool vip = false;   // the record's own mark

  bool operator==(const reminder&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("kind", &reminder::kind), base::json::Field("id", &reminder::id),
      base::json::Field("name", &reminder::name), base::json::Field("phone", &reminder::phone),
      base::json::Field("at", &reminder::at), base::json::Field("note", &reminder::note),
      base::json::Field("manager", &reminder::manager), base::json::Field("late", &reminder::late),
      base::json::Field("vip", &reminder::vip));
};

// The badges of the pages: the tickets only for whoever may see tickets.
struct crmCounters {
  std::optional<std::int64_t> tickets;
  std::optional<std::int64_t> overdue;
  std::int64_t reminders = 0;

  bool operator==(const crmCounters&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(base::json::OmitEmpty("tickets", &crmCounters::tickets),
                                                         base::json::OmitEmpty("overdue", &crmCounters::overdue),
                                                         base::json::Field("reminders", &crmCounters::reminders));
};

}  // namespace orbalt::app
