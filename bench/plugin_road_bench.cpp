// The spectrum road's cost and delivery under Wine: the player stand-in (its own process) renders
// through vis_vortelle.dll at 70 frames a second, each frame numbered in its first three
// left-channel bands, and times every Render call.
//   1. To a plain listener window in this process: the cost of one Render (the frame queued for
//      the plug-in's sender thread, which sends it to a listener in another process) and the
//      share of rendered frames that reach the listener, with the delay from the start of Render
//      to the packet's arrival; then the platform's floor for the send itself.
//   2. Through gvortelleUtil's listener to a Java side polling every 10 ms (_isDataUpdated, then
//      _getSpectrumData): the share of rendered frames it sees and the delay from the end of
//      Render to the moment the poll sees the flag.
//
//   plugin_road_bench.exe [SECONDS]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_jvm.h"
#include "util_library.h"
#include "win/child_process.h"
#include "win/standin_client.h"

namespace {

LONGLONG qpc() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

struct RenderedFrame { LONGLONG start, end; };

// The stand-in's frames file: frame number -> Render start and end; FREQ its tick rate.
std::map<long, RenderedFrame> readFrames(const std::string& path, double& freq) {
  std::map<long, RenderedFrame> frames;
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return frames;
  char word[32];
  long long a = 0, b = 0;
  while (std::fscanf(f, "%31s %lld", word, &a) == 2) {
    if (std::string(word) == "freq") {
      freq = static_cast<double>(a);
      break;
    }
    if (std::fscanf(f, "%lld", &b) != 1) break;
    frames[std::atol(word)] = {a, b};
  }
  std::fclose(f);
  return frames;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

long seqOf(const unsigned char* b) { return b[0] | b[1] << 8 | b[2] << 16; }

// A plain listener window on a thread of its own: the arrival time of every numbered packet.
class ArrivalListener {
 public:
  ArrivalListener() : thread_([this] { run(); }) {
    while (!window_) Sleep(1);
  }
  ~ArrivalListener() {
    PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }
  std::map<long, LONGLONG> arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }

 private:
  static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_COPYDATA) {
      const LONGLONG now = qpc();
      auto* self = reinterpret_cast<ArrivalListener*>(GetWindowLongPtrA(w, GWLP_USERDATA));
      const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
      if (self && cds->cbData >= 3 && cds->lpData) {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->arrivals_.emplace(seqOf(static_cast<const unsigned char*>(cds->lpData)), now);
      }
      return 1;
    }
    return DefWindowProcA(w, msg, wp, lp);
  }
  void run() {
    threadId_ = GetCurrentThreadId();
    WNDCLASSA wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "vortelleWinampListener";
    RegisterClassA(&wc);
    HWND w = CreateWindowExA(0, wc.lpszClassName, wc.lpszClassName, 0, 0, 0, 10, 10, nullptr,
                             nullptr, wc.hInstance, nullptr);
    SetWindowLongPtrA(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    window_ = w;
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
    DestroyWindow(w);
    UnregisterClassA(wc.lpszClassName, wc.hInstance);
  }
  std::mutex mutex_;
  std::map<long, LONGLONG> arrivals_;
  DWORD threadId_ = 0;
  volatile HWND window_ = nullptr;
  std::thread thread_;
};

std::string loadAverage() {
  char text[128] = {};
  if (FILE* f = std::fopen("Z:\\proc\\loadavg", "r")) {
    if (!std::fgets(text, sizeof text, f)) text[0] = 0;
    std::fclose(f);
  }
  std::string s = text;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s.empty() ? "unknown" : s;
}

