/*
 * Hosts two kinds of plug-in DLL with separate lifetimes. General-purpose plug-ins run on the
 * caller's thread and stay in g_general from load through quit to unload, which must come in that
 * order because quit calls into the DLLs. The visualisation runs on its own thread, which does its
 * loading, initialising, rendering and unloading; g_vis owns that run until stopVis joins it.
 * Neither global has a lock, so one thread should make all the calls, while the log function is
 * also called from the visualisation thread.
 */
#include "plugin_host.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "band_analyser.h"
#include "player_plugin_api_win32.h"

namespace winbench::standin {

namespace {

namespace api = orvane::playerapi;

struct LoadedGeneral {
  std::string file;
  HMODULE module = nullptr;
  api::GeneralPlugin* plugin = nullptr;
  // Set only when init returned 0, and cleared by quit, so a repeated quit pass skips the plug-in.
  bool initialised = false;
};
std::vector<LoadedGeneral> g_general;

// Shared by the starter and the visualisation thread. Only the two flags are atomic; frames is a
// plain long because stopVis reads it after the join.
struct VisRun {
  VisRequest request;
  HWND player = nullptr;
  LogFn log;
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  long frames = 0;
  std::thread thread;
};
std::unique_ptr<VisRun> g_vis;

void visRun(VisRun* run);

// Sets done after visRun has returned by whichever path, so failed starts are collected like
// finished runs.
void visThread(VisRun* run) {
  visRun(run);
  run->done = true;
}

void visRun(VisRun* run) {
  const VisRequest& r = run->request;
  const HMODULE dll = LoadLibraryA(r.dll.c_str());
  const auto getHeader = dll ? reinterpret_cast<api::VisGetHeaderFn>(reinterpret_cast<void*>(
                                   GetProcAddress(dll, api::kVisGetHeaderName)))
                             : nullptr;
  api::VisHeader* header = getHeader ? getHeader(run->player) : nullptr;
  api::VisModule* module = header ? header->getModule(0) : nullptr;
  if (module == nullptr) {
    run->log("vis-init -1");
    run->frames = -1;
    if (dll) FreeLibrary(dll);
    return;
  }
  module->hwndParent = run->player;
  module->hDllInstance = dll;
  module->sRate = orvane::audio::kSampleRate;
  module->nCh = 2;
  const int init = module->Init(module);
  run->log("vis-init " + std::to_string(init));
  if (init != 0) {
    run->frames = -1;
    FreeLibrary(dll);
    return;
  }

  const orvane::audio::Signal left(r.left), right(r.right);
  orvane::audio::BandAnalyser analyser;
  struct Frame { long n; LONGLONG start, end; };
  std::vector<Frame> frames;
  LARGE_INTEGER freq, begin, now;
  QueryPerformanceFrequency(&freq);
  QueryPerformanceCounter(&begin);
  const double period = 1.0 / r.rate;
  for (long n = 0; !run->stop.load(); ++n) {
    // Steady rate: frame n is due at n periods after the start, whatever the frames before cost.
    for (;;) {
      // With a rate of 70, frame 7 is due at 100 ms. At 95 ms the thread sleeps 4 ms (5 less 0.5,
      // truncated), then checks the clock again. A late frame gets no sleep, so the loop catches
      // up without skipping numbers.
      QueryPerformanceCounter(&now);
      const double ahead = n * period - static_cast<double>(now.QuadPart - begin.QuadPart) / freq.QuadPart;
      if (ahead <= 0 || run->stop.load()) break;
      Sleep(static_cast<DWORD>(std::max(1.0, ahead * 1000.0 - 0.5)));
    }
    if (run->stop.load()) break;
    const double t = static_cast<double>(now.QuadPart - begin.QuadPart) / freq.QuadPart;
    // At rate 50 for 2 seconds, frame 100 falls due at the limit and is not rendered, leaving
    // frames 0 to 99 if rendering keeps up.
    if (r.seconds > 0 && t >= r.seconds) break;
    // Read afresh for each frame, so a plug-in may change its channel count while running; 0 skips
    // the analysis.
    const int channels = std::clamp(module->spectrumNch, 0, 2);
    if (channels >= 1) analyser.analyse(left, t, module->spectrumData[0]);
    if (channels == 2) analyser.analyse(right, t, module->spectrumData[1]);
    // Must follow the analysis, which would overwrite the number. Frame 300 is stored as 44, 1, 0.
    if (!r.framesFile.empty())
      for (int b = 0; b < 3; ++b) module->spectrumData[0][b] = static_cast<unsigned char>(n >> (8 * b));
    LARGE_INTEGER s, e;
    QueryPerformanceCounter(&s);
    const int rendered = module->Render(module);
    QueryPerformanceCounter(&e);
    // Counted before the result is checked: a plug-in that stops in frame 5 gives a count of 6.
    run->frames = n + 1;
    if (!r.framesFile.empty()) frames.push_back({n, s.QuadPart, e.QuadPart});
    if (rendered != 0) {
      run->log("vis-render-stop " + std::to_string(n));
      break;
    }
  }
  module->Quit(module);
  run->log("vis-quit " + std::to_string(run->frames));
  FreeLibrary(dll);
  // Written after the loop, so file access does not disturb the frame timing.
  if (!r.framesFile.empty()) {
    if (FILE* f = std::fopen(r.framesFile.c_str(), "w")) {
      for (const Frame& fr : frames) std::fprintf(f, "%ld %lld %lld\n", fr.n, fr.start, fr.end);
      std::fprintf(f, "freq %lld\n", static_cast<long long>(freq.QuadPart));
      std::fclose(f);
    }
  }
}

}  // namespace

void loadGeneralPlugins(const std::string& folder, HWND player, const LogFn& log) {
  WIN32_FIND_DATAA found{};
  const HANDLE search = FindFirstFileA((folder + "\\gen_*.dll").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  std::vector<std::string> files;
  do files.push_back(found.cFileName);
  while (FindNextFileA(search, &found));
  FindClose(search);
  // Makes the load order, and with it the reversed quit order, independent of how the file system
  // lists the files.
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    LoadedGeneral g;
    g.file = file;
    g.module = LoadLibraryA((folder + "\\" + file).c_str());
    const auto get = g.module ? reinterpret_cast<api::GeneralGetPluginFn>(reinterpret_cast<void*>(
                                    GetProcAddress(g.module, api::kGeneralGetPluginName)))
                              : nullptr;
    g.plugin = get ? get() : nullptr;
    if (g.plugin == nullptr) {
      log("gen-init " + file + " -1");
      if (g.module) FreeLibrary(g.module);
      continue;
    }
    g.plugin->hwndParent = player;
    g.plugin->hDllInstance = g.module;
    const int rc = g.plugin->init();
    g.initialised = rc == 0;
    log("gen-init " + file + " " + std::to_string(rc));
    // A plug-in whose init failed is kept too, so that its DLL is unloaded later; only its quit is
    // skipped.
    g_general.push_back(g);
  }
}

void quitGeneralPlugins(const LogFn& log) {
  for (auto it = g_general.rbegin(); it != g_general.rend(); ++it) {
    if (!it->initialised) continue;
    it->plugin->quit();
    it->initialised = false;
    log("gen-quit " + it->file);
  }
}

void unloadGeneralPlugins() {
  for (auto it = g_general.rbegin(); it != g_general.rend(); ++it) FreeLibrary(it->module);
  g_general.clear();
}

// True means only that the thread was started; a DLL that fails to load or initialise shows up in
// the log and as -1 from stopVis.
bool startVis(const VisRequest& request, HWND player, const LogFn& log) {
  // A run that ended by itself (its time was up, or Render asked to stop) is collected here.
  if (g_vis && g_vis->done.load()) stopVis();
  if (g_vis) return false;
  if (request.dll.empty() || !(request.rate > 0 && request.rate <= 1000) ||
      !orvane::audio::Signal(request.left).valid() || !orvane::audio::Signal(request.right).valid())
    return false;
  g_vis = std::make_unique<VisRun>();
  g_vis->request = request;
  g_vis->player = player;
  g_vis->log = log;
  g_vis->thread = std::thread(visThread, g_vis.get());
  return true;
}

long stopVis() {
  if (!g_vis) return -1;
  // The flag is polled, so the join can last as long as the current Render call or the sleep
  // before the next frame.
  g_vis->stop = true;
  if (g_vis->thread.joinable()) g_vis->thread.join();
  const long frames = g_vis->frames;
  g_vis.reset();
  return frames;
}

}  // namespace winbench::standin
