// winamp_standin.exe --log PATH [--parent PID] [--title T] [--plugins DIR]
// winamp_standin.exe                (as a launcher starts the player: no arguments)
//
// --parent PID: the stand-in exits (code 3) when that process ends, and sends only to a listener
// window of that process or of a process it started. Without arguments the log is PATH = this
// program's own path followed by ".log", the parent is the process that started it, and the
// plug-in folder is the one the setup tool computes from the player's registry value.
// --plugins DIR: the plug-in folder. With a plug-in folder the stand-in hosts plug-ins as the
// player does (plugin_host.h): the general-purpose ones of the folder from the start, a
// visualisation plug-in on command.
// Stands in for the media player: a hidden top-level window of class "Winamp v1.x" that appends one
// line per received message of interest to PATH, and a control channel (WM_COPYDATA tagged
// kControlTag) through which a test makes it send spectrum packets and the clear message to our
// listener window, as the player's plug-in would. Log lines:
//   start <command line>                 first line when started without arguments
//   msg <msg> <wParam> <lParam>          WM_USER..0x7FFF and WM_COMMAND, decimal
//   copydata <dwData> <cbData>[ <hex>]   WM_COPYDATA other than control commands (lowercase hex)
//   flood <count> <ok> <microseconds>    after a flood command
//   soak <count> <good> <good-ok> <bad> <bad-ok> <microseconds> <last-seq>   after a soak command
//   play-done <sent>                     when a play command has finished
//   sent <msg> <wParam> <lParam>         with a plug-in folder: every WM_USER..0x7FFF message sent
//                                        to the main window, whichever window procedure answers it
//                                        (a plug-in's in front of ours, which logs "msg" lines)
//   gen-init, gen-quit, vis-init, vis-quit, vis-render-stop: the plug-in host (plugin_host.h)
//   gen-reloaded                         after `gen-reload` has quit, unloaded and loaded the
//                                        general-purpose plug-ins again (as the player reloads them;
//                                        gen-quit and gen-init lines come before it);
//                                        `gen-subclass` puts a pass-through procedure in front of the
//                                        main window's, as another plug-in loaded after ours does
//   vis-stop <frames>                    after a vis-stop command
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../standin_protocol.h"
#include "../win_handle.h"
#include "plugin_host.h"
#include "setup_rules.h"

namespace {

using namespace winbench;

constexpr UINT_PTR kPlayTimer = 1;
constexpr UINT kReloadGeneralPlugins = WM_APP + 1;  // a thread message to the main loop
constexpr std::size_t kMaxPacketSize = 16u << 20;

struct State {
  std::string logPath;
  DWORD parentPid = 0;
  std::map<LPARAM, LRESULT> answers;  // WM_USER result by lParam; 0 when absent
  std::map<WPARAM, LRESULT> commandAnswers;     // WM_COMMAND result by wParam; 0 when absent
  std::map<ULONG_PTR, LRESULT> copydataAnswers; // WM_COPYDATA result by dwData; 1 when absent
  // A running play command.
  bool playing = false;
  ULONGLONG playStart = 0;
  ULONGLONG playDurationMs = 0;
  unsigned playFrame = 0;
  unsigned playSent = 0;
  // The plug-in folder; empty: no plug-ins are hosted.
  std::string pluginFolder;
  HWND window = nullptr;
};

State g_state;

// Opens, appends and closes per line, so a reader sees every finished line at once.
void logLine(const std::string& line) {
  HANDLE f = CreateFileA(g_state.logPath.c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  UniqueHandle file(f);
  std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

bool parseInt(const std::string& s, long long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtoll(s.c_str(), &end, 0);
  return end && *end == '\0';
}

// Packet contents by fill name; false when the fill is malformed.
bool fillPacket(const std::string& fill, std::vector<unsigned char>& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i & 255);
  if (fill == "ramp") return true;
  long long v = 0;
  if (fill.rfind("const:", 0) == 0) {
    if (!parseInt(fill.substr(6), v)) return false;
    std::fill(bytes.begin(), bytes.end(), static_cast<unsigned char>(v));
    return true;
  }
  if (fill.rfind("seq:", 0) == 0) {
    if (!parseInt(fill.substr(4), v)) return false;
    for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i)
      bytes[i] = static_cast<unsigned char>(static_cast<unsigned long long>(v) >> (8 * i));
    return true;
  }
  if (fill.rfind("bands:", 0) == 0) {
    std::fill(bytes.begin(), bytes.end(), 0);
    std::stringstream list(fill.substr(6));
    std::string item;
    while (std::getline(list, item, ',')) {
      auto eq = item.find('=');
      long long index = 0;
      if (eq == std::string::npos || !parseInt(item.substr(0, eq), index) ||
          !parseInt(item.substr(eq + 1), v) || index < 0 ||
          static_cast<unsigned long long>(index) >= bytes.size())
        return false;
      bytes[static_cast<std::size_t>(index)] = static_cast<unsigned char>(v);
    }
    return true;
  }
  return false;
}

// True when process PID is ANCESTOR or was started (directly or further down) by it.
bool descendsFrom(DWORD pid, DWORD ancestor) {
  UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return false;
  std::map<DWORD, DWORD> parentOf;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32First(snapshot.get(), &entry); ok; ok = Process32Next(snapshot.get(), &entry))
    parentOf[entry.th32ProcessID] = entry.th32ParentProcessID;
  for (int depth = 0; depth < 32 && pid; ++depth) {  // bounded: process ids get reused
    if (pid == ancestor) return true;
    auto it = parentOf.find(pid);
    if (it == parentOf.end()) return false;
    pid = it->second;
  }
  return false;
}

