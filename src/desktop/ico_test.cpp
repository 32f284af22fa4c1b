/*
 * Checks the icon reader on the embedded icon and on a small file built by hand with damaged
 * entries. The first test also checks the choice of size, between, at and beyond the sizes the
 * icon has.
 */
#include "desktop/ico.h"

#include <string>

#include <gtest/gtest.h>

#include "base/embed.h"
#include "desktop/unlock.h"

namespace orbalt::desktop {
namespace {

TEST(IcoTest, BuiltInIconHoldsSevenPngImages) {
  const auto* ico = base::FindEmbedded(embedded(), "orbalt.ico");
  ASSERT_NE(ico, nullptr);
  const auto images = icoImages(ico->bytes);
  std::vector<int> sizes;
  for (const auto& i : images) sizes.push_back(i.size);
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));

  struct Case {
    int want, got;
  };
  // 22 takes the next size up, 24; 512 is larger than all the images, so it gets the largest, 256.
  for (const Case c : {Case{16, 16}, Case{22, 24}, Case{24, 24}, Case{33, 48}, Case{200, 256}, Case{512, 256},
                       Case{1, 16}}) {
    const auto* best = bestImage(images, c.want);
    ASSERT_NE(best, nullptr);
    EXPECT_EQ(best->size, c.got) << c.want;
  }
}

TEST(IcoTest, DamagedFilesGiveWhatIsSound) {
  EXPECT_TRUE(icoImages("").empty());
  EXPECT_TRUE(icoImages("not an icon at all").empty());
  EXPECT_EQ(bestImage({}, 16), nullptr);
  // One entry pointing past the end, one at a PNG, one at something else.
  std::string f("\0\0\1\0\3\0", 6);
  auto entry = [&](unsigned char w, std::uint32_t len, std::uint32_t off) {
    f += static_cast<char>(w);
    f += std::string(7, '\0');
    for (int i = 0; i < 4; ++i) f += static_cast<char>((len >> (8 * i)) & 0xff);
    for (int i = 0; i < 4; ++i) f += static_cast<char>((off >> (8 * i)) & 0xff);
  };
  const std::string png = "\x89PNG\r\n\x1a\nrest";
  // The data starts at 54, after the 6-byte header and three 16-byte entries. The file ends at 70,
  // so 1000 bytes do not fit.
  entry(16, 1000, 54);
  // Width 0 must come back as 256.
  entry(0, static_cast<std::uint32_t>(png.size()), 54);
  entry(32, 4, 54 + static_cast<std::uint32_t>(png.size()));
  f += png + "BMP!";
  const auto images = icoImages(f);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].size, 256);
  EXPECT_EQ(images[0].png, png);
}

}  // namespace
}  // namespace orbalt::desktop
