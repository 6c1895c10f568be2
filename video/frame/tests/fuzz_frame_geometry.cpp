// libFuzzer target: what the texture renderer accepts from upstream. A format block of any length
// and bytes (width and height at their VIDEOINFOHEADER offsets: any value, INT_MIN and the
// overflowing ones included), read from a buffer of exactly its length. Oracles: a geometry
// comes out exactly when the block is long enough, the width is above 0, the height neither 0 nor
// INT_MIN and pitch times rows fits in an int (all worked out here in 64-bit arithmetic); the
// pitch is 3 * width rounded up to 4; a small accepted frame, in a buffer of exactly pitch times
// rows bytes, converts on every path this processor runs into exactly width times rows pixels,
// each the stored pixel with alpha 255.
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "frame_convert.h"
#include "frame_geometry.h"

using namespace gvortelle::video;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

int32_t ReadInt32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input is the format block; a block shorter than the header is refused, also with its
  // bytes padded out (the length, not the bytes, decides).
  std::unique_ptr<uint8_t[]> block(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(block.get(), data, size);
  const auto g = FrameGeometryOf(block.get(), size);
  check(!FrameGeometryOf(nullptr, size));

  if (size < kVideoInfoHeaderBytes) {
    check(!g);
    return 0;
  }
  const int64_t width = ReadInt32(data + kVideoInfoWidthOffset);
  const int64_t height = ReadInt32(data + kVideoInfoHeightOffset);
  const int64_t pitch = (3 * width + 3) / 4 * 4;
  const int64_t rows = height < 0 ? -height : height;
  const bool acceptable = width > 0 && pitch <= INT_MAX && height != 0 && height != INT_MIN &&
                          pitch * rows <= INT_MAX;
  check(g.has_value() == acceptable);
  check(FramePitch(static_cast<int>(width)) == (width > 0 && pitch <= INT_MAX ? pitch : 0));
  if (!g) return 0;
  check(g->width == width && g->height == rows && g->pitch == pitch && g->topDown == (height < 0));
  check(g->pitch >= 3 * g->width && g->pitch % 4 == 0 && g->pitch - 3 * g->width < 4);

  // Frames small enough to convert: the bytes after the header fill the stored frame.
  const int64_t frameBytes = pitch * rows;
  if (frameBytes > (1 << 16)) return 0;
  std::unique_ptr<uint8_t[]> frame(new uint8_t[frameBytes]);
  for (int64_t i = 0; i < frameBytes; ++i) {
    const size_t at = kVideoInfoHeaderBytes + static_cast<size_t>(i);
    frame[i] = at < size ? data[at] : static_cast<uint8_t>(i * 7);
  }
  const int64_t pixels = width * rows;
  std::unique_ptr<int32_t[]> out(new int32_t[pixels]);
  for (ConvertPath path : {ConvertPath::kScalar, ConvertPath::kSsse3, ConvertPath::kAvx2}) {
    for (ConvertStores stores : {ConvertStores::kCached, ConvertStores::kStreaming}) {
      std::memset(out.get(), 0, pixels * sizeof(int32_t));
      if (!ConvertFrameToArgbWith(path, frame.get(), g->width, g->height, g->pitch, out.get(), stores))
        continue;
      // Output row r is stored row rows - 1 - r (the stored frame is bottom-up).
      for (int64_t r = 0; r < rows; ++r) {
        const uint8_t* src = frame.get() + (rows - 1 - r) * pitch;
        for (int64_t x = 0; x < width; ++x) {
          const uint32_t expected = 0xFF000000u | static_cast<uint32_t>(src[3 * x + 2]) << 16 |
                                    static_cast<uint32_t>(src[3 * x + 1]) << 8 | src[3 * x];
          check(static_cast<uint32_t>(out[r * width + x]) == expected);
        }
      }
    }
  }
  return 0;
}