// The process that started PID, or 0.
DWORD parentProcessId(DWORD pid) {
  UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return 0;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32First(snapshot.get(), &entry); ok; ok = Process32Next(snapshot.get(), &entry))
    if (entry.th32ProcessID == pid) return entry.th32ParentProcessID;
  return 0;
}

// The listener window, as the player's plug-in finds it. With --parent, only a listener of that
// process or one it started counts: test programs running side by side in one Wine session then
// never feed each other's listeners.
HWND findListener() {
  if (!g_state.parentPid) return FindWindowA(kListenerName, kListenerName);
  for (HWND w = FindWindowExA(nullptr, nullptr, kListenerName, kListenerName); w;
       w = FindWindowExA(nullptr, w, kListenerName, kListenerName)) {
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    if (descendsFrom(owner, g_state.parentPid)) return w;
  }
  return nullptr;
}

// Sends one packet synchronously, as the player's plug-in does; -1 without a listener window.
LRESULT sendPacket(HWND self, HWND listener, ULONG_PTR tag, const std::vector<unsigned char>& bytes) {
  if (!listener) return kNoListener;
  COPYDATASTRUCT cds{};
  cds.dwData = tag;
  cds.cbData = static_cast<DWORD>(bytes.size());
  cds.lpData = bytes.empty() ? nullptr : const_cast<unsigned char*>(bytes.data());
  return SendMessageA(listener, WM_COPYDATA, reinterpret_cast<WPARAM>(self),
                      reinterpret_cast<LPARAM>(&cds));
}

// A synthetic spectrum frame: three peaks drifting over the bands; the right channel's peaks sit a
// few bands further and a little lower, so the two channels differ.
void spectrumFrame(unsigned frame, std::vector<unsigned char>& out) {
  out.assign(kSpectrumPacketSize, 0);
  const double t = frame * 0.15;
  const double centers[3] = {60.0, 220.0, 420.0};
  const double swings[3] = {40.0, 90.0, 120.0};
  const double speeds[3] = {1.0, 0.55, 0.3};
  const double heights[3] = {255.0, 200.0, 150.0};
  for (int channel = 0; channel < 2; ++channel) {
    const double shift = channel ? 7.0 : 0.0;
    const double scale = channel ? 0.9 : 1.0;
    for (std::size_t b = 0; b < kBandsPerChannel; ++b) {
      double v = 4.0;
      for (int k = 0; k < 3; ++k) {
        const double pos = centers[k] + shift + swings[k] * std::sin(t * speeds[k] + k);
        const double d = (static_cast<double>(b) - pos) / 18.0;
        v = std::max(v, heights[k] * scale * std::exp(-0.5 * d * d));
      }
      out[channel * kBandsPerChannel + b] =
          static_cast<unsigned char>(std::clamp(std::lround(v), 0L, 255L));
    }
  }
}

void playTick(HWND self) {
  if (!g_state.playing) return;
  if (GetTickCount64() - g_state.playStart >= g_state.playDurationMs) {
    KillTimer(self, kPlayTimer);
    g_state.playing = false;
    logLine("play-done " + std::to_string(g_state.playSent));
    return;
  }
  std::vector<unsigned char> frame;
  spectrumFrame(g_state.playFrame++, frame);
  if (sendPacket(self, findListener(), kSpectrumTag, frame) != kNoListener) ++g_state.playSent;
}

// The procedure another plug-in puts in front of the main window's after ours: passes everything on.
WNDPROC g_laterBelow = nullptr;
LRESULT CALLBACK laterPluginProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return CallWindowProcA(g_laterBelow, hwnd, msg, wParam, lParam);
}

