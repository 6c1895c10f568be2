// Pitch rule, the scalar row converter and the choice of path at run time.
#include "frame_convert.h"

#include <climits>
#include <cstddef>
#include <cstring>

#include "frame_rows.h"

#if defined(GVORTELLE_FRAME_X86)
#include <cpuid.h>
#endif

int FramePitch(int width) {
  if (width <= 0 || width > (INT_MAX - 3) / 3) return 0;
  return (3 * width + 3) & ~3;
}

namespace gvortelle::video {
namespace rows {

void BgrToArgbScalar(const unsigned char* src, int32_t* dst, int width) {
  int x = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Four pixels are twelve bytes: three 32-bit reads become four 32-bit writes.
  for (; x + 4 <= width; x += 4, src += 12) {
    uint32_t w0, w1, w2;
    std::memcpy(&w0, src, 4);
    std::memcpy(&w1, src + 4, 4);
    std::memcpy(&w2, src + 8, 4);
    dst[x] = static_cast<int32_t>(w0 | 0xFF000000u);
    dst[x + 1] = static_cast<int32_t>((w0 >> 24) | (w1 << 8) | 0xFF000000u);
    dst[x + 2] = static_cast<int32_t>((w1 >> 16) | (w2 << 16) | 0xFF000000u);
    dst[x + 3] = static_cast<int32_t>((w2 >> 8) | 0xFF000000u);
  }
#endif
  for (; x < width; ++x, src += 3) {
    dst[x] = static_cast<int32_t>(0xFF000000u | uint32_t{src[2]} << 16 | uint32_t{src[1]} << 8 |
                                  uint32_t{src[0]});
  }
}

}  // namespace rows

namespace {

using RowFn = void (*)(const unsigned char*, int32_t*, int);

struct CpuFeatures {
  bool ssse3 = false;
  bool avx2 = false;
};

CpuFeatures DetectCpu() {
  CpuFeatures f;
#if defined(GVORTELLE_FRAME_X86)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  f.ssse3 = (c & bit_SSSE3) != 0;
  // AVX2 needs the OS to save the YMM registers on a thread switch: OSXSAVE set and XCR0
  // enabling both the SSE and the AVX state.
  const bool osxsave = (c & bit_OSXSAVE) != 0;
  const bool avx = (c & bit_AVX) != 0;
  if (osxsave && avx) {
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if ((xcr0_lo & 6u) == 6u && __get_cpuid_count(7, 0, &a, &b, &c, &d))
      f.avx2 = (b & bit_AVX2) != 0;
  }
#endif
  return f;
}

const CpuFeatures& Cpu() {
  static const CpuFeatures features = DetectCpu();
  return features;
}

RowFn RowFor(ConvertPath path) {
  switch (path) {
    case ConvertPath::kScalar:
      return rows::BgrToArgbScalar;
#if defined(GVORTELLE_FRAME_X86)
    case ConvertPath::kSsse3:
      return Cpu().ssse3 ? rows::BgrToArgbSsse3 : nullptr;
    case ConvertPath::kAvx2:
      return Cpu().avx2 ? rows::BgrToArgbAvx2 : nullptr;
#else
    default:
      return nullptr;
#endif
  }
  return nullptr;
}

ConvertPath DetectBestPath() {
  if (ConvertPathSupported(ConvertPath::kAvx2)) return ConvertPath::kAvx2;
  if (ConvertPathSupported(ConvertPath::kSsse3)) return ConvertPath::kSsse3;
  return ConvertPath::kScalar;
}

RowFn ChosenRow() {
  static const RowFn row = RowFor(ChosenConvertPath());
  return row;
}

// Walks the stored rows from the last in memory (the picture's top row) back to the first,
// writing the destination's rows one after the other.
void ConvertRows(RowFn row, const unsigned char* frame, int width, int height, int pitch,
                 int32_t* destination) {
  if (frame == nullptr || width <= 0 || height <= 0) return;
  for (int y = height - 1; y >= 0; --y) {
    row(frame + static_cast<std::ptrdiff_t>(y) * pitch, destination, width);
    destination += width;
  }
}

}  // namespace

bool ConvertPathSupported(ConvertPath path) { return RowFor(path) != nullptr; }

ConvertPath ChosenConvertPath() {
  static const ConvertPath path = DetectBestPath();
  return path;
}

const char* ConvertPathName(ConvertPath path) {
  switch (path) {
    case ConvertPath::kScalar:
      return "scalar";
    case ConvertPath::kSsse3:
      return "ssse3";
    case ConvertPath::kAvx2:
      return "avx2";
  }
  return "unknown";
}

bool ConvertFrameToArgbWith(ConvertPath path, const unsigned char* frame, int width, int height,
                            int pitch, int32_t* destination) {
  const RowFn row = RowFor(path);
  if (row == nullptr) return false;
  ConvertRows(row, frame, width, height, pitch, destination);
  return true;
}

}  // namespace gvortelle::video

void ConvertFrameToArgb(const unsigned char* frame, int width, int height, int pitch,
                        int32_t* destination) {
  gvortelle::video::ConvertRows(gvortelle::video::ChosenRow(), frame, width, height, pitch,
                                destination);
}
