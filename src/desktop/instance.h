// One desktop program per user: the first copy holds an exclusive lock on a file of its own for
// as long as it runs, and every later copy finds it held.
#pragma once

#include <string_view>

namespace orbalt::desktop {

// Takes the lock "<name>.lock" in $XDG_RUNTIME_DIR (the user's own folder, one per user however
// many times the user signs in), or without that variable "<name>-<uid>.lock" in the system's
// temporary folder, opened without following a link and refused unless this user owns it.
// True when this process holds the lock (also when the lock file cannot be had at all, so that
// the program still starts); false when another process holds it. The descriptor stays open
// until ReleaseInstance; a copy started afterwards by this one does not inherit it.
bool FirstInstance(std::string_view name);

// Gives the lock up, before a restart starts the next copy.
void ReleaseInstance();

}  // namespace orbalt::desktop
