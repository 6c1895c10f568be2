#include "pixel_pack.h"

#include <cstring>

#include "pixel_pack_kernels.h"

#if defined(GVORTELLE_PACK_X86)
#include <cpuid.h>
#endif

namespace gvortelle::util::pixels {

namespace kernels {

void RowScalar(const uint8_t* src, uint8_t* dst, int width) {
  for (int x = 0; x < width; ++x, src += 4, dst += 3) {
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
  }
}

}  // namespace kernels

namespace {

// Asked on each pack (once per picture, not per row): a cached answer in a local static would
// take the C++ runtime's first-use guard, whose lock can end the process on a thread where the
// system refuses it memory.
bool HasSsse3() {
#if defined(GVORTELLE_PACK_X86)
  unsigned a, b, c, d;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_SSSE3) != 0;
#else
  return false;
#endif
}

void FrameScalar(const uint8_t* src, std::ptrdiff_t srcPitch, uint8_t* dst, std::ptrdiff_t dstPitch, int width,
                 int height) {
  const std::size_t bytes = 3 * static_cast<std::size_t>(width);
  const std::size_t padding = static_cast<std::size_t>(dstPitch < 0 ? -dstPitch : dstPitch) - bytes;
  for (int y = 0; y < height; ++y, src += srcPitch, dst += dstPitch) {
    kernels::RowScalar(src, dst, width);
    if (padding != 0) std::memset(dst + bytes, 0, padding);
  }
}

}  // namespace

bool PackPathSupported(PackPath path) { return path == PackPath::kScalar || HasSsse3(); }

bool Pack32To24With(PackPath path, const uint8_t* src, std::ptrdiff_t srcPitch, uint8_t* dst,
                    std::ptrdiff_t dstPitch, int width, int height) {
  if (!PackPathSupported(path)) return false;
  if (src == nullptr || dst == nullptr || width <= 0 || height <= 0) return true;
#if defined(GVORTELLE_PACK_X86)
  if (path == PackPath::kSsse3) {
    kernels::FrameSsse3(src, srcPitch, dst, dstPitch, width, height);
    return true;
  }
#endif
  FrameScalar(src, srcPitch, dst, dstPitch, width, height);
  return true;
}

void Pack32To24(const uint8_t* src, std::ptrdiff_t srcPitch, uint8_t* dst, std::ptrdiff_t dstPitch, int width,
                int height) {
  Pack32To24With(HasSsse3() ? PackPath::kSsse3 : PackPath::kScalar, src, srcPitch, dst, dstPitch, width, height);
}

}  // namespace gvortelle::util::pixels
