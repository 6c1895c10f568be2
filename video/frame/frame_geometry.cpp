/*
 * Reads width and signed height from the raw format block and turns them into checked dimensions,
 * so that callers get either usable numbers or nothing.
 */
#include "frame_geometry.h"

#include <climits>
#include <cstdint>

#include "frame_convert.h"

namespace gvortelle::video {

namespace {
int32_t ReadInt32(const unsigned char* p) {
  // Assembled byte by byte as little-endian, so the block needs no alignment.
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}
}  // namespace

std::optional<FrameGeometry> FrameGeometryOf(const unsigned char* format, std::size_t bytes) {
  if (format == nullptr || bytes < kVideoInfoHeaderBytes) return std::nullopt;
  const int32_t width = ReadInt32(format + kVideoInfoWidthOffset);
  const int32_t height = ReadInt32(format + kVideoInfoHeightOffset);
  const int pitch = FramePitch(width);
  // INT_MIN has no positive counterpart, so it must go before the negation below.
  if (pitch == 0 || height == 0 || height == INT_MIN) return std::nullopt;
  const int rows = height < 0 ? -height : height;
  if (static_cast<int64_t>(pitch) * rows > INT_MAX) return std::nullopt;
  return FrameGeometry{width, rows, pitch, height < 0};
}

}  // namespace gvortelle::video
