// AVX2 frame converter: 8 pixels (24 bytes) per 32-byte register. The low half is read from the
// first 16 bytes and the high half from the 16 bytes ending at the 24th, so a step reads exactly
// its own 24 bytes; one in-lane byte shuffle per half spreads them into 4-byte pixels.
// Compiled with -mavx2; called only when the processor and OS support AVX2.
#include "frame_kernels.h"

#if defined(GVORTELLE_FRAME_X86)
#include <cstddef>

#include <immintrin.h>

namespace gvortelle::video::kernels {
namespace {

struct Masks {
  // Low lane: pixels 0-3 at bytes 0..11; high lane (read from byte 8): pixels 4-7 at its 4..15.
  __m256i shuffle = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                     4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
  __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
};

// Converts 8 pixels: reads exactly 24 bytes at src, writes 8 ints at dst (32-byte aligned when
// streaming).
template <bool kStream>
inline void Convert8(const unsigned char* src, int32_t* dst, const Masks& m) {
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8));
  const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
  const __m256i p = _mm256_or_si256(_mm256_shuffle_epi8(v, m.shuffle), m.alpha);
  if (kStream) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst), p);
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), p);
  }
}

// Converts from pixel x on in steps of 32, then of 8; returns where it stopped.
template <bool kStream>
inline int Steps(const unsigned char* src, int32_t* dst, int x, int width, const Masks& m) {
  for (; x + 32 <= width; x += 32) {
    Convert8<kStream>(src + 3 * x, dst + x, m);
    Convert8<kStream>(src + 3 * x + 24, dst + x + 8, m);
    Convert8<kStream>(src + 3 * x + 48, dst + x + 16, m);
    Convert8<kStream>(src + 3 * x + 72, dst + x + 24, m);
  }
  for (; x + 8 <= width; x += 8) Convert8<kStream>(src + 3 * x, dst + x, m);
  return x;
}

inline void Row(const unsigned char* src, int32_t* dst, int width, const Masks& m) {
  if (width < 8) {
    RowScalar(src, dst, width);
    return;
  }
  const int x = Steps<false>(src, dst, 0, width, m);
  // The last pixels: one more step ending exactly at the row's last pixel, overlapping pixels
  // already written with the same values. It stays inside the row's 3 * width bytes.
  if (x < width) Convert8<false>(src + 3 * (width - 8), dst + width - 8, m);
}

inline void RowStreaming(const unsigned char* src, int32_t* dst, int width, const Masks& m) {
  // Streaming stores need 32-byte aligned addresses: the pixels before the first such address
  // and after the last full step are converted one by one.
  const int head = static_cast<int>((32 - (reinterpret_cast<uintptr_t>(dst) & 31)) & 31) / 4;
  int x = head < width ? head : width;
  RowScalar(src, dst, x);
  x = Steps<true>(src, dst, x, width, m);
  if (x < width) RowScalar(src + 3 * x, dst + x, width - x);
}

}  // namespace

void FrameAvx2(const unsigned char* frame, int width, int height, int pitch, int32_t* dst,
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
