// The fault layer: import-table and interface-table hooks over a table of platform functions.
#include "fault/fault_layer.h"

#include <windows.h>
#include <io.h>
#include <mmsystem.h>
#include <objbase.h>
#include <strmif.h>
#include <control.h>
#include <vfwmsgs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <type_traits>
#include <unordered_map>

namespace fault {
namespace {

// ---------------------------------------------------------------------------------------------
// State: rules, counts, the attached modules, what their heap calls hold.

struct Rule {
  enum Kind { kNth, kFrom, kEvery } kind;
  unsigned at;  // 1-based, among the calls since the rule was made
  Failure how;
  unsigned seen = 0;
};

struct State {
  std::mutex lock;
  std::map<std::string, unsigned> counts;
  std::map<std::string, Rule> rules;
  std::vector<FiredCall> fired;
  struct Module {
    HMODULE handle;
    uintptr_t begin, end;
    std::vector<std::pair<void**, void*>> slots;  // patched import slot, original value
  };
  std::vector<Module> modules;
  std::unordered_map<void*, size_t> heap;  // block -> bytes, allocated by an attached module
  size_t heapBytes = 0;
};

State& state() {
  static State* s = new State;  // never destroyed: hooks may run while the process ends
  return *s;
}

// Counts one call of NAME (and of ALSO when given) and says whether a rule fails it, with how.
bool decide(const char* name, const std::string* also, Failure* how) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  bool fail = false;
  const auto one = [&](const std::string& key) {
    ++s.counts[key];
    auto rule = s.rules.find(key);
    if (rule == s.rules.end() || fail) return;
    Rule& r = rule->second;
    const unsigned n = ++r.seen;
    const bool hit = r.kind == Rule::kEvery || (r.kind == Rule::kNth && n == r.at) ||
                     (r.kind == Rule::kFrom && n >= r.at);
    if (!hit) return;
    fail = true;
    *how = r.how;
    s.fired.push_back({key, n});
  };
  if (also) one(*also);  // the narrower name first: its rule wins
  one(name);
  return fail;
}

bool fromAttachedModule(void* returnAddress) {
  State& s = state();
  const auto at = reinterpret_cast<uintptr_t>(returnAddress);
  std::lock_guard<std::mutex> hold(s.lock);
  for (const auto& m : s.modules)
    if (at >= m.begin && at < m.end) return true;
  return false;
}

void heapAdd(void* block, size_t bytes) {
  if (block == nullptr) return;
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  auto [it, fresh] = s.heap.emplace(block, bytes);
  if (!fresh) {
    s.heapBytes -= it->second;
    it->second = bytes;
  }
  s.heapBytes += bytes;
}

void heapRemove(void* block) {
  if (block == nullptr) return;
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  auto it = s.heap.find(block);
  if (it == s.heap.end()) return;  // allocated before the module was attached
  s.heapBytes -= it->second;
  s.heap.erase(it);
}

// ---------------------------------------------------------------------------------------------
// The table of import hooks.

enum class Errors { kWin32, kCrt };

struct Entry {
  const char* dll;       // lower case
  const char* function;
  void* hook;
  intptr_t failResult;
  DWORD failError;       // SetLastError value, or errno for the C runtime
  Errors errors;
  std::string name;      // "dll!function"
  void* original = nullptr;
};

std::vector<Entry>& table();

template <typename R>
R as(intptr_t value) {
  if constexpr (std::is_pointer_v<R>) {
    return reinterpret_cast<R>(value);
  } else {
    return static_cast<R>(value);
  }
}

// Counts, fails or forwards one call of table entry ID; the failure's result, last error and
// errno as the rule or the table says.
template <typename R>
bool failing(int id, R* result, const std::string* also = nullptr) {
  Entry& e = table()[static_cast<size_t>(id)];
  Failure how;
  if (!decide(e.name.c_str(), also, &how)) return false;
  const DWORD error = how.lastError.value_or(e.failError);
  if (e.errors == Errors::kCrt) {
    errno = static_cast<int>(error);
  } else {
    SetLastError(error);
  }
  *result = as<R>(how.result.value_or(e.failResult));
  return true;
}

// One generic hook per signature, for the platform's calling convention (stdcall on i686) and
// for the C runtime's (cdecl; the same type on x86_64).
template <int Id, typename F>
struct Hook;
template <int Id, typename R, typename... A>
struct Hook<Id, R(WINAPI*)(A...)> {
  static R WINAPI call(A... a) {
    R result;
    if (failing(Id, &result)) return result;
    return reinterpret_cast<R(WINAPI*)(A...)>(table()[Id].original)(a...);
  }
};
#ifndef _WIN64
template <int Id, typename R, typename... A>
struct Hook<Id, R(__cdecl*)(A...)> {
  static R __cdecl call(A... a) {
    R result;
    if (failing(Id, &result)) return result;
    return reinterpret_cast<R(__cdecl*)(A...)>(table()[Id].original)(a...);
  }
};
#endif

// Set/GetWindowLongPtr are imports of their own on x86_64 only; on i686 the headers make them
// Set/GetWindowLong. The table's names are spelled after expansion (FAULT_NAME), so they are the
// import's own.
#ifdef _WIN64
#define FAULT_SET_WINDOW_LONG_A SetWindowLongPtrA
#define FAULT_SET_WINDOW_LONG_W SetWindowLongPtrW
#define FAULT_GET_WINDOW_LONG_A GetWindowLongPtrA
#define FAULT_GET_WINDOW_LONG_W GetWindowLongPtrW
#else
#define FAULT_SET_WINDOW_LONG_A SetWindowLongA
#define FAULT_SET_WINDOW_LONG_W SetWindowLongW
#define FAULT_GET_WINDOW_LONG_A GetWindowLongA
#define FAULT_GET_WINDOW_LONG_W GetWindowLongW
#endif
#define FAULT_NAME_OF(fn) #fn
#define FAULT_NAME(fn) FAULT_NAME_OF(fn)

// The import hooks by number: generic ones from the list, hand-written ones below it.
#define FAULT_IMPORTS(X)                                                                       \
  X(kernel32, CreateFileA, (intptr_t)INVALID_HANDLE_VALUE, ERROR_ACCESS_DENIED, kWin32)          \
  X(kernel32, CreateFileW, (intptr_t)INVALID_HANDLE_VALUE, ERROR_ACCESS_DENIED, kWin32)          \
  X(kernel32, SetFilePointer, (intptr_t)INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK, kWin32)   \
  X(kernel32, SetFilePointerEx, FALSE, ERROR_NEGATIVE_SEEK, kWin32)                              \
  X(kernel32, SetEndOfFile, FALSE, ERROR_DISK_FULL, kWin32)                                      \
  X(kernel32, FlushFileBuffers, FALSE, ERROR_DISK_FULL, kWin32)                                  \
  X(kernel32, GetFileSizeEx, FALSE, ERROR_ACCESS_DENIED, kWin32)                                 \
  X(kernel32, CreateEventA, 0, ERROR_NOT_ENOUGH_MEMORY, kWin32)                                  \
  X(kernel32, CreateSemaphoreA, 0, ERROR_NOT_ENOUGH_MEMORY, kWin32)                              \
  X(kernel32, ResetEvent, FALSE, ERROR_INVALID_HANDLE, kWin32)                                   \
  X(kernel32, CreateThread, 0, ERROR_NOT_ENOUGH_MEMORY, kWin32)                                  \
  X(kernel32, WaitForSingleObject, WAIT_FAILED, ERROR_INVALID_HANDLE, kWin32)                    \
  X(kernel32, CreateProcessA, FALSE, ERROR_FILE_NOT_FOUND, kWin32)                               \
  X(kernel32, DuplicateHandle, FALSE, ERROR_NOT_ENOUGH_MEMORY, kWin32)                           \
  X(kernel32, TlsAlloc, (intptr_t)TLS_OUT_OF_INDEXES, ERROR_NO_MORE_ITEMS, kWin32)               \
  X(kernel32, VirtualAlloc, 0, ERROR_NOT_ENOUGH_MEMORY, kWin32)                                  \
  X(kernel32, MultiByteToWideChar, 0, ERROR_INSUFFICIENT_BUFFER, kWin32)                         \
  X(kernel32, WideCharToMultiByte, 0, ERROR_INSUFFICIENT_BUFFER, kWin32)                         \
  X(kernel32, GetModuleHandleExA, FALSE, ERROR_MOD_NOT_FOUND, kWin32)                            \
  X(kernel32, LoadLibraryW, 0, ERROR_MOD_NOT_FOUND, kWin32)                                      \
  X(msvcrt, _beginthreadex, 0, EAGAIN, kCrt)                                                     \
  X(msvcrt, fopen, 0, EACCES, kCrt)                                                              \
  X(msvcrt, _wfopen, 0, EACCES, kCrt)                                                            \
  X(msvcrt, _write, -1, ENOSPC, kCrt)                                                            \
  X(msvcrt, rename, -1, EACCES, kCrt)                                                            \
  X(msvcrt, _wrename, -1, EACCES, kCrt)                                                          \
  X(msvcrt, remove, -1, EACCES, kCrt)                                                            \
  X(msvcrt, _wremove, -1, EACCES, kCrt)                                                          \
  X(ole32, CoInitialize, E_OUTOFMEMORY, 0, kWin32)                                               \
  X(ole32, CoInitializeEx, E_OUTOFMEMORY, 0, kWin32)                                             \
  X(ole32, CoTaskMemAlloc, 0, 0, kWin32)                                                         \
  X(gdi32, BitBlt, FALSE, ERROR_ACCESS_DENIED, kWin32)                                           \
  X(gdi32, CreateCompatibleBitmap, 0, ERROR_NOT_ENOUGH_MEMORY, kWin32)                           \
  X(gdi32, CreateCompatibleDC, 0, ERROR_NOT_ENOUGH_MEMORY, kWin32)                               \
  X(gdi32, CreateDCA, 0, ERROR_NOT_ENOUGH_MEMORY, kWin32)                                        \
  X(gdi32, CreateDIBSection, 0, ERROR_NOT_ENOUGH_MEMORY, kWin32)                                 \
  X(gdi32, CreatePalette, 0, ERROR_NOT_ENOUGH_MEMORY, kWin32)                                    \
  X(gdi32, GetDIBits, 0, ERROR_INVALID_PARAMETER, kWin32)                                        \
  X(gdi32, GetObjectA, 0, ERROR_INVALID_HANDLE, kWin32)                                          \
  X(gdi32, SelectObject, 0, ERROR_INVALID_HANDLE, kWin32)                                        \
  X(gdi32, GetSystemPaletteEntries, 0, ERROR_INVALID_PARAMETER, kWin32)                          \
  X(gdi32, GdiFlush, FALSE, ERROR_INVALID_PARAMETER, kWin32)                                     \
  X(user32, GetDC, 0, ERROR_INVALID_WINDOW_HANDLE, kWin32)                                       \
  X(user32, GetWindowRect, FALSE, ERROR_INVALID_WINDOW_HANDLE, kWin32)                           \
  X(user32, GetClientRect, FALSE, ERROR_INVALID_WINDOW_HANDLE, kWin32)                           \
  X(user32, ClientToScreen, FALSE, ERROR_INVALID_WINDOW_HANDLE, kWin32)                          \
  X(user32, RegisterClassA, 0, ERROR_NOT_ENOUGH_MEMORY, kWin32)                                  \
  X(user32, GetClassInfoA, FALSE, ERROR_CLASS_DOES_NOT_EXIST, kWin32)                            \
  X(user32, CreateWindowExA, 0, ERROR_NOT_ENOUGH_MEMORY, kWin32)                                 \
  X(user32, GetMessageA, -1, ERROR_INVALID_WINDOW_HANDLE, kWin32)                                \
  X(user32, SendMessageTimeoutA, 0, ERROR_TIMEOUT, kWin32)                                       \
  X(user32, FindWindowA, 0, ERROR_NOT_ENOUGH_MEMORY, kWin32)                                     \
  X(user32, IsWindow, FALSE, ERROR_INVALID_WINDOW_HANDLE, kWin32)                                \
  X(user32, GetWindowThreadProcessId, 0, ERROR_INVALID_WINDOW_HANDLE, kWin32)                    \
  X(user32, FAULT_GET_WINDOW_LONG_A, 0, ERROR_INVALID_WINDOW_HANDLE, kWin32)                     \
  X(user32, FAULT_GET_WINDOW_LONG_W, 0, ERROR_INVALID_WINDOW_HANDLE, kWin32)                     \
  X(user32, FAULT_SET_WINDOW_LONG_A, 0, ERROR_ACCESS_DENIED, kWin32)                             \
  X(user32, FAULT_SET_WINDOW_LONG_W, 0, ERROR_ACCESS_DENIED, kWin32)                             \
  X(user32, MessageBoxA, 0, ERROR_NOT_ENOUGH_MEMORY, kWin32)                                     \
  X(advapi32, RegOpenKeyExA, ERROR_ACCESS_DENIED, 0, kWin32)                                     \
  X(advapi32, RegQueryValueExA, ERROR_ACCESS_DENIED, 0, kWin32)                                  \
  X(winmm, midiInGetDevCapsA, MMSYSERR_NODRIVER, 0, kWin32)                                      \
  X(winmm, midiInOpen, MMSYSERR_ALLOCATED, 0, kWin32)                                            \
  X(winmm, midiInPrepareHeader, MMSYSERR_NOMEM, 0, kWin32)                                       \
  X(winmm, midiInAddBuffer, MMSYSERR_NODRIVER, 0, kWin32)                                        \
  X(winmm, midiInStart, MMSYSERR_NODRIVER, 0, kWin32)                                            \
  X(winmm, midiInReset, MMSYSERR_NODRIVER, 0, kWin32)                                            \
  X(winmm, midiInClose, MMSYSERR_NODRIVER, 0, kWin32)                                            \
  X(winmm, midiOutGetDevCapsA, MMSYSERR_NODRIVER, 0, kWin32)                                     \
  X(winmm, midiOutOpen, MMSYSERR_ALLOCATED, 0, kWin32)                                           \
  X(winmm, midiOutShortMsg, MMSYSERR_NODRIVER, 0, kWin32)                                        \
  X(winmm, midiOutLongMsg, MMSYSERR_NODRIVER, 0, kWin32)                                         \
  X(winmm, midiOutPrepareHeader, MMSYSERR_NOMEM, 0, kWin32)                                      \
  X(winmm, midiOutUnprepareHeader, MMSYSERR_NODRIVER, 0, kWin32)                                 \
  X(winmm, midiOutReset, MMSYSERR_NODRIVER, 0, kWin32)                                           \
  X(winmm, midiOutClose, MMSYSERR_NODRIVER, 0, kWin32)

enum Id : int {
#define FAULT_ID(dll, fn, result, error, errors) k_##fn,
  FAULT_IMPORTS(FAULT_ID)
#undef FAULT_ID
  // Hand-written hooks.
  k_WriteFile, k_ReadFile, k_fwrite, k_fclose, k_CoCreateInstance,
  k_malloc, k_calloc, k_realloc, k__strdup, k_free,
};

// WriteFile and ReadFile: a failed call moved no byte.
BOOL WINAPI hookWriteFile(HANDLE file, LPCVOID data, DWORD bytes, LPDWORD written, LPOVERLAPPED overlapped) {
  BOOL result;
  if (failing(k_WriteFile, &result)) {
    if (written) *written = 0;
    return result;
  }
  return reinterpret_cast<decltype(&WriteFile)>(table()[k_WriteFile].original)(file, data, bytes, written, overlapped);
}

BOOL WINAPI hookReadFile(HANDLE file, LPVOID data, DWORD bytes, LPDWORD read, LPOVERLAPPED overlapped) {
  BOOL result;
  if (failing(k_ReadFile, &result)) {
    if (read) *read = 0;
    return result;
  }
  return reinterpret_cast<decltype(&ReadFile)>(table()[k_ReadFile].original)(file, data, bytes, read, overlapped);
}

// fwrite: a failed call wrote no item (a full disk).
size_t __cdecl hookFwrite(const void* data, size_t size, size_t items, FILE* stream) {
  size_t result;
  if (failing(k_fwrite, &result)) return result;
  return reinterpret_cast<decltype(&fwrite)>(table()[k_fwrite].original)(data, size, items, stream);
}

// fclose: a failed close (its last flush found the disk full) still closes the stream.
int __cdecl hookFclose(FILE* stream) {
  const int closed = reinterpret_cast<decltype(&fclose)>(table()[k_fclose].original)(stream);
  int result;
  return failing(k_fclose, &result) ? result : closed;
}

// The C runtime's heap, with what each attached module holds.
void* __cdecl hookMalloc(size_t bytes) {
  void* result;
  if (failing(k_malloc, &result)) return result;
  void* block = reinterpret_cast<decltype(&malloc)>(table()[k_malloc].original)(bytes);
  heapAdd(block, bytes);
  return block;
}

void* __cdecl hookCalloc(size_t items, size_t size) {
  void* result;
  if (failing(k_calloc, &result)) return result;
  void* block = reinterpret_cast<decltype(&calloc)>(table()[k_calloc].original)(items, size);
  heapAdd(block, items * size);
  return block;
}

void* __cdecl hookRealloc(void* old, size_t bytes) {
  void* result;
  if (failing(k_realloc, &result)) return result;  // the old block stays as it was
  void* block = reinterpret_cast<decltype(&realloc)>(table()[k_realloc].original)(old, bytes);
  if (block != nullptr || bytes == 0) heapRemove(old);
  heapAdd(block, bytes);
  return block;
}

char* __cdecl hookStrdup(const char* text) {
  char* result;
  if (failing(k__strdup, &result)) return result;
  char* copy = reinterpret_cast<decltype(&_strdup)>(table()[k__strdup].original)(text);
  heapAdd(copy, copy ? std::strlen(copy) + 1 : 0);
  return copy;
}

void __cdecl hookFree(void* block) {
  // Counted only; a free cannot fail.
  Failure ignored;
  decide(table()[k_free].name.c_str(), nullptr, &ignored);
  heapRemove(block);
  reinterpret_cast<decltype(&free)>(table()[k_free].original)(block);
}

void patchMethods(REFCLSID clsid, IUnknown* object);

// CoCreateInstance: counted under its plain name and under the class's; a created object of a
// known class gets its listed methods hooked.
HRESULT WINAPI hookCoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* out) {
  const std::string narrow = "ole32.dll!CoCreateInstance(" + className(clsid) + ")";
  HRESULT result;
  if (failing(k_CoCreateInstance, &result, &narrow)) {
    if (out) *out = nullptr;
    return result;
  }
  const HRESULT hr = reinterpret_cast<decltype(&CoCreateInstance)>(table()[k_CoCreateInstance].original)(
      clsid, outer, context, iid, out);
  if (SUCCEEDED(hr) && outer == nullptr && out && *out) patchMethods(clsid, static_cast<IUnknown*>(*out));
  return hr;
}

