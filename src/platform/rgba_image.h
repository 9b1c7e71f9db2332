// An image as rows of RGBA pixels, 4 bytes a pixel, handed to the desktop as it is (window
// and status-bar icons).
#pragma once

#include <cstdint>
#include <string>

namespace velmo::platform {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgba;

  bool well_formed() const { return width > 0 && height > 0 && rgba.size() == std::size_t{width} * height * 4; }
};

}  // namespace velmo::platform
