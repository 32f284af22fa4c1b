// The unlock page on its own, for the browser tests until the desktop start serves it: makes the
// key of DATA on "another computer" (the machine secret THERE) with a recovery copy under
// PASSWORD, then, as this computer (HERE), serves the page on PORT until it is unlocked.
//
//   unlock_page DATA PORT THERE HERE PASSWORD
//
// Prints "ready" once the page is served and "unlocked" when the key opened and the port is
// free again, then exits 0.
#include <cstdio>
#include <string>
#include <utility>

#include "desktop/unlock.h"
#include "platform/data_protection.h"
#include "vault/key.h"
#include "vault/keyfile.h"

namespace {

constexpr std::string_view kSalt = "unlock-page-salt";

int Fail(const std::string& what) {
  std::fprintf(stderr, "unlock_page: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orbalt;
  if (argc != 6) return Fail("usage: unlock_page DATA PORT THERE HERE PASSWORD");
  const std::filesystem::path dir = argv[1];
  const int port = std::atoi(argv[2]);
  platform::SetMachineSecretPath(argv[3]);
  auto made = vault::LoadOrCreate(dir);
  if (!made) return Fail(made.error().Message());
  if (auto set = vault::SetRecovery(dir, *made, vault::PBKDF2(argv[5], kSalt, static_cast<int>(vault::kMinIterations), 32), kSalt,
                                    vault::kMinIterations);
      !set) {
    return Fail(set.error().Message());
  }
  platform::SetMachineSecretPath(argv[4]);
  desktop::UnlockOptions options;
  options.ready = [] {
    std::puts("ready");
    std::fflush(stdout);
  };
  auto served = desktop::ServeUnlock(dir, port, std::move(options));
  if (!served) return Fail(served.error().Message());
  std::puts("unlocked");
  return 0;
}
