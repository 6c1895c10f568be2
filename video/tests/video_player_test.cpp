// The movie player's frame path with samples pushed straight into a texture renderer (no graph):
// a media type that changes after the first frame never lets a copy pass the end of the sample or
// of the frame buffer, and nGetFrameData's conversion follows the frame actually stored. Each
// sample's pixels end exactly where an inaccessible page begins, so an over-read faults.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "com_object.h"
#include "fault/fault_layer.h"
#include "win/gdi_count.h"
#include "kit_fakes.h"
#include "module_hold.h"
#include "movie_player_win32.h"
#include "native_guard.h"
#include "record_field.h"
#include "rni_standin.h"
#include "texture_renderer.h"

// Counts this thread's operator new allocations still live while a CountedAllocations exists,
// and can make the Nth of them fail.
namespace {
DWORD g_counting_thread = 0;
int g_allocations = 0, g_fail_at = 0;
long g_live = 0;
bool Counting() { return g_counting_thread != 0 && g_counting_thread == GetCurrentThreadId(); }
}  // namespace

void* operator new(std::size_t size) {
  if (Counting() && ++g_allocations == g_fail_at) throw std::bad_alloc();
  void* p = HeapAlloc(GetProcessHeap(), 0, size ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  if (Counting()) ++g_live;
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  if (Counting()) --g_live;
  HeapFree(GetProcessHeap(), 0, p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

extern "C" void __cdecl gvortelle_video_Video_nSetCurrentPosition(RniObject* self, double seconds);

namespace {

struct CountedAllocations {
  explicit CountedAllocations(int failAt) {
    g_allocations = 0;
    g_live = 0;
    g_fail_at = failAt;
    g_counting_thread = GetCurrentThreadId();
  }
  ~CountedAllocations() { g_counting_thread = 0; }
};

using kittest::VideoType;

// A sample of BYTES bytes of pixels placed right before a no-access page, optionally carrying a
// new media type.
class PageSample final : public kittest::FakeSample {
 public:
  PageSample(LONG bytes, unsigned char fill, const AM_MEDIA_TYPE* type,
             const unsigned char* content = nullptr)
      : bytes_(bytes), type_(type) {
    const SIZE_T pages = (static_cast<SIZE_T>(bytes) + 4095) / 4096 + 1;
    base_ = static_cast<unsigned char*>(VirtualAlloc(nullptr, pages * 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    VirtualProtect(base_ + (pages - 1) * 4096, 4096, PAGE_NOACCESS, &old);
    data_ = base_ + (pages - 1) * 4096 - bytes;
    std::memset(data_, fill, static_cast<size_t>(bytes));
    if (content != nullptr) std::memcpy(data_, content, static_cast<size_t>(bytes));
  }
  ~PageSample() override { VirtualFree(base_, 0, MEM_RELEASE); }
  STDMETHODIMP GetPointer(BYTE** p) override {
    *p = data_;
    return S_OK;
  }
  STDMETHODIMP_(LONG) GetSize() override { return bytes_; }
  STDMETHODIMP_(LONG) GetActualDataLength() override { return bytes_; }
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** mt) override {
    *mt = nullptr;
    if (type_ == nullptr) return S_FALSE;
    *mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    **mt = *type_;
    (*mt)->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(type_->cbFormat));
    std::memcpy((*mt)->pbFormat, type_->pbFormat, type_->cbFormat);
    return S_OK;
  }

 private:
  LONG bytes_;
  const AM_MEDIA_TYPE* type_;
  unsigned char* base_;
  unsigned char* data_;
};

// A movie record, its Video object and a running texture renderer connected with TYPE, fed
// samples by hand.
class Feed {
 public:
  explicit Feed(const AM_MEDIA_TYPE& type) {
    CoInitialize(nullptr);
    record = new MovieRecord;
    record->graph = new MovieGraph;
    video = rnitest_newObject(32);
    field(kVideoRecordField) = rni::recordToField(record);
    record->objectHandle = GCNewHandle(video);
    HRESULT created = E_FAIL;
    renderer = new CTextureRenderer(nullptr, &created, OnMovieFrame, record);
    renderer->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter));
    record->graph->renderer = renderer;
    filter->FindPin(L"In", &pin);
    pin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input));
    upstream = new kittest::FakeUpstreamPin();
    upstream->AddRef();
    connected = pin->ReceiveConnection(upstream, &type);
    filter->Run(0);
  }
  ~Feed() {
    filter->Stop();
    ReleaseMovieGraph(record);
    pin->Disconnect();
    input->Release();
    pin->Release();
    filter->Release();
    upstream->Release();
    MovieFinalize(video);
  }
  HRESULT Push(LONG bytes, unsigned char fill, const AM_MEDIA_TYPE* type = nullptr,
               const unsigned char* content = nullptr) {
    auto* sample = new PageSample(bytes, fill, type, content);
    sample->AddRef();
    const HRESULT hr = input->Receive(sample);
    sample->Release();
    return hr;
  }
  int32_t& field(int position) {
    return *reinterpret_cast<int32_t*>(reinterpret_cast<char*>(video) + position);
  }

  MovieRecord* record;
  RniObject* video;
  CTextureRenderer* renderer;
  IBaseFilter* filter = nullptr;
  IPin* pin = nullptr;
  IMemInputPin* input = nullptr;
  kittest::FakeUpstreamPin* upstream;
  HRESULT connected;
};

