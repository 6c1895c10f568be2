// SSSE3 row converter: 16 pixels (48 bytes, three 16-byte reads) per step, spread into 64 bytes
// with one byte shuffle per four pixels. Compiled with -mssse3; called only when the processor
// has SSSE3.
#include "frame_rows.h"

#if defined(GVORTELLE_FRAME_X86)
#include <tmmintrin.h>

namespace gvortelle::video::rows {
namespace {

// Four pixels of 3 bytes at the start of a register become four 4-byte pixels with a 0 top
// byte; the alpha byte is ORed in afterwards.
inline __m128i Spread(__m128i v, __m128i shuffle, __m128i alpha) {
  return _mm_or_si128(_mm_shuffle_epi8(v, shuffle), alpha);
}

// Converts 16 pixels: reads exactly 48 bytes at src, writes 16 ints at dst.
inline void Convert16(const unsigned char* src, int32_t* dst, __m128i shuffle,
                      __m128i shuffle_high, __m128i alpha) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
  __m128i* out = reinterpret_cast<__m128i*>(dst);
  _mm_storeu_si128(out, Spread(a, shuffle, alpha));                            // bytes 0..11
  _mm_storeu_si128(out + 1, Spread(_mm_alignr_epi8(b, a, 12), shuffle, alpha));  // 12..23
  _mm_storeu_si128(out + 2, Spread(_mm_alignr_epi8(c, b, 8), shuffle, alpha));   // 24..35
  _mm_storeu_si128(out + 3, Spread(c, shuffle_high, alpha));                     // 36..47
}

}  // namespace

void BgrToArgbSsse3(const unsigned char* src, int32_t* dst, int width) {
  const __m128i shuffle = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i shuffle_high =
      _mm_setr_epi8(4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  if (width < 16) {
    BgrToArgbScalar(src, dst, width);
    return;
  }
  int x = 0;
  for (; x + 16 <= width; x += 16) Convert16(src + 3 * x, dst + x, shuffle, shuffle_high, alpha);
  // The last pixels: one more step ending exactly at the row's last pixel, overlapping pixels
  // already written with the same values. It stays inside the row's 3 * width bytes.
  if (x < width) {
    x = width - 16;
    Convert16(src + 3 * x, dst + x, shuffle, shuffle_high, alpha);
  }
}

}  // namespace gvortelle::video::rows
#endif
