// The row packers behind Pack32To24. A row packer reads exactly 4 * width bytes at src and
// writes exactly 3 * width bytes at dst (width > 0); source and destination never overlap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gvortelle::util::pixels::kernels {

void RowScalar(const uint8_t* src, uint8_t* dst, int width);

#if defined(__i386__) || defined(__x86_64__)
#define GVORTELLE_PACK_X86 1
// 32-bit Windows callers (the Java runtime's threads) may enter with a stack aligned to 4 bytes
// only; the vector code may spill 16-byte values, so its entry point realigns the stack.
#if defined(__i386__)
#define GVORTELLE_PACK_REALIGN __attribute__((force_align_arg_pointer))
#else
#define GVORTELLE_PACK_REALIGN
#endif
// Whole rows: HEIGHT rows as Pack32To24 describes them, padding included.
GVORTELLE_PACK_REALIGN void FrameSsse3(const uint8_t* src, std::ptrdiff_t srcPitch, uint8_t* dst,
                                       std::ptrdiff_t dstPitch, int width, int height);
#endif

}  // namespace gvortelle::util::pixels::kernels
