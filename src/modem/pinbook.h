// The books of PINs a SIM has refused. A wrong PIN is never entered into the same SIM twice:
// three refusals lock it behind its PUK, and a modem is opened anew at every start of the
// program, after a lost port and after a restart. Neither book keeps a PIN, only a digest of it
// with its key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace orbalt::modem {

// The file of the data folder that keeps the book across restarts.
inline constexpr std::string_view kPINBookFile = "pin_refused.json";

// The key is the ICCID, or "imei:" and the IMEI when the ICCID cannot be read. Thread-safe.
class PINBook {
 public:
  virtual ~PINBook() = default;
  virtual bool Refused(std::string_view key, std::string_view pin) = 0;
  virtual void Remember(std::string_view key, std::string_view pin) = 0;
  virtual void Forget(std::string_view key) = 0;
};

// The book a modem uses when it is given none: it lasts as long as the process keeps it.
class MemoryPINBook : public PINBook {
 public:
  bool Refused(std::string_view key, std::string_view pin) override;
  void Remember(std::string_view key, std::string_view pin) override;
  void Forget(std::string_view key) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> refused_;  // key -> digest of key and PIN
};

// The book kept as a JSON map from key to digest, written whole and atomically (encrypted when
// a data key is loaded) at every change.
class FilePINBook : public PINBook {
 public:
  // Reads the book at `path`; a missing file is an empty book, one that does not read is an
  // error ("path: cause"), since an empty book in its place could let a refused PIN through.
  static base::Result<std::shared_ptr<FilePINBook>> Open(std::filesystem::path path);

  bool Refused(std::string_view key, std::string_view pin) override;
  // A write that fails leaves the change in force in memory; the next change writes it again.
  void Remember(std::string_view key, std::string_view pin) override;
  void Forget(std::string_view key) override;

 private:
  explicit FilePINBook(std::filesystem::path path) : path_(std::move(path)) {}
  void save(std::uint64_t seq, std::string text);

  const std::filesystem::path path_;
  // Lock order: mu_ first, never held across the write; fileMu_ only around the write.
  std::mutex mu_;
  base::Map<std::string> refused_;  // key -> digest of key and PIN
  std::uint64_t seq_ = 0;           // under mu_: the version of refused_
  std::mutex fileMu_;
  std::uint64_t written_ = 0;  // under fileMu_: the version on disk
};

}  // namespace orbalt::modem
