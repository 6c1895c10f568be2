// The showcase of gvortelleUtil's remote control, grabs and file writer. It stands in for the
// Java application: loads the library from dist/, drives it the way the application's classes
// do, prints what happens and writes its section of the report page.
//
//   showcase_util.exe --dist DIR --out DIR
//
// Grabs the screen and its own window into OUT (BMP, converted to PNG by ImageMagick), finds its
// window by class, registers a copy of the player stand-in as the player, starts it with
// _runWinamp and drives it with the remote-control natives, and writes a data file twice to show
// the backup.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "fake_jvm.h"
#include "win/player_registry.h"
#include "report.h"
#include "showcase_main.h"
#include "test_files.h"
#include "util_library.h"
#include "win/box_watcher.h"
#include "win/child_process.h"
#include "win/standin_protocol.h"

namespace {

// Drives the utility library through a simulated Java environment in three stages: grabs and
// window search, remote control of a player process, and file writing. Each stage prints its
// results, adds them to one shared report section and raises one shared failure counter when a
// checked result is wrong. The window must be painted before the grabs and stay open until the
// search is done; the player must be registered before it is started. The report is written after
// the last stage, and the JNI check and the counter then decide the exit code.
constexpr char kWindowClass[] = "OrvaneUtilShowcase";

LRESULT CALLBACK showcaseProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  // Returning 1 tells Windows the background is already erased. The class has no background brush,
  // and the bars below cover the whole client area.
  if (msg == WM_ERASEBKGND) return 1;
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    // BeginPaint also marks the window as painted; without the BeginPaint and EndPaint pair
    // Windows would keep sending WM_PAINT.
    HDC dc = BeginPaint(w, &ps);
    RECT client;
    GetClientRect(w, &client);
    // Colour bars, then a caption.
    const COLORREF bars[] = {RGB(230, 57, 70), RGB(244, 162, 97), RGB(233, 196, 106), RGB(42, 157, 143),
                             RGB(38, 70, 83), RGB(120, 90, 200)};
    const int n = sizeof bars / sizeof bars[0];
    for (int i = 0; i < n; ++i) {
      // Both edges come from the same formula, so each bar starts exactly where the one before it
      // ended and rounding leaves no gap. With a client width of 404 the edges are 0, 67, 134,
      // 202, 269, 336 and 404.
      RECT r{client.right * i / n, 0, client.right * (i + 1) / n, client.bottom};
      HBRUSH b = CreateSolidBrush(bars[i]);
      FillRect(dc, &r, b);
      // The brush belongs to this code, so it is deleted on each pass or every repaint would leak
      // six. The stock brush used below is the system's and is not deleted.
      DeleteObject(b);
    }
    RECT band{0, client.bottom / 2 - 22, client.right, client.bottom / 2 + 22};
    FillRect(dc, &band, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    SetBkMode(dc, TRANSPARENT);
    DrawTextA(dc, "gvortelleUtil showcase window", -1, &band, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    EndPaint(w, &ps);
    return 0;
  }
  return DefWindowProcA(w, msg, wp, lp);
}

// Dispatches this thread's window messages for about MS milliseconds. The queue is emptied before
// the time is first checked, so even a wait of 0 handles what is already pending.
void pump(DWORD ms) {
  const ULONGLONG until = GetTickCount64() + ms;
  do {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    Sleep(10);
  } while (GetTickCount64() < until);
}

// BMP to PNG with ImageMagick; true when the PNG exists afterwards.
bool toPng(const std::string& bmp, const std::string& png) {
  // The single quotes keep a path with spaces together as one shell argument.
  const std::string cmd = "/usr/bin/convert '" + utiltest::unixPath(bmp) + "' '" + utiltest::unixPath(png) + "'";
  // The steps run left to right and stop at the first failure. The .done file must exist and be
  // deletable after the command, so it never stays behind in the output folder after a successful
  // conversion.
  return utiltest::runHostCommand(cmd, png + ".done") && DeleteFileA((png + ".done").c_str()) &&
         utiltest::fileExists(png);
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The player stand-in's log lines ("msg MSG WPARAM LPARAM", "copydata TAG BYTES HEX", "start
// COMMANDLINE") with what each means.
std::vector<std::vector<std::string>> describePlayerLog(const std::string& log) {
  std::vector<std::vector<std::string>> rows;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = trimmed(log.substr(at, end - at));
    at = end + 1;
    if (line.empty()) continue;
    std::string meaning;
    unsigned msg = 0, tag = 0, bytes = 0;
    long long wp = 0, lp = 0;
    char hex[1024] = "";
    if (line.rfind("start ", 0) == 0) {
      meaning = "the player started with this command line (_runWinamp)";
    } else if (std::sscanf(line.c_str(), "msg %u %lld %lld", &msg, &wp, &lp) == 3) {
      const std::string name = msg == WM_USER ? "WM_USER" : msg == WM_COMMAND ? "WM_COMMAND" : std::to_string(msg);
      meaning = name + " (" + std::to_string(msg) + "), wParam " + std::to_string(wp) + ", lParam " + std::to_string(lp);
      if (msg == WM_USER && lp == 122) meaning += ": set the volume to wParam";
      else if (msg == WM_USER && lp == 125) meaning += ": which track is playing";
      else if (msg == WM_COMMAND && wp == 40048) meaning += ": the next-track command";
    } else if (std::sscanf(line.c_str(), "copydata %u %u %1023s", &tag, &bytes, hex) >= 2) {
      std::string text;
      for (std::size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        const int c = std::stoi(std::string(hex + i, 2), nullptr, 16);
        text += c == 0 ? std::string("\\0") : std::string(1, static_cast<char>(c));
      }
      meaning = "WM_COPYDATA, dwData " + std::to_string(tag) + ", " + std::to_string(bytes) + " bytes: \"" + text +
                "\" (the name and its closing zero)";
    }
    rows.push_back({line.size() > 60 ? line.substr(0, 57) + "..." : line, meaning});
  }
  return rows;
}

int run(const std::string& dist, const std::string& out) {
  const std::string dll = dist + "\\gvortelleUtil.dll";
  if (!utiltest::fileExists(dll)) {
    std::fprintf(stderr, "no %s\n", dll.c_str());
    return 2;
  }
  const utiltest::UtilLibrary lib(dll.c_str());
  orvane::testing::FakeJvm jvm;
  JNIEnv* env = jvm.env();
  showcase::ReportSection report("31", "util", "gvortelleUtil: remote control, grabs, file writer");
  int failures = 0;

  // ---- grabs ----
  std::printf("== screen and window grabs\n");
  WNDCLASSA wc = {};
  wc.lpfnWndProc = showcaseProc;
  wc.lpszClassName = kWindowClass;
  RegisterClassA(&wc);
  const HWND window = CreateWindowExA(WS_EX_TOPMOST, kWindowClass, "Orvane util showcase",
                                      WS_OVERLAPPEDWINDOW | WS_VISIBLE, 80, 90, 420, 220, nullptr,
                                      nullptr, nullptr, nullptr);
  UpdateWindow(window);
  pump(400);
  const jint handle = static_cast<jint>(reinterpret_cast<intptr_t>(window));
  const jint screenResult = lib.grabScreenToDIB(env, nullptr, jvm.newString(out + "\\util_screen.bmp"));
  const jint windowResult = lib.grabWindowToDIB(env, nullptr, handle, jvm.newString(out + "\\util_window.bmp"));
  std::printf("_grabScreenToDIB -> %d, _grabWindowToDIB -> %d\n", screenResult, windowResult);
  const bool screenPng = screenResult == 0 && toPng(out + "\\util_screen.bmp", out + "\\util_screen.png");
  const bool windowPng = windowResult == 0 && toPng(out + "\\util_window.bmp", out + "\\util_window.png");
  std::printf("PNG: screen %s, window %s\n", screenPng ? "yes" : "no", windowPng ? "yes" : "no");
  failures += !screenPng + !windowPng;
  report.text("The showcase opened a window of its own, painted colour bars into it and grabbed the "
              "whole screen with _grabScreenToDIB and the window's client area with _grabWindowToDIB "
              "(BMP files, converted to PNG by ImageMagick). Both natives answer 0 when the file was "
              "saved, 3 when the screen could not be read and 4 when the file could not be written.");
  if (screenPng) report.image("util_screen.png", "_grabScreenToDIB: the whole 1024 x 768 screen, the showcase "
                                                 "window at (80, 90) on top");
  if (windowPng) report.image("util_window.png", "_grabWindowToDIB: the showcase window's client area only "
                                                 "(no title bar or frame), 404 x 181 pixels of colour bars");
  std::vector<std::vector<std::string>> grabRows;
  auto meaning = [](jint r) {
    return r == 0 ? std::string("0: saved") : r == 3 ? std::string("3: screen not readable")
                  : r == 4 ? std::string("4: file not written") : std::to_string(r);
  };
  grabRows.push_back({"_grabScreenToDIB(\"out\\util_screen.bmp\")", meaning(screenResult), "saved"});
  grabRows.push_back({"_grabWindowToDIB(window, \"out\\util_window.bmp\")", meaning(windowResult), "saved"});
  const jint missingFolder = lib.grabScreenToDIB(env, nullptr, jvm.newString(out + "\\no such\\x.bmp"));
  grabRows.push_back({"_grabScreenToDIB(\"out\\no such\\x.bmp\"): a folder that does not exist",
                      meaning(missingFolder), "4: file not written"});
  failures += missingFolder != 4;
  {
    winbench::BoxWatcher boxes;
    const jint zero = lib.grabWindowToDIB(env, nullptr, 0, jvm.newString(out + "\\none.bmp"));
    boxes.waitFor(1, 5000);
    const auto shown = boxes.take();
    const std::string box = shown.empty() ? "(no box)" : shown[0].text;
    const bool written = utiltest::fileExists(out + "\\none.bmp");
    std::printf("_grabWindowToDIB(0) -> %d with the box \"%s\"; file %s\n", zero, box.c_str(),
                written ? "written" : "not written");
    grabRows.push_back({"_grabWindowToDIB(0, \"out\\none.bmp\"): no window",
                        std::to_string(zero) + ", message box \"" + box + "\", " +
                            (written ? "a file written" : "no file written"),
                        "0 and the box, no file"});
    failures += zero != 0 || shown.empty() || written;
  }
  report.table({"call", "answer", "expected"}, grabRows, "What the grab natives answered");
  report.text("_grabWindowToDIB(0) answers 0, the same number as a saved file: for a window it cannot "
              "grab, the library tells the user with the message box \"can not grab :HANDLE:\" (closed "
              "here by the showcase's box watcher) and writes no file, and the Java application reads "
              "the same 0 as before, so only the box and the missing file show the failure.");

  // ---- window search ----
  std::printf("== _findWindow(\"%s\") (its console lines follow)\n", kWindowClass);
  std::fflush(stdout);
  const jint found = lib.findWindow(env, nullptr, jvm.newString(kWindowClass));
  std::printf("found %#x, the showcase window is %#x\n", static_cast<unsigned>(found), static_cast<unsigned>(handle));
  failures += found != handle;
  report.figure("_findWindow(\"OrvaneUtilShowcase\"): the window found by its class",
                found == handle ? "the showcase window" : "another window: " + std::to_string(found));
  DestroyWindow(window);
  pump(50);

  // ---- remote control ----
  std::printf("== remote control\n");
  utiltest::TempFolder folder("orvane-showcase");
  const std::string playerDir = folder / "Showcase Player";
  const std::string program = playerDir + "\\winamp.exe";
  CreateDirectoryA(playerDir.c_str(), nullptr);
  CopyFileA(winbench::besideExe("winamp_standin.exe").c_str(), program.c_str(), FALSE);
  std::string log;
  std::vector<std::vector<std::string>> remoteRows;
  {
    winbench::PlayerRegistryValue registry;  // put back as it was afterwards
    winbench::PlayerRegistryValue::set(program + ",1");
    jstring path = lib.getWinampPath(env, nullptr);
    const std::string pathText = path ? jvm.string(path) : "(null)";
    std::printf("_getWinampLoadState -> %d; _getWinampPath -> %s\n", lib.getWinampLoadState(env, nullptr),
                pathText.c_str());
    std::printf("_runWinamp -> %d\n", lib.runWinamp(env, nullptr));
    HWND player = nullptr;
    for (int i = 0; i < 500 && !(player = FindWindowA(winbench::kPlayerClass, nullptr)); ++i) Sleep(10);
    const jint state = lib.getWinampLoadState(env, nullptr);
    std::printf("_getWinampLoadState -> %d\n", state);
    failures += state != 1;
    if (player) {
      // The stand-in answers what it is told to answer; the natives pass the numbers through.
      auto control = [&](const std::string& text) {
        COPYDATASTRUCT cds{winbench::kControlTag, static_cast<DWORD>(text.size()), const_cast<char*>(text.data())};
        DWORD_PTR r = 0;
        SendMessageTimeoutA(player, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_NORMAL, 5000, &r);
      };
      control("answer 125 3");
      control("answer-copydata 100 1");
      const jint volume = lib.sendUserMessage(env, nullptr, 200, 122);
      const jint next = lib.sendCommandMessage(env, nullptr, 40048, 0);
      const jint track = lib.sendUserMessage(env, nullptr, 0, 125);
      const jint copied = lib.sendCopydataMessage(env, nullptr, jvm.newString("C:\\music\\demo track.mp3"), 100);
      std::printf("volume 200 -> %d, next track -> %d, track position -> %d, copy-data -> %d\n", volume, next,
                  track, copied);
      report.figure("_getWinampPath", pathText);
      remoteRows = {
          {"_sendUserMessage(200, 122)", "set the volume to 200 (of 255)", std::to_string(volume),
           "0: the player's answer to a volume change"},
          {"_sendCommandMessage(40048, 0)", "menu command 40048: next track", std::to_string(next),
           "0: a command gives no answer"},
          {"_sendUserMessage(0, 125)", "ask for the playlist position", std::to_string(track),
           "3: the stand-in was told to be at track 3"},
          {"_sendCopydataMessage(\"C:\\music\\demo track.mp3\", 100)", "hand over a file name (dwData 100)",
           std::to_string(copied), "1: the stand-in was told to accept it"}};
      failures += volume != 0 || next != 0 || track != 3 || copied != 1;
      control("quit");
      DWORD pid = 0;
      GetWindowThreadProcessId(player, &pid);
      if (HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, pid)) {
        WaitForSingleObject(p, 5000);
        CloseHandle(p);
      }
    }
    log = utiltest::readFile(program + ".log");
  }
  std::printf("the player received:\n%s", log.c_str());
  report.text("A copy of the player stand-in was put in a folder named \"Showcase Player\" and registered "
              "as the player; _getWinampPath read its path back, _runWinamp started it (the command line "
              "is the path in double quotes), and the remote-control natives sent it a volume, a track "
              "change, a track query and a file name. Each native hands back the player's answer to "
              "its message; the stand-in answers what the showcase told it to.");
  report.table({"native", "what it asks the player", "answer", "expected"}, remoteRows,
               "The remote-control natives and their answers");
  report.table({"the player received (its log)", "meaning"}, describePlayerLog(log),
               "What arrived at the player's window");

