#include "vault/convert.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/testutil/temp_dir.h"
#include "vault/file.h"
#include "vault/line.h"
#include "vault/stream.h"
#include "vault/testing/test_support.h"

namespace orbalt::vault {
namespace {

namespace fs = std::filesystem;

constexpr struct timespec kOld = {1600000000, 123456789};

void SetOldTime(const fs::path& p) {
  const struct timespec times[2] = {kOld, kOld};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

bool HasOldTime(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && st.st_mtim.tv_sec == kOld.tv_sec &&
         st.st_mtim.tv_nsec == kOld.tv_nsec;
}

using test::Inode;

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

using test::Read;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// The plain text of every line of a line file, as the logs read it.
std::vector<std::string> OpenLines(const fs::path& p) {
  std::vector<std::string> out;
  for (auto l : Lines(Read(p))) {
    if (l.ends_with('\r')) l.pop_back();
    auto plain = OpenLine(l);
    out.push_back(plain ? *plain : "<damaged>");
  }
  return out;
}

// A write-closer in memory that remembers whether it was closed.
class Sink : public base::WriteCloser {
 public:
  using base::Writer::Write;
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    ++writes;
    text.append(reinterpret_cast<const char*>(data.data()), data.size());
    return data.size();
  }
  base::Result<> Close() override {
    closed = true;
    return {};
  }
  std::string text;
  int writes = 0;
  bool closed = false;
};

class Convert : public test::WithActiveKey {
 protected:
  testutil::TempDir tmp;
};
using ConvertWithoutKey = test::WithoutKey;

TEST_F(Convert, EncryptFileTurnsPlainIntoStreamKeepingItsTime) {
  for (std::size_t n : {0u, 5u, 65536u, 200000u}) {
    SCOPED_TRACE(n);
    const std::string plain = test::Pattern(n, 3);
    const fs::path p = tmp.Write("doc.json", plain);
    SetOldTime(p);
    auto got = EncryptFile(p);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(*got);
    EXPECT_TRUE(IsEncrypted(p));
    EXPECT_EQ(fs::file_size(p), static_cast<std::uintmax_t>(StreamSize(n)));
    EXPECT_EQ(ReadFile(p).value(), plain);
    EXPECT_TRUE(HasOldTime(p));
    EXPECT_EQ(Names(tmp.Path()), std::set<std::string>{"doc.json"});

    const std::string stream = Read(p);
    EXPECT_FALSE(EncryptFile(p).value()) << "an encrypted file is left alone";
    EXPECT_EQ(Read(p), stream);
  }
  auto missing = EncryptFile(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));
}

TEST_F(Convert, EncryptFileThatCannotBeWrittenLeavesTheSource) {
  const std::string plain = test::Pattern(300000, 4);
  const fs::path p = tmp.Write("rec.wav", plain);
  // The disk "fills" after 100 KB: writes past the limit fail with EFBIG.
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 100000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto got = EncryptFile(p);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(got);
  EXPECT_EQ(Read(p), plain);
  EXPECT_EQ(Names(tmp.Path()), std::set<std::string>{"rec.wav"});
}

TEST_F(ConvertWithoutKey, NothingIsConvertedWithoutAKey) {
  testutil::TempDir tmp;
  const fs::path doc = tmp.Write("doc.json", "{}");
  const fs::path log = tmp.Write("log.jsonl", "a\n\nb\n");
  EXPECT_FALSE(EncryptFile(doc).value());
  EXPECT_FALSE(EncryptLines(log).value());
  EXPECT_FALSE(RepairFile(doc).value());
  EXPECT_EQ(Read(doc), "{}");
  EXPECT_EQ(Read(log), "a\n\nb\n");
}

TEST_F(Convert, FolderIsEncryptedInPlaceWhileItIsRead) {
  std::vector<std::pair<fs::path, std::string>> docs;
  for (std::size_t n : {0u, 17u, 65536u, 140000u, 400000u}) {
    const std::string content = test::Pattern(n, static_cast<std::uint32_t>(n));
    docs.emplace_back(tmp.Write("doc-" + std::to_string(n), content), content);
  }
  const std::vector<std::string> entries = {"{\"n\":1}", "звонок", "{\"n\":3}"};
  const fs::path log = tmp.Write("cdr/2024-05.jsonl", entries[0] + "\r\n" + SealLine(entries[1]) +
                                                          "\n" + entries[2] + "\n");
  // A reader that opened a file before the conversion keeps reading its plain form.
  auto early = Open(docs.back().first).value();

  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, passes{0};
  std::jthread reader([&] {
    do {
      for (const auto& [p, want] : docs) {
        auto got = ReadFile(p);
        if (!got || *got != want) ++bad;
      }
      if (OpenLines(log) != entries) ++bad;
      ++passes;
    } while (!done.load());
  });
  for (const auto& [p, want] : docs) ASSERT_TRUE(EncryptFile(p).value());
  ASSERT_TRUE(EncryptLines(log).value());
  done = true;
  reader.join();

  EXPECT_EQ(bad.load(), 0) << "in " << passes.load() << " passes";
  for (const auto& [p, want] : docs) {
    EXPECT_TRUE(IsEncrypted(p));
    EXPECT_EQ(ReadFile(p).value(), want);
  }
  for (const auto& l : Lines(Read(log))) EXPECT_TRUE(IsSealedLine(l)) << l;
  EXPECT_EQ(OpenLines(log), entries);

  std::string old(docs.back().second.size(), '\0');
  EXPECT_EQ(early->ReadAt(test::Span(old), 0).n, old.size());
  EXPECT_EQ(old, docs.back().second);
}

TEST_F(Convert, EncryptLinesSealsPlainLinesOnly) {
  const std::string sealed = SealLine("уже");
  const fs::path p = tmp.Write("sms.jsonl", "a\n" + sealed + "\n\nb\r\n");
  SetOldTime(p);
  ASSERT_TRUE(EncryptLines(p).value());
  EXPECT_TRUE(HasOldTime(p));
  const auto lines = Lines(Read(p));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Read(p).back(), '\n');
  EXPECT_EQ(key.OpenLine(lines[0]).value(), "a");
  EXPECT_EQ(lines[1], sealed);
  EXPECT_EQ(key.OpenLine(lines[2]).value(), "b");
  EXPECT_FALSE(IsEncrypted(p)) << "a line file is not a stream";

