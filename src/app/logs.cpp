// The event log, the debug log and the ring of the newest event lines.
#include <cstdio>
#include <iterator>
#include <system_error>

#include "app/app.h"
#include "base/utf8.h"
#include "vault/line.h"

namespace orbalt::app {
namespace {

// The commands whose arguments are a PIN or a PUK; modems echo them, so both directions.
constexpr std::string_view kSecretCommands[] = {"AT+CPIN=", "AT+CLCK=", "AT+CPWD="};

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The line with everything after the first PIN-bearing command's "=" replaced by "***".
std::string maskSecrets(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    for (const auto cmd : kSecretCommands) {
      if (asciiEqualFold(line.substr(i, cmd.size()), cmd)) {
        return std::string(line.substr(0, i + cmd.size())) + "***";
      }
    }
  }
  return std::string(line);
}

void writeLine(std::optional<base::FileWriter>& f, std::string_view record) {
  if (!f) return;
  vault::LineWriter w(*f);
  (void)w.Write(record);
}

void appendSeconds(std::string& out, const base::Time& t) {
  fmt::format_to(std::back_inserter(out), "{} {:02d}:{:02d}:{:02d}", t.DateString(), t.Hour(), t.Minute(), t.Second());
}

std::string seconds(const base::Time& t) {
  std::string out;
  appendSeconds(out, t);
  return out;
}

}  // namespace

std::filesystem::path App::logPath(std::string_view name) const { return dir_ / "logs" / name; }

void App::openEventLog() {
  auto f = base::FileWriter::Open(logPath("orbalt.log"), base::FileWriter::Mode::kAppend);
  std::lock_guard g(logMu_);
  if (f) logF_.emplace(std::move(*f));
}

void App::openDebugLog() {
  const auto path = logPath("debug.log");
  std::error_code ec;
  if (const auto size = std::filesystem::file_size(path, ec); !ec && static_cast<std::int64_t>(size) > opts_.debugLimit) {
    std::filesystem::rename(path, logPath("debug.log.1"), ec);
  }
  auto f = base::FileWriter::Open(path, base::FileWriter::Mode::kAppend);
  std::lock_guard g(logMu_);
  dbgN_ = 0;
  if (!f) return;
  if (const auto size = std::filesystem::file_size(path, ec); !ec) dbgN_ = static_cast<std::int64_t>(size);
  dbgF_.emplace(std::move(*f));
}

void App::logLine(std::string_view raw) {
  if (opts_.logged) opts_.logged(raw);
  const std::string text = base::StripControls(raw);
  const base::Time t = now();
  {
    std::lock_guard g(logMu_);
    writeLine(logF_, seconds(t) + " " + text);
    recent_.push_back({t, text});
    if (recent_.size() > kRingMax) recent_.erase(recent_.begin(), recent_.end() - kRingKeep);
  }
  logRawAt("event", text, t);
  notify("log", LogLine{t, text});
}

void App::logRaw(std::string_view kind, std::string_view text) { logRawAt(kind, text, now()); }

void App::logRawAt(std::string_view kind, std::string_view text, base::Time t, std::string_view head) {
  // The record and its sealed form are built in buffers the thread keeps, and sealed before the
  // lock is taken: the SIP trace writes a line for every message sent and received, a thousand
  // a second with ten thousand phones probed. Each line still goes to the file in a write of
  // its own.
  thread_local std::string record;
  thread_local std::string line;
  record.clear();
  line.clear();
  const bool sip = kind == "sip";
  appendSeconds(record, t);
  fmt::format_to(std::back_inserter(record), ".{:03d} {:<5} ", t.Nanosecond() / 1000000, kind);
  base::AppendWithoutControls(record, head, sip);
  base::AppendWithoutControls(record, text, sip);
  vault::AppendLine(line, record);
  {
    std::lock_guard g(logMu_);
    if (dbgF_) {
      (void)dbgF_->Write(line);
      dbgN_ += static_cast<std::int64_t>(record.size()) + 1;
      // A failed move leaves the same file to append to; the count starts again either way, so
      // a file that cannot move is not retried on every line.
      if (dbgN_ > opts_.debugLimit) {
        (void)dbgF_->Close();
        dbgF_.reset();
        std::error_code ec;
        std::filesystem::rename(logPath("debug.log"), logPath("debug.log.1"), ec);
        if (auto f = base::FileWriter::Open(logPath("debug.log"), base::FileWriter::Mode::kAppend)) {
          dbgF_.emplace(std::move(*f));
        }
        dbgN_ = 0;
      }
    }
  }
  // A buffer that a long message made large is given back rather than kept for the thread's life.
  constexpr std::size_t kKeep = 64 * 1024;
  if (record.capacity() > kKeep) std::string().swap(record);
  if (line.capacity() > kKeep) std::string().swap(line);
}

void App::atLog(std::string_view port, std::string_view dir, std::string_view text) {
  if (dir == "<<" && (text.starts_with("^RSSI:") || text.starts_with("^BOOT:"))) return;
  logRaw("at", fmt::format("{:<6} {} {}", port, dir, maskSecrets(text)));
}

std::vector<LogLine> App::Recent(std::size_t n) const {
  std::lock_guard g(logMu_);
  const std::size_t from = recent_.size() > n ? recent_.size() - n : 0;
  return {recent_.begin() + static_cast<std::ptrdiff_t>(from), recent_.end()};
}

}  // namespace orbalt::app
