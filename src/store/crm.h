// The CRM's section of the configuration document: messengers offered in client cards, how the
// personal manager and VIP clients steer calls, the greeting and missed-call SMS, and the
// default deadlines of tickets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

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
};

struct GreetSMS {
  bool enabled = false;
  std::string time;
  std::string text;
  std::string modem;

  bool operator==(const GreetSMS&) const = default;
};

struct MissedSMS {
  bool enabled = false;
  std::string when;
  std::string text;
  std::string modem;
  std::int64_t hours = 0;

  bool operator==(const MissedSMS&) const = default;
};

struct CRM {
  std::vector<MessengerDef> messengers;
  bool manager_first = false;
  std::int64_t manager_ring = 0;
  bool vip_first = false;
  GreetSMS greet;
  MissedSMS missed;
  bool ticket_sms = false;
  // Hours by ticket priority. Absent and empty differ: absent gets the defaults when the
  // section is completed, an empty mapping means no ticket gets a proposed deadline.
  std::optional<std::map<std::string, std::int64_t>> due_hours;

  bool operator==(const CRM&) const = default;
};

}  // namespace orbalt::store
