// The filter kit against the DirectShow contracts, Wine-conformance style: exact HRESULTs and
// reference counts, a table per interface. Streaming runs with the system's memory allocator and
// reference clock and a recording stand-in for the graph.
#include <gtest/gtest.h>

#include <dshow.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <new>
#include <thread>

#include "com_ptr.h"
#include "kit_fakes.h"
#include "native_guard.h"
#include "texture_renderer.h"

using kittest::BrokenSample;
using kittest::FakeGraph;
using kittest::FakeUpstreamPin;
using kittest::ObservedRenderer;
using kittest::RefCount;
using kittest::VideoType;
using vkit::ComPtr;

// Allocations with operator new fail on a thread while a FailingAllocations lives on it. Memory
// comes from malloc, as the standard library's own operator new takes it (its delete frees it).
namespace {
// Holds the id of the one thread whose allocations fail, with 0 standing for none. It is atomic
// because operator new runs on each thread of the program, the background threads of the tests
// included.
std::atomic<DWORD> g_failing_thread{0};
}  // namespace

// This replaces the global operator new for the test program, and the default array form goes
// through it as well. Checking for 0 first keeps the ordinary path to one atomic read, without
// asking for the thread id.
void* operator new(std::size_t size) {
  if (g_failing_thread != 0 && g_failing_thread == GetCurrentThreadId()) throw std::bad_alloc();
  // malloc may answer null for a size of 0, which would look like a failure here, so an empty
  // request takes one byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

namespace {

// The guard does not nest: there is a single slot, and the destructor clears it, so an inner guard
// that ends would let the outer scope allocate again. Keep its scope as narrow as the call under
// test, since anything else this thread allocates meanwhile throws too.
struct FailingAllocations {
  FailingAllocations() { g_failing_thread = GetCurrentThreadId(); }
  ~FailingAllocations() { g_failing_thread = 0; }
};

// Asks an object for an interface and hands the new reference to the returned ComPtr, so callers
// release nothing by hand. The interface id comes from T unless given. A refused query is recorded
// as a failure but does not end the test, because a function that returns a value cannot use
// ASSERT.
template <class T>
ComPtr<T> Query(IUnknown* u, REFIID iid = __uuidof(T)) {
  ComPtr<T> out;
  EXPECT_EQ(u->QueryInterface(iid, reinterpret_cast<void**>(out.ReleaseAndGetAddressOf())), S_OK);
  return out;
}

// The steady clock is used so that a change of the system's time during a test cannot bend the
// measured waits.
double SecondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ---- COM object base ----------------------------------------------------------------------------

TEST(ComObject, CreatorTakesFirstReferenceAndLastReleaseDeletes) {
  bool destroyed = false;
  HRESULT result = E_FAIL;
  // The new object starts with a count of 0 and no owner; the first successful QueryInterface
  // takes it to 1. The flag lives on the test's stack, so it can still be read after the object is
  // gone.
  auto* renderer = new ObservedRenderer(nullptr, &destroyed, nullptr, nullptr, &result);
  EXPECT_EQ(result, S_OK);
  IBaseFilter* filter = nullptr;
  ASSERT_EQ(renderer->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter)), S_OK);
  EXPECT_EQ(RefCount(filter), 1u);
  EXPECT_EQ(filter->AddRef(), 2u);
  EXPECT_EQ(filter->Release(), 1u);
  EXPECT_FALSE(destroyed);
  // This takes the count from 1 to 0, which deletes the renderer. From here the pointer is dead,
  // and only the flag may be looked at.
  EXPECT_EQ(filter->Release(), 0u);
  EXPECT_TRUE(destroyed);
}

TEST(ComObject, InterfacesOfTheRenderer) {
  bool destroyed = false;
  auto* renderer = new ObservedRenderer(nullptr, &destroyed);
  ComPtr<IBaseFilter> filter = Query<IBaseFilter>(static_cast<IBaseFilter*>(renderer));
  // COM requires that a query for IUnknown give the same pointer whichever interface of the object
  // is asked. This one is kept to compare with, and it holds the second reference of the counts
  // below.
  ComPtr<IUnknown> identity = Query<IUnknown>(filter.Get());
  struct Case {
    const IID* iid;
    HRESULT expected;
  } cases[] = {
      {&IID_IUnknown, S_OK},          {&IID_IPersist, S_OK},
      {&IID_IMediaFilter, S_OK},      {&IID_IBaseFilter, S_OK},
      {&IID_IMediaSeeking, S_OK},     {&IID_IMediaPosition, S_OK},
      {&IID_IAMFilterMiscFlags, S_OK}, {&IID_IPin, E_NOINTERFACE},
      {&IID_IMemInputPin, E_NOINTERFACE}, {&IID_IReferenceClock, E_NOINTERFACE},
      {&IID_IVideoWindow, E_NOINTERFACE}, {&IID_IBasicVideo, E_NOINTERFACE},
      {&IID_IQualityControl, E_NOINTERFACE}, {&IID_IPersistStream, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    // The pointer starts as a non-null junk value, so a refusal that forgets to clear the caller's
    // pointer is noticed. COM requires null along with E_NOINTERFACE.
    IUnknown* out = reinterpret_cast<IUnknown*>(1);
    HRESULT hr = filter->QueryInterface(*c.iid, reinterpret_cast<void**>(&out));
    EXPECT_EQ(hr, c.expected);
    if (hr == S_OK) {
      EXPECT_EQ(RefCount(filter.Get()), 3u);  // filter, identity, out
      ComPtr<IUnknown> same = Query<IUnknown>(out);
      EXPECT_EQ(same.Get(), identity.Get());
      same.Reset();
      out->Release();
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  // Only `filter` and `identity` are left: granted queries were released and refused ones must not
  // have added a reference.
  EXPECT_EQ(RefCount(filter.Get()), 2u);
  ComPtr<IAMFilterMiscFlags> flags = Query<IAMFilterMiscFlags>(filter.Get());
  EXPECT_EQ(flags->GetMiscFlags(), static_cast<ULONG>(AM_FILTER_MISC_FLAGS_IS_RENDERER));
  EXPECT_EQ(filter->QueryInterface(IID_IBaseFilter, nullptr), E_POINTER);
}

// An aggregating object: keeps the inner object's own IUnknown and hands out its interfaces.
class Outer final : public IUnknown {
 public:
  // IUnknown is answered by the outer object itself, which gives the aggregate one identity; the
  // rest is asked of the inner object's own IUnknown. `inner` has to be set before the first query
  // for another interface, as it is null until then.
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown)) {
      *out = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return inner->QueryInterface(riid, out);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  // Reaching 0 deletes nothing, because the object lives on the test's stack. The count is there
  // to be compared.
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  // Starts at 1 for the test's own hold, so each expected value below is 1 plus the interfaces
  // currently handed out on the outer object.
  ULONG refs = 1;
  IUnknown* inner = nullptr;
};

TEST(ComObject, AggregatedPublicFaceDelegatesToTheOuterObject) {
  Outer outer;
  bool destroyed = false;
  auto* renderer = new ObservedRenderer(&outer, &destroyed);
  IUnknown* inner = renderer->NonDelegatingUnknown();
  // NonDelegatingUnknown returns the pointer without counting it, hence 1 and not 2 after this
  // AddRef.
  EXPECT_EQ(inner->AddRef(), 1u);  // the outer object's reference to its inner part
  outer.inner = inner;

  // The inner IUnknown answers itself for IUnknown, counted on the inner object.
  IUnknown* unk = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
  EXPECT_EQ(unk, inner);
  EXPECT_EQ(outer.refs, 1u);
  EXPECT_EQ(unk->Release(), 1u);

  // Other interfaces are counted on the outer object, and their IUnknown is the outer one.
  IBaseFilter* filter = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter)), S_OK);
  EXPECT_EQ(outer.refs, 2u);
  EXPECT_EQ(filter->AddRef(), 3u);
  EXPECT_EQ(filter->Release(), 2u);
  // The filter's IUnknown must be the outer object, or a client could tell the two parts apart.
  // The count goes to 3: the initial 1, `filter`, and this result.
  ASSERT_EQ(filter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
  EXPECT_EQ(unk, static_cast<IUnknown*>(&outer));
  EXPECT_EQ(outer.refs, 3u);
  unk->Release();
  IMediaSeeking* seeking = nullptr;
  ASSERT_EQ(filter->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)), S_OK);
  EXPECT_EQ(outer.refs, 3u);
  seeking->Release();

  // A pin counts on its filter's public face, so on the outer object too.
  IPin* pin = nullptr;
  ASSERT_EQ(filter->FindPin(L"In", &pin), S_OK);
  // The pin takes the outer count from 2 to 3, while the inner object's own count stays at the
  // single reference taken at the top.
  EXPECT_EQ(outer.refs, 3u);
  pin->Release();
  filter->Release();
  EXPECT_EQ(outer.refs, 1u);

  // With the public interfaces released the renderer still lives, since its life hangs on the
  // inner count alone. The outer object's release of `inner` takes that from 1 to 0 and deletes
  // it.
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(inner->Release(), 0u);
  EXPECT_TRUE(destroyed);
}

// ---- IBaseFilter --------------------------------------------------------------------------------

class Filter : public ::testing::Test {
 protected:
  // After this `filter` holds the only reference. `renderer` is a plain pointer for reading public
  // fields and is valid just as long as `filter` is.
  void SetUp() override {
    auto* r = new ObservedRenderer(nullptr, &destroyed, nullptr, nullptr);
    renderer = r;
    filter = Query<IBaseFilter>(static_cast<IBaseFilter*>(r));
  }
  void TearDown() override {
    // Dropping the last reference here makes each test of the fixture a leak check as well: a
    // reference a test body forgot to release keeps the renderer alive, and the flag stays false.
    filter.Reset();
    EXPECT_TRUE(destroyed);
  }
  // Declared ahead of `filter` so that it is destroyed after it; the renderer writes the flag when
  // it goes.
  bool destroyed = false;
  CTextureRenderer* renderer = nullptr;
  ComPtr<IBaseFilter> filter;
};

