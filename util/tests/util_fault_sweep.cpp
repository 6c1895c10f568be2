// The fault sweep of gvortelleUtil.dll: the file writer with its backup, the screen and window
// grabs to BMP files, and the spectrum listener's start. Every platform call each makes is
// failed in turn (testing/fault).
//   util_fault_sweep [--full] [--only SCENARIO] [--bound SECONDS]
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_jvm.h"
#include "fault/fault_layer.h"
#include "fault/fault_sweep.h"
#include "jni_export.h"

namespace {

using orvane::testing::FakeJvm;

template <typename F>
F native(const char* javaClass, const char* method) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(
      fault::sweepModule(),
      jnitest::jniExportName<F>("Java_gvortelle_util_" + std::string(javaClass) + "_" + method).c_str())));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string scratch(const char* name) {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  return std::string(temp) + name;
}

// ---- the file writer ----

// 1 means the file holds the new bytes and the backup the old ones.
std::string fileWriteRun() {
  using WriteFn = jint(JNICALL*)(JNIEnv*, jobject, jstring, jbyteArray, jint);
  static const WriteFn write = native<WriteFn>("FileIO", "_1writeBufferToFile");
  const std::string file = scratch("fault_sweep_data.bin");
  std::string before(3000, 'o'), after(5000, '\0');
  for (size_t i = 0; i < after.size(); ++i) after[i] = static_cast<char>(i * 7);
  writeFile(file, before);
  DeleteFileA((file + ".bak").c_str());
  FakeJvm jvm;
  const jint result = write(jvm.env(), nullptr, jvm.newString(file),
                            jvm.newByteArray(std::vector<jbyte>(after.begin(), after.end())),
                            static_cast<jint>(after.size()));
  std::string reason;
  if (result == 1 && readFile(file) != after)
    reason = "answered 1 but the file holds " + std::to_string(readFile(file).size()) + " bytes that are not the data";
  else if (result == 1 && readFile(file + ".bak") != before)
    reason = "answered 1 but the backup does not hold the file's earlier contents";
  else if (result != 1 && readFile(file) != before && readFile(file + ".bak") != before)
    reason = "answered " + std::to_string(result) + " and the earlier contents are gone from the file and the backup";
  if (const std::string leftover = jvm.check(); !leftover.empty() && reason.empty()) reason = "JNI: " + leftover;
  DeleteFileA(file.c_str());
  DeleteFileA((file + ".bak").c_str());
  return reason;
}

// ---- grabs ----

HWND g_window = nullptr;

void makeWindow() {
  WNDCLASSA wc = {};
  wc.lpfnWndProc = DefWindowProcA;
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH));
  wc.lpszClassName = "OrvaneUtilFaultSweepWindow";
  RegisterClassA(&wc);
  g_window = CreateWindowExA(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, "fault sweep", WS_POPUP | WS_VISIBLE,
                             60, 60, 50, 30, nullptr, nullptr, nullptr, nullptr);
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
}

// "" when PATH is a whole BMP file of WIDTH x HEIGHT (any depth), else what is wrong.
std::string bmpProblem(const std::string& path, int width, int height) {
  const std::string b = readFile(path);
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return "no BMP file (" + std::to_string(b.size()) + " bytes)";
  const auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  const int32_t w = static_cast<int32_t>(u32(18)), h = static_cast<int32_t>(u32(22));
  if (u32(2) != b.size()) return "the header says " + std::to_string(u32(2)) + " bytes, the file has " + std::to_string(b.size());
  if (w != width || (h != height && h != -height)) return "a picture of " + std::to_string(w) + " x " + std::to_string(h);
  const int bits = static_cast<uint16_t>(u32(28) & 0xFFFF);
  const size_t row = ((static_cast<size_t>(w) * bits + 31) / 32) * 4;
  if (u32(10) + row * static_cast<size_t>(height) > b.size()) return "rows end past the file";
  return "";
}

