#include "compressors_win32.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "com_ptr.h"
#include "object_fields.h"
#include "record_field.h"

using vkit::ComPtr;

namespace {

// Blocks the calling thread until the user closes the box.
void showBox(const char* text) { MessageBoxA(nullptr, text, "", MB_OK); }

// The category's moniker enumerator, or null with the message box shown. S_FALSE from
// CreateClassEnumerator (an empty category) also gives null, silently: the walk is then over.
ComPtr<IEnumMoniker> openCategory(HRESULT* result) {
  ComPtr<ICreateDevEnum> devices;
  HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                reinterpret_cast<void**>(devices.ReleaseAndGetAddressOf()));
  if (FAILED(hr) || !devices) {
    showBox("Failed to create system enumerator");
    *result = FAILED(hr) ? hr : E_FAIL;
    return nullptr;
  }
  ComPtr<IEnumMoniker> monikers;
  hr = devices->CreateClassEnumerator(CLSID_VideoCompressorCategory, monikers.ReleaseAndGetAddressOf(), 0);
  if (FAILED(hr)) {
    showBox("Failed to create class enumerator");
    *result = hr;
    return nullptr;
  }
  *result = S_OK;
  if (monikers) monikers->Reset();
  return monikers;
}

// A compressor's friendly name as read from its moniker.
struct FriendlyName {
  bool readable = false;  // the property bag and its name could be read
  // The name in the ANSI code page, owned; null for a null string or a copy that could not be
  // allocated (the name's only allocation: a full heap loses the name, not the walk).
  char* copy = nullptr;
};

// Reads the moniker's friendly name.
FriendlyName readFriendlyName(IMoniker* moniker) {
  FriendlyName name;
  ComPtr<IPropertyBag> bag;
  if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                    reinterpret_cast<void**>(bag.ReleaseAndGetAddressOf()))) ||
      !bag)
    return name;
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = nullptr;
  if (bag->Read(L"FriendlyName", &value, nullptr) != S_OK) return name;
  name.readable = true;
  if (value.vt == VT_BSTR && value.bstrVal != nullptr) {
    const int length = static_cast<int>(SysStringLen(value.bstrVal));
    const int bytes =
        length > 0 ? WideCharToMultiByte(CP_ACP, 0, value.bstrVal, length, nullptr, 0, nullptr, nullptr) : 0;
    if (bytes >= 0) {
      name.copy = new (std::nothrow) char[static_cast<size_t>(bytes) + 1];
      if (name.copy != nullptr) {
        if (bytes > 0) WideCharToMultiByte(CP_ACP, 0, value.bstrVal, length, name.copy, bytes, nullptr, nullptr);
        name.copy[bytes] = '\0';
      }
    }
  }
  VariantClear(&value);
  return name;
}

CompressorList* listOf(RniObject* self) {
  if (self == nullptr) return nullptr;
  return static_cast<CompressorList*>(rni::recordFromField(rni::readIntField(self, kExportInfoListField)));
}

}  // namespace

HRESULT EnumerateCompressors(CompressorList* list) {
  HRESULT hr = S_OK;
  ComPtr<IEnumMoniker> monikers = openCategory(&hr);
  if (FAILED(hr)) return hr;
  if (!monikers) return S_OK;
  for (;;) {
    ComPtr<IMoniker> moniker;
    if (monikers->Next(1, moniker.ReleaseAndGetAddressOf(), nullptr) != S_OK || !moniker) break;
    FriendlyName name = readFriendlyName(moniker.Get());
    if (!name.readable) continue;
    if (list == nullptr || list->count >= list->capacity) {  // names beyond the capacity are dropped
      delete[] name.copy;
      continue;
    }
    list->names[list->count++] = name.copy;
  }
  return S_OK;
}

void GetCompressor(int index, IBaseFilter** filter) {
  if (filter == nullptr) {
    showBox("GetCompressor received invalid pointer");
    return;
  }
  *filter = nullptr;
  HRESULT hr = S_OK;
  ComPtr<IEnumMoniker> monikers = openCategory(&hr);
  if (!monikers) return;
  // Positions are counted as the catalogue counts them: a compressor whose name cannot be read
  // is not in the catalogue, so it has no position here either.
  ComPtr<IMoniker> moniker;
  FriendlyName name;
  for (int skip = index < 0 ? 0 : index;; --skip) {
    do {
      delete[] name.copy;
      name = FriendlyName{};
      if (monikers->Next(1, moniker.ReleaseAndGetAddressOf(), nullptr) != S_OK || !moniker) return;
      name = readFriendlyName(moniker.Get());
    } while (!name.readable);
    if (skip == 0) break;
  }
  std::printf("using compressor: '%s'\n", name.copy != nullptr ? name.copy : "");
  std::fflush(stdout);
  delete[] name.copy;
  hr = moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(filter));
  if (FAILED(hr)) {
    *filter = nullptr;
    showBox("Failed to bind to object");
  }
}

void CompressorCatalogueInit(RniObject* self) {
  if (self == nullptr) return;
  auto* list = new (std::nothrow) CompressorList;
  // Filled before the field is written, so the field never refers to a list still being built.
  EnumerateCompressors(list);
  // The list is kept for the process's life: another thread may still read an earlier one.
  rni::writeIntField(self, kExportInfoListField, rni::recordToField(list));
}

int32_t CompressorCatalogueCount(RniObject* self) {
  const CompressorList* list = listOf(self);
  return list != nullptr ? list->count : 0;
}

RniString* CompressorCatalogueName(RniObject* self, int32_t index) {
  static const char kUnknown[] = "unknown compressor";
  const CompressorList* list = listOf(self);
  const char* name = kUnknown;
  if (list != nullptr && index >= 0 && index < list->count && list->names[index] != nullptr)
    name = list->names[index];
  return makeJavaString(name, static_cast<int>(std::strlen(name)));
}
