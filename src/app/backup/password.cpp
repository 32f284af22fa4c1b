// The backup password: its derived key in the configuration, the data key's recovery copy
// under it, and old plain copies put into containers once there is one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/app.h"
#include "app/backup/backup.h"
#include "app/duties.h"
#include "base/files.h"
#include "base/random.h"
#include "base/utf8.h"
#include "vault/key.h"
#include "vault/keyfile.h"

namespace orbalt::app {

namespace fs = std::filesystem;

namespace {

// The administrator's password does not replace a backup password set on its own.
const base::Error ErrSeparateKept = base::Error::Sentinel("задан отдельный пароль резервных копий");

}  // namespace

base::Result<backupSecret> backupKey(const store::Config& cfg) {
  if (!cfg.backup_key || cfg.backup_key->key.empty()) return base::Fail(ErrNoBackupPassword);
  const auto key = vault::Unbase64(cfg.backup_key->key);
  const auto salt = vault::Unbase64(cfg.backup_key->salt);
  const std::int64_t n = cfg.backup_key->iter;
  if (!key || !salt || key->size() != vault::kKeySize || salt->size() != vault::kBackupSaltSize ||
      n < vault::kMinIterations || n > vault::kMaxIterations) {
    return base::Fail("пароль резервных копий повреждён — задайте его заново");
  }
  return backupSecret{*key, *salt, n};
}

base::Result<> App::SetBackupPassword(std::string_view password) {
  if (base::RuneCount(password) < 8) return base::Fail("пароль резервных копий — не короче 8 символов");
  return setBackupKey(password, false);
}

void App::adminBackupPassword(std::string_view password) {
  if (!vault::Enabled() || password.empty()) return;
  const store::Config cfg = store_->Get();
  if (cfg.backup_key && !cfg.backup_key->from_admin) return;
  auto set = setBackupKey(password, true);
  if (set) {
    Logf("🔑 Пароль резервных копий — пароль администратора панели");
  } else if (!set.error().Is(ErrSeparateKept)) {
    Logf("⚠ Пароль резервных копий: {}", set.error().Message());
  }
}

base::Result<> App::setBackupKey(std::string_view password, bool fromAdmin) {
  // The derivation is slow on purpose: done before the store's lock is taken.
  std::string salt(vault::kBackupSaltSize, '\0');
  base::MustRandomBytes(std::span(reinterpret_cast<std::uint8_t*>(salt.data()), salt.size()));
  const std::string key = vault::PBKDF2(password, salt, static_cast<int>(kBackupIterations), vault::kKeySize);
  const base::Time changed = now();
  auto saved = store_->Update([&](store::Config& c) -> base::Result<> {
    // A separate password set while this one was derived stays.
    if (fromAdmin && c.backup_key && !c.backup_key->from_admin) return base::Fail(ErrSeparateKept);
    c.backup_key = store::BackupKey{vault::Base64(salt), kBackupIterations, vault::Base64(key), changed, fromAdmin};
    return {};
  });
  if (!saved) return base::Fail(saved.error());
  syncRecovery();
  Resolve("backup:password", "Пароль резервных копий задан");
  tasks_.Go([this](std::stop_token stop) { encryptOldBackups(stop); });
  return {};
}

void App::syncRecovery() {
  const auto active = vault::Active();
  if (!active) return;
  auto secret = backupKey(store_->Get());
  if (!secret) return;
  if (auto set = vault::SetRecovery(dir_, *active, secret->key, secret->salt, secret->iterations); !set) {
    Logf("⚠ копия ключа данных: {}", set.error().Message());
  }
}

void App::encryptOldBackups(std::stop_token stop) {
  // One pass at a time: two would convert the same copy side by side.
  std::lock_guard g(encryptOldMu_);
  const store::Config cfg = store_->Get();
  auto secret = backupKey(cfg);
  if (!secret) return;
  const fs::path dir = backupDir(cfg);
  int converted = 0;
  for (const BackupInfo& b : listBackups(dir)) {
    if (stop.stop_requested()) break;
    if (b.encrypted) continue;
    const fs::path source = dir / b.name;
    const std::string name = b.name.substr(0, b.name.size() - 4) + ".orbk";
    auto done = [&]() -> base::Result<> {
      base::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
      if (!in.Valid()) return base::Fail(base::SysError("open " + source.string()));
      struct stat st{};
      if (::fstat(in.Get(), &st) != 0) return base::Fail(base::SysError("stat " + source.string()));
      auto tmp = writeContainer(dir / name, *secret, [&](base::Writer& sink) -> base::Result<> {
        std::vector<std::uint8_t> buf(64 * 1024);
        for (;;) {
          const ssize_t n = ::read(in.Get(), buf.data(), buf.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return base::Fail(base::SysError("read " + source.string()));
          if (n == 0) return {};
          if (auto put = sink.Write(std::span(buf.data(), static_cast<std::size_t>(n))); !put) {
            return base::Fail(put.error());
          }
        }
      });
      if (!tmp) return base::Fail(tmp.error());
      // The copy keeps the time it was made.
      const timespec times[2] = {st.st_mtim, st.st_mtim};
      (void)::utimensat(AT_FDCWD, tmp->c_str(), times, 0);
      // A copy of that name already there stays: the converted one takes a free name.
      auto placed = placeBackup(*tmp, dir, name);
      if (!placed) {
        std::error_code ec;
        fs::remove(*tmp, ec);
        return base::Fail(placed.error());
      }
      return {};
    }();
    if (!done) {
      Logf("⚠ шифрование копии {}: {}", b.name, done.error().Message());
      continue;
    }
    std::error_code ec;
    fs::remove(source, ec);
    ++converted;
  }
  if (converted > 0) Logf("🔒 Зашифровано старых резервных копий: {}", converted);
}

}  // namespace orbalt::app
