// AVX2 row converter: 8 pixels (24 bytes) per 32-byte register. The low half is read from the
// first 16 bytes and the high half from the 16 bytes ending at the 24th, so a step reads exactly
// its own 24 bytes; one in-lane byte shuffle per half spreads them into 4-byte pixels.
// Compiled with -mavx2; called only when the processor and OS support AVX2.
#include "frame_rows.h"

#if defined(GVORTELLE_FRAME_X86)
#include <immintrin.h>

namespace gvortelle::video::rows {
namespace {

// Converts 8 pixels: reads exactly 24 bytes at src, writes 8 ints at dst.
inline void Convert8(const unsigned char* src, int32_t* dst, __m256i shuffle, __m256i alpha) {
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8));
  const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst),
                      _mm256_or_si256(_mm256_shuffle_epi8(v, shuffle), alpha));
}

}  // namespace

void BgrToArgbAvx2(const unsigned char* src, int32_t* dst, int width) {
  // Low lane: pixels 0-3 at bytes 0..11; high lane (read from byte 8): pixels 4-7 at its 4..15.
  const __m256i shuffle =
      _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                       4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  if (width < 8) {
    BgrToArgbScalar(src, dst, width);
    return;
  }
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    Convert8(src + 3 * x, dst + x, shuffle, alpha);
    Convert8(src + 3 * x + 24, dst + x + 8, shuffle, alpha);
    Convert8(src + 3 * x + 48, dst + x + 16, shuffle, alpha);
    Convert8(src + 3 * x + 72, dst + x + 24, shuffle, alpha);
  }
  for (; x + 8 <= width; x += 8) Convert8(src + 3 * x, dst + x, shuffle, alpha);
  // The last pixels: one more step ending exactly at the row's last pixel, overlapping pixels
  // already written with the same values.
  if (x < width) {
    x = width - 8;
    Convert8(src + 3 * x, dst + x, shuffle, alpha);
  }
}

}  // namespace gvortelle::video::rows
#endif
