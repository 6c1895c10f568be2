// The virtual camera's pictures, as the camera draws them and as a test predicts them: frame n
// at (x, y) (y = 0 is the top row) has the colour VcamPixel gives. The top-left pixel carries
// the frame number (blue = bits 0-7, green = bits 8-15, red = bits 16-23); every other pixel is
// a gradient that moves with n.
#pragma once

#include <cstdint>

namespace vcam {

struct Rgb {
  uint8_t r, g, b;
};

inline Rgb VcamPixel(int n, int x, int y) {
  if (x == 0 && y == 0) {
    return Rgb{static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  }
  return Rgb{static_cast<uint8_t>(x + y + 3 * n), static_cast<uint8_t>(5 * y),
             static_cast<uint8_t>(7 * x + n)};
}

// The frame number a picture carries, from its top-left pixel.
inline int FrameNumberOf(Rgb top_left) { return top_left.b | (top_left.g << 8) | (top_left.r << 16); }

// 0xFFRRGGBB, the Java side's pixel.
inline uint32_t Argb(Rgb c) {
  return 0xFF000000u | (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b;
}

}  // namespace vcam
