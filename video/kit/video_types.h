// Uncompressed RGB video types: the subtype of a bitmap header, the size of an image, and a whole
// media type (VIDEOINFO format block) for one format, with the frame length that the media
// type's AvgTimePerFrame carries.
#pragma once

#include <windows.h>
#include <dshow.h>

namespace vkit {

enum class RgbFormat { kRgb8, kRgb555, kRgb565, kRgb24, kRgb32 };

// Bits per pixel of a format.
WORD BitCount(RgbFormat format);
// Bytes of one image: each row rounded up to 32 bits, times |height|; 0 when it does not fit in
// 32 bits or a dimension is not positive.
DWORD ImageSize(LONG width, LONG height, WORD bit_count);
// The subtype of an uncompressed RGB bitmap header (16 bits: RGB565 when its BI_BITFIELDS masks
// say so, RGB555 otherwise); GUID_NULL for anything else. BYTES is how much can be read from the
// header on: a BI_BITFIELDS header whose three masks do not fit in it is GUID_NULL too.
GUID SubtypeForBitmap(const BITMAPINFOHEADER& header, size_t bytes);
// The header of a media type with a FORMAT_VideoInfo block large enough for one; else null.
const VIDEOINFOHEADER* VideoInfoOf(const AM_MEDIA_TYPE& mt);
// SubtypeForBitmap of a FORMAT_VideoInfo type's header, bounded by its format block; GUID_NULL
// when there is no such block.
GUID SubtypeOfVideoInfo(const AM_MEDIA_TYPE& mt);

// Fills *mt (whose contents are freed first) with MEDIATYPE_Video / FORMAT_VideoInfo, fixed-size
// samples of ImageSize, no temporal compression and a zeroed VIDEOINFO block (1128 bytes):
// biWidth, biHeight as given (positive: bottom-up), biBitCount, BI_RGB or for 16 bits
// BI_BITFIELDS with the masks after the header, biClrUsed 256 for 8 bits (palette left zero),
// AvgTimePerFrame = frame_length (100 ns units; 0 for unknown). E_INVALIDARG for a size that
// gives no image, E_OUTOFMEMORY.
HRESULT MakeRgbVideoType(AM_MEDIA_TYPE* mt, RgbFormat format, LONG width, LONG height,
                         REFERENCE_TIME frame_length);
// Sets AvgTimePerFrame of a FORMAT_VideoInfo type; E_INVALIDARG for any other type.
HRESULT SetFrameLength(AM_MEDIA_TYPE* mt, REFERENCE_TIME frame_length);

}  // namespace vkit