TEST_F(Filter, IdentityAndInfo) {
  CLSID clsid{};
  EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
  EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_TextureRenderer));
  // The value is spelled out besides the named constant, so that a change to the constant itself
  // makes the test fail.
  const CLSID expected = {0x71771540, 0x2017, 0x11CF, {0xAE, 0x26, 0x00, 0x20, 0xAF, 0xD7, 0x97, 0x67}};
  EXPECT_TRUE(IsEqualCLSID(clsid, expected));
  EXPECT_EQ(filter->GetClassID(nullptr), E_POINTER);

  LPWSTR vendor = reinterpret_cast<LPWSTR>(1);
  EXPECT_EQ(filter->QueryVendorInfo(&vendor), E_NOTIMPL);

  FILTER_INFO info;
  ASSERT_EQ(filter->QueryFilterInfo(&info), S_OK);
  EXPECT_STREQ(info.achName, L"");
  EXPECT_EQ(info.pGraph, nullptr);
  EXPECT_EQ(filter->QueryFilterInfo(nullptr), E_POINTER);
}

TEST_F(Filter, JoinFilterGraphKeepsNoCountedReferenceToTheGraph) {
  ComPtr<FakeGraph> graph;
  // Attach takes over a reference without adding one, and a new fake starts at 0, so the AddRef
  // that follows supplies the reference the ComPtr will release.
  graph.Attach(new FakeGraph());
  graph->AddRef();
  IFilterGraph* fg = static_cast<IFilterGraph*>(graph.Get());
  EXPECT_EQ(filter->JoinFilterGraph(fg, L"TEXTURERENDERER"), S_OK);
  // The graph holds references to its filters. A counted reference back would form a cycle in
  // which neither is ever freed, so the filter keeps a plain pointer and the count stays at the
  // test's 1.
  EXPECT_EQ(RefCount(fg), 1u);

  FILTER_INFO info;
  ASSERT_EQ(filter->QueryFilterInfo(&info), S_OK);
  EXPECT_STREQ(info.achName, L"TEXTURERENDERER");
  EXPECT_EQ(info.pGraph, fg);
  EXPECT_EQ(RefCount(fg), 2u);  // QueryFilterInfo hands out a reference
  info.pGraph->Release();

  // Removal from the graph forgets graph and name.
  EXPECT_EQ(filter->JoinFilterGraph(nullptr, nullptr), S_OK);
  ASSERT_EQ(filter->QueryFilterInfo(&info), S_OK);
  EXPECT_STREQ(info.achName, L"");
  EXPECT_EQ(info.pGraph, nullptr);
  EXPECT_EQ(RefCount(fg), 1u);
}

TEST_F(Filter, AnAllocationFailureInsideAMethodAnswersOutOfMemory) {
  // The name copy fails: the method answers instead of throwing through its caller's frames,
  // and the filter stays usable.
  ComPtr<FakeGraph> graph;
  graph.Attach(new FakeGraph());
  graph->AddRef();
  IFilterGraph* fg = static_cast<IFilterGraph*>(graph.Get());
  {
    FailingAllocations failing;
    // The call has to turn the exception into a result, because callers across a COM interface
    // cannot be expected to catch C++ exceptions. The same call repeated outside the guard must
    // then succeed, which it could not do if the failed one had left the filter's lock held.
    EXPECT_EQ(filter->JoinFilterGraph(fg, L"TEXTURERENDERER"), E_OUTOFMEMORY);
  }
  EXPECT_EQ(filter->JoinFilterGraph(fg, L"TEXTURERENDERER"), S_OK);
  FILTER_INFO info;
  ASSERT_EQ(filter->QueryFilterInfo(&info), S_OK);
  EXPECT_STREQ(info.achName, L"TEXTURERENDERER");
  info.pGraph->Release();
  EXPECT_EQ(filter->JoinFilterGraph(nullptr, nullptr), S_OK);
}

TEST_F(Filter, JoinsTheSystemFilterGraph) {
  ComPtr<IGraphBuilder> graph;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                             reinterpret_cast<void**>(graph.ReleaseAndGetAddressOf())),
            S_OK);
  // The system graph's count is measured rather than assumed, and compared with its value after
  // AddFilter: joining a real graph must not add a reference either.
  const ULONG graph_refs = RefCount(graph.Get());
  EXPECT_EQ(graph->AddFilter(filter.Get(), L"TEXTURERENDERER"), S_OK);
  EXPECT_EQ(RefCount(graph.Get()), graph_refs);
  FILTER_INFO info;
  ASSERT_EQ(filter->QueryFilterInfo(&info), S_OK);
  EXPECT_STREQ(info.achName, L"TEXTURERENDERER");
  EXPECT_EQ(info.pGraph, static_cast<IFilterGraph*>(graph.Get()));
  info.pGraph->Release();
  // Makes the graph let go of its reference to the filter; otherwise the filter would outlive the
  // reset in TearDown for as long as the graph lives.
  EXPECT_EQ(graph->RemoveFilter(filter.Get()), S_OK);
}

