// The CRM's section of the configuration document: messengers offered in client cards, how the
// personal manager and VIP clients steer calls, the greeting and missed-call SMS, and the
// default deadlines of tickets.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace orbalt::store {

struct MessengerDef {
  std::string id;
  std::string name;
  std::string short_;  // key "short"
  std::string color;
  std::string phone_url;
  std::string user_url;
  bool enabled = false;
  bool builtin = false;

  bool operator==(const MessengerDef&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &MessengerDef::id),
      base::json::Field("name", &MessengerDef::name),
      base::json::Field("short", &MessengerDef::short_),
      base::json::Field("color", &MessengerDef::color),
      base::json::Field("phone_url", &MessengerDef::phone_url),
      base::json::Field("user_url", &MessengerDef::user_url),
      base::json::Field("enabled", &MessengerDef::enabled),
      base::json::Field("builtin", &MessengerDef::builtin));
};

struct GreetSMS {
  bool enabled = false;
  std::string time;
  std::string text;
  std::string modem;

  bool operator==(const GreetSMS&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("enabled", &GreetSMS::enabled),
      base::json::Field("time", &GreetSMS::time),
      base::json::Field("text", &GreetSMS::text),
      base::json::Field("modem", &GreetSMS::modem));
};

struct MissedSMS {
  bool enabled = false;
  std::string when;
  std::string text;
  std::string modem;
  std::int64_t hours = 0;

  bool operator==(const MissedSMS&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("enabled", &MissedSMS::enabled),
      base::json::Field("when", &MissedSMS::when),
      base::json::Field("text", &MissedSMS::text),
      base::json::Field("modem", &MissedSMS::modem),
      base::json::Field("hours", &MissedSMS::hours));
};

struct CRM {
  base::List<MessengerDef> messengers;
  bool manager_first = false;
  std::int64_t manager_ring = 0;
  bool vip_first = false;
  GreetSMS greet;
  MissedSMS missed;
  bool ticket_sms = false;
  // Hours by ticket priority. Absent and empty differ: absent gets the defaults when the
  // section is completed, an empty mapping means no ticket gets a proposed deadline.
  base::Map<std::int64_t> due_hours;

  // Completes the section in place: the missing built-in messengers, the absent deadlines and
  // the empty or non-positive settings get their defaults. Booleans are left as they are.
  void fill();
  // The first rule the section breaks, with its Russian message. Trims the messengers' ids and
  // names in place.
  base::Result<> validate();

  bool operator==(const CRM&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("messengers", &CRM::messengers),
      base::json::Field("manager_first", &CRM::manager_first),
      base::json::Field("manager_ring", &CRM::manager_ring),
      base::json::Field("vip_first", &CRM::vip_first),
      base::json::Field("greet", &CRM::greet),
      base::json::Field("missed", &CRM::missed),
      base::json::Field("ticket_sms", &CRM::ticket_sms),
      base::json::Field("due_hours", &CRM::due_hours));
};

// The seven built-in messengers, enabled; a fresh list on every call.
base::List<MessengerDef> DefaultMessengers();
// The section of a new configuration.
CRM DefaultCRM();

}  // namespace orbalt::store
