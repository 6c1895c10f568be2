// ConvertFrameToArgb and FramePitch against a plain reference, on every path this processor runs.
#include "frame_convert.h"
#include "frame_convert_choice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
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
// every path gives the same ints as the scalar one, and so does ConvertFrameToArgb.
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
// lacks them.
TEST(ConvertPath, VectorPathsRefusedWhereUnsupported) {
  EXPECT_TRUE(ConvertPathSupported(ConvertPath::kScalar));
  for (ConvertPath path : kAllPaths) {
    std::printf("%s: %s\n", ConvertPathName(path),
                ConvertPathSupported(path) ? "supported" : "not supported");
    if (ConvertPathSupported(path)) continue;
    const unsigned char frame[4] = {1, 2, 3, 0};
    int32_t out = 5;
    EXPECT_FALSE(ConvertFrameToArgbWith(path, frame, 1, 1, 4, &out));
    EXPECT_EQ(out, 5);
  }
}

TEST(ConvertChoice, ParsesOverride) {
  const struct {
    const char* text;
    bool ok;
    ConvertPath path;
    bool has_stores;
    ConvertStores stores;
  } cases[] = {
      {"avx2", true, ConvertPath::kAvx2, false, ConvertStores::kCached},
      {"ssse3", true, ConvertPath::kSsse3, false, ConvertStores::kCached},
      {"scalar", true, ConvertPath::kScalar, false, ConvertStores::kCached},
      {"avx2:streaming", true, ConvertPath::kAvx2, true, ConvertStores::kStreaming},
      {"ssse3:cached", true, ConvertPath::kSsse3, true, ConvertStores::kCached},
      {"scalar:cached", true, ConvertPath::kScalar, true, ConvertStores::kCached},
      // The scalar path has no streaming form.
      {"scalar:streaming", false, ConvertPath::kScalar, false, ConvertStores::kCached},
      {"avx", false, ConvertPath::kScalar, false, ConvertStores::kCached},
      {"avx22", false, ConvertPath::kScalar, false, ConvertStores::kCached},
      {"AVX2", false, ConvertPath::kScalar, false, ConvertStores::kCached},
      {"avx2:", false, ConvertPath::kScalar, false, ConvertStores::kCached},
      {"avx2:stream", false, ConvertPath::kScalar, false, ConvertStores::kCached},
      {"avx2:streaming:x", false, ConvertPath::kScalar, false, ConvertStores::kCached},
      {":cached", false, ConvertPath::kScalar, false, ConvertStores::kCached},
      {"", false, ConvertPath::kScalar, false, ConvertStores::kCached},
      {nullptr, false, ConvertPath::kScalar, false, ConvertStores::kCached},
  };
  for (const auto& c : cases) {
    ConvertPath path = ConvertPath::kSsse3;
    bool has_stores = true;
    ConvertStores stores = ConvertStores::kStreaming;
    const char* label = c.text ? c.text : "(null)";
    ASSERT_EQ(ParseConvertOverride(c.text, &path, &has_stores, &stores), c.ok) << label;
    if (!c.ok) {
      // Nothing set.
      EXPECT_EQ(path, ConvertPath::kSsse3) << label;
      EXPECT_TRUE(has_stores) << label;
      continue;
    }
    EXPECT_EQ(path, c.path) << label;
    EXPECT_EQ(has_stores, c.has_stores) << label;
    if (c.has_stores) {
      EXPECT_EQ(stores, c.stores) << label;
    }
  }
}

// Classes are powers of two of the pixel count from 2^14 up; tiny frames are not measured and
// the largest class takes everything above it.
TEST(ConvertChoice, SizeClasses) {
  const struct {
    int width, height, size_class;
  } cases[] = {{1, 1, -1},        {128, 127, -1},   {128, 128, 0},      {16384, 1, 0},
               {255, 128, 0},     {256, 128, 1},    {320, 240, 2},      {640, 480, 4},
               {800, 600, 4},     {1024, 768, 5},   {1280, 720, 5},     {1920, 1080, 6},
               {3840, 2160, 8},   {8192, 8192, 11}, {65536, 65536, 11}, {INT32_MAX, INT32_MAX, 11},
               {1, INT32_MAX, 11}};
  for (const auto& c : cases)
    EXPECT_EQ(ConvertSizeClass(c.width, c.height), c.size_class) << c.width << "x" << c.height;
  // Rounds: many for small frames, few for large ones.
  const int rounds[kConvertSizeClasses] = {24, 24, 24, 24, 12, 6, 3, 3, 3, 3, 3, 3};
  for (int i = 0; i < kConvertSizeClasses; ++i)
    EXPECT_EQ(ConvertTrialRounds(i), rounds[i]) << "class " << i;
}

