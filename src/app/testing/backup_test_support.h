// The panel's application with backups: a fixture data folder of every kind of data file, the
// backup folder, archives made by hand, and the staging folder as a restore leaves it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "app/backup/archive.h"
#include "app/backup/backup.h"
#include "app/datakey.h"
#include "app/testing/panel_test_support.h"
#include "base/testutil/command.h"
#include "base/testutil/process.h"
#include "platform/data_protection.h"
#include "vault/key.h"
#include "vault/line.h"

namespace orbalt::app {

namespace fs = std::filesystem;

inline constexpr const char* kBackupPassword = "пароль-копий";
inline constexpr std::int64_t kT0 = 1'790'000'000;  // 2026-09-21, an even second

using testutil::Eventually;

// Gives the file `unix` as its access and modification time.
inline void SetTime(const fs::path& p, std::int64_t unix) {
  const timespec t{static_cast<time_t>(unix), 0};
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

inline std::int64_t MTime(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mtim.tv_sec;
}

// The files below `root`, relative, in name order.
inline std::vector<std::string> FilesUnder(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path().lexically_relative(root).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One entry of an archive made by hand: a regular file, or with `link` a symlink to it.
struct RawEntry {
  std::string name;
  std::string content;
  std::string link{};
};

// A plain ZIP archive of the entries as given, names unchecked.
inline std::string RawZip(const std::vector<RawEntry>& entries) {
  utf8Names names;
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open2(
      a, &out, nullptr,
      [](archive*, void* c, const void* b, std::size_t n) -> la_ssize_t {
        static_cast<std::string*>(c)->append(static_cast<const char*>(b), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr, nullptr);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname_utf8(ae, e.name.c_str());
    archive_entry_set_perm(ae, 0644);
    archive_entry_set_mtime(ae, 1'790'000'000, 0);
    if (!e.link.empty()) {
      archive_entry_set_filetype(ae, AE_IFLNK);
      archive_entry_set_symlink(ae, e.link.c_str());
    } else {
      archive_entry_set_filetype(ae, AE_IFREG);
      archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
    }
    EXPECT_GE(archive_write_header(a, ae), ARCHIVE_WARN) << archive_error_string(a);
    if (e.link.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A WAV header of 8000 Hz, one channel, 16 bits, whose sizes are `riff` and `data`.
inline std::string WavHeader(std::uint32_t riff, std::uint32_t data) {
  auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  return "RIFF" + le32(riff) + "WAVEfmt " + le32(16) + std::string("\x01\x00\x01\x00", 4) + le32(8000) +
         le32(16000) + std::string("\x02\x00\x10\x00", 4) + "data" + le32(data);
}

class BackupFixture : public Panel {
 protected:
  // This computer's secret, which protects the data key, lies outside the data folder.
  void SetUp() override {
    Panel::SetUp();
    platform::SetMachineSecretPath(secrets / "secret");
  }
  void TearDown() override {
    Panel::TearDown();
    platform::SetMachineSecretPath(std::string(platform::kDefaultMachineSecretPath));
  }

  // The installation's data key (made for the fresh folder), then the application.
  void StartWithKey(Options opts = {}) {
    ASSERT_TRUE(OpenVault(dir.Path()));
    StartApp(std::move(opts));
    // The first administrator's password becomes the backup password in a task of its own: a
    // slow derivation on purpose, which a machine busy with a sanitizer build and a call load
    // has stretched past a minute.
    ASSERT_TRUE(Eventually([&] { return app->store()->Get().backup_key.has_value(); }, std::chrono::minutes(4)));
  }

  void SetPassword(const std::string& password = kBackupPassword) {
    auto set = app->SetBackupPassword(password);
    ASSERT_TRUE(set) << set.error().Message();
  }

  fs::path BackupsDir() { return dir / "backups"; }
  fs::path Staging() { return dir / "restore-staging"; }

  // A data file written in its at-rest form (encrypted when a key is loaded), with its time.
  fs::path PutData(const std::string& rel, const std::string& content, std::int64_t mtime = 1'790'000'000) {
    const fs::path p = dir / rel;
    EXPECT_TRUE(base::MakeDirs(p.parent_path()));
    EXPECT_TRUE(vault::WriteFileAtomic(p, content));
    SetTime(p, mtime);
    return p;
  }
  // A file written as it is.
  fs::path PutPlain(const std::string& rel, const std::string& content, std::int64_t mtime = 1'790'000'000) {
    const fs::path p = dir.Write(rel, content);
    SetTime(p, mtime);
    return p;
  }

  // The event log's recent lines that contain `part`.
  std::vector<std::string> Logged(std::string_view part) {
    std::vector<std::string> out;
    for (const auto& l : app->Recent(App::kRingKeep)) {
      if (l.text.find(part) != std::string::npos) out.push_back(l.text);
    }
    return out;
  }

  testutil::TempDir secrets;
};

}  // namespace orbalt::app