std::vector<Entry>& table() {
  static std::vector<Entry>* entries = [] {
    auto* t = new std::vector<Entry>;
#define FAULT_ENTRY(dll, fn, result, error, errors)                                              \
  t->push_back({#dll ".dll", FAULT_NAME(fn), reinterpret_cast<void*>(&Hook<k_##fn, decltype(&::fn)>::call), \
                static_cast<intptr_t>(result), static_cast<DWORD>(error), Errors::errors, {}});
    FAULT_IMPORTS(FAULT_ENTRY)
#undef FAULT_ENTRY
    t->push_back({"kernel32.dll", "WriteFile", reinterpret_cast<void*>(&hookWriteFile), FALSE, ERROR_DISK_FULL, Errors::kWin32, {}});
    t->push_back({"kernel32.dll", "ReadFile", reinterpret_cast<void*>(&hookReadFile), FALSE, ERROR_READ_FAULT, Errors::kWin32, {}});
    t->push_back({"msvcrt.dll", "fwrite", reinterpret_cast<void*>(&hookFwrite), 0, ENOSPC, Errors::kCrt, {}});
    t->push_back({"msvcrt.dll", "fclose", reinterpret_cast<void*>(&hookFclose), EOF, ENOSPC, Errors::kCrt, {}});
    t->push_back({"ole32.dll", "CoCreateInstance", reinterpret_cast<void*>(&hookCoCreateInstance),
                  static_cast<intptr_t>(REGDB_E_CLASSNOTREG), 0, Errors::kWin32, {}});
    t->push_back({"msvcrt.dll", "malloc", reinterpret_cast<void*>(&hookMalloc), 0, ENOMEM, Errors::kCrt, {}});
    t->push_back({"msvcrt.dll", "calloc", reinterpret_cast<void*>(&hookCalloc), 0, ENOMEM, Errors::kCrt, {}});
    t->push_back({"msvcrt.dll", "realloc", reinterpret_cast<void*>(&hookRealloc), 0, ENOMEM, Errors::kCrt, {}});
    t->push_back({"msvcrt.dll", "_strdup", reinterpret_cast<void*>(&hookStrdup), 0, ENOMEM, Errors::kCrt, {}});
    t->push_back({"msvcrt.dll", "free", reinterpret_cast<void*>(&hookFree), 0, 0, Errors::kCrt, {}});
    for (Entry& e : *t) e.name = std::string(e.dll) + "!" + e.function;
    return t;
  }();
  return *entries;
}

