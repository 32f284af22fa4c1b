// The call log: one record per finished call, appended to the month file of the call's start
// in the folder "cdr". Queries read every month file of the period; there is no index. The
// decoded records of the month files read last are kept, so that a query opens and decodes
// only the lines appended since (the journal and its statistics read a whole month per
// request); a month read afresh is opened and decoded on several threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "store/jsonl.h"

namespace orbalt::vault {
class Key;
}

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
  // How many decoded records are kept at most, over all month files (about 60 MB).
  static constexpr std::size_t kKeepRecords = 100'000;

  explicit CDRLog(std::filesystem::path dir, std::size_t keepRecords = kKeepRecords)
      : dir_(std::move(dir)), keepRecords_(keepRecords) {}
  CDRLog(const CDRLog&) = delete;
  CDRLog& operator=(const CDRLog&) = delete;

  // Appends the record to the month file of its start.
  base::Result<> Add(const CDR& c);

  // The records whose start lies in [from, to] and that `filter` (when given) accepts, newest
  // start first, at most `limit` of them when limit > 0. Lines that do not open or decode are
  // passed over.
  std::vector<CDR> Query(base::Time from, base::Time to,
                         const std::function<bool(const CDR&)>& filter, int limit);
  // The same records shared with the log's own copies instead of copied: the journal and its
  // statistics take a whole month of them per request.
  std::vector<std::shared_ptr<const CDR>> QueryShared(base::Time from, base::Time to,
                                                      const std::function<bool(const CDR&)>& filter, int limit);

  // What a call purge affected: the records and the recording paths they named.
  struct Purged {
    std::int64_t count = 0;
    std::vector<std::string> recordings;
  };
  // Deletes the records whose start lies in the period [from, to) (a zero bound: open) and that
  // `filter` accepts, gathering their recording paths; with `onlyRecordings` the records stay
  // and only lose their recording (those without one are not counted). A dry run counts and
  // gathers the same and writes nothing. Lines that do not open or decode stay. A failed
  // rewrite ends the run: `out` then holds what the files rewritten before it affected, the
  // failed file stays as it was, and its error is returned.
  base::Result<> PurgeCalls(base::Time from, base::Time to, const std::function<bool(const CDR&)>& filter,
                            bool onlyRecordings, bool dry, Purged& out);

  const std::filesystem::path& Dir() const { return dir_; }

 private:
  // A month file's records as decoded when it was read last, in file order; the mark tells
  // whether it is still that file and where its new lines begin.
  struct monthRecords {
    LinesMark mark;
    std::shared_ptr<const vault::Key> key;  // the key its sealed lines were opened with
    // Shared with the queries' answers: a record is never changed once read, only dropped.
    std::vector<std::shared_ptr<const CDR>> records;
    std::uint64_t used = 0;  // the query that read it last
  };
  // Drops the files read longest ago while more than keepRecords_ records are kept.
  void trimLocked();

  const std::filesystem::path dir_;
  const std::size_t keepRecords_;
  std::mutex mu_;  // held for every whole operation, queries included
  std::map<std::filesystem::path, monthRecords> months_;
  std::uint64_t queries_ = 0;
};

// The call log of `dir`; the folder is not touched (the configuration store creates it).
std::shared_ptr<CDRLog> NewCDRLog(std::filesystem::path dir);

}  // namespace orbalt::store
