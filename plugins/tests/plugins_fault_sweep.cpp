// The fault sweep of the player's two plug-ins, vis_vortelle.dll (the sweep's module) and
// gen_vortelle_proxy.dll (attached beside it), hosted as the player hosts them: in this process,
// on a player window of the harness's own, sending to a listener window of the harness's own on
// another thread. Every platform call each scenario makes is failed in turn (testing/fault).
//   plugins_fault_sweep [--full] [--only SCENARIO] [--bound SECONDS]
//
// What a run may answer and what it must have delivered then:
// - the visualisation module: Init 0 means the spectrum reaches the listener while the player
//   renders (after a refused call the stream comes back within a few lookup intervals), every
//   packet being one of the frames rendered; a refused Init means Render refuses too. After Quit
//   the listener has the clear message unless a call of Quit's own was refused.
// - the general-purpose plug-in: init 0 means the announcement is answered on the player's
//   window and everything else reaches the player's own procedure; a refused init leaves the
//   window as it was. After quit the player's procedure is back (unless the one call that puts it
//   back was refused) and the listener has the clear message (unless a call of quit's own was).
// - the whole player: both, loaded and unloaded around the session; at least one of the two clear
//   messages arrives, whatever single call was refused.
#include <windows.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fault/fault_layer.h"
#include "fault/fault_sweep.h"
#include "listener_messages.h"
#include "player_plugin_api_win32.h"
#include "test_listener.h"
#include "win/child_process.h"

namespace {

namespace api = orvane::playerapi;
using orvane::plugins::kAnnounceAnswer;
using pluginstest::TestListener;
using Frame = std::vector<unsigned char>;

constexpr const char* kVis = "vis_vortelle.dll";
constexpr const char* kGen = "gen_vortelle_proxy.dll";

TestListener* g_listener = nullptr;  // lives as long as the process, made by prepare

TestListener& listener() { return *g_listener; }

// ---- the player's window ----

// The player's own procedure: WM_USER answers 1000 + lParam, the rest the default.
LRESULT CALLBACK playerProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_USER) return 1000 + lp;
  return DefWindowProcA(w, msg, wp, lp);
}
LRESULT CALLBACK playerProcW(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_USER) return 1000 + lp;
  return DefWindowProcW(w, msg, wp, lp);
}

void registerPlayerClass() {
  WNDCLASSA c{};
  c.lpfnWndProc = playerProc;
  c.hInstance = GetModuleHandleA(nullptr);
  c.lpszClassName = "OrvanePluginsFaultSweepPlayer";
  RegisterClassA(&c);
  WNDCLASSW w{};
  w.lpfnWndProc = playerProcW;
  w.hInstance = GetModuleHandleA(nullptr);
  w.lpszClassName = L"OrvanePluginsFaultSweepPlayerW";
  RegisterClassW(&w);
}

// A fresh window per run: a procedure the plug-in leaves in one window's chain ends with it.
// UNICODE: a window of a Unicode class, whose procedure the plug-in reads and sets through the
// wide calls.
struct PlayerWindow {
  explicit PlayerWindow(bool unicode = false)
      : window(unicode ? CreateWindowExW(0, L"OrvanePluginsFaultSweepPlayerW", L"player", 0, 0, 0, 10, 10, nullptr,
                                         nullptr, GetModuleHandleA(nullptr), nullptr)
                       : CreateWindowExA(0, "OrvanePluginsFaultSweepPlayer", "player", 0, 0, 0, 10, 10, nullptr,
                                         nullptr, GetModuleHandleA(nullptr), nullptr)),
        original(procedure()) {}
  ~PlayerWindow() { DestroyWindow(window); }
  LONG_PTR procedure() const {
    return IsWindowUnicode(window) ? GetWindowLongPtrW(window, GWLP_WNDPROC) : GetWindowLongPtrA(window, GWLP_WNDPROC);
  }
  LRESULT send(LPARAM lp) const { return SendMessageA(window, WM_USER, 1, lp); }
  HWND window;
  LONG_PTR original;
};

