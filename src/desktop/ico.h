// The PNG images of an ICO file. The image library refuses ICO files whose images are PNG, so
// the tray reads the directory itself and loads the one image it needs.
#pragma once

#include <string_view>
#include <vector>

namespace orbalt::desktop {

struct IcoImage {
  int size = 0;            // width in pixels (the file's 0 means 256)
  std::string_view png;    // the image's bytes, inside the file's
};

// The PNG images of `file`, in the directory's order; empty for a file that is not an ICO.
// Entries that point outside the file or do not hold a PNG are passed over.
std::vector<IcoImage> icoImages(std::string_view file);

// The image that suits `size` pixels best: the smallest not smaller, else the largest; null
// when there is none.
const IcoImage* bestImage(const std::vector<IcoImage>& images, int size);

}  // namespace orbalt::desktop
