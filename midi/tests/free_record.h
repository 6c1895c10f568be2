// Records every block a module gives back to the C runtime: while a FreeRecord lives, the
// module's import of msvcrt's free is pointed at a function that notes the address and then
// frees it. Tests ask whether memory a driver still holds was freed, which would otherwise pass
// unseen (or corrupt the heap some time later).
#pragma once

#include <windows.h>

#include <atomic>
#include <stdexcept>

#include "win/import_slot.h"

namespace keyrailtest {

class FreeRecord {
 public:
  explicit FreeRecord(HMODULE module) : slot_(winbench::ImportSlot(module, "msvcrt.dll", "free")) {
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

  void write(void* value) { winbench::WriteImportSlot(slot_, value); }
};

}  // namespace keyrailtest
