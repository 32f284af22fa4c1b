/*
 * Exercises the data-file functions in a real temporary folder, with an active key and without
 * one. Tests write through the vault calls and look at the raw bytes, or put prepared bytes on
 * disk and read them back, so the stored form and the plaintext view are checked apart. Stream
 * sizes sit around the 65536-byte chunk limit. The atomic-write tests swap system calls in
 * AtomicWriteOps to watch or fail one step.
 */
#include "vault/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/testutil/temp_dir.h"
#include "vault/detail.h"
#include "vault/stream.h"
#include "vault/testing/test_support.h"

namespace orbalt::vault {
namespace {

namespace fs = std::filesystem;
using test::Pattern;
using test::Span;

// The base supplies `key`, which is also the active key, so a test can seal bytes itself and have
// the file functions open them.
class FilesWithKey : public test::WithActiveKey {
 protected:
  testutil::TempDir tmp;
};
class FilesWithoutKey : public test::WithoutKey {
 protected:
  testutil::TempDir tmp;
};

// Goes round the vault layer, so an encrypted file shows up as its sealed bytes.
std::string OnDisk(const fs::path& p) { return base::ReadWholeFile(p).value(); }

std::vector<std::string> SortedNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order.
  std::ranges::sort(names);
  return names;
}

// Writes `plain` through Create in uneven pieces and closes it.
void CreateWith(const fs::path& p, const std::string& plain) {
  auto w = Create(p).value();
  // The step does not divide 65536, so in a long input the third piece, from byte 60000, crosses a
  // chunk limit. Empty input makes no Write at all. A failed ASSERT leaves only this helper; the
  // calling test goes on.
  for (std::size_t off = 0; off < plain.size(); off += 30000) {
    ASSERT_TRUE(w->Write(std::string_view(plain).substr(off, 30000)));
  }
  ASSERT_TRUE(w->Close());
}

TEST_F(FilesWithoutKey, WriteAndReadPlainFiles) {
  const auto p = tmp / "config.json";
  ASSERT_TRUE(WriteFileAtomic(p, "{\"version\":4}"));
  EXPECT_EQ(OnDisk(p), "{\"version\":4}");
  EXPECT_EQ(ReadFile(p).value(), "{\"version\":4}");
  EXPECT_FALSE(IsEncrypted(p));
  EXPECT_EQ(Size(p).value(), 13);

  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, base::kFileMode);

  const auto rec = tmp / "rec.wav";
  CreateWith(rec, "RIFF....WAVE");
  EXPECT_EQ(OnDisk(rec), "RIFF....WAVE");
  ASSERT_EQ(::stat(rec.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, base::kFileMode);
}

TEST_F(FilesWithoutKey, RefuseStreamsWithoutTheKey) {
  const auto p = tmp.Write("tickets.json", RandomKey().Encrypt("[]"));
  for (auto err : {ReadFile(p).error(), Open(p).error()}) {
    EXPECT_TRUE(err.Is(ErrNoKey));
    EXPECT_EQ(err.Message(), "данные зашифрованы, а ключ не загружен");  // not wrapped
  }
  EXPECT_TRUE(IsEncrypted(p));
  EXPECT_EQ(Size(p).value(), 2);  // sizes need no key
}

TEST_F(FilesWithKey, WriteStreamsAndReadThemBack) {
  const auto p = tmp / "config.json";
  ASSERT_TRUE(WriteFileAtomic(p, "{\"version\":4}"));
  const std::string disk = OnDisk(p);
  EXPECT_TRUE(IsStream(disk));
  EXPECT_TRUE(IsEncrypted(p));
  // Header, content and one tag: 45 bytes.
  EXPECT_EQ(disk.size(), 16u + 13u + 16u);
  EXPECT_EQ(key.Decrypt(disk).value(), "{\"version\":4}");
  EXPECT_EQ(ReadFile(p).value(), "{\"version\":4}");
  EXPECT_EQ(Size(p).value(), 13);
}

TEST_F(FilesWithKey, ReadPlainFilesAsTheyAre) {
  for (std::string_view content : {"{\"version\":4}", "short", "", "oRLTv1s"}) {
    const auto p = tmp.Write("plain", content);
    EXPECT_EQ(ReadFile(p).value(), content);
    auto f = Open(p).value();
    EXPECT_EQ(f->Size(), static_cast<std::int64_t>(content.size()));
    // One byte more than the content, so the read comes up short and must report the end along
    // with the bytes; for the empty file it asks for 1 and gets 0.
    std::string buf(content.size() + 1, '\0');
    auto got = f->ReadAt(Span(buf), 0);
    EXPECT_EQ(buf.substr(0, got.n), content);
    EXPECT_TRUE(got.Eof());
    EXPECT_FALSE(f->Cut());
    EXPECT_TRUE(f->Close());
  }
}

TEST_F(FilesWithKey, WrapDecryptionFailuresWithThePath) {
  std::string damaged = key.Encrypt("[]");
  // One flipped bit makes authentication fail, just as a foreign key does, so both cases share one
  // message.
  damaged.back() ^= 1;
  const auto bad = tmp.Write("bad.json", damaged);
  const auto foreign = tmp.Write("foreign.json", RandomKey().Encrypt("[]"));
  for (const auto& p : {bad, foreign}) {
    for (auto err : {ReadFile(p).error(), Open(p).error()}) {
      EXPECT_TRUE(err.Is(ErrCorrupt));
      EXPECT_EQ(err.Message(), p.string() + ": файл повреждён или зашифрован другим ключом");
    }
  }
  auto missing = ReadFile(tmp / "none");
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));
  EXPECT_TRUE(Open(tmp / "none").error().Is(base::ErrNotExist));
  EXPECT_TRUE(Size(tmp / "none").error().Is(base::ErrNotExist));
  EXPECT_FALSE(IsEncrypted(tmp / "none"));
}