  // Every line sealed already: the file, its CRs and its empty lines stay as they are.
  const std::string all = sealed + "\r\n\n" + sealed;
  const fs::path q = tmp.Write("done.jsonl", all);
  const ino_t before = Inode(q);
  EXPECT_FALSE(EncryptLines(q).value());
  EXPECT_EQ(Inode(q), before);
  EXPECT_EQ(Read(q), all);

  fs::create_directory(tmp / "folder");
  EXPECT_FALSE(EncryptLines(tmp / "folder"));
}

TEST_F(Convert, DecryptLinesWritesEveryLineThatOpens) {
  const std::string foreign = RandomKey().SealLine("чужой");
  const fs::path p = tmp.Write("chat.jsonl", "plain\r\n" + SealLine("sealed ☎") + "\n" + foreign +
                                                 "\n\n~broken\n" + SealLine("last"));
  base::BufferWriter out;
  ASSERT_TRUE(DecryptLines(p, out));
  EXPECT_EQ(out.Buffer(), "plain\nsealed ☎\n\nlast\n");

  test::FailingWriter failing(1);
  auto got = DecryptLines(p, failing);
  ASSERT_FALSE(got) << "a truncated copy is not a success";
  EXPECT_EQ(got.error().Message(), "диск переполнен");
  EXPECT_EQ(failing.written, "plain\n");

  base::BufferWriter none;
  EXPECT_TRUE(DecryptLines(tmp / "missing", none).error().Is(base::ErrNotExist));
}

TEST_F(Convert, DecryptLinesRefusesAnOverlongLine) {
  const std::string tail = "\n" + SealLine("после");
  for (std::size_t len : {kMaxLine - 1, kMaxLine}) {
    SCOPED_TRACE(len);
    const fs::path p = tmp.Write("big.jsonl", "first\n" + std::string(len, 'x') + tail);
    base::BufferWriter out;
    auto got = DecryptLines(p, out);
    if (len < kMaxLine) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(out.Buffer().size(), 6 + len + 1 + std::string("после\n").size());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), p.string() + ": строка длиннее 16 МиБ");
      EXPECT_EQ(out.Buffer(), "first\n");
    }
  }
}

TEST_F(ConvertWithoutKey, DecryptLinesWithoutKeyPassesPlainLines) {
  testutil::TempDir tmp;
  const fs::path p = tmp.Write("a.jsonl", "one\n" + RandomKey().SealLine("x") + "\ntwo");
  base::BufferWriter out;
  ASSERT_TRUE(DecryptLines(p, out));
  EXPECT_EQ(out.Buffer(), "one\ntwo\n");
}