TEST_F(Filter, FindPinAndEnumPins) {
  IPin* pin = reinterpret_cast<IPin*>(1);
  EXPECT_EQ(filter->FindPin(L"Out", &pin), VFW_E_NOT_FOUND);
  EXPECT_EQ(pin, nullptr);
  // Pin ids are compared with case, so "in" does not find the pin "In".
  EXPECT_EQ(filter->FindPin(L"in", &pin), VFW_E_NOT_FOUND);
  EXPECT_EQ(filter->FindPin(L"In", nullptr), E_POINTER);
  ASSERT_EQ(filter->FindPin(L"In", &pin), S_OK);
  EXPECT_EQ(RefCount(filter.Get()), 2u);  // a pin counts on its filter
  ComPtr<IPin> in;
  in.Attach(pin);

  ComPtr<IEnumPins> pins;
  ASSERT_EQ(filter->EnumPins(pins.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(RefCount(filter.Get()), 3u);  // the enumerator holds the filter
  IPin* got[2] = {};
  // A value no call here could produce, which shows that Next writes the count.
  ULONG fetched = 99;
  EXPECT_EQ(pins->Next(1, got, &fetched), S_OK);
  EXPECT_EQ(fetched, 1u);
  EXPECT_EQ(got[0], in.Get());
  got[0]->Release();
  EXPECT_EQ(pins->Next(1, got, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  // Without a place for the count the caller could not learn how many of two pins it got, so null
  // is refused. It is allowed when one pin is asked for, as the clone's Next below does.
  EXPECT_EQ(pins->Next(2, got, nullptr), E_POINTER);
  EXPECT_EQ(pins->Reset(), S_OK);
  // Two are asked for and one exists: the answer is S_FALSE with a count of 1. The pin delivered
  // with that S_FALSE carries a reference like any other and has to be released.
  EXPECT_EQ(pins->Next(2, got, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 1u);
  got[0]->Release();
  EXPECT_EQ(pins->Reset(), S_OK);
  EXPECT_EQ(pins->Skip(1), S_OK);
  EXPECT_EQ(pins->Skip(1), S_FALSE);
  EXPECT_EQ(pins->Reset(), S_OK);
  ComPtr<IEnumPins> clone;
  // The clone is taken with the enumerator at the start, so its first Next delivers the pin. It
  // moves independently of the enumerator it came from.
  ASSERT_EQ(pins->Clone(clone.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(clone->Next(1, got, nullptr), S_OK);
  got[0]->Release();
  EXPECT_EQ(pins->Skip(2), S_FALSE);
  pins.Reset();
  clone.Reset();
  // Both enumerators have given back their hold on the filter. What remains is the fixture's
  // reference and the one through `in`.
  EXPECT_EQ(RefCount(filter.Get()), 2u);
}

TEST_F(Filter, SyncSourceIsCounted) {
  ComPtr<IReferenceClock> clock;
  ASSERT_EQ(CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_IReferenceClock,
                             reinterpret_cast<void**>(clock.ReleaseAndGetAddressOf())),
            S_OK);
  IReferenceClock* got = reinterpret_cast<IReferenceClock*>(1);
  EXPECT_EQ(filter->GetSyncSource(&got), S_OK);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(filter->SetSyncSource(clock.Get()), S_OK);
  // One reference is the test's and one the filter's. GetSyncSource then hands out a third, which
  // its caller must release.
  EXPECT_EQ(RefCount(clock.Get()), 2u);
  EXPECT_EQ(filter->GetSyncSource(&got), S_OK);
  EXPECT_EQ(got, clock.Get());
  EXPECT_EQ(RefCount(clock.Get()), 3u);
  got->Release();
  EXPECT_EQ(filter->GetSyncSource(nullptr), E_POINTER);
  EXPECT_EQ(filter->SetSyncSource(nullptr), S_OK);
  EXPECT_EQ(RefCount(clock.Get()), 1u);
}

// A reference clock whose last Release blocks for a while, as Wine 8's system clock can block for
// ever; meanwhile another thread asks the filter for its state, which needs the filter's lock.
class BlockingClock final : public IReferenceClock {
 public:
  // The filter is kept uncounted and must outlive the clock. The count starts at 0, so the
  // reference SetSyncSource takes is the only one, and replacing the clock is its last release.
  explicit BlockingClock(IBaseFilter* filter) : filter_(filter) {}
  ~BlockingClock() {
    // When the filter did hold its lock through Release, the asking thread gets its answer only
    // after that lock is freed. Joining here keeps it from touching a destroyed clock, and a
    // std::thread destroyed while joinable ends the process.
    if (asker_.joinable()) asker_.join();
  }
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IReferenceClock)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<IReferenceClock*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = --refs_;
    if (left == 0) {
      // The question comes from a second thread because the thread inside Release might own the
      // filter's lock and so pass it where another would be stuck. The count may reach 0 only once
      // per clock, since assigning to a joinable std::thread ends the process.
      asker_ = std::thread([this] {
        FILTER_STATE state;
        filter_->GetState(0, &state);
        answered_ = true;
      });
      // The wait ends after one second whether or not the answer came, so a filter that releases
      // its clock under its lock gives a failed check instead of a deadlock.
      const ULONGLONG until = GetTickCount64() + 1000;
      while (!answered_ && GetTickCount64() < until) Sleep(5);
      filterAnsweredDuringRelease = answered_.load();
      lastReleased = true;
    }
    // The clock does not delete itself at 0: it lives on the test's stack, and the test reads its
    // fields after the last release.
    return left;
  }
  STDMETHODIMP GetTime(REFERENCE_TIME* time) override {
    *time = 0;
    return S_OK;
  }
  STDMETHODIMP AdviseTime(REFERENCE_TIME, REFERENCE_TIME, HEVENT, DWORD_PTR*) override { return E_NOTIMPL; }
  STDMETHODIMP AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE, DWORD_PTR*) override { return E_NOTIMPL; }
  STDMETHODIMP Unadvise(DWORD_PTR) override { return E_NOTIMPL; }

  bool lastReleased = false;
  bool filterAnsweredDuringRelease = false;

 private:
  IBaseFilter* filter_;
  std::atomic<ULONG> refs_{0};
  std::atomic<bool> answered_{false};
  std::thread asker_;
};

TEST_F(Filter, TheClockThatGoesIsReleasedOutsideTheFiltersLock) {
  ComPtr<IReferenceClock> next;
  ASSERT_EQ(CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_IReferenceClock,
                             reinterpret_cast<void**>(next.ReleaseAndGetAddressOf())),
            S_OK);
  // Removing the clock and swapping it for another are both ways for the old one to go, and each
  // must release it outside the lock. A fresh BlockingClock is built per turn, because one can be
  // used up only once.
  for (IReferenceClock* replacement : {static_cast<IReferenceClock*>(nullptr), next.Get()}) {
    SCOPED_TRACE(replacement ? "replaced by another clock" : "replaced by none");
    BlockingClock old(filter.Get());
    ASSERT_EQ(filter->SetSyncSource(&old), S_OK);
    EXPECT_FALSE(old.lastReleased);
    EXPECT_EQ(filter->SetSyncSource(replacement), S_OK);
    EXPECT_TRUE(old.lastReleased);
    EXPECT_TRUE(old.filterAnsweredDuringRelease);
    IReferenceClock* got = nullptr;
    EXPECT_EQ(filter->GetSyncSource(&got), S_OK);
    EXPECT_EQ(got, replacement);
    if (got) got->Release();
  }
  EXPECT_EQ(filter->SetSyncSource(nullptr), S_OK);
  EXPECT_EQ(RefCount(next.Get()), 1u);
}

TEST_F(Filter, StateMachineOfAnUnconnectedRenderer) {
  // Set to a wrong value on purpose, so that State_Stopped below can only come from the call.
  FILTER_STATE state = State_Running;
  EXPECT_EQ(filter->GetState(0, &state), S_OK);
  EXPECT_EQ(state, State_Stopped);
  EXPECT_EQ(filter->GetState(0, nullptr), E_POINTER);
  // Nothing can arrive through an unconnected pin: the pause completes at once.
  EXPECT_EQ(filter->Pause(), S_OK);
  EXPECT_EQ(filter->GetState(0, &state), S_OK);
  EXPECT_EQ(state, State_Paused);
  EXPECT_EQ(filter->Run(0), S_OK);
  EXPECT_EQ(filter->GetState(0, &state), S_OK);
  EXPECT_EQ(state, State_Running);
  EXPECT_EQ(filter->Pause(), S_OK);
  EXPECT_EQ(filter->GetState(0, &state), S_OK);
  EXPECT_EQ(state, State_Paused);
  EXPECT_EQ(filter->Stop(), S_OK);
  EXPECT_EQ(filter->GetState(0, &state), S_OK);
  EXPECT_EQ(state, State_Stopped);
  // Run from stop goes through pause.
  EXPECT_EQ(filter->Run(0), S_OK);
  // An infinite wait must return at once when no transition is pending; otherwise the test hangs
  // here.
  EXPECT_EQ(filter->GetState(INFINITE, &state), S_OK);
  EXPECT_EQ(state, State_Running);
  EXPECT_EQ(filter->Stop(), S_OK);
}

// ---- IPin and IMemInputPin ----------------------------------------------------------------------

TEST_F(Filter, PinInformation) {
  ComPtr<IPin> pin;
  ASSERT_EQ(filter->FindPin(L"In", pin.ReleaseAndGetAddressOf()), S_OK);
  PIN_DIRECTION dir = PINDIR_OUTPUT;
  EXPECT_EQ(pin->QueryDirection(&dir), S_OK);
  EXPECT_EQ(dir, PINDIR_INPUT);
  LPWSTR id = nullptr;
  ASSERT_EQ(pin->QueryId(&id), S_OK);
  EXPECT_STREQ(id, L"In");
  // The id was allocated for the caller with the COM task allocator, so it is freed with
  // CoTaskMemFree and not with delete.
  CoTaskMemFree(id);
  PIN_INFO info;
  ASSERT_EQ(pin->QueryPinInfo(&info), S_OK);
  EXPECT_STREQ(info.achName, L"In");
  EXPECT_EQ(info.dir, PINDIR_INPUT);
  EXPECT_EQ(info.pFilter, filter.Get());
  // The three are `filter`, `pin`, which counts on its filter, and the reference inside `info`,
  // released next.
  EXPECT_EQ(RefCount(filter.Get()), 3u);
  info.pFilter->Release();

  // The pin is an object of its own: its IUnknown is not the filter's.
  ComPtr<IUnknown> pin_unknown = Query<IUnknown>(pin.Get());
  ComPtr<IUnknown> filter_unknown = Query<IUnknown>(filter.Get());
  EXPECT_NE(pin_unknown.Get(), filter_unknown.Get());
  ComPtr<IMemInputPin> mem = Query<IMemInputPin>(pin.Get());
  IBaseFilter* not_there = reinterpret_cast<IBaseFilter*>(1);
  EXPECT_EQ(pin->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&not_there)), E_NOINTERFACE);
  EXPECT_EQ(not_there, nullptr);

  ComPtr<IEnumMediaTypes> types;
  ASSERT_EQ(pin->EnumMediaTypes(types.ReleaseAndGetAddressOf()), S_OK);
  AM_MEDIA_TYPE* mt = nullptr;
  ULONG fetched = 9;
  // The input pin offers no preferred types, so the enumerator exists but is empty: S_FALSE with a
  // count of 0.
  EXPECT_EQ(types->Next(1, &mt, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(pin->QueryInternalConnections(nullptr, nullptr), E_NOTIMPL);
}

TEST_F(Filter, PinConnectionErrors) {
  ComPtr<IPin> pin;
  ASSERT_EQ(filter->FindPin(L"In", pin.ReleaseAndGetAddressOf()), S_OK);
  ComPtr<FakeUpstreamPin> upstream;
  upstream.Attach(new FakeUpstreamPin());
  upstream->AddRef();
  IPin* up = static_cast<IPin*>(upstream.Get());
  VideoType rgb24 = VideoType::Rgb24(320, 240);
  VideoType rgb32(MEDIATYPE_Video, MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, 320, 240);

  // Connect is refused here although the type is one the pin accepts: the connection is made from
  // the output side, which calls ReceiveConnection on this pin.
  EXPECT_EQ(pin->Connect(up, &rgb24.mt), E_UNEXPECTED);
  IPin* peer = reinterpret_cast<IPin*>(1);
  EXPECT_EQ(pin->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(peer, nullptr);
  AM_MEDIA_TYPE mt;
  EXPECT_EQ(pin->ConnectionMediaType(&mt), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(pin->Disconnect(), S_FALSE);
  EXPECT_EQ(pin->QueryAccept(&rgb24.mt), S_OK);
  // A type that is not accepted is answered with S_FALSE, which SUCCEEDED takes for success, so
  // callers have to compare with S_OK.
  EXPECT_EQ(pin->QueryAccept(&rgb32.mt), S_FALSE);

  ComPtr<FakeUpstreamPin> wrong_way;
  wrong_way.Attach(new FakeUpstreamPin(PINDIR_INPUT));
  wrong_way->AddRef();
  EXPECT_EQ(pin->ReceiveConnection(static_cast<IPin*>(wrong_way.Get()), &rgb24.mt),
            VFW_E_INVALID_DIRECTION);
  EXPECT_EQ(pin->ReceiveConnection(up, nullptr), E_POINTER);
  EXPECT_EQ(pin->ReceiveConnection(up, &rgb32.mt), VFW_E_TYPE_NOT_ACCEPTED);
  // The refused RGB32 type must not have reached the geometry, which is still at its initial 0.
  EXPECT_EQ(renderer->width, 0);
  ASSERT_EQ(filter->Pause(), S_OK);
  EXPECT_EQ(pin->ReceiveConnection(up, &rgb24.mt), VFW_E_NOT_STOPPED);
  ASSERT_EQ(filter->Stop(), S_OK);
  // None of the refused connections may keep a reference to the other pin.
  EXPECT_EQ(RefCount(up), 1u);

  ASSERT_EQ(pin->ReceiveConnection(up, &rgb24.mt), S_OK);
  EXPECT_EQ(RefCount(up), 2u);
  EXPECT_EQ(renderer->width, 320);
  EXPECT_EQ(renderer->height, 240);
  // 320 pixels of 3 bytes make 960, already a multiple of 4, so no padding is added to the row.
  EXPECT_EQ(renderer->pitch, 960);
  EXPECT_EQ(pin->ReceiveConnection(up, &rgb24.mt), VFW_E_ALREADY_CONNECTED);
  ASSERT_EQ(filter->Pause(), S_OK);  // already connected is answered before not stopped
  EXPECT_EQ(pin->ReceiveConnection(up, &rgb24.mt), VFW_E_ALREADY_CONNECTED);
  EXPECT_EQ(pin->Disconnect(), VFW_E_NOT_STOPPED);
  ASSERT_EQ(filter->Stop(), S_OK);

  ASSERT_EQ(pin->ConnectedTo(&peer), S_OK);
  EXPECT_EQ(peer, up);
  EXPECT_EQ(RefCount(up), 3u);
  peer->Release();
  ASSERT_EQ(pin->ConnectionMediaType(&mt), S_OK);
  EXPECT_TRUE(IsEqualGUID(mt.subtype, MEDIASUBTYPE_RGB24));
  ASSERT_EQ(mt.cbFormat, sizeof(VIDEOINFOHEADER));
  // The caller gets its own format block and must free it, which FreeMediaTypeContents does below.
  // A shared pointer would be freed twice.
  EXPECT_NE(mt.pbFormat, rgb24.mt.pbFormat);  // a copy of its own
  EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader.biWidth, 320);
  vkit::FreeMediaTypeContents(&mt);

  EXPECT_EQ(pin->Disconnect(), S_OK);
  EXPECT_EQ(RefCount(up), 1u);
  EXPECT_EQ(pin->Disconnect(), S_FALSE);
  // The geometry remains when the connection breaks.
  EXPECT_EQ(renderer->width, 320);
}

TEST_F(Filter, AFaultUnderTheFiltersLockInAGuardedCallLeavesTheLockFree) {
  // An upstream type whose cbFormat claims more than its block holds: the block ends where an
  // inaccessible page begins, so copying the type faults inside ReceiveConnection, under the
  // filter's lock. A guarded native answers 0; the filter must stay usable afterwards (the next
  // native stops the graph, which takes the same lock).
  char* pages = static_cast<char*>(VirtualAlloc(nullptr, 8192, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(pages, nullptr);
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(pages + 4096, 4096, PAGE_NOACCESS, &old));
  VideoType good = VideoType::Rgb24(8, 8);
  // The header is placed to end exactly where the first 4096-byte page ends, so its own bytes can
  // all be read and the next one lies in the page without access.
  auto* block = reinterpret_cast<VIDEOINFOHEADER*>(pages + 4096 - sizeof(VIDEOINFOHEADER));
  *block = good.vih;
  AM_MEDIA_TYPE lying = good.mt;
  lying.pbFormat = reinterpret_cast<BYTE*>(block);
  // Claims 4096 bytes more than the header. The header alone reads correctly, and a copy of the
  // full claimed length runs into the protected page.
  lying.cbFormat = sizeof(VIDEOINFOHEADER) + 4096;

  ComPtr<IPin> pin;
  ASSERT_EQ(filter->FindPin(L"In", pin.ReleaseAndGetAddressOf()), S_OK);
  ComPtr<FakeUpstreamPin> upstream;
  upstream.Attach(new FakeUpstreamPin());
  upstream->AddRef();
  IPin* up = static_cast<IPin*>(upstream.Get());
  // E_ABORT is the fallback value given to RunGuarded, so getting it back shows that the call was
  // cut short by the fault and did not return by itself.
  EXPECT_EQ(RunGuarded<HRESULT>("connect\n", E_ABORT, [&] { return pin->ReceiveConnection(up, &lying); }),
            E_ABORT);

  std::atomic<bool> stopped{false};
  // Stop is called from another thread because a lock that its owner may take again would let this
  // thread through even if it had never been released.
  std::thread other([&] {
    filter->Stop();
    stopped = true;
  });
  // Waits at most 200 times 10 ms, about two seconds. Joining straight away would hang the program
  // if the lock were stuck.
  for (int i = 0; i < 200 && !stopped; ++i) Sleep(10);
  if (!stopped) {
    ADD_FAILURE() << "the filter's lock is still held";
    other.detach();
    // The filter is leaked on purpose in this case, and the flag is set by hand so that TearDown
    // does not report a second failure for the same cause.
    filter.Detach();  // left alive: the stuck thread still uses it
    destroyed = true;
    return;
  }
  other.join();
  EXPECT_EQ(pin->ReceiveConnection(up, &good.mt), S_OK);  // and on this thread too
  EXPECT_EQ(pin->Disconnect(), S_OK);
  VirtualFree(pages, 0, MEM_RELEASE);
  DeleteFileA(kVideoLogPath);
}

TEST_F(Filter, MemInputPinBasics) {
  ComPtr<IPin> pin;
  ASSERT_EQ(filter->FindPin(L"In", pin.ReleaseAndGetAddressOf()), S_OK);
  ComPtr<IMemInputPin> mem = Query<IMemInputPin>(pin.Get());
  ALLOCATOR_PROPERTIES props;
  EXPECT_EQ(mem->GetAllocatorRequirements(&props), E_NOTIMPL);
  EXPECT_EQ(mem->ReceiveCanBlock(), S_OK);
  ComPtr<IMemAllocator> a1, a2;
  ASSERT_EQ(mem->GetAllocator(a1.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_TRUE(a1);
  ASSERT_EQ(mem->GetAllocator(a2.ReleaseAndGetAddressOf()), S_OK);
  // The pin keeps one allocator and returns it again, so the properties set through one pointer
  // hold for the samples taken through the other. The streaming fixture relies on this.
  EXPECT_EQ(a1.Get(), a2.Get());
  EXPECT_EQ(mem->NotifyAllocator(nullptr, FALSE), E_POINTER);

  ComPtr<BrokenSample> sample;
  sample.Attach(new BrokenSample());
  sample->AddRef();
  EXPECT_EQ(mem->Receive(static_cast<IMediaSample*>(sample.Get())), VFW_E_NOT_CONNECTED);
  // A null sample is reported as such even though the pin is not connected, so the pointer is
  // checked before the connection.
  EXPECT_EQ(mem->Receive(nullptr), E_POINTER);
}

// ---- CTextureRenderer ---------------------------------------------------------------------------

TEST(TextureRenderer, CheckMediaTypeTable) {
  bool destroyed = false;
  auto* r = new ObservedRenderer(nullptr, &destroyed);
  // `r` is a plain pointer; this reference keeps the renderer alive for the calls below and
  // deletes it when the test ends.
  ComPtr<IBaseFilter> keep = Query<IBaseFilter>(static_cast<IBaseFilter*>(r));
  struct Case {
    const char* what;
    GUID major, subtype, format;
    HRESULT expected;
  } cases[] = {
      {"RGB32", MEDIATYPE_Video, MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, E_FAIL},
      {"RGB24", MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, S_OK},
      {"RGB24 VideoInfo2", MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo2, E_INVALIDARG},
      {"audio VideoInfo", MEDIATYPE_Audio, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, E_FAIL},
      {"audio WaveFormatEx", MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, E_INVALIDARG},
      {"YUY2", MEDIATYPE_Video, MEDIASUBTYPE_YUY2, FORMAT_VideoInfo, E_FAIL},
  };
  // The table also fixes the order of the checks. A format other than VideoInfo gives E_INVALIDARG
  // even when the major type is wrong too, as in the WaveFormatEx row, while a wrong major type or
  // subtype with a VideoInfo format gives E_FAIL.
  for (const Case& c : cases) {
    VideoType t(c.major, c.subtype, c.format, 16, 16);
    EXPECT_EQ(r->CheckMediaType(&t.mt), c.expected) << c.what;
  }
  // Then the picture: one with no pixels, or whose frame does not fit in an int, is refused.
  const struct {
    // A row is width times 3, rounded up to a multiple of 4. For 715827881 that is 2147483643,
    // then 2147483644, which fits in an int for one row but not for two. 1000 by 1000000 needs
    // 3000000000 bytes and does not fit. INT_MIN is refused because its absolute value is no int,
    // and a negative width is refused while a negative height is not.
    LONG width, height;
    HRESULT expected;
  } pictures[] = {
      {16, 16, S_OK},          {16, -16, S_OK},       {1, 1, S_OK},
      {0, 16, E_FAIL},         {-16, 16, E_FAIL},     {16, 0, E_FAIL},
      {16, INT_MIN, E_FAIL},   {INT_MAX, 1, E_FAIL},  {715827881, 1, S_OK},  // pitch 2^31 - 4
      {715827881, -2, E_FAIL}, {1000, 1000000, E_FAIL},
  };
  for (const auto& p : pictures) {
    VideoType t = VideoType::Rgb24(p.width, p.height);
    EXPECT_EQ(r->CheckMediaType(&t.mt), p.expected) << p.width << " x " << p.height;
  }
  VideoType empty = VideoType::Rgb24(16, 16);
  // One byte too short for the header. The rest of the type is valid, so only the length can be
  // the reason for the refusal.
  empty.mt.cbFormat = sizeof(VIDEOINFOHEADER) - 1;
  EXPECT_EQ(r->CheckMediaType(&empty.mt), E_FAIL);
  empty.mt.cbFormat = 0;
  empty.mt.pbFormat = nullptr;
  EXPECT_EQ(r->CheckMediaType(&empty.mt), E_FAIL);
}

TEST(TextureRenderer, GeometryTable) {
  bool destroyed = false;
  auto* r = new ObservedRenderer(nullptr, &destroyed);
  ComPtr<IBaseFilter> keep = Query<IBaseFilter>(static_cast<IBaseFilter*>(r));
  EXPECT_EQ(r->width, 0);
  EXPECT_EQ(r->height, 0);
  EXPECT_EQ(r->pitch, 0);
  // A negative format height is a top-down picture: the height is kept as its absolute value and
  // the row order as topDown.
  struct Case {
    LONG width, height;
    // The pitch is width times 3, rounded up to a multiple of 4: 321 gives 963 and then 964, 250
    // gives 750 and then 752, and 1 gives 3 and then 4.
    int expect_height, expect_pitch;
    bool expect_top_down;
  } cases[] = {
      {320, 240, 240, 960, false}, {321, 240, 240, 964, false}, {2, 2, 2, 8, false},
      {1, 1, 1, 4, false},         {320, -240, 240, 960, true},  {2, -2, 2, 8, true},
      {250, 10, 10, 752, false},
  };
  for (const auto& c : cases) {
    VideoType t = VideoType::Rgb24(c.width, c.height);
    // One renderer takes all the rows in turn, so each call must overwrite what the one before
    // left, topDown included. The last row leaves a width of 250, which the refusals further down
    // are checked against.
    EXPECT_EQ(r->SetMediaType(&t.mt), S_OK);
    EXPECT_EQ(r->width, c.width);
    EXPECT_EQ(r->height, c.expect_height);
    EXPECT_EQ(r->pitch, c.expect_pitch) << c.width;
    EXPECT_EQ(r->topDown, c.expect_top_down) << c.width << " x " << c.height;
  }
  // Pictures the check refuses are refused here too; the geometry stays.
  for (LONG bad_height : {0L, static_cast<LONG>(INT_MIN)}) {
    VideoType t = VideoType::Rgb24(640, bad_height);
    EXPECT_EQ(r->SetMediaType(&t.mt), VFW_E_TYPE_NOT_ACCEPTED);
  }
  VideoType huge = VideoType::Rgb24(INT_MAX, 2);
  EXPECT_EQ(r->SetMediaType(&huge.mt), VFW_E_TYPE_NOT_ACCEPTED);
  // A format block too short for a VIDEOINFOHEADER is not read; the geometry stays.
  VideoType shorter = VideoType::Rgb24(640, 480);
  shorter.mt.cbFormat = sizeof(VIDEOINFOHEADER) - 1;
  EXPECT_EQ(r->SetMediaType(&shorter.mt), VFW_E_TYPE_NOT_ACCEPTED);
  shorter.mt.cbFormat = sizeof(VIDEOINFOHEADER);
  shorter.mt.pbFormat = nullptr;
  EXPECT_EQ(r->SetMediaType(&shorter.mt), VFW_E_TYPE_NOT_ACCEPTED);
  // Still the width of the table's last row: none of the refused types, whose widths were 640 or
  // INT_MAX, has changed it.
  EXPECT_EQ(r->width, 250);
}

// Written by the callback, often on a background thread, and read by the test, hence the atomics.
// `sleep_ms` is a plain int, so set it before a sample is sent.
struct Seen {
  std::atomic<int> count{0};
  std::atomic<int> last{-1};
  std::atomic<long> length{-1};
  std::atomic<bool> entered{false};
  std::atomic<bool> done{false};
  int sleep_ms = 0;
};

void OnFrame(unsigned char* pixels, long length, void* user) {
  auto* seen = static_cast<Seen*>(user);
  // `entered` is set before the sleep and `done` after everything else, so a test can act while a
  // callback is in progress and then tell whether it had finished.
  seen->entered = true;
  if (seen->sleep_ms) Sleep(seen->sleep_ms);
  seen->length = length;
  // The first byte of the picture is the tag that Streaming::Sample wrote, which tells which
  // sample was shown.
  seen->last = pixels[0];
  seen->count++;
  seen->done = true;
}

TEST(TextureRenderer, DoRenderSampleWithoutPointerOrCallback) {
  Seen seen;
  bool destroyed = false;
  auto* r = new ObservedRenderer(nullptr, &destroyed, OnFrame, &seen);
  ComPtr<IBaseFilter> keep = Query<IBaseFilter>(static_cast<IBaseFilter*>(r));
  ComPtr<BrokenSample> broken;
  broken.Attach(new BrokenSample());
  broken->AddRef();
  // The sample is answered with S_OK and skipped: the callback is installed, yet it is not called.
  EXPECT_EQ(r->DoRenderSample(static_cast<IMediaSample*>(broken.Get())), S_OK);
  EXPECT_EQ(seen.count, 0);
}

// ---- streaming ----------------------------------------------------------------------------------

class Streaming : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* r = new ObservedRenderer(nullptr, &destroyed, OnFrame, &seen);
    renderer = r;
    filter = Query<IBaseFilter>(static_cast<IBaseFilter*>(r));
    upstream.Attach(new FakeUpstreamPin());
    upstream->AddRef();
    graph.Attach(new FakeGraph());
    graph->AddRef();
    // Joined before anything streams, so that the events the renderer sends end up in the fake
    // graph, where Completions counts them.
    ASSERT_EQ(filter->JoinFilterGraph(static_cast<IFilterGraph*>(graph.Get()), L"TEXTURERENDERER"), S_OK);
    ASSERT_EQ(filter->FindPin(L"In", pin.ReleaseAndGetAddressOf()), S_OK);
    mem = Query<IMemInputPin>(pin.Get());
    // A 2 by 2 picture has rows of 6 bytes padded to 8, so a frame is 16 bytes, the buffer size
    // asked for below.
    VideoType t = VideoType::Rgb24(2, 2);
    ASSERT_EQ(pin->ReceiveConnection(static_cast<IPin*>(upstream.Get()), &t.mt), S_OK);
    ASSERT_EQ(mem->GetAllocator(allocator.ReleaseAndGetAddressOf()), S_OK);
    // Eight buffers of 16 bytes, with alignment 1 and no prefix. Properties can only be set while
    // the allocator is decommitted, and GetBuffer gives nothing before Commit, so the order of
    // these two calls is fixed.
    ALLOCATOR_PROPERTIES want{8, 16, 1, 0}, got;
    ASSERT_EQ(allocator->SetProperties(&want, &got), S_OK);
    ASSERT_EQ(allocator->Commit(), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_IReferenceClock,
                               reinterpret_cast<void**>(clock.ReleaseAndGetAddressOf())),
              S_OK);
  }
  void TearDown() override {
    // Stop comes first because it wakes a Receive or EndOfStream still waiting on the worker; the
    // join after it would otherwise last until that call's due time. This also covers a test that
    // left early through a failed ASSERT, since a joinable thread must not reach its destructor.
    EXPECT_EQ(filter->Stop(), S_OK);
    if (worker.joinable()) worker.join();
    allocator->Decommit();
    allocator.Reset();
    mem.Reset();
    pin.Reset();
    filter.Reset();
    EXPECT_TRUE(destroyed);
  }
  // A sample tagged in its first byte, with stream times in 100 ns (none when start < 0).
  ComPtr<IMediaSample> Sample(BYTE tag, REFERENCE_TIME start, REFERENCE_TIME end) {
    ComPtr<IMediaSample> s;
    // With no flags given this waits for a free buffer, so a test that held all eight samples
    // would block here.
    EXPECT_EQ(allocator->GetBuffer(s.ReleaseAndGetAddressOf(), nullptr, nullptr, 0), S_OK);
    BYTE* data = nullptr;
    s->GetPointer(&data);
    data[0] = tag;
    if (start >= 0) s->SetTime(&start, &end);
    return s;
  }
  REFERENCE_TIME Now() {
    REFERENCE_TIME t = 0;
    // Read from the same clock that tests give to the filter, so a value from here can serve as
    // the start time of Run.
    clock->GetTime(&t);
    return t;
  }
  void ReceiveInBackground(ComPtr<IMediaSample> s) {
    // The lambda holds its own reference to the sample, so the caller's may go. There is one
    // worker slot: join the previous call before starting another, as assigning over a joinable
    // thread ends the process.
    worker = std::thread([this, s] {
      // The result is stored before the done flag, so whoever sees `background_done` true also
      // sees the final result.
      background_result = mem->Receive(s.Get());
      background_done = true;
    });
  }
  void EndOfStreamInBackground() {
    worker = std::thread([this] {
      background_result = pin->EndOfStream();
      background_done = true;
    });
  }
  // Waits for the background call; the seconds it took after this call began.
  double JoinWorker() {
    auto t0 = std::chrono::steady_clock::now();
    worker.join();
    return SecondsSince(t0);
  }
  int Completions() {
    int n = 0;
    // Goes through all events recorded so far, so the number is a running total for the test and
    // does not start again at Stop or Run.
    for (const auto& e : graph->Events()) {
      if (e.code == EC_COMPLETE) {
        ++n;
        EXPECT_EQ(e.param1, S_OK);
        // The event names the renderer by its IBaseFilter pointer, which is only compared here and
        // not released.
        EXPECT_EQ(e.param2, reinterpret_cast<LONG_PTR>(filter.Get()));
      }
    }
    return n;
  }

  // `seen` and `destroyed` come before `filter`, so they are destroyed after it: the renderer was
  // given pointers to both.
  Seen seen;
  bool destroyed = false;
  CTextureRenderer* renderer = nullptr;
  ComPtr<IBaseFilter> filter;
  ComPtr<FakeUpstreamPin> upstream;
  ComPtr<FakeGraph> graph;
  ComPtr<IPin> pin;
  ComPtr<IMemInputPin> mem;
  ComPtr<IMemAllocator> allocator;
  ComPtr<IReferenceClock> clock;
  std::thread worker;
  // Starts as E_PENDING, which no test expects, so a result that was never stored cannot pass for
  // a real one.
  std::atomic<HRESULT> background_result{E_PENDING};
  std::atomic<bool> background_done{false};
};

TEST_F(Streaming, ReceiveWhileStoppedIsRefusedWithoutWaiting) {
  // Called on the test's own thread: if a stopped renderer waited here, nothing could wake it.
  EXPECT_EQ(mem->Receive(Sample(1, 0, 1).Get()), VFW_E_WRONG_STATE);
  EXPECT_EQ(seen.count, 0);
}

TEST_F(Streaming, PauseCompletesWhenTheFirstSampleArrives) {
  ASSERT_EQ(filter->Pause(), S_OK);
  FILTER_STATE state = State_Stopped;
  // The state already reads as paused, but the pause is not complete until a picture is there. The
  // intermediate answer is a success code, so it must be compared by value.
  EXPECT_EQ(filter->GetState(0, &state), VFW_S_STATE_INTERMEDIATE);
  EXPECT_EQ(state, State_Paused);
  EXPECT_EQ(filter->GetState(50, &state), VFW_S_STATE_INTERMEDIATE);

  // Receive has to run on another thread, because in the paused state it shows the sample and then
  // does not return until Run, a flush or Stop.
  ReceiveInBackground(Sample(7, 0, 400000));
  EXPECT_EQ(filter->GetState(5000, &state), S_OK);
  EXPECT_EQ(state, State_Paused);
  // The cue sample is shown at once; the streaming thread waits for Run.
  EXPECT_EQ(seen.count, 1);
  EXPECT_EQ(seen.last, 7);
  Sleep(100);
  EXPECT_FALSE(background_done);

  ASSERT_EQ(filter->Run(0), S_OK);  // no clock
  JoinWorker();
  EXPECT_EQ(background_result, S_OK);
  EXPECT_EQ(seen.count, 1);  // shown once, not again at Run
  EXPECT_EQ(mem->Receive(Sample(8, 400000, 800000).Get()), S_OK);
  EXPECT_EQ(seen.count, 2);
  EXPECT_EQ(seen.last, 8);
}

TEST_F(Streaming, RunningSamplesWaitForTheClockAndLateOnesAreShown) {
  ASSERT_EQ(filter->SetSyncSource(clock.Get()), S_OK);
  const REFERENCE_TIME start = Now();
  ASSERT_EQ(filter->Run(start), S_OK);
  auto t0 = std::chrono::steady_clock::now();
  // Stream times are in units of 100 ns, so 3000000 is 0.3 s after the start given to Run. The
  // allowance of 20000 below is 2 ms, and the steady clock confirms the wait independently of the
  // reference clock.
  EXPECT_EQ(mem->Receive(Sample(1, 3000000, 3400000).Get()), S_OK);
  EXPECT_GE(Now() - start, 3000000 - 20000);  // not shown before its time (within a tick)
  EXPECT_GE(SecondsSince(t0), 0.25);
  EXPECT_EQ(seen.count, 1);
  // Late and untimed samples are shown at once, never dropped.
  EXPECT_EQ(mem->Receive(Sample(2, 0, 400000).Get()), S_OK);
  EXPECT_EQ(mem->Receive(Sample(3, -1, 0).Get()), S_OK);
  EXPECT_EQ(seen.count, 3);
  EXPECT_EQ(seen.last, 3);
}

TEST_F(Streaming, StopWakesAWaitingReceive) {
  ASSERT_EQ(filter->SetSyncSource(clock.Get()), S_OK);
  ASSERT_EQ(filter->Run(Now()), S_OK);
  ReceiveInBackground(Sample(1, 300000000, 300400000));  // due in 30 s
  Sleep(100);
  EXPECT_FALSE(background_done);
  ASSERT_EQ(filter->Stop(), S_OK);
  // Without the wake the call would last until the sample's time, 30 s after the start, so two
  // seconds tell the two apart clearly.
  EXPECT_LT(JoinWorker(), 2.0);
  // A Receive cut short by Stop reports the wrong state, while one cut short by a flush answers
  // S_FALSE, as the next test shows. Upstream can tell a stop from a seek by this.
  EXPECT_EQ(background_result, VFW_E_WRONG_STATE);
  EXPECT_EQ(seen.count, 0);
}

TEST_F(Streaming, FlushWakesAWaitingReceiveAndRefusesSamples) {
  ASSERT_EQ(filter->SetSyncSource(clock.Get()), S_OK);
  ASSERT_EQ(filter->Run(Now()), S_OK);
  ReceiveInBackground(Sample(1, 300000000, 300400000));
  Sleep(100);
  ASSERT_EQ(pin->BeginFlush(), S_OK);
  EXPECT_LT(JoinWorker(), 2.0);
  EXPECT_EQ(background_result, S_FALSE);
  EXPECT_EQ(mem->Receive(Sample(2, 0, 1).Get()), S_FALSE);
  EXPECT_EQ(pin->EndOfStream(), S_FALSE);
  ASSERT_EQ(pin->EndFlush(), S_OK);
  // EndFlush opens the pin again without another Run. The sample's time has already passed, so it
  // is shown at once, and it is the first one shown: the flushed sample never was.
  EXPECT_EQ(mem->Receive(Sample(3, 0, 1).Get()), S_OK);
  EXPECT_EQ(seen.count, 1);
  EXPECT_EQ(seen.last, 3);
}

TEST_F(Streaming, FlushWhilePausedWaitsForANewCue) {
  ASSERT_EQ(filter->Pause(), S_OK);
  ReceiveInBackground(Sample(1, 0, 1));
  FILTER_STATE state;
  ASSERT_EQ(filter->GetState(5000, &state), S_OK);
  ASSERT_EQ(pin->BeginFlush(), S_OK);
  JoinWorker();
  EXPECT_EQ(background_result, S_FALSE);
  ASSERT_EQ(pin->EndFlush(), S_OK);
  // The flush took back the completed pause, so the renderer waits for a new first picture
  // although it never left the paused state.
  EXPECT_EQ(filter->GetState(0, &state), VFW_S_STATE_INTERMEDIATE);
  // The worker slot is used a second time, so the flag left by the first call is cleared before
  // the next one starts.
  background_done = false;
  ReceiveInBackground(Sample(2, 0, 1));
  EXPECT_EQ(filter->GetState(5000, &state), S_OK);
  // Both samples were shown, each as the first picture of its pause, one before and one after the
  // flush.
  EXPECT_EQ(seen.count, 2);
  EXPECT_EQ(seen.last, 2);  // the picture at the new position is shown while paused
}

TEST_F(Streaming, PauseFromRunningWithASampleInHandIsComplete) {
  ASSERT_EQ(filter->SetSyncSource(clock.Get()), S_OK);
  ASSERT_EQ(filter->Run(Now()), S_OK);
  ReceiveInBackground(Sample(1, 300000000, 300400000));
  Sleep(100);
  ASSERT_EQ(filter->Pause(), S_OK);
  FILTER_STATE state;
  // Unlike a pause from stopped, this one completes without a new sample, since one is already
  // held by the waiting Receive. That call is still blocked when the test ends, and TearDown's
  // Stop frees it.
  EXPECT_EQ(filter->GetState(0, &state), S_OK);
  EXPECT_EQ(state, State_Paused);
  EXPECT_EQ(seen.count, 0);  // it waits for its time, not shown by the pause
}

TEST_F(Streaming, EndOfStreamCompletesOncePerStream) {
  ASSERT_EQ(filter->Run(0), S_OK);
  EXPECT_EQ(mem->Receive(Sample(1, 0, 400000).Get()), S_OK);
  EXPECT_EQ(pin->EndOfStream(), S_OK);
  EXPECT_EQ(Completions(), 1);
  // A repeated end of stream is accepted but sends no second event.
  EXPECT_EQ(pin->EndOfStream(), S_OK);
  EXPECT_EQ(Completions(), 1);
  EXPECT_EQ(mem->Receive(Sample(2, 0, 1).Get()), VFW_E_SAMPLE_REJECTED_EOS);
  // Pause and Run again do not re-arm it...
  ASSERT_EQ(filter->Pause(), S_OK);
  ASSERT_EQ(filter->Run(0), S_OK);
  EXPECT_EQ(pin->EndOfStream(), S_OK);
  EXPECT_EQ(Completions(), 1);
  // ...a new Run after Stop does, and so does a flush.
  ASSERT_EQ(filter->Stop(), S_OK);
  EXPECT_EQ(pin->EndOfStream(), S_OK);  // ignored while stopped
  EXPECT_EQ(Completions(), 1);
  ASSERT_EQ(filter->Run(0), S_OK);
  EXPECT_EQ(pin->EndOfStream(), S_OK);
  EXPECT_EQ(Completions(), 2);
  ASSERT_EQ(pin->BeginFlush(), S_OK);
  ASSERT_EQ(pin->EndFlush(), S_OK);
  EXPECT_EQ(mem->Receive(Sample(3, 0, 1).Get()), S_OK);
  EXPECT_EQ(pin->EndOfStream(), S_OK);
  EXPECT_EQ(Completions(), 2 + 1);
  // Samples 1 and 3. Sample 2 arrived after the end of stream and was rejected without being
  // shown.
  EXPECT_EQ(seen.count, 2);
}

TEST_F(Streaming, EndOfStreamWaitsForTheLastSampleToEnd) {
  ASSERT_EQ(filter->SetSyncSource(clock.Get()), S_OK);
  const REFERENCE_TIME start = Now();
  ASSERT_EQ(filter->Run(start), S_OK);
  EXPECT_EQ(mem->Receive(Sample(1, 0, 4000000).Get()), S_OK);
  EXPECT_EQ(seen.count, 1);
  EXPECT_EQ(pin->EndOfStream(), S_OK);
  // The sample was shown at time 0 and ends at 4000000, which is 0.4 s. EndOfStream returned only
  // then, so the last picture gets its full time before completion is reported.
  EXPECT_GE(Now() - start, 4000000 - 20000);
  EXPECT_EQ(Completions(), 1);
}

TEST_F(Streaming, EndOfStreamAfterStopAndRunDoesNotWaitForTheOldRunsEnd) {
  // Played to a sample ending at 30 s, then stopped and run again without a seek: the new run's
  // end of stream is due at once, not 30 s after the new start.
  ASSERT_EQ(filter->SetSyncSource(clock.Get()), S_OK);
  // A start 30 s in the past puts stream time at 30 s already. The sample due at 29 s is therefore
  // late and shown at once, leaving an end time of 30 s for the next run to forget.
  ASSERT_EQ(filter->Run(Now() - 300000000), S_OK);
  EXPECT_EQ(mem->Receive(Sample(1, 290000000, 300000000).Get()), S_OK);
  ASSERT_EQ(filter->Stop(), S_OK);
  ASSERT_EQ(filter->Run(Now()), S_OK);
  EndOfStreamInBackground();
  // Polls for up to 1.5 s, long enough for an end of stream that is due at once and far short of
  // the 30 s of a remembered one.
  for (int i = 0; i < 150 && !background_done; ++i) Sleep(10);
  EXPECT_TRUE(background_done) << "still waiting for the previous run's last sample";
  ASSERT_EQ(filter->Stop(), S_OK);  // wakes a waiting end of stream either way
  JoinWorker();
  EXPECT_EQ(Completions(), background_done ? 1 : 0);
}

TEST_F(Streaming, StopDuringTheEndOfStreamWaitSendsNothing) {
  ASSERT_EQ(filter->SetSyncSource(clock.Get()), S_OK);
  ASSERT_EQ(filter->Run(Now()), S_OK);
  // Shown at once, as it is due at 0, but it ends at 30 s, so the end of stream that follows has a
  // long wait for Stop to interrupt.
  EXPECT_EQ(mem->Receive(Sample(1, 0, 300000000).Get()), S_OK);
  EndOfStreamInBackground();
  Sleep(100);
  EXPECT_FALSE(background_done);
  ASSERT_EQ(filter->Stop(), S_OK);
  EXPECT_LT(JoinWorker(), 2.0);
  // The interrupted call still answers S_OK; that no completion was sent can only be seen from the
  // events.
  EXPECT_EQ(background_result, S_OK);
  EXPECT_EQ(Completions(), 0);
}

TEST_F(Streaming, EndOfStreamWhilePausedCuesAndCompletesAtRun) {
  ASSERT_EQ(filter->Pause(), S_OK);
  FILTER_STATE state;
  EXPECT_EQ(filter->GetState(0, &state), VFW_S_STATE_INTERMEDIATE);
  EndOfStreamInBackground();
  // End of stream completes the pause as a first sample would: nothing more will come, so waiting
  // for a picture would never end. The completion itself is held back until Run.
  EXPECT_EQ(filter->GetState(5000, &state), S_OK);
  Sleep(100);
  EXPECT_EQ(Completions(), 0);
  ASSERT_EQ(filter->Run(0), S_OK);
  JoinWorker();
  EXPECT_EQ(Completions(), 1);
}

TEST_F(Streaming, ASampleCarryingANewTypeChangesTheGeometry) {
  ASSERT_EQ(filter->Run(0), S_OK);
  ComPtr<IMediaSample> s = Sample(1, -1, 0);
  VideoType wider = VideoType::Rgb24(4, -3);
  ASSERT_EQ(s->SetMediaType(&wider.mt), S_OK);
  EXPECT_EQ(mem->Receive(s.Get()), S_OK);
  EXPECT_EQ(renderer->width, 4);
  EXPECT_EQ(renderer->height, 3);
  EXPECT_EQ(renderer->pitch, 12);
  // The callback learns what the 16-byte buffer holds, less than the 36 bytes of a 4 x 3 frame.
  EXPECT_EQ(seen.length, 16);
  AM_MEDIA_TYPE mt;
  // The pin's connection type follows the sample's, so both sides agree on the new width of 4.
  ASSERT_EQ(pin->ConnectionMediaType(&mt), S_OK);
  EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader.biWidth, 4);
  vkit::FreeMediaTypeContents(&mt);

  s = Sample(2, -1, 0);
  VideoType rgb32(MEDIATYPE_Video, MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, 8, 8);
  ASSERT_EQ(s->SetMediaType(&rgb32.mt), S_OK);
  // A type the renderer does not accept is refused before anything changes: the width stays 4 and
  // the picture is not shown.
  EXPECT_EQ(mem->Receive(s.Get()), VFW_E_INVALIDMEDIATYPE);
  EXPECT_EQ(renderer->width, 4);
  EXPECT_EQ(seen.count, 1);
}

// A renderer that passes a type in the check but refuses to take it.
class PickyRenderer final : public CTextureRenderer {
 public:
  PickyRenderer() : CTextureRenderer(nullptr, nullptr, nullptr, nullptr) {}
  HRESULT SetMediaType(const AM_MEDIA_TYPE* mt) override {
    // Widths above 100 are refused before the base class sees the type, so the base keeps its old
    // geometry. The test uses 8 as an accepted width and 200 as a refused one.
    if (reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat)->bmiHeader.biWidth > 100) return E_FAIL;
    return CTextureRenderer::SetMediaType(mt);
  }
};

// A sample that carries a media type and nothing else.
class TypedSample final : public kittest::FakeSample {
 public:
  // Keeps a reference to the caller's type, not a copy, so that type must outlive the sample.
  explicit TypedSample(const AM_MEDIA_TYPE& mt) : mt_(mt) {}
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** mt) override {
    *mt = vkit::CreateMediaTypeCopy(mt_);
    return S_OK;
  }

 private:
  const AM_MEDIA_TYPE& mt_;
};

