// Our declarations of the media player's public plug-in interfaces, as the player expects them:
// plain C structures and cdecl function pointers, one exported header function per DLL.
//
// Visualisation plug-in ("vis_*.dll"): the player calls the export `winampVisGetHeader` with its
// main window, takes module N from the header's getModule (null when there is none), fills in
// hwndParent, hDllInstance, sRate and nCh, calls Init (0: success), then Render at its frame rate
// (0: keep going) with spectrumData filled for spectrumNch channels (576 band values 0 to 255 per
// channel; waveformData likewise for waveformNch channels), and Quit when the module stops.
// latencyMs and delayMs are the module's own requests (data ahead of the render, pause between
// renders). Config may be called from the player's preferences at any time.
//
// General-purpose plug-in ("gen_*.dll"): the player calls the export
// `winampGetGeneralPurposePlugin`, fills in hwndParent (its main window) and hDllInstance, calls
// init at start (0: success) and quit when it shuts down, while its main window still exists.
#pragma once

#include <windows.h>

namespace orvane::playerapi {

constexpr int kVisHeaderVersion = 0x101;
constexpr int kGeneralPluginVersion = 0x10;
constexpr int kBands = 576;

struct VisModule {
  char* description;
  HWND hwndParent;          // filled in by the player
  HINSTANCE hDllInstance;   // filled in by the player
  int sRate;                // filled in by the player
  int nCh;                  // filled in by the player
  int latencyMs;
  int delayMs;
  int spectrumNch;          // channels of spectrum the module asks for (0 to 2)
  int waveformNch;          // channels of waveform the module asks for (0 to 2)
  unsigned char spectrumData[2][kBands];
  unsigned char waveformData[2][kBands];
  void(__cdecl* Config)(VisModule* self);
  int(__cdecl* Init)(VisModule* self);
  int(__cdecl* Render)(VisModule* self);
  void(__cdecl* Quit)(VisModule* self);
  void* userData;
};

struct VisHeader {
  int version;
  char* description;
  VisModule*(__cdecl* getModule)(int which);
};

using VisGetHeaderFn = VisHeader*(__cdecl*)(HWND player);
constexpr const char* kVisGetHeaderName = "winampVisGetHeader";

struct GeneralPlugin {
  int version;
  char* description;
  int(__cdecl* init)();
  void(__cdecl* config)();
  void(__cdecl* quit)();
  HWND hwndParent;          // filled in by the player
  HINSTANCE hDllInstance;   // filled in by the player
};

using GeneralGetPluginFn = GeneralPlugin*(__cdecl*)();
constexpr const char* kGeneralGetPluginName = "winampGetGeneralPurposePlugin";

}  // namespace orvane::playerapi