// ---------------------------------------------------------------------------------------------
// Interface-table hooks of platform objects.

const CLSID kFilterGraph = {0xe436ebb3, 0x524f, 0x11ce, {0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70}};
const CLSID kCaptureGraphBuilder2 = {0xbf87b6e1, 0x8c27, 0x11d0, {0xb3, 0xf0, 0x00, 0xaa, 0x00, 0x37, 0x61, 0xc5}};
const CLSID kSampleGrabber = {0xc1f400a0, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};
const CLSID kNullRenderer = {0xc1f400a4, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};
const CLSID kSystemDeviceEnum = {0x62be5d10, 0x60eb, 0x11d0, {0xbd, 0x3b, 0x00, 0xa0, 0xc9, 0x11, 0xce, 0x86}};
const CLSID kAviDest = {0xe2510970, 0xf137, 0x11ce, {0x8b, 0x67, 0x00, 0xaa, 0x00, 0xa3, 0xf1, 0xa6}};
const CLSID kFileWriter = {0x8596e5f0, 0x0da5, 0x11d0, {0xbd, 0x21, 0x00, 0xa0, 0xc9, 0x11, 0xce, 0x86}};
const CLSID kSystemClock = {0xe436ebb1, 0x524f, 0x11ce, {0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70}};
const CLSID kMemoryAllocator = {0x1e651cc0, 0xb199, 0x11d0, {0x82, 0x12, 0x00, 0xc0, 0x4f, 0xc3, 0x2c, 0x45}};
const IID kISampleGrabber = {0x6b652fff, 0x11fe, 0x4fce, {0x92, 0xad, 0x02, 0x66, 0xb5, 0xd7, 0xc7, 0x8f}};

