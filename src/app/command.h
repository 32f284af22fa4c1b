// Management commands of the maker's server. They never come over the network: a program of
// this computer's administrator passes them on through the Unix socket "command.sock" of the
// data folder ("orbalt --server-command", the command on its standard input, since any user
// can read a program's arguments), and the running exchange takes them only from root or from
// the user it runs as.
//
// On the socket a client writes one command (JSON, at most kMaxCommand bytes), ends its
// writing, and reads one answer: {"ok":true} or {"error":"..."}.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"

namespace orbalt::app {

struct Command {
  std::string id;
  std::string type;
  std::string user;
  std::string hash;

  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("id", &Command::id), base::json::Field("type", &Command::type),
                         base::json::Field("user", &Command::user), base::json::Field("hash", &Command::hash));
};

inline constexpr std::size_t kMaxCommand = 4096;
inline constexpr const char* kCommandSocket = "command.sock";
// A client has this long to send its command, and the exchange this long to answer it.
inline constexpr std::chrono::seconds kCommandPatience{30};

// The user at the other end of a connected Unix socket, when it is root or `own`; otherwise
// the refusal, which names the user.
base::Result<uid_t> commandPeer(int fd, uid_t own);
// A user's name, or its number when it has none.
std::string userName(uid_t uid);

// Listens on `path`, replacing a socket left there by a run that ended, with the data files'
// mode. Refuses to replace anything but a socket.
base::Result<base::Fd> listenCommands(const std::filesystem::path& path);

// Sends one command to the exchange that serves `dir` and returns its answer: nothing, or the
// exchange's error. "Orbalt не запущен" when nobody listens there.
base::Result<> sendCommand(const std::filesystem::path& dir, std::string_view command);

// Reads everything from `fd` up to its end, at most `limit` bytes (an error beyond), giving up
// at `deadline` (ErrTimeout), or with ErrClosed as soon as `wake` turns readable. The
// descriptor may be blocking or not.
base::Result<std::string> readAllBefore(int fd, std::size_t limit, std::chrono::steady_clock::time_point deadline,
                                        int wake = -1);

}  // namespace orbalt::app