LRESULT runCommand(HWND self, const std::string& text) {
  std::istringstream in(text);
  std::string name;
  in >> name;
  std::vector<std::string> args;
  for (std::string a; in >> a;) args.push_back(a);
  long long a0 = 0, a1 = 0;

  if (name == "packet" && args.size() == 3 && parseInt(args[0], a0) && parseInt(args[1], a1) &&
      a1 >= 0 && static_cast<unsigned long long>(a1) <= kMaxPacketSize) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(a1));
    if (!fillPacket(args[2], bytes)) return kBadCommand;
    return sendPacket(self, findListener(), static_cast<ULONG_PTR>(a0), bytes);
  }
  if (name == "clear" && args.empty()) {
    HWND listener = findListener();
    if (!listener) return kNoListener;
    return SendMessageA(listener, WM_USER, kPlayerUserWParam, kClearLParam);
  }
  if (name == "play" && args.size() == 2) {
    const double seconds = std::atof(args[0].c_str());
    if (!parseInt(args[1], a1) || a1 <= 0 || a1 > 1000 || !(seconds > 0)) return kBadCommand;
    g_state.playing = true;
    g_state.playStart = GetTickCount64();
    g_state.playDurationMs = static_cast<ULONGLONG>(seconds * 1000.0);
    g_state.playFrame = 0;
    g_state.playSent = 0;
    SetTimer(self, kPlayTimer, static_cast<UINT>(std::max<long long>(1, 1000 / a1)), nullptr);
    return 1;
  }
  if (name == "flood" && args.size() == 1 && parseInt(args[0], a0) && a0 >= 0) {
    LARGE_INTEGER freq, start, end;
    QueryPerformanceFrequency(&freq);
    QueryPerformanceCounter(&start);
    long long ok = 0;
    std::vector<unsigned char> bytes(kSpectrumPacketSize);
    const HWND listener = findListener();  // once: the loop measures the sends alone
    for (long long i = 0; i < a0; ++i) {
      fillPacket("seq:" + std::to_string(i), bytes);
      if (sendPacket(self, listener, kSpectrumTag, bytes) == 1) ++ok;
    }
    QueryPerformanceCounter(&end);
    const long long us = (end.QuadPart - start.QuadPart) * 1000000 / freq.QuadPart;
    logLine("flood " + std::to_string(a0) + " " + std::to_string(ok) + " " + std::to_string(us));
    return static_cast<LRESULT>(ok);
  }
  // soak COUNT EVERY: COUNT packets at full speed, every EVERY-th one malformed, cycling through
  // size 0, oversized (the last good packet followed by extra bytes, so what is stored of it is
  // the last good packet again), null data with a full size and a wrong tag. Good packets carry
  // their sequence number (0, 1, ...) in their first 4 bytes, like flood's. The last packet sent
  // is always a good one.
  if (name == "soak" && args.size() == 2 && parseInt(args[0], a0) && a0 > 0 &&
      parseInt(args[1], a1) && a1 > 1) {
    LARGE_INTEGER freq, start, end;
    QueryPerformanceFrequency(&freq);
    QueryPerformanceCounter(&start);
    long long good = 0, goodOk = 0, bad = 0, badOk = 0, seq = -1;
    std::vector<unsigned char> bytes(kSpectrumPacketSize);
    std::vector<unsigned char> oversized;
    const std::vector<unsigned char> empty;
    const std::vector<unsigned char> wrongTag(kSpectrumPacketSize, 0x77);
    const HWND listener = findListener();
    for (long long i = 0; i < a0; ++i) {
      if ((i + 1) % a1 != 0 || i == a0 - 1) {
        fillPacket("seq:" + std::to_string(++seq), bytes);
        ++good;
        if (sendPacket(self, listener, kSpectrumTag, bytes) == 1) ++goodOk;
        continue;
      }
      ++bad;
      LRESULT r = 0;
      switch ((i + 1) / a1 % 4) {
        case 0: r = sendPacket(self, listener, kSpectrumTag, empty); break;
        case 1:
          fillPacket("seq:" + std::to_string(seq < 0 ? 0 : seq), bytes);
          oversized = bytes;
          oversized.resize(kSpectrumPacketSize + 1 + static_cast<std::size_t>(i % 512), 0xEE);
          r = sendPacket(self, listener, kSpectrumTag, oversized);
          break;
        case 2: {
          if (!listener) break;
          COPYDATASTRUCT cds{};
          cds.dwData = kSpectrumTag;
          cds.cbData = static_cast<DWORD>(kSpectrumPacketSize);
          cds.lpData = nullptr;
          r = SendMessageA(listener, WM_COPYDATA, reinterpret_cast<WPARAM>(self),
                           reinterpret_cast<LPARAM>(&cds));
          break;
        }
        default: r = sendPacket(self, listener, kSpectrumTag + 1, wrongTag); break;
      }
      if (r == 1) ++badOk;
    }
    QueryPerformanceCounter(&end);
    const long long us = (end.QuadPart - start.QuadPart) * 1000000 / freq.QuadPart;
    logLine("soak " + std::to_string(a0) + " " + std::to_string(good) + " " + std::to_string(goodOk) +
            " " + std::to_string(bad) + " " + std::to_string(badOk) + " " + std::to_string(us) + " " +
            std::to_string(seq));
    return static_cast<LRESULT>(goodOk);
  }
  if (name == "answer" && args.size() == 2 && parseInt(args[0], a0) && parseInt(args[1], a1)) {
    g_state.answers[static_cast<LPARAM>(a0)] = static_cast<LRESULT>(a1);
    return 1;
  }
  if (name == "answer-command" && args.size() == 2 && parseInt(args[0], a0) && parseInt(args[1], a1)) {
    g_state.commandAnswers[static_cast<WPARAM>(a0)] = static_cast<LRESULT>(a1);
    return 1;
  }
  if (name == "answer-copydata" && args.size() == 2 && parseInt(args[0], a0) && parseInt(args[1], a1)) {
    g_state.copydataAnswers[static_cast<ULONG_PTR>(a0)] = static_cast<LRESULT>(a1);
    return 1;
  }
  // vis-start|DLL|LEFT|RIGHT|RATE|SECONDS|FRAMESFILE ('|' apart: paths may hold spaces; SECONDS
  // 0 and FRAMESFILE empty allowed): starts a visualisation plug-in (plugin_host.h).
  if (text.rfind("vis-start|", 0) == 0) {
    std::vector<std::string> f;
    std::stringstream fields(text.substr(10));
    for (std::string item; std::getline(fields, item, '|');) f.push_back(item);
    if (f.size() == 5) f.push_back("");
    if (f.size() != 6) return kBadCommand;
    standin::VisRequest r;
    r.dll = f[0];
    r.left = f[1];
    r.right = f[2];
    r.rate = std::atof(f[3].c_str());
    r.seconds = std::atof(f[4].c_str());
    r.framesFile = f[5];
    return standin::startVis(r, self, logLine) ? 1 : kBadCommand;
  }
  if (name == "vis-stop" && args.empty()) {
    const long frames = standin::stopVis();
    logLine("vis-stop " + std::to_string(frames));
    return static_cast<LRESULT>(frames);
  }
  if (name == "gen-subclass" && args.empty() && g_laterBelow == nullptr) {
    g_laterBelow = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(self, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(laterPluginProc)));
    return g_laterBelow != nullptr ? 1 : kBadCommand;
  }
  if (name == "gen-reload" && args.empty() && !g_state.pluginFolder.empty()) {
    // Done from the message loop, outside every window procedure: a plug-in's may be on the
    // stack here, and its DLL is unloaded.
    return PostThreadMessageA(GetCurrentThreadId(), kReloadGeneralPlugins, 0, 0) ? 1 : kBadCommand;
  }
  if (name == "quit" && args.empty()) {
    // Close after this reply has gone back to the sender.
    PostMessageA(self, WM_CLOSE, 0, 0);
    return 1;
  }
  return kBadCommand;
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_COPYDATA) {
    const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    const auto* bytes = static_cast<const unsigned char*>(cds->lpData);
    const std::size_t size = bytes ? cds->cbData : 0;
    if (cds->dwData == kControlTag)
      return runCommand(hwnd, std::string(reinterpret_cast<const char*>(bytes), size));
    std::string line = "copydata " + std::to_string(static_cast<unsigned long long>(cds->dwData)) +
                       " " + std::to_string(cds->cbData);
    if (size) line += " " + hex(bytes, size);
    logLine(line);
    auto it = g_state.copydataAnswers.find(cds->dwData);
    return it == g_state.copydataAnswers.end() ? 1 : it->second;
  }
  if (msg == WM_COMMAND || (msg >= WM_USER && msg <= 0x7FFF)) {
    logLine("msg " + std::to_string(msg) + " " +
            std::to_string(static_cast<unsigned long long>(wParam)) + " " +
            std::to_string(static_cast<long long>(lParam)));
    if (msg == WM_COMMAND) {
      auto c = g_state.commandAnswers.find(wParam);
      return c == g_state.commandAnswers.end() ? 0 : c->second;
    }
    auto it = g_state.answers.find(lParam);
    return it == g_state.answers.end() ? 0 : it->second;
  }
  switch (msg) {
    case WM_TIMER:
      if (wParam == kPlayTimer) playTick(hwnd);
      return 0;
    case WM_CLOSE:
      // As the player closes: its visualisation stops, then the general-purpose plug-ins quit
      // while the main window still exists; they are unloaded after the message loop.
      if (!g_state.pluginFolder.empty()) {
        standin::stopVis();
        standin::quitGeneralPlugins(logLine);
      }
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
}

