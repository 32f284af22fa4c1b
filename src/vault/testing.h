// For tests only: the application never clears the active key once it is loaded. Tests that
// load one clear it again so that later tests in the same program start without a key.
#pragma once

namespace orbalt::vault {

void ClearActiveKeyForTesting();

}  // namespace orbalt::vault