TEST(TextureRenderer, ARefusedTypeChangeLeavesPinAndRendererAgreeing) {
  auto* r = new PickyRenderer();
  ComPtr<IBaseFilter> filter = Query<IBaseFilter>(static_cast<IBaseFilter*>(r));
  ComPtr<IPin> pin;
  ASSERT_EQ(filter->FindPin(L"In", pin.ReleaseAndGetAddressOf()), S_OK);
  ComPtr<IMemInputPin> mem = Query<IMemInputPin>(pin.Get());
  ComPtr<FakeUpstreamPin> upstream;
  upstream.Attach(new FakeUpstreamPin());
  upstream->AddRef();
  VideoType first = VideoType::Rgb24(8, 8), wide = VideoType::Rgb24(200, 2);
  ASSERT_EQ(pin->ReceiveConnection(static_cast<IPin*>(upstream.Get()), &first.mt), S_OK);
  ASSERT_EQ(filter->Run(0), S_OK);
  ComPtr<TypedSample> sample;
  sample.Attach(new TypedSample(wide.mt));
  sample->AddRef();
  // The renderer's own failure code reaches the sender. Afterwards the renderer's width and the
  // pin's connection type must both still say 8; if the pin stored the new type before the
  // renderer took it, the two would disagree.
  EXPECT_EQ(mem->Receive(static_cast<IMediaSample*>(sample.Get())), E_FAIL);
  EXPECT_EQ(r->width, 8);
  AM_MEDIA_TYPE mt;
  ASSERT_EQ(pin->ConnectionMediaType(&mt), S_OK);
  EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader.biWidth, 8);
  vkit::FreeMediaTypeContents(&mt);
  ASSERT_EQ(filter->Stop(), S_OK);
  EXPECT_EQ(pin->Disconnect(), S_OK);
}

