// Screen pixels of 4 bytes (blue, green, red, unused) packed into the 3-byte pixels (blue, green,
// red) of a 24-bit picture, row by row, with each row's padding set to 0. The grab copies a
// 32-bit display into a bitmap of its own format and packs it here, which costs a fraction of
// having GDI convert to 24 bits.
//
// No Windows header: built and tested on every preset.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gvortelle::util::pixels {

// The packers. Both give identical output; kSsse3 needs the instruction set.
enum class PackPath { kScalar, kSsse3 };

// Whether this processor can run PATH.
bool PackPathSupported(PackPath path);

// Packs HEIGHT rows of WIDTH pixels. Source row y starts at SRC + y * SRCPITCH and holds 4-byte
// pixels; destination row y starts at DST + y * DSTPITCH and receives 3 * WIDTH pixel bytes
// followed by |DSTPITCH| - 3 * WIDTH zero bytes (|DSTPITCH| is at least 3 * WIDTH; a negative
// pitch fills the destination from its last row back, turning a top-down source into bottom-up
// rows). Exactly 4 * WIDTH bytes of each source row are read, so the last row may end at the end
// of its buffer. Nothing is done for a width or height of 0 or less. Runs on the fastest path
// this processor has.
void Pack32To24(const uint8_t* src, std::ptrdiff_t srcPitch, uint8_t* dst, std::ptrdiff_t dstPitch,
                int width, int height);

// The same on a given path; false, writing nothing, if this processor cannot run it.
bool Pack32To24With(PackPath path, const uint8_t* src, std::ptrdiff_t srcPitch, uint8_t* dst,
                    std::ptrdiff_t dstPitch, int width, int height);

}  // namespace gvortelle::util::pixels