class Repair : public Convert {
 protected:
  // A stream of `plain` cut after `whole` chunks, with `extra` bytes of the next one.
  fs::path WriteCut(const std::string& plain, std::int64_t whole, std::int64_t extra) {
    const std::string stream = key.Encrypt(plain);
    return tmp.Write("rec.wav", stream.substr(0, kHeaderSize + whole * kChunkSealed + extra));
  }
};

TEST_F(Repair, CutStreamEndsWithItsLastWholeChunk) {
  const std::string plain = test::Pattern(4 * 65536 + 100, 8);
  for (std::int64_t extra : {0, 1, 65551}) {
    SCOPED_TRACE(extra);
    const fs::path p = WriteCut(plain, 3, extra);
    SetOldTime(p);
    ASSERT_TRUE(Open(p).value()->Cut());
    auto got = RepairFile(p);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(*got);
    EXPECT_TRUE(HasOldTime(p));
    EXPECT_EQ(fs::file_size(p), static_cast<std::uintmax_t>(StreamSize(196608)));
    auto f = Open(p).value();
    EXPECT_FALSE(f->Cut());
    EXPECT_EQ(f->Size(), 196608);
    EXPECT_EQ(ReadFile(p).value(), plain.substr(0, 196608)) << "the third chunk is now last";
    EXPECT_EQ(Names(tmp.Path()), std::set<std::string>{"rec.wav"});
  }
  // Nothing to repair: a complete stream, a plain file.
  const fs::path whole = tmp.Write("whole.wav", key.Encrypt(plain));
  const fs::path flat = tmp.Write("flat.wav", plain);
  for (const auto& p : {whole, flat}) {
    const ino_t before = Inode(p);
    EXPECT_FALSE(RepairFile(p).value()) << p;
    EXPECT_EQ(Inode(p), before);
  }
}

TEST_F(Repair, DamageInsideTheStreamLeavesTheFile) {
  std::string stream = key.Encrypt(test::Pattern(3 * 65536 + 100, 8));
  stream.resize(kHeaderSize + 3 * kChunkSealed);
  stream[kHeaderSize + kChunkSealed + 10] ^= 1;  // the second chunk
  const fs::path p = tmp.Write("rec.wav", stream);
  auto got = RepairFile(p);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCorrupt));
  EXPECT_EQ(Read(p), stream);
  EXPECT_EQ(Names(tmp.Path()), std::set<std::string>{"rec.wav"});

  // Not even one whole chunk: the path and the cause.
  const fs::path stub = tmp.Write("stub.wav", stream.substr(0, 100));
  auto none = RepairFile(stub);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), stub.string() + ": файл повреждён или зашифрован другим ключом");
}

TEST_F(Convert, LineSplitterSealsEachLine) {
  Sink sink;
  auto s = NewLineSplitter(sink);
  const std::string sealed = SealLine("готово");
  EXPECT_EQ(s->Write(std::string_view("a\r")).value(), 2u);
  EXPECT_EQ(sink.writes, 0);
  EXPECT_EQ(s->Write("\nb\n\n" + sealed + "\nc").value(), 4 + sealed.size() + 2);
  ASSERT_TRUE(s->Close());
  EXPECT_TRUE(sink.closed);
  const auto lines = Lines(sink.text);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(sink.writes, 4) << "one write per line";
  EXPECT_EQ(sink.text.back(), '\n');
  EXPECT_EQ(key.OpenLine(lines[0]).value(), "a");
  EXPECT_EQ(key.OpenLine(lines[1]).value(), "b");
  EXPECT_EQ(lines[2], sealed);
  EXPECT_EQ(key.OpenLine(lines[3]).value(), "c");
}

TEST_F(ConvertWithoutKey, LineSplitterPassesLinesWithoutAKey) {
  Sink sink;
  LineSplitter s(sink);
  ASSERT_TRUE(s.Write(std::string_view("x\r\r\n\ny")));
  ASSERT_TRUE(s.Close());
  EXPECT_EQ(sink.text, "x\ny\n");
}

TEST_F(Convert, LineSplitterReportsTheTargetsFailure) {
  class FailingCloser : public base::WriteCloser {
   public:
    using base::Writer::Write;
    base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
      return inner.Write(data);
    }
    base::Result<> Close() override { return base::Fail("close failed"); }
    test::FailingWriter inner{1};
  } target;
  LineSplitter s(target);
  EXPECT_TRUE(s.Write(std::string_view("one\n")));
  auto second = s.Write(std::string_view("two\nthree"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "диск переполнен");
  auto closed = s.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "диск переполнен") << "the emit error comes first";
}

}  // namespace
}  // namespace orbalt::vault
