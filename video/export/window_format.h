// The window source's picture formats and timing, with no Windows header so that the host build
// tests them: the five uncompressed RGB formats the source offers (in offer order), the sizes of
// their bottom-up rows, and the frame length that the recording's synthetic sample times use.
#pragma once

#include <cstdint>
#include <functional>

namespace wsrc {

// Offer positions of the source's formats.
constexpr int kFormatCount = 5;

enum class RgbKind { Rgb32, Rgb24, Rgb565, Rgb555, Rgb8 };

struct RgbFormat {
  RgbKind kind;
  uint16_t bitCount;
  uint32_t compression;  // 0 = BI_RGB, 3 = BI_BITFIELDS
  uint32_t masks[3];     // red, green, blue; zero unless compression is BI_BITFIELDS
  uint32_t colorsUsed;   // 256 for the palette format, 0 otherwise
};

// The format at an offer position; null outside 0..kFormatCount-1.
const RgbFormat* FormatAt(int position);
// The format with this bit depth and compression (16 bits: told apart by the green mask); null
// when the source offers none such.
const RgbFormat* FormatFor(uint16_t bitCount, uint32_t compression, uint32_t greenMask);

// Bytes of one row: WIDTH pixels of BITCOUNT bits, rounded up to whole 32-bit words.
uint32_t RowBytes(int32_t width, uint16_t bitCount);
// Bytes of a bottom-up image of WIDTH x HEIGHT; 0 for a negative size or one beyond 32 bits.
uint32_t ImageBytes(int32_t width, int32_t height, uint16_t bitCount);

// Frame timing of a recording, in 100-nanosecond units.
struct FrameTiming {
  int32_t framesPerSecond;
  int64_t frameLength;
};

// frameIncrement (milliseconds between frames) is usable when it is a number above 0 and at most
// 2000: beyond that the rate rounds to 0 frames per second and the frame length divides by zero.
bool FrameIncrementUsable(double frameIncrementMs);
// The rate is frameIncrement's rounded inverse and the frame length 10,000,000 / rate (truncated).
// An unusable frameIncrement gives 1 frame per second, and a tiny one at most 10,000,000 frames
// per second: never a zero rate or a zero length.
FrameTiming TimingFor(double frameIncrementMs);

// Sample times of frame N (counted from 0): start = N x length, stop = start + length.
struct SampleTimes {
  int64_t start;
  int64_t stop;
};
inline SampleTimes TimesOfFrame(int32_t frameNumber, int64_t frameLength) {
  const int64_t start = static_cast<int64_t>(frameNumber) * frameLength;
  return {start, start + frameLength};
}

// Reads COUNT bytes at OFFSET of a file into the buffer; false when they cannot all be read.
using FileReader = std::function<bool(uint64_t offset, void* into, uint32_t count)>;

// The video frames stored whole in an AVI file of FILESIZE bytes: the '##db' and '##dc' chunks of
// every 'movi' list (inside 'rec ' lists too, and in the extension RIFFs of large files) that end
// within the file, counted in order up to the first that does not. Sizes in the headers are not
// trusted: a recording cut short by a full disk claims more than it holds. -1 when the file does
// not begin as an AVI file.
int64_t CountStoredVideoFrames(const FileReader& read, uint64_t fileSize);

}  // namespace wsrc