struct KnownClass {
  const CLSID* clsid;
  const char* name;
};
const KnownClass kClasses[] = {
    {&kFilterGraph, "FilterGraph"},         {&kCaptureGraphBuilder2, "CaptureGraphBuilder2"},
    {&kSampleGrabber, "SampleGrabber"},     {&kNullRenderer, "NullRenderer"},
    {&kSystemDeviceEnum, "SystemDeviceEnum"}, {&kAviDest, "AviDest"},
    {&kFileWriter, "FileWriter"},           {&kSystemClock, "SystemClock"},
    {&kMemoryAllocator, "MemoryAllocator"},
};

struct Method {
  const char* name;      // "IGraphBuilder::Connect"
  const CLSID* clsid;    // objects of this class get it; null: reached through another method
  const IID* iid;
  int slot;              // index in the interface table
  void* hook;
  HRESULT fail;
  // Interface tables patched, with the slot's original.
  std::vector<std::pair<void**, void*>> patched;
};

std::vector<Method>& methods();

// The original of method ID for the object SELF (its interface table), or null.
void* methodOriginal(int id, void* self) {
  void** vtable = *static_cast<void***>(self);
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  for (const auto& [table, original] : methods()[static_cast<size_t>(id)].patched)
    if (table == vtable) return original;
  return nullptr;
}

