// The converters behind ConvertFrameToArgb, one per instruction set, each vector one in a source
// file of its own that is compiled for that instruction set alone.
//
// A frame converter walks the stored rows from the last in memory (the picture's top row) back
// to the first and writes the destination's rows one after the other; width and height are > 0.
// The whole frame is one call, so the per-row cost stays a few instructions: at 320 pixels a
// row is only 20 vector steps.
//
// A row converter converts `width` (> 0) pixels of 3 bytes blue, green, red at `src` into
// 0xFFRRGGBB ints at `dst`, reading exactly 3 * width bytes. Source and destination never
// overlap.
//
// The vector converters write either with ordinary stores or with non-temporal (streaming)
// stores, which send whole cache lines to memory without first reading them into the cache.
#pragma once

#include <cstdint>

namespace gvortelle::video::kernels {

void RowScalar(const unsigned char* src, int32_t* dst, int width);
void FrameScalar(const unsigned char* frame, int width, int height, int pitch, int32_t* dst);

#if defined(__i386__) || defined(__x86_64__)
#define GVORTELLE_FRAME_X86 1
// 32-bit Windows callers (the Java runtime's threads) may enter with a stack aligned to 4 bytes
// only; the vector code may spill 16- and 32-byte values, so these entry points realign the stack.
#if defined(__i386__)
#define GVORTELLE_REALIGN __attribute__((force_align_arg_pointer))
#else
#define GVORTELLE_REALIGN
#endif
GVORTELLE_REALIGN void FrameSsse3(const unsigned char* frame, int width, int height, int pitch,
                                  int32_t* dst, bool streaming);
GVORTELLE_REALIGN void FrameAvx2(const unsigned char* frame, int width, int height, int pitch,
                                 int32_t* dst, bool streaming);
#endif

}  // namespace gvortelle::video::kernels
