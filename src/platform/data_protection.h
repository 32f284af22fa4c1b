// Machine-scope data protection: the Linux stand-in for the Windows service that seals a small
// secret (the data key) so that any process of this computer can open it and no other computer
// can. The data are sealed with AES-256-GCM under a 32-byte machine secret that lives outside
// the data folder, so a data folder copied or restored elsewhere does not carry the means to
// open its own key.
//
// Blob: one version byte (1), a 12-byte random nonce, the ciphertext, the 16-byte tag; the
// caller's entropy is the additional authenticated data, as the optional entropy of the Windows
// service is: a blob sealed with other entropy does not open.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orbalt::platform {

// Where the machine secret lives unless a test points elsewhere: beside the system's other
// per-machine state, outside any data folder, in a folder of its own (mode 0700).
inline constexpr std::string_view kDefaultMachineSecretPath = "/var/lib/orbalt-machine/secret";

// The machine secret of this computer: the system one when its folder exists or can be made
// (root, or after background mode was turned on); else, for a user who never turned it on, one
// in the user's state folder ("$XDG_STATE_HOME/orbalt/machine-secret", else under
// "~/.local/state"), owner only, so that the key is protected rather than kept plain.
std::filesystem::path DefaultMachineSecretPath();
// The user's own secret in `home`'s state folder (where DefaultMachineSecretPath falls back to).
std::filesystem::path UserMachineSecretPath(const std::filesystem::path& home);

// The machine secret's path; tests set one inside a temporary folder.
void SetMachineSecretPath(std::filesystem::path path);
std::filesystem::path MachineSecretPath();

// Makes the machine secret when it does not exist yet; an existing one is left as it is.
base::Result<> EnsureMachineSecret();

// Seals `data` for this computer. Creates the machine secret (and its folder) when it does
// not exist yet, and never replaces an existing one, even a damaged one: every blob sealed
// under it would be lost.
base::Result<std::string> ProtectData(std::string_view data, std::string_view entropy);
// Opens a blob of ProtectData. Fails when the machine secret is missing or is not the one the
// blob was sealed under (another computer), or when the blob or the entropy differ.
base::Result<std::string> UnprotectData(std::string_view blob, std::string_view entropy);

}  // namespace orbalt::platform