void patchMonikers(void* devEnum, REFCLSID category, IEnumMoniker**, DWORD flags);
void patchBag(void* moniker, IBindCtx*, IMoniker*, REFIID iid, void** out);
void patchSource(void* graph, LPCWSTR, LPCWSTR, IBaseFilter** out);

// A property bag's Read that answers success without a value: the variant holds a null string.
void nullString(LPCOLESTR, VARIANT* value, IErrorLog*) {
  if (value == nullptr) return;
  value->vt = VT_BSTR;
  value->bstrVal = nullptr;
}

// One hook per method signature: every COM method returns HRESULT and is stdcall.
template <int Id, typename... A>
struct MethodHook {
  static HRESULT WINAPI call(void* self, A... a) {
    auto original = reinterpret_cast<HRESULT(WINAPI*)(void*, A...)>(methodOriginal(Id, self));
    if (fromAttachedModule(__builtin_return_address(0))) {
      Failure how;
      if (decide(methods()[Id].name, nullptr, &how)) {
        const auto failed = static_cast<HRESULT>(how.result.value_or(methods()[Id].fail));
        if constexpr (Id == 29) {  // IPropertyBag::Read answering success: a null string
          if (SUCCEEDED(failed)) nullString(a...);
        }
        return failed;
      }
    }
    HRESULT hr = original(self, a...);
    if constexpr (Id == 0) {  // ICreateDevEnum::CreateClassEnumerator: reach the monikers' table
      if (hr == S_OK) patchMonikers(self, a...);
    }
    if constexpr (Id == 2) {  // IMoniker::BindToStorage: reach the property bags' table
      if (hr == S_OK) patchBag(self, a...);
    }
    if constexpr (Id == 8) {  // IGraphBuilder::AddSourceFilter: reach the source filter's table
      if (SUCCEEDED(hr)) patchSource(self, a...);
    }
    return hr;
  }
};

