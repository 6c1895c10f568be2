/*
 * Converts between RGB pixel formats, bitmap headers and DirectShow media types. MakeRgbVideoType
 * builds a type by chaining the helpers: bit count, then image size, then a filled header from
 * which the subtype is derived. Reading goes the other way: VideoInfoOf checks the format block
 * before SubtypeOfVideoInfo or SetFrameLength touches it. The functions share no state.
 */
#include "video_types.h"

#include <cstddef>
#include <cstring>

#include "media_type.h"

namespace vkit {

WORD BitCount(RgbFormat format) {
  switch (format) {
    case RgbFormat::kRgb8: return 8;
    case RgbFormat::kRgb555:
    case RgbFormat::kRgb565: return 16;
    case RgbFormat::kRgb24: return 24;
    case RgbFormat::kRgb32: return 32;
  }
  // Reached only for a value outside the enumerators; ImageSize turns the 0 into size 0, so
  // MakeRgbVideoType answers E_INVALIDARG.
  return 0;
}

DWORD ImageSize(LONG width, LONG height, WORD bit_count) {
  if (width <= 0 || height == 0 || bit_count == 0) return 0;
  // Widened before negating, because the smallest LONG has no positive counterpart in 32 bits.
  const unsigned long long rows = height < 0 ? -static_cast<long long>(height) : height;
  // Width 5 at 24 bits is 120 bits: (120 + 31) / 32 = 4 whole DWORDs, so 16 bytes rather than 15.
  const unsigned long long stride = ((static_cast<unsigned long long>(width) * bit_count + 31) / 32) * 4;
  const unsigned long long size = stride * rows;
  return size > 0xFFFFFFFFull ? 0 : static_cast<DWORD>(size);
}

GUID SubtypeForBitmap(const BITMAPINFOHEADER& h, size_t bytes) {
  if (h.biCompression != BI_RGB && h.biCompression != BI_BITFIELDS) return GUID_NULL;
  switch (h.biBitCount) {
    case 8: return h.biCompression == BI_RGB ? MEDIASUBTYPE_RGB8 : GUID_NULL;
    case 16: {
      if (h.biCompression == BI_RGB) return MEDIASUBTYPE_RGB555;
      // The masks follow the header; a block too short to hold them says nothing about them.
      DWORD masks[3];
      if (bytes < sizeof(BITMAPINFOHEADER) + sizeof(masks)) return GUID_NULL;
      std::memcpy(masks, reinterpret_cast<const BYTE*>(&h) + sizeof(BITMAPINFOHEADER), sizeof(masks));
      if (masks[0] == 0xF800 && masks[1] == 0x07E0 && masks[2] == 0x001F) return MEDIASUBTYPE_RGB565;
      if (masks[0] == 0x7C00 && masks[1] == 0x03E0 && masks[2] == 0x001F) return MEDIASUBTYPE_RGB555;
      return GUID_NULL;
    }
    case 24: return h.biCompression == BI_RGB ? MEDIASUBTYPE_RGB24 : GUID_NULL;
    case 32: return MEDIASUBTYPE_RGB32;
    default: return GUID_NULL;
  }
}

const VIDEOINFOHEADER* VideoInfoOf(const AM_MEDIA_TYPE& mt) {
  if (!IsEqualGUID(mt.formattype, FORMAT_VideoInfo) || !mt.pbFormat ||
      mt.cbFormat < sizeof(VIDEOINFOHEADER)) {
    return nullptr;
  }
  return reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
}

GUID SubtypeOfVideoInfo(const AM_MEDIA_TYPE& mt) {
  const VIDEOINFOHEADER* vih = VideoInfoOf(mt);
  if (!vih) return GUID_NULL;
  // VideoInfoOf has ensured a full VIDEOINFOHEADER, so the subtraction cannot wrap. A block of
  // just that size leaves 88 - 48 = 40 bytes, the header without masks.
  return SubtypeForBitmap(vih->bmiHeader, mt.cbFormat - offsetof(VIDEOINFOHEADER, bmiHeader));
}

HRESULT MakeRgbVideoType(AM_MEDIA_TYPE* mt, RgbFormat format, LONG width, LONG height,
                         REFERENCE_TIME frame_length) {
  if (!mt) return E_POINTER;
  // Runs before the size check, so a call that fails later has still discarded the caller's old
  // contents.
  FreeMediaTypeContents(mt);
  const WORD bits = BitCount(format);
  const DWORD size = ImageSize(width, height, bits);
  if (size == 0) return E_INVALIDARG;
  auto* vi = static_cast<VIDEOINFO*>(CoTaskMemAlloc(sizeof(VIDEOINFO)));
  if (!vi) return E_OUTOFMEMORY;
  std::memset(vi, 0, sizeof(VIDEOINFO));
  BITMAPINFOHEADER& h = vi->bmiHeader;
  h.biSize = sizeof(BITMAPINFOHEADER);
  h.biWidth = width;
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = bits;
  h.biCompression = BI_RGB;
  h.biSizeImage = size;
  if (format == RgbFormat::kRgb565 || format == RgbFormat::kRgb555) {
    h.biCompression = BI_BITFIELDS;
    const bool is565 = format == RgbFormat::kRgb565;
    vi->dwBitMasks[0] = is565 ? 0xF800 : 0x7C00;
    vi->dwBitMasks[1] = is565 ? 0x07E0 : 0x03E0;
    vi->dwBitMasks[2] = 0x001F;
  } else if (format == RgbFormat::kRgb8) {
    h.biClrUsed = 256;
  }
  vi->AvgTimePerFrame = frame_length;
  mt->majortype = MEDIATYPE_Video;
  // Must follow the mask writes, since 16-bit subtypes are read back from them; the 1128 - 48 =
  // 1080 bytes passed cover all three.
  mt->subtype = SubtypeForBitmap(h, sizeof(VIDEOINFO) - offsetof(VIDEOINFOHEADER, bmiHeader));
  mt->bFixedSizeSamples = TRUE;
  mt->bTemporalCompression = FALSE;
  mt->lSampleSize = size;
  mt->formattype = FORMAT_VideoInfo;
  mt->pUnk = nullptr;
  mt->cbFormat = sizeof(VIDEOINFO);
  // The block now belongs to the media type, whose format memory is by COM convention freed with
  // CoTaskMemFree.
  mt->pbFormat = reinterpret_cast<BYTE*>(vi);
  return S_OK;
}

HRESULT SetFrameLength(AM_MEDIA_TYPE* mt, REFERENCE_TIME frame_length) {
  if (!mt) return E_POINTER;
  if (!VideoInfoOf(*mt)) return E_INVALIDARG;
  reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat)->AvgTimePerFrame = frame_length;
  return S_OK;
}

}  // namespace vkit
