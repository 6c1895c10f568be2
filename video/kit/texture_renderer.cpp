#include "texture_renderer.h"


#include <cstdlib>

const CLSID CLSID_TextureRenderer = {
    0x71771540, 0x2017, 0x11CF, {0xAE, 0x26, 0x00, 0x20, 0xAF, 0xD7, 0x97, 0x67}};

CTextureRenderer::CTextureRenderer(IUnknown* outer, HRESULT* result, FrameCallback callback,
                                   void* user)
    : VideoRenderer(outer, CLSID_TextureRenderer),
      width(0),
      height(0),
      pitch(0),
      callback_(callback),
      user_(user) {
  if (result) *result = S_OK;
}

CTextureRenderer::~CTextureRenderer() = default;

HRESULT CTextureRenderer::CheckMediaType(const AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  if (!IsEqualGUID(mt->formattype, FORMAT_VideoInfo)) return E_INVALIDARG;
  if (!IsEqualGUID(mt->majortype, MEDIATYPE_Video)) return E_FAIL;
  if (!IsEqualGUID(mt->subtype, MEDIASUBTYPE_RGB24)) return E_FAIL;
  return S_OK;
}

HRESULT CTextureRenderer::SetMediaType(const AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  // The format block is read as a VIDEOINFOHEADER: one that is too short would be read past its end.
  if (!mt->pbFormat || mt->cbFormat < sizeof(VIDEOINFOHEADER)) return VFW_E_TYPE_NOT_ACCEPTED;
  const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
  width = vih->bmiHeader.biWidth;
  height = std::abs(vih->bmiHeader.biHeight);
  pitch = (3 * width + 3) & ~3;
  return S_OK;
}

HRESULT CTextureRenderer::DoRenderSample(IMediaSample* sample) {
  BYTE* data = nullptr;
  if (!sample || FAILED(sample->GetPointer(&data))) return S_OK;
  vkit::Lock lock(callback_lock_);
  if (callback_) callback_(data, user_);
  return S_OK;
}

void CTextureRenderer::SetCallback(FrameCallback callback, void* user) {
  vkit::Lock lock(callback_lock_);
  callback_ = callback;
  user_ = user;
}
