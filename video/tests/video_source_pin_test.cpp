// The window source's pin and filter when their peers or the memory refuse: the type it is given
// (copied by the pin's base, checked by the pin), the buffers an allocator grants, a fill without
// a sample, and the filter or its pin that cannot be allocated.
#include <windows.h>
#include <dshow.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "fault/fault_layer.h"
#include "kit_fakes.h"
#include "module_hold.h"
#include "push_source_window_win32.h"
#include "source_fakes.h"
#include "video_log.h"
#include "../../util/tests/test_files.h"

// The kit allocates its objects with new (std::nothrow): the test's own one lets the Nth such
// allocation from now on this thread fail, as an exhausted heap would.
namespace {
thread_local int t_refuseNew = 0;
}  // namespace

void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  if (t_refuseNew > 0 && --t_refuseNew == 0) return nullptr;
  return std::malloc(bytes != 0 ? bytes : 1);
}

namespace {

// An allocator that records what it is asked for and answers as told: a refusal, or buffers of
// the size it grants (-1: the size asked for). It lives on the test's stack.
class FakeAllocator final : public IMemAllocator {
 public:
  HRESULT answer = S_OK;
  long grantBytes = -1;
  int calls = 0;
  ALLOCATOR_PROPERTIES asked = {};

  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMemAllocator)) {
      *out = static_cast<IMemAllocator*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(InterlockedDecrement(&refs_)); }
  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override {
    ++calls;
    if (request == nullptr || actual == nullptr) return E_POINTER;
    asked = *request;
    if (FAILED(answer)) return answer;
    granted_ = *request;
    if (grantBytes >= 0) granted_.cbBuffer = grantBytes;
    *actual = granted_;
    return answer;
  }
  STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* props) override {
    if (props == nullptr) return E_POINTER;
    *props = granted_;
    return S_OK;
  }
  STDMETHODIMP Commit() override { return S_OK; }
  STDMETHODIMP Decommit() override { return S_OK; }
  STDMETHODIMP GetBuffer(IMediaSample**, REFERENCE_TIME*, REFERENCE_TIME*, DWORD) override {
    return VFW_E_NOT_COMMITTED;
  }
  STDMETHODIMP ReleaseBuffer(IMediaSample*) override { return S_OK; }
  LONG References() const { return refs_; }

 private:
  LONG refs_ = 0;
  ALLOCATOR_PROPERTIES granted_ = {};
};

// The pin's FillBuffer is protected: the tests reach it as the kit's worker does.
struct PinAccess : CPushPinWindow {
  static HRESULT Fill(CPushPinWindow* pin, IMediaSample* s) { return (pin->*(&PinAccess::FillBuffer))(s); }
};

int32_t countRequest(void* user) { return ++*static_cast<int*>(user); }

// A source of the whole screen with its type at RGB24 agreed with a receiver that takes it.
class SourcePin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CoInitialize(nullptr); }
  void SetUp() override {
    params = WindowGrabParams{0, countRequest, &requests, 40, -1, nullptr};
    HRESULT hr = E_FAIL;
    filter = CPushSourceWindow::CreateInstance(nullptr, &hr, &params);
    ASSERT_EQ(hr, S_OK);
    ASSERT_NE(filter, nullptr);
    filter->NonDelegatingUnknown()->AddRef();
    pin = filter->Pin();
    ASSERT_EQ(pin->GetMediaType(1, &rgb24), S_OK);
    receiver.Attach(new kittest::FakeInputPin());
    receiver->AddRef();
    receiver->accepted.push_back(&rgb24);
  }
  void TearDown() override {
    if (pin != nullptr) pin->Disconnect();
    if (receiver) receiver->Disconnect();
    receiver.Reset();
    if (filter != nullptr) filter->NonDelegatingUnknown()->Release();
    CoTaskMemFree(rgb24.pbFormat);
  }
  DWORD imageBytes() const { return reinterpret_cast<const VIDEOINFO*>(rgb24.pbFormat)->bmiHeader.biSizeImage; }

  int requests = 0;
  WindowGrabParams params{};
  CPushSourceWindow* filter = nullptr;
  CPushPinWindow* pin = nullptr;
  AM_MEDIA_TYPE rgb24 = {};
  vkit::ComPtr<kittest::FakeInputPin> receiver;
};

