// The window source's format table and timing (portable).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "window_format.h"

using namespace wsrc;

// The loop runs to kFormatCount while rows holds five entries, so a format added to the table
// needs a row here too, or rows[i] reads past the array.
TEST(WindowFormat, TableInOfferOrder) {
  struct Row {
    RgbKind kind;
    uint16_t bits;
    uint32_t compression, red, green, blue, colors;
  };
  const Row rows[] = {{RgbKind::Rgb32, 32, 0, 0, 0, 0, 0},
                      {RgbKind::Rgb24, 24, 0, 0, 0, 0, 0},
                      {RgbKind::Rgb565, 16, 3, 0xF800, 0x07E0, 0x001F, 0},
                      {RgbKind::Rgb555, 16, 3, 0x7C00, 0x03E0, 0x001F, 0},
                      {RgbKind::Rgb8, 8, 0, 0, 0, 0, 256}};
  for (int i = 0; i < kFormatCount; ++i) {
    const RgbFormat* f = FormatAt(i);
    // ASSERT rather than EXPECT: the lines below dereference f, so a null must end the test here.
    ASSERT_NE(f, nullptr) << i;
    EXPECT_EQ(f->kind, rows[i].kind) << i;
    EXPECT_EQ(f->bitCount, rows[i].bits) << i;
    EXPECT_EQ(f->compression, rows[i].compression) << i;
    EXPECT_EQ(f->masks[0], rows[i].red) << i;
    EXPECT_EQ(f->masks[1], rows[i].green) << i;
    EXPECT_EQ(f->masks[2], rows[i].blue) << i;
    EXPECT_EQ(f->colorsUsed, rows[i].colors) << i;
    // Compares addresses, so FormatFor has to return the table's own entry and not an equal copy.
    // The green mask alone tells the two 16-bit formats apart: 0x07E0 has six bits, 0x03E0 five.
    EXPECT_EQ(FormatFor(f->bitCount, f->compression, f->masks[1]), f) << i;
  }
  EXPECT_EQ(FormatAt(-1), nullptr);
  EXPECT_EQ(FormatAt(5), nullptr);
  EXPECT_EQ(FormatFor(16, 0, 0)->kind, RgbKind::Rgb555);  // plain 16-bit RGB is 5-5-5
  EXPECT_EQ(FormatFor(4, 0, 0), nullptr);
  EXPECT_EQ(FormatFor(32, 3, 0), nullptr);
}

TEST(WindowFormat, RowsRoundUpToWholeWords) {
  // A row is padded to a multiple of 4 bytes: 321 pixels of 24 bits are 963 bytes and take 964,
  // while 320 pixels fill 960 exactly and get no padding.
  struct Case {
    int32_t width;
    uint16_t bits;
    uint32_t row;
  } cases[] = {{321, 24, 964}, {321, 8, 324}, {321, 16, 644}, {321, 32, 1284},
               {320, 24, 960}, {1, 8, 4},     {0, 24, 0},     {1024, 32, 4096}};
  for (const Case& c : cases) {
    EXPECT_EQ(RowBytes(c.width, c.bits), c.row) << c.width << "x" << c.bits;
    EXPECT_EQ(ImageBytes(c.width, 240, c.bits), c.row * 240) << c.width << "x" << c.bits;
  }
  // A negative size gives 0 instead of turning into a huge unsigned one; a negative height is not
  // read as a top-down image of the same size.
  EXPECT_EQ(ImageBytes(-1, 240, 24), 0u);
  EXPECT_EQ(ImageBytes(320, -240, 24), 0u);
  EXPECT_EQ(ImageBytes(0x7FFFFFFF, 0x7FFFFFFF, 32), 0u);  // beyond 32 bits: no size, not a wrapped one
}

TEST(WindowFormat, FrameLengthFromIncrement) {
  // Lengths are in units of 100 ns and follow from the whole-number rate, not from ms: 15 ms is
  // 66.7 frames a second, rounded to 67, and 10000000 / 67 is cut to 149253, where 15 ms itself
  // would be 150000. The last case reaches the upper bound on the rate, which keeps the length
  // from becoming 0.
  struct Case {
    double ms;
    int32_t fps;
    int64_t length;
  } cases[] = {{40, 25, 400000},        {33.3, 30, 333333},  {1000.0 / 30, 30, 333333},
               {15, 67, 149253},        {2000, 1, 10000000}, {1, 1000, 10000},
               {1e-300, 10000000, 1}};
  for (const Case& c : cases) {
    const FrameTiming t = TimingFor(c.ms);
    EXPECT_EQ(t.framesPerSecond, c.fps) << c.ms;
    EXPECT_EQ(t.frameLength, c.length) << c.ms;
  }
}

TEST(WindowFormat, UnusableIncrementsNeverGiveAZeroRate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // NaN compares false with everything, so a check that only rejects ms <= 0 or ms > 2000 would
  // let it through. 2000.001 lies just above the limit, which is itself usable.
  for (double ms : {0.0, -0.0, -40.0, nan, inf, -inf, 2000.001, 1e9}) {
    EXPECT_FALSE(FrameIncrementUsable(ms)) << ms;
    const FrameTiming t = TimingFor(ms);
    EXPECT_EQ(t.framesPerSecond, 1) << ms;
    EXPECT_EQ(t.frameLength, 10000000) << ms;
  }
  for (double ms : {0.001, 40.0, 2000.0}) EXPECT_TRUE(FrameIncrementUsable(ms)) << ms;
}

