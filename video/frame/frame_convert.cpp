// Pitch rule, the scalar row converter and the choice of path at run time.
#include "frame_convert.h"

#include <climits>
#include <cstddef>
#include <cstring>

#include "frame_kernels.h"

#if defined(GVORTELLE_FRAME_X86)
#include <cpuid.h>
#endif

int FramePitch(int width) {
  if (width <= 0 || width > (INT_MAX - 3) / 3) return 0;
  return (3 * width + 3) & ~3;
}

namespace gvortelle::video {
namespace kernels {

void RowScalar(const unsigned char* src, int32_t* dst, int width) {
  int x = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Four pixels are twelve bytes: three 32-bit reads become four 32-bit writes.
  for (; x + 4 <= width; x += 4, src += 12) {
    uint32_t w0, w1, w2;
    std::memcpy(&w0, src, 4);
    std::memcpy(&w1, src + 4, 4);
    std::memcpy(&w2, src + 8, 4);
    dst[x] = static_cast<int32_t>(w0 | 0xFF000000u);
    dst[x + 1] = static_cast<int32_t>((w0 >> 24) | (w1 << 8) | 0xFF000000u);
    dst[x + 2] = static_cast<int32_t>((w1 >> 16) | (w2 << 16) | 0xFF000000u);
    dst[x + 3] = static_cast<int32_t>((w2 >> 8) | 0xFF000000u);
  }
#endif
  for (; x < width; ++x, src += 3) {
    dst[x] = static_cast<int32_t>(0xFF000000u | uint32_t{src[2]} << 16 | uint32_t{src[1]} << 8 |
                                  uint32_t{src[0]});
  }
}

void FrameScalar(const unsigned char* frame, int width, int height, int pitch, int32_t* dst) {
  for (int y = height - 1; y >= 0; --y, dst += width)
    RowScalar(frame + static_cast<std::ptrdiff_t>(y) * pitch, dst, width);
}

}  // namespace kernels

namespace {

using FrameFn = void (*)(const unsigned char* frame, int width, int height, int pitch,
                        int32_t* dst, bool streaming);

// The scalar converter has a single form: it writes plainly either way.
void FrameScalarAnyStores(const unsigned char* frame, int width, int height, int pitch,
                          int32_t* dst, bool) {
  kernels::FrameScalar(frame, width, height, pitch, dst);
}

struct CpuFeatures {
  bool ssse3 = false;
  bool avx2 = false;
  bool avx2_split = false;  // 256-bit operations run as two 128-bit halves
  long long last_level_cache = 0;  // bytes, 0 if unknown
};

#if defined(GVORTELLE_FRAME_X86)
// The largest cache listed in the subleafs of a cache description leaf (Intel's leaf 4, AMD's
// 0x8000001D, same layout): ways x partitions x line size x sets.
long long LargestListedCache(unsigned leaf) {
  long long largest = 0;
  for (unsigned i = 0; i < 16; ++i) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(leaf, i, a, b, c, d);
    if ((a & 31) == 0) break;  // no more caches
    const long long size = static_cast<long long>(((b >> 22) & 0x3FF) + 1) *
                           (((b >> 12) & 0x3FF) + 1) * ((b & 0xFFF) + 1) *
                           (static_cast<long long>(c) + 1);
    if (size > largest) largest = size;
  }
  return largest;
}

// The last-level cache that one core shares with its neighbours. AMD's leaf 0x80000006 counts
// the L3 of the whole package, which on multi-complex processors is several separate caches, so
// the per-complex list of 0x8000001D is preferred where the processor has it.
long long LastLevelCacheBytes(bool amd) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (amd) {
    const unsigned max_extended = __get_cpuid_max(0x80000000, nullptr);
    const bool topology = max_extended >= 0x8000001D &&
                          __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & (1u << 22)) != 0;
    if (topology) return LargestListedCache(0x8000001D);
    if (max_extended >= 0x80000006 && __get_cpuid(0x80000006, &a, &b, &c, &d))
      return static_cast<long long>((d >> 18) & 0x3FFF) << 19;
    return 0;
  }
  return __get_cpuid_max(0, nullptr) >= 4 ? LargestListedCache(4) : 0;
}
#endif

