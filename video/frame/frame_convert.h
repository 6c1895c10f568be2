// Stored video frames and their conversion into the pixels the Java side reads.
//
// A stored frame is `height` rows of `pitch` bytes, bottom row of the picture first; each row
// holds `width` pixels of three bytes (blue, green, red) followed by 0 to 3 padding bytes.
// The Java side reads `width * height` 32-bit ints 0xFFRRGGBB, top row first, rows unpadded.
//
// No Windows header: the same code is built and tested natively and for both Windows targets.
#pragma once

#include <cstdint>

// Bytes per stored row: 3 * width rounded up to a multiple of 4. A width of 0 or less, or one
// so large that the row would not fit in an int, gives 0 (no frame of that width can exist).
int FramePitch(int width);

// Converts one stored frame into Java pixels in `destination`, which holds at least
// width * height ints. Rows are read from frame + (height - 1) * pitch back towards `frame`, so
// a top-down frame (first row in memory is the picture's top) converts upright when given its
// last row in memory and the pitch negated. A null frame or destination, or a width or height of 0 or less, writes
// nothing.
// Only the 3 * width pixel bytes of each row are read, never the padding after them, so the
// last row in memory may end exactly at the end of its buffer. Runs on the path and kind of
// stores measured fastest for frames of this size in this process (frame_convert_choice.h).
void ConvertFrameToArgb(const unsigned char* frame, int width, int height, int pitch,
                        int32_t* destination);

namespace gvortelle::video {

// The conversion's implementations. All give identical output; kScalar runs on any x86
// processor, the others need the named instruction set (and, for AVX2, its support by the OS).
enum class ConvertPath { kScalar, kSsse3, kAvx2 };

// Whether this processor (and OS) can run `path`.
bool ConvertPathSupported(ConvertPath path);

// "scalar", "ssse3" or "avx2", for test names and benchmark labels.
const char* ConvertPathName(ConvertPath path);

// How the vector paths write the output. Streaming (non-temporal) stores send whole cache lines
// to memory without reading them into the cache first: when the frame and its output do not fit
// in the cache together that saves a third of the memory traffic (measured 2 times faster at
// 1920 x 1080 on a Zen 1 core). Below that they gain little or lose, and they leave the pixels
// in memory rather than in the cache, where the Java side reads them next. The scalar path always
// writes plainly. The output is the same either way.
enum class ConvertStores { kCached, kStreaming };

// ConvertFrameToArgb on a given path. Returns false, writing nothing, if this processor cannot
// run it.
bool ConvertFrameToArgbWith(ConvertPath path, const unsigned char* frame, int width, int height,
                            int pitch, int32_t* destination,
                            ConvertStores stores = ConvertStores::kCached);

}  // namespace gvortelle::video
