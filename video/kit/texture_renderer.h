// CTextureRenderer: the movie renderer. Accepts uncompressed 24-bit RGB video (VIDEOINFOHEADER),
// learns the picture's geometry when the type is set and hands each shown sample's pixels to a
// frame callback on the streaming thread. It keeps no pixels itself.
#pragma once

#include <windows.h>
#include <dshow.h>


#include "kit_sync.h"
#include "video_renderer.h"

// Pixels of one sample (rows of blue, green, red, each row padded to 4 bytes; bottom-up unless the
// renderer's topDown says otherwise), valid only during the call; the number of bytes the sample
// really holds there (its actual data length, never more than its buffer), which may be less
// than a whole frame of the renderer's geometry; and the user value given with the callback.
typedef void (*FrameCallback)(unsigned char* pixels, long length, void* user);

// {71771540-2017-11CF-AE26-0020AFD79767}: names the filter's type (GetClassID); never registered.
extern const CLSID CLSID_TextureRenderer;

class CTextureRenderer : public vkit::VideoRenderer {
 public:
  // The reference count starts at 0: the creator takes the first reference (QueryInterface), and
  // the object deletes itself at the last Release. With an outer unknown it is aggregated.
  // *result (when not null) is always set to S_OK.
  CTextureRenderer(IUnknown* outer, HRESULT* result, FrameCallback callback, void* user);
  ~CTextureRenderer() override;

  // FORMAT_VideoInfo, then MEDIATYPE_Video, then MEDIASUBTYPE_RGB24, in that order:
  // E_INVALIDARG, E_FAIL, E_FAIL. Then the picture itself, E_FAIL unless the format block holds a
  // VIDEOINFOHEADER whose width is above 0, whose height is not 0, and whose frame (FramePitch of
  // the width times the height's absolute value) fits in 2^31 - 1 bytes. Else S_OK.
  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override;
  // Stores width, |height|, pitch and the row order from the VIDEOINFOHEADER; S_OK. A type that
  // CheckMediaType would refuse for its picture is refused (VFW_E_TYPE_NOT_ACCEPTED) and the
  // geometry kept.
  HRESULT SetMediaType(const AM_MEDIA_TYPE* mt) override;
  // Calls the callback with the sample's data and its actual data length (not when GetPointer
  // fails); always S_OK.
  HRESULT DoRenderSample(IMediaSample* sample) override;

  // Replaces the callback and its user value. The callback runs under a lock that this call also
  // takes, so when SetCallback returns no call of the previous callback is still running, and none
  // will start: after SetCallback(nullptr, nullptr) a buffer the callback wrote into may be freed.
  // Must not be called from inside the callback (the lock is not recursive).
  void SetCallback(FrameCallback callback, void* user);

  // Geometry of the connected type, 0 until a type is set; read directly by the player.
  int width;   // pixels per row
  int height;  // rows, the absolute value of the format's height
  int pitch;   // bytes per stored row: 3 * width rounded up to a multiple of 4
  // The format's height was negative: the first row in memory is the picture's top row.
  bool topDown;

 private:
  vkit::Mutex callback_lock_;
  FrameCallback callback_;
  void* user_;
};

// Reconnects a connected renderer input pin with the same picture stored top-down, when the pin
// upstream of it takes that type. The platform's splitters and decoders offer 24-bit RGB
// bottom-up first, the order a DIB is stored in; making that order from a decoded picture costs
// them a vertical flip of every frame, and the conversion into Java's pixels reads either order.
// For a stopped graph. S_OK: now connected top-down; S_FALSE: the connection is as it was (not a
// bottom-up VIDEOINFOHEADER type, or refused upstream); a failure: the reconnection failed and the
// old type could not be restored either, so the pins are left unconnected.
HRESULT PreferTopDownRgb(IGraphBuilder* graph, IPin* rendererInput);