// Plays SECONDS of numbered frames at 70 per second through the plug-in; the rendered frames.
std::map<long, RenderedFrame> play(winbench::StandinProcess& player, double seconds, double& freq) {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  const std::string framesFile = std::string(temp) + "plugin_road_bench_frames.txt";
  DeleteFileA(framesFile.c_str());
  const std::string dll = winbench::besideExe("vis_vortelle.dll");
  auto quits = [&] {
    const auto lines = player.logLines();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.rfind("vis-quit", 0) == 0; });
  };
  const auto before = quits();
  player.command("vis-start|" + dll + "|tone:1000|tone:5000|70|" + std::to_string(seconds) + "|" + framesFile);
  // The run ends by itself after SECONDS (its "vis-quit" line); vis-stop collects it.
  for (const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000) + 10000;
       quits() == before && GetTickCount64() < until;)
    player.waitForLogLine("no such line", 100);
  player.command("vis-stop");
  auto frames = readFrames(framesFile, freq);
  DeleteFileA(framesFile.c_str());
  return frames;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  const double ourFreq = static_cast<double>(f.QuadPart);
  std::printf("plugin_road_bench, x86_64 build under Wine; load average %s\n", loadAverage().c_str());

  winbench::StandinProcess player;
  double freq = 0;
  {
    ArrivalListener listener;
    const auto frames = play(player, seconds, freq);
    const auto arrivals = listener.arrivals();
    if (frames.empty() || freq != ourFreq) {
      std::printf("no frames rendered (or another clock): FAIL\n");
      return 1;
    }
    std::vector<double> cost, delay;
    std::size_t reached = 0;
    for (const auto& [n, fr] : frames) {
      cost.push_back(1e6 * (fr.end - fr.start) / freq);
      const auto a = arrivals.find(n);
      if (a == arrivals.end()) continue;
      ++reached;
      delay.push_back(1e6 * (a->second - fr.start) / freq);
    }
    const double span = (frames.rbegin()->second.start - frames.begin()->second.start) / freq;
    std::printf("to a listener in another process: %zu frames rendered in %.2f s (%.1f/s), %zu reached "
                "the listener (%.2f%%)\n", frames.size(), span, (frames.size() - 1) / span, reached,
                100.0 * reached / frames.size());
    std::printf("  Render cost us: median %.0f, p99 %.0f, max %.0f\n", percentile(cost, 0.5),
                percentile(cost, 0.99), percentile(cost, 1.0));
    std::printf("  Render start to listener us: median %.0f, p99 %.0f\n", percentile(delay, 0.5),
                percentile(delay, 0.99));
  }

  // The floor under Render on this machine now: the two platform calls it makes per frame, from
  // this process to the stand-in's window in the other (IsWindow, then a bounded send the
  // stand-in answers at once), 700 times at the same pace.
  {
    std::vector<double> isWindow, send;
    const HWND target = player.window();
    for (int i = 0; i < 700; ++i) {
      const LONGLONG a = qpc();
      IsWindow(target);
      const LONGLONG b = qpc();
      DWORD_PTR answer = 0;
      SendMessageTimeoutA(target, WM_USER, 7, 7, SMTO_BLOCK | SMTO_ABORTIFHUNG, 100, &answer);
      const LONGLONG c = qpc();
      isWindow.push_back(1e6 * (b - a) / ourFreq);
      send.push_back(1e6 * (c - b) / ourFreq);
      Sleep(14);
    }
    std::printf("  the platform's floor, same pace, to the stand-in's window: IsWindow us median %.0f; "
                "a bounded send answered at once us median %.0f, p99 %.0f\n",
                percentile(isWindow, 0.5), percentile(send, 0.5), percentile(send, 0.99));
  }

  // Through the utility library to the polling Java side.
  utiltest::UtilLibrary lib;
  orvane::testing::FakeJvm jvm;
  JNIEnv* env = jvm.env();
  lib.init(env, nullptr);
  if (player.waitForLogLine("msg 1024 1 300", 10000).empty()) {
    std::printf("the listener did not announce itself: FAIL\n");
    return 1;
  }
  std::map<long, LONGLONG> seen;
  std::thread java([&] {
    jintArray values = jvm.newIntArray(576);
    const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000) + 1500;
    while (GetTickCount64() < until) {
      if (lib.isDataUpdated(env, nullptr) == 1) {
        const LONGLONG now = qpc();
        lib.getSpectrumData(env, nullptr, values);
        const auto v = jvm.intArray(values);
        const unsigned char b[3] = {static_cast<unsigned char>(v[0]), static_cast<unsigned char>(v[1]),
                                    static_cast<unsigned char>(v[2])};
        seen.emplace(seqOf(b), now);
      }
      Sleep(10);
    }
  });
  Sleep(100);
  const auto frames = play(player, seconds, freq);
  java.join();
  std::vector<double> delay;
  for (const auto& [n, fr] : frames) {
    const auto s = seen.find(n);
    if (s != seen.end()) delay.push_back(1e3 * (s->second - fr.end) / freq);
  }
  std::printf("to the Java side polling every 10 ms: %zu frames rendered, %zu seen (%.1f%%)\n",
              frames.size(), delay.size(), frames.empty() ? 0.0 : 100.0 * delay.size() / frames.size());
  std::printf("  Render end to _isDataUpdated ms: median %.1f, p95 %.1f, max %.1f\n",
              percentile(delay, 0.5), percentile(delay, 0.95), percentile(delay, 1.0));
  std::printf("load average afterwards %s\n", loadAverage().c_str());
  std::fflush(stdout);
  // The listener thread of the library runs until the process ends: end it here.
  ExitProcess(0);
}