TEST_F(Streaming, ReceiveMultipleStopsAtTheFirstRefusal) {
  ASSERT_EQ(filter->Run(0), S_OK);
  ComPtr<IMediaSample> a = Sample(1, -1, 0), b = Sample(2, -1, 0);
  IMediaSample* both[2] = {a.Get(), b.Get()};
  // Starts at -1 so that the 0 expected after the refusal is known to have been written.
  long processed = -1;
  EXPECT_EQ(mem->ReceiveMultiple(both, 2, &processed), S_OK);
  EXPECT_EQ(processed, 2);
  ASSERT_EQ(filter->Stop(), S_OK);
  // The first sample is already refused because the filter is stopped, so none counts as
  // processed, and the total shown stays at the two from the first call.
  EXPECT_EQ(mem->ReceiveMultiple(both, 2, &processed), VFW_E_WRONG_STATE);
  EXPECT_EQ(processed, 0);
  EXPECT_EQ(seen.count, 2);
}

TEST_F(Streaming, SetCallbackReturnsOnlyWhenNoCallbackRuns) {
  // Set before the background thread starts. It keeps the callback busy for 300 ms, so SetCallback
  // is sure to be called while one is running.
  seen.sleep_ms = 300;
  ASSERT_EQ(filter->Run(0), S_OK);
  ReceiveInBackground(Sample(1, -1, 0));
  while (!seen.entered) Sleep(1);
  // Returns only once the running callback has ended, so a caller may free the callback's user
  // data right after it.
  renderer->SetCallback(nullptr, nullptr);
  EXPECT_TRUE(seen.done);  // the call in progress had finished
  JoinWorker();
  // Without a callback the sample is still accepted, so the stream goes on with nothing shown.
  EXPECT_EQ(mem->Receive(Sample(2, -1, 0).Get()), S_OK);
  EXPECT_EQ(seen.count, 1);  // none after the reset
}

