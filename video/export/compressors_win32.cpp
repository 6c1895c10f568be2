/*
 * Walks the system's video compressor category for two purposes: collecting friendly names into a
 * list that a Java object refers to, and binding the filter at a given position. Both begin with
 * the same category enumerator and read names through the same helper, but each walk is a fresh
 * one that shares nothing with the last. CompressorCatalogueInit has to run before the count and
 * name queries, which look only at the list stored in the object's field. COM must already be
 * initialised on the calling thread, because nothing here does it.
 */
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

// The moniker's friendly name in the ANSI code page. False when the bag or the name cannot be
// read; NAMEISNULL is set when the name came back as a null string.
bool readFriendlyName(IMoniker* moniker, std::string* name, bool* nameIsNull) {
  ComPtr<IPropertyBag> bag;
  if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                    reinterpret_cast<void**>(bag.ReleaseAndGetAddressOf()))) ||
      !bag)
    return false;
  VARIANT value;
  VariantInit(&value);
  // The type set on input asks the bag for a string. The type that comes back is checked again
  // before bstrVal is read.
  value.vt = VT_BSTR;
  if (bag->Read(L"FriendlyName", &value, nullptr) != S_OK) return false;
  name->clear();
  *nameIsNull = true;
  if (value.vt == VT_BSTR && value.bstrVal != nullptr) {
    *nameIsNull = false;
    const int length = static_cast<int>(SysStringLen(value.bstrVal));
    if (length > 0) {
      // This first call only measures. With an explicit length no terminator is counted or
      // written, so the string is resized to exactly what the second call fills: 4 bytes for a
      // four-letter ASCII name.
      const int bytes = WideCharToMultiByte(CP_ACP, 0, value.bstrVal, length, nullptr, 0, nullptr, nullptr);
      if (bytes > 0) {
        name->resize(static_cast<size_t>(bytes));
        WideCharToMultiByte(CP_ACP, 0, value.bstrVal, length, &(*name)[0], bytes, nullptr, nullptr);
      }
    }
  }
  VariantClear(&value);
  return true;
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
    std::string name;
    bool nameIsNull = false;
    if (!readFriendlyName(moniker.Get(), &name, &nameIsNull)) continue;
    if (list == nullptr) continue;
    // With 1000 entries stored, the 1001st name is skipped and the walk goes on to its end, still
    // returning S_OK.
    if (list->count >= list->capacity) continue;  // names beyond the capacity are dropped
    char* copy = nullptr;
    // A null entry still takes a slot, whether the name itself was null or its copy could not be
    // allocated. CompressorCatalogueName answers such a slot with its fallback text.
    if (!nameIsNull) {
      copy = new (std::nothrow) char[name.size() + 1];
      if (copy != nullptr) std::memcpy(copy, name.c_str(), name.size() + 1);
    }
    list->names[list->count++] = copy;
  }
  return S_OK;
}

// The caller owns the reference placed in *filter. There is no return code, so a null *filter is
// the only sign of failure.
void GetCompressor(int index, IBaseFilter** filter) {
  if (filter == nullptr) {
    showBox("GetCompressor received invalid pointer");
    return;
  }
  *filter = nullptr;
  HRESULT hr = S_OK;
  ComPtr<IEnumMoniker> monikers = openCategory(&hr);
  if (!monikers) return;
  ComPtr<IMoniker> moniker;
  // Every moniker counts here, named or not.
  for (int skip = index < 0 ? 0 : index;; --skip) {
    // For index 2, skip runs 2, 1, 0 and the third moniker is the one bound. An index past the end
    // leaves here with *filter null and no message box.
    if (monikers->Next(1, moniker.ReleaseAndGetAddressOf(), nullptr) != S_OK || !moniker) return;
    if (skip == 0) break;
  }
  std::string name;
  bool nameIsNull = false;
  // The name serves only the console line; a moniker whose name cannot be read is still bound.
  if (readFriendlyName(moniker.Get(), &name, &nameIsNull)) {
    std::printf("using compressor: '%s'\n", name.c_str());
    std::fflush(stdout);
  }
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
