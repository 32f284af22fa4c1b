/*
 * Makes backups through the app and reads the results back, with the program's own readers and
 * with a Python script that shares no code with them. A test prepares the configuration, starts
 * the app, sets the password and puts data into the folder before it calls Backup; the password
 * has to come before the copy, or there is no key to write with. Further tests cover simultaneous
 * copies, a write that fails midway, a shortened container, retention and a very large archive.
 * The last one checks the sorting of paths into kinds.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/testing/backup_test_support.h"
#include "app/duties.h"
#include "base/random.h"
#include "vault/keyfile.h"

namespace orbalt::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Backups on, so that start raises the password alert; the daily copy never comes due while
// a test runs (its time is far from any wall clock a test sets).
store::Config BackupConfig(bool recordings = false, std::int64_t keep = 14) {
  store::Config cfg = SavableConfig();
  cfg.network.ui_remote = true;
  cfg.backup.enabled = false;
  cfg.backup.recordings = recordings;
  cfg.backup.keep = keep;
  return cfg;
}

// Random bytes do not shrink under Deflate, so the size given here is close to the size that
// reaches the disk. Repeated text would pack into almost nothing and miss the limits the tests aim
// at.
std::string Incompressible(std::size_t n) {
  std::string s(n, '\0');
  base::MustRandomBytes(std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
  return s;
}

class Backups : public BackupFixture {};

// What a backup holds, read by Python's own ZIP reader in the C locale after the container was
// opened with an independent implementation: every kind in its plaintext, in the content order,
// with the files' times, recordings stored with their header's sizes set right, nothing else.
TEST_F(Backups, AnOutsideReaderFindsThePlaintextOfEveryKind) {
  Prepare(BackupConfig(true));
  StartWithKey();
  SetPassword();
  // A key that is not the app's. The second line of the call file below is sealed with it and
  // cannot be opened, so the expected plaintext holds only the first and third lines.
  const vault::Key other = vault::RandomKey();
  const std::string contacts = R"([{"id":"a1","name":"Анна"}])";
  PutData("contacts.json", contacts, kT0);
  PutPlain("cdr/2026-11.jsonl",
           vault::SealLine(R"({"n":1})") + "\n" + other.SealLine(R"({"n":2})") + "\n" + R"({"n":3})" + "\n", kT0 + 2);
  PutPlain("cdr/2026-10.jsonl.tmp", "x");
  // This header is already right: 4 bytes of sound and 36 more make 40. The sound must come out
  // unchanged.
  const std::string sound = WavHeader(40, 4) + "abcd";
  PutPlain("sounds/hello.wav", sound, kT0 + 4);
  const std::string pcm(1000, '\x11');
  // Both sizes are zero, as in a recording whose header was not completed. The archive must hold
  // 1036 and 1000, that is 36 + 1000 and the 1000 bytes of sound.
  PutData("recordings/2026-11-01/call.wav", WavHeader(0, 0) + pcm, kT0 + 6);
  PutData("files/a1/Договор №1.pdf", "%PDF-1.4 договор", kT0 + 8);
  // This file, the .tmp one above and the two below are absent from the expected list, so the
  // check fails if any of them gets into the archive.
  PutData("files/a1/upload.part", "x");
  PutPlain("tmp/leftover", "x");
  PutPlain("logs/extra.log", "x");

  auto made = app->Backup();
  ASSERT_TRUE(made) << made.error().Message();

  struct Want {
    std::string name;
    int method;
    std::string plain;
    std::int64_t mtime;
  };
  // Listed in the order the archive must have, which is not alphabetical: recordings come last.
  // Method 8 is Deflate and 0 is Stored, used for the .wav files.
  const std::vector<Want> want = {
      {"config.json", 8, vault::ReadFile(dir / "config.json").value(), MTime(dir / "config.json")},
      {"contacts.json", 8, contacts, kT0},
      {"orgs.json", 8, vault::ReadFile(dir / "orgs.json").value(), MTime(dir / "orgs.json")},
      {"cdr/2026-11.jsonl", 8, "{\"n\":1}\n{\"n\":3}\n", kT0 + 2},
      {"sounds/hello.wav", 0, sound, kT0 + 4},
      {"files/a1/Договор №1.pdf", 8, "%PDF-1.4 договор", kT0 + 8},
      {"recordings/2026-11-01/call.wav", 0, WavHeader(1036, 1000) + pcm, kT0 + 6},
  };
  nlohmann::json check;
  check["password"] = base::Hex(std::string_view(kBackupPassword));
  check["backup"] = (BackupsDir() / *made).string();
  for (std::size_t i = 0; i < want.size(); ++i) {
    const std::string plain = "plain-" + std::to_string(i);
    // The expected contents go into files named by number, which keeps the Cyrillic entry names
    // out of the file system paths the script opens. They are written after the backup was made
    // and so cannot be part of it.
    dir.Write("check/" + plain, want[i].plain);
    check["entries"].push_back(
        {{"name", want[i].name}, {"method", want[i].method}, {"mtime", want[i].mtime}, {"plain", plain}});
  }
  dir.Write("check/check.json", check.dump());
  const auto script = testutil::SourceDir() / "src/app/backup/testdata/backup_check.py";
  // Error output is joined to the normal output, so when the script breaks, its message appears in
  // the failed comparison.
  EXPECT_EQ(testutil::RunCommand("LC_ALL=C /usr/bin/python3 '" + script.string() + "' '" + (dir / "check").string() +
                                 "' 2>&1"),
            "ok\n");
}

TEST_F(Backups, TwoInOneMinuteBothFinishAndLeaveOneCopy) {
  Prepare(BackupConfig());
  StartApp();
  SetPassword();
  // Random data keeps both writers busy for a while, which makes it likelier that they overlap.
  PutData("contacts.json", Incompressible(300 << 10));
  // Declared outside the block below, at whose end both threads are joined. Reading the results
  // after it is therefore free of a race.
  base::Result<std::string> a, b;
  {
    std::jthread first([&] { a = app->Backup(); });
    std::jthread second([&] { b = app->Backup(); });
  }
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(*a, *b);
  // Both calls return the same name, and the second rename replaces the first file. One file in
  // the list also means that neither temporary file stayed.
  EXPECT_THAT(FilesUnder(BackupsDir()), ElementsAre(*a));
  const auto secret = backupKey(app->store()->Get()).value();
  // The copy that remains must be whole, not a mixture of the two writers' bytes.
  EXPECT_TRUE(verifyBackup(BackupsDir() / *a, secret.key));
}

// A disk that fills up while a copy is written: the copy fails and leaves nothing behind.
TEST_F(Backups, AFullDiskLeavesNothing) {
  Prepare(BackupConfig());
  StartApp();
  SetPassword();
  // Two megabytes of random data against a file size limit of one, so the write is sure to fail
  // midway.
  PutData("contacts.json", Incompressible(2 << 20));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default this signal ends the process. Ignored, it lets the write fail with an error, which
  // is what the backup has to handle.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The hard one stays, so the old limit can be put back without
  // privileges.
  const rlimit small{1 << 20, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto made = app->Backup();
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  // Asserted only after the limit and the signal are restored: a failed ASSERT leaves the test at
  // once, and the tests after it would run under the small limit.
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().Message(), ::testing::HasSubstr("File too large"));
  EXPECT_THAT(FilesUnder(BackupsDir()), IsEmpty());
}

TEST_F(Backups, ACutContainerFailsVerification) {
  Prepare(BackupConfig());
  StartApp();
  SetPassword();
  PutData("contacts.json", Incompressible(200 << 10));
  auto made = app->Backup();
  ASSERT_TRUE(made) << made.error().Message();
  const fs::path p = BackupsDir() / *made;
  const auto secret = backupKey(app->store()->Get()).value();
  // The untouched copy must pass first, which shows that the cut below is what makes the second
  // check fail.
  ASSERT_TRUE(verifyBackup(p, secret.key));
  fs::resize_file(p, fs::file_size(p) - 100);
  auto checked = verifyBackup(p, secret.key);
  ASSERT_FALSE(checked);
  // The exact text proves that the missing end was noticed as such, before the archive inside was
  // tried.
  EXPECT_EQ(checked.error().Message(), "копия записана не полностью");
}

TEST_F(Backups, WithoutAPasswordNoCopyIsMade) {
  Prepare(BackupConfig());
  StartApp();
  auto made = app->Backup();
  ASSERT_FALSE(made);
  // The kind of error matters as well as the failure: the panel answers 400 for this one and 500
  // for others.
  EXPECT_TRUE(made.error().Is(ErrNoBackupPassword));
  EXPECT_THAT(FilesUnder(BackupsDir()), IsEmpty());
}

// Retention keeps the newest regular copies; an uploaded copy whose name begins like a regular
// one counts among them, safety copies and other names stay.
TEST_F(Backups, Retention) {
  // regular is the number of dated copies put in the folder before the backup, and gone lists
  // those that must be missing after it.
  struct Case {
    std::int64_t keep;
    int regular;
    std::vector<std::string> gone;
  };
  // The uploaded copy and the new one count too. With keep 3 there are 5 + 2 = 7: the new one, the
  // fifth and the uploaded one stay, and four go. A keep of 0 means 14, so of 15 + 2 = 17 the
  // oldest three go.
  const std::vector<Case> cases = {
      {3, 5, {"orbalt-2026-01-01_0300.orbk", "orbalt-2026-01-02_0300.orbk", "orbalt-2026-01-03_0300.orbk",
              "orbalt-2026-01-04_0300.orbk"}},
      {0, 15, {"orbalt-2026-01-01_0300.orbk", "orbalt-2026-01-02_0300.orbk", "orbalt-2026-01-03_0300.orbk"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    Prepare(BackupConfig(false, c.keep));
    StartApp();
    SetPassword();
    std::vector<std::string> before;
    for (int d = 1; d <= c.regular; ++d) {
      const std::string name = fmt::format("orbalt-2026-01-{:02}_0300.orbk", d);
      // One day apart by modification time, which is what retention sorts by. The content need not
      // be a real container, because retention does not open the copies.
      PutPlain("backups/" + name, "x", kT0 + d * 86400);
      before.push_back(name);
    }
    for (const char* name : {"before-restore-2026-01-01_030000.orbk", "before-import-2026-01-01_030000.orbk",
                             "before-cleanup-2026-01-01_030000.orbk", "мой.orbk"}) {
      // Older than all the regular copies, so nothing but their names can save them from being
      // removed.
      PutPlain(std::string("backups/") + name, "x", kT0);
      before.push_back(name);
    }
    // An hour after the fourth copy, which puts it between the fourth and the fifth.
    PutPlain("backups/orbalt-загружена.orbk", "x", kT0 + 4 * 86400 + 3600);
    before.push_back("orbalt-загружена.orbk");
    auto made = app->Backup();
    ASSERT_TRUE(made) << made.error().Message();
    std::vector<std::string> want{*made};
    for (const auto& name : before) {
      if (std::find(c.gone.begin(), c.gone.end(), name) == c.gone.end()) want.push_back(name);
    }
    // Sorted by name to match the order in which FilesUnder gives the files.
    std::sort(want.begin(), want.end());
    // Closed, the application has waited for every task it started (the conversion of old plain
    // copies that setting the password starts among them).
    app->Close();
    app.reset();
    EXPECT_EQ(FilesUnder(BackupsDir()), want);
    // The next case counts from an empty folder again.
    fs::remove_all(BackupsDir());
  }
}

// An archive of more than 65,535 files reads back in Python and here: ZIP64 where it is needed.
TEST_F(Backups, SlowMoreThan65535Files) {
  Prepare(BackupConfig());
  StartApp();
  SetPassword();
  // Just above 65,535, the largest number the 16-bit entry count of a plain ZIP can hold.
  constexpr int kFiles = 65'600;
  // Spread over folders of a thousand files, n00000 to n00065, the last with 600.
  for (int i = 0; i < kFiles; ++i) dir.Write(fmt::format("notes/n{:05}/{}.json", i / 1000, i), "{}");
  auto made = app->Backup();
  ASSERT_TRUE(made) << made.error().Message();
  auto opened = openBackup(BackupsDir() / *made, kBackupPassword);
  ASSERT_TRUE(opened) << opened.error().Message();
  int n = 0, notes = 0;
  for (;;) {
    // An error and the end of the archive are different results: the first fails the test, and an
    // empty value ends the loop.
    auto e = (*opened)->zip().Next();
    ASSERT_TRUE(e) << e.error().Message();
    if (!*e) break;
    ++n;
    if ((**e).name.starts_with("notes/n")) ++notes;
  }
  EXPECT_EQ(notes, kFiles);

  nlohmann::json check;
  check["password"] = base::Hex(std::string_view(kBackupPassword));
  check["backup"] = (BackupsDir() / *made).string();
  // The count includes the configuration and other files beside the notes, so the script checks
  // against the same total that the program's own reader found.
  check["count"] = n;
  dir.Write("check/check.json", check.dump());
  const auto script = testutil::SourceDir() / "src/app/backup/testdata/backup_check.py";
  EXPECT_EQ(testutil::RunCommand("LC_ALL=C /usr/bin/python3 '" + script.string() + "' '" + (dir / "check").string() +
                                 "' 2>&1"),
            "ok\n");
}

TEST(DataKind, ByPath) {
  // The rows sit at the borders of the rules: both separators, a .jsonl under sounds that stays
  // plain, a name ending in .log.txt that is not lines, and a folder that merely begins like
  // sounds.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sounds/a.wav", "plain"},          {"sounds\\b.jsonl", "plain"},   {"cdr/2026-11.jsonl", "lines"},
      {"chat\\d-1-2.jsonl", "lines"},     {"logs/orbalt.log", "lines"},   {"config.json", "file"},
      {"recordings/d/a.wav", "file"},     {"files/x/a.log.txt", "file"},  {"soundsx/a.wav", "file"},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(dataKind(path), kind) << path;
}

}  // namespace
}  // namespace orbalt::app