// ---- seeking passed upstream --------------------------------------------------------------------

TEST_F(Streaming, MediaSeekingIsPassedUpstream) {
  ComPtr<IMediaSeeking> seeking = Query<IMediaSeeking>(filter.Get());
  LONGLONG v = 0, w = 0;
  EXPECT_EQ(seeking->GetDuration(&v), S_OK);
  // Times are in units of 100 ns, so this is 2.5 s. The values come from the fake upstream pin;
  // the renderer has no position of its own to report.
  EXPECT_EQ(v, 25000000);
  EXPECT_EQ(seeking->GetCurrentPosition(&v), S_OK);
  EXPECT_EQ(v, 5000000);
  EXPECT_EQ(seeking->GetStopPosition(&v), S_OK);
  EXPECT_EQ(v, 25000000);
  EXPECT_EQ(seeking->GetPositions(&v, &w), S_OK);
  EXPECT_EQ(v, 5000000);
  EXPECT_EQ(w, 25000000);
  EXPECT_EQ(seeking->GetAvailable(&v, &w), S_OK);
  EXPECT_EQ(w, 25000000);
  EXPECT_EQ(seeking->GetPreroll(&v), S_OK);
  EXPECT_EQ(v, 1000000);
  EXPECT_EQ(seeking->ConvertTimeFormat(&v, nullptr, 21, nullptr), S_OK);
  EXPECT_EQ(v, 42);
  DWORD caps = 0;
  EXPECT_EQ(seeking->GetCapabilities(&caps), S_OK);
  EXPECT_EQ(caps, upstream->caps);
  // The argument is both question and answer: two capabilities are asked for, and the one upstream
  // has comes back.
  caps = AM_SEEKING_CanSeekForwards | AM_SEEKING_CanPlayBackwards;
  EXPECT_EQ(seeking->CheckCapabilities(&caps), S_OK);
  EXPECT_EQ(caps, static_cast<DWORD>(AM_SEEKING_CanSeekForwards));
  LONGLONG cur = 12345, stop = 67890;
  // The two positions carry different flags, so passing them on in the wrong order would be
  // noticed.
  EXPECT_EQ(seeking->SetPositions(&cur, AM_SEEKING_AbsolutePositioning, &stop,
                                  AM_SEEKING_RelativePositioning),
            S_OK);
  EXPECT_EQ(upstream->set_current, 12345);
  EXPECT_EQ(upstream->set_current_flags, static_cast<DWORD>(AM_SEEKING_AbsolutePositioning));
  EXPECT_EQ(upstream->set_stop, 67890);
  EXPECT_EQ(upstream->set_stop_flags, static_cast<DWORD>(AM_SEEKING_RelativePositioning));
  EXPECT_EQ(seeking->SetRate(0.5), S_OK);
  EXPECT_EQ(upstream->rate, 0.5);
  double rate = 0;
  EXPECT_EQ(seeking->GetRate(&rate), S_OK);
  EXPECT_EQ(rate, 0.5);

  // The renderer works in media time only.
  GUID format = GUID_NULL;
  EXPECT_EQ(seeking->IsFormatSupported(&TIME_FORMAT_MEDIA_TIME), S_OK);
  EXPECT_EQ(seeking->IsFormatSupported(&TIME_FORMAT_FRAME), S_FALSE);
  EXPECT_EQ(seeking->QueryPreferredFormat(&format), S_OK);
  EXPECT_TRUE(IsEqualGUID(format, TIME_FORMAT_MEDIA_TIME));
  // Cleared again so that the next call has to write the format itself, not leave the earlier
  // answer standing.
  format = GUID_NULL;
  EXPECT_EQ(seeking->GetTimeFormat(&format), S_OK);
  EXPECT_TRUE(IsEqualGUID(format, TIME_FORMAT_MEDIA_TIME));
  EXPECT_EQ(seeking->IsUsingTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK);
  EXPECT_EQ(seeking->IsUsingTimeFormat(&TIME_FORMAT_FRAME), S_FALSE);
  EXPECT_EQ(seeking->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK);
  EXPECT_EQ(seeking->SetTimeFormat(&TIME_FORMAT_FRAME), E_INVALIDARG);
  EXPECT_EQ(seeking->GetDuration(nullptr), E_POINTER);
}

