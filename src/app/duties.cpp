#include "app/duties.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stop_token>

#include <fmt/format.h>

#include "app/app.h"
#include "base/files.h"
#include "base/utf8.h"
#include "vault/file.h"

namespace orbalt::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEntryName = "calmora-orbalt.desktop";
constexpr auto kHousekeepingStep = std::chrono::seconds(30);
// A request is a few bytes: a longer datagram is cut to this many.
constexpr std::size_t kDiscoveryBuffer = 64;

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
  return vault::WriteFileAtomicPlain(entry, *text);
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
  // Counts follow their nouns: the Russian noun's form would change with the number.
  if (removed > 0)
    Logf("Удалены записи старше срока хранения (дней: {}, папок: {})", days, removed);
}

void App::housekeeping(std::stop_token stop) {
  base::Clock& clock = opts_.clock != nullptr ? *opts_.clock : base::SystemClock();
  // The day on which each step last ran: each runs at most once a day, and a failed backup is
  // tried again only by a new start.
  std::string backupDay, cleanDay;
  while (clock.SleepFor(kHousekeepingStep, stop)) {
    const store::Config cfg = store_->Get();
    const base::Time t = now();
    const std::string today = t.DateString();
    // "hh:mm" against "hh:mm", character by character.
    const bool due = cfg.backup.enabled && !cfg.backup.time.empty() && t.HourMinute() >= cfg.backup.time;
    if (due && backupDay != today && opts_.backup && opts_.backupDoneToday) {
      if (!opts_.backupDoneToday(cfg)) {
        auto made = opts_.backup();
        if (made) {
          Logf("💾 Резервная копия создана: {}", *made);
        } else if (made.error().Is(ErrNoBackupPassword)) {
          raiseBackupPassword();
        } else {
          Logf("⚠ Резервная копия: {}", made.error().Message());
        }
      }
      backupDay = today;
    }
    if (cleanDay != today) {
      cleanRecordings(cfg.recording.keep_days);
      cleanDay = today;
    }
  }
}

void App::raiseBackupPassword() {
  Raise("backup:password", "warn", "Резервные копии не создаются", "Не задан пароль резервных копий", "backup",
        {"Войдите в панель — пароль администратора станет паролем копий. Или задайте отдельный: "
         "Настройки → Копии → «Задать пароль».",
         "Запомните или запишите пароль: без него копию нельзя восстановить."});
}

base::Result<base::Fd> discoverySocket(std::uint16_t port) {
  base::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.Valid()) return base::Fail(base::SysError("socket"));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(port);
  if (::bind(sock.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return base::Fail(base::SysError(fmt::format("UDP-порт {}", port)));
  }
  return sock;
}

void App::discovery(std::uint16_t port) {
  auto sock = discoverySocket(port);
  if (!sock) {
    logRaw("event", fmt::format("поиск сервера в сети недоступен: {}", sock.error().Message()));
    return;
  }
  discovery(std::move(*sock), port);
}

void App::discovery(base::Fd sock, std::uint16_t port) {
  // The quit wakes the wait through this descriptor: closing the socket would not.
  base::Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.Valid()) {
    logRaw("event", fmt::format("поиск сервера в сети недоступен: {}", base::SysError("eventfd").Message()));
    return;
  }
  const std::stop_token stop = tasks_.Token();
  std::stop_callback onStop(stop, [fd = wake.Get()] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  const std::string answer = fmt::format("ORBALT {} {}", port, host);

  while (!stop.stop_requested()) {
    pollfd fds[2] = {{sock.Get(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // Nothing else can fail here; a busy loop on a broken poll is worse than no answers.
      logRaw("event", fmt::format("поиск сервера в сети остановлен: {}", base::SysError("poll").Message()));
      return;
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    char buf[kDiscoveryBuffer];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(sock.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) continue;  // an error of one datagram (a refused answer reported back) ends nothing
    if (base::TrimSpace(std::string_view(buf, static_cast<std::size_t>(n))) != "ORBALT?") continue;
    (void)::sendto(sock.Get(), answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from), fromLen);
  }
}

}  // namespace orbalt::app