TEST(MoviePlayer, ASampleShorterThanItsTypeIsNeverReadPast) {
  // 64 x 48 needs 9,216 bytes; these samples hold less and end where an inaccessible page begins.
  VideoType type = VideoType::Rgb24(64, 48);
  Feed feed(type.mt);
  ASSERT_EQ(feed.connected, S_OK);
  for (LONG bytes : {4608L, 9215L, 1L}) {
    EXPECT_EQ(feed.Push(bytes, 7), S_OK) << bytes;
    EXPECT_EQ(feed.record->frame, nullptr) << "a short sample is skipped";
    EXPECT_EQ(feed.field(kVideoFrameReadyField), 0);
  }
  // A whole frame still arrives, and a new type in a buffer sized for the old one is skipped.
  EXPECT_EQ(feed.Push(9216, 8), S_OK);
  ASSERT_NE(feed.record->frame, nullptr);
  EXPECT_EQ(feed.field(kVideoFrameReadyField), 1);
  feed.field(kVideoFrameReadyField) = 0;
  VideoType larger = VideoType::Rgb24(128, 96);
  EXPECT_EQ(feed.Push(9216, 9, &larger.mt), S_OK);
  EXPECT_EQ(feed.field(kVideoFrameReadyField), 0);
  EXPECT_EQ(feed.record->frameWidth, 64);
  EXPECT_EQ(feed.record->frame[9215], 8);
}

TEST(MoviePlayer, TopDownAndBottomUpFramesBothReachJavaUpright) {
  // The same 2 x 2 picture, top row (7,8,9) (10,11,12), bottom row (1,2,3) (4,5,6), stored in
  // either row order; padding bytes 0xEE. Java gets the top row first either way, also when the
  // array holds only one row.
  const unsigned char bottom_up[16] = {1, 2, 3, 4, 5, 6, 0xEE, 0xEE, 7, 8, 9, 10, 11, 12, 0xEE, 0xEE};
  const unsigned char top_down[16] = {7, 8, 9, 10, 11, 12, 0xEE, 0xEE, 1, 2, 3, 4, 5, 6, 0xEE, 0xEE};
  const uint32_t upright[4] = {0xFF090807u, 0xFF0C0B0Au, 0xFF030201u, 0xFF060504u};
  const struct {
    const char* what;
    LONG height;
    const unsigned char* frame;
  } cases[] = {{"bottom-up", 2, bottom_up}, {"top-down", -2, top_down}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VideoType type = VideoType::Rgb24(2, c.height);
    Feed feed(type.mt);
    ASSERT_EQ(feed.connected, S_OK);
    ASSERT_EQ(feed.Push(16, 0, nullptr, c.frame), S_OK);
    RniIntArray* whole = rnitest_newIntArray(4);
    MovieGetFrameData(feed.video, whole);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(static_cast<uint32_t>(whole->elements[i]), upright[i]) << i;
    RniIntArray* oneRow = rnitest_newIntArray(3);
    oneRow->elements[2] = 99;
    MovieGetFrameData(feed.video, oneRow);
    EXPECT_EQ(static_cast<uint32_t>(oneRow->elements[0]), upright[0]);
    EXPECT_EQ(static_cast<uint32_t>(oneRow->elements[1]), upright[1]);
    EXPECT_EQ(oneRow->elements[2], 99);
  }
  // A stream that changes from top-down to bottom-up (a sample carrying the new type) follows it.
  VideoType down = VideoType::Rgb24(2, -2), up = VideoType::Rgb24(2, 2);
  Feed feed(down.mt);
  ASSERT_EQ(feed.Push(16, 0, nullptr, top_down), S_OK);
  ASSERT_EQ(feed.Push(16, 0, &up.mt, bottom_up), S_OK);
  RniIntArray* pixels = rnitest_newIntArray(4);
  MovieGetFrameData(feed.video, pixels);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(static_cast<uint32_t>(pixels->elements[i]), upright[i]) << i;
}