CpuFeatures DetectCpu() {
  CpuFeatures f;
#if defined(GVORTELLE_FRAME_X86)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(0, &a, &b, &c, &d)) return f;
  // Vendor string in EBX, EDX, ECX: "AuthenticAMD" or "HygonGenuine" (a Zen 1 derivative).
  const bool amd = (b == 0x68747541u && d == 0x69746e65u && c == 0x444d4163u) ||
                   (b == 0x6f677948u && d == 0x6e65476eu && c == 0x656e6975u);
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  f.ssse3 = (c & bit_SSSE3) != 0;
  const unsigned base_family = (a >> 8) & 0xF;
  const unsigned family = base_family == 0xF ? base_family + ((a >> 20) & 0xFF) : base_family;
  const unsigned model = ((a >> 4) & 0xF) | (base_family >= 0x6 ? ((a >> 16) & 0xF) << 4 : 0);
  // AVX2 needs the OS to save the YMM registers on a thread switch: OSXSAVE set and XCR0
  // enabling both the SSE and the AVX state.
  const bool osxsave = (c & bit_OSXSAVE) != 0;
  const bool avx = (c & bit_AVX) != 0;
  if (osxsave && avx) {
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if ((xcr0_lo & 6u) == 6u && __get_cpuid_count(7, 0, &a, &b, &c, &d))
      f.avx2 = (b & bit_AVX2) != 0;
  }
  // AMD's cores up to Zen+ (family 17h models below 30h, Hygon's 18h) and the earlier families
  // with AVX2 have 128-bit vector units.
  f.avx2_split = amd && (family < 0x17 || (family == 0x17 && model < 0x30) || family == 0x18);
  f.last_level_cache = LastLevelCacheBytes(amd);
#endif
  return f;
}

const CpuFeatures& Cpu() {
  static const CpuFeatures features = DetectCpu();
  return features;
}

FrameFn FrameFor(ConvertPath path) {
  switch (path) {
    case ConvertPath::kScalar:
      return FrameScalarAnyStores;
#if defined(GVORTELLE_FRAME_X86)
    case ConvertPath::kSsse3:
      return Cpu().ssse3 ? kernels::FrameSsse3 : nullptr;
    case ConvertPath::kAvx2:
      return Cpu().avx2 ? kernels::FrameAvx2 : nullptr;
#else
    default:
      return nullptr;
#endif
  }
  return nullptr;
}

ConvertPath DetectBestPath() {
  const CpuFeatures& cpu = Cpu();
  if (cpu.avx2 && !(cpu.avx2_split && cpu.ssse3)) return ConvertPath::kAvx2;
  if (cpu.ssse3) return ConvertPath::kSsse3;
  return ConvertPath::kScalar;
}

bool UseStreaming(ConvertStores stores, int width, int height, const int32_t* destination) {
  // Streaming stores align themselves to 16 or 32 bytes from a 4-byte aligned destination.
  if (reinterpret_cast<uintptr_t>(destination) % 4 != 0) return false;
  switch (stores) {
    case ConvertStores::kCached:
      return false;
    case ConvertStores::kStreaming:
      return true;
    case ConvertStores::kAuto:
      break;
  }
  // The frame's pixel bytes (3 per pixel, padding left aside) and the output's (4 per pixel).
  return static_cast<long long>(width) * height * 7 > StreamingThresholdBytes();
}

}  // namespace

long long StreamingThresholdBytes() {
  const long long cache = Cpu().last_level_cache > 0 ? Cpu().last_level_cache : 8LL << 20;
  return cache / 4 * 3;
}

bool ConvertPathSupported(ConvertPath path) { return FrameFor(path) != nullptr; }

ConvertPath ChosenConvertPath() {
  static const ConvertPath path = DetectBestPath();
  return path;
}

const char* ConvertPathName(ConvertPath path) {
  switch (path) {
    case ConvertPath::kScalar:
      return "scalar";
    case ConvertPath::kSsse3:
      return "ssse3";
    case ConvertPath::kAvx2:
      return "avx2";
  }
  return "unknown";
}

bool ConvertFrameToArgbWith(ConvertPath path, const unsigned char* frame, int width, int height,
                            int pitch, int32_t* destination, ConvertStores stores) {
  const FrameFn convert = FrameFor(path);
  if (convert == nullptr) return false;
  if (frame == nullptr || destination == nullptr || width <= 0 || height <= 0) return true;
  convert(frame, width, height, pitch, destination,
          UseStreaming(stores, width, height, destination));
  return true;
}

}  // namespace gvortelle::video

void ConvertFrameToArgb(const unsigned char* frame, int width, int height, int pitch,
                        int32_t* destination) {
  gvortelle::video::ConvertFrameToArgbWith(gvortelle::video::ChosenConvertPath(), frame, width,
                                           height, pitch, destination);
}
