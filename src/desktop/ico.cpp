/*
 * Reads an ICO file's directory and picks the PNG that suits a wanted size. The images are views
 * into the caller's bytes, which must outlive them. The chosen image is likewise a pointer into
 * the vector passed in.
 */
#include "desktop/ico.h"

#include <cstdint>

namespace orbalt::desktop {

namespace {

// Little-endian; the caller makes sure that all `bytes` from `at` exist.
std::uint32_t le(std::string_view s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

}  // namespace

std::vector<IcoImage> icoImages(std::string_view file) {
  std::vector<IcoImage> out;
  if (file.size() < 6 || le(file, 0, 2) != 0 || le(file, 2, 2) != 1) return out;
  const std::size_t count = le(file, 4, 2);
  if (file.size() < 6 + 16 * count) return out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = 6 + 16 * i;
    const int width = static_cast<unsigned char>(file[e]);
    const std::uint64_t length = le(file, e + 8, 4);
    const std::uint64_t offset = le(file, e + 12, 4);
    // The offset is checked first, so the subtraction cannot wrap.
    if (offset > file.size() || length > file.size() - offset) continue;
    const auto png = file.substr(offset, length);
    if (!png.starts_with(kPngSignature)) continue;
    out.push_back({width == 0 ? 256 : width, png});
  }
  return out;
}

const IcoImage* bestImage(const std::vector<IcoImage>& images, int size) {
  const IcoImage* best = nullptr;
  for (const auto& img : images) {
    if (best == nullptr) {
      best = &img;
    } else if (img.size >= size) {
      // For 22 with 16, 24 and 32: 16 comes first, 24 replaces it as large enough, and 32 loses to
      // 24.
      if (best->size < size || img.size < best->size) best = &img;
    } else if (best->size < size && img.size > best->size) {
      best = &img;
    }
  }
  return best;
}

}  // namespace orbalt::desktop