TEST(WindowFormat, SampleTimesContinueTheFrameNumbering) {
  const int64_t length = TimingFor(40).frameLength;
  // Each stop equals the next start, so the samples leave no gap and do not overlap.
  const SampleTimes expected[] = {{0, 400000}, {400000, 800000}, {800000, 1200000}};
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(TimesOfFrame(n, length).start, expected[n].start);
    EXPECT_EQ(TimesOfFrame(n, length).stop, expected[n].stop);
  }
  // Far frames keep 64-bit times: frame 100,000 of 1 fps is 10^12 units, beyond 32 bits.
  EXPECT_EQ(TimesOfFrame(100000, 10000000).start, 1000000000000LL);
}

// ---- frames stored in an AVI file -------------------------------------------------------------

namespace {

// A little-endian AVI file built chunk by chunk.
struct AviBytes {
  std::string bytes;
  // Takes exactly four characters without looking for a terminator, so short codes carry their
  // space, as in "rec ".
  void fourcc(const char* f) { bytes.append(f, 4); }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
  }
  // Opens a RIFF or LIST of TYPE whose size close() or claim() writes; returns where its size
  // field is.
  size_t open(const char* id, const char* type) {
    fourcc(id);
    const size_t at = bytes.size();
    u32(0);
    fourcc(type);
    return at;
  }
  // The size counts what follows the size field, the four type bytes included: the hdrl list with
  // its 56-byte avih chunk gets 4 + 8 + 56 = 68. Call it once everything inside the list has been
  // appended.
  void close(size_t at) {
    const uint32_t size = static_cast<uint32_t>(bytes.size() - at - 4);
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(size >> (8 * i));
  }
  // Writes a size whatever the bytes really hold, for files whose headers promise more than was
  // stored.
  void claim(size_t at, uint32_t size) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(size >> (8 * i));
  }
  // The size field keeps the unpadded size: 101 is written as 101 but followed by 102 bytes, so a
  // reader has to skip the pad byte itself.
  void chunk(const char* id, uint32_t size) {
    fourcc(id);
    u32(size);
    bytes.append(size + (size & 1), '\x5a');
  }
  int64_t count() const {
    // The reader delivers all n bytes or fails, the same contract as the file reader in
    // Window2Avi::StoredFrames.
    return CountStoredVideoFrames(
        [this](uint64_t offset, void* into, uint32_t n) {
          if (offset + n > bytes.size()) return false;
          std::memcpy(into, bytes.data() + offset, n);
          return true;
        },
        bytes.size());
  }
};

// The start of a file: RIFF 'AVI ', a header list and a JUNK chunk; the RIFF's size field.
size_t startAvi(AviBytes& a) {
  // Left open on return: the caller appends the rest, then passes this offset to close() or
  // claim().
  const size_t riff = a.open("RIFF", "AVI ");
  const size_t hdrl = a.open("LIST", "hdrl");
  a.chunk("avih", 56);
  a.close(hdrl);
  a.chunk("JUNK", 101);  // odd: padded to even
  return riff;
}

}  // namespace

TEST(StoredVideoFrames, CountsWholeFrameChunksAndTrustsNoHeaderSize) {
  {
    SCOPED_TRACE("complete file with an index");
    AviBytes a;
    const size_t riff = startAvi(a);
    const size_t movi = a.open("LIST", "movi");
    for (int i = 0; i < 3; ++i) a.chunk("00db", 12288);
    a.chunk("01wb", 100);  // audio is not a frame
    a.close(movi);
    a.chunk("idx1", 48);
    a.close(riff);
    EXPECT_EQ(a.count(), 3);
  }
  {
    SCOPED_TRACE("cut short inside the fourth frame; sizes claim the complete file");
    AviBytes a;
    const size_t riff = startAvi(a);
    const size_t movi = a.open("LIST", "movi");
    for (int i = 0; i < 4; ++i) a.chunk("00dc", 999);
    // Each frame takes 8 + 1000 bytes, so the fourth keeps its header and 500 bytes of data. Its
    // header looks whole; only comparing its end with the file's length shows that it is not.
    a.bytes.resize(a.bytes.size() - 500);
    a.claim(movi, 4 + 4 * (8 + 1000));
    a.claim(riff, 1000000);
    EXPECT_EQ(a.count(), 3);
  }
  {
    SCOPED_TRACE("frames inside rec lists, and in an extension RIFF");
    AviBytes a;
    const size_t riff = startAvi(a);
    const size_t movi = a.open("LIST", "movi");
    for (int i = 0; i < 2; ++i) {
      const size_t rec = a.open("LIST", "rec ");
      a.chunk("00db", 64);
      a.close(rec);
    }
    a.close(movi);
    a.close(riff);
    // A second RIFF after the first has ended: counting must go on past the first one's size to
    // find the third frame. The ix00 chunk beside it is an index and adds nothing.
    const size_t avix = a.open("RIFF", "AVIX");
    const size_t movix = a.open("LIST", "movi");
    a.chunk("00db", 64);
    a.chunk("ix00", 32);
    a.close(movix);
    a.close(avix);
    EXPECT_EQ(a.count(), 3);
  }
  {
    SCOPED_TRACE("headers only, as a full disk leaves the file");
    AviBytes a;
    const size_t riff = startAvi(a);
    // A valid start without a movi list counts as 0, which stays distinct from the -1 below.
    a.claim(riff, 5000);
    EXPECT_EQ(a.count(), 0);
  }
  // -1 means the bytes do not begin as an AVI file, whether another RIFF type or nothing at all.
  // StoredFrames turns it into 0 and keeps its own -1 for a file it cannot open or measure.
  AviBytes notAvi;
  notAvi.fourcc("RIFF");
  notAvi.u32(4);
  notAvi.fourcc("WAVE");
  EXPECT_EQ(notAvi.count(), -1);
  EXPECT_EQ(AviBytes{}.count(), -1);
}
