// The audit log and the staff notices.
#include "app/audit.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include "app/app.h"
#include "base/utf8.h"
#include "vault/line.h"

namespace orbalt::app {
namespace {

// Every append to and every reading of an audit file, whichever application writes it.
std::mutex auditMu;

// Longer lines are passed over by the listing (no writer here makes one).
constexpr std::size_t kMaxAuditLine = 1 << 20;
// One cap for the notices of every recipient together, so a burst to one extension can push out
// another's.
constexpr std::size_t kMaxNotices = 500;
constexpr auto kNoticeAge = std::chrono::hours(24);

}  // namespace

// The mutex is not recursive: the holder must let the returned lock go before calling auditAs or
// auditLog on the same thread, since both take it themselves.
std::unique_lock<std::mutex> lockAuditLog() { return std::unique_lock(auditMu); }

Actor adminActor() { return Actor{"", true, store::FullPerms()}; }

// The whole text must be the number: "12x" stops at the "x", short of the end, and gives 500, as
// do empty text and a number too large for int.
int auditLimit(std::string_view text) {
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > 5000) return 500;
  return n;
}

// Only the extension decides, not the admin flag: an administrator acting under extension 101 is
// named by it. An extension that is not configured, or has no name, appears as the bare number.
std::string App::whoOf(const Actor& actor) {
  if (actor.ext.empty()) return "администратор";
  const store::Config cfg = store_->Get();
  for (const auto& e : cfg.extensions) {
    if (e.number != actor.ext) continue;
    if (!e.name.empty()) return e.number + " (" + e.name + ")";
    break;
  }
  return actor.ext;
}

void App::auditAs(std::string_view who, std::string_view what) {
  const std::string line = base::json::Encode(
      AuditEntry{now(), base::StripControls(who), "", base::StripControls(what)});
  std::lock_guard g(auditMu);
  auto f = base::FileWriter::Open(logPath("audit.log"), base::FileWriter::Mode::kAppend);
  if (!f) return;  // the entry is lost; nobody is told
  vault::LineWriter w(*f);
  (void)w.Write(line);
  (void)f->Close();
}

// Reads the file from oldest to newest, collects every match, then hands out the tail in reverse.
// The limit therefore bounds the answer, not the reading or the memory used.
std::vector<AuditEntry> App::auditLog(std::string_view query, int limit) {
  const std::string q = base::ToLower(base::TrimSpace(query));
  std::vector<AuditEntry> selected;
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto opened = vault::OpenLine(line);
    // Lines that do not open or decode are skipped, so one damaged line does not hide the others.
    if (!opened) return;
    AuditEntry e;
    if (!base::json::Decode(*opened, e)) return;
    // Author and text are searched as one string, so a query may span both, as "(анна) изм" does.
    if (!q.empty() && base::ToLower(e.who + " " + e.what).find(q) == std::string::npos) return;
    selected.push_back(std::move(e));
  };
  {
    std::lock_guard g(auditMu);
    base::Fd fd(::open(logPath("audit.log").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return {};
    std::string line;
    bool tooLong = false;  // the rest of an over-long line is passed over up to its end
    std::string buf(1 << 16, '\0');
    for (;;) {
      const ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
      while (!chunk.empty()) {
        const auto nl = chunk.find('\n');
        const std::string_view part = chunk.substr(0, nl);
        if (!tooLong) {
          // A line may arrive in several chunks, so the length gathered so far counts too. Exactly
          // 1048576 bytes still pass; one more drops the line.
          if (line.size() + part.size() > kMaxAuditLine) {
            tooLong = true;
            line.clear();
          } else {
            line.append(part);
          }
        }
        if (nl == std::string_view::npos) break;
        if (!tooLong) take(line);
        line.clear();
        tooLong = false;
        chunk.remove_prefix(nl + 1);
      }
    }
    // A last line without its newline is still an entry.
    if (!tooLong && !line.empty()) take(line);
  }
  std::vector<AuditEntry> out;
  for (auto it = selected.rbegin(); it != selected.rend() && static_cast<int>(out.size()) < limit; ++it) {
    out.push_back(std::move(*it));
  }
  return out;
}

void App::pushNotice(Notice n) {
  {
    // The number and time are given under one lock, so ids rise along the queue; whatever the
    // caller put in those two fields is overwritten.
    std::lock_guard g(crm_.mu);
    n.id = ++crm_.lastID;
    n.time = now();
    crm_.notices.push_back(n);
    while (crm_.notices.size() > kMaxNotices) crm_.notices.pop_front();
  }
  // Done after the lock is released, with n already carrying its id and time.
  notify("notice", n);
  if (n.ext.empty() || n.ext == crmAdminExt()) showBalloon(n.title, n.text, n.kind == "overdue");
}

std::vector<Notice> App::noticesFor(std::string_view ext, std::int64_t after) {
  const base::Time t = now();
  std::vector<Notice> out;
  std::lock_guard g(crm_.mu);
  for (const auto& n : crm_.notices) {
    // The `after` id itself is excluded: with 501 the newest, 499 yields 500 and 501. A notice
    // exactly 24 hours old is gone.
    if (n.id > after && n.ext == ext && t.Sub(n.time) < kNoticeAge) out.push_back(n);
  }
  return out;
}

}  // namespace orbalt::app
