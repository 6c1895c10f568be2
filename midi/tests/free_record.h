// Records every block a module gives back to the C runtime: while a FreeRecord lives, the
// module's import of msvcrt's free is pointed at a function that notes the address and then
// frees it. Tests ask whether memory a driver still holds was freed, which would otherwise pass
// unseen (or corrupt the heap some time later).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace keyrailtest {

class FreeRecord {
 public:
  explicit FreeRecord(HMODULE module) : slot_(importSlot(module, "msvcrt.dll", "free")) {
    if (!slot_) throw std::runtime_error("the module imports no free from msvcrt.dll");
    real_ = reinterpret_cast<FreeFn>(*slot_);
    count_ = 0;
    write(reinterpret_cast<void*>(&recordingFree));
  }
  ~FreeRecord() { write(reinterpret_cast<void*>(real_)); }
  FreeRecord(const FreeRecord&) = delete;
  FreeRecord& operator=(const FreeRecord&) = delete;

  bool freed(const void* p) const {
    const long n = count_ < kCapacity ? count_.load() : kCapacity;
    for (long i = 0; i < n; ++i)
      if (freed_[i] == p) return true;
    return false;
  }
  long count() const { return count_; }

 private:
  using FreeFn = void(__cdecl*)(void*);
  static constexpr long kCapacity = 4096;
  void** slot_;
  static inline FreeFn real_ = nullptr;
  static inline std::atomic<long> count_{0};
  static inline const void* freed_[kCapacity] = {};

  static void __cdecl recordingFree(void* p) {
    if (p) {
      const long i = count_++;
      if (i < kCapacity) freed_[i] = p;
    }
    real_(p);
  }

  void write(void* value) {
    DWORD old = 0;
    VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &old);
    *slot_ = value;
    VirtualProtect(slot_, sizeof *slot_, old, &old);
  }

  // The import address table entry through which MODULE calls DLL!FUNCTION.
  static void** importSlot(HMODULE module, const char* dll, const char* function) {
    auto* base = reinterpret_cast<unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0) return nullptr;
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name; ++d) {
      if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
      auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
      auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
      for (; names->u1.AddressOfData; ++names, ++slots) {
        if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
        const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
        if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0)
          return reinterpret_cast<void**>(&slots->u1.Function);
      }
    }
    return nullptr;
  }
};

}  // namespace keyrailtest