TEST(MoviePlayer, InitThatRunsOutOfMemoryKeepsNothing) {
  // The first nInit makes the movie record, then its graph record; either may fail. (A null path
  // builds nothing further.) The native runs guarded: an exception counts as its 0.
  for (int failAt : {1, 2}) {
    RniObject* video = rnitest_newObject(32);
    long live = -1;
    {
      CountedAllocations counted(failAt);
      try {
        EXPECT_EQ(MovieInit(video, nullptr), 0);
      } catch (const std::bad_alloc&) {
      }
      live = g_live;
    }
    EXPECT_EQ(live, 0) << "allocation " << failAt << " failed: a record was left behind";
    EXPECT_EQ(*reinterpret_cast<int32_t*>(reinterpret_cast<char*>(video) + kVideoRecordField), 0);
  }
}

TEST(MoviePlayer, FrameBufferFollowsAMediaTypeChange) {
  CoInitialize(nullptr);
  auto* record = new MovieRecord;
  record->graph = new MovieGraph;
  RniObject* video = rnitest_newObject(32);
  *reinterpret_cast<int32_t*>(reinterpret_cast<char*>(video) + kVideoRecordField) =
      rni::recordToField(record);

  HRESULT created = E_FAIL;
  auto* renderer = new CTextureRenderer(nullptr, &created, OnMovieFrame, record);
  ASSERT_EQ(created, S_OK);
  IBaseFilter* filter = nullptr;
  ASSERT_EQ(renderer->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter)), S_OK);
  record->graph->renderer = renderer;
  IPin* pin = nullptr;
  ASSERT_EQ(filter->FindPin(L"In", &pin), S_OK);
  IMemInputPin* input = nullptr;
  ASSERT_EQ(pin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input)), S_OK);
  auto* upstream = new kittest::FakeUpstreamPin();
  upstream->AddRef();
  VideoType first = VideoType::Rgb24(64, 48), smaller = VideoType::Rgb24(30, 20),
            larger = VideoType::Rgb24(128, 96);
  ASSERT_EQ(pin->ReceiveConnection(upstream, &first.mt), S_OK);
  ASSERT_EQ(filter->Run(0), S_OK);

  const struct {
    const AM_MEDIA_TYPE* type;
    LONG bytes;
    int width, height, pitch;
  } frames[] = {{nullptr, 192 * 48, 64, 48, 192},
                {&smaller.mt, 92 * 20, 30, 20, 92},
                {&larger.mt, 384 * 96, 128, 96, 384},
                {nullptr, 384 * 96, 128, 96, 384}};
  unsigned char fill = 1;
  for (const auto& f : frames) {
    PageSample* sample = new PageSample(f.bytes, fill, f.type);
    sample->AddRef();
    EXPECT_EQ(input->Receive(sample), S_OK);
    sample->Release();
    EXPECT_EQ(record->frameSize, f.bytes);
    EXPECT_EQ(record->frameWidth, f.width);
    EXPECT_EQ(record->frameHeight, f.height);
    EXPECT_EQ(record->framePitch, f.pitch);
    ASSERT_NE(record->frame, nullptr);
    EXPECT_EQ(record->frame[f.bytes - 1], fill);
    ++fill;
  }

  // An array sized for the first movie's geometry gets the whole rows of the stored frame it holds.
  // 3100 ints hold 24 whole rows of 128 pixels; the last 28 stay as they were.
  RniIntArray* pixels = rnitest_newIntArray(3100);
  pixels->elements[24 * 128] = 99;
  MovieGetFrameData(video, pixels);
  EXPECT_EQ(static_cast<uint32_t>(pixels->elements[0]), 0xFF040404u);
  EXPECT_EQ(static_cast<uint32_t>(pixels->elements[24 * 128 - 1]), 0xFF040404u);
  EXPECT_EQ(pixels->elements[24 * 128], 99);

  filter->Stop();
  ReleaseMovieGraph(record);  // no graph: stops nothing, drops the renderer pointer
  pin->Disconnect();
  input->Release();
  pin->Release();
  filter->Release();
  upstream->Release();
  MovieFinalize(video);
  EXPECT_EQ(record->frame, nullptr);
}

