/*
 * Remembers for each key the digest of a refused PIN, in memory alone or mirrored to a file. Both
 * books look up through refusedIn and hold one digest per key, so a later Remember replaces the
 * earlier one. FilePINBook changes its map and takes a numbered copy of it under mu_, then hands
 * that copy to save, so lookups do not wait for the disk.
 */
#include "modem/pinbook.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>

#include "base/random.h"
#include "vault/file.h"

namespace orbalt::modem {

namespace {

// The digest kept in place of the PIN: SHA-256 of the key followed by the PIN, in hexadecimal.
std::string digest(std::string_view key, std::string_view pin) {
  std::string in;
  // Room for both parts up front keeps the string from growing, which would leave a freed buffer
  // with the PIN outside the wipe below.
  in.reserve(key.size() + pin.size());
  in.append(key).append(pin);
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> d;
  ::SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d.data());
  OPENSSL_cleanse(in.data(), in.size());
  return base::Hex(std::span<const std::uint8_t>(d.data(), d.size()));
}

template <class M>
bool refusedIn(const M& book, std::string_view key, std::string_view pin) {
  auto it = book.find(key);
  if (it == book.end()) return false;
  const std::string d = digest(key, pin);
  // CRYPTO_memcmp reads d.size() bytes from both sides, so the lengths are compared first; a
  // digest loaded from a file can have any length.
  return it->second.size() == d.size() && CRYPTO_memcmp(it->second.data(), d.data(), d.size()) == 0;
}

}  // namespace

bool MemoryPINBook::Refused(std::string_view key, std::string_view pin) {
  std::lock_guard g(mu_);
  return refusedIn(refused_, key, pin);
}

void MemoryPINBook::Remember(std::string_view key, std::string_view pin) {
  std::string d = digest(key, pin);
  std::lock_guard g(mu_);
  refused_.insert_or_assign(std::string(key), std::move(d));
}

void MemoryPINBook::Forget(std::string_view key) {
  std::lock_guard g(mu_);
  if (auto it = refused_.find(key); it != refused_.end()) refused_.erase(it);
}

base::Result<std::shared_ptr<FilePINBook>> FilePINBook::Open(std::filesystem::path path) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<FilePINBook> b(new FilePINBook(std::move(path)));
  auto text = vault::ReadFile(b->path_);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return b;
    return base::Fail(text.error());
  }
  if (auto r = base::json::Decode(*text, b->refused_); !r) {
    return base::Fail(r.error().Wrap(b->path_.string()));
  }
  return b;
}

bool FilePINBook::Refused(std::string_view key, std::string_view pin) {
  std::lock_guard g(mu_);
  return refusedIn(refused_, key, pin);
}

void FilePINBook::Remember(std::string_view key, std::string_view pin) {
  std::string d = digest(key, pin);
  std::uint64_t seq;
  std::string text;
  {
    std::lock_guard g(mu_);
    refused_.insert_or_assign(std::string(key), std::move(d));
    seq = ++seq_;
    // Encoded under the same lock that raised seq_, so the number and the text describe the same
    // state.
    text = base::json::Encode(refused_);
  }
  save(seq, std::move(text));
}

void FilePINBook::Forget(std::string_view key) {
  std::uint64_t seq;
  std::string text;
  {
    std::lock_guard g(mu_);
    auto it = refused_.find(key);
    // An unknown key changes nothing, so no version is used up and no file is written.
    if (it == refused_.end()) return;
    refused_.erase(it);
    seq = ++seq_;
    text = base::json::Encode(refused_);
  }
  save(seq, std::move(text));
}

void FilePINBook::save(std::uint64_t seq, std::string text) {
  std::lock_guard g(fileMu_);
  // Two callers can get here out of order. If version 2 is written first, version 1 then finds
  // written_ at 2 and is dropped, so the older text does not replace the newer.
  if (seq <= written_) return;  // a newer book is on disk already
  if (vault::WriteFileAtomic(path_, text)) written_ = seq;
}

}  // namespace orbalt::modem
