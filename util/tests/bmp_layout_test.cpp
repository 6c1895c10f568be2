// The BMP layout of a grab: depth rule, row padding, colour table, headers byte by byte, and the
// clipping of a capture rectangle to the screen.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bmp_layout.h"

namespace bmp = gvortelle::util::bmp;

namespace {

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

TEST(BmpLayout, DepthRowsAndColourTable) {
  struct Depth { int display; uint16_t bits; uint32_t entries; };
  for (const Depth& d : {Depth{1, 1, 2}, Depth{2, 4, 16}, Depth{4, 4, 16}, Depth{8, 8, 256},
                         Depth{15, 24, 0}, Depth{16, 24, 0}, Depth{24, 24, 0}, Depth{32, 24, 0}}) {
    EXPECT_EQ(bmp::pictureBitCount(d.display), d.bits) << d.display;
    EXPECT_EQ(bmp::colourTableEntries(d.bits, 0), d.entries) << d.display;
  }
  EXPECT_EQ(bmp::colourTableEntries(8, 10), 10u) << "biClrUsed wins";

  struct Row { int64_t width; uint16_t bits; uint64_t bytes; };
  for (const Row& r : {Row{3, 24, 12}, Row{4, 24, 12}, Row{1024, 24, 3072}, Row{157, 24, 472},
                       Row{1, 1, 4}, Row{32, 1, 4}, Row{33, 1, 8}, Row{9, 4, 8}, Row{157, 8, 160},
                       Row{0, 24, 0}, Row{-5, 24, 0}, Row{0x7FFFFFFF, 24, 6442450944ull}})
    EXPECT_EQ(bmp::rowBytes(r.width, r.bits), r.bytes) << r.width << "x" << r.bits;
}

// A packed picture as the capture leaves it, prepared for a file.
std::vector<uint8_t> packed(int32_t w, int32_t h, int displayBits, uint32_t sizeImage = 0) {
  bmp::InfoHeader header = bmp::pictureHeader(w, h, displayBits);
  header.sizeImage = sizeImage;
  std::vector<uint8_t> block(bmp::kInfoHeaderSize + header.colourTableBytes() + header.pixelBytes(), 0xEE);
  bmp::writeInfoHeader(header, block.data());
  return block;
}

TEST(BmpLayout, FileHeaderOfATrueColourScreen) {
  auto block = packed(1024, 768, 32);
  const auto layout = bmp::prepareFile(block.data(), block.size());
  ASSERT_TRUE(layout);
  const uint8_t* f = layout->fileHeader.data();
  EXPECT_EQ(f[0], 'B');
  EXPECT_EQ(f[1], 'M');
  EXPECT_EQ(le32(f + 2), 54u + 3072u * 768u);
  EXPECT_EQ(le32(f + 6), 0u) << "both reserved fields";
  EXPECT_EQ(le32(f + 10), 54u);
  EXPECT_EQ(layout->blockBytes, 40u + 3072u * 768u);

  // The information header, field by field at its offsets.
  const uint8_t* i = block.data();
  const uint32_t expected[] = {40, 1024, 768};
  for (int k = 0; k < 3; ++k) EXPECT_EQ(le32(i + 4 * k), expected[k]);
  EXPECT_EQ(i[12] | i[13] << 8, 1) << "planes";
  EXPECT_EQ(i[14] | i[15] << 8, 24) << "bit count";
  EXPECT_EQ(le32(i + 16), 0u) << "BI_RGB";
  EXPECT_EQ(le32(i + 20), 3072u * 768u) << "biSizeImage is set for the file";
  for (int off : {24, 28, 32, 36}) EXPECT_EQ(le32(i + off), 0u) << off;
}

TEST(BmpLayout, FileHeaderOfAPaletteScreen) {
  auto block = packed(157, 20, 8, 12345);  // whatever the system said, the file gets rows x height
  const auto layout = bmp::prepareFile(block.data(), block.size());
  ASSERT_TRUE(layout);
  EXPECT_EQ(le32(layout->fileHeader.data() + 10), 1078u);
  EXPECT_EQ(le32(layout->fileHeader.data() + 2), 1078u + 160u * 20u);
  EXPECT_EQ(bmp::readInfoHeader(block.data()).sizeImage, 160u * 20u);

  auto four = packed(3, 2, 4);
  const auto l4 = bmp::prepareFile(four.data(), four.size());
  ASSERT_TRUE(l4);
  EXPECT_EQ(le32(l4->fileHeader.data() + 10), 54u + 64u);
}

TEST(BmpLayout, ABlockShorterThanItsHeaderSaysIsNotWritten) {
  auto block = packed(64, 64, 24);
  EXPECT_FALSE(bmp::prepareFile(block.data(), block.size() - 1));
  EXPECT_FALSE(bmp::prepareFile(block.data(), 39));
  EXPECT_FALSE(bmp::prepareFile(nullptr, 0));
  // A header claiming more than 4 GB of rows.
  std::vector<uint8_t> huge(40);
  bmp::writeInfoHeader(bmp::pictureHeader(0x7FFFFFFF, 0x7FFFFFFF, 24), huge.data());
  EXPECT_FALSE(bmp::prepareFile(huge.data(), huge.size()));
}

TEST(BmpLayout, RowsWhoseSizeWrapsAroundAreRefused) {
  // 2^30 pixels of 2^15 bits make rows of 2^42 bytes; 2^22 (or 2^22 + 1) of them are 2^64 bytes
  // (plus one row), which a 64-bit product wraps to 0 (or to one row): a header for a picture
  // no block holds must not be passed as one whose rows fit.
  for (int32_t height : {1 << 22, -(1 << 22), (1 << 22) + 1}) {
    bmp::InfoHeader h;
    h.width = 1 << 30;
    h.height = height;
    h.bitCount = 1 << 15;
    std::vector<uint8_t> block(4096);
    bmp::writeInfoHeader(h, block.data());
    EXPECT_FALSE(bmp::prepareFile(block.data(), block.size())) << height;
  }
}

TEST(BmpLayout, ClippingToTheScreen) {
  struct Case { bmp::Rect in; bool some; bmp::Rect out; };
  const Case cases[] = {
      {{0, 0, 1024, 768}, true, {0, 0, 1024, 768}},
      {{-50, 10, 107, 60}, true, {0, 10, 107, 60}},       // partly off the left edge
      {{1000, 700, 1100, 800}, true, {1000, 700, 1024, 768}},
      {{-500, 10, -343, 60}, false, {}},                   // wholly off the left edge
      {{1024, 0, 1200, 10}, false, {}},                    // starts at the right edge
      {{10, 800, 20, 900}, false, {}},                     // below the screen
      {{10, 10, 10, 50}, false, {}},                       // no width
      {{10, 50, 20, 40}, false, {}},                       // upside down
  };
  for (const Case& c : cases) {
    const auto got = bmp::clipToScreen(c.in, 1024, 768);
    ASSERT_EQ(got.has_value(), c.some) << c.in.left << "," << c.in.top;
    if (got) {
      EXPECT_EQ(got->left, c.out.left);
      EXPECT_EQ(got->top, c.out.top);
      EXPECT_EQ(got->right, c.out.right);
      EXPECT_EQ(got->bottom, c.out.bottom);
    }
  }
}

}  // namespace
