// Stand-ins for the source side's tests: a source filter whose stream numbers its samples, and a
// downstream input pin that records what it receives.
#pragma once

#include <dshow.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "com_object.h"
#include "com_ptr.h"
#include "media_type.h"
#include "source_filter.h"
#include "source_stream.h"
#include "video_types.h"

namespace kittest {

// {5C1B0C61-7C3E-4F0A-9E0B-3A2D5E6F7A01}
inline const CLSID kTestSourceClsid = {0x5c1b0c61, 0x7c3e, 0x4f0a,
                                       {0x9e, 0x0b, 0x3a, 0x2d, 0x5e, 0x6f, 0x7a, 0x01}};
// In units of 100 ns, so one frame lasts 40 ms: sample 3 runs from 1200000 to 1600000.
constexpr REFERENCE_TIME kFrameLength = 400000;  // 25 frames per second

// The number a test sample carries in its first pixel (blue, green, red = bytes 0, 1, 2).
inline int SampleNumber(const BYTE* p) { return p[0] | (p[1] << 8) | (p[2] << 16); }

// Offers `offered` in order and accepts those and `also_accepted` at the given size. Sample n
// holds n in its first pixel (SampleNumber) and n & 0xFF in every other byte, and carries times
// n * kFrameLength to (n + 1) * kFrameLength.
class TestStream final : public vkit::SourceStream {
 public:
  TestStream(HRESULT* hr, vkit::SourceFilter* filter, std::vector<vkit::RgbFormat> offered,
             LONG width, LONG height)
      : SourceStream(hr, filter, L"Out"), offered_(std::move(offered)), width_(width),
        height_(height) {}

  // CheckMediaType accepts these but GetMediaType never lists them, so such a type can be agreed
  // on only when the other side proposes it.
  std::vector<vkit::RgbFormat> also_accepted;
  int refuse_allocators = 0;            // DecideBufferSize refuses this many allocators first
  // Fill numbers start at 0, so the default of -1 matches none and the stream goes on without an
  // end.
  int end_at = -1;                      // fill number answering end_result instead
  HRESULT end_result = S_FALSE;
  // The counters are atomic so that a test can read them while another thread is changing them.
  std::atomic<int> fills{0};
  std::atomic<int> thread_creates{0}, thread_destroys{0};
  std::atomic<int> set_type_calls{0};
  std::atomic<int> aborts{0};
  std::atomic<HRESULT> abort_reason{S_OK};
  // Refused allocators are recorded too. The pointers hold no reference, so compare them and do
  // not call through them later.
  std::vector<IMemAllocator*> offered_allocators;  // DecideBufferSize's, in order (not counted)

