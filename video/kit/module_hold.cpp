#include "module_hold.h"

#include <atomic>

namespace vkit {

namespace {

// Guards the hold count and the reference; never held across a loader call.
SRWLOCK g_lock = SRWLOCK_INIT;
long g_holds = 0;
HMODULE g_reference = nullptr;
std::atomic<long> g_liveObjects{0};

// An address inside this module: the kit's code is linked into the module it serves.
void anchor() {}

HMODULE referenceThisModule(DWORD extraFlags) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | extraFlags,
                          reinterpret_cast<LPCWSTR>(&anchor), &module))
    return nullptr;
  return module;
}

// The reference to give back once nothing needs it any more (null: keep it); under g_lock.
HMODULE takeIdleReferenceLocked() {
  if (g_holds != 0 || g_liveObjects.load(std::memory_order_acquire) != 0) return nullptr;
  HMODULE give = g_reference;
  g_reference = nullptr;
  return give;
}

}  // namespace

bool ModuleHold::Take() {
  if (taken_) return true;
  AcquireSRWLockExclusive(&g_lock);
  if (g_reference == nullptr) g_reference = referenceThisModule(0);
  const bool ok = g_reference != nullptr;
  if (ok) ++g_holds;
  ReleaseSRWLockExclusive(&g_lock);
  taken_ = ok;
  return ok;
}

void ModuleHold::Release() {
  if (!taken_) return;
  taken_ = false;
  AcquireSRWLockExclusive(&g_lock);
  --g_holds;
  const HMODULE give = takeIdleReferenceLocked();
  ReleaseSRWLockExclusive(&g_lock);
  if (give != nullptr) FreeLibrary(give);
}

long LiveObjects() { return g_liveObjects.load(std::memory_order_acquire); }
void CountObjectIn() { g_liveObjects.fetch_add(1, std::memory_order_acq_rel); }
void CountObjectOut() { g_liveObjects.fetch_sub(1, std::memory_order_acq_rel); }

void PinModule() { referenceThisModule(GET_MODULE_HANDLE_EX_FLAG_PIN); }

}  // namespace vkit
