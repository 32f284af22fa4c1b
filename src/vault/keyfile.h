// The data key file: "key.dat" in the data folder and its identical copy "key.dat.bak". The key
// is kept under this computer's data protection (or in plain form where protection does not
// work), optionally also wrapped under the backup password so that the data folder can be
// opened on another computer, and the file records the panel port, which the desktop program
// needs before it can read the encrypted configuration.
//
// Every operation that reads or writes the key file holds a process-wide mutex and then an
// exclusive flock on the data folder's descriptor: the background service and the desktop
// program are separate processes, and without a shared lock two of them could each make a key
// for a fresh folder, or one could write back a record without the other's new wrap. (The
// lock is on the folder, not on key.dat, whose inode every atomic write replaces.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vault/key.h"

namespace orbalt::vault {

// The protected key does not open here, but a copy wrapped under the backup password exists.
inline const base::Error ErrOtherComputer =
    base::Error::Sentinel("ключ данных защищён для другого компьютера");
// The protected key does not open here and there is no wrapped copy to fall back on.
inline const base::Error ErrNoRecovery = base::Error::Sentinel(
    "ключ данных нельзя открыть на этом компьютере, а копии ключа под паролем резервных копий "
    "нет");
// The wrapped key (or a backup container) does not open with the given password.
inline const base::Error ErrBadPassword = base::Error::Sentinel("неверный пароль");

// The PBKDF2 iteration counts accepted from files: a count outside them is refused before any
// work is done, so that an uploaded or tampered file cannot tie up a core for hours. The
// program itself writes 600000.
inline constexpr std::int64_t kMinIterations = 1000;
inline constexpr std::int64_t kMaxIterations = 10'000'000;

// Standard Base64 with "=" padding, as the key file and the backup key in the configuration
// keep their salts and keys; Unbase64 refuses any other form.
std::string Base64(std::string_view data);
std::optional<std::string> Unbase64(std::string_view text);

// Whether "key.dat" or its copy exists in `dir`; false for a missing folder. Takes no lock.
bool HasKey(const std::filesystem::path& dir);

// Loads the data key of `dir`, restoring "key.dat" from its copy and moving a plain key under
// protection when protection works here. Only when neither file exists is a new key made (the
// folder created when missing). Fails with ErrOtherComputer or ErrNoRecovery when the protected
// key does not open here, "файл ключа повреждён" for a damaged key file, and never replaces a
// key file it could not read.
base::Result<Key> LoadOrCreate(const std::filesystem::path& dir);

// Opens the password-wrapped key, protects it for this computer and rewrites the key file,
// keeping the wrap and the panel port. ErrNoRecovery without a wrap, ErrBadPassword for a wrong
// password (the key file is then unchanged); a failed rewrite is returned as the error.
base::Result<Key> Unlock(const std::filesystem::path& dir, std::string_view password);

// Stores `key` wrapped under `derived` (PBKDF2 of the backup password with `salt` and
// `iterations`, 32 bytes), unless the same wrap is already there.
base::Result<> SetRecovery(const std::filesystem::path& dir, const Key& key,
                           std::string_view derived, std::string_view salt,
                           std::int64_t iterations);

// Records the panel port when it differs from the stored one; failures are ignored.
void SetUIPort(const std::filesystem::path& dir, int port);
// The stored panel port; 0 when the key file cannot be read or holds none.
int UIPort(const std::filesystem::path& dir);

// Whether the loaded key is held in the key file under data protection (false: in plain form,
// which the application reports).
bool SystemProtected();

// This computer's data protection, with the program's fixed entropy. Only machine scope exists
// here; a failure reads "DPAPI: " and the cause.
base::Result<std::string> Protect(std::string_view data, bool machine_scope);
base::Result<std::string> Unprotect(std::string_view blob);

}  // namespace orbalt::vault
