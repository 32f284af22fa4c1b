// Helpers shared by the tests of this package (header only; not part of the library).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/io.h"
#include "base/random.h"
#include "base/testutil/command.h"
#include "base/testutil/temp_dir.h"
#include "vault/key.h"
#include "vault/testing.h"

namespace orbalt::vault::test {

inline const std::string kSalt = "0123456789abcdef";

// The inode of a file; 0 when there is none.
inline ino_t Inode(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A file's content, or "<none>" when it cannot be read.
inline std::string Read(const std::filesystem::path& p) { return base::ReadWholeFile(p).value_or("<none>"); }

// Pseudo-random content that differs at every offset, so a misplaced byte shows.
inline std::string Pattern(std::size_t n, std::uint32_t seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

inline std::span<std::uint8_t> Span(std::string& s) {
  return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()};
}

// Runs the checking script `name` of testdata with Debian's python3 (which has the cryptography
// package) on `dir` and returns everything it printed; a failing script fails the test.
inline std::string RunScript(std::string_view name, const std::filesystem::path& dir) {
  const auto script = testutil::SourceDir() / "src/vault/testdata" / name;
  return testutil::RunCommand("/usr/bin/python3 '" + script.string() + "' '" + dir.string() +
                              "' 2>&1");
}

// A sink that accepts `ok_writes` writes, then fails every write after that.
class FailingWriter : public base::Writer {
 public:
  explicit FailingWriter(int ok_writes) : left_(ok_writes) {}
  using base::Writer::Write;
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    ++calls;
    if (left_-- <= 0) return base::Fail("диск переполнен");
    written.append(reinterpret_cast<const char*>(data.data()), data.size());
    return data.size();
  }
  int calls = 0;
  std::string written;

 private:
  int left_;
};

// Loads a fresh active key for the test and clears it afterwards, so that tests expecting
// no key still find none when the whole program runs in one process.
class WithActiveKey : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearActiveKeyForTesting();
    SetActive(key);
  }
  void TearDown() override { ClearActiveKeyForTesting(); }

  Key key = RandomKey();
};

// Makes sure no key is loaded (another test in the same process may have set one).
class WithoutKey : public ::testing::Test {
 protected:
  void SetUp() override { ClearActiveKeyForTesting(); }
};

}  // namespace orbalt::vault::test