std::string grabRun(bool window) {
  using ScreenFn = jint(JNICALL*)(JNIEnv*, jobject, jstring);
  using WindowFn = jint(JNICALL*)(JNIEnv*, jobject, jint, jstring);
  static const ScreenFn screen = native<ScreenFn>("WinUtil", "_1grabScreenToDIB");
  static const WindowFn grabWindow = native<WindowFn>("WinUtil", "_1grabWindowToDIB");
  const std::string file = scratch(window ? "fault_sweep_window.bmp" : "fault_sweep_screen.bmp");
  DeleteFileA(file.c_str());
  FakeJvm jvm;
  const unsigned boxes = fault::count("user32.dll!MessageBoxA");
  const jint result = window ? grabWindow(jvm.env(), nullptr, static_cast<jint>(reinterpret_cast<intptr_t>(g_window)),
                                          jvm.newString(file))
                             : screen(jvm.env(), nullptr, jvm.newString(file));
  std::string reason;
  if (result == 0) {
    RECT r{};
    if (window) {
      GetClientRect(g_window, &r);
    } else {
      r = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    }
    if (const std::string problem = bmpProblem(file, r.right - r.left, r.bottom - r.top); !problem.empty()) {
      // A capture that failed answers 0 as a saved one does, with its box ("can not grab screen").
      bool boxShown = false;
      for (const ULONGLONG end = GetTickCount64() + 1000; !boxShown && GetTickCount64() < end; Sleep(10))
        boxShown = fault::count("user32.dll!MessageBoxA") != boxes;
      if (!boxShown) reason = "answered 0 without a box, and the file is " + problem;
    }
  }
  if (const std::string leftover = jvm.check(); !leftover.empty() && reason.empty()) reason = "JNI: " + leftover;
  DeleteFileA(file.c_str());
  return reason;
}

// ---- the listener ----

// _init starts the listener thread and its window for the process's life; the listener answers
// the player's announcement and takes an over-long spectrum packet (its box and console line on
// the listener thread).
std::string listenerRun() {
  using IntFn = jint(JNICALL*)(JNIEnv*, jobject);
  using SetFn = void(JNICALL*)(JNIEnv*, jobject, jbyteArray);
  using GetFn = jintArray(JNICALL*)(JNIEnv*, jobject, jintArray);
  static const IntFn init = native<IntFn>("WinampControl", "_1init");
  static const SetFn setSpectrum = native<SetFn>("WinampControl", "_1setSpectrumData");
  static const GetFn getSpectrum = native<GetFn>("WinampControl", "_1getSpectrumData");
  FakeJvm jvm;
  init(jvm.env(), nullptr);
  std::vector<jbyte> bands(1152, 9);
  setSpectrum(jvm.env(), nullptr, jvm.newByteArray(bands));
  getSpectrum(jvm.env(), nullptr, jvm.newIntArray(576));
  HWND listener = nullptr;
  for (const ULONGLONG end = GetTickCount64() + 2000; !listener && GetTickCount64() < end; Sleep(10))
    listener = FindWindowA(nullptr, "vortelleWinampListener");
  if (listener) {
    DWORD_PTR answer = 0;
    SendMessageTimeoutA(listener, WM_USER, 1, 300, SMTO_BLOCK, 2000, &answer);
    std::vector<unsigned char> packet(1200, 7);
    COPYDATASTRUCT cds{1, static_cast<DWORD>(packet.size()), packet.data()};
    SendMessageTimeoutA(listener, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_BLOCK, 2000, &answer);
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  fault::Sweep sweep{"util", "gvortelleUtil.dll", {}, {}};
  sweep.scenarios = {
      {"file-write", fileWriteRun},
      {"grab-screen", [] { return grabRun(false); }},
      {"grab-window", [] { return grabRun(true); }, makeWindow},
      {"listener-start", listenerRun, nullptr, {}, true},
  };
  // As required: a file that exists but cannot be opened for reading counts as missing, so it is
  // overwritten without a backup. The existence probe's open fails, or its name's conversion
  // (calls 1 and 2: the length asked, then the characters).
  const char* kAsRequired = "as required: an existing file that cannot be opened for reading counts as missing, no backup";
  sweep.known = {
      {"file-write", "kernel32.dll!MultiByteToWideChar", 1, "false success", kAsRequired},
      {"file-write", "kernel32.dll!MultiByteToWideChar", 2, "false success", kAsRequired},
      {"file-write", "msvcrt.dll!_wfopen", 1, "false success", kAsRequired},
  };
  return fault::sweepMain(argc, argv, sweep);
}