TEST_F(Streaming, MediaPositionTranslatesSecondsForUpstream) {
  ComPtr<IMediaPosition> position = Query<IMediaPosition>(filter.Get(), IID_IMediaPosition);
  REFTIME t = 0;
  EXPECT_EQ(position->get_Duration(&t), S_OK);
  EXPECT_DOUBLE_EQ(t, 2.5);
  EXPECT_EQ(position->get_CurrentPosition(&t), S_OK);
  EXPECT_DOUBLE_EQ(t, 0.5);
  EXPECT_EQ(position->get_StopTime(&t), S_OK);
  EXPECT_DOUBLE_EQ(t, 2.5);
  EXPECT_EQ(position->get_PrerollTime(&t), S_OK);
  EXPECT_DOUBLE_EQ(t, 0.1);
  // 1.5 s times 10000000 units a second gives 15000000. The stop position goes along marked as no
  // positioning, so upstream leaves it alone; put_StopTime does the reverse.
  EXPECT_EQ(position->put_CurrentPosition(1.5), S_OK);
  EXPECT_EQ(upstream->set_current, 15000000);
  EXPECT_EQ(upstream->set_current_flags, static_cast<DWORD>(AM_SEEKING_AbsolutePositioning));
  EXPECT_EQ(upstream->set_stop_flags, static_cast<DWORD>(AM_SEEKING_NoPositioning));
  EXPECT_EQ(position->put_StopTime(2.0), S_OK);
  EXPECT_EQ(upstream->set_stop, 20000000);
  EXPECT_EQ(upstream->set_stop_flags, static_cast<DWORD>(AM_SEEKING_AbsolutePositioning));
  EXPECT_EQ(upstream->set_current_flags, static_cast<DWORD>(AM_SEEKING_NoPositioning));
  EXPECT_EQ(position->put_PrerollTime(1.0), E_NOTIMPL);
  EXPECT_EQ(position->put_Rate(2.0), S_OK);
  EXPECT_EQ(upstream->rate, 2.0);
  double rate = 0;
  EXPECT_EQ(position->get_Rate(&rate), S_OK);
  EXPECT_EQ(rate, 2.0);

  LONG can = 0;
  EXPECT_EQ(position->CanSeekForward(&can), S_OK);
  EXPECT_EQ(can, OATRUE);
  EXPECT_EQ(position->CanSeekBackward(&can), S_OK);
  EXPECT_EQ(can, OATRUE);
  // The fake's capabilities are changed between calls, so the answers must be worked out from
  // upstream each time and not remembered.
  upstream->caps = AM_SEEKING_CanSeekForwards;
  EXPECT_EQ(position->CanSeekBackward(&can), S_OK);
  EXPECT_EQ(can, OAFALSE);
  upstream->caps = 0;
  EXPECT_EQ(position->CanSeekForward(&can), S_OK);
  EXPECT_EQ(can, OAFALSE);

  UINT count = 9;
  EXPECT_EQ(position->GetTypeInfoCount(&count), S_OK);
  // A count of 0 tells automation clients that there is no type information, which agrees with the
  // three IDispatch methods below answering E_NOTIMPL.
  EXPECT_EQ(count, 0u);
  ITypeInfo* info = nullptr;
  EXPECT_EQ(position->GetTypeInfo(0, 0, &info), E_NOTIMPL);
  DISPID id;
  LPOLESTR name = const_cast<LPOLESTR>(L"Duration");
  EXPECT_EQ(position->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), E_NOTIMPL);
  EXPECT_EQ(position->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
            E_NOTIMPL);
}

