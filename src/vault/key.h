// The data key and the process-wide active key. Every data file and log line is encrypted with
// AES-256-GCM under one 32-byte key once the application has loaded it; until then the data
// layer reads and writes plain files.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace orbalt::vault {

// The two failures every data-file operation may return for an encrypted file.
inline const base::Error ErrNoKey = base::Error::Sentinel("данные зашифрованы, а ключ не загружен");
inline const base::Error ErrCorrupt =
    base::Error::Sentinel("файл повреждён или зашифрован другим ключом");

inline constexpr std::size_t kKeySize = 32;

class Key;
class Writer;
class Reader;

namespace detail {
std::span<const std::uint8_t, 32> RawBytes(const Key& key);
}

// One data key. Immutable once made, so copies are shared freely between threads.
class Key {
 public:
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key();

  // The encrypting writer of one stream over `target`, which must outlive it. The 16-byte
  // header is written at once; a failure of the random source or of the target is returned.
  // `hold`: how many bytes of a chunk the writer gathers before writing them out; a whole chunk
  // (65536, the most) by default, less to keep a long-lived writer small (see Writer).
  base::Result<std::unique_ptr<Writer>> NewWriter(base::Writer& target,
                                                  std::size_t hold = 65536) const;
  // The decrypting reader of the stream of `size` bytes in `source`, which must outlive it;
  // ErrCorrupt when neither a last chunk nor a whole chunk opens.
  base::Result<std::unique_ptr<Reader>> NewReader(base::ReaderAt& source, std::int64_t size) const;

  // The whole stream of `plaintext`, in memory.
  std::string Encrypt(std::string_view plaintext) const;
  // The plaintext of a whole stream; a stream cut before its last chunk gives ErrCorrupt.
  base::Result<std::string> Decrypt(std::string_view stream) const;

  // "~" and the Base64 of a fresh nonce, the ciphertext and the tag of `line` (no line end).
  std::string SealLine(std::string_view line) const;
  // The same appended to `out`.
  void AppendSealedLine(std::string& out, std::string_view line) const;
  // The plaintext of a sealed line, "~" included; ErrCorrupt when it does not open.
  base::Result<std::string> OpenLine(std::string_view line) const;

 private:
  explicit Key(std::span<const std::uint8_t, kKeySize> raw);
  friend base::Result<Key> NewKey(std::span<const std::uint8_t> raw);
  friend Key RandomKey();
  friend std::span<const std::uint8_t, kKeySize> detail::RawBytes(const Key& key);

  std::array<std::uint8_t, kKeySize> raw_;
};

// A key made of exactly 32 bytes (copied), else "ключ должен быть 32 байта".
base::Result<Key> NewKey(std::span<const std::uint8_t> raw);
base::Result<Key> NewKey(std::string_view raw);
// A new key from the cryptographic random source; a failing source stops the process.
Key RandomKey();

// The active key: empty until the application loads the data key, then set for the life of
// the process. Readers take it once when an operation begins.
std::shared_ptr<const Key> Active();
void SetActive(const Key& key);
bool Enabled();

// PBKDF2 with HMAC-SHA-256 keyed with `password`; an iteration count below 1 acts as 1.
std::string PBKDF2(std::string_view password, std::string_view salt, int iterations,
                   std::size_t key_length);

}  // namespace orbalt::vault
