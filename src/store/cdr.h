// The call log: one record per finished call, appended to the month file of the call's start
// in the folder "cdr". Queries read every month file of the period; there is no index.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace orbalt::store {

// One finished call.
struct CDR {
  std::string id;
  base::Time start;   // selects the month file
  base::Time answer;  // the zero time when nobody answered
  base::Time end;
  std::string dir;     // "in", "out" or "internal"
  std::string number;  // the other party; for an internal call the calling extension
  std::string name;
  std::string line;
  std::string imei;
  std::string ext;
  base::List<std::string> path;  // the route, one step per entry
  std::int64_t wait = 0;         // whole seconds from start to the answer (or the end)
  std::int64_t duration = 0;     // whole seconds from the answer to the end
  std::string result;
  std::string recording;
  std::string called;  // for an internal call, the number that was dialled

  bool operator==(const CDR&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &CDR::id),
      base::json::Field("start", &CDR::start),
      base::json::Field("answer", &CDR::answer),
      base::json::Field("end", &CDR::end),
      base::json::Field("dir", &CDR::dir),
      base::json::Field("number", &CDR::number),
      base::json::OmitEmpty("name", &CDR::name),
      base::json::OmitEmpty("line", &CDR::line),
      base::json::OmitEmpty("imei", &CDR::imei),
      base::json::OmitEmpty("ext", &CDR::ext),
      base::json::OmitEmpty("path", &CDR::path),
      base::json::Field("wait", &CDR::wait),
      base::json::Field("duration", &CDR::duration),
      base::json::Field("result", &CDR::result),
      base::json::OmitEmpty("recording", &CDR::recording),
      base::json::OmitEmpty("called", &CDR::called));
};

class CDRLog {
 public:
  explicit CDRLog(std::filesystem::path dir) : dir_(std::move(dir)) {}
  CDRLog(const CDRLog&) = delete;
  CDRLog& operator=(const CDRLog&) = delete;

  // Appends the record to the month file of its start.
  base::Result<> Add(const CDR& c);

  // The records whose start lies in [from, to] and that `filter` (when given) accepts, newest
  // start first, at most `limit` of them when limit > 0. Lines that do not open or decode are
  // passed over.
  std::vector<CDR> Query(base::Time from, base::Time to,
                         const std::function<bool(const CDR&)>& filter, int limit);

  const std::filesystem::path& Dir() const { return dir_; }

 private:
  const std::filesystem::path dir_;
  std::mutex mu_;  // held for every whole operation, queries included
};

// The call log of `dir`; the folder is not touched (the configuration store creates it).
std::shared_ptr<CDRLog> NewCDRLog(std::filesystem::path dir);

}  // namespace orbalt::store