// The type handed to the pin: its base copies it first (a copy whose format block cannot be
// allocated refuses the connection before the pin sees the type), then the pin takes only a
// video format block of a depth it can grab into. A type query whose block cannot be allocated
// answers E_OUTOFMEMORY and hands out no block.
TEST_F(SourcePin, TypesItIsGivenThatItCannotTake) {
  ASSERT_GT(fault::attach(GetModuleHandleA(nullptr), {"ole32.dll!CoTaskMemAlloc"}), 0);
  fault::failCall("ole32.dll!CoTaskMemAlloc", 1);
  EXPECT_EQ(pin->Connect(receiver.Get(), &rgb24), E_OUTOFMEMORY);
  EXPECT_EQ(fault::fired().size(), 1u);
  EXPECT_FALSE(pin->IsConnected());
  EXPECT_EQ(pin->ConnectedType(), nullptr);
  fault::disarm();
  fault::failCall("ole32.dll!CoTaskMemAlloc", 1);
  AM_MEDIA_TYPE none = {};
  EXPECT_EQ(pin->GetMediaType(0, &none), E_OUTOFMEMORY);
  EXPECT_EQ(none.pbFormat, nullptr);
  fault::disarm();
  fault::detachAll();
  // With memory back the same type connects.
  ASSERT_EQ(pin->Connect(receiver.Get(), &rgb24), S_OK);
  EXPECT_TRUE(pin->IsConnected());
  pin->Disconnect();
  receiver->Disconnect();

  std::vector<BYTE> block(rgb24.pbFormat, rgb24.pbFormat + rgb24.cbFormat);
  AM_MEDIA_TYPE noBlock = rgb24;
  noBlock.cbFormat = 0;
  noBlock.pbFormat = nullptr;
  EXPECT_EQ(pin->SetMediaType(&noBlock), E_UNEXPECTED);
  AM_MEDIA_TYPE shortBlock = rgb24;
  shortBlock.pbFormat = block.data();
  shortBlock.cbFormat = sizeof(VIDEOINFOHEADER) - 1;
  EXPECT_EQ(pin->SetMediaType(&shortBlock), E_UNEXPECTED);
  for (const WORD bits : {0, 1, 4, 12, 15, 48}) {
    std::vector<BYTE> odd = block;
    reinterpret_cast<VIDEOINFO*>(odd.data())->bmiHeader.biBitCount = bits;
    AM_MEDIA_TYPE mt = rgb24;
    mt.pbFormat = odd.data();
    EXPECT_EQ(pin->SetMediaType(&mt), E_INVALIDARG) << bits << " bits";
  }
  for (const WORD bits : {8, 16, 24, 32}) {
    std::vector<BYTE> fine = block;
    reinterpret_cast<VIDEOINFO*>(fine.data())->bmiHeader.biBitCount = bits;
    AM_MEDIA_TYPE mt = rgb24;
    mt.pbFormat = fine.data();
    EXPECT_EQ(pin->SetMediaType(&mt), S_OK) << bits << " bits";
  }
}