// With a plug-in folder: logs every WM_USER..0x7FFF message sent to the main window, before
// whichever window procedure is in front gets it. (The result is not logged: Wine's
// WH_CALLWNDPROCRET hook hands over 0 for a message a subclassing procedure answered.)
LRESULT CALLBACK sentHook(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HC_ACTION) {
    const auto* r = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (r->hwnd == g_state.window && r->message >= WM_USER && r->message <= 0x7FFF)
      logLine("sent " + std::to_string(r->message) + " " +
              std::to_string(static_cast<unsigned long long>(r->wParam)) + " " +
              std::to_string(static_cast<long long>(r->lParam)));
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

// The plug-in folder the setup tool copies into, from the player's registry value; "" without one.
std::string registryPluginFolder() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "Winamp.File\\DefaultIcon", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return "";
  char value[orvane::setup::kRegistryValueBytes] = {};
  DWORD size = sizeof value;
  const LONG rc = RegQueryValueExA(key, "", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return "";
  const std::string folder = orvane::setup::pluginFolderFromValue(value, size).value_or("");
  const DWORD attributes = folder.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(folder.c_str());
  // No plug-in folder, no plug-ins hosted (and no "sent" lines in the log).
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return "";
  return folder;
}

// Ends this process when the process that started it has gone, so no test leaves a stand-in behind.
void watchParent(DWORD pid, const std::atomic<bool>& stop) {
  UniqueHandle parent(OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!parent) ExitProcess(kParentGoneExitCode);
  while (!stop.load()) {
    if (WaitForSingleObject(parent.get(), 200) == WAIT_OBJECT_0) ExitProcess(kParentGoneExitCode);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string title = "Winamp";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--log") g_state.logPath = argv[i + 1];
    else if (key == "--parent") g_state.parentPid = std::strtoul(argv[i + 1], nullptr, 10);
    else if (key == "--title") title = argv[i + 1];
    else if (key == "--plugins") g_state.pluginFolder = argv[i + 1];
    else return 2;
  }
  if (argc == 1) {
    // Started as a launcher starts the player: log beside this program, end with the starter.
    char self[MAX_PATH + 1] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    g_state.logPath = std::string(self) + ".log";
    g_state.parentPid = parentProcessId(GetCurrentProcessId());
    logLine(std::string("start ") + GetCommandLineA());
    g_state.pluginFolder = registryPluginFolder();
  }
  if (g_state.logPath.empty()) return 2;

  std::atomic<bool> stop{false};
  std::thread watcher;
  if (g_state.parentPid) watcher = std::thread(watchParent, g_state.parentPid, std::cref(stop));

  HINSTANCE instance = GetModuleHandleA(nullptr);
  WNDCLASSA wc{};
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance;
  wc.lpszClassName = kPlayerClass;
  int code = 1;
  if (RegisterClassA(&wc)) {
    HWND hwnd = CreateWindowExA(0, kPlayerClass, title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 275,
                                116, nullptr, nullptr, instance, nullptr);
    if (hwnd) {
      g_state.window = hwnd;
      HHOOK hook = nullptr;
      if (!g_state.pluginFolder.empty()) {
        hook = SetWindowsHookExA(WH_CALLWNDPROC, sentHook, nullptr, GetCurrentThreadId());
        standin::loadGeneralPlugins(g_state.pluginFolder, hwnd, logLine);
      }
      MSG m;
      while (GetMessageA(&m, nullptr, 0, 0) > 0) {
        if (m.hwnd == nullptr && m.message == kReloadGeneralPlugins) {
          standin::quitGeneralPlugins(logLine);
          standin::unloadGeneralPlugins();
          standin::loadGeneralPlugins(g_state.pluginFolder, hwnd, logLine);
          logLine("gen-reloaded");
          continue;
        }
        TranslateMessage(&m);
        DispatchMessageA(&m);
      }
      standin::stopVis();
      standin::unloadGeneralPlugins();
      if (hook) UnhookWindowsHookEx(hook);
      code = 0;
    }
  }
  stop = true;
  if (watcher.joinable()) watcher.join();
  return code;
}