  // ---- file writer ----
  std::printf("== _writeBufferToFile twice\n");
  const std::string data = out + "\\util_data.txt";
  DeleteFileA(data.c_str());
  DeleteFileA((data + ".bak").c_str());
  auto writeText = [&](const std::string& text) {
    std::vector<jbyte> bytes(text.begin(), text.end());
    return lib.writeBufferToFile(env, nullptr, jvm.newString(data), jvm.newByteArray(bytes),
                                 static_cast<jint>(bytes.size()));
  };
  const jint first = writeText("first version: written once\n");
  const jint second = writeText("second version: the first is now the backup\n");
  const std::string now = utiltest::readFile(data), backup = utiltest::readFile(data + ".bak");
  std::printf("results %d, %d\nutil_data.txt:     %sutil_data.txt.bak: %s", first, second, now.c_str(),
              backup.c_str());
  failures += first != 1 || second != 1;
  report.text("_writeBufferToFile wrote util_data.txt twice; before the second write the first file "
              "became util_data.txt.bak. It answers 1 for a file written whole (negative numbers are "
              "failures: -1 the old file could not become the backup, -2 not opened, -3 not all written).");
  report.table({"file", "contents", "expected"},
               {{"result of each write", std::to_string(first) + ", " + std::to_string(second), "1, 1"},
                {"util_data.txt", trimmed(now), "second version"},
                {"util_data.txt.bak", trimmed(backup), "first version"}},
               "The file writer");
  const bool backupRight = now.rfind("second version", 0) == 0 && backup.rfind("first version", 0) == 0;
  failures += !backupRight;
  report.files("gvortelleUtil.dll");
  report.summary("grabs of the screen and a window (and a failing folder and window), _findWindow, the "
                 "player started and driven by the remote control, a write with its backup",
                 failures == 0 && jvm.check().empty(),
                 std::string("grabs ") + (screenPng && windowPng ? "saved" : "missing") + ", remote answers " +
                     (remoteRows.size() == 4 ? "as told" : "missing") + ", backup " + (backupRight ? "kept" : "wrong"));

  if (!report.write(out)) std::fprintf(stderr, "cannot write the report section\n");
  const std::string problems = jvm.check();
  if (!problems.empty()) {
    std::printf("JNI faults:\n%s\n", problems.c_str());
    return 4;
  }
  std::printf("%s\n", failures ? "something did not work (see above)" : "all done");
  return failures ? 5 : 0;
}

}  // namespace

// An exception thrown inside run ends in runMain, which prints its message and returns 2.
int main(int argc, char** argv) {
  return showcase::runMain("showcase_util", argc, argv,
                           [](const showcase::Options& o) { return run(o.dist, o.out); });
}
