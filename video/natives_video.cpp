// The natives of gvortelle.video.Video, as the runtime calls them: undecorated cdecl functions
// taking the object first. Each takes its arguments, calls the player and answers; an object
// without a record (or without the graph part a native needs) gets the neutral answer.
#include <windows.h>

#include "movie_player_win32.h"
#include "native_guard.h"
#include "object_fields.h"
#include "texture_renderer.h"

#define VIDEO_NATIVE extern "C" __cdecl

namespace {

MovieGraph* graphOf(RniObject* self) {
  MovieRecord* record = MovieRecordOf(self);
  return record != nullptr ? record->graph : nullptr;
}

IMediaControl* controlOf(RniObject* self) {
  MovieGraph* graph = graphOf(self);
  return graph != nullptr ? graph->mediaControl.Get() : nullptr;
}

IMediaPosition* positionOf(RniObject* self) {
  MovieGraph* graph = graphOf(self);
  return graph != nullptr ? graph->mediaPosition.Get() : nullptr;
}

CTextureRenderer* rendererOf(RniObject* self) {
  MovieGraph* graph = graphOf(self);
  return graph != nullptr ? graph->renderer : nullptr;
}

}  // namespace

VIDEO_NATIVE int32_t gvortelle_video_Video_nInit(RniObject* self, RniString* path) {
  return RunGuarded<int32_t>("gvortelle_video_Video_nInit()\n", 0,
                             [&] { return MovieInit(self, path); });
}

VIDEO_NATIVE int32_t gvortelle_video_Video_nShutDown(RniObject* self) {
  return RunGuarded<int32_t>("exception in gvortelle_video_Video_nShutDown\n", 0,
                             [&] { return MovieShutDown(self); });
}

VIDEO_NATIVE void gvortelle_video_Video_nFinalize(RniObject* self) { MovieFinalize(self); }

VIDEO_NATIVE void gvortelle_video_Video_nRun(RniObject* self) {
  if (IMediaControl* control = controlOf(self)) control->Run();
}

VIDEO_NATIVE void gvortelle_video_Video_nPause(RniObject* self) {
  if (IMediaControl* control = controlOf(self)) control->Pause();
}

VIDEO_NATIVE void gvortelle_video_Video_nStop(RniObject* self) {
  if (IMediaControl* control = controlOf(self)) control->Stop();
}

VIDEO_NATIVE double gvortelle_video_Video_nGetDuration(RniObject* self) {
  double seconds = 0.0;
  if (IMediaPosition* position = positionOf(self)) position->get_Duration(&seconds);
  return seconds;
}

VIDEO_NATIVE double gvortelle_video_Video_nGetCurrentPosition(RniObject* self) {
  double seconds = 0.0;
  if (IMediaPosition* position = positionOf(self)) position->get_CurrentPosition(&seconds);
  return seconds;
}

VIDEO_NATIVE void gvortelle_video_Video_nSetCurrentPosition(RniObject* self, double seconds) {
  RunGuarded<int>("exception in gvortelle_video_Video_nSetCurrentPosition\n", 0, [&] {
    if (IMediaPosition* position = positionOf(self)) position->put_CurrentPosition(seconds);
    return 0;
  });
}

VIDEO_NATIVE double gvortelle_video_Video_nGetRate(RniObject* self) {
  IMediaPosition* position = positionOf(self);
  if (position == nullptr) return 0.0;
  double rate = 1.0;
  position->get_Rate(&rate);
  return rate;
}

VIDEO_NATIVE void gvortelle_video_Video_nSetRate(RniObject* self, double rate) {
  if (IMediaPosition* position = positionOf(self)) position->put_Rate(rate);
}

VIDEO_NATIVE int32_t gvortelle_video_Video_nCanSeekForward(RniObject* self) {
  LONG answer = OAFALSE;
  if (IMediaPosition* position = positionOf(self)) position->CanSeekForward(&answer);
  return answer == OATRUE ? 1 : 0;
}

VIDEO_NATIVE int32_t gvortelle_video_Video_nCanSeekBackward(RniObject* self) {
  LONG answer = OAFALSE;
  if (IMediaPosition* position = positionOf(self)) position->CanSeekBackward(&answer);
  return answer == OATRUE ? 1 : 0;
}

VIDEO_NATIVE int32_t gvortelle_video_Video_nGetWidth(RniObject* self) {
  CTextureRenderer* renderer = rendererOf(self);
  return renderer != nullptr ? renderer->width : 0;
}

VIDEO_NATIVE int32_t gvortelle_video_Video_nGetHeight(RniObject* self) {
  CTextureRenderer* renderer = rendererOf(self);
  return renderer != nullptr ? renderer->height : 0;
}

VIDEO_NATIVE int32_t gvortelle_video_Video_nIsMovieEnded(RniObject* self) {
  return RunGuarded<int32_t>("exception in gvortelle_video_Video_nIsMovieEnded\n", 0,
                             [&] { return MovieIsEnded(self); });
}

VIDEO_NATIVE void gvortelle_video_Video_nGetFrameData(RniObject* self, RniIntArray* pixels) {
  MovieGetFrameData(self, pixels);
}

VIDEO_NATIVE int32_t gvortelle_video_Video_nGrabFrameDataPoiner(RniObject* self) {
  if (self == nullptr) return 0;
  return rni::readIntField(self, kVideoRecordField);
}
