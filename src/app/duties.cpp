#include "app/duties.h"

#include <sys/statvfs.h>

#include <cstdlib>

#include <fmt/format.h>

#include "app/app.h"
#include "base/files.h"
#include "vault/detail.h"

namespace orbalt::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEntryName = "calmora-orbalt.desktop";

// The program's path as one quoted argument of Exec: the quoting rule escapes ", `, $ and \,
// "%" is doubled for the field codes, and then the string rule doubles every backslash.
std::string quoteExec(std::string_view path) {
  std::string out = "\"";
  for (const char c : path) {
    if (c == '"' || c == '`' || c == '$') {
      out += "\\\\";
      out += c;
    } else if (c == '\\') {
      out += "\\\\\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

fs::path autostartDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/') return fs::path(x) / "autostart";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : ".") / ".config" / "autostart";
}

base::Result<std::string> autostartEntry(const fs::path& program) {
  const std::string path = program.string();
  for (const unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return base::Fail("путь программы содержит управляющие символы: " + program.filename().string());
  }
  return fmt::format("[Desktop Entry]\nType=Application\nName=Calmora Orbalt\nTerminal=false\nExec={} --background\n",
                     quoteExec(path));
}

base::Result<> setAutostart(bool on) {
  const fs::path entry = autostartDir() / kEntryName;
  if (!on) {
    std::error_code ec;
    fs::remove(entry, ec);
    if (ec) return base::Fail(fmt::format("автозапуск: {}", ec.message()));
    return {};
  }
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(fmt::format("путь программы: {}", ec.message()));
  auto text = autostartEntry(program);
  if (!text) return base::Fail(text.error());
  if (auto made = base::MakeDirs(entry.parent_path()); !made) return base::Fail(made.error());
  // The entry is no data file: it is written as it is, never encrypted.
  return vault::detail::WriteAtomic(entry, *text);
}

std::int64_t diskFree(const fs::path& dir) {
  struct statvfs st{};
  if (::statvfs(dir.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

void App::cleanRecordings(std::int64_t days) {
  if (days <= 0) return;
  // Calendar days back from today's local date: a change of clocks cannot move the cut-off.
  const base::Time t = now();
  const std::string cutoff =
      base::Time::Date(t.Year(), t.Month(), t.Day() - static_cast<int>(std::min<std::int64_t>(days, 1'000'000)), 12, 0, 0, 0,
                       t.Offset())
          .DateString();
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir_ / "recordings", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code sec;
    // A symlink is never a folder here: what it points to is not ours to remove.
    if (name.size() != 10 || name >= cutoff || it->symlink_status(sec).type() != fs::file_type::directory) continue;
    std::error_code rec;
    fs::remove_all(it->path(), rec);
    if (!rec) ++removed;
  }
  if (removed > 0) Logf("Удалены записи старше {} дней ({} папок)", days, removed);
}

}  // namespace orbalt::app
