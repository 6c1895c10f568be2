/*
 * Copies and frees AM_MEDIA_TYPE structures so that each copy owns its format block and holds its
 * own reference on pUnk; the heap versions keep the structure itself in CoTaskMem as well.
 */
#include "media_type.h"

#include <cstring>

namespace vkit {

void FreeMediaTypeContents(AM_MEDIA_TYPE* mt) {
  if (!mt) return;
  if (mt->pbFormat) CoTaskMemFree(mt->pbFormat);
  if (mt->pUnk) mt->pUnk->Release();
  std::memset(mt, 0, sizeof(*mt));
}

HRESULT CopyMediaTypeContents(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE& src) {
  *dst = src;
  // The assignment above copied src's pointer; clearing it makes a null or zero-length block come
  // out as null and 0, not as memory shared with src.
  dst->pbFormat = nullptr;
  dst->cbFormat = 0;
  if (src.cbFormat && src.pbFormat) {
    dst->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(src.cbFormat));
    if (!dst->pbFormat) {
      std::memset(dst, 0, sizeof(*dst));
      return E_OUTOFMEMORY;
    }
    std::memcpy(dst->pbFormat, src.pbFormat, src.cbFormat);
    dst->cbFormat = src.cbFormat;
  }
  if (dst->pUnk) dst->pUnk->AddRef();
  return S_OK;
}

AM_MEDIA_TYPE* CreateMediaTypeCopy(const AM_MEDIA_TYPE& src) {
  auto* mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!mt) return nullptr;
  if (FAILED(CopyMediaTypeContents(mt, src))) {
    CoTaskMemFree(mt);
    return nullptr;
  }
  return mt;
}

void DeleteMediaType(AM_MEDIA_TYPE* mt) {
  if (!mt) return;
  FreeMediaTypeContents(mt);
  CoTaskMemFree(mt);
}

}  // namespace vkit
