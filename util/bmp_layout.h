// The Windows bitmap (BMP) layout of a screen picture, without any Windows header: the colour
// depth chosen for a display, row padding, colour table, the 40-byte information header that
// starts a packed picture (header, colour table, bottom-up rows) and the 14-byte file header
// written in front of it. The GDI glue fills the picture; this decides its shape.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace gvortelle::util::bmp {

constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kColourEntrySize = 4;  // blue, green, red, 0

// The bits per pixel of the picture for a display of DISPLAYBITS (bits per pixel times planes):
// 1, 4 or 8 for palette displays, 24 for anything deeper.
uint16_t pictureBitCount(int displayBits);

// Bytes in one pixel row: rows are padded to a multiple of 4 bytes.
uint64_t rowBytes(int64_t width, uint16_t bitCount);

// Colour-table entries: clrUsed when set, else 2, 16 or 256 for 1, 4 and 8 bits, none above.
uint32_t colourTableEntries(uint16_t bitCount, uint32_t clrUsed);

// BITMAPINFOHEADER, field by field.
struct InfoHeader {
  uint32_t size = kInfoHeaderSize;
  int32_t width = 0;
  int32_t height = 0;  // positive: rows bottom-up
  uint16_t planes = 1;
  uint16_t bitCount = 0;
  uint32_t compression = 0;  // BI_RGB
  uint32_t sizeImage = 0;
  int32_t xPelsPerMeter = 0;
  int32_t yPelsPerMeter = 0;
  uint32_t clrUsed = 0;
  uint32_t clrImportant = 0;

  uint32_t colourTableBytes() const { return colourTableEntries(bitCount, clrUsed) * kColourEntrySize; }
  // Row size times height, from width, bit count and height (a negative height counts as its size);
  // the largest uint64_t where that product does not fit.
  uint64_t pixelBytes() const;
};

// The header of a new picture of WIDTH x HEIGHT pixels for a display of DISPLAYBITS.
InfoHeader pictureHeader(int32_t width, int32_t height, int displayBits);

// Little-endian (de)serialisation of the information header.
void writeInfoHeader(const InfoHeader& header, uint8_t* out);  // kInfoHeaderSize bytes
InfoHeader readInfoHeader(const uint8_t* in);

// Prepares a packed picture (information header, colour table, rows) of SIZE bytes for a file:
// stores the pixel size (row size times height) in its biSizeImage and gives the 14-byte file
// header to write before it, and how many bytes of the block follow it in the file. Nothing when
// the block is shorter than its header says (the write would read past it) or the sizes do not
// fit the format's 32-bit fields.
struct FileLayout {
  std::array<uint8_t, kFileHeaderSize> fileHeader;
  uint32_t blockBytes;  // header + colour table + rows
};
std::optional<FileLayout> prepareFile(uint8_t* packed, std::size_t size);

// A rectangle in screen pixels: left and top inside, right and bottom outside.
struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool empty() const { return right <= left || bottom <= top; }
  int32_t width() const { return right - left; }
  int32_t height() const { return bottom - top; }
};

// The part of R that lies on a screen of SCREENWIDTH x SCREENHEIGHT: nothing when R is empty or
// no part of it is on the screen (a capture of it fails).
std::optional<Rect> clipToScreen(const Rect& r, int32_t screenWidth, int32_t screenHeight);

}  // namespace gvortelle::util::bmp
