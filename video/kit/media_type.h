// AM_MEDIA_TYPE helpers: deep copies (format block and pUnk) and frees, and an owning wrapper.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <string>

namespace vkit {

// Releases the format block and pUnk and leaves the structure zeroed.
void FreeMediaTypeContents(AM_MEDIA_TYPE* mt);
// dst receives a deep copy of src (format block in CoTaskMem, pUnk AddRef'd). On E_OUTOFMEMORY
// dst is left zeroed.
HRESULT CopyMediaTypeContents(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE& src);
// A CoTaskMem-allocated deep copy, as IEnumMediaTypes::Next and IMediaSample::GetMediaType
// hand out; null when memory runs out.
AM_MEDIA_TYPE* CreateMediaTypeCopy(const AM_MEDIA_TYPE& src);
// Frees one made by CreateMediaTypeCopy (or by the platform in the same way).
void DeleteMediaType(AM_MEDIA_TYPE* mt);

// Copies a name into a fixed WCHAR array (FILTER_INFO, PIN_INFO), cut short and terminated.
inline void CopyName(WCHAR* dst, size_t capacity, const std::wstring& src) {
  size_t n = src.size() < capacity - 1 ? src.size() : capacity - 1;
  for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  dst[n] = L'\0';
}

// IPin::QueryPinInfo's answer for a pin of `filter` (which gets a reference), in one place for
// both pin directions.
inline HRESULT FillPinInfo(PIN_INFO* info, IBaseFilter* filter, PIN_DIRECTION dir,
                           const std::wstring& name) {
  if (!info) return E_POINTER;
  info->pFilter = filter;
  info->pFilter->AddRef();
  info->dir = dir;
  CopyName(info->achName, sizeof(info->achName) / sizeof(info->achName[0]), name);
  return S_OK;
}

// IPin::QueryId's answer: the pin's name in CoTaskMem memory, which the caller frees.
inline HRESULT CopyPinId(LPWSTR* id, const std::wstring& name) {
  if (!id) return E_POINTER;
  const size_t bytes = (name.size() + 1) * sizeof(wchar_t);
  *id = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (!*id) return E_OUTOFMEMORY;
  for (size_t i = 0; i <= name.size(); ++i) (*id)[i] = name.c_str()[i];
  return S_OK;
}

class MediaType {
 public:
  MediaType() : mt_() {}
  ~MediaType() { FreeMediaTypeContents(&mt_); }
  MediaType(const MediaType&) = delete;
  MediaType& operator=(const MediaType&) = delete;

  HRESULT Set(const AM_MEDIA_TYPE& src) {
    FreeMediaTypeContents(&mt_);
    return CopyMediaTypeContents(&mt_, src);
  }
  void Clear() { FreeMediaTypeContents(&mt_); }
  // Exchanges the two types (no copy, cannot fail).
  void Swap(MediaType& other) {
    const AM_MEDIA_TYPE mine = mt_;
    mt_ = other.mt_;
    other.mt_ = mine;
  }
  const AM_MEDIA_TYPE& Get() const { return mt_; }

 private:
  AM_MEDIA_TYPE mt_;
};

}  // namespace vkit