void prepareListener() {
  registerPlayerClass();
  g_listener = new TestListener;
}

// ---- what the calls refused during a step were ----

struct Step {
  size_t firedBefore = fault::fired().size();
  // The names of the calls refused since the step began.
  std::vector<std::string> refused() const {
    const auto all = fault::fired();
    std::vector<std::string> names;
    for (size_t i = firedBefore; i < all.size(); ++i) names.push_back(all[i].name);
    return names;
  }
  bool anyRefused() const { return !refused().empty(); }
  bool refusedOnly(const std::string& suffix) const {
    const auto names = refused();
    return !names.empty() && std::all_of(names.begin(), names.end(), [&](const std::string& n) {
      return n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
  }
};

// ---- the visualisation module, as the player drives it ----

class Vis {
 public:
  explicit Vis(HMODULE dll, HWND player) : player_(player) {
    auto get = reinterpret_cast<api::VisGetHeaderFn>(
        reinterpret_cast<void*>(GetProcAddress(dll, api::kVisGetHeaderName)));
    api::VisHeader* header = get ? get(player) : nullptr;
    module_ = header ? header->getModule(0) : nullptr;
    if (module_) {
      module_->hwndParent = player;
      module_->hDllInstance = dll;
      module_->sRate = 44100;
      module_->nCh = 2;
    }
  }
  bool loaded() const { return module_ != nullptr; }
  int init() { return module_->Init(module_); }
  void quit() { module_->Quit(module_); }
  void config() { module_->Config(module_); }

  // Renders frame SEED (remembered as one the listener may receive); Render's answer.
  int render(int seed) {
    for (int c = 0; c < 2; ++c)
      for (int b = 0; b < api::kBands; ++b)
        module_->spectrumData[c][b] = static_cast<unsigned char>(seed * 7 + c * 101 + b * 3);
    last_ = Frame(&module_->spectrumData[0][0], &module_->spectrumData[0][0] + 2 * api::kBands);
    given_.insert(last_);
    return module_->Render(module_);
  }
  // Renders frames at the player's pace until the listener holds the last one or MS pass; true
  // when it does. Every answer of Render is or-ed into ANSWERS.
  bool renderUntilDelivered(int firstSeed, DWORD ms, int* answers) {
    int seed = firstSeed;
    for (const ULONGLONG until = GetTickCount64() + ms;;) {
      *answers |= render(seed);
      for (int i = 0; i < 5; ++i) {
        Sleep(3);
        if (holdsLast()) return true;
      }
      if (GetTickCount64() > until) return false;
      if (++seed - firstSeed > 6) seed = firstSeed;  // a handful of frames, over and over
    }
  }
  // Renders for MS at the player's pace.
  void renderFor(int seed, DWORD ms, int* answers) {
    for (const ULONGLONG until = GetTickCount64() + ms; GetTickCount64() < until; Sleep(14)) *answers |= render(seed++);
  }
  bool holdsLast() {
    const auto packets = listener().packets();
    return std::any_of(packets.begin(), packets.end(), [&](const TestListener::Packet& p) { return p.bytes == last_; });
  }
  // "" when every packet the listener holds is one of the frames rendered, tagged and sent as the
  // player's; else what is wrong.
  std::string packetProblem() {
    for (const auto& p : listener().packets()) {
      if (p.tag != orvane::plugins::kPacketTag) return "a packet tagged " + std::to_string(p.tag);
      if (p.sender != reinterpret_cast<WPARAM>(player_)) return "a packet not sent as the player's window";
      if (!given_.count(p.bytes)) return "a packet of " + std::to_string(p.bytes.size()) + " bytes that is no frame rendered";
    }
    return "";
  }

 private:
  HWND player_;
  api::VisModule* module_ = nullptr;
  Frame last_;
  std::set<Frame> given_;
};

api::GeneralPlugin* genPlugin(HMODULE dll, HWND player) {
  auto get = reinterpret_cast<api::GeneralGetPluginFn>(
      reinterpret_cast<void*>(GetProcAddress(dll, api::kGeneralGetPluginName)));
  api::GeneralPlugin* plugin = get ? get() : nullptr;
  if (plugin) {
    plugin->hwndParent = player;
    plugin->hDllInstance = dll;
  }
  return plugin;
}

// How long a stream may take to come back after one refused call: a lookup interval or a quiet
// period, with room for a loaded machine.
constexpr DWORD kComeBackMs = 1500;

// ---- the scenarios ----

// The visualisation module played to a listener (GONE: the listener goes away mid-stream and a
// new one comes).
std::string visRun(bool gone) {
  PlayerWindow player;
  listener().reopen();
  listener().forget();
  Vis vis(fault::sweepModule(), player.window);
  if (!vis.loaded()) return "no module 0";
  if (vis.init() != 0) {
    if (vis.render(1) == 0) return "Init was refused but Render answered 0";
    vis.quit();
    return listener().packets().empty() ? "" : "Init was refused but packets were sent";
  }
  int answers = 0;
  std::string reason;
  // A few frames in turn, each waited for: a refused call loses frames, never the stream.
  for (int k = 0; k < 4 && reason.empty(); ++k)
    if (!vis.renderUntilDelivered(1 + 10 * k, kComeBackMs, &answers))
      reason = "Init and Render answered 0 but the frames stopped reaching the listener";
  if (reason.empty() && gone) {
    listener().close();
    vis.renderFor(20, 250, &answers);
    if (listener().reopen() == nullptr) return "the test's listener could not be made again";
    listener().forget();
    if (!vis.renderUntilDelivered(40, kComeBackMs, &answers))
      reason = "Render answered 0 but no frame reached the listener that came back";
  }
  if (reason.empty()) reason = vis.packetProblem();
  vis.config();
  const int clearsBefore = listener().clears();
  const Step quit;
  vis.quit();
  if (reason.empty() && listener().clears() == clearsBefore && !quit.anyRefused())
    reason = "Quit sent no clear message, and no call of its own was refused";
  return reason;  // a Render refused to the player stops the module: no false success
}

// The visualisation module played with no listener anywhere: nothing to deliver, nothing to stop.
std::string visAloneRun() {
  PlayerWindow player;
  Vis vis(fault::sweepModule(), player.window);
  if (!vis.loaded()) return "no module 0";
  if (vis.init() != 0) return vis.render(1) == 0 ? "Init was refused but Render answered 0" : "";
  int answers = 0;
  vis.renderFor(1, 250, &answers);  // past a lookup interval: the listener is looked for again
  vis.quit();
  return "";
}

// The visualisation stopped and started again while the music plays (the player's stop and start
// of the module): each start must stream again, each stop must end the sender it started.
std::string visRestartRun() {
  PlayerWindow player;
  listener().reopen();
  Vis vis(fault::sweepModule(), player.window);
  if (!vis.loaded()) return "no module 0";
  for (int round = 0; round < 2; ++round) {
    listener().forget();
    if (vis.init() != 0) {
      if (vis.render(1) == 0) return "Init was refused but Render answered 0";
      continue;
    }
    int answers = 0;
    if (!vis.renderUntilDelivered(1 + 10 * round, kComeBackMs, &answers))
      return "Init and Render answered 0 but the frames never reached the listener (start " +
             std::to_string(round + 1) + ")";
    vis.quit();
  }
  return vis.packetProblem();
}

// "" when PLAYER's procedure is its own again after quit (or the one call that puts it back, or
// reads it, was refused: the plug-in's procedure then stays in the chain, passing everything on).
std::string procedureBack(const PlayerWindow& player, const Step& quit) {
  if (player.procedure() == player.original) return "";
  if (quit.refusedOnly("!SetWindowLongPtrA") || quit.refusedOnly("!SetWindowLongA") ||
      quit.refusedOnly("!SetWindowLongPtrW") || quit.refusedOnly("!SetWindowLongW")) {
    // Left in the chain: it must still pass the player's messages on.
    if (player.send(301) != 1301) return "quit left its procedure in the chain and it no longer passes messages on";
    return "";
  }
  return "quit did not put the player's procedure back, and the call that does was not refused";
}

// The general-purpose plug-in at the player's start and quit.
std::string genRun(bool unicode) {
  PlayerWindow player(unicode);
  listener().forget();
  api::GeneralPlugin* plugin = genPlugin(GetModuleHandleA(kGen), player.window);
  if (!plugin) return "no plug-in";
  const int started = plugin->init();
  std::string reason;
  if (started == 0) {
    if (player.send(300) != kAnnounceAnswer) reason = "init answered 0 but the announcement is not answered";
    else if (player.send(301) != 1301) reason = "init answered 0 but the player's own messages no longer reach it";
  } else {
    if (player.procedure() != player.original) reason = "init was refused but the player's procedure was replaced";
    else if (player.send(300) != 1300) reason = "init was refused but the announcement is not the player's own";
  }
  plugin->config();
  const Step quit;
  plugin->quit();
  if (reason.empty()) reason = procedureBack(player, quit);
  if (reason.empty() && listener().clears() == 0 && !quit.anyRefused())
    reason = "quit sent no clear message, and no call of its own was refused";
  return reason;
}

// The whole player: both plug-ins loaded, started, played to the listener, stopped and unloaded.
std::string playerRun() {
  PlayerWindow player;
  listener().forget();
  const HMODULE gen = LoadLibraryA(winbench::besideExe(kGen).c_str());
  const HMODULE visDll = LoadLibraryA(winbench::besideExe(kVis).c_str());
  if (!gen || !visDll) return "the plug-ins did not load";
  api::GeneralPlugin* plugin = genPlugin(gen, player.window);
  const int genStarted = plugin->init();
  Vis vis(visDll, player.window);
  std::string reason;
  const int visStarted = vis.init();
  int answers = 0;
  if (visStarted == 0 && !vis.renderUntilDelivered(1, kComeBackMs, &answers))
    reason = "Init and Render answered 0 but the frames never reached the listener";
  if (visStarted != 0 && vis.render(1) == 0) reason = "Init was refused but Render answered 0";
  if (reason.empty()) reason = vis.packetProblem();
  if (genStarted == 0 && reason.empty() && player.send(300) != kAnnounceAnswer)
    reason = "init answered 0 but the announcement is not answered";
  vis.quit();
  const Step quit;
  plugin->quit();
  if (reason.empty()) reason = procedureBack(player, quit);
  FreeLibrary(visDll);
  FreeLibrary(gen);
  if (reason.empty() && listener().clears() == 0)
    reason = "the player quit and neither plug-in sent the clear message";
  return reason;
}

void prepareBoth() {
  prepareListener();
  LoadLibraryA(winbench::besideExe(kGen).c_str());  // attached beside the sweep's module
}

}  // namespace

int main(int argc, char** argv) {
  fault::Sweep sweep{"plugins", kVis, {}, {}};
  sweep.alsoAttach = {kGen};
  sweep.scenarios = {
      {"vis-play", [] { return visRun(false); }, prepareBoth},
      {"vis-listener-gone", [] { return visRun(true); }, prepareBoth},
      {"vis-restart", visRestartRun, prepareBoth},
      {"vis-no-listener", visAloneRun, [] { registerPlayerClass(); LoadLibraryA(winbench::besideExe(kGen).c_str()); }},
      {"gen-start-quit", [] { return genRun(false); }, prepareBoth},
      {"gen-start-quit-unicode", [] { return genRun(true); }, prepareBoth},
      {"player-session", playerRun, prepareBoth},
  };
  return fault::sweepMain(argc, argv, sweep);
}