TEST_F(FilesWithKey, CreateAndOpenStreamsOfEverySize) {
  // Around one chunk, exactly two, and 200000 = 3 × 65536 + 3392.
  for (std::size_t n : {0u, 1u, 65535u, 65536u, 65537u, 131072u, 200000u}) {
    SCOPED_TRACE(n);
    const std::string plain = Pattern(n, static_cast<std::uint32_t>(n));
    const auto p = tmp / "rec.wav";
    CreateWith(p, plain);
    // For 65537 bytes: a header of 16, two tags of 16 and the plaintext make 65585.
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(p)), StreamSize(static_cast<std::int64_t>(n)));
    EXPECT_EQ(Size(p).value(), static_cast<std::int64_t>(n));
    auto f = Open(p).value();
    EXPECT_EQ(f->Size(), static_cast<std::int64_t>(n));
    EXPECT_FALSE(f->Cut());
    std::string all;
    std::string buf(40000, '\0');
    for (;;) {
      auto got = f->Read(Span(buf));
      // Appended before the error check, because a read may return its last bytes together with
      // the end.
      all.append(buf, 0, got.n);
      if (got.err) break;
    }
    EXPECT_EQ(all, plain);
    if (n > 65540) {
      // Takes six bytes from the first chunk and four from the second; 65537 bytes would be too
      // short for this, hence the limit on n.
      ASSERT_EQ(f->Seek(65530, 0).value(), 65530);
      std::string across(10, '\0');
      EXPECT_EQ(f->Read(Span(across)).n, 10u);
      EXPECT_EQ(across, plain.substr(65530, 10));
    }
    EXPECT_TRUE(f->Close());
    EXPECT_EQ(ReadFile(p).value(), plain);
  }
}

TEST_F(FilesWithKey, SizesOfCutStreamsFollowTheFileSize) {
  const std::string stream = key.Encrypt(Pattern(3 * 65536 + 500));
  const std::int64_t whole2 = 16 + 2 * kChunkSealed;
  // Size knows only the length: for whole2 + 10 it takes off the header and three tags and gives
  // 131066, less than the two chunks the reader opens.
  struct Case {
    std::int64_t file_size;
    std::int64_t size;  // by the rule; the reader sees 2 × 65536 in each case
  } cases[] = {
      {whole2, 2 * 65536},
      {whole2 + 10, 2 * 65536 + 10 - 16},
      {whole2 + 1000, 2 * 65536 + 1000 - 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_size);
    const auto p = tmp.Write("cut.wav", stream.substr(0, static_cast<std::size_t>(c.file_size)));
    EXPECT_EQ(Size(p).value(), c.size);
    auto f = Open(p).value();
    EXPECT_TRUE(f->Cut());
    EXPECT_EQ(f->Size(), 2 * 65536);
    auto whole = ReadFile(p);
    // ReadFile returns no partial content, though Open serves the first 131072 bytes of the same
    // file.
    ASSERT_FALSE(whole);
    EXPECT_TRUE(whole.error().Is(ErrCorrupt));
  }
  // A signature with no room for a stream: size 0, and reading refuses it.
  for (std::size_t n : {8u, 16u, 17u, 31u}) {
    // Even an empty plaintext takes 32 bytes, header and tag, so 31 is one short.
    const auto p = tmp.Write("tiny", stream.substr(0, n));
    EXPECT_EQ(Size(p).value(), 0) << n;
    EXPECT_TRUE(ReadFile(p).error().Is(ErrCorrupt)) << n;
  }
}

