// Helpers shared by the tests of the contact store (header only; not part of the library).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "store/jsonfile.h"

namespace orbalt::store::test {

// The list a file holds, read as the store reads it.
template <class T>
base::List<T> OnDisk(const std::filesystem::path& path) {
  base::List<T> list;
  auto r = readJSONFile(path, list);
  EXPECT_TRUE(r) << r.error().Message();
  return list;
}

}  // namespace orbalt::store::test
