// A module's import of another DLL's function, pointed elsewhere for a test: while an
// ImportPatch lives, MODULE's calls to DLL!FUNCTION go to the replacement. For stand-ins of a
// platform call that Wine answers otherwise than Windows, and for recording calls.
#pragma once

#include <windows.h>

#include <cstring>

namespace winbench {

// The import address table entry through which MODULE calls DLL!FUNCTION; null when it imports
// no such function.
inline void** ImportSlot(HMODULE module, const char* dll, const char* function) {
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

// Writes VALUE into an import slot (the table may be read-only).
inline void WriteImportSlot(void** slot, void* value) {
  DWORD old = 0;
  VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old);
  *slot = value;
  VirtualProtect(slot, sizeof *slot, old, &old);
}

// Points MODULE's import of DLL!FUNCTION at REPLACEMENT while it lives; does nothing when MODULE
// imports no such function (imported() is then false).
class ImportPatch {
 public:
  ImportPatch(HMODULE module, const char* dll, const char* function, void* replacement)
      : slot_(ImportSlot(module, dll, function)) {
    if (!slot_) return;
    original_ = *slot_;
    WriteImportSlot(slot_, replacement);
  }
  ~ImportPatch() {
    if (slot_) WriteImportSlot(slot_, original_);
  }
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;
  bool imported() const { return slot_ != nullptr; }
  void* original() const { return original_; }

 private:
  void** slot_;
  void* original_ = nullptr;
};

}  // namespace winbench