// A trial runs every candidate twice a round, the first run untimed and the second timed, in an
// order that changes from round to round, and then settles on the cheapest (an outlier does not
// count against a candidate).
TEST(ConvertTrial, SettlesOnCheapestAfterEveryRound) {
  const uint64_t base_cost[] = {500, 300, 400, 350};
  const int rounds = 8;
  ConvertTrial trial(4, rounds);
  std::vector<int> order;  // the timed runs' candidates
  int previous = -1;
  for (int run = 0; run < 2 * 4 * rounds; ++run) {
    EXPECT_EQ(trial.Settled(), -1);
    bool timed = false;
    int round = -1;
    const int candidate = trial.Next(&timed, &round);
    ASSERT_GE(candidate, 0);
    ASSERT_LT(candidate, 4);
    ASSERT_EQ(timed, run % 2 == 1) << "run " << run;
    ASSERT_EQ(round, run / 8);
    if (!timed) {
      previous = candidate;
      continue;
    }
    ASSERT_EQ(candidate, previous) << "a timed run follows an untimed run of its own";
    order.push_back(candidate);
    // Candidate 1 is the cheapest except for its first timed run (slowed by a page fault or
    // another thread), which does not count against it.
    uint64_t cost = base_cost[candidate];
    if (candidate == 1 && std::count(order.begin(), order.end(), 1) == 1) cost = 90000;
    trial.Record(candidate, round, cost);
  }
  std::vector<std::vector<int>> round_orders;
  for (int round = 0; round < rounds; ++round) {
    std::vector<int> seen(order.begin() + 4 * round, order.begin() + 4 * round + 4);
    round_orders.push_back(seen);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3})) << "round " << round;
  }
  // Not one order rotated: some candidate is preceded by different ones in different rounds.
  std::vector<std::vector<int>> predecessors(4);
  for (const auto& o : round_orders)
    for (int i = 1; i < 4; ++i) predecessors[o[i]].push_back(o[i - 1]);
  bool varies = false;
  for (auto& p : predecessors) {
    std::sort(p.begin(), p.end());
    varies = varies || std::unique(p.begin(), p.end()) - p.begin() > 1;
  }
  EXPECT_TRUE(varies);
  EXPECT_NE(round_orders[0], round_orders[1]);

  EXPECT_EQ(trial.Settled(), 1);
  EXPECT_EQ(trial.LowestCost(1), 300u);
  EXPECT_EQ(trial.LowestCost(0), 500u);
  EXPECT_EQ(trial.MedianRelativeCost(1), 1024u);
  EXPECT_EQ(trial.MedianRelativeCost(3), 1194u);  // 350 / 300
  for (int i = 0; i < 3; ++i) {
    bool timed = true;
    int round = 0;
    EXPECT_EQ(trial.Next(&timed, &round), 1);
    EXPECT_FALSE(timed);
  }
}

// Costs drift from round to round (other programs come and go) and one candidate has a single
// lucky run: the trial keeps the candidate that is cheaper round by round, not the one with the
// lowest cost ever.
TEST(ConvertTrial, ComparesWithinRounds) {
  const int rounds = 6;
  ConvertTrial trial(2, rounds);
  for (int run = 0; run < 2 * 2 * rounds; ++run) {
    bool timed = false;
    int round = 0;
    const int candidate = trial.Next(&timed, &round);
    if (!timed) continue;
    // Candidate 1 is 10 % dearer than 0 in every round, but once ran on a quiet machine.
    const uint64_t level = 1000 * (round + 1);
    uint64_t cost = candidate == 0 ? level : level * 11 / 10;
    if (candidate == 1 && round == 4) cost = 700;
    trial.Record(candidate, round, cost);
  }
  EXPECT_EQ(trial.LowestCost(1), 700u);
  EXPECT_EQ(trial.LowestCost(0), 1000u);
  EXPECT_EQ(trial.Settled(), 0);
}

TEST(ConvertTrial, EdgeCases) {
  // One candidate: nothing to measure.
  ConvertTrial single(1, 4);
  bool timed = true;
  int round = 0;
  EXPECT_EQ(single.Settled(), 0);
  EXPECT_EQ(single.Next(&timed, &round), 0);
  EXPECT_FALSE(timed);

  // Equal costs go to the earlier candidate (the wider path, ordinary stores); a cost too large
  // for the counter is kept as the largest one, not wrapped round to a small one.
  ConvertTrial tie(3, 2);
  for (int run = 0; run < 2 * 3 * 2; ++run) {
    const int candidate = tie.Next(&timed, &round);
    if (timed) tie.Record(candidate, round, candidate == 0 ? (uint64_t{1} << 32) + 5 : 700);
  }
  EXPECT_EQ(tie.Settled(), 1);
  EXPECT_EQ(tie.LowestCost(0), UINT32_MAX - 1);
}