  // Both sizes must match exactly, sign included: a stream made with height 240 refuses a type
  // whose biHeight is -240. After that only the subtype decides.
  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
    if (!mt) return E_POINTER;
    const VIDEOINFOHEADER* vih = vkit::VideoInfoOf(*mt);
    if (!IsEqualGUID(mt->majortype, MEDIATYPE_Video) || !vih) return E_INVALIDARG;
    if (vih->bmiHeader.biWidth != width_ || vih->bmiHeader.biHeight != height_) return E_INVALIDARG;
    for (const auto* list : {&offered_, &also_accepted}) {
      for (vkit::RgbFormat f : *list) {
        AM_MEDIA_TYPE own{};
        // Building a whole type per format leaves the mapping from RgbFormat to subtype in one
        // place, MakeRgbVideoType. The comparison is stored first so that the contents are freed
        // on a match as well as on a miss.
        vkit::MakeRgbVideoType(&own, f, width_, height_, kFrameLength);
        const bool same = IsEqualGUID(own.subtype, mt->subtype);
        vkit::FreeMediaTypeContents(&own);
        if (same) return S_OK;
      }
    }
    return E_INVALIDARG;
  }
  HRESULT GetMediaType(int position, AM_MEDIA_TYPE* mt) override {
    if (position < 0) return E_INVALIDARG;
    // VFW_S_NO_MORE_ITEMS is a success code, so a caller has to compare with S_OK; SUCCEEDED would
    // take the position past the end for a type.
    if (position >= static_cast<int>(offered_.size())) return VFW_S_NO_MORE_ITEMS;
    return vkit::MakeRgbVideoType(mt, offered_[static_cast<size_t>(position)], width_, height_,
                                  kFrameLength);
  }
  HRESULT SetMediaType(const AM_MEDIA_TYPE* mt) override {
    ++set_type_calls;
    // Passes only if ConnectedType() already holds a type of the same sample size when this is
    // called, which ties the tests to that order: the type is stored first and announced second.
    return ConnectedType() && ConnectedType()->lSampleSize == mt->lSampleSize ? S_OK : E_UNEXPECTED;
  }
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* props) override {
    offered_allocators.push_back(allocator);
    // Counts down per call: with 1, the first allocator fails and the second is negotiated
    // normally.
    if (refuse_allocators > 0) {
      --refuse_allocators;
      return E_FAIL;
    }
    ALLOCATOR_PROPERTIES want = *props, got{};
    want.cBuffers = 2;
    want.cbBuffer = static_cast<long>(ConnectedType()->lSampleSize);
    // An alignment of 0 means no preference was given; 1 asks for the same thing as a real value.
    if (want.cbAlign == 0) want.cbAlign = 1;
    const HRESULT hr = allocator->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    // SetProperties may succeed and still grant other values than those asked for, so the granted
    // size is checked: FillBuffer writes a whole lSampleSize.
    return got.cbBuffer < want.cbBuffer ? E_FAIL : S_OK;
  }
  HRESULT FillBuffer(IMediaSample* sample) override {
    // The call that ends the stream is counted as well: with end_at 3, samples 0 to 2 are filled
    // and fills stands at 4 after the ending call.
    const int n = fills++;
    if (n == end_at) return end_result;
    BYTE* data = nullptr;
    if (FAILED(sample->GetPointer(&data))) return E_FAIL;
    const long size = static_cast<long>(ConnectedType()->lSampleSize);
    // The fill has to come before the number, which overwrites the first three bytes. Sample 300
    // (0x12C) is filled with 0x2C and starts 0x2C, 0x01, 0x00, which SampleNumber reads back as 44
    // + 256 = 300.
    std::memset(data, n & 0xFF, static_cast<size_t>(size));
    data[0] = static_cast<BYTE>(n);
    data[1] = static_cast<BYTE>(n >> 8);
    data[2] = static_cast<BYTE>(n >> 16);
    // kFrameLength is 64 bits wide, so the product is too; in 32 bits it would overflow from
    // sample 5369 on.
    REFERENCE_TIME start = n * kFrameLength, stop = start + kFrameLength;
    sample->SetTime(&start, &stop);
    sample->SetSyncPoint(TRUE);
    sample->SetActualDataLength(size);
    return S_OK;
  }

 protected:
  HRESULT OnThreadCreate() override {
    ++thread_creates;
    return S_OK;
  }
  HRESULT OnThreadDestroy() override {
    ++thread_destroys;
    return S_OK;
  }
  void OnStreamAborted(HRESULT why) override {
    // The reason is stored before the count goes up, so a test that sees aborts rise finds the
    // reason already there.
    abort_reason = why;
    ++aborts;
  }

 private:
  std::vector<vkit::RgbFormat> offered_;
  LONG width_, height_;
};

