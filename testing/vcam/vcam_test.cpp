// The virtual camera as a program that looks for a real camera sees it: its capture pin's category
// through IKsPropertySet, its modes through IAMStreamConfig, and the bytes of its YUY2 and MJPG
// samples (taken with Wine's Sample Grabber accepting any type).
#include <windows.h>
#include <dshow.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "com_ptr.h"
#include "media_type.h"
#include "vcam_frame.h"
#include "vcam_registry.h"

using vkit::ComPtr;

namespace {

// The Sample Grabber's interface, declared here: MinGW's headers do not carry it.
const CLSID kSampleGrabberClsid = {0xC1F400A0, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
// Ends the graph in the sample test: the grabber's output needs a connected sink, and nothing has
// to be shown.
const CLSID kNullRendererClsid = {0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
const IID kISampleGrabber = {0x6B652FFF, 0x11FE, 0x4FCE, {0x92, 0xAD, 0x02, 0x66, 0xB5, 0xD7, 0xC7, 0x8F}};
// An incomplete type is enough, as it appears only as a pointer in SetCallback's signature.
struct ISampleGrabberCB;
// Calls go through the vtable, so the order and signatures here must match the real interface,
// including methods the tests do not call. GetCurrentBuffer, for instance, must stay the fifth
// method after the three of IUnknown.
struct ISampleGrabber : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetOneShot(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetMediaType(const AM_MEDIA_TYPE*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetConnectedMediaType(AM_MEDIA_TYPE*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBufferSamples(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentBuffer(long*, long*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentSample(IMediaSample**) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetCallback(ISampleGrabberCB*, long) = 0;
};

std::wstring CameraDll() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path);
  // The + 1 keeps the backslash: C:\\t\\test.exe gives C:\\t\\vcam.dll. The DLL is thus expected
  // in the test program's own directory.
  return dir.substr(0, dir.find_last_of(L'\\') + 1) + L"vcam.dll";
}

// A camera of the given modes at 64 x 48 and 30 fps, with its capture pin.
struct Camera {
  // The settings are written before the filter is created, because the camera reads them at
  // creation. The checks are EXPECT, not ASSERT, since a fatal GoogleTest assertion cannot be used
  // in a constructor.
  explicit Camera(DWORD formats, DWORD width = 64, DWORD height = 48) {
    vcam::Settings s;
    s.width = width;
    s.height = height;
    s.formats = formats;
    EXPECT_EQ(vcam::WriteSettings(s), ERROR_SUCCESS);
    EXPECT_EQ(vcam::RegisterDevices(CameraDll(), {{L"1", L"Camera"}}, false), ERROR_SUCCESS);
    EXPECT_EQ(CoCreateInstance(vcam::kVcamClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(filter.ReleaseAndGetAddressOf())),
              S_OK);
    // Without a filter there is nothing to enumerate; the failure is already recorded and pin
    // stays null.
    if (!filter) return;
    ComPtr<IEnumPins> pins;
    EXPECT_EQ(filter->EnumPins(pins.ReleaseAndGetAddressOf()), S_OK);
    // The first pin enumerated is taken as the capture pin.
    EXPECT_EQ(pins->Next(1, pin.ReleaseAndGetAddressOf(), nullptr), S_OK);
  }
  // The body runs before the members are released, so the registry entries go while the filter and
  // pin still exist. Since each Camera cleans up after itself, a loop can build one per case.
  ~Camera() { vcam::UnregisterAll(false); }
  ComPtr<IBaseFilter> filter;
  ComPtr<IPin> pin;
};

// Lists the subtypes in the order the pin proposes them, which the tests compare with the order of
// the modes. A failed enumeration gives an empty list.
std::vector<GUID> ProposedSubtypes(IPin* pin) {
  std::vector<GUID> out;
  ComPtr<IEnumMediaTypes> types;
  if (FAILED(pin->EnumMediaTypes(types.ReleaseAndGetAddressOf()))) return out;
  AM_MEDIA_TYPE* mt = nullptr;
  while (types->Next(1, &mt, nullptr) == S_OK) {
    out.push_back(mt->subtype);
    // Each type returned by Next belongs to the caller, together with its format block.
    vkit::DeleteMediaType(mt);
  }
  return out;
}

class VirtualCamera : public ::testing::Test {
 protected:
  void SetUp() override { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  // Runs after the test body's locals are destroyed, so the COM pointers held there are released
  // before COM is shut down.
  void TearDown() override { CoUninitialize(); }
};

TEST_F(VirtualCamera, ThePinSaysItIsACapturePin) {
  Camera camera(vcam::kRgb24);
  ComPtr<IKsPropertySet> props;
  ASSERT_EQ(camera.pin->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(props.ReleaseAndGetAddressOf())), S_OK);

  GUID category = GUID_NULL;
  DWORD returned = 0;
  EXPECT_EQ(props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, sizeof(category), &returned), S_OK);
  EXPECT_TRUE(IsEqualGUID(category, PIN_CATEGORY_CAPTURE));
  EXPECT_EQ(returned, sizeof(GUID));
  DWORD support = 0;
  EXPECT_EQ(props->QuerySupported(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, &support), S_OK);
  EXPECT_EQ(support, static_cast<DWORD>(KSPROPERTY_SUPPORT_GET));

  // What it does not have, and a buffer too small for the answer.
  EXPECT_EQ(props->Get(PIN_CATEGORY_CAPTURE, 0, nullptr, 0, &category, sizeof(category), &returned), E_PROP_SET_UNSUPPORTED);
  EXPECT_EQ(props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_MEDIUM, nullptr, 0, &category, sizeof(category), &returned), E_PROP_ID_UNSUPPORTED);
  // A category is a 16-byte GUID, so 4 bytes cannot hold it.
  EXPECT_EQ(props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, 4, &returned), E_UNEXPECTED);
  EXPECT_EQ(props->Set(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, sizeof(category)), E_PROP_ID_UNSUPPORTED);

  // The pin's identity stays one object: IPin from the property set is the same pin.
  ComPtr<IPin> again;
  ASSERT_EQ(props->QueryInterface(IID_IPin, reinterpret_cast<void**>(again.ReleaseAndGetAddressOf())), S_OK);
  EXPECT_EQ(again.Get(), camera.pin.Get());
}

TEST_F(VirtualCamera, EachModeIsACapability) {
  // subtypes[i] and bits[i] describe capability i. They follow the order of the format bits, from
  // RGB32 to MJPG, whatever order the mask was written in.
  struct Case {
    DWORD formats;
    std::vector<GUID> subtypes;
    std::vector<WORD> bits;
  } cases[] = {
      {vcam::kRgb32 | vcam::kRgb24, {MEDIASUBTYPE_RGB32, MEDIASUBTYPE_RGB24}, {32, 24}},
      {vcam::kYuy2, {MEDIASUBTYPE_YUY2}, {16}},
      {vcam::kMjpg, {MEDIASUBTYPE_MJPG}, {24}},
      {vcam::kYuy2 | vcam::kMjpg, {MEDIASUBTYPE_YUY2, MEDIASUBTYPE_MJPG}, {16, 24}},
  };
  for (const Case& c : cases) {
    // Adds the format mask to failure messages, which otherwise would not tell the cases apart.
    SCOPED_TRACE(c.formats);
    Camera camera(c.formats);
    ComPtr<IAMStreamConfig> config;
    ASSERT_EQ(camera.pin->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(config.ReleaseAndGetAddressOf())), S_OK);
    int count = 0, size = 0;
    ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
    // Fatal, because count bounds the loop below that indexes the expected lists.
    ASSERT_EQ(count, static_cast<int>(c.subtypes.size()));
    EXPECT_EQ(size, static_cast<int>(sizeof(VIDEO_STREAM_CONFIG_CAPS)));
    for (int i = 0; i < count; ++i) {
      AM_MEDIA_TYPE* mt = nullptr;
      VIDEO_STREAM_CONFIG_CAPS caps{};
      ASSERT_EQ(config->GetStreamCaps(i, &mt, reinterpret_cast<BYTE*>(&caps)), S_OK);
      EXPECT_TRUE(IsEqualGUID(mt->subtype, c.subtypes[i]));
      // Fatal, because the cast below reads pbFormat as a VIDEOINFOHEADER and is valid only for
      // this format type.
      ASSERT_TRUE(IsEqualGUID(mt->formattype, FORMAT_VideoInfo));
      const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
      EXPECT_EQ(vih->bmiHeader.biWidth, 64);
      EXPECT_EQ(vih->bmiHeader.biHeight, 48);
      EXPECT_EQ(vih->bmiHeader.biBitCount, c.bits[i]);
      // Frame times are in units of 100 ns: 10,000,000 / 30 = 333,333 after truncation.
      EXPECT_EQ(vih->AvgTimePerFrame, 333333);
      EXPECT_TRUE(IsEqualGUID(caps.guid, FORMAT_VideoInfo));
      EXPECT_EQ(caps.MaxOutputSize.cx, 64);
      EXPECT_EQ(caps.MinOutputSize.cy, 48);
      // A mode has a single rate, so its shortest and longest intervals coincide.
      EXPECT_EQ(caps.MinFrameInterval, 333333);
      EXPECT_EQ(caps.MaxFrameInterval, 333333);
      vkit::DeleteMediaType(mt);
    }
    AM_MEDIA_TYPE* mt = nullptr;
    VIDEO_STREAM_CONFIG_CAPS caps{};
    // Valid indexes run from 0 to count - 1. The first one past the end answers S_FALSE, the
    // normal end of a listing, whereas a negative index is an argument error.
    EXPECT_EQ(config->GetStreamCaps(count, &mt, reinterpret_cast<BYTE*>(&caps)), S_FALSE);
    EXPECT_EQ(config->GetStreamCaps(-1, &mt, reinterpret_cast<BYTE*>(&caps)), E_INVALIDARG);
    EXPECT_EQ(ProposedSubtypes(camera.pin.Get()), c.subtypes);
  }
}

TEST_F(VirtualCamera, SetFormatChoosesTheOnlyTypeProposed) {
  // Three modes, in the order RGB24, YUY2, MJPG: RGB24 is the default and index 1 below is YUY2,
  // so the choice differs from what the pin starts with.
  Camera camera(vcam::kRgb24 | vcam::kYuy2 | vcam::kMjpg);
  ComPtr<IAMStreamConfig> config;
  ASSERT_EQ(camera.pin->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(config.ReleaseAndGetAddressOf())), S_OK);
  AM_MEDIA_TYPE* current = nullptr;
  ASSERT_EQ(config->GetFormat(&current), S_OK);  // before any choice: the first mode
  EXPECT_TRUE(IsEqualGUID(current->subtype, MEDIASUBTYPE_RGB24));
  vkit::DeleteMediaType(current);

