// Row converters behind ConvertFrameToArgb, one per instruction set, each in a source file of its
// own that is compiled for that instruction set alone. Each converts `width` (> 0) pixels of
// 3 bytes blue, green, red at `src` into 0xFFRRGGBB ints at `dst`, reading exactly 3 * width
// bytes. `src` and `dst` do not overlap.
//
// The vector converters come in two forms: one with ordinary stores, and one with non-temporal
// (streaming) stores, which write whole cache lines to memory without first reading them into the
// cache. Streaming is faster only when the output is far larger than the cache, and it leaves the
// pixels in memory rather than in the cache; the caller decides by the frame's size.
#pragma once

#include <cstdint>

namespace gvortelle::video::rows {

void BgrToArgbScalar(const unsigned char* src, int32_t* dst, int width);

#if defined(__i386__) || defined(__x86_64__)
#define GVORTELLE_FRAME_X86 1
// 32-bit Windows callers (the Java runtime's threads) may enter with a stack aligned to 4 bytes
// only; the vector code may spill 16- and 32-byte values, so these entry points realign the stack.
#if defined(__i386__)
#define GVORTELLE_REALIGN __attribute__((force_align_arg_pointer))
#else
#define GVORTELLE_REALIGN
#endif
GVORTELLE_REALIGN void BgrToArgbSsse3(const unsigned char* src, int32_t* dst, int width);
GVORTELLE_REALIGN void BgrToArgbSsse3Streaming(const unsigned char* src, int32_t* dst, int width);
GVORTELLE_REALIGN void BgrToArgbAvx2(const unsigned char* src, int32_t* dst, int width);
GVORTELLE_REALIGN void BgrToArgbAvx2Streaming(const unsigned char* src, int32_t* dst, int width);
#endif

}  // namespace gvortelle::video::rows
