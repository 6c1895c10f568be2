// msjava.dll stand-in: the five runtime calls the video library imports, plus the test calls of
// rni_standin.h.
#include <windows.h>

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "rni_standin.h"

#define RUNTIME_API extern "C" __declspec(dllexport)

namespace {

// A string: reserved word, length word, UTF-16 characters with a zero after them.
struct StandinString {
  uint32_t reserved;
  uint32_t length;
  char* utf8;  // filled on demand for rnitest_stringUtf8
  uint16_t chars[1];
};

std::mutex g_lock;
std::unordered_map<void*, size_t> g_blocks;  // live block -> size in bytes
constexpr int kCells = 4096;
RniObject* g_cells[kCells];
bool g_cellUsed[kCells];
int g_badFrees = 0;
std::vector<void*> g_movedAway;  // old copies waiting for rnitest_collect

void* allocBlock(size_t bytes) {
  void* block = VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (block != nullptr) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_blocks[block] = bytes;
  }
  return block;
}

// Leaves the pages reserved but inaccessible, so a stale address faults and is never reused.
void retireBlock(void* block) {
  size_t bytes = 0;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = g_blocks.find(block);
    if (it == g_blocks.end()) return;
    bytes = it->second;
    g_blocks.erase(it);
  }
  VirtualFree(block, bytes, MEM_DECOMMIT);
}

std::u16string fromUtf8(const char* text) {
  std::u16string out;
  const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (n > 0) {
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), n);
    wide.resize(static_cast<size_t>(n - 1));
    out.assign(wide.begin(), wide.end());
  }
  return out;
}

RniString* newString(const std::u16string& text) {
  const size_t bytes = sizeof(StandinString) + text.size() * sizeof(uint16_t);
  auto* s = static_cast<StandinString*>(allocBlock(bytes));
  if (s == nullptr) return nullptr;
  s->length = static_cast<uint32_t>(text.size());
  std::memcpy(s->chars, text.data(), text.size() * sizeof(uint16_t));
  s->chars[text.size()] = 0;
  return reinterpret_cast<RniString*>(s);
}

}  // namespace

// ---- the runtime calls ----

RUNTIME_API char* __cdecl javaString2CString(RniString* string, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return buffer;
  buffer[0] = '\0';
  if (string == nullptr) return buffer;
  auto* s = reinterpret_cast<StandinString*>(string);
  const int n = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const wchar_t*>(s->chars),
                                    static_cast<int>(s->length), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const wchar_t*>(s->chars),
                        static_cast<int>(s->length), bytes.data(), n, nullptr, nullptr);
  const size_t copy = bytes.size() < static_cast<size_t>(size - 1) ? bytes.size() : size - 1;
  std::memcpy(buffer, bytes.data(), copy);
  buffer[copy] = '\0';
  return buffer;
}

RUNTIME_API const uint16_t* __cdecl javaStringStart(RniString* string) {
  return string == nullptr ? nullptr : reinterpret_cast<StandinString*>(string)->chars;
}

RUNTIME_API RniString* __cdecl makeJavaString(const char* bytes, int count) {
  std::u16string text;
  if (bytes != nullptr && count > 0) {
    const int n = MultiByteToWideChar(CP_ACP, 0, bytes, count, nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, bytes, count, wide.data(), n);
    text.assign(wide.begin(), wide.end());
  }
  return newString(text);
}

RUNTIME_API RniObject** __cdecl GCNewHandle(RniObject* object) {
  std::lock_guard<std::mutex> hold(g_lock);
  for (int i = 0; i < kCells; ++i) {
    if (!g_cellUsed[i]) {
      g_cellUsed[i] = true;
      g_cells[i] = object;
      return &g_cells[i];
    }
  }
  return nullptr;
}

RUNTIME_API void __cdecl GCFreeHandle(RniObject** handle) {
  std::lock_guard<std::mutex> hold(g_lock);
  const ptrdiff_t i = handle - g_cells;
  if (handle == nullptr || i < 0 || i >= kCells || !g_cellUsed[i]) {
    ++g_badFrees;
    return;
  }
  g_cellUsed[i] = false;
  g_cells[i] = nullptr;
}