  AM_MEDIA_TYPE* yuy2 = nullptr;
  VIDEO_STREAM_CONFIG_CAPS caps{};
  ASSERT_EQ(config->GetStreamCaps(1, &yuy2, reinterpret_cast<BYTE*>(&caps)), S_OK);
  ASSERT_EQ(config->SetFormat(yuy2), S_OK);
  // Before SetFormat the pin had three modes to offer; the choice must narrow the enumeration to
  // one type, which forces later connections to use it.
  EXPECT_EQ(ProposedSubtypes(camera.pin.Get()), std::vector<GUID>{MEDIASUBTYPE_YUY2});
  ASSERT_EQ(config->GetFormat(&current), S_OK);
  EXPECT_TRUE(IsEqualGUID(current->subtype, MEDIASUBTYPE_YUY2));
  vkit::DeleteMediaType(current);
  EXPECT_EQ(camera.pin->QueryAccept(yuy2), S_OK);

  // Types the camera cannot give: another size, another subtype, no format block.
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(yuy2->pbFormat);
  // The accepted type is altered one field at a time, so that each refusal has a single cause. The
  // width is therefore put back before the subtype is changed.
  vih->bmiHeader.biWidth = 32;
  EXPECT_EQ(config->SetFormat(yuy2), VFW_E_INVALIDMEDIATYPE);
  vih->bmiHeader.biWidth = 64;
  yuy2->subtype = MEDIASUBTYPE_RGB32;
  EXPECT_EQ(config->SetFormat(yuy2), VFW_E_INVALIDMEDIATYPE);
  // Zero-initialised, so it has no format block, and nothing in it needs freeing.
  AM_MEDIA_TYPE bare{};
  bare.majortype = MEDIATYPE_Video;
  bare.subtype = MEDIASUBTYPE_MJPG;
  EXPECT_EQ(config->SetFormat(&bare), VFW_E_INVALIDMEDIATYPE);
  EXPECT_EQ(config->SetFormat(nullptr), E_POINTER);
  // The choice stands after the refusals.
  EXPECT_EQ(ProposedSubtypes(camera.pin.Get()), std::vector<GUID>{MEDIASUBTYPE_YUY2});
  // The type was kept until here because vih points into its format block.
  vkit::DeleteMediaType(yuy2);
}

