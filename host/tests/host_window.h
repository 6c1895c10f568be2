// Looking at the host program's windows from a test: its main window by class and process,
// the texts of windows of another process, its dialogs.
#pragma once

#include <windows.h>

#include <string>

namespace hosttest {

constexpr char kMainClass[] = "VortelleOrvane";
constexpr char kTitle[] = "Vortelle Orvane";
constexpr int kStatusBarId = 59393;
constexpr int kViewId = 59648;
constexpr UINT kAppAbout = 57664;

std::string windowText(HWND w);
std::string className(HWND w);
// The visible top-level window of class CLASSNAME owned by process PID (any process when PID is
// 0), or nullptr.
HWND findWindow(DWORD pid, const char* className);
// How many top-level windows of class CLASSNAME, shown or not yet shown, process PID owns.
int countWindows(DWORD pid, const char* className);
// Waits up to TIMEOUTMS for the main window of process PID to be visible with its status bar
// reading "Ready"; nullptr when it does not come.
HWND waitForReadyWindow(DWORD pid, DWORD timeoutMs);
// Waits up to TIMEOUTMS for a visible dialog (class "#32770") of process PID.
HWND waitForDialog(DWORD pid, DWORD timeoutMs);
RECT workArea();
bool sameRect(const RECT& a, const RECT& b);
std::string describe(const RECT& r);

}  // namespace hosttest