#define FAULT_METHODS(X)                                                                          \
  X(0, "ICreateDevEnum::CreateClassEnumerator", &kSystemDeviceEnum, &IID_ICreateDevEnum, 3, E_OUTOFMEMORY, REFCLSID, IEnumMoniker**, DWORD) \
  X(1, "IMoniker::BindToObject", nullptr, &IID_IMoniker, 8, E_FAIL, IBindCtx*, IMoniker*, REFIID, void**) \
  X(2, "IMoniker::BindToStorage", nullptr, &IID_IMoniker, 9, E_FAIL, IBindCtx*, IMoniker*, REFIID, void**) \
  X(3, "IGraphBuilder::AddFilter", &kFilterGraph, &IID_IGraphBuilder, 3, E_OUTOFMEMORY, IBaseFilter*, LPCWSTR) \
  X(4, "IGraphBuilder::ConnectDirect", &kFilterGraph, &IID_IGraphBuilder, 7, VFW_E_CANNOT_CONNECT, IPin*, IPin*, const AM_MEDIA_TYPE*) \
  X(5, "IGraphBuilder::Connect", &kFilterGraph, &IID_IGraphBuilder, 11, VFW_E_CANNOT_CONNECT, IPin*, IPin*) \
  X(6, "IGraphBuilder::Render", &kFilterGraph, &IID_IGraphBuilder, 12, VFW_E_CANNOT_RENDER, IPin*) \
  X(7, "IGraphBuilder::RenderFile", &kFilterGraph, &IID_IGraphBuilder, 13, VFW_E_CANNOT_RENDER, LPCWSTR, LPCWSTR) \
  X(8, "IGraphBuilder::AddSourceFilter", &kFilterGraph, &IID_IGraphBuilder, 14, VFW_E_CANNOT_LOAD_SOURCE_FILTER, LPCWSTR, LPCWSTR, IBaseFilter**) \
  X(9, "IMediaControl::Run", &kFilterGraph, &IID_IMediaControl, 7, E_FAIL) \
  X(10, "IMediaControl::Pause", &kFilterGraph, &IID_IMediaControl, 8, E_FAIL) \
  X(11, "IMediaControl::Stop", &kFilterGraph, &IID_IMediaControl, 9, E_FAIL) \
  X(12, "IMediaSeeking::GetDuration", &kFilterGraph, &IID_IMediaSeeking, 10, E_FAIL, LONGLONG*) \
  X(13, "IMediaSeeking::GetCurrentPosition", &kFilterGraph, &IID_IMediaSeeking, 12, E_FAIL, LONGLONG*) \
  X(14, "IMediaSeeking::SetPositions", &kFilterGraph, &IID_IMediaSeeking, 14, E_FAIL, LONGLONG*, DWORD, LONGLONG*, DWORD) \
  X(15, "IMediaSeeking::SetRate", &kFilterGraph, &IID_IMediaSeeking, 17, E_FAIL, double) \
  X(16, "IMediaPosition::get_Duration", &kFilterGraph, &IID_IMediaPosition, 7, E_FAIL, REFTIME*) \
  X(17, "IMediaPosition::put_CurrentPosition", &kFilterGraph, &IID_IMediaPosition, 8, E_FAIL, REFTIME) \
  X(18, "IMediaPosition::get_CurrentPosition", &kFilterGraph, &IID_IMediaPosition, 9, E_FAIL, REFTIME*) \
  X(19, "IMediaPosition::put_Rate", &kFilterGraph, &IID_IMediaPosition, 14, E_FAIL, double) \
  X(20, "IMediaPosition::get_Rate", &kFilterGraph, &IID_IMediaPosition, 15, E_FAIL, double*) \
  X(21, "ICaptureGraphBuilder2::SetFiltergraph", &kCaptureGraphBuilder2, &IID_ICaptureGraphBuilder2, 3, E_FAIL, IGraphBuilder*) \
  X(22, "ICaptureGraphBuilder2::SetOutputFileName", &kCaptureGraphBuilder2, &IID_ICaptureGraphBuilder2, 5, E_FAIL, const GUID*, LPCOLESTR, IBaseFilter**, IFileSinkFilter**) \
  X(23, "ICaptureGraphBuilder2::RenderStream", &kCaptureGraphBuilder2, &IID_ICaptureGraphBuilder2, 7, VFW_E_CANNOT_CONNECT, const GUID*, const GUID*, IUnknown*, IBaseFilter*, IBaseFilter*) \
  X(24, "ISampleGrabber::SetOneShot", &kSampleGrabber, &kISampleGrabber, 3, E_FAIL, BOOL) \
  X(25, "ISampleGrabber::SetMediaType", &kSampleGrabber, &kISampleGrabber, 4, E_FAIL, const AM_MEDIA_TYPE*) \
  X(26, "ISampleGrabber::SetBufferSamples", &kSampleGrabber, &kISampleGrabber, 6, E_FAIL, BOOL) \
  X(27, "ISampleGrabber::SetCallback", &kSampleGrabber, &kISampleGrabber, 9, E_FAIL, void*, LONG) \
  X(28, "IFileSinkFilter::SetFileName", &kFileWriter, &IID_IFileSinkFilter, 3, E_FAIL, LPCOLESTR, const AM_MEDIA_TYPE*) \
  X(29, "IPropertyBag::Read", nullptr, &IID_IPropertyBag, 3, E_FAIL, LPCOLESTR, VARIANT*, IErrorLog*) \
  X(30, "IBaseFilter::FindPin", nullptr, &IID_IBaseFilter, 11, VFW_E_NOT_FOUND, LPCWSTR, IPin**)

