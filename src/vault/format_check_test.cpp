// The stream, sealed-line and PBKDF2 formats checked against an independent implementation
// (Python's cryptography package): it must read what we write, and we must read what it writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "base/files.h"
#include "base/random.h"
#include "base/testutil/temp_dir.h"
#include "vault/detail.h"
#include "vault/file.h"
#include "vault/line.h"
#include "vault/stream.h"
#include "vault/testing/test_support.h"

namespace orbalt::vault {
namespace {

namespace fs = std::filesystem;

// Returns only lines closed by a newline and drops text after the last one. Empty lines are kept:
// "a\n\n" gives "a" and "", which keeps two parallel files in step.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != text.npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Takes two digits at a time, so "7b7d" becomes "{}"; an odd last digit is ignored, and stoi
// throws on a pair that does not start with a hex digit.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

class VaultFormatCheck : public test::WithActiveKey {
 protected:
  testutil::TempDir tmp;
};

// Works in both directions through one folder: the key and our output go into it, the script
// checks them and leaves its own under "theirs", and our readers then open that.
TEST_F(VaultFormatCheck, IndependentImplementationAgrees) {
  const auto raw = detail::RawBytes(key);
  tmp.Write("key.hex", base::Hex(raw) + "\n");
  for (std::size_t n : {0u, 1u, 65535u, 65536u, 65537u, 131072u, 200000u}) {
    const std::string plain = test::Pattern(n, static_cast<std::uint32_t>(n));
    tmp.Write("ours/plain-" + std::to_string(n) + ".bin", plain);
    tmp.Write("ours/stream-" + std::to_string(n) + ".bin", key.Encrypt(plain));
  }
  // One stream also through Create, in one piece.
  {
    const std::string plain = test::Pattern(150000, 9);
    tmp.Write("ours/plain-created.bin", plain);
    auto w = Create(tmp / "ours/stream-created.bin").value();
    ASSERT_TRUE(w->Write(plain));
    ASSERT_TRUE(w->Close());
  }
  // And one through a writer that holds little, frame by frame, as recordings are written.
  {
    const std::string plain = test::Pattern(150000, 10);
    tmp.Write("ours/plain-held.bin", plain);
    auto w = Create(tmp / "ours/stream-held.bin", 4096).value();
    // 4096 is no multiple of 320, so frames do not line up with what the writer holds; the last of
    // the 469 pieces has 240 bytes.
    for (std::size_t off = 0; off < plain.size(); off += 320) {
      ASSERT_TRUE(w->Write(std::string_view(plain).substr(off, 320)));
    }
    ASSERT_TRUE(w->Close());
  }
  std::string sealed, hex;
  // An empty line, JSON, multi-byte UTF-8 and 1000 patterned bytes. Base64 and hex contain no
  // newline, so each record stays on one line whatever its content.
  for (const std::string& line : {std::string(), std::string("{\"a\":1}"),
                                  std::string("звонок ☎"), test::Pattern(1000, 5)}) {
    sealed += SealLine(line) + "\n";
    hex += base::Hex(line) + "\n";
  }
  tmp.Write("ours/lines.txt", sealed);
  tmp.Write("ours/lines.hex", hex);
  std::string rows;
  // Lengths 48 and 64 need more than one 32-byte SHA-256 block. The row with the empty salt has
  // two spaces in a row, so fields are divided by single spaces.
  for (auto [pw, salt, count, len] : {std::tuple{"pw", "salt", 1, 32}, {"пароль", "соль", 1000, 32},
                                      {"x", "", 0, 48}, {"backup", "0123456789abcdef", 600, 64}}) {
    rows += base::Hex(std::string_view(pw)) + " " + base::Hex(std::string_view(salt)) + " " +
            std::to_string(count) + " " + std::to_string(len) + " " +
            base::Hex(PBKDF2(pw, salt, count, static_cast<std::size_t>(len))) + "\n";
  }
  tmp.Write("ours/pbkdf2.txt", rows);

  // An ASSERT, because the checks below read what the script leaves behind.
  ASSERT_EQ(test::RunScript("format_check.py", tmp.Path()), "ok\n");

  int streams = 0;
  for (const auto& e : fs::directory_iterator(tmp / "theirs")) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("stream-")) continue;
    SCOPED_TRACE(name);
    ++streams;
    // 7 is the length of "stream-", so "stream-x.bin" is compared with "plain-x.bin".
    const std::string want = base::ReadWholeFile(tmp / "theirs" / ("plain-" + name.substr(7))).value();
    EXPECT_EQ(ReadFile(e.path()).value(), want);
    EXPECT_EQ(Size(e.path()).value(), static_cast<std::int64_t>(want.size()));
    auto f = Open(e.path()).value();
    EXPECT_FALSE(f->Cut());
    if (want.size() > 65540) {
      std::string across(10, '\0');
      EXPECT_EQ(f->ReadAt(test::Span(across), 65530).n, 10u);
      EXPECT_EQ(across, want.substr(65530, 10));
    }
  }
  // Without the count, a folder with no streams would pass.
  EXPECT_EQ(streams, 5);

  const auto lines = SplitLines(base::ReadWholeFile(tmp / "theirs/lines.txt").value());
  const auto plains = SplitLines(base::ReadWholeFile(tmp / "theirs/lines.hex").value());
  // Both sizes must hold before the loop indexes the two lists together.
  ASSERT_EQ(lines.size(), 4u);
  ASSERT_EQ(plains.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(OpenLine(lines[i]).value(), Unhex(plains[i])) << lines[i];
  }
}

}  // namespace
}  // namespace orbalt::vault