// A graph position whose seek faults (it writes to a reserved, inaccessible page); its reference
// count is not kept.
class FaultingPosition final : public IMediaPosition {
 public:
  FaultingPosition()
      : page_(static_cast<volatile int*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS))) {}
  ~FaultingPosition() { VirtualFree(const_cast<int*>(page_), 0, MEM_RELEASE); }
  STDMETHODIMP QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP get_Duration(REFTIME*) override { return E_NOTIMPL; }
  STDMETHODIMP put_CurrentPosition(REFTIME) override {
    *page_ = 1;
    return S_OK;
  }
  STDMETHODIMP get_CurrentPosition(REFTIME*) override { return E_NOTIMPL; }
  STDMETHODIMP get_StopTime(REFTIME*) override { return E_NOTIMPL; }
  STDMETHODIMP put_StopTime(REFTIME) override { return E_NOTIMPL; }
  STDMETHODIMP get_PrerollTime(REFTIME*) override { return E_NOTIMPL; }
  STDMETHODIMP put_PrerollTime(REFTIME) override { return E_NOTIMPL; }
  STDMETHODIMP put_Rate(double) override { return E_NOTIMPL; }
  STDMETHODIMP get_Rate(double*) override { return E_NOTIMPL; }
  STDMETHODIMP CanSeekForward(LONG*) override { return E_NOTIMPL; }
  STDMETHODIMP CanSeekBackward(LONG*) override { return E_NOTIMPL; }

 private:
  volatile int* page_;
};

DWORD WINAPI ShutDownThread(void* video) {
  return static_cast<DWORD>(MovieShutDown(static_cast<RniObject*>(video)));
}

TEST(MoviePlayer, AFaultCaughtInsideAGraphCallLeavesTheGraphFreeForShutdown) {
  auto* record = new MovieRecord;
  record->graph = new MovieGraph;
  RniObject* video = rnitest_newObject(32);
  *reinterpret_cast<int32_t*>(reinterpret_cast<char*>(video) + kVideoRecordField) =
      rni::recordToField(record);
  FaultingPosition position;
  record->graph->mediaPosition = vkit::ComPtr<IMediaPosition>(&position);

  const long before = guard::faultsCaught();
  gvortelle_video_Video_nSetCurrentPosition(video, 1.0);
  EXPECT_EQ(guard::faultsCaught() - before, 1);

  // The seek held the graph lock when it faulted; a shutdown on another thread still gets it.
  HANDLE shutDown = CreateThread(nullptr, 0, ShutDownThread, video, 0, nullptr);
  ASSERT_NE(shutDown, nullptr);
  ASSERT_EQ(WaitForSingleObject(shutDown, 5000), WAIT_OBJECT_0) << "shutdown waits for a lock left held";
  DWORD answer = 0;
  GetExitCodeThread(shutDown, &answer);
  EXPECT_EQ(answer, 1u);
  CloseHandle(shutDown);
  record->graph->mediaPosition.Reset();
}

}  // namespace

