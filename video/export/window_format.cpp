/*
 * Holds the table of picture formats the window source offers and the arithmetic for row sizes,
 * image sizes and frame lengths. The functions keep no state and answer unusable input with null,
 * 0 or a fallback rate.
 */
#include "window_format.h"

#include <cmath>

namespace wsrc {

namespace {

constexpr uint32_t kBiRgb = 0, kBiBitfields = 3;

constexpr RgbFormat kFormats[kFormatCount] = {
    {RgbKind::Rgb32, 32, kBiRgb, {0, 0, 0}, 0},
    {RgbKind::Rgb24, 24, kBiRgb, {0, 0, 0}, 0},
    {RgbKind::Rgb565, 16, kBiBitfields, {0xF800, 0x07E0, 0x001F}, 0},
    {RgbKind::Rgb555, 16, kBiBitfields, {0x7C00, 0x03E0, 0x001F}, 0},
    {RgbKind::Rgb8, 8, kBiRgb, {0, 0, 0}, 256},
};

// Beyond this rate a frame would last less than one time unit (length 0).
constexpr int32_t kMaxFramesPerSecond = 10000000;

}  // namespace

const RgbFormat* FormatAt(int position) {
  if (position < 0 || position >= kFormatCount) return nullptr;
  return &kFormats[position];
}

const RgbFormat* FormatFor(uint16_t bitCount, uint32_t compression, uint32_t greenMask) {
  for (const RgbFormat& f : kFormats) {
    if (f.bitCount != bitCount) continue;
    if (bitCount == 16) {
      // A 16-bit BI_RGB header means 5-5-5.
      const uint32_t green = compression == kBiBitfields ? greenMask : 0x03E0;
      // Green alone tells the two 16-bit formats apart: 0x07E0 gives 5-6-5 and 0x03E0 gives 5-5-5.
      if (f.masks[1] == green) return &f;
      continue;
    }
    if (f.compression == compression) return &f;
  }
  return nullptr;
}

uint32_t RowBytes(int32_t width, uint16_t bitCount) {
  if (width < 0) return 0;
  const uint64_t bits = static_cast<uint64_t>(width) * bitCount;
  // Five pixels of 24 bits are 120 bits, rounded up to 4 words or 16 bytes.
  return static_cast<uint32_t>(((bits + 31) / 32) * 4);
}

uint32_t ImageBytes(int32_t width, int32_t height, uint16_t bitCount) {
  if (width < 0 || height < 0) return 0;
  const uint64_t bytes = static_cast<uint64_t>(RowBytes(width, bitCount)) * static_cast<uint32_t>(height);
  return bytes > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(bytes);
}

bool FrameIncrementUsable(double ms) { return std::isfinite(ms) && ms > 0.0 && ms <= 2000.0; }

FrameTiming TimingFor(double ms) {
  int32_t fps = 1;
  if (FrameIncrementUsable(ms)) {
    const double rate = std::floor(1000.0 / ms + 0.5);
    // Compared as a double before the cast, because a tiny increment gives a rate beyond int32_t.
    fps = rate >= kMaxFramesPerSecond ? kMaxFramesPerSecond : static_cast<int32_t>(rate);
    if (fps < 1) fps = 1;
  }
  // 33 ms gives 30.3, rounded to 30 frames per second and a length of 333,333 units.
  return {fps, 10000000LL / fps};
}

}  // namespace wsrc
