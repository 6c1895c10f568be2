/*
 * Describes the pixel formats the window source can offer, computes row and image sizes, turns a
 * frame interval into a whole frame rate, and counts the video frames an AVI file really holds.
 * The format lookups return pointers into one constant table, so callers share its entries and own
 * nothing. Counting reads through the caller's reader and walks the RIFF blocks in file order,
 * descending into their lists and stopping at the first damage. Nothing here keeps state between
 * calls.
 */
#include "window_format.h"

#include <cmath>

namespace wsrc {

namespace {

constexpr uint32_t kBiRgb = 0, kBiBitfields = 3;

// The index is the offer position, so reordering entries changes what FormatAt returns. The two
// 16-bit entries must keep different green masks, because FormatFor tells them apart by nothing
// else.
constexpr RgbFormat kFormats[kFormatCount] = {
    {RgbKind::Rgb32, 32, kBiRgb, {0, 0, 0}, 0},
    {RgbKind::Rgb24, 24, kBiRgb, {0, 0, 0}, 0},
    {RgbKind::Rgb565, 16, kBiBitfields, {0xF800, 0x07E0, 0x001F}, 0},
    {RgbKind::Rgb555, 16, kBiBitfields, {0x7C00, 0x03E0, 0x001F}, 0},
    {RgbKind::Rgb8, 8, kBiRgb, {0, 0, 0}, 256},
};

// Beyond this rate a frame would last less than one time unit (length 0).
constexpr int32_t kMaxFramesPerSecond = 10000000;

}  // namespace

const RgbFormat* FormatAt(int position) {
  if (position < 0 || position >= kFormatCount) return nullptr;
  return &kFormats[position];
}

const RgbFormat* FormatFor(uint16_t bitCount, uint32_t compression, uint32_t greenMask) {
  for (const RgbFormat& f : kFormats) {
    if (f.bitCount != bitCount) continue;
    if (bitCount == 16) {
      // A 16-bit BI_RGB header means 5-5-5.
      const uint32_t green = compression == kBiBitfields ? greenMask : 0x03E0;
      // Compression 3 with green mask 0x07E0 finds 5-6-5; compression 0 finds 5-5-5 whatever mask
      // was passed.
      if (f.masks[1] == green) return &f;
      continue;
    }
    if (f.compression == compression) return &f;
  }
  return nullptr;
}

uint32_t RowBytes(int32_t width, uint16_t bitCount) {
  if (width < 0) return 0;
  const uint64_t bits = static_cast<uint64_t>(width) * bitCount;
  // For example, 3 pixels of 24 bits are 72 bits, which round up to 3 words, or 12 bytes.
  return static_cast<uint32_t>(((bits + 31) / 32) * 4);
}

uint32_t ImageBytes(int32_t width, int32_t height, uint16_t bitCount) {
  if (width < 0 || height < 0) return 0;
  const uint64_t bytes = static_cast<uint64_t>(RowBytes(width, bitCount)) * static_cast<uint32_t>(height);
  return bytes > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(bytes);
}

bool FrameIncrementUsable(double ms) { return std::isfinite(ms) && ms > 0.0 && ms <= 2000.0; }

FrameTiming TimingFor(double ms) {
  int32_t fps = 1;
  if (FrameIncrementUsable(ms)) {
    const double rate = std::floor(1000.0 / ms + 0.5);
    // The cap is tested before the cast because a tiny interval gives a rate too large for an
    // int32_t. An interval of 33 ms gives 30.3, hence 30 frames per second and a length of 333333
    // units.
    fps = rate >= kMaxFramesPerSecond ? kMaxFramesPerSecond : static_cast<int32_t>(rate);
    if (fps < 1) fps = 1;
  }
  return {fps, 10000000LL / fps};
}

namespace {

uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

bool isFourcc(const unsigned char* p, const char* name) {
  return p[0] == static_cast<unsigned char>(name[0]) && p[1] == static_cast<unsigned char>(name[1]) &&
         p[2] == static_cast<unsigned char>(name[2]) && p[3] == static_cast<unsigned char>(name[3]);
}

// Counts the frames of the chunks between BEGIN and END (within the file); false once a chunk
// runs past the file's end or cannot be read, which ends the count.
bool countChunks(const FileReader& read, uint64_t begin, uint64_t end, bool inMovi, int64_t* frames) {
  for (uint64_t at = begin; at + 8 <= end;) {
    unsigned char head[12];
    if (!read(at, head, 8)) return false;
    const uint64_t size = le32(head + 4);
    const uint64_t next = at + 8 + size + (size & 1);  // chunks are padded to even sizes
    if (isFourcc(head, "LIST")) {
      if (at + 12 > end || !read(at + 8, head + 8, 4)) return false;
      const bool movi = isFourcc(head + 8, "movi"), rec = isFourcc(head + 8, "rec ");
      if (movi || (inMovi && rec)) {
        // A list claiming more than its parent holds is clipped, so the whole frames inside it
        // still count.
        const uint64_t listEnd = at + 8 + size < end ? at + 8 + size : end;
        if (!countChunks(read, at + 12, listEnd, true, frames)) return false;
      }
    } else if (inMovi && (head[2] == 'd' && (head[3] == 'b' || head[3] == 'c'))) {
      // The padding byte is left out of this test: a 5-byte frame ending exactly at the end
      // counts, and the check on next then stops the walk.
      if (at + 8 + size > end) return false;  // cut short
      ++*frames;
    }
    if (next > end) return false;
    at = next;
  }
  return true;
}

}  // namespace

int64_t CountStoredVideoFrames(const FileReader& read, uint64_t fileSize) {
  unsigned char head[12];
  if (fileSize < 12 || !read(0, head, 12) || !isFourcc(head, "RIFF") || !isFourcc(head + 8, "AVI ")) return -1;
  int64_t frames = 0;
  // One RIFF after another: 'AVI ' first, then 'AVIX' extensions; each bounded by the file.
  for (uint64_t at = 0; at + 12 <= fileSize;) {
    if (!read(at, head, 12) || !isFourcc(head, "RIFF")) break;
    const uint64_t size = le32(head + 4);
    const uint64_t end = at + 8 + size < fileSize ? at + 8 + size : fileSize;
    // Frames found before the failure stay in the total.
    if (!countChunks(read, at + 12, end, false, &frames)) break;
    at += 8 + size + (size & 1);
  }
  return frames;
}

}  // namespace wsrc