// ---- test calls ----

RNI_STANDIN_API RniObject* __cdecl rnitest_newObject(int bytes) {
  return static_cast<RniObject*>(allocBlock(static_cast<size_t>(bytes < 4 ? 4 : bytes)));
}

RNI_STANDIN_API RniIntArray* __cdecl rnitest_newIntArray(int length) {
  if (length < 0) return nullptr;
  auto* a = static_cast<RniIntArray*>(allocBlock(8 + 4 * static_cast<size_t>(length)));
  if (a != nullptr) a->length = static_cast<uint32_t>(length);
  return a;
}

RNI_STANDIN_API RniString* __cdecl rnitest_newString(const char* utf8) {
  return newString(fromUtf8(utf8 != nullptr ? utf8 : ""));
}

RNI_STANDIN_API const char* __cdecl rnitest_stringUtf8(RniString* string) {
  if (string == nullptr) return nullptr;
  auto* s = reinterpret_cast<StandinString*>(string);
  if (s->utf8 == nullptr) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const wchar_t*>(s->chars), -1,
                                      nullptr, 0, nullptr, nullptr);
    s->utf8 = static_cast<char*>(allocBlock(static_cast<size_t>(n > 0 ? n : 1)));
    if (s->utf8 != nullptr && n > 0)
      WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const wchar_t*>(s->chars), -1, s->utf8, n,
                          nullptr, nullptr);
  }
  return s->utf8;
}

RNI_STANDIN_API RniObject* __cdecl rnitest_moveObject(RniObject* object) {
  size_t bytes = 0;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = g_blocks.find(object);
    if (it == g_blocks.end()) return nullptr;
    bytes = it->second;
  }
  void* moved = allocBlock(bytes);
  if (moved == nullptr) return nullptr;
  // The collector stops the world while it moves: copy and repoint the cells under the lock that
  // GCNewHandle and GCFreeHandle take; readers of a cell see the old or the new address, never
  // a torn one (cells are aligned pointers).
  {
    std::lock_guard<std::mutex> hold(g_lock);
    std::memcpy(moved, object, bytes);
    for (int i = 0; i < kCells; ++i)
      if (g_cellUsed[i] && g_cells[i] == object)
        __atomic_store_n(&g_cells[i], static_cast<RniObject*>(moved), __ATOMIC_RELEASE);
  }
  // The old copy is poisoned now and decommitted at the next rnitest_collect(): a thread that read
  // the cell just before the move may still be finishing its access, as it could while a real
  // collector moves; after that, any access through the old address faults.
  std::memset(object, 0xDD, bytes);
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_movedAway.push_back(object);
  }
  return static_cast<RniObject*>(moved);
}

RNI_STANDIN_API void __cdecl rnitest_freeObject(RniObject* object) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    for (int i = 0; i < kCells; ++i)
      if (g_cellUsed[i] && g_cells[i] == object) __atomic_store_n(&g_cells[i], nullptr, __ATOMIC_RELEASE);
  }
  retireBlock(object);
}

RNI_STANDIN_API int __cdecl rnitest_liveHandles() {
  std::lock_guard<std::mutex> hold(g_lock);
  int n = 0;
  for (int i = 0; i < kCells; ++i) n += g_cellUsed[i] ? 1 : 0;
  return n;
}

RNI_STANDIN_API int __cdecl rnitest_badHandleFrees() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_badFrees;
}

RNI_STANDIN_API RniObject** __cdecl rnitest_handleFor(RniObject* object) {
  std::lock_guard<std::mutex> hold(g_lock);
  for (int i = 0; i < kCells; ++i)
    if (g_cellUsed[i] && g_cells[i] == object) return &g_cells[i];
  return nullptr;
}

RNI_STANDIN_API void __cdecl rnitest_collect() {
  std::vector<void*> blocks;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    blocks.swap(g_movedAway);
  }
  for (void* block : blocks) retireBlock(block);
}
