// What a soak watches in its own process: open handles, GDI and USER objects, threads and
// memory (private bytes and working set), read through the platform's own counters.
#pragma once

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>

namespace soak {

struct ProcessFigures {
  DWORD handles = 0;
  DWORD gdiObjects = 0;
  DWORD userObjects = 0;
  DWORD threads = 0;
  SIZE_T privateBytes = 0;
  SIZE_T workingSet = 0;
};

inline DWORD ThreadCount() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  DWORD count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL ok = Thread32First(snapshot, &entry); ok; ok = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == self) ++count;
  CloseHandle(snapshot);
  return count;
}

inline ProcessFigures Measure() {
  ProcessFigures f;
  HANDLE self = GetCurrentProcess();
  GetProcessHandleCount(self, &f.handles);
  f.gdiObjects = GetGuiResources(self, GR_GDIOBJECTS);
  f.userObjects = GetGuiResources(self, GR_USEROBJECTS);
  f.threads = ThreadCount();
  PROCESS_MEMORY_COUNTERS_EX memory{};
  memory.cb = sizeof memory;
  if (GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory)) {
    f.privateBytes = memory.PrivateUsage;
    f.workingSet = memory.WorkingSetSize;
  }
  return f;
}

inline void Print(const char* label, const ProcessFigures& f) {
  std::printf("%-14s handles %5lu  gdi %4lu  user %4lu  threads %3lu  private %8.1f MiB  working set %8.1f MiB\n",
              label, static_cast<unsigned long>(f.handles), static_cast<unsigned long>(f.gdiObjects),
              static_cast<unsigned long>(f.userObjects), static_cast<unsigned long>(f.threads),
              f.privateBytes / 1048576.0, f.workingSet / 1048576.0);
  std::fflush(stdout);
}

// "Flat": the counts back where they were and memory grown by at most SLACK bytes.
inline bool Flat(const ProcessFigures& before, const ProcessFigures& after, SIZE_T slack) {
  return after.handles <= before.handles && after.gdiObjects <= before.gdiObjects &&
         after.userObjects <= before.userObjects && after.threads <= before.threads &&
         after.privateBytes <= before.privateBytes + slack;
}

}  // namespace soak
