// The process's GDI object count, for tests that check that nothing leaks GDI objects.
#include "win/gdi_count.h"

#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>
#include <cstdint>
#include <cstring>
#include <vector>

namespace winbench {
namespace {
// Wine's GDI handle table (PEB.GdiSharedHandleTable): 0x10000 entries of 24 bytes on both
// builds, the object's type at byte 14 (0 for a free entry).
constexpr size_t kGdiEntries = 0x10000, kGdiEntryBytes = 24, kGdiTypeByte = 14;

#if !defined(_WIN64)
// A 32-bit process in Wine's WoW64 mode has no table in its own PEB: the table lives on the 64-bit
// side, above 4 GB, where only the WoW64 calls of ntdll reach (NtWow64* are NTAPI: stdcall).
bool readWow64GdiTable(std::vector<uint8_t>& table) {
  struct BasicInformation64 {
    LONG exitStatus;
    ULONG pad;
    ULONG64 peb, affinityMask;
    LONG basePriority;
    ULONG pad2;
    ULONG64 processId, parentId;
  };
  using QueryFn = LONG(NTAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
  using ReadFn = LONG(NTAPI*)(HANDLE, ULONG64, void*, ULONG64, ULONG64*);
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  const auto query = reinterpret_cast<QueryFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtWow64QueryInformationProcess64")));
  const auto read = reinterpret_cast<ReadFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtWow64ReadVirtualMemory64")));
  if (query == nullptr || read == nullptr) return false;
  BasicInformation64 info = {};
  if (query(GetCurrentProcess(), ProcessBasicInformation, &info, sizeof info, nullptr) != 0) return false;
  ULONG64 address = 0, got = 0;
  if (read(GetCurrentProcess(), info.peb + 0xF8, &address, sizeof address, &got) != 0 || address == 0)
    return false;
  return read(GetCurrentProcess(), address, table.data(), table.size(), &got) == 0 && got == table.size();
}

// A 32-bit process of the classic 32-bit Wine in a 64-bit prefix (the emulated i386 path) counts
// as WoW64 but has no NtWow64* calls. That Wine keeps a 64-bit TEB and PEB of its own below 4 GB:
// the 32-bit TEB's GdiBatchCount holds the 64-bit TEB's address, whose Peb field leads to the
// 64-bit PEB and its GdiSharedHandleTable.
bool readClassicWow64GdiTable(std::vector<uint8_t>& table) {
  // The TEB's own address (NT_TIB.Self at fs:0x18), read directly: MinGW's NtCurrentTeb() reads
  // it through a null-based pointer that GCC's bounds warning takes for an empty array.
  uint32_t self = 0;
  asm("movl %%fs:0x18, %0" : "=r"(self));
  const auto* teb32 = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(self));
  const uint32_t teb64 = *reinterpret_cast<const uint32_t*>(teb32 + 0xF70);  // TEB.GdiBatchCount
  if (teb64 == 0) return false;
  const auto* teb64Bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(teb64));
  uint64_t peb64 = 0, shared = 0;
  std::memcpy(&peb64, teb64Bytes + 0x60, sizeof peb64);  // TEB64.Peb
  if (peb64 == 0 || peb64 > 0xFFFFFFFFull) return false;
  std::memcpy(&shared, reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(peb64)) + 0xF8,
              sizeof shared);  // PEB64.GdiSharedHandleTable
  if (shared == 0 || shared > 0xFFFFFFFFull) return false;
  std::memcpy(table.data(), reinterpret_cast<const void*>(static_cast<uintptr_t>(shared)), table.size());
  return true;
}
#endif

}  // namespace

// The process's GDI objects. GetGuiResources is a stub under Wine (always 0); there the process's
// GDI handle table, which the PEB points to as on Windows, is counted instead.
long GdiObjectCount() {
  const bool wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
  if (!wine) return static_cast<long>(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS));
  std::vector<uint8_t> table(kGdiEntries * kGdiEntryBytes);
#if !defined(_WIN64)
  BOOL wow64 = FALSE;
  if (IsWow64Process(GetCurrentProcess(), &wow64) && wow64) {
    if (!readWow64GdiTable(table) && !readClassicWow64GdiTable(table)) return -1;
  } else
#endif
  {
    PROCESS_BASIC_INFORMATION info = {};
    if (NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &info, sizeof info, nullptr) != 0)
      return -1;
    const auto* peb = reinterpret_cast<const uint8_t*>(info.PebBaseAddress);
    const size_t tableField = sizeof(void*) == 8 ? 0xF8 : 0x94;  // PEB.GdiSharedHandleTable
    const auto* shared = *reinterpret_cast<const uint8_t* const*>(peb + tableField);
    if (shared == nullptr) return -1;
    std::memcpy(table.data(), shared, table.size());
  }
  long live = 0;
  for (size_t i = 0; i < kGdiEntries; ++i) live += table[kGdiEntryBytes * i + kGdiTypeByte] != 0;
  return live;
}

long ThreadCount() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  long count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL ok = Thread32First(snapshot, &entry); ok; ok = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == self) ++count;
  CloseHandle(snapshot);
  return count;
}

long HandleCount() {
  long count = 0;
  DWORD flags = 0;
  // Wine and Windows hand out the lowest free handle value: the open ones sit low and dense, so
  // the scan ends after 1,024 closed values in a row.
  for (uintptr_t value = 4, misses = 0; misses < 1024; value += 4) {
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      ++count;
      misses = 0;
    } else {
      ++misses;
    }
  }
  return count;
}

}  // namespace winbench