// A VIDEOINFOHEADER block placed so that it ends where readable memory ends: a read past the
// block faults.
class BlockAtPageEnd {
 public:
  BlockAtPageEnd() {
    // Two pages are taken and the second is closed to access, so the first byte after base_ +
    // kPage faults on a read or a write.
    base_ = static_cast<BYTE*>(VirtualAlloc(nullptr, 2 * kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    DWORD old;
    if (base_) VirtualProtect(base_ + kPage, kPage, PAGE_NOACCESS, &old);
  }
  ~BlockAtPageEnd() {
    // MEM_RELEASE requires a size of 0 and gives back both pages together.
    if (base_) VirtualFree(base_, 0, MEM_RELEASE);
  }
  // A 16-bit BI_BITFIELDS type of BYTES bytes (masks 5-6-5 as far as they fit), fixed-size samples.
  AM_MEDIA_TYPE Type(size_t bytes, LONG width, LONG height) {
    // With 92 bytes the block starts at offset 4004 and its last byte is at 4095. Each call builds
    // at the end of the same page, so a new type overwrites the block of the one before.
    BYTE* block = base_ + kPage - bytes;
    std::memset(block, 0, bytes);
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(block);
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = width;
    vih->bmiHeader.biHeight = height;
    vih->bmiHeader.biPlanes = 1;
    vih->bmiHeader.biBitCount = 16;
    vih->bmiHeader.biCompression = BI_BITFIELDS;
    const DWORD masks[3] = {0xF800, 0x07E0, 0x001F};
    // bytes must be at least sizeof(VIDEOINFOHEADER), which is 88, or this unsigned difference
    // wraps. 88 leaves room for no mask, 92 for the first only, 100 for all three.
    const size_t room = bytes - sizeof(VIDEOINFOHEADER);
    std::memcpy(block + sizeof(VIDEOINFOHEADER), masks, room < sizeof masks ? room : sizeof masks);
    AM_MEDIA_TYPE mt{};
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = MEDIASUBTYPE_RGB565;
    mt.formattype = FORMAT_VideoInfo;
    mt.bFixedSizeSamples = TRUE;
    mt.lSampleSize = vkit::ImageSize(width, height, 16);
    mt.cbFormat = static_cast<ULONG>(bytes);
    // Points into this object's page, not into task memory: the type must not be freed like an
    // ordinary media type and is valid only while this object lives.
    mt.pbFormat = block;
    return mt;
  }
  // To be checked before Type, which writes through base_ without testing it.
  bool ok() const { return base_ != nullptr; }

 private:
  // Has to match the system's page size, because VirtualProtect changes whole pages.
  static constexpr size_t kPage = 4096;
  BYTE* base_ = nullptr;
};

// A source filter with one TestStream. The caller's flag is false from construction on and turns
// true in the destructor, which shows a test that the last reference is gone; the flag must
// outlive the filter.
class TestSource final : public vkit::SourceFilter {
 public:
  TestSource(std::vector<vkit::RgbFormat> offered, LONG width, LONG height, bool* destroyed)
      : SourceFilter(nullptr, kTestSourceClsid), destroyed_(destroyed) {
    *destroyed_ = false;
    stream = new TestStream(nullptr, this, std::move(offered), width, height);
  }
  ~TestSource() override { *destroyed_ = true; }
  TestStream* stream;

 private:
  bool* destroyed_;
};

// A downstream input pin: takes the subtypes it is told, enumerates them as its own types,
// offers its own allocator or none, and records what arrives ("R<n>" for sample n, "E" for end
// of stream, "B"/"F" for the flush calls). Receive can be held until released. Its filter, for
// QueryPinInfo, is whatever the test gives (none by default).
class FakeInputPin final : public vkit::ComObject, public IPin, public IMemInputPin {
 public:
  FakeInputPin() : ComObject(nullptr) {}
  VKIT_PUBLIC_UNKNOWN

  std::vector<AM_MEDIA_TYPE*> accepted;          // owned by the test
  vkit::ComPtr<IMemAllocator> own_allocator;    // offered by GetAllocator when set
  vkit::ComPtr<IBaseFilter> filter;
  // Returned after the sample has been recorded, so a sample answered with a failure still appears
  // in Log().
  HRESULT receive_result = S_OK;
  std::atomic<int> disconnects{0};
  IMemAllocator* notified = nullptr;             // not counted

  // Returns a copy made under the lock, so the test can examine it while samples keep arriving.
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }
  int Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::vector<REFERENCE_TIME> Starts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
  }
  // Receive waits while held; `inside` tells whether a Receive is waiting.
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A held Receive looks at this flag alone: neither a flush nor a disconnect lets it go, only
    // Hold(false).
    hold_ = hold;
    changed_.notify_all();
  }
  bool Inside() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inside_;
  }
  bool Connected() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(peer_);
  }

  // IPin
  STDMETHODIMP Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
  STDMETHODIMP ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) override {
    PIN_DIRECTION dir;
    if (FAILED(connector->QueryDirection(&dir)) || dir != PINDIR_OUTPUT) return VFW_E_INVALID_DIRECTION;
    bool ok = false;
    // Only the subtype is compared, not the size or the format block; an empty list refuses every
    // type.
    for (auto* a : accepted) ok = ok || IsEqualGUID(a->subtype, mt->subtype);
    if (!ok) return VFW_E_TYPE_NOT_ACCEPTED;
    std::lock_guard<std::mutex> lock(mutex_);
    peer_ = vkit::ComPtr<IPin>(connector);
    return S_OK;
  }
  STDMETHODIMP Disconnect() override {
    // Counts each call, including one on an unconnected pin that answers S_FALSE.
    ++disconnects;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!peer_) return S_FALSE;
    peer_.Reset();
    return S_OK;
  }
  STDMETHODIMP ConnectedTo(IPin** pin) override {
    std::lock_guard<std::mutex> lock(mutex_);
    *pin = peer_.CopyOut();
    return *pin ? S_OK : VFW_E_NOT_CONNECTED;
  }
  STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  STDMETHODIMP QueryPinInfo(PIN_INFO* info) override {
    info->pFilter = filter.CopyOut();
    info->dir = PINDIR_INPUT;
    info->achName[0] = L'\0';
    return S_OK;
  }
  STDMETHODIMP QueryDirection(PIN_DIRECTION* dir) override {
    *dir = PINDIR_INPUT;
    return S_OK;
  }
  STDMETHODIMP QueryId(LPWSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** types) override;
  STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
  STDMETHODIMP EndOfStream() override { return Record("E"); }
  STDMETHODIMP BeginFlush() override { return Record("B"); }
  STDMETHODIMP EndFlush() override { return Record("F"); }
  STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

  // IMemInputPin
  STDMETHODIMP GetAllocator(IMemAllocator** allocator) override {
    *allocator = own_allocator.CopyOut();
    // With no allocator here, the output pin is expected to bring its own.
    return *allocator ? S_OK : VFW_E_NO_ALLOCATOR;
  }
  STDMETHODIMP NotifyAllocator(IMemAllocator* allocator, BOOL) override {
    notified = allocator;
    return S_OK;
  }
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
  STDMETHODIMP Receive(IMediaSample* sample) override {
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    // A sample without times leaves -1 in place, and that is what Starts() then shows.
    REFERENCE_TIME start = -1, stop = -1;
    sample->GetTime(&start, &stop);
    std::unique_lock<std::mutex> lock(mutex_);
    inside_ = true;
    // The wait frees the mutex only while held. Without a hold inside_ goes up and down under one
    // lock, so Inside() sees true only for a Receive that is held or has not yet woken.
    changed_.wait(lock, [this] { return !hold_; });
    inside_ = false;
    log_.push_back("R" + std::to_string(SampleNumber(data)));
    starts_.push_back(start);
    ++received_;
    return receive_result;
  }
  STDMETHODIMP ReceiveMultiple(IMediaSample**, long, long*) override { return E_NOTIMPL; }
  // S_OK announces that Receive may block, as it does under Hold.
  STDMETHODIMP ReceiveCanBlock() override { return S_OK; }

 private:
  HRESULT Record(const char* what) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(what);
    return S_OK;
  }
  HRESULT QueryOwnInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IPin)) {
      *out = static_cast<IPin*>(this);
    } else if (IsEqualIID(riid, IID_IMemInputPin)) {
      *out = static_cast<IMemInputPin*>(this);
    } else {
      return ComObject::QueryOwnInterface(riid, out);
    }
    return S_OK;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  vkit::ComPtr<IPin> peer_;
  std::vector<std::string> log_;
  std::vector<REFERENCE_TIME> starts_;
  int received_ = 0;
  bool hold_ = false;
  bool inside_ = false;
};

