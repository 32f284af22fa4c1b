// The command socket of the running exchange, and its client.
#include "app/command.h"

#include "base/modes.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "base/utf8.h"

namespace orbalt::app {
namespace {

namespace fs = std::filesystem;

// The address of a socket file. A path longer than the address can hold is reached through the
// descriptor of its folder, held open here for as long as the address is used.
struct UnixAddr {
  // Zeroed at the start, so the byte after the copied path is already the terminating NUL.
  sockaddr_un sa{};
  socklen_t len = 0;
  // Stays invalid when the path fits into sa. Otherwise bind() or connect() must run while this
  // object lives, since the path in sa names this descriptor.
  base::Fd dir;
};

// Used by both sides, the listener before bind() and the client before connect().
base::Result<UnixAddr> unixAddr(const fs::path& path) {
  UnixAddr a;
  a.sa.sun_family = AF_UNIX;
  std::string p = path.string();
  // The comparison keeps a byte for the NUL: with Linux's 108-byte sun_path, 107 characters go in
  // directly and 108 take the detour.
  if (p.size() >= sizeof a.sa.sun_path) {
    a.dir = base::Fd(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!a.dir.Valid()) return base::Fail(base::SysError(path.parent_path().string()));
    // With descriptor 7 the address becomes /proc/self/fd/7/command.sock, so its length depends on
    // the file name and no longer on the folder's depth.
    p = fmt::format("/proc/self/fd/{}/{}", a.dir.Get(), path.filename().string());
    if (p.size() >= sizeof a.sa.sun_path) return base::Fail("слишком длинное имя сокета: " + path.string());
  }
  std::memcpy(a.sa.sun_path, p.data(), p.size());
  // The length counts the family field, the path and its NUL: 2 + 20 + 1 = 23 for a path of 20
  // characters.
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size() + 1);
  return a;
}

// Empty fields are left out of the JSON, so a success carries only "ok" and a failure only
// "error". sendCommand decodes the same type.
struct answer {
  bool ok = false;
  std::string error;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::OmitEmpty("ok", &answer::ok), base::json::OmitEmpty("error", &answer::error));
};

void writeAnswer(int fd, const base::Result<>& result) {
  const std::string text =
      base::json::Encode(result ? answer{true, ""} : answer{false, result.error().Message()}) + "\n";
  // A small answer on a fresh socket: it fits the buffer at once, and a client that left is
  // no concern of ours.
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

// The result goes into log and audit lines, hence the stripped control characters. A failed
// lookup, an unknown uid and an empty name all end in the number.
std::string userName(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name != nullptr &&
      *found->pw_name != '\0') {
    return base::StripControls(found->pw_name);
  }
  return std::to_string(uid);
}

base::Result<uid_t> commandPeer(int fd, uid_t own) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel recorded these credentials when the connection was made; nothing the client writes
  // can alter them.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return base::Fail(base::SysError("SO_PEERCRED"));
  if (cred.uid == 0 || cred.uid == own) return cred.uid;
  return base::Fail(fmt::format("команда от пользователя {} (uid {}) отклонена", userName(cred.uid), cred.uid));
}

base::Result<std::string> readAllBefore(int fd, std::size_t limit, std::chrono::steady_clock::time_point deadline,
                                        int wake) {
  std::string out;
  char buf[4096];
  for (;;) {
    // Rounded up, so that 0.4 ms left still waits 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Fail(base::ErrTimeout);
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    // The cap keeps the value within an int. A longer wait takes several rounds, each measuring
    // the remaining time anew.
    const int n = ::poll(p, wake >= 0 ? 2 : 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (n < 0 && errno != EINTR) return base::Fail(base::SysError("poll"));
    if (n <= 0) continue;
    // Looked at before fd, so a stop wins even when data is waiting too.
    if (wake >= 0 && p[1].revents != 0) return base::Fail(base::ErrClosed);
    const ssize_t got = ::read(fd, buf, sizeof buf);
    // End of stream is the only success: the peer has to close or shut down its writing side, or
    // the wait runs to the deadline.
    if (got == 0) return out;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Fail(base::SysError("чтение"));
    }
    // Checked before appending, so out never outgrows limit; exactly limit bytes are still
    // accepted.
    if (out.size() + static_cast<std::size_t>(got) > limit) return base::Fail(fmt::format("длиннее {} байт", limit));
    out.append(buf, static_cast<std::size_t>(got));
  }
}

base::Result<base::Fd> listenCommands(const fs::path& path) {
  struct stat st{};
  // lstat does not follow a symbolic link, so a link at this path is refused as a non-socket,
  // whatever it points to.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::Fail(path.filename().string() + ": не сокет, оставлен как есть");
    // Left by a run that ended without removing it; a live exchange on this folder would also
    // hold the panel's port, which this one has just taken.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::SysError(path.string()));
  }
  auto addr = unixAddr(path);
  if (!addr) return base::Fail(addr.error());
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return base::Fail(base::SysError("socket"));
  // bind() creates the file, but connections are refused until listen(). The mode is therefore set
  // between the two, before a client can get in.
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr->sa), addr->len) != 0) {
    return base::Fail(base::SysError(path.string()));
  }
  // The folder is the user's own already; the socket is as private as the data files.
  if (::chmod(path.c_str(), base::FileMode()) != 0 || ::listen(fd.Get(), 16) != 0) {
    // Built before unlink(), which may overwrite errno.
    const auto err = base::SysError(path.string());
    ::unlink(path.c_str());
    return base::Fail(err);
  }
  return fd;
}

