// The natives of gvortelle.video.VideoCapture, as the runtime calls them: undecorated cdecl
// functions taking the object first.
#include <windows.h>

#include "capture_win32.h"
#include "native_guard.h"

#define VIDEO_NATIVE extern "C" __cdecl

VIDEO_NATIVE int32_t gvortelle_video_VideoCapture_nInit(RniObject* self) {
  // A fault inside CaptureInit makes the guard log this text and answer 0, the same value as an
  // init that fails, so the caller has one failure value to test.
  return RunGuarded<int32_t>("exception in gvortelle_video_VideoCapture_nInit\n", 0,
                             [&] { return CaptureInit(self); });
}

VIDEO_NATIVE int32_t gvortelle_video_VideoCapture_nShutDown(RniObject* self) {
  return CaptureShutDown(self);
}

// Before the first frame the array keeps its contents, and one too short gets only whole rows.
VIDEO_NATIVE int32_t gvortelle_video_VideoCapture_nGetFrameData(RniObject* self, RniIntArray* pixels) {
  return CaptureGetFrameData(self, pixels);
}

VIDEO_NATIVE int32_t gvortelle_video_VideoCapture_nGetWidth(RniObject* self) {
  return CaptureGetWidth(self);
}

VIDEO_NATIVE int32_t gvortelle_video_VideoCapture_nGetHeight(RniObject* self) {
  return CaptureGetHeight(self);
}
