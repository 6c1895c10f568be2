// The picture a video format block describes, as the texture renderer accepts it from upstream:
// the VIDEOINFOHEADER's width and height read from the block's bytes, the row pitch and the row
// order. No Windows header: the renderer hands in its format block, the host tests and the fuzz
// target hand in any bytes.
#pragma once

#include <cstddef>
#include <optional>

namespace gvortelle::video {

// Layout of a VIDEOINFOHEADER: two RECTs, two DWORDs and a REFERENCE_TIME (48 bytes), then the
// BITMAPINFOHEADER (40 bytes) whose biWidth and biHeight follow its biSize.
constexpr std::size_t kVideoInfoHeaderBytes = 88;
constexpr std::size_t kVideoInfoWidthOffset = 52;
constexpr std::size_t kVideoInfoHeightOffset = 56;

struct FrameGeometry {
  int width;     // pixels in a row, above 0
  int height;    // rows, above 0 (the absolute value of biHeight)
  int pitch;     // FramePitch(width)
  bool topDown;  // biHeight was negative: the first row in memory is the picture's top row
};

// The geometry of a format block of BYTES bytes at FORMAT: nothing when the block is missing or
// shorter than a VIDEOINFOHEADER, the width is 0 or less or too wide for a pitch, the height is 0
// or INT_MIN, or pitch times rows does not fit in an int (every consumer sizes its buffers so).
std::optional<FrameGeometry> FrameGeometryOf(const unsigned char* format, std::size_t bytes);

}  // namespace gvortelle::video