base::Result<> sendCommand(const fs::path& dir, std::string_view command) {
  if (command.size() > kMaxCommand) return base::Fail(fmt::format("команда длиннее {} байт", kMaxCommand));
  auto addr = unixAddr(dir / kCommandSocket);
  if (!addr) return base::Fail(addr.error());
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return base::Fail(base::SysError("socket"));
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr->sa), addr->len) != 0) {
    // ENOENT means there is no socket file, ECONNREFUSED that a file is there but nobody listens
    // on it.
    if (errno == ENOENT || errno == ECONNREFUSED) return base::Fail("Orbalt не запущен");
    return base::Fail(base::SysError(kCommandSocket));
  }
  // send() may take only part of the command, so the loop goes on from the first byte not yet
  // taken.
  for (std::size_t at = 0; at < command.size();) {
    const ssize_t n = ::send(fd.Get(), command.data() + at, command.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::SysError("команда не передана"));
    at += static_cast<std::size_t>(n);
  }
  ::shutdown(fd.Get(), SHUT_WR);
  // Twice the patience, 60 s, covers both the time to read the command and the time to answer it.
  auto text = readAllBefore(fd.Get(), 65536, std::chrono::steady_clock::now() + 2 * kCommandPatience);
  if (!text) return base::Fail(text.error().Wrap("нет ответа от Orbalt"));
  answer a;
  // {} or {"ok":false} says neither success nor a reason, so it counts as unreadable.
  if (!base::json::DecodeFirst(*text, a) || (!a.ok && a.error.empty())) {
    return base::Fail("непонятный ответ Orbalt: " + base::Quote(base::TrimSpace(*text)));
  }
  if (!a.error.empty()) return base::Fail(a.error);
  return {};
}

// ---- The exchange's side.

void App::openCommandSocket() {
  const fs::path path = store_->Path(kCommandSocket);
  auto listening = listenCommands(path);
  // A failure here is only logged; the exchange goes on without its command socket.
  if (!listening) {
    Logf("⚠ Команды сервера недоступны: {}", listening.error().Message());
    return;
  }
  struct stat st{};
  // Remembers which file is ours for the removal at the end. If stat() fails, the 0 matches no
  // ordinary file and the path is left alone.
  const ino_t ino = ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  auto fd = std::make_shared<base::Fd>(std::move(*listening));
  tasks_.Go([this, fd, path, ino](std::stop_token stop) {
    // Never read back, so once written it stays readable and ends both the wait for clients and a
    // read in progress.
    base::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Declared after wake, so it is destroyed first and cannot write to a closed descriptor. If
    // the stop came earlier, the callback runs right here.
    std::stop_callback onStop(stop, [&] {
      const std::uint64_t one = 1;
      (void)!::write(wake.Get(), &one, sizeof one);
    });
    while (!stop.stop_requested()) {
      pollfd p[2] = {{fd->Get(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
      if (p[1].revents != 0) break;
      // Also taken after an interrupted poll(), which leaves the zeroed revents untouched.
      if (p[0].revents == 0) continue;
      base::Fd conn(::accept4(fd->Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn.Valid()) continue;
      // Decided before a byte of the command is read. The log names the refused user, while the
      // client gets only a general refusal.
      auto peer = commandPeer(conn.Get(), ::getuid());
      if (!peer) {
        Logf("⚠ {}", peer.error().Message());
        writeAnswer(conn.Get(), base::Fail("запрос отклонён"));
        continue;
      }
      // Clients are served one after another, so a silent one holds up the rest until this
      // deadline at most.
      auto text = readAllBefore(conn.Get(), kMaxCommand, std::chrono::steady_clock::now() + kCommandPatience,
                                wake.Get());
      if (!text && text.error().Is(base::ErrClosed)) break;
      writeAnswer(conn.Get(), text ? runCommand(*text, userName(*peer)) : base::Fail(text.error().Wrap("команда")));
    }
    // The socket file goes with the listener, unless another run has put its own there since.
    struct stat now{};
    if (::stat(path.c_str(), &now) == 0 && now.st_ino == ino) ::unlink(path.c_str());
  });
}

base::Result<> App::runCommand(std::string_view text, std::string_view user) {
  Command c;
  if (auto d = base::json::DecodeFirst(text, c); !d) return base::Fail(d.error().Wrap("неверные данные"));
  // A refused command returns here, so the audit records only changes that were made.
  if (auto done = serverCommand(c); !done) return done;
  auditAs("сервер Calmora", fmt::format("заменил логин и пароль панели (логин {}), команду дал пользователь {}",
                                        base::TrimSpace(c.user), user));
  return {};
}

}  // namespace orbalt::app
