// ConvertFrameToArgb and FramePitch against a plain reference, on every path this processor runs.
#include "frame_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace gvortelle::video {
namespace {

constexpr ConvertPath kAllPaths[] = {ConvertPath::kScalar, ConvertPath::kSsse3, ConvertPath::kAvx2};

std::vector<ConvertPath> SupportedPaths() {
  std::vector<ConvertPath> paths;
  for (ConvertPath p : kAllPaths)
    if (ConvertPathSupported(p)) paths.push_back(p);
  return paths;
}

// The conversion written out byte by byte, as plainly as possible.
std::vector<int32_t> Reference(const unsigned char* frame, int width, int height, int pitch) {
  std::vector<int32_t> out;
  for (int y = height - 1; y >= 0; --y) {
    const unsigned char* row = frame + static_cast<std::ptrdiff_t>(y) * pitch;
    for (int x = 0; x < width; ++x) {
      unsigned char px[4] = {row[3 * x], row[3 * x + 1], row[3 * x + 2], 255};
      int32_t v;
      std::memcpy(&v, px, 4);
      out.push_back(v);
    }
  }
  return out;
}

// Memory whose last usable byte is followed by an inaccessible page: any read past the end
// faults, on every platform and in builds without sanitizers.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::size_t size) : size_(size) {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
#else
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
    usable_ = (size + page_ - 1) / page_ * page_;
#if defined(_WIN32)
    base_ = static_cast<unsigned char*>(
        VirtualAlloc(nullptr, usable_ + page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    if (base_) VirtualProtect(base_ + usable_, page_, PAGE_NOACCESS, &old);
#else
    void* p =
        mmap(nullptr, usable_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
    if (base_) mprotect(base_ + usable_, page_, PROT_NONE);
#endif
  }
  ~GuardedBuffer() {
#if defined(_WIN32)
    if (base_) VirtualFree(base_, 0, MEM_RELEASE);
#else
    if (base_) munmap(base_, usable_ + page_);
#endif
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  // The `size` bytes that end right at the guard page.
  unsigned char* data() const { return base_ ? base_ + usable_ - size_ : nullptr; }

 private:
  std::size_t size_, page_ = 4096, usable_ = 0;
  unsigned char* base_ = nullptr;
};

TEST(FramePitch, RoundsThreeBytesPerPixelUpToFour) {
  const struct {
    int width, pitch;
  } cases[] = {{1, 4},         {2, 8},        {3, 12}, {4, 12}, {250, 752}, {320, 960},
               {321, 964},     {1920, 5760},  {0, 0},  {-1, 0}, {-320, 0},  {715827881, 2147483644},
               {715827882, 0}, {INT32_MAX, 0}};
  for (const auto& c : cases) EXPECT_EQ(FramePitch(c.width), c.pitch) << "width " << c.width;
}

// The smallest frame with padding, with the ints spelled out.
TEST(ConvertFrameToArgb, TwoByTwoFrame) {
  const unsigned char frame[16] = {1, 2, 3, 4,  5,  6,  0xEE, 0xEE,   // bottom row, padding
                                   7, 8, 9, 10, 11, 12, 0xEE, 0xEE};  // top row, padding
  const int32_t expected[4] = {static_cast<int32_t>(0xFF090807u), static_cast<int32_t>(0xFF0C0B0Au),
                               static_cast<int32_t>(0xFF030201u),
                               static_cast<int32_t>(0xFF060504u)};
  for (ConvertPath path : SupportedPaths()) {
    int32_t out[5] = {0, 0, 0, 0, 0x12345678};
    ASSERT_TRUE(ConvertFrameToArgbWith(path, frame, 2, 2, 8, out));
    EXPECT_EQ(std::vector<int32_t>(out, out + 4), std::vector<int32_t>(expected, expected + 4))
        << ConvertPathName(path);
    EXPECT_EQ(out[4], 0x12345678) << ConvertPathName(path);
  }
  int32_t out[4] = {};
  ConvertFrameToArgb(frame, 2, 2, 8, out);
  EXPECT_EQ(std::vector<int32_t>(out, out + 4), std::vector<int32_t>(expected, expected + 4));
}

// A top-down frame (top row first in memory) read from its last row with the pitch negated comes
// out upright, on every path; the frame ends at a guard page, so nothing past it is read.
TEST(ConvertFrameToArgb, NegativePitchReadsATopDownFrame) {
  const int width = 21, height = 5, pitch = FramePitch(width);
  GuardedBuffer buffer(static_cast<std::size_t>(pitch) * height);
  ASSERT_NE(buffer.data(), nullptr);
  // The top-down frame is the bottom-up one with its rows in the other order.
  std::vector<unsigned char> bottom_up(static_cast<std::size_t>(pitch) * height);
  std::mt19937 random(7);
  for (auto& b : bottom_up) b = static_cast<unsigned char>(random());
  for (int y = 0; y < height; ++y)
    std::memcpy(buffer.data() + static_cast<std::size_t>(y) * pitch,
                bottom_up.data() + static_cast<std::size_t>(height - 1 - y) * pitch, pitch);
  const std::vector<int32_t> expected = Reference(bottom_up.data(), width, height, pitch);
  const unsigned char* last = buffer.data() + static_cast<std::size_t>(height - 1) * pitch;
  for (ConvertPath path : SupportedPaths()) {
    for (ConvertStores stores : {ConvertStores::kCached, ConvertStores::kStreaming}) {
      std::vector<int32_t> out(static_cast<std::size_t>(width) * height);
      ASSERT_TRUE(ConvertFrameToArgbWith(path, last, width, height, -pitch, out.data(), stores));
      EXPECT_EQ(out, expected) << ConvertPathName(path);
    }
  }
}

constexpr ConvertStores kBothStores[] = {ConvertStores::kCached, ConvertStores::kStreaming};

const char* StoresName(ConvertStores stores) {
  return stores == ConvertStores::kStreaming ? "streaming" : "cached";
}

// Every width from 1 to 67 covers each vector step, its tail and the widths too narrow for a
// step, with both kinds of stores. The frame is random, its padding poisoned, and the last row's
// pixels end exactly at a guard page, so a read of padding or past the row faults (or shows in
// the output). The destination is guarded the same way, with one int checked before it; its
// alignment varies with the frame's size.
TEST(ConvertFrameToArgb, AllWidthsMatchReferenceOnEveryPath) {
  std::mt19937 rng(20240611);
  for (ConvertPath path : SupportedPaths()) {
    for (ConvertStores stores : kBothStores) {
      for (int width = 1; width <= 67; ++width) {
        for (int height : {1, 2, 3, 7}) {
          const int pitch = FramePitch(width);
          const std::size_t size = static_cast<std::size_t>(height - 1) * pitch + 3 * width;
          GuardedBuffer frame(size);
          ASSERT_NE(frame.data(), nullptr);
          for (std::size_t i = 0; i < size; ++i)
            frame.data()[i] = static_cast<unsigned char>(rng());
          for (int y = 0; y + 1 < height; ++y)
            for (int i = 3 * width; i < pitch; ++i) frame.data()[y * pitch + i] = 0xEE;
          const std::vector<int32_t> expected = Reference(frame.data(), width, height, pitch);

          const std::size_t count = static_cast<std::size_t>(width) * height;
          GuardedBuffer out((count + 1) * sizeof(int32_t));
          int32_t* dst = reinterpret_cast<int32_t*>(out.data()) + 1;
          dst[-1] = 0x5A5A5A5A;
          ASSERT_TRUE(
              ConvertFrameToArgbWith(path, frame.data(), width, height, pitch, dst, stores));
          EXPECT_EQ(std::vector<int32_t>(dst, dst + count), expected)
              << ConvertPathName(path) << " " << StoresName(stores) << " width " << width
              << " height " << height;
          EXPECT_EQ(dst[-1], 0x5A5A5A5A);
        }
      }
    }
  }
}

// Frames of random bytes, at odd and even widths and with rows padded wider than the minimum
// (1920 x 1080 is written with streaming stores by default): every path gives the same ints as
// the scalar one, and so does ConvertFrameToArgb.
TEST(ConvertFrameToArgb, PathsAgreeOnRandomFrames) {
  std::mt19937 rng(77);
  const struct {
    int width, height, pitch;
  } sizes[] = {{320, 240, 960}, {321, 17, 964}, {250, 31, 752},
               {1919, 5, 5760}, {100, 9, 400},  {1920, 1080, 5760}};
  for (const auto& s : sizes) {
    std::vector<unsigned char> frame(static_cast<std::size_t>(s.height) * s.pitch);
    for (auto& b : frame) b = static_cast<unsigned char>(rng());
    const std::size_t count = static_cast<std::size_t>(s.width) * s.height;
    std::vector<int32_t> scalar(count);
    ASSERT_TRUE(ConvertFrameToArgbWith(ConvertPath::kScalar, frame.data(), s.width, s.height,
                                       s.pitch, scalar.data()));
    EXPECT_EQ(scalar, Reference(frame.data(), s.width, s.height, s.pitch));
    for (ConvertPath path : SupportedPaths()) {
      std::vector<int32_t> out(count);
      ASSERT_TRUE(
          ConvertFrameToArgbWith(path, frame.data(), s.width, s.height, s.pitch, out.data()));
      EXPECT_EQ(out, scalar) << ConvertPathName(path) << " " << s.width << "x" << s.height;
    }
    std::vector<int32_t> chosen(count);
    ConvertFrameToArgb(frame.data(), s.width, s.height, s.pitch, chosen.data());
    EXPECT_EQ(chosen, scalar);
  }
}

// Streaming stores need aligned addresses: every start of the destination modulo 32 bytes gives
// the same pixels, with both kinds of stores.
TEST(ConvertFrameToArgb, AnyDestinationAlignment) {
  std::mt19937 rng(5);
  const int width = 101, height = 3, pitch = FramePitch(width);
  std::vector<unsigned char> frame(static_cast<std::size_t>(height) * pitch);
  for (auto& b : frame) b = static_cast<unsigned char>(rng());
  const std::vector<int32_t> expected = Reference(frame.data(), width, height, pitch);
  std::vector<int32_t> buffer(expected.size() + 16);
  for (ConvertPath path : SupportedPaths()) {
    for (ConvertStores stores : kBothStores) {
      for (int offset = 0; offset < 8; ++offset) {
        std::fill(buffer.begin(), buffer.end(), 0x3C3C3C3C);
        int32_t* dst = buffer.data() + offset;
        ASSERT_TRUE(ConvertFrameToArgbWith(path, frame.data(), width, height, pitch, dst, stores));
        EXPECT_EQ(std::vector<int32_t>(dst, dst + expected.size()), expected)
            << ConvertPathName(path) << " " << StoresName(stores) << " offset " << offset;
        for (int i = 0; i < offset; ++i) EXPECT_EQ(buffer[i], 0x3C3C3C3C);
        EXPECT_EQ(buffer[offset + expected.size()], 0x3C3C3C3C);
      }
    }
  }
}

TEST(ConvertFrameToArgb, NothingWrittenWithoutFrameDestinationOrSize) {
  const unsigned char frame[64] = {1, 2, 3};
  const struct {
    const unsigned char* frame;
    int width, height;
  } cases[] = {{nullptr, 2, 2}, {frame, 0, 2},  {frame, 2, 0},
               {frame, -1, 2},  {frame, 2, -3}, {frame, INT32_MIN, INT32_MIN}};
  for (ConvertPath path : SupportedPaths()) {
    for (const auto& c : cases) {
      int32_t out[8];
      std::memset(out, 0x77, sizeof out);
      ASSERT_TRUE(ConvertFrameToArgbWith(path, c.frame, c.width, c.height, 8, out));
      for (int32_t v : out) EXPECT_EQ(v, 0x77777777) << ConvertPathName(path);
    }
  }
  int32_t out[8];
  std::memset(out, 0x77, sizeof out);
  ConvertFrameToArgb(nullptr, 2, 2, 8, out);
  ConvertFrameToArgb(frame, 0, 2, 8, out);
  ConvertFrameToArgb(frame, 2, -1, 8, out);
  for (int32_t v : out) EXPECT_EQ(v, 0x77777777);
  // No destination: nothing to write to, and no crash.
  for (ConvertPath path : SupportedPaths())
    EXPECT_TRUE(ConvertFrameToArgbWith(path, frame, 2, 2, 8, nullptr));
  ConvertFrameToArgb(frame, 2, 2, 8, nullptr);
}

// Scalar always runs; the vector paths are refused (nothing written) only where the processor
// lacks them; the chosen path is a vector one whenever the processor has one.
TEST(ConvertPath, ChoiceFollowsProcessor) {
  EXPECT_TRUE(ConvertPathSupported(ConvertPath::kScalar));
  const ConvertPath chosen = ChosenConvertPath();
  EXPECT_TRUE(ConvertPathSupported(chosen));
  if (ConvertPathSupported(ConvertPath::kSsse3)) {
    EXPECT_NE(chosen, ConvertPath::kScalar);
  }
  for (ConvertPath path : kAllPaths) {
    if (ConvertPathSupported(path)) continue;
    const unsigned char frame[4] = {1, 2, 3, 0};
    int32_t out = 5;
    EXPECT_FALSE(ConvertFrameToArgbWith(path, frame, 1, 1, 4, &out));
    EXPECT_EQ(out, 5);
  }
  RecordProperty("chosen_path", ConvertPathName(chosen));
  std::printf("chosen path: %s\n", ConvertPathName(chosen));
}

}  // namespace
}  // namespace gvortelle::video
