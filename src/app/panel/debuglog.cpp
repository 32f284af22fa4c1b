// The debug-log viewer: "debuglog" (the newest matches) and "debuglog/download".
#include "app/panel/debuglog.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <deque>

#include "app/app.h"
#include "app/panel/content.h"
#include "app/panel/web.h"
#include "base/utf8.h"
#include "sip/text.h"
#include "store/jsonl.h"

namespace orbalt::app {
namespace {

// A longer line is passed over and the reading goes on with the next.
constexpr std::size_t kMaxDebugLine = std::size_t{16} << 20;
// The download goes out in blocks of this size.
constexpr std::size_t kDownloadBlock = 4096;

// The JSON answer of the list: `total` counts every match, `list` holds at most the asked number
// of them.
struct debugList {
  base::List<std::string> list;
  std::int64_t total = 0;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("list", &debugList::list), base::json::Field("total", &debugList::total));
};

}  // namespace

bool matchRecord(std::string_view record, std::string_view kind, const std::vector<std::string_view>& words) {
  // A 23-byte time and a space come before the kind, so it starts at 24. The size is tested first,
  // as substr throws when it starts past the end.
  if (!kind.empty() && (record.size() < 30 || base::TrimSpace(record.substr(24, 5)) != kind)) return false;
  if (words.empty()) return true;
  // Lowered once for all the words, and only after the cheaper test of the kind has passed.
  const std::string lower = base::ToLower(record);
  for (const auto w : words) {
    if (lower.find(w) == std::string::npos) return false;
  }
  return true;
}

int debugListLimit(std::string_view text) {
  const auto n = sip::AtoiInt(text);
  // A number out of range is not cut to the nearest bound: 2001 gives 300, not 2000.
  return n && *n >= 1 && *n <= 2000 ? *n : 300;
}

void App::debugRecords(const std::function<void(std::string_view)>& fn) {
  struct sealedFile {
    base::Fd fd;
    std::int64_t size = 0;
  };
  std::vector<sealedFile> files;
  {
    // Only what the files hold now is read, outside the lock: the writers go on meanwhile, and
    // a rotation or a purge leaves the opened files readable.
    std::lock_guard g(logMu_);
    // The older generation comes first, so that records reach `fn` oldest first; both uses below
    // count on that order.
    for (const char* name : {"debug.log.1", "debug.log"}) {
      base::Fd fd(::open(logPath(name).c_str(), O_RDONLY | O_CLOEXEC));
      struct stat st{};
      // A file that is not there, such as before the first rotation, is passed over.
      if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) continue;
      files.push_back({std::move(fd), static_cast<std::int64_t>(st.st_size)});
    }
  }
  for (const auto& f : files) store::readLines(f.fd.Get(), f.size, kMaxDebugLine, fn);
}

void App::apiDebugLog(http::Response& w, http::Request& r, const std::vector<std::string>& seg) {
  const std::string kind = r.Query("kind");
  const std::string q = base::ToLower(r.Query("q"));
  // The words are views into `q`, which must stay unchanged while they are in use.
  const std::vector<std::string_view> words = sip::Fields(q);

  if (seg.size() > 1 && seg[1] == "download") {
    const base::Time t = now();
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("Content-Disposition",
                   contentDisposition("attachment", fmt::format("Orbalt-debug-{}_{:02d}{:02d}.txt", t.DateString(),
                                                                t.Hour(), t.Minute())));
    // Once this is set nothing more is sent. The callback cannot stop the reading, so the
    // remaining records are passed over one by one.
    bool gone = !w.StartStream(200);
    std::string buf;
    auto send = [&](std::string_view block) { gone = gone || !w.Write(block); };
    debugRecords([&](std::string_view record) {
      if (gone || !matchRecord(record, kind, words)) return;
      for (std::size_t i = 0; i < record.size(); ++i) {
        // Only the CR of a CR LF is dropped; a lone CR stays.
        if (record[i] == '\r' && i + 1 < record.size() && record[i + 1] == '\n') continue;
        buf.push_back(record[i]);
      }
      buf += "\n\n";
      std::size_t at = 0;
      for (; buf.size() - at >= kDownloadBlock && !gone; at += kDownloadBlock) {
        send(std::string_view(buf).substr(at, kDownloadBlock));
      }
      // The sent blocks are removed in one go and the rest waits for the next record: of 10000
      // bytes, 8192 go out and 1808 stay.
      buf.erase(0, at);
    });
    if (!buf.empty()) send(buf);
    audit(adminActor(), "скачал журнал SIP/AT");
    return;
  }

  const std::size_t limit = static_cast<std::size_t>(debugListLimit(r.Query("limit")));
  std::deque<std::string> window;
  debugList out;
  debugRecords([&](std::string_view record) {
    if (!matchRecord(record, kind, words)) return;
    ++out.total;
    // The limit is at least 1, so a full window has an element to drop. With 351 matches and a
    // limit of 300, the first 51 fall out but are still counted.
    if (window.size() == limit) window.pop_front();
    window.emplace_back(record);
  });
  // Read backwards, the window gives the newest record first.
  out.list = base::List<std::string>(window.rbegin(), window.rend());
  writeJSON(w, out);
}

}  // namespace orbalt::app
