// Pitch rule, the scalar row converter, the processor's paths and the entry point.
#include "frame_convert.h"

#include <climits>
#include <cstddef>
#include <cstring>

#include "frame_convert_choice.h"
#include "frame_kernels.h"

#if defined(GVORTELLE_FRAME_X86)
#include <cpuid.h>
#endif

int FramePitch(int width) {
  // The upper limit keeps 3 * width + 3 within an int.
  if (width <= 0 || width > (INT_MAX - 3) / 3) return 0;
  // Adding 3 and clearing the two lowest bits rounds up to a multiple of 4: a width of 5 gives 15
  // bytes, then 18, then 16.
  return (3 * width + 3) & ~3;
}

namespace gvortelle::video {
namespace kernels {

void RowScalar(const unsigned char* src, int32_t* dst, int width) {
  int x = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Four pixels are twelve bytes: three 32-bit reads become four 32-bit writes.
  for (; x + 4 <= width; x += 4, src += 12) {
    uint32_t w0, w1, w2;
    // memcpy allows reads from any address; rows of three-byte pixels give no 4-byte alignment for
    // the source.
    std::memcpy(&w0, src, 4);
    std::memcpy(&w1, src + 4, 4);
    std::memcpy(&w2, src + 8, 4);
    dst[x] = static_cast<int32_t>(w0 | 0xFF000000u);
    // The second pixel has its blue in the top byte of w0 and its green and red in the low bytes
    // of w1. The shift also brings the next pixel's blue into the top byte, where the OR with
    // 0xFF000000 covers it; the other three pixels rely on the same OR.
    dst[x + 1] = static_cast<int32_t>((w0 >> 24) | (w1 << 8) | 0xFF000000u);
    dst[x + 2] = static_cast<int32_t>((w1 >> 16) | (w2 << 16) | 0xFF000000u);
    dst[x + 3] = static_cast<int32_t>((w2 >> 8) | 0xFF000000u);
  }
#endif
  // Converts the 0 to 3 pixels left over, or the whole row where the block above is not compiled
  // in.
  for (; x < width; ++x, src += 3) {
    dst[x] = static_cast<int32_t>(0xFF000000u | uint32_t{src[2]} << 16 | uint32_t{src[1]} << 8 |
                                  uint32_t{src[0]});
  }
}

void FrameScalar(const unsigned char* frame, int width, int height, int pitch, int32_t* dst) {
  // Starts at the last stored row, which is the picture's top, and walks back while dst moves
  // forward. The offset is widened to ptrdiff_t before multiplying, so a large frame does not
  // overflow an int.
  for (int y = height - 1; y >= 0; --y, dst += width)
    RowScalar(frame + static_cast<std::ptrdiff_t>(y) * pitch, dst, width);
}

}  // namespace kernels

namespace {

using FrameFn = void (*)(const unsigned char* frame, int width, int height, int pitch,
                        int32_t* dst, bool streaming);

// The scalar converter has a single form: it writes plainly either way.
void FrameScalarAnyStores(const unsigned char* frame, int width, int height, int pitch,
                          int32_t* dst, bool) {
  kernels::FrameScalar(frame, width, height, pitch, dst);
}

struct CpuFeatures {
  bool ssse3 = false;
  bool avx2 = false;
};

CpuFeatures DetectCpu() {
  CpuFeatures f;
#if defined(GVORTELLE_FRAME_X86)
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Without this CPUID leaf both features stay false and only the scalar path remains.
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  f.ssse3 = (c & bit_SSSE3) != 0;
  // AVX2 needs the OS to save the YMM registers on a thread switch: OSXSAVE set and XCR0
  // enabling both the SSE and the AVX state.
  const bool osxsave = (c & bit_OSXSAVE) != 0;
  const bool avx = (c & bit_AVX) != 0;
  if (osxsave && avx) {
    // xgetbv is an invalid instruction unless OSXSAVE is set, so it runs only inside this check.
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if ((xcr0_lo & 6u) == 6u && __get_cpuid_count(7, 0, &a, &b, &c, &d))
      f.avx2 = (b & bit_AVX2) != 0;
  }
#endif
  return f;
}

const CpuFeatures& Cpu() {
  // Detected once, on first use; the language makes the initialisation of a local static
  // thread-safe.
  static const CpuFeatures features = DetectCpu();
  return features;
}

// A null result means the path cannot run here; ConvertPathSupported and ConvertFrameToArgbWith
// both rely on it.
FrameFn FrameFor(ConvertPath path) {
  switch (path) {
    case ConvertPath::kScalar:
      return FrameScalarAnyStores;
#if defined(GVORTELLE_FRAME_X86)
    case ConvertPath::kSsse3:
      return Cpu().ssse3 ? kernels::FrameSsse3 : nullptr;
    case ConvertPath::kAvx2:
      return Cpu().avx2 ? kernels::FrameAvx2 : nullptr;
#else
    default:
      return nullptr;
#endif
  }
  return nullptr;
}

bool UseStreaming(ConvertStores stores, const int32_t* destination) {
  // Streaming stores align themselves to 16 or 32 bytes from a 4-byte aligned destination.
  return stores == ConvertStores::kStreaming && reinterpret_cast<uintptr_t>(destination) % 4 == 0;
}

}  // namespace

bool ConvertPathSupported(ConvertPath path) { return FrameFor(path) != nullptr; }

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
                            int pitch, int32_t* destination, ConvertStores stores) {
  const FrameFn convert = FrameFor(path);
  // The path is checked before the frame, so false means only "cannot run here"; an empty frame on
  // a supported path returns true with nothing written.
  if (convert == nullptr) return false;
  if (frame == nullptr || destination == nullptr || width <= 0 || height <= 0) return true;
  convert(frame, width, height, pitch, destination, UseStreaming(stores, destination));
  return true;
}

}  // namespace gvortelle::video

void ConvertFrameToArgb(const unsigned char* frame, int width, int height, int pitch,
                        int32_t* destination) {
  using gvortelle::video::ConvertChoice;
  // Empty input returns before the chooser is asked, so it is handed only positive sizes.
  if (frame == nullptr || destination == nullptr || width <= 0 || height <= 0) return;
  gvortelle::video::ConvertWithChosen(width, height, [&](const ConvertChoice& choice) {
    gvortelle::video::ConvertFrameToArgbWith(choice.path, frame, width, height, pitch, destination,
                                             choice.stores);
  });
}
