/*
 * Works out the sizes and bytes of a packed BMP picture with plain integer arithmetic, making no
 * system calls and keeping no state between calls. A header starts from a display depth, travels
 * to and from its 40 bytes through the little-endian helpers, and yields the row, table and pixel
 * sizes. Those sizes meet in prepareFile, which checks them against the block it was given before
 * it changes a byte of it. Clipping a rectangle to the screen stands apart from the rest.
 */
#include "bmp_layout.h"

#include <algorithm>
#include <limits>

namespace gvortelle::util::bmp {

namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) {
  // Each byte is widened before its shift: a top byte of 0x80 or more, shifted by 24 as a plain
  // int, would run into the sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

uint16_t pictureBitCount(int displayBits) {
  if (displayBits <= 1) return 1;
  // Depths between the steps round up, so 2 becomes 4 and 5 becomes 8; 16 and 32 both become 24.
  if (displayBits <= 4) return 4;
  if (displayBits <= 8) return 8;
  return 24;
}

uint64_t rowBytes(int64_t width, uint16_t bitCount) {
  if (width <= 0) return 0;
  // Rounds the bits up to whole 32-bit units: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 =
  // 4 units, so 16 bytes for 15 bytes of colour.
  return (static_cast<uint64_t>(width) * bitCount + 31) / 32 * 4;
}

uint32_t colourTableEntries(uint16_t bitCount, uint32_t clrUsed) {
  if (clrUsed != 0) return clrUsed;
  switch (bitCount) {
    case 1: return 2;
    case 4: return 16;
    case 8: return 256;
    default: return 0;
  }
}

uint64_t InfoHeader::pixelBytes() const {
  // Widened before the sign is turned, because the lowest int32_t has no positive counterpart in
  // 32 bits.
  const uint64_t rows = static_cast<uint64_t>(height < 0 ? -static_cast<int64_t>(height) : height);
  const uint64_t row = rowBytes(width, bitCount);
  // Rows of up to 2^44 bytes times up to 2^31 rows can pass 2^64: saturate rather than wrap to
  // a size that looks small.
  if (rows != 0 && row > std::numeric_limits<uint64_t>::max() / rows)
    return std::numeric_limits<uint64_t>::max();
  return row * rows;
}

InfoHeader pictureHeader(int32_t width, int32_t height, int displayBits) {
  InfoHeader h;
  h.width = width;
  h.height = height;
  h.bitCount = pictureBitCount(displayBits);
  return h;
}

void writeInfoHeader(const InfoHeader& h, uint8_t* out) {
  put32(out + 0, h.size);
  put32(out + 4, static_cast<uint32_t>(h.width));
  put32(out + 8, static_cast<uint32_t>(h.height));
  put16(out + 12, h.planes);
  put16(out + 14, h.bitCount);
  put32(out + 16, h.compression);
  put32(out + 20, h.sizeImage);
  put32(out + 24, static_cast<uint32_t>(h.xPelsPerMeter));
  put32(out + 28, static_cast<uint32_t>(h.yPelsPerMeter));
  put32(out + 32, h.clrUsed);
  put32(out + 36, h.clrImportant);
}

InfoHeader readInfoHeader(const uint8_t* in) {
  InfoHeader h;
  h.size = get32(in + 0);
  h.width = static_cast<int32_t>(get32(in + 4));
  h.height = static_cast<int32_t>(get32(in + 8));
  h.planes = get16(in + 12);
  h.bitCount = get16(in + 14);
  h.compression = get32(in + 16);
  h.sizeImage = get32(in + 20);
  h.xPelsPerMeter = static_cast<int32_t>(get32(in + 24));
  h.yPelsPerMeter = static_cast<int32_t>(get32(in + 28));
  h.clrUsed = get32(in + 32);
  h.clrImportant = get32(in + 36);
  return h;
}

std::optional<FileLayout> prepareFile(uint8_t* packed, std::size_t size) {
  if (packed == nullptr || size < kInfoHeaderSize) return std::nullopt;
  InfoHeader h = readInfoHeader(packed);
  const uint64_t pixels = h.pixelBytes();
  if (pixels > std::numeric_limits<uint32_t>::max()) return std::nullopt;  // before any sum wraps
  const uint64_t table = static_cast<uint64_t>(colourTableEntries(h.bitCount, h.clrUsed)) * kColourEntrySize;
  // For 3 x 2 pixels at 24 bits: rows of 12 bytes, 24 pixel bytes, no table, so the block is 64
  // bytes and the file 78.
  const uint64_t block = kInfoHeaderSize + table + pixels;
  const uint64_t file = kFileHeaderSize + block;
  if (block > size || file > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  // The caller's block changes only from here on; a refused picture keeps its bytes.
  h.sizeImage = static_cast<uint32_t>(pixels);
  writeInfoHeader(h, packed);

  FileLayout layout{};
  uint8_t* f = layout.fileHeader.data();
  f[0] = 'B';
  f[1] = 'M';
  put32(f + 2, static_cast<uint32_t>(file));
  put16(f + 6, 0);
  put16(f + 8, 0);
  // Where the rows start in the file: 54 with no table, 14 + 40 + 1024 = 1078 with 256 colours.
  put32(f + 10, static_cast<uint32_t>(kFileHeaderSize + kInfoHeaderSize + table));
  layout.blockBytes = static_cast<uint32_t>(block);
  return layout;
}

std::optional<Rect> clipToScreen(const Rect& r, int32_t screenWidth, int32_t screenHeight) {
  if (r.empty()) return std::nullopt;
  Rect c = r;
  c.left = std::max(c.left, 0);
  c.top = std::max(c.top, 0);
  c.right = std::min(c.right, screenWidth);
  c.bottom = std::min(c.bottom, screenHeight);
  // A rectangle wholly off the screen turns inside out when clamped: left 2000 on a width of 1920
  // gets right 1920, which counts as empty.
  if (c.empty()) return std::nullopt;
  return c;
}

}  // namespace gvortelle::util::bmp
