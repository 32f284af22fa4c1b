// The program's roles, chosen by its command line: passing one management command, turning the
// background service on or off, the service's supervisor and its core, and the desktop program
// (the default).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orbalt::desktop {

inline constexpr const char* kVersion = "1.9.2";

struct Flags {
  bool background = false;
  std::string data;
  bool service = false;
  bool core = false;
  bool installService = false;
  bool removeService = false;
  bool serverCommand = false;
};

// What the command line asks for.
struct Parsed {
  Flags flags;
  // Set when the process ends without a role: the text goes to the standard output (code 0:
  // help, version) or the standard error (code 2: a command line the program cannot follow).
  int exitCode = -1;
  std::string text;
};

// One or two leading dashes; a value after "=" or as the next argument; Boolean flags without
// a value or with "=true"/"=false"; "--" or the first argument that is not a flag ends them.
Parsed parseFlags(const std::vector<std::string>& args);

enum class Role { serverCommand, installService, removeService, supervisor, core, desktop };

// The first flag that is set wins, in the order of Role.
Role chooseRole(const Flags& f);

// Whether the folder can be created (with its parents) and written into.
bool writable(const std::filesystem::path& dir);
// The folder "data" beside the executable when it is writable, else ".orbalt" in the home folder.
std::filesystem::path defaultDataDir();
// The panel port: the key file's, else the plain configuration's "network.ui_port", else 1995.
int uiPort(const std::filesystem::path& dir);

// Runs the role the command line asks for; the process's exit code. The caller has blocked
// SIGINT and SIGTERM in every thread (they ask the running role to end) and ignores SIGPIPE.
int Dispatch(int argc, char** argv);

}  // namespace orbalt::desktop
