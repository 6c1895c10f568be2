// SSSE3 packer: 16 pixels (64 bytes in, 48 out) per step, each of the three output registers put
// together from two byte shuffles. Compiled with -mssse3; called only when the processor has it.
#include "pixel_pack_kernels.h"

#if defined(GVORTELLE_PACK_X86)
#include <cstring>

#include <tmmintrin.h>

namespace gvortelle::util::pixels::kernels {
namespace {

inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Four source registers of four pixels each (a, b, c, d) make three output registers:
//   out0 = a's 12 bytes, then b's first 4
//   out1 = b's last 8, then c's first 8
//   out2 = c's last 4, then d's 12
// Each shuffle moves one source register's bytes to their place and zeroes the rest (-1).
struct Masks {
  __m128i a0 = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  __m128i b0 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 4);
  __m128i b1 = _mm_setr_epi8(5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, -1, -1, -1, -1);
  __m128i c1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8, 9);
  __m128i c2 = _mm_setr_epi8(10, 12, 13, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  __m128i d2 = _mm_setr_epi8(-1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14);
};

inline void Row(const uint8_t* src, uint8_t* dst, int width, const Masks& m) {
  int x = 0;
  for (; x + 16 <= width; x += 16, src += 64, dst += 48) {
    const __m128i a = Load(src), b = Load(src + 16), c = Load(src + 32), d = Load(src + 48);
    Store(dst, _mm_or_si128(_mm_shuffle_epi8(a, m.a0), _mm_shuffle_epi8(b, m.b0)));
    Store(dst + 16, _mm_or_si128(_mm_shuffle_epi8(b, m.b1), _mm_shuffle_epi8(c, m.c1)));
    Store(dst + 32, _mm_or_si128(_mm_shuffle_epi8(c, m.c2), _mm_shuffle_epi8(d, m.d2)));
  }
  if (x < width) RowScalar(src, dst, width - x);
}

}  // namespace

void FrameSsse3(const uint8_t* src, std::ptrdiff_t srcPitch, uint8_t* dst, std::ptrdiff_t dstPitch, int width,
                int height) {
  const Masks m;
  const std::size_t bytes = 3 * static_cast<std::size_t>(width);
  const std::size_t padding = static_cast<std::size_t>(dstPitch < 0 ? -dstPitch : dstPitch) - bytes;
  for (int y = 0; y < height; ++y, src += srcPitch, dst += dstPitch) {
    Row(src, dst, width, m);
    if (padding != 0) std::memset(dst + bytes, 0, padding);
  }
}

}  // namespace gvortelle::util::pixels::kernels
#endif
