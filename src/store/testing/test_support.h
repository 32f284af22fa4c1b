// Helpers shared by the store's tests (header only; not part of the library).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/files.h"
#include "base/testutil/temp_dir.h"

namespace orbalt::store::test {

inline constexpr int kHour = 3600;
// The offset from UTC of the local times that the tests of chats and tickets set.
inline constexpr int kOffset = 4 * 3600;

// A file of the store's test data, whole; a file that cannot be read fails the test.
inline std::string Fixture(std::string_view name) {
  auto text = base::ReadWholeFile(testutil::SourceDir() / "src/store/testdata" / name);
  EXPECT_TRUE(text) << name;
  return text ? *text : std::string();
}

}  // namespace orbalt::store::test
