// libFuzzer target: the BMP layout and the screen clipping with any rectangle, screen size, depth
// and packed block. Oracles: the information header survives a write and read unchanged; a
// prepared file's headers agree with the row size, the colour table and the block (computed
// here in 128-bit arithmetic, so no wrap-around can hide), and its rows end inside the block
// the caller has; a refused block is one whose header claims more than it holds or more than
// the format's 32-bit sizes; a clipped rectangle is the exact intersection with the screen.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bmp_layout.h"

namespace bmp = gvortelle::util::bmp;

namespace {

using u128 = unsigned __int128;

void check(bool ok) {
  if (!ok) std::abort();
}

uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Bytes of one row, from the definition: bits rounded up to whole 32-bit words.
u128 referenceRow(int64_t width, uint16_t bits) {
  if (width <= 0) return 0;
  return (static_cast<u128>(width) * bits + 31) / 32 * 4;
}

void checkHeaderRoundTrip(FuzzedDataProvider& in) {
  uint8_t raw[bmp::kInfoHeaderSize];
  const auto bytes = in.ConsumeBytes<uint8_t>(sizeof raw);
  std::memset(raw, 0, sizeof raw);
  if (!bytes.empty()) std::memcpy(raw, bytes.data(), bytes.size());
  const bmp::InfoHeader h = bmp::readInfoHeader(raw);
  uint8_t again[bmp::kInfoHeaderSize];
  bmp::writeInfoHeader(h, again);
  check(std::memcmp(raw, again, sizeof raw) == 0);
  const u128 rows = h.height < 0 ? -static_cast<int64_t>(h.height) : h.height;
  const u128 pixels = referenceRow(h.width, h.bitCount) * rows;
  check(h.pixelBytes() == (pixels <= UINT64_MAX ? static_cast<uint64_t>(pixels) : UINT64_MAX));
}

void checkPictureHeader(FuzzedDataProvider& in) {
  const int32_t width = in.ConsumeIntegral<int32_t>(), height = in.ConsumeIntegral<int32_t>();
  const int displayBits = in.ConsumeIntegral<int>();
  const bmp::InfoHeader h = bmp::pictureHeader(width, height, displayBits);
  const uint16_t expected = displayBits <= 1 ? 1 : displayBits <= 4 ? 4 : displayBits <= 8 ? 8 : 24;
  check(h.bitCount == expected && h.width == width && h.height == height && h.planes == 1 &&
        h.size == bmp::kInfoHeaderSize && h.compression == 0);
  check(bmp::rowBytes(width, h.bitCount) == referenceRow(width, h.bitCount));
  check(bmp::rowBytes(width, h.bitCount) % 4 == 0);
}

void checkPrepareFile(FuzzedDataProvider& in) {
  // A header either made like the grab makes it or taken from the input, then a block of
  // some size behind it (its bytes beyond the header do not matter to the layout).
  uint8_t header[bmp::kInfoHeaderSize] = {};
  if (in.ConsumeBool()) {
    bmp::InfoHeader h = bmp::pictureHeader(in.ConsumeIntegralInRange<int32_t>(-4, 300),
                                           in.ConsumeIntegralInRange<int32_t>(-4, 300),
                                           in.ConsumeIntegralInRange<int>(0, 32));
    if (in.ConsumeBool()) h.clrUsed = in.ConsumeIntegralInRange<uint32_t>(0, 300);
    bmp::writeInfoHeader(h, header);
  } else {
    const auto bytes = in.ConsumeBytes<uint8_t>(sizeof header);
    if (!bytes.empty()) std::memcpy(header, bytes.data(), bytes.size());
  }
  const bmp::InfoHeader before = bmp::readInfoHeader(header);
  const u128 rows = before.height < 0 ? -static_cast<int64_t>(before.height) : before.height;
  const u128 pixels = referenceRow(before.width, before.bitCount) * rows;
  const u128 table = static_cast<u128>(before.clrUsed != 0 ? before.clrUsed
                                       : before.bitCount == 1 ? 2
                                       : before.bitCount == 4 ? 16
                                       : before.bitCount == 8 ? 256 : 0) * 4;
  const u128 block = bmp::kInfoHeaderSize + table + pixels;

  // The block's size: often exactly what the header needs (or one byte less), else anything
  // up to 64 KiB; a header that needs more than that is only ever given a small block.
  size_t size;
  const int sizeChoice = in.ConsumeIntegralInRange<int>(0, 3);
  if (sizeChoice == 0 && block <= (1u << 16)) {
    size = static_cast<size_t>(block);
  } else if (sizeChoice == 1 && block <= (1u << 16) + 1 && block > 0) {
    size = static_cast<size_t>(block) - 1;
  } else {
    size = in.ConsumeIntegralInRange<size_t>(0, 1u << 16);
  }
  const bool nullBlock = in.ConsumeIntegralInRange<int>(0, 31) == 0;
  std::unique_ptr<uint8_t[]> packed(new uint8_t[size + 1]);
  std::memcpy(packed.get(), header, std::min<size_t>(size, sizeof header));

  const auto layout = bmp::prepareFile(nullBlock ? nullptr : packed.get(), size);
  const bool fits = !nullBlock && size >= bmp::kInfoHeaderSize && block <= size &&
                    bmp::kFileHeaderSize + block <= UINT32_MAX;
  check(layout.has_value() == fits);
  if (!layout) {
    if (!nullBlock && size >= bmp::kInfoHeaderSize)
      check(std::memcmp(packed.get(), header, sizeof header) == 0);  // a refused block is left alone
    return;
  }
  const bmp::InfoHeader after = bmp::readInfoHeader(packed.get());
  check(after.sizeImage == pixels);
  check(after.width == before.width && after.height == before.height &&
        after.bitCount == before.bitCount && after.clrUsed == before.clrUsed);
  const uint8_t* f = layout->fileHeader.data();
  check(f[0] == 'B' && f[1] == 'M');
  check(get32(f + 2) == bmp::kFileHeaderSize + block);               // file size
  check(get32(f + 10) == bmp::kFileHeaderSize + bmp::kInfoHeaderSize + table);  // rows' offset
  check(layout->blockBytes == block && layout->blockBytes <= size);
  // The rows start after the table and end at the end of the block: never past the buffer.
  check(get32(f + 10) - bmp::kFileHeaderSize + static_cast<u128>(after.sizeImage) == layout->blockBytes);
}

void checkClip(FuzzedDataProvider& in) {
  bmp::Rect r;
  const bool near = in.ConsumeBool();
  auto coordinate = [&]() {
    return near ? in.ConsumeIntegralInRange<int32_t>(-5, 2000) : in.ConsumeIntegral<int32_t>();
  };
  r.left = coordinate();
  r.top = coordinate();
  r.right = coordinate();
  r.bottom = coordinate();
  const int32_t sw = coordinate(), sh = coordinate();
  const auto clipped = bmp::clipToScreen(r, sw, sh);
  const int64_t l = std::max<int64_t>(r.left, 0), t = std::max<int64_t>(r.top, 0);
  const int64_t rr = std::min<int64_t>(r.right, sw), b = std::min<int64_t>(r.bottom, sh);
  const bool inputEmpty = r.right <= r.left || r.bottom <= r.top;
  const bool some = !inputEmpty && rr > l && b > t;
  check(clipped.has_value() == some);
  if (!clipped) return;
  check(clipped->left == l && clipped->top == t && clipped->right == rr && clipped->bottom == b);
  check(!clipped->empty() && clipped->width() > 0 && clipped->height() > 0);
  check(clipped->width() <= sw && clipped->height() <= sh);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: checkHeaderRoundTrip(in); break;
      case 1: checkPictureHeader(in); break;
      case 2: checkPrepareFile(in); break;
      case 3: checkClip(in); break;
    }
  }
  return 0;
}