// The camera's samples in each compressed-camera mode, as a sink that takes any type receives
// them: YUY2 pixel pairs as predicted, MJPG the grey picture's JPEG. Connected directly, so no
// converter of the platform stands between.
TEST_F(VirtualCamera, Yuy2AndMjpgSamples) {
  struct Case {
    DWORD formats;
    GUID subtype;
  } cases[] = {{vcam::kYuy2, MEDIASUBTYPE_YUY2}, {vcam::kMjpg, MEDIASUBTYPE_MJPG}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formats);
    Camera camera(c.formats);
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               reinterpret_cast<void**>(graph.ReleaseAndGetAddressOf())), S_OK);
    ComPtr<ISampleGrabber> grabber;
    ASSERT_EQ(CoCreateInstance(kSampleGrabberClsid, nullptr, CLSCTX_INPROC_SERVER, kISampleGrabber,
                               reinterpret_cast<void**>(grabber.ReleaseAndGetAddressOf())), S_OK);
    ComPtr<IBaseFilter> grab_filter, null_renderer;
    grabber->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(grab_filter.ReleaseAndGetAddressOf()));
    ASSERT_EQ(CoCreateInstance(kNullRendererClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(null_renderer.ReleaseAndGetAddressOf())), S_OK);
    // Makes the grabber keep a copy of the latest sample, which GetCurrentBuffer reads below;
    // without it there would be nothing to poll.
    ASSERT_EQ(grabber->SetBufferSamples(TRUE), S_OK);
    ASSERT_EQ(graph->AddFilter(camera.filter.Get(), L"Camera"), S_OK);
    ASSERT_EQ(graph->AddFilter(grab_filter.Get(), L"Grabber"), S_OK);
    ASSERT_EQ(graph->AddFilter(null_renderer.Get(), L"Null"), S_OK);
    // Returns the filter's first pin of the wanted direction, or an empty pointer when it has
    // none. The grabber has a pin on each side, so the direction must be asked for.
    auto first_pin = [](IBaseFilter* f, PIN_DIRECTION want) {
      ComPtr<IEnumPins> pins;
      f->EnumPins(pins.ReleaseAndGetAddressOf());
      ComPtr<IPin> pin;
      while (pins->Next(1, pin.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
        PIN_DIRECTION dir;
        if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == want) return pin;
      }
      return ComPtr<IPin>();
    };
    ASSERT_EQ(graph->ConnectDirect(camera.pin.Get(), first_pin(grab_filter.Get(), PINDIR_INPUT).Get(), nullptr), S_OK);
    ASSERT_EQ(graph->ConnectDirect(first_pin(grab_filter.Get(), PINDIR_OUTPUT).Get(),
                                   first_pin(null_renderer.Get(), PINDIR_INPUT).Get(), nullptr), S_OK);
    AM_MEDIA_TYPE connected{};
    ASSERT_EQ(grabber->GetConnectedMediaType(&connected), S_OK);
    EXPECT_TRUE(IsEqualGUID(connected.subtype, c.subtype));
    // The struct itself is on the stack, so only its contents are freed, unlike the
    // DeleteMediaType calls for types the camera allocated.
    vkit::FreeMediaTypeContents(&connected);

    // No reference clock, as the capture graph runs: the renderer waits for no sample time.
    ComPtr<IMediaFilter> timing;
    graph.As(&timing);
    ASSERT_EQ(timing->SetSyncSource(nullptr), S_OK);
    ComPtr<IMediaControl> control;
    graph.As(&control);
    // Run may return S_FALSE while the graph is still changing state, so any success code is
    // accepted.
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    std::vector<unsigned char> sample;
    // Samples arrive on the graph's own thread, so the test polls: 300 tries of 10 ms allow about
    // 3 seconds for the first one.
    for (int tries = 0; tries < 300 && sample.empty(); ++tries) {
      Sleep(10);
      long size = 0;
      // With a null buffer the call reports only the size, which tells how much room the second
      // call needs.
      if (grabber->GetCurrentBuffer(&size, nullptr) == S_OK && size > 0) {
        sample.resize(static_cast<size_t>(size));
        if (grabber->GetCurrentBuffer(&size, reinterpret_cast<long*>(sample.data())) != S_OK) sample.clear();
        sample.resize(static_cast<size_t>(size));
      }
    }
    control->Stop();
    ASSERT_FALSE(sample.empty());
    if (IsEqualGUID(c.subtype, MEDIASUBTYPE_MJPG)) {
      // GreyJpeg depends on the size alone, so the sample can be compared byte for byte without
      // knowing the frame number.
      EXPECT_EQ(sample, vcam::GreyJpeg(64, 48));
    } else {
      // YUY2 takes 2 bytes a pixel: a row is 64 * 2 = 128 bytes and the picture 128 * 48 = 6144.
      ASSERT_EQ(sample.size(), 64u * 48 * 2);
      // The frame's number is in no byte of a YUY2 picture; find it from the gradient's pair at
      // (2, 0), whose luma moves with n, and check every pair against it.
      int n = -1;
      // Away from the top-left pixel the colours depend on n only modulo 256, as each channel is
      // cut to 8 bits, so 256 candidates cover every frame number.
      for (int k = 0; k < 256 && n < 0; ++k) {
        unsigned char want[4];
        // For k = 0 the pixels are (2, 0, 14) and (3, 0, 21), which give the bytes 18, 135, 19,
        // 128.
        vcam::Yuy2Pair(vcam::VcamPixel(k, 2, 0), vcam::VcamPixel(k, 3, 0), want);
        unsigned char want2[4];
        // A second pair guards against a chance match, since rounding can give neighbouring frames
        // equal bytes. Pixel (10, 7) starts at 7 * 128 + 10 * 2, the offset used below.
        vcam::Yuy2Pair(vcam::VcamPixel(k, 10, 7), vcam::VcamPixel(k, 11, 7), want2);
        if (std::memcmp(want, &sample[4], 4) == 0 && std::memcmp(want2, &sample[7 * 128 + 20], 4) == 0) n = k;
      }
      ASSERT_GE(n, 0);
      int wrong = 0;
      for (int y = 0; y < 48; ++y) {
        // Row 0 starts at x = 2 and the others at 0. The first pair is left out because its left
        // pixel carries the frame number itself, while n is known only modulo 256.
        for (int x = 2 - (y > 0 ? 2 : 0); x < 64; x += 2) {
          unsigned char want[4];
          vcam::Yuy2Pair(vcam::VcamPixel(n, x, y), vcam::VcamPixel(n, x + 1, y), want);
          // Mismatches are counted, so a bad picture gives one failure instead of up to 1535, the
          // number of pairs compared.
          if (std::memcmp(want, &sample[static_cast<size_t>(y) * 128 + x * 2], 4) != 0) ++wrong;
        }
      }
      EXPECT_EQ(wrong, 0) << "frame " << n;
    }
  }
}

}  // namespace