// One buffer of exactly one image is asked for; what the allocator refuses, or a buffer smaller
// than that, fails the decision.
TEST_F(SourcePin, BuffersTheAllocatorRefusesOrGrantsTooSmall) {
  FakeAllocator allocator;
  ALLOCATOR_PROPERTIES props = {};
  // Before a type is agreed there is no image size to ask for.
  EXPECT_EQ(pin->DecideBufferSize(&allocator, &props), E_UNEXPECTED);
  EXPECT_EQ(allocator.calls, 0);
  ASSERT_EQ(pin->Connect(receiver.Get(), &rgb24), S_OK);
  const long image = static_cast<long>(imageBytes());
  ASSERT_GT(image, 0);
  EXPECT_EQ(pin->DecideBufferSize(&allocator, nullptr), E_POINTER);
  const struct {
    const char* what;
    HRESULT answer;
    long grant;
    HRESULT expected;
  } cases[] = {
      {"refused for memory", E_OUTOFMEMORY, -1, E_OUTOFMEMORY},
      {"refused while committed", VFW_E_ALREADY_COMMITTED, -1, VFW_E_ALREADY_COMMITTED},
      {"one byte short", S_OK, image - 1, E_FAIL},
      {"no bytes", S_OK, 0, E_FAIL},
      {"exactly one image", S_OK, -1, S_OK},
      {"more than asked", S_OK, image + 4096, S_OK},
  };
  for (const auto& c : cases) {
    allocator.answer = c.answer;
    allocator.grantBytes = c.grant;
    allocator.calls = 0;
    ALLOCATOR_PROPERTIES wishes = {};
    EXPECT_EQ(pin->DecideBufferSize(&allocator, &wishes), c.expected) << c.what;
    EXPECT_EQ(allocator.calls, 1) << c.what;
    EXPECT_EQ(allocator.asked.cBuffers, 1) << c.what;
    EXPECT_EQ(allocator.asked.cbBuffer, image) << c.what;
  }
  EXPECT_EQ(allocator.References(), 0);
}

// A fill without a sample: E_POINTER, and nothing of a frame happens (no frame request, no
// frame counted, so the next frame's times are still the first's).
TEST_F(SourcePin, AFillWithoutASampleRecordsNothing) {
  ASSERT_EQ(pin->Connect(receiver.Get(), &rgb24), S_OK);
  EXPECT_EQ(PinAccess::Fill(pin, nullptr), E_POINTER);
  EXPECT_EQ(requests, 0);
  EXPECT_EQ(pin->FrameNumber(), 0);
}

std::string logText() { return utiltest::readFile(kVideoLogPath); }

// The filter, then its pin, cannot be allocated: no filter comes back, the result says
// E_OUTOFMEMORY, and nothing of the half-made filter is left alive.
TEST(SourceCreation, AFilterOrPinThatCannotBeAllocatedGivesNothing) {
  WindowGrabParams params{0, nullptr, nullptr, 40, -1, nullptr};
  const struct {
    const char* what;
    int refused;  // which nothrow allocation of the creation fails
    bool withResult;
    bool pinReached;  // the filter's constructor ran as far as its pin
  } cases[] = {
      {"the filter", 1, true, false},
      {"the pin", 2, true, true},
      {"the pin, no result asked for", 2, false, true},
  };
  for (const auto& c : cases) {
    DeleteFileA(kVideoLogPath);
    const long alive = vkit::LiveObjects();
    HRESULT hr = S_OK;
    t_refuseNew = c.refused;
    CPushSourceWindow* filter = CPushSourceWindow::CreateInstance(nullptr, c.withResult ? &hr : nullptr, &params);
    const int left = t_refuseNew;
    t_refuseNew = 0;
    EXPECT_EQ(left, 0) << c.what << ": the refused allocation was not reached";
    EXPECT_EQ(filter, nullptr) << c.what;
    if (c.withResult) {
      EXPECT_EQ(hr, E_OUTOFMEMORY) << c.what;
    }
    EXPECT_EQ(vkit::LiveObjects(), alive) << c.what;
    const std::string log = logText();
    EXPECT_NE(log.find("CPushSourceWindow::CreateInstance() step 2\n"), std::string::npos) << c.what;
    EXPECT_EQ(log.find("CPushSourceWindow::CPushSourceWindow() step 2") != std::string::npos, c.pinReached)
        << c.what;
    EXPECT_EQ(log.find("CPushPinWindow::CPushPinWindow()\n"), std::string::npos) << c.what;
  }
  // The next creation is whole.
  HRESULT hr = E_FAIL;
  CPushSourceWindow* filter = CPushSourceWindow::CreateInstance(nullptr, &hr, &params);
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(hr, S_OK);
  EXPECT_NE(filter->Pin(), nullptr);
  filter->NonDelegatingUnknown()->AddRef();
  filter->NonDelegatingUnknown()->Release();
}

}  // namespace
