// SSSE3 frame converter: 16 pixels (48 bytes) per step, spread into 64 bytes with one byte
// shuffle per four pixels. Compiled with -mssse3; called only when the processor has SSSE3.
#include "frame_kernels.h"

#if defined(GVORTELLE_FRAME_X86)
#include <cstddef>

#include <tmmintrin.h>

namespace gvortelle::video::kernels {
namespace {

struct Masks {
  // Pixels 0-3 at bytes 0..11 of a register, and at bytes 4..15, become four 4-byte pixels with
  // a 0 top byte; the alpha byte is ORed in afterwards.
  __m128i low = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  __m128i high = _mm_setr_epi8(4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
  __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
};

inline __m128i Load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline __m128i Spread(__m128i v, __m128i shuffle, __m128i alpha) {
  return _mm_or_si128(_mm_shuffle_epi8(v, shuffle), alpha);
}

// Converts 16 pixels: reads exactly 48 bytes at src, writes 16 ints at dst (16-byte aligned when
// streaming). Four overlapping reads at bytes 0, 12, 24 and 32 put each group of four pixels
// where a single shuffle finds it, with no byte alignment between registers.
template <bool kStream>
inline void Convert16(const unsigned char* src, int32_t* dst, const Masks& m) {
  const __m128i p0 = Spread(Load(src), m.low, m.alpha);        // pixels 0-3: bytes 0..11
  const __m128i p1 = Spread(Load(src + 12), m.low, m.alpha);   // 4-7: bytes 12..23
  const __m128i p2 = Spread(Load(src + 24), m.low, m.alpha);   // 8-11: bytes 24..35
  const __m128i p3 = Spread(Load(src + 32), m.high, m.alpha);  // 12-15: bytes 36..47
  __m128i* out = reinterpret_cast<__m128i*>(dst);
  if (kStream) {
    _mm_stream_si128(out, p0);
    _mm_stream_si128(out + 1, p1);
    _mm_stream_si128(out + 2, p2);
    _mm_stream_si128(out + 3, p3);
  } else {
    _mm_storeu_si128(out, p0);
    _mm_storeu_si128(out + 1, p1);
    _mm_storeu_si128(out + 2, p2);
    _mm_storeu_si128(out + 3, p3);
  }
}

inline void Row(const unsigned char* src, int32_t* dst, int width, const Masks& m) {
  if (width < 16) {
    RowScalar(src, dst, width);
    return;
  }
  const unsigned char* const last = src + 3 * (width - 16);  // the row's last full step
  for (; src <= last; src += 48, dst += 16) Convert16<false>(src, dst, m);
  // The last pixels: one more step ending exactly at the row's last pixel, overlapping pixels
  // already written with the same values. It stays inside the row's 3 * width bytes.
  const int left = static_cast<int>(last + 48 - src) / 3;
  if (left > 0) Convert16<false>(last, dst - (16 - left), m);
}

inline void RowStreaming(const unsigned char* src, int32_t* dst, int width, const Masks& m) {
  // Streaming stores need 16-byte aligned addresses: the pixels before the first such address
  // and after the last full step are converted one by one.
  const int head = static_cast<int>((16 - (reinterpret_cast<uintptr_t>(dst) & 15)) & 15) / 4;
  int x = head < width ? head : width;
  RowScalar(src, dst, x);
  for (; x + 16 <= width; x += 16) Convert16<true>(src + 3 * x, dst + x, m);
  if (x < width) RowScalar(src + 3 * x, dst + x, width - x);
}

}  // namespace

void FrameSsse3(const unsigned char* frame, int width, int height, int pitch, int32_t* dst,
                bool streaming) {
  const Masks m;
  const unsigned char* src = frame + static_cast<std::ptrdiff_t>(height - 1) * pitch;
  if (streaming) {
    for (int y = 0; y < height; ++y, dst += width) {
      RowStreaming(src, dst, width, m);
      if (y + 1 < height) src -= pitch;
    }
    // Streaming stores are weakly ordered: make them visible before the pixels are handed on.
    _mm_sfence();
  } else {
    for (int y = 0; y < height; ++y, dst += width) {
      Row(src, dst, width, m);
      if (y + 1 < height) src -= pitch;
    }
  }
}

}  // namespace gvortelle::video::kernels
#endif
