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

// Converts `count` pixels (a positive multiple of 16) in steps of 16, with three 16-byte reads
// per step and two byte alignments between them. A step is bound by the address units on some
// cores (AMD's Zen 1 runs two loads or stores a cycle): three reads and four writes is the least
// it can do. Written in assembly because the compiler, given the same steps as intrinsics, either
// reads the source twice or adds register copies, both measurably slower.
inline void Steps16(const unsigned char* src, int32_t* dst, int count, const Masks& m) {
  __m128i a, b, c, t;
  __asm__ volatile(
      "1:\n\t"
      "movdqu (%[src]), %[a]\n\t"      // bytes 0..15
      "movdqu 16(%[src]), %[b]\n\t"    // 16..31
      "movdqu 32(%[src]), %[c]\n\t"    // 32..47
      "movdqa %[c], %[t]\n\t"
      "palignr $8, %[b], %[t]\n\t"     // pixels 8-11: bytes 24..35
      "pshufb %[low], %[t]\n\t"
      "por %[alpha], %[t]\n\t"
      "movdqu %[t], 32(%[dst])\n\t"
      "palignr $12, %[a], %[b]\n\t"    // pixels 4-7: bytes 12..23
      "pshufb %[low], %[a]\n\t"        // pixels 0-3: bytes 0..11
      "por %[alpha], %[a]\n\t"
      "movdqu %[a], (%[dst])\n\t"
      "pshufb %[low], %[b]\n\t"
      "por %[alpha], %[b]\n\t"
      "movdqu %[b], 16(%[dst])\n\t"
      "pshufb %[high], %[c]\n\t"       // pixels 12-15: bytes 36..47
      "por %[alpha], %[c]\n\t"
      "movdqu %[c], 48(%[dst])\n\t"
      "add $48, %[src]\n\t"
      "add $64, %[dst]\n\t"
      "sub $16, %[count]\n\t"
      "jg 1b\n\t"
      : [src] "+r"(src), [dst] "+r"(dst), [count] "+r"(count), [a] "=&x"(a), [b] "=&x"(b),
        [c] "=&x"(c), [t] "=&x"(t)
      : [low] "x"(m.low), [high] "x"(m.high), [alpha] "x"(m.alpha)
      : "memory", "cc");
}

inline void Row(const unsigned char* src, int32_t* dst, int width, const Masks& m) {
  if (width < 16) {
    RowScalar(src, dst, width);
    return;
  }
  Steps16(src, dst, width & ~15, m);
  // The last pixels: one more step ending exactly at the row's last pixel, overlapping pixels
  // already written with the same values. It stays inside the row's 3 * width bytes.
  if ((width & 15) != 0) Convert16<false>(src + 3 * (width - 16), dst + width - 16, m);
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
