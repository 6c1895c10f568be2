#include "texture_renderer.h"

#include <cstddef>

#include "frame_convert.h"
#include "frame_geometry.h"
#include "com_ptr.h"
#include "media_type.h"

const CLSID CLSID_TextureRenderer = {
    0x71771540, 0x2017, 0x11CF, {0xAE, 0x26, 0x00, 0x20, 0xAF, 0xD7, 0x97, 0x67}};

CTextureRenderer::CTextureRenderer(IUnknown* outer, HRESULT* result, FrameCallback callback,
                                   void* user)
    : VideoRenderer(outer, CLSID_TextureRenderer),
      width(0),
      height(0),
      pitch(0),
      topDown(false),
      callback_(callback),
      user_(user) {
  if (result) *result = S_OK;
}

CTextureRenderer::~CTextureRenderer() = default;

namespace {

using gvortelle::video::FrameGeometry;
using gvortelle::video::FrameGeometryOf;

static_assert(offsetof(VIDEOINFOHEADER, bmiHeader) + offsetof(BITMAPINFOHEADER, biWidth) ==
              gvortelle::video::kVideoInfoWidthOffset);
static_assert(offsetof(VIDEOINFOHEADER, bmiHeader) + offsetof(BITMAPINFOHEADER, biHeight) ==
              gvortelle::video::kVideoInfoHeightOffset);
static_assert(sizeof(VIDEOINFOHEADER) == gvortelle::video::kVideoInfoHeaderBytes);

// The picture a VIDEOINFOHEADER type describes, if the renderer can take it: a format block
// long enough to read, a width above 0, a height other than 0, and a frame that fits in an int.
bool GeometryOf(const AM_MEDIA_TYPE* mt, FrameGeometry* g) {
  const auto geometry = FrameGeometryOf(mt->pbFormat, mt->cbFormat);
  if (!geometry) return false;
  *g = *geometry;
  return true;
}

}  // namespace

HRESULT CTextureRenderer::CheckMediaType(const AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  if (!IsEqualGUID(mt->formattype, FORMAT_VideoInfo)) return E_INVALIDARG;
  if (!IsEqualGUID(mt->majortype, MEDIATYPE_Video)) return E_FAIL;
  if (!IsEqualGUID(mt->subtype, MEDIASUBTYPE_RGB24)) return E_FAIL;
  // A picture with no pixels would never deliver a frame; one whose frame size overflows would
  // make every consumer's buffer arithmetic wrong.
  FrameGeometry g;
  if (!GeometryOf(mt, &g)) return E_FAIL;
  return S_OK;
}

HRESULT CTextureRenderer::SetMediaType(const AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  FrameGeometry g;
  if (!GeometryOf(mt, &g)) return VFW_E_TYPE_NOT_ACCEPTED;
  width = g.width;
  height = g.height;
  pitch = g.pitch;
  topDown = g.topDown;
  return S_OK;
}

HRESULT CTextureRenderer::DoRenderSample(IMediaSample* sample) {
  BYTE* data = nullptr;
  if (!sample || FAILED(sample->GetPointer(&data))) return S_OK;
  // What the sample really holds: a buffer smaller than the declared format, or a sample that
  // brings a new type in an old buffer, holds less than a whole frame.
  long length = sample->GetActualDataLength();
  const long size = sample->GetSize();
  if (length > size) length = size;
  if (length < 0) length = 0;
  vkit::Lock lock(callback_lock_);
  if (callback_) callback_(data, length, user_);
  return S_OK;
}

void CTextureRenderer::SetCallback(FrameCallback callback, void* user) {
  vkit::Lock lock(callback_lock_);
  callback_ = callback;
  user_ = user;
}

HRESULT PreferTopDownRgb(IGraphBuilder* graph, IPin* rendererInput) {
  if (graph == nullptr || rendererInput == nullptr) return E_POINTER;
  vkit::ComPtr<IPin> upstream;
  if (rendererInput->ConnectedTo(upstream.ReleaseAndGetAddressOf()) != S_OK || !upstream) return S_FALSE;
  AM_MEDIA_TYPE connected = {};
  if (FAILED(rendererInput->ConnectionMediaType(&connected))) return S_FALSE;
  vkit::MediaType now;
  const HRESULT copied = now.Set(connected);
  vkit::FreeMediaTypeContents(&connected);
  if (FAILED(copied)) return S_FALSE;
  const AM_MEDIA_TYPE& mt = now.Get();
  FrameGeometry g;
  if (!IsEqualGUID(mt.formattype, FORMAT_VideoInfo) || !GeometryOf(&mt, &g) || g.topDown) return S_FALSE;
  vkit::MediaType flipped;
  if (FAILED(flipped.Set(mt))) return S_FALSE;
  auto* info = reinterpret_cast<VIDEOINFOHEADER*>(flipped.Get().pbFormat);
  info->bmiHeader.biHeight = -info->bmiHeader.biHeight;
  if (upstream->QueryAccept(&flipped.Get()) != S_OK) return S_FALSE;
  graph->Disconnect(upstream.Get());
  graph->Disconnect(rendererInput);
  if (SUCCEEDED(graph->ConnectDirect(upstream.Get(), rendererInput, &flipped.Get()))) return S_OK;
  // Refused after all: back to the type it had.
  graph->Disconnect(upstream.Get());
  graph->Disconnect(rendererInput);
  const HRESULT restored = graph->ConnectDirect(upstream.Get(), rendererInput, &mt);
  return SUCCEEDED(restored) ? S_FALSE : restored;
}
