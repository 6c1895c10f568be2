// The 32-to-24-bit packer on every path this processor has: each pixel's blue, green and red in
// order, each row's padding zeroed, nothing read past a row's 4 * width bytes (the source ends
// exactly at its last row, so AddressSanitizer sees an over-read on the host), nothing written
// past a row's pitch, and a negative pitch filling the destination from its last row back.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bmp_layout.h"
#include "pixel_pack.h"

namespace px = gvortelle::util::pixels;

namespace {

constexpr uint8_t kGuard = 0xEE;

TEST(PixelPack, EveryPathPacksRowsAndZeroesPadding) {
  const int widths[] = {1, 2, 3, 4, 5, 15, 16, 17, 31, 32, 33, 47, 157, 1024};
  for (px::PackPath path : {px::PackPath::kScalar, px::PackPath::kSsse3}) {
    if (!px::PackPathSupported(path)) continue;
    for (int width : widths)
      for (int extra : {0, 12, -1}) {  // source rows tight, with a gap after them, or written upwards
        const int height = 3;
        const std::ptrdiff_t srcPitch = 4 * width + (extra > 0 ? extra : 0);
        std::vector<uint8_t> src(static_cast<size_t>(srcPitch) * (height - 1) + 4 * width);
        for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + i / 251);
        const auto dstPitch = static_cast<std::ptrdiff_t>(gvortelle::util::bmp::rowBytes(width, 24));
        std::vector<uint8_t> dst(static_cast<size_t>(dstPitch) * height + 16, kGuard);
        const bool upwards = extra < 0;
        ASSERT_TRUE(px::Pack32To24With(path, src.data(), srcPitch,
                                       dst.data() + (upwards ? (height - 1) * dstPitch : 0),
                                       upwards ? -dstPitch : dstPitch, width, height));
        int wrong = 0;
        for (int y = 0; y < height; ++y) {
          const int from = upwards ? height - 1 - y : y;  // the source row that lands in row y
          for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
              wrong += dst[y * dstPitch + 3 * x + c] != src[from * srcPitch + 4 * x + c];
          for (std::ptrdiff_t p = 3 * width; p < dstPitch; ++p) wrong += dst[y * dstPitch + p] != 0;
        }
        for (size_t i = static_cast<size_t>(dstPitch) * height; i < dst.size(); ++i) wrong += dst[i] != kGuard;
        EXPECT_EQ(wrong, 0) << "path " << static_cast<int>(path) << ", width " << width << ", gap " << extra;
      }
  }
}

TEST(PixelPack, NothingToDoWritesNothing) {
  std::vector<uint8_t> src(64, 1), dst(64, kGuard);
  for (px::PackPath path : {px::PackPath::kScalar, px::PackPath::kSsse3}) {
    if (!px::PackPathSupported(path)) continue;
    EXPECT_TRUE(px::Pack32To24With(path, src.data(), 16, dst.data(), 12, 0, 2));
    EXPECT_TRUE(px::Pack32To24With(path, src.data(), 16, dst.data(), 12, 4, 0));
    EXPECT_TRUE(px::Pack32To24With(path, src.data(), 16, dst.data(), 12, -4, 2));
    EXPECT_TRUE(px::Pack32To24With(path, nullptr, 16, dst.data(), 12, 4, 2));
  }
  EXPECT_EQ(dst, std::vector<uint8_t>(64, kGuard));
}

}  // namespace