TEST_F(FilesWithKey, CreateReportsTheFileFailures) {
  // A full disk: the header cannot be written.
  auto full = Create("/dev/full");
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().Message().find("/dev/full"), std::string::npos);
  // A folder where the file should be.
  fs::create_directory(tmp / "dir");
  EXPECT_FALSE(Create(tmp / "dir"));
  EXPECT_FALSE(Open(tmp / "dir"));
  EXPECT_FALSE(ReadFile(tmp / "dir"));
}

TEST_F(FilesWithoutKey, PlainCreateReportsWriteFailures) {
  // Without a key nothing is written on creation, so /dev/full opens and the first Write fails.
  // Close still succeeds, and a Write after it is refused.
  auto w = Create("/dev/full").value();
  EXPECT_FALSE(w->Write("x"));
  EXPECT_TRUE(w->Close());
  EXPECT_FALSE(w->Write("x"));
}

TEST_F(FilesWithoutKey, PlainFileSeeksAndReads) {
  const auto p = tmp.Write("notes.json", "0123456789");
  auto f = Open(p).value();
  // 10 - 3 = 7, which leaves three bytes for the five-byte buffer; the next read has only the end
  // to report.
  EXPECT_EQ(f->Seek(-3, 2).value(), 7);
  std::string buf(5, '\0');
  auto got = f->Read(Span(buf));
  EXPECT_EQ(buf.substr(0, got.n), "789");
  EXPECT_TRUE(f->Read(Span(buf)).Eof());
  EXPECT_EQ(f->Seek(2, 0).value(), 2);
  EXPECT_EQ(f->Seek(1, 1).value(), 3);
  EXPECT_FALSE(f->Seek(-1, 0));
  EXPECT_TRUE(f->Close());
}

TEST_F(FilesWithoutKey, AtomicWriteUsesATemporaryNameBesideTheTarget) {
  // Static, so the lambda reaches it without a capture; a capturing lambda would not convert to
  // the plain function pointer that the unary plus makes.
  static fs::path seen;
  static const auto capture = +[](const char* from, const char* to) {
    seen = from;
    return ::rename(from, to);
  };
  detail::AtomicWriteOps ops = detail::DefaultAtomicWriteOps();
  ops.rename = capture;
  const auto p = tmp / "config.json";
  ASSERT_TRUE(detail::WriteAtomic(p, "new", ops));
  EXPECT_EQ(seen.parent_path(), tmp.Path());
  // "config.json", a dot, random digits, ".tmp".
  const std::string file_name = seen.filename().string();
  std::string_view name = file_name;
  ASSERT_TRUE(name.starts_with("config.json.") && name.ends_with(".tmp")) << name;
  // 12 is the length of "config.json." and 4 that of ".tmp"; the ASSERT comes first so that the
  // name holds both.
  name = name.substr(12, name.size() - 12 - 4);
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find_first_not_of("0123456789"), std::string_view::npos) << name;
  EXPECT_EQ(OnDisk(p), "new");
  EXPECT_EQ(SortedNames(tmp.Path()), std::vector<std::string>{"config.json"});
}

TEST_F(FilesWithoutKey, FailedAtomicWriteKeepsTheOldContent) {
  // Sets errno as the real call would, since the reported text comes from it.
  const auto fail_write = +[](int, const void*, std::size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  const auto fail_sync = +[](int) {
    errno = EIO;
    return -1;
  };
  const auto fail_rename = +[](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  // Each case fails one step and keeps the other two real. Old content surviving a failed flush
  // shows that the flush comes before the rename.
  struct Case {
    const char* name;
    detail::AtomicWriteOps ops;
    const char* message;
  } cases[] = {
      {"write", {fail_write, ::fsync, ::rename}, "No space left on device"},
      {"flush", {::write, fail_sync, ::rename}, "Input/output error"},
      {"rename", {::write, ::fsync, fail_rename}, "Invalid cross-device link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = tmp.Write("config.json", "old");
    auto r = detail::WriteAtomic(p, "new content", c.ops);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.message), std::string::npos) << r.error().Message();
    EXPECT_EQ(OnDisk(p), "old");
    EXPECT_EQ(SortedNames(tmp.Path()), std::vector<std::string>{"config.json"});
  }
}

TEST_F(FilesWithKey, AtomicWriteOverAFolderFailsCleanly) {
  // A file cannot be renamed over a folder, and the failed attempt must leave no temporary file
  // behind.
  fs::create_directories(tmp / "config.json" / "inside");
  ASSERT_FALSE(WriteFileAtomic(tmp / "config.json", "{}"));
  EXPECT_TRUE(fs::is_directory(tmp / "config.json" / "inside"));
  EXPECT_EQ(SortedNames(tmp.Path()), std::vector<std::string>{"config.json"});
  // A folder that does not exist: nothing to create the temporary file in.
  EXPECT_TRUE(WriteFileAtomic(tmp / "none" / "x.json", "{}").error().Is(base::ErrNotExist));
}

}  // namespace
}  // namespace orbalt::vault
