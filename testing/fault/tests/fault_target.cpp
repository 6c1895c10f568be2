// A small DLL the fault layer's own test attaches to: each export makes one platform call as a
// shipped library does (through its import table, or through a platform object's interface).
#include <windows.h>
#include <objbase.h>
#include <strmif.h>
#include <control.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#define TARGET_API extern "C" __declspec(dllexport)

TARGET_API HANDLE target_open(const wchar_t* path) {
  return CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Bytes written, or -1 (GetLastError tells why).
TARGET_API long target_write(HANDLE file, const void* data, DWORD bytes, DWORD* written) {
  return WriteFile(file, data, bytes, written, nullptr) ? static_cast<long>(*written) : -1;
}

TARGET_API void* target_malloc(size_t bytes, int* error) {
  errno = 0;
  void* block = std::malloc(bytes);
  *error = errno;
  return block;
}

TARGET_API void target_free(void* block) { std::free(block); }

// operator new of the statically linked C++ runtime: null when it threw.
TARGET_API int* target_new(size_t items) {
  try {
    return new int[items];
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

TARGET_API void target_delete(int* block) { delete[] block; }

TARGET_API HRESULT target_create(REFCLSID clsid, REFIID iid, void** out) {
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, out);
}

TARGET_API HRESULT target_run(IMediaControl* control) { return control->Run(); }
TARGET_API HRESULT target_stop(IMediaControl* control) { return control->Stop(); }

// Ten arguments on the stack: a hook of the wrong convention or signature would corrupt it.
TARGET_API BOOL target_blit(HDC to, HDC from, int width, int height) {
  return BitBlt(to, 0, 0, width, height, from, 0, 0, SRCCOPY);
}
