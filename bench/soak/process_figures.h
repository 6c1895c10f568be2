// What a soak watches in its own process: open handles, GDI and USER objects, threads and
// memory (private bytes and working set).
//
// Wine answers 0 to GetProcessHandleCount, GetGuiResources and the private usage of
// GetProcessMemoryInfo, so the figures are counted directly where that can be done: handles by
// asking each small handle value for its flags, USER objects as this process's windows (top-level
// and children), private bytes as the committed private regions of the address space, GDI objects
// as the bench's GDI handle-table count (winbench::GdiObjectCount).
#pragma once

#include <windows.h>
#include <psapi.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "win/gdi_count.h"

namespace soak {

struct ProcessFigures {
  DWORD handles = 0;
  DWORD keyHandles = 0;    // registry keys among them
  DWORD eventHandles = 0;  // events among them
  DWORD gdiObjects = 0;
  DWORD userObjects = 0;
  DWORD threads = 0;
  SIZE_T privateBytes = 0;
  SIZE_T workingSet = 0;
};

// Handle values are multiples of 4; a value that answers GetHandleInformation is open. Its type
// comes from NtQueryObject (ObjectTypeInformation), whose answer starts with the type's name.
inline void CountHandles(ProcessFigures& f) {
  using QueryObject = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  static const auto query = reinterpret_cast<QueryObject>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
  constexpr int kObjectTypeInformation = 2;
  struct Name { USHORT length, capacity; const wchar_t* text; };
  alignas(8) unsigned char info[1024];
  DWORD count = 0, flags = 0;
  for (uintptr_t value = 4; value < (1u << 18); value += 4) {
    const HANDLE h = reinterpret_cast<HANDLE>(value);
    if (!GetHandleInformation(h, &flags)) continue;
    ++count;
    ULONG length = 0;
    if (!query || query(h, kObjectTypeInformation, info, sizeof info, &length) != 0) continue;
    const auto* name = reinterpret_cast<const Name*>(info);
    const std::wstring type(name->text, name->length / sizeof(wchar_t));
    if (type == L"Key") ++f.keyHandles;
    if (type == L"Event") ++f.eventHandles;
  }
  f.handles = count;
}

inline DWORD CountWindows() {
  struct Count { DWORD pid; DWORD n; } c{GetCurrentProcessId(), 0};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* c = reinterpret_cast<Count*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner != c->pid) return TRUE;
        ++c->n;
        EnumChildWindows(w, [](HWND, LPARAM q) -> BOOL { ++*reinterpret_cast<DWORD*>(q); return TRUE; },
                         reinterpret_cast<LPARAM>(&c->n));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&c));
  return c.n;
}

inline SIZE_T CommittedPrivateBytes() {
  SIZE_T total = 0;
  MEMORY_BASIC_INFORMATION info{};
  for (const char* at = nullptr; VirtualQuery(at, &info, sizeof info) == sizeof info;
       at = static_cast<const char*>(info.BaseAddress) + info.RegionSize) {
    if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) total += info.RegionSize;
    if (info.RegionSize == 0) break;
  }
  return total;
}

inline ProcessFigures Measure() {
  ProcessFigures f;
  HANDLE self = GetCurrentProcess();
  CountHandles(f);
  const long gdi = winbench::GdiObjectCount();
  f.gdiObjects = gdi > 0 ? static_cast<DWORD>(gdi) : GetGuiResources(self, GR_GDIOBJECTS);
  f.userObjects = GetGuiResources(self, GR_USEROBJECTS);
  if (f.userObjects == 0) f.userObjects = CountWindows();
  f.threads = static_cast<DWORD>(winbench::ThreadCount());
  PROCESS_MEMORY_COUNTERS_EX memory{};
  memory.cb = sizeof memory;
  if (GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory)) {
    f.privateBytes = memory.PrivateUsage;
    f.workingSet = memory.WorkingSetSize;
  }
  if (f.privateBytes == 0) f.privateBytes = CommittedPrivateBytes();
  return f;
}

inline void Print(const char* label, const ProcessFigures& f) {
  std::printf("%-14s handles %5lu (keys %4lu, events %3lu)  gdi %4lu  user %4lu  threads %3lu  private %8.1f MiB  working set %8.1f MiB\n",
              label, static_cast<unsigned long>(f.handles), static_cast<unsigned long>(f.keyHandles),
              static_cast<unsigned long>(f.eventHandles), static_cast<unsigned long>(f.gdiObjects),
              static_cast<unsigned long>(f.userObjects), static_cast<unsigned long>(f.threads),
              f.privateBytes / 1048576.0, f.workingSet / 1048576.0);
  std::fflush(stdout);
}

// "Flat": the counts back where they were and memory grown by at most SLACK bytes. With
// OTHERHANDLESONLY, registry keys and events are left out of the handle count (Wine's filter
// graph leaves some of those behind per graph, see movie_soak.cpp).
inline bool Flat(const ProcessFigures& before, const ProcessFigures& after, SIZE_T slack,
                 bool otherHandlesOnly = false) {
  const auto others = [&](const ProcessFigures& f) {
    return otherHandlesOnly ? f.handles - f.keyHandles - f.eventHandles : f.handles;
  };
  return others(after) <= others(before) && after.gdiObjects <= before.gdiObjects &&
         after.userObjects <= before.userObjects && after.threads <= before.threads &&
         after.privateBytes <= before.privateBytes + slack;
}

}  // namespace soak
