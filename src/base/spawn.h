// Starting a child program. Every child of the exchange starts through here, so that none
// inherits what belongs to this process: a listening socket or a data file left open in a
// browser that outlives us would hold the panel's port or the file, and the signal mask and
// ignored signals of the main program (its waiter blocks SIGINT and SIGTERM, SIGPIPE is ignored)
// would leave the child deaf to them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace orbalt::base {

struct SpawnOptions {
  // The child's standard output and error go into one pipe whose reading end is handed back;
  // otherwise the child shares this process's.
  bool captureOutput = false;
  // Variables of this process's environment that the child does not get.
  std::vector<std::string> dropEnv = {};
};

struct Spawned {
  pid_t pid = -1;
  Fd output;  // the pipe's reading end (close-on-exec), with captureOutput only
};

// Starts `argv` (argv[0] looked up on PATH unless it holds a "/") with descriptors 0 to 2 only,
// an empty signal mask and every signal at its default action. The caller reaps the child.
// Fails with the reason when the program cannot be started, errno then holding its code.
Result<Spawned> Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

}  // namespace orbalt::base