namespace {

std::wstring testMovie(const char* name) {
  const char* dir = std::getenv("ORVANE_TEST_MOVIES");
  std::wstring path = L"Z:";
  for (const char* c = dir != nullptr ? dir : "/tmp"; *c != 0; ++c) path.push_back(*c == '/' ? L'\\' : *c);
  path += L'\\';
  for (const char* c = name; *c != 0; ++c) path.push_back(static_cast<wchar_t>(*c));
  return path;
}

// One movie graph built and released; REFUSE: the renderer's allocator is not created (its
// input pin then offers none, and the pin upstream makes its own). Returns the handles it left.
long buildAndRelease(const std::wstring& path, bool refuse) {
  const long handles = winbench::HandleCount();
  const long alive = vkit::LiveObjects();
  MovieGraph graph;
  MovieRecord record;
  record.graph = &graph;
  fault::disarm();
  if (refuse) fault::failCall("ole32.dll!CoCreateInstance(MemoryAllocator)", 1);
  EXPECT_EQ(BuildMovieGraph(&graph, path.c_str(), OnMovieFrame, &record), S_OK);
  EXPECT_EQ(fault::fired().size(), refuse ? 1u : 0u);
  fault::disarm();
  IGraphBuilder* builder = graph.graphBuilder.Get();
  if (builder == nullptr) return 0;
  builder->AddRef();
  ReleaseMovieGraph(&record);
  // Ours was the graph's last reference: the graph and every filter in it are gone with it.
  EXPECT_EQ(builder->Release(), 0u);
  for (int i = 0; i < 50 && vkit::LiveObjects() != alive; ++i) Sleep(20);
  EXPECT_EQ(vkit::LiveObjects(), alive) << "an object of the kit outlived its graph";
  Sleep(300);
  return winbench::HandleCount() - handles;
}

// The same movie in a graph of the platform's own filters only: its source connected by the
// graph to its video renderer (the graph puts its splitter between them, as it does for ours).
// Returns the handles it left.
long platformGraphAndRelease(const std::wstring& path) {
  const long handles = winbench::HandleCount();
  {
    vkit::ComPtr<IGraphBuilder> graph;
    EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               reinterpret_cast<void**>(graph.ReleaseAndGetAddressOf())),
              S_OK);
    if (!graph) return 0;
    vkit::ComPtr<IBaseFilter> source, sink;
    EXPECT_EQ(graph->AddSourceFilter(path.c_str(), L"SOURCE", source.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(CoCreateInstance(CLSID_VideoRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(sink.ReleaseAndGetAddressOf())),
              S_OK);
    if (!source || !sink) return 0;
    EXPECT_EQ(graph->AddFilter(sink.Get(), L"RENDERER"), S_OK);
    vkit::ComPtr<IPin> out, in;
    EXPECT_EQ(source->FindPin(L"Output", out.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(sink->FindPin(L"In", in.ReleaseAndGetAddressOf()), S_OK);
    if (out && in) {
      EXPECT_EQ(graph->Connect(out.Get(), in.Get()), S_OK);
    }
  }
  Sleep(300);
  return winbench::HandleCount() - handles;
}

}  // namespace

// A graph whose renderer has no allocator of its own (the pin upstream then makes one) is
// released whole on our side: we hold the graph's last reference and drop it, and no filter, pin
// or enumerator of ours outlives it. The handles the process keeps afterwards are printed beside
// those of plain graphs and of a graph of the platform's own filters; only our side is asserted.
// (Under Wine 10 every such movie graph keeps about 35 handles, the platform's own filters alike,
// and on the i686 build about 69 when the renderer offers no allocator.)
TEST(MoviePlayer, AGraphWhoseRendererHasNoAllocatorIsReleasedWhole) {
  CoInitialize(nullptr);
  const std::wstring path = testMovie("raw.avi");
  ASSERT_GT(fault::attach(GetModuleHandleA(nullptr), {"ole32.dll!CoCreateInstance"}), 0);
  buildAndRelease(path, false);  // what the platform makes once per process
  platformGraphAndRelease(path);
  long platform = 0, plain = 0, refused = 0;
  for (int i = 0; i < 3; ++i) platform += platformGraphAndRelease(path);
  for (int i = 0; i < 3; ++i) plain += buildAndRelease(path, false);
  for (int i = 0; i < 3; ++i) refused += buildAndRelease(path, true);
  fault::detachAll();
  std::printf("handles left by 3 graphs: %ld of the platform's filters only, %ld with our renderer, %ld with our "
              "renderer offering no allocator\n",
              platform, plain, refused);
}
