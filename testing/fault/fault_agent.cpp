// The fault agent: a DLL that a launcher loads into a program it started suspended, before the
// program's entry point runs. Once loaded it attaches the fault layer to the program's main
// module, sets the rules it is given and, when the process ends, writes what the layer counted.
//
// The environment variable ORVANE_FAULT_AGENT names its control file, one instruction a line:
//   report PATH        where the counts go (required)
//   fail NAME N        the N-th call of NAME fails (fault::failCall)
//   from NAME N        the N-th and every later call fail (fault::failFrom)
//   every NAME         every call fails (fault::failEvery)
// The report: "attached SLOTS" as soon as the layer is attached, then at the process's end the
// same line again, "count NAME N" per function called, "fired NAME N" per failed call and "end".
// A report without "end" is a process that did not end through its exit path (a crash, a kill).
//
// Test code only; nothing here ships.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "fault/fault_layer.h"

namespace {

std::string g_report;
int g_slots = 0;

void writeReport(const std::string& text) {
  if (g_report.empty()) return;
  HANDLE f = CreateFileA(g_report.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  FlushFileBuffers(f);
  CloseHandle(f);
}

std::string readControl() {
  char path[MAX_PATH];
  const DWORD n = GetEnvironmentVariableA("ORVANE_FAULT_AGENT", path, sizeof path);
  if (n == 0 || n >= sizeof path) return {};
  HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return {};
  std::string text;
  char block[4096];
  DWORD got = 0;
  while (ReadFile(f, block, sizeof block, &got, nullptr) && got > 0) text.append(block, got);
  CloseHandle(f);
  return text;
}

void start() {
  std::istringstream lines(readControl());
  std::string pending;  // rules are set once the layer is attached
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("report ", 0) == 0) g_report = line.substr(7);
    else pending += line + "\n";
  }
  g_slots = fault::attach(GetModuleHandleW(nullptr));
  std::istringstream rules(pending);
  for (std::string word; rules >> word;) {
    std::string name;
    unsigned n = 1;
    if (word == "fail" && rules >> name >> n) fault::failCall(name, n);
    else if (word == "from" && rules >> name >> n) fault::failFrom(name, n);
    else if (word == "every" && rules >> name) fault::failEvery(name);
  }
  writeReport("attached " + std::to_string(g_slots) + "\n");
}

void finish() {
  std::string text = "attached " + std::to_string(g_slots) + "\n";
  for (const fault::CallCount& c : fault::counts()) text += "count " + c.name + " " + std::to_string(c.calls) + "\n";
  for (const fault::FiredCall& f : fault::fired()) text += "fired " + f.name + " " + std::to_string(f.call) + "\n";
  text += "end\n";
  writeReport(text);
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) start();
  // The process is ending (its exit path ran: exit handlers, then the DLLs' detach).
  if (reason == DLL_PROCESS_DETACH) finish();
  return TRUE;
}