std::vector<Method>& methods() {
  static std::vector<Method>* list = [] {
    auto* m = new std::vector<Method>;
#define FAULT_METHOD(id, name, clsid, iid, slot, fail, ...) \
  m->push_back({name, clsid, iid, slot, reinterpret_cast<void*>(&MethodHook<id, ##__VA_ARGS__>::call), static_cast<HRESULT>(fail), {}});
    FAULT_METHODS(FAULT_METHOD)
#undef FAULT_METHOD
    return m;
  }();
  return *list;
}

bool writeSlot(void** slot, void* value) {
  DWORD old = 0;
  if (!VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old)) return false;
  *slot = value;
  VirtualProtect(slot, sizeof(void*), old, &old);
  FlushInstructionCache(GetCurrentProcess(), slot, sizeof(void*));
  return true;
}

// Points method ID's slot in OBJECT's interface table (OBJECT is of that interface) at its hook.
void patchMethod(size_t id, void* object) {
  Method& m = methods()[id];
  void** vtable = *static_cast<void***>(object);
  State& s = state();
  {
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.modules.empty()) return;
    for (const auto& p : m.patched)
      if (p.first == vtable) return;
    if (vtable[m.slot] == m.hook) return;  // another method entry of the same slot
    m.patched.push_back({vtable, vtable[m.slot]});
  }
  writeSlot(&vtable[m.slot], m.hook);
}

void patchMethods(REFCLSID clsid, IUnknown* object) {
  for (size_t id = 0; id < methods().size(); ++id) {
    const Method& m = methods()[id];
    if (m.clsid == nullptr || !IsEqualCLSID(*m.clsid, clsid)) continue;
    void* face = nullptr;
    if (FAILED(object->QueryInterface(*m.iid, &face)) || face == nullptr) continue;
    patchMethod(id, face);
    static_cast<IUnknown*>(face)->Release();
  }
}

// After a class enumerator was made: its first moniker shows the monikers' interface table, and
// the enumerator is put back to its start. (A second enumerator of the category would not do:
// for the compressor category the platform rewrites the category's registry keys at each
// creation, and the caller's enumerator then finds none.)
void patchMonikers(void*, REFCLSID, IEnumMoniker** out, DWORD) {
  IEnumMoniker* monikers = out != nullptr ? *out : nullptr;
  if (monikers == nullptr) return;
  IMoniker* moniker = nullptr;
  if (monikers->Next(1, &moniker, nullptr) == S_OK && moniker != nullptr) {
    for (size_t id = 0; id < methods().size(); ++id)
      if (methods()[id].clsid == nullptr && IsEqualIID(*methods()[id].iid, IID_IMoniker)) patchMethod(id, moniker);
    moniker->Release();
  }
  monikers->Reset();
}

// After the graph picked a source filter for a file: the filter's interface table.
void patchSource(void*, LPCWSTR, LPCWSTR, IBaseFilter** out) {
  if (out == nullptr || *out == nullptr) return;
  for (size_t id = 0; id < methods().size(); ++id)
    if (methods()[id].clsid == nullptr && IsEqualIID(*methods()[id].iid, IID_IBaseFilter)) patchMethod(id, *out);
}

// After a moniker gave a property bag: the bag's interface table.
void patchBag(void*, IBindCtx*, IMoniker*, REFIID iid, void** out) {
  if (!IsEqualIID(iid, IID_IPropertyBag) || out == nullptr || *out == nullptr) return;
  for (size_t id = 0; id < methods().size(); ++id)
    if (methods()[id].clsid == nullptr && IsEqualIID(*methods()[id].iid, IID_IPropertyBag)) patchMethod(id, *out);
}

// ---------------------------------------------------------------------------------------------
// Import tables.

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void putBack(State::Module& m) {
  for (auto& [slot, original] : m.slots) writeSlot(slot, original);
  m.slots.clear();
}

void putBackMethods() {
  for (Method& m : methods()) {
    for (auto& [vtable, original] : m.patched) writeSlot(&vtable[m.slot], original);
    m.patched.clear();
  }
}

}  // namespace