TEST_F(Filter, SeekingWithoutAConnectionAnswersNotConnected) {
  ComPtr<IMediaSeeking> seeking = Query<IMediaSeeking>(filter.Get());
  ComPtr<IMediaPosition> position = Query<IMediaPosition>(filter.Get(), IID_IMediaPosition);
  // Left unset on purpose: without a connection there is nothing to report, and only the returned
  // code is looked at.
  LONGLONG v;
  EXPECT_EQ(seeking->GetDuration(&v), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(seeking->SetRate(1.0), VFW_E_NOT_CONNECTED);
  REFTIME t;
  EXPECT_EQ(position->get_Duration(&t), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(position->put_CurrentPosition(1.0), VFW_E_NOT_CONNECTED);
  LONG can;
  EXPECT_EQ(position->CanSeekForward(&can), VFW_E_NOT_CONNECTED);
  // Time formats need no upstream.
  EXPECT_EQ(seeking->IsFormatSupported(&TIME_FORMAT_MEDIA_TIME), S_OK);
}

}  // namespace

int main(int argc, char** argv) {
  // COM is set up before the first test creates a system object. With this thread in the
  // multithreaded apartment, the plain std::threads of the tests can call COM objects without
  // initialising COM themselves.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  // Runs after the tests have released their COM objects. The result is kept in `rc` so that the
  // clean-up can come before the return.
  CoUninitialize();
  return rc;
}