// Costs are per pixel, so the sizes that share a class compare fairly: 1280 x 720 taking a
// little longer than 1024 x 768 is still the cheaper conversion.
TEST(ConvertTrial, CostIsPerPixel) {
  EXPECT_EQ(ConvertCost(1000, 100, 10), 1000u);  // 1 ns a pixel
  EXPECT_EQ(ConvertCost(3, 1920, 1080), 0u);     // below a picosecond a pixel
  EXPECT_LT(ConvertCost(110000, 1280, 720), ConvertCost(100000, 1024, 768));
  EXPECT_EQ(ConvertCost(uint64_t{1} << 40, 1, 1), (uint64_t{1} << 40) * 1000);
  EXPECT_EQ(ConvertCost(uint64_t{1} << 40, INT32_MAX, INT32_MAX), 0u);
}

// Threads asking and recording at once: exactly candidates x rounds runs are timed, runs asked
// for while the last timed ones are under way get the cheapest so far, untimed, and the trial
// settles once, on the cheapest.
TEST(ConvertTrial, ManyThreadsAtOnce) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    ConvertTrial trial(4, 8);
    std::atomic<int> timed_runs{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          bool timed = false;
          int round = 0;
          const int candidate = trial.Next(&timed, &round);
          if (!timed) continue;
          timed_runs.fetch_add(1);
          trial.Record(candidate, round, candidate == 2 ? 100 : 200 + candidate);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(timed_runs.load(), 4 * 8);
    EXPECT_EQ(trial.Settled(), 2);
  }
}

// The candidates are every supported vector path with both kinds of stores, widest first, or
// exactly what ORVANE_FRAME_CONVERT names (this program also runs with it set).
TEST(ConvertChoice, CandidatesFollowProcessorAndOverride) {
  ConvertChoice list[ConvertTrial::kMaxCandidates];
  const int count = ConvertCandidates(list);
  std::vector<ConvertChoice> got(list, list + count);
  for (const ConvertChoice& c : got) std::printf("candidate: %s\n", ConvertChoiceName(c));

  std::vector<ConvertChoice> expected;
  ConvertPath path;
  bool has_stores = false;
  ConvertStores stores;
  const char* forced = std::getenv("ORVANE_FRAME_CONVERT");
  if (ParseConvertOverride(forced, &path, &has_stores, &stores) && ConvertPathSupported(path)) {
    if (path == ConvertPath::kScalar) {
      expected = {{path, ConvertStores::kCached}};
    } else if (has_stores) {
      expected = {{path, stores}};
    } else {
      expected = {{path, ConvertStores::kCached}, {path, ConvertStores::kStreaming}};
    }
  } else {
    for (ConvertPath p : {ConvertPath::kAvx2, ConvertPath::kSsse3}) {
      if (!ConvertPathSupported(p)) continue;
      expected.push_back({p, ConvertStores::kCached});
      expected.push_back({p, ConvertStores::kStreaming});
    }
    if (expected.empty()) expected = {{ConvertPath::kScalar, ConvertStores::kCached}};
  }
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(got[i] == expected[i]) << i << ": " << ConvertChoiceName(got[i]) << " instead of "
                                       << ConvertChoiceName(expected[i]);
}

// ConvertFrameToArgb during its trial and after: every call (whichever candidate ran it) gives the
// reference pixels, the class settles on one of the candidates after the trial's runs, and
// frames too small to measure take the first candidate at once. The destination is offset by
// one int so streaming candidates take their unaligned head and tail too.
TEST(ConvertFrameToArgb, SameOutputThroughTrialAndAfter) {
  ConvertChoice list[ConvertTrial::kMaxCandidates];
  const int count = ConvertCandidates(list);
  std::mt19937 rng(99);
  const int width = 241, height = 97;  // 23377 pixels: the smallest measured class
  ASSERT_EQ(ConvertSizeClass(width, height), 0);
  const int pitch = FramePitch(width);
  std::vector<unsigned char> frame(static_cast<std::size_t>(height) * pitch);
  for (auto& b : frame) b = static_cast<unsigned char>(rng());
  const std::vector<int32_t> expected = Reference(frame.data(), width, height, pitch);
  std::vector<int32_t> buffer(expected.size() + 2);
  for (int run = 0; run < 2 * count * ConvertTrialRounds(0) + 3; ++run) {
    std::fill(buffer.begin(), buffer.end(), 0x3C3C3C3C);
    ConvertFrameToArgb(frame.data(), width, height, pitch, buffer.data() + 1);
    ASSERT_EQ(std::vector<int32_t>(buffer.begin() + 1, buffer.end() - 1), expected)
        << "run " << run;
    EXPECT_EQ(buffer.front(), 0x3C3C3C3C);
    EXPECT_EQ(buffer.back(), 0x3C3C3C3C);
  }
  ConvertChoice settled;
  ASSERT_TRUE(SettledConvertChoice(width, height, &settled));
  EXPECT_TRUE(std::find(list, list + count, settled) != list + count);
  std::printf("settled at %dx%d: %s\n", width, height, ConvertChoiceName(settled));

  ConvertChoice small;
  ASSERT_TRUE(SettledConvertChoice(100, 100, &small));
  EXPECT_TRUE(small == list[0]);
}

}  // namespace
}  // namespace gvortelle::video