int attach(HMODULE module, const std::vector<std::string>& only) {
  if (module == nullptr) return 0;
  State& s = state();
  {
    std::lock_guard<std::mutex> hold(s.lock);
    for (const auto& m : s.modules)
      if (m.handle == module) return 0;
  }
  auto* base = reinterpret_cast<unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  State::Module record{module, reinterpret_cast<uintptr_t>(base),
                       reinterpret_cast<uintptr_t>(base) + nt->OptionalHeader.SizeOfImage, {}};
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  std::vector<Entry>& entries = table();
  if (dir.VirtualAddress != 0) {
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name != 0; ++d) {
      const std::string dll = lower(reinterpret_cast<const char*>(base + d->Name));
      const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
      auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
      for (; names->u1.AddressOfData != 0; ++names, ++slots) {
        if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
        const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
        const char* function = reinterpret_cast<const char*>(byName->Name);
        for (Entry& e : entries) {
          if (dll != e.dll || std::strcmp(function, e.function) != 0) continue;
          if (!only.empty() && std::find(only.begin(), only.end(), e.name) == only.end()) break;
          void** slot = reinterpret_cast<void**>(&slots->u1.Function);
          void* current = *slot;
          if (e.original == nullptr) e.original = current;
          if (current != e.original) break;  // bound elsewhere than in the first module: left alone
          if (writeSlot(slot, e.hook)) record.slots.push_back({slot, current});
          break;
        }
      }
    }
  }
  const int patched = static_cast<int>(record.slots.size());
  std::lock_guard<std::mutex> hold(s.lock);
  s.modules.push_back(std::move(record));
  return patched;
}

void detach(HMODULE module) {
  State& s = state();
  bool last = false;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    for (auto it = s.modules.begin(); it != s.modules.end(); ++it) {
      if (it->handle != module) continue;
      putBack(*it);
      s.modules.erase(it);
      break;
    }
    last = s.modules.empty();
  }
  if (last) putBackMethods();
}

void detachAll() {
  State& s = state();
  {
    std::lock_guard<std::mutex> hold(s.lock);
    for (auto& m : s.modules) putBack(m);
    s.modules.clear();
  }
  putBackMethods();
}

std::vector<std::string> hookable() {
  std::vector<std::string> names;
  for (const Entry& e : table()) names.push_back(e.name);
  for (const KnownClass& c : kClasses) names.push_back(std::string("ole32.dll!CoCreateInstance(") + c.name + ")");
  for (const Method& m : methods()) names.push_back(m.name);
  return names;
}

bool isHookable(const std::string& name) {
  if (name.rfind("ole32.dll!CoCreateInstance(", 0) == 0 && name.back() == ')') return true;
  const auto names = hookable();
  return std::find(names.begin(), names.end(), name) != names.end();
}

Failure defaultFailure(const std::string& name) {
  for (const Entry& e : table())
    if (e.name == name) return {e.failResult, e.failError};
  if (name.rfind("ole32.dll!CoCreateInstance(", 0) == 0)
    return {static_cast<intptr_t>(REGDB_E_CLASSNOTREG), 0};
  for (const Method& m : methods())
    if (name == m.name) return {static_cast<intptr_t>(m.fail), std::nullopt};
  return {};
}

namespace {
void addRule(const std::string& name, Rule::Kind kind, unsigned nth, const Failure& how) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  s.rules.erase(name);
  s.rules.emplace(name, Rule{kind, nth == 0 ? 1 : nth, how});
}
}  // namespace

void failCall(const std::string& name, unsigned nth, Failure how) { addRule(name, Rule::kNth, nth, how); }
void failFrom(const std::string& name, unsigned nth, Failure how) { addRule(name, Rule::kFrom, nth, how); }
void failEvery(const std::string& name, Failure how) { addRule(name, Rule::kEvery, 1, how); }

void disarm() {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  s.rules.clear();
  s.fired.clear();
}

std::vector<CallCount> counts() {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  std::vector<CallCount> out;
  for (const auto& [name, calls] : s.counts)
    if (calls) out.push_back({name, calls});
  return out;
}

unsigned count(const std::string& name) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  auto it = s.counts.find(name);
  return it == s.counts.end() ? 0 : it->second;
}

void resetCounts() {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  s.counts.clear();
}

std::vector<FiredCall> fired() {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.fired;
}

HeapHeld heapHeld() {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  return {s.heap.size(), s.heapBytes};
}

std::vector<std::pair<const void*, size_t>> heapBlocks() {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  return {s.heap.begin(), s.heap.end()};
}

std::string className(REFCLSID clsid) {
  for (const KnownClass& c : kClasses)
    if (IsEqualCLSID(*c.clsid, clsid)) return c.name;
  char text[40];
  std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned long>(clsid.Data1), clsid.Data2, clsid.Data3, clsid.Data4[0],
                clsid.Data4[1], clsid.Data4[2], clsid.Data4[3], clsid.Data4[4], clsid.Data4[5],
                clsid.Data4[6], clsid.Data4[7]);
  return text;
}

}  // namespace fault