// Enumerates the fake pin's accepted types.
class TypeListEnumerator final : public vkit::ComObject, public IEnumMediaTypes {
 public:
  TypeListEnumerator(std::vector<AM_MEDIA_TYPE*> types, size_t at)
      : ComObject(nullptr), types_(std::move(types)), at_(at) {}
  VKIT_PUBLIC_UNKNOWN
  STDMETHODIMP Next(ULONG count, AM_MEDIA_TYPE** out, ULONG* fetched) override {
    // With three types and a count of 2, the first call gives two and S_OK, the second gives one
    // and S_FALSE. The copies belong to the caller.
    ULONG n = 0;
    while (n < count && at_ < types_.size()) out[n++] = vkit::CreateMediaTypeCopy(*types_[at_++]);
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG count) override {
    // May move past the end, where Next finds nothing; landing exactly on the end still counts as
    // success.
    at_ += count;
    return at_ <= types_.size() ? S_OK : S_FALSE;
  }
  STDMETHODIMP Reset() override {
    at_ = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(IEnumMediaTypes**) override { return E_NOTIMPL; }

 private:
  HRESULT QueryOwnInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IEnumMediaTypes)) {
      *out = static_cast<IEnumMediaTypes*>(this);
      return S_OK;
    }
    return ComObject::QueryOwnInterface(riid, out);
  }
  std::vector<AM_MEDIA_TYPE*> types_;
  size_t at_;
};

// Defined down here because it needs the complete TypeListEnumerator, and inline so that several
// test files can include the header.
inline HRESULT FakeInputPin::EnumMediaTypes(IEnumMediaTypes** types) {
  auto* e = new TypeListEnumerator(accepted, 0);
  // A new object has no reference yet; this one is handed to the caller.
  e->AddRef();
  *types = e;
  return S_OK;
}

}  // namespace kittest
