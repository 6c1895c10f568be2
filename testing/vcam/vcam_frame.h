// The virtual camera's pictures, as the camera draws them and as a test predicts them: frame n
// at (x, y) (y = 0 is the top row) has the colour VcamPixel gives. The top-left pixel carries
// the frame number (blue = bits 0-7, green = bits 8-15, red = bits 16-23); every other pixel is
// a gradient that moves with n.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

// YUY2 (studio-range BT.601): the luma of a pixel and the chroma of a pair, as the camera
// writes them (Y0 U Y1 V for pixels 2k and 2k+1, U and V from the pair's mean colour).
inline uint8_t Luma(Rgb c) { return static_cast<uint8_t>(((66 * c.r + 129 * c.g + 25 * c.b + 128) >> 8) + 16); }
inline void Yuy2Pair(Rgb a, Rgb b, uint8_t out[4]) {
  const int r = (a.r + b.r + 1) / 2, g = (a.g + b.g + 1) / 2, bl = (a.b + b.b + 1) / 2;
  out[0] = Luma(a);
  out[1] = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * bl + 128) >> 8) + 128);
  out[2] = Luma(b);
  out[3] = static_cast<uint8_t>(((112 * r - 94 * g - 18 * bl + 128) >> 8) + 128);
}

// A baseline JPEG of a mid-grey picture (every sample 128) of the given size: one component,
// Huffman tables of one code each, every 8 x 8 block coded as DC difference 0 and end of block.
// What a motion-JPEG camera sends, as small as a decoder accepts.
inline std::vector<uint8_t> GreyJpeg(int width, int height) {
  std::vector<uint8_t> j = {0xFF, 0xD8};
  auto segment = [&j](uint8_t marker, std::vector<uint8_t> body) {
    const size_t length = body.size() + 2;
    j.insert(j.end(), {0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    j.insert(j.end(), body.begin(), body.end());
  };
  std::vector<uint8_t> dqt(65, 1);
  dqt[0] = 0x00;
  segment(0xDB, dqt);
  segment(0xC0, {8, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
                 static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width), 1, 1, 0x11, 0});
  for (uint8_t table : {uint8_t{0x00}, uint8_t{0x10}}) {  // DC 0, AC 0: one 1-bit code, symbol 0
    std::vector<uint8_t> dht(18, 0);
    dht[0] = table;
    dht[1] = 1;
    segment(0xC4, dht);
  }
  segment(0xDA, {1, 1, 0x00, 0, 63, 0});
  const size_t blocks = static_cast<size_t>((width + 7) / 8) * static_cast<size_t>((height + 7) / 8);
  const size_t bits = blocks * 2;
  j.insert(j.end(), bits / 8, 0x00);
  if (bits % 8) j.push_back(static_cast<uint8_t>(0xFF >> (bits % 8)));  // padded with 1 bits
  j.insert(j.end(), {0xFF, 0xD9});
  return j;
}

}  // namespace vcam
