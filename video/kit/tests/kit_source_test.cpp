// The kit's source side against the DirectShow contracts, Wine-conformance style: exact HRESULTs
// and reference counts in tables, streaming into a recording input pin, and real graphs of the
// system (its colour converter and video renderer) and of ours (CTextureRenderer).
#include <gtest/gtest.h>

#include <dshow.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "com_ptr.h"
#include "kit_fakes.h"
#include "source_fakes.h"
#include "texture_renderer.h"

using kittest::FakeGraph;
using kittest::FakeInputPin;
using kittest::kFrameLength;
using kittest::RefCount;
using kittest::TestSource;
using kittest::TestStream;
using vkit::ComPtr;
using vkit::RgbFormat;

namespace {

constexpr LONG kWidth = 32, kHeight = 16;

// Returns a pointer that owns the reference QueryInterface added. A failed query is recorded as a
// non-fatal failure and the result is empty, so the calling test goes on.
template <class T>
ComPtr<T> Query(IUnknown* u, REFIID iid = __uuidof(T)) {
  ComPtr<T> out;
  EXPECT_EQ(u->QueryInterface(iid, reinterpret_cast<void**>(out.ReleaseAndGetAddressOf())), S_OK);
  return out;
}

// Polls `done` for up to `ms` milliseconds.
template <class F>
bool WaitFor(F done, int ms = 5000) {
  // The steady clock keeps the deadline right even when the system time is changed during a run.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    // The deadline is looked at only after `done` has said no, so a condition that already holds
    // succeeds even with `ms` at 0.
    if (std::chrono::steady_clock::now() > until) return false;
    Sleep(5);
  }
  return true;
}

// An owned media type of one format at the test size.
struct OwnedType {
  // Owns its format block. FakeInputPin::accepted keeps plain pointers to this member, so an
  // OwnedType must stay at its address for as long as a pin refers to it.
  AM_MEDIA_TYPE mt{};
  explicit OwnedType(RgbFormat f, LONG w = kWidth, LONG h = kHeight) {
    // EXPECT rather than ASSERT, because gtest's fatal assertions return from the function and
    // cannot be used in a constructor.
    EXPECT_EQ(vkit::MakeRgbVideoType(&mt, f, w, h, kFrameLength), S_OK);
  }
  ~OwnedType() { vkit::FreeMediaTypeContents(&mt); }
};

// ---- RGB video types ----------------------------------------------------------------------------

TEST(VideoTypes, FormatTable) {
  // Rows are padded to a multiple of 4 bytes, and the odd width 321 makes that visible: 24 bits
  // give 963 bytes, padded to 964; 16 bits give 642, padded to 644; 8 bits give 321, padded to
  // 324. At 32 bits a row is 1284 bytes and needs no padding.
  struct Case {
    RgbFormat format;
    const GUID* subtype;
    WORD bits;
    DWORD compression;
    DWORD masks[3];
    DWORD clr_used;
    DWORD size_at_321x10;
  } cases[] = {
      {RgbFormat::kRgb32, &MEDIASUBTYPE_RGB32, 32, BI_RGB, {0, 0, 0}, 0, 1284 * 10},
      {RgbFormat::kRgb24, &MEDIASUBTYPE_RGB24, 24, BI_RGB, {0, 0, 0}, 0, 964 * 10},
      {RgbFormat::kRgb565, &MEDIASUBTYPE_RGB565, 16, BI_BITFIELDS, {0xF800, 0x07E0, 0x001F}, 0, 644 * 10},
      {RgbFormat::kRgb555, &MEDIASUBTYPE_RGB555, 16, BI_BITFIELDS, {0x7C00, 0x03E0, 0x001F}, 0, 644 * 10},
      {RgbFormat::kRgb8, &MEDIASUBTYPE_RGB8, 8, BI_RGB, {0, 0, 0}, 256, 324 * 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    OwnedType t(c.format, 321, 10);
    EXPECT_TRUE(IsEqualGUID(t.mt.majortype, MEDIATYPE_Video));
    EXPECT_TRUE(IsEqualGUID(t.mt.subtype, *c.subtype));
    EXPECT_TRUE(IsEqualGUID(t.mt.formattype, FORMAT_VideoInfo));
    EXPECT_EQ(t.mt.bFixedSizeSamples, TRUE);
    EXPECT_EQ(t.mt.bTemporalCompression, FALSE);
    EXPECT_EQ(t.mt.lSampleSize, c.size_at_321x10);
    // Every format gets a whole VIDEOINFO, not just a header: 88 bytes of VIDEOINFOHEADER plus the
    // 1036-byte union of masks and palette make 1124, rounded up to 1128 for 8-byte alignment. The
    // checks below read through that block, so a wrong size ends the test here.
    ASSERT_EQ(t.mt.cbFormat, 1128u);
    const auto* vi = reinterpret_cast<const VIDEOINFO*>(t.mt.pbFormat);
    EXPECT_EQ(vi->AvgTimePerFrame, kFrameLength);
    EXPECT_EQ(vi->bmiHeader.biSize, 40u);
    EXPECT_EQ(vi->bmiHeader.biWidth, 321);
    EXPECT_EQ(vi->bmiHeader.biHeight, 10);
    EXPECT_EQ(vi->bmiHeader.biPlanes, 1);
    EXPECT_EQ(vi->bmiHeader.biBitCount, c.bits);
    EXPECT_EQ(vi->bmiHeader.biCompression, c.compression);
    EXPECT_EQ(vi->bmiHeader.biSizeImage, c.size_at_321x10);
    EXPECT_EQ(vi->bmiHeader.biClrUsed, c.clr_used);
    // The masks share a union with the palette. For RGB8 this therefore checks that the first
    // three palette entries are zero.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(vi->dwBitMasks[i], c.masks[i]);
    // The way back: the subtype worked out from the format block alone must be the one the type
    // was made with.
    EXPECT_TRUE(IsEqualGUID(vkit::SubtypeOfVideoInfo(t.mt), *c.subtype));
  }
}

TEST(VideoTypes, SizesAndErrors) {
  // 161 pixels of 3 bytes are 483, padded to 484 per row.
  EXPECT_EQ(vkit::ImageSize(161, 2, 24), 484u * 2);
  EXPECT_EQ(vkit::ImageSize(161, -2, 24), 484u * 2);  // top-down: the same bytes
  EXPECT_EQ(vkit::ImageSize(0, 2, 24), 0u);
  // Zero stands for "no valid size", for an empty image as well as for one whose byte count
  // overflows a DWORD.
  EXPECT_EQ(vkit::ImageSize(0x7FFFFFFF, 0x7FFFFFFF, 32), 0u);  // does not fit in 32 bits
  AM_MEDIA_TYPE mt{};
  EXPECT_EQ(vkit::MakeRgbVideoType(&mt, RgbFormat::kRgb24, 0, 10, 0), E_INVALIDARG);
  EXPECT_EQ(vkit::MakeRgbVideoType(nullptr, RgbFormat::kRgb24, 1, 1, 0), E_POINTER);
  // The refused calls above left `mt` without a format block, so there is nowhere to store a frame
  // length.
  EXPECT_EQ(vkit::SetFrameLength(&mt, 1), E_INVALIDARG);  // no format block
  // From here `mt` owns a block, which is released by the FreeMediaTypeContents call below.
  ASSERT_EQ(vkit::MakeRgbVideoType(&mt, RgbFormat::kRgb24, 4, 4, 0), S_OK);
  EXPECT_EQ(vkit::SetFrameLength(&mt, 333333), S_OK);
  EXPECT_EQ(vkit::VideoInfoOf(mt)->AvgTimePerFrame, 333333);
  // A second fill frees the first block (no leak, no stale masks).
  ASSERT_EQ(vkit::MakeRgbVideoType(&mt, RgbFormat::kRgb565, 4, 4, 0), S_OK);
  EXPECT_EQ(vkit::VideoInfoOf(mt)->AvgTimePerFrame, 0);
  vkit::FreeMediaTypeContents(&mt);
  // 24 bits alone do not make a bitmap RGB24. With a FOURCC in biCompression the answer has to be
  // GUID_NULL, whatever the bit count says.
  BITMAPINFOHEADER odd{};
  odd.biBitCount = 24;
  odd.biCompression = MAKEFOURCC('Y', 'U', 'Y', '2');
  EXPECT_TRUE(IsEqualGUID(vkit::SubtypeForBitmap(odd, sizeof odd), GUID_NULL));
}

TEST(VideoTypes, BitFieldsMasksAreReadOnlyInsideTheFormatBlock) {
  kittest::BlockAtPageEnd memory;
  ASSERT_TRUE(memory.ok());
  // The three masks are DWORDs that follow the 88-byte header, so they fill bytes 88 to 99. Only a
  // block of at least 100 bytes can be recognised as RGB565; at 96 the third mask is missing and
  // the subtype must stay unknown.
  struct Case {
    size_t bytes;
    const GUID* subtype;
  } cases[] = {
      {sizeof(VIDEOINFOHEADER), &GUID_NULL},          // 88 bytes: no room for the masks
      {sizeof(VIDEOINFOHEADER) + 8, &GUID_NULL},      // two of three
      {sizeof(VIDEOINFOHEADER) + 12, &MEDIASUBTYPE_RGB565},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const AM_MEDIA_TYPE mt = memory.Type(c.bytes, 4, 4);
    EXPECT_TRUE(IsEqualGUID(vkit::SubtypeOfVideoInfo(mt), *c.subtype));
  }
  // A type with no format block at all must be answered the same way, without reading through the
  // null pointer.
  AM_MEDIA_TYPE none{};
  EXPECT_TRUE(IsEqualGUID(vkit::SubtypeOfVideoInfo(none), GUID_NULL));
}

// ---- Filter and pin, unconnected ------------------------------------------------------------------

class Source : public ::testing::Test {
 protected:
  // RGB32 comes first, so it is the preferred type. Tests whose receiver takes only RGB24 rely on
  // it being tried and refused first.
  void SetUp() override { Make({RgbFormat::kRgb32, RgbFormat::kRgb24}); }
  // Builds a source and finds its pin. Tests that loop over cases call it again after TearDown, to
  // start each case with a fresh filter.
  void Make(std::vector<RgbFormat> offered) {
    auto* s = new TestSource(std::move(offered), kWidth, kHeight, &destroyed);
    // `source` and `stream` are borrowed: they count no reference and are valid only while
    // `filter` or `pin` keeps the object alive.
    source = s;
    stream = s->stream;
    // A new TestSource starts with no counted reference. This query takes the first one, and
    // FindPin below the second.
    filter = Query<IBaseFilter>(static_cast<IBaseFilter*>(s));
    ASSERT_EQ(filter->FindPin(L"Out", pin.ReleaseAndGetAddressOf()), S_OK);
  }
  void TearDown() override {
    // Stopping comes first because a pin refuses to disconnect while its filter is paused or
    // running.
    EXPECT_EQ(filter->Stop(), S_OK);
    // Connected pins hold references to each other. Both ends must let go, or the cycle would keep
    // the filter alive past the releases below.
    if (downstream && downstream->Connected()) {
      pin->Disconnect();
      downstream->Disconnect();
    }
    pin.Reset();
    filter.Reset();
    // Releasing the last reference must have destroyed the filter, so a reference leaked anywhere
    // in a test shows up here.
    EXPECT_TRUE(destroyed);
  }
  // A downstream pin taking `subtypes`, with an allocator of its own when asked.
  void MakeDownstream(std::vector<RgbFormat> takes, bool with_allocator) {
    // A new FakeInputPin has a count of zero and Attach adds nothing, so the AddRef that follows
    // makes the one reference this ComPtr gives back.
    downstream.Attach(new FakeInputPin());
    downstream->AddRef();
    for (RgbFormat f : takes) {
      // The pin stores addresses inside these objects. Holding them by unique_ptr keeps the
      // addresses valid when the vector grows.
      types.push_back(std::make_unique<OwnedType>(f));
      downstream->accepted.push_back(&types.back()->mt);
    }
    if (with_allocator) {
      // The allocator is the system's own COM object, so COM must already be initialised on this
      // thread, which main() does.
      ASSERT_EQ(CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER,
                                 IID_IMemAllocator,
                                 reinterpret_cast<void**>(downstream->own_allocator.ReleaseAndGetAddressOf())),
                S_OK);
    }
  }
  GUID ConnectedSubtype() {
    // ConnectionMediaType hands out a copy with its own format block, which has to be freed here.
    // The GUID is a plain value and survives that.
    AM_MEDIA_TYPE mt{};
    EXPECT_EQ(pin->ConnectionMediaType(&mt), S_OK);
    GUID g = mt.subtype;
    vkit::FreeMediaTypeContents(&mt);
    return g;
  }

  // Set through the address given to TestSource, so it has to outlive the filter.
  bool destroyed = false;
  TestSource* source = nullptr;
  TestStream* stream = nullptr;
  ComPtr<IBaseFilter> filter;
  ComPtr<IPin> pin;
  ComPtr<FakeInputPin> downstream;
  std::vector<std::unique_ptr<OwnedType>> types;
};

TEST_F(Source, InterfacesAndReferenceCounts) {
  // The test holds the filter and the pin (counted on the filter).
  EXPECT_EQ(RefCount(filter.Get()), 2u);
  // Pins and filter are separate COM objects: neither can be reached from the other by
  // QueryInterface, even though they share one reference count.
  struct Case {
    IUnknown* object;
    const IID* iid;
    HRESULT hr;
  } cases[] = {
      {filter.Get(), &IID_IBaseFilter, S_OK},   {filter.Get(), &IID_IMediaFilter, S_OK},
      {filter.Get(), &IID_IPersist, S_OK},      {filter.Get(), &IID_IPin, E_NOINTERFACE},
      {pin.Get(), &IID_IPin, S_OK},             {pin.Get(), &IID_IQualityControl, S_OK},
      {pin.Get(), &IID_IMemInputPin, E_NOINTERFACE}, {pin.Get(), &IID_IBaseFilter, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    // Starts as a non-null value so that a failing query is seen to clear it, as COM requires.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(c.object->QueryInterface(*c.iid, &out), c.hr);
    if (c.hr == S_OK) {
      // Two held by the fixture and one by `out`. A query on the pin shows up here too, because
      // the pin counts on its filter.
      EXPECT_EQ(RefCount(filter.Get()), 3u);
      static_cast<IUnknown*>(out)->Release();
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  EXPECT_EQ(RefCount(filter.Get()), 2u);
  CLSID clsid{};
  EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
  EXPECT_TRUE(IsEqualGUID(clsid, kittest::kTestSourceClsid));
  PIN_INFO info{};
  ASSERT_EQ(pin->QueryPinInfo(&info), S_OK);
  EXPECT_EQ(info.pFilter, filter.Get());
  EXPECT_EQ(info.dir, PINDIR_OUTPUT);
  EXPECT_STREQ(info.achName, L"Out");
  // QueryPinInfo returns the filter with a reference added, which the caller gives back.
  info.pFilter->Release();
  ComPtr<IEnumPins> pins;
  ASSERT_EQ(filter->EnumPins(pins.ReleaseAndGetAddressOf()), S_OK);
  IPin* got[2] = {};
  ULONG fetched = 0;
  // Two pins are asked for and one exists, so the call delivers that one and reports the shortfall
  // with S_FALSE.
  EXPECT_EQ(pins->Next(2, got, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 1u);
  EXPECT_EQ(got[0], pin.Get());
  got[0]->Release();
}

TEST_F(Source, UnconnectedPinAnswers) {
  // Still has a count of zero and no owner. The AddRef and Release pair at the end of the test
  // destroys it.
  FakeInputPin* out_dir = new FakeInputPin();
  ComPtr<IPin> other_output(static_cast<IPin*>(stream));  // an output pin as receiver
  IPin* connected = reinterpret_cast<IPin*>(1);
  AM_MEDIA_TYPE mt{};
  // One pixel wider than the source, so only the size can be the reason for QueryAccept to refuse
  // it.
  OwnedType rgb24(RgbFormat::kRgb24), wrong_size(RgbFormat::kRgb24, kWidth + 1);
  ComPtr<IQualityControl> quality = Query<IQualityControl>(pin.Get());
  // The calls are made while the table is initialised, and a braced list is evaluated from left to
  // right. So Flush runs before Pause and Pause before Stop; moving a row changes the state the
  // others see.
  struct Case {
    const char* call;
    HRESULT got, want;
  } cases[] = {
      {"ConnectedTo", pin->ConnectedTo(&connected), VFW_E_NOT_CONNECTED},
      {"ConnectionMediaType", pin->ConnectionMediaType(&mt), VFW_E_NOT_CONNECTED},
      {"Disconnect", pin->Disconnect(), S_FALSE},
      {"Connect(null)", pin->Connect(nullptr, nullptr), E_POINTER},
      {"Connect(output)", pin->Connect(other_output.Get(), nullptr), VFW_E_INVALID_DIRECTION},
      {"ReceiveConnection", pin->ReceiveConnection(out_dir, &rgb24.mt), E_UNEXPECTED},
      {"EndOfStream", pin->EndOfStream(), E_UNEXPECTED},
      {"BeginFlush", pin->BeginFlush(), E_UNEXPECTED},
      {"EndFlush", pin->EndFlush(), E_UNEXPECTED},
      {"NewSegment", pin->NewSegment(0, 1, 1.0), E_UNEXPECTED},
      {"QueryAccept(rgb24)", pin->QueryAccept(&rgb24.mt), S_OK},
      {"QueryAccept(width+1)", pin->QueryAccept(&wrong_size.mt), S_FALSE},
      {"QueryAccept(null)", pin->QueryAccept(nullptr), E_POINTER},
      {"Notify", quality->Notify(filter.Get(), Quality{}), E_FAIL},
      {"Flush", stream->Flush(), VFW_E_NOT_CONNECTED},
      {"Pause", filter->Pause(), S_OK},  // an unconnected pin starts no thread
      {"Stop", filter->Stop(), S_OK},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.call;
  // It was set to a non-null value above, so the failed ConnectedTo must have cleared it.
  EXPECT_EQ(connected, nullptr);
  EXPECT_EQ(stream->thread_creates, 0);
  out_dir->AddRef();
  out_dir->Release();
}

TEST_F(Source, MediaTypesInPositionOrder) {
  ComPtr<IEnumMediaTypes> e;
  ASSERT_EQ(pin->EnumMediaTypes(e.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(RefCount(filter.Get()), 3u);  // the enumerator keeps the filter
  AM_MEDIA_TYPE* got[3] = {};
  // An arbitrary start value, so that the check of `fetched` proves the call wrote it.
  ULONG fetched = 9;
  EXPECT_EQ(e->Next(3, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  EXPECT_TRUE(IsEqualGUID(got[0]->subtype, MEDIASUBTYPE_RGB32));
  EXPECT_TRUE(IsEqualGUID(got[1]->subtype, MEDIASUBTYPE_RGB24));
  // Each type returned by Next is allocated for the caller, structure and format block both.
  for (ULONG i = 0; i < fetched; ++i) vkit::DeleteMediaType(got[i]);
  // The count pointer may be null only when one item is asked for, as for any COM enumerator. With
  // two, the caller could not tell how many arrived, hence E_POINTER on the next line.
  EXPECT_EQ(e->Next(1, got, nullptr), S_FALSE);
  EXPECT_EQ(e->Next(2, got, nullptr), E_POINTER);
  EXPECT_EQ(e->Reset(), S_OK);
  // Moves to position 1 before cloning. The clone must take over that position, so its first type
  // is RGB24 and not RGB32.
  EXPECT_EQ(e->Skip(1), S_OK);
  ComPtr<IEnumMediaTypes> clone;
  ASSERT_EQ(e->Clone(clone.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(clone->Next(1, got, nullptr), S_OK);
  EXPECT_TRUE(IsEqualGUID(got[0]->subtype, MEDIASUBTYPE_RGB24));
  vkit::DeleteMediaType(got[0]);
  // `e` is still at position 1 of 2, unaffected by the clone's read, so skipping two runs past the
  // end.
  EXPECT_EQ(e->Skip(2), S_FALSE);
  // Each enumerator held the filter, and only after both are released can the count return to the
  // fixture's two.
  e.Reset();
  clone.Reset();
  EXPECT_EQ(RefCount(filter.Get()), 2u);
}

// ---- Connection ---------------------------------------------------------------------------------

TEST_F(Source, ConnectTriesOwnTypesInOrderThenTheReceivers) {
  // `offered` is the source's own list in order, `also_accepted` holds types it takes but does not
  // list, and `receiver_takes` is what the downstream pin accepts and lists. A null `connected`
  // means the attempt must fail.
  struct Case {
    const char* name;
    std::vector<RgbFormat> offered, also_accepted, receiver_takes;
    const AM_MEDIA_TYPE* proposed;  // set below for the partial cases
    HRESULT hr;
    const GUID* connected;
  };
  OwnedType rgb24(RgbFormat::kRgb24), rgb565(RgbFormat::kRgb565);
  // A partial type: majortype is set, while subtype and format stay empty and match anything. It
  // narrows the search through the types but cannot be used for a connection itself.
  AM_MEDIA_TYPE video_only{};
  video_only.majortype = MEDIATYPE_Video;
  AM_MEDIA_TYPE video_rgb555{};
  video_rgb555.majortype = MEDIATYPE_Video;
  video_rgb555.subtype = MEDIASUBTYPE_RGB555;
  // In "receiver's type we accept" the source's RGB32 is refused, so the receiver's RGB24 is tried
  // next and connects. A complete type skips the search: it is tried alone, and its refusal gives
  // VFW_E_TYPE_NOT_ACCEPTED instead of VFW_E_NO_ACCEPTABLE_TYPES.
  const Case cases[] = {
      {"first own type the receiver takes", {RgbFormat::kRgb32, RgbFormat::kRgb24}, {}, {RgbFormat::kRgb24}, nullptr, S_OK, &MEDIASUBTYPE_RGB24},
      {"own order wins", {RgbFormat::kRgb32, RgbFormat::kRgb24}, {}, {RgbFormat::kRgb24, RgbFormat::kRgb32}, nullptr, S_OK, &MEDIASUBTYPE_RGB32},
      {"receiver's type we accept", {RgbFormat::kRgb32}, {RgbFormat::kRgb24}, {RgbFormat::kRgb24}, nullptr, S_OK, &MEDIASUBTYPE_RGB24},
      {"no common type", {RgbFormat::kRgb32}, {}, {RgbFormat::kRgb24}, nullptr, VFW_E_NO_ACCEPTABLE_TYPES, nullptr},
      {"partial type: major only", {RgbFormat::kRgb32, RgbFormat::kRgb24}, {}, {RgbFormat::kRgb24}, &video_only, S_OK, &MEDIASUBTYPE_RGB24},
      {"partial type matching none", {RgbFormat::kRgb32, RgbFormat::kRgb24}, {}, {RgbFormat::kRgb24}, &video_rgb555, VFW_E_NO_ACCEPTABLE_TYPES, nullptr},
      {"complete type", {RgbFormat::kRgb32, RgbFormat::kRgb24}, {}, {RgbFormat::kRgb24, RgbFormat::kRgb32}, &rgb24.mt, S_OK, &MEDIASUBTYPE_RGB24},
      {"complete type we refuse", {RgbFormat::kRgb32, RgbFormat::kRgb24}, {}, {RgbFormat::kRgb565}, &rgb565.mt, VFW_E_TYPE_NOT_ACCEPTED, nullptr},
      {"complete type the receiver refuses", {RgbFormat::kRgb32}, {RgbFormat::kRgb565}, {RgbFormat::kRgb24}, &rgb565.mt, VFW_E_TYPE_NOT_ACCEPTED, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes down the previous case, or for the first one the source from SetUp. The types may be
    // cleared only after this, since the old connection must be gone first. The last case is taken
    // down by the fixture.
    TearDown();
    types.clear();
    Make(c.offered);
    stream->also_accepted = c.also_accepted;
    MakeDownstream(c.receiver_takes, true);
    EXPECT_EQ(pin->Connect(downstream.Get(), c.proposed), c.hr);
    if (c.connected) {
      EXPECT_TRUE(IsEqualGUID(ConnectedSubtype(), *c.connected));
      EXPECT_TRUE(downstream->Connected());
    } else {
      // A failed attempt has to be undone at both ends, including attempts in which the receiver
      // had already agreed.
      IPin* peer = nullptr;
      EXPECT_EQ(pin->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
      EXPECT_FALSE(downstream->Connected());
      AM_MEDIA_TYPE mt{};
      EXPECT_EQ(stream->CurrentMediaType(&mt), E_UNEXPECTED);  // no type left behind
    }
  }
}

TEST_F(Source, ConnectionStateAndReferenceCounts) {
  MakeDownstream({RgbFormat::kRgb24}, true);
  EXPECT_EQ(RefCount(static_cast<IPin*>(downstream.Get())), 1u);
  ASSERT_EQ(pin->Connect(downstream.Get(), nullptr), S_OK);
  // We hold the peer as IPin and IMemInputPin; it holds our pin (counted on our filter).
  EXPECT_EQ(RefCount(static_cast<IPin*>(downstream.Get())), 3u);
  // The fixture's two references plus the one the peer holds on our pin.
  EXPECT_EQ(RefCount(filter.Get()), 3u);
  EXPECT_EQ(stream->set_type_calls, 2);  // RGB32 refused by the receiver, then RGB24
  struct Case {
    const char* call;
    HRESULT got, want;
  } stopped[] = {
      {"Connect again", pin->Connect(downstream.Get(), nullptr), VFW_E_ALREADY_CONNECTED},
  };
  for (const Case& c : stopped) EXPECT_EQ(c.got, c.want) << c.call;
  ComPtr<IPin> peer;
  EXPECT_EQ(pin->ConnectedTo(peer.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(peer.Get(), static_cast<IPin*>(downstream.Get()));
  // ConnectedTo added a reference to the peer, which would spoil the count checked below.
  peer.Reset();
  ASSERT_EQ(filter->Pause(), S_OK);
  EXPECT_EQ(pin->Disconnect(), VFW_E_NOT_STOPPED);
  ASSERT_EQ(filter->Stop(), S_OK);
  EXPECT_EQ(pin->Disconnect(), S_OK);
  EXPECT_EQ(pin->Disconnect(), S_FALSE);
  // Our Disconnect drops both references to the peer but leaves the peer's reference to us. That
  // one goes with the peer's own Disconnect, on the next line.
  EXPECT_EQ(RefCount(static_cast<IPin*>(downstream.Get())), 1u);
  downstream->Disconnect();
  EXPECT_EQ(RefCount(filter.Get()), 2u);
  // Connect while not stopped.
  ASSERT_EQ(filter->Pause(), S_OK);
  EXPECT_EQ(pin->Connect(downstream.Get(), nullptr), VFW_E_NOT_STOPPED);
}

TEST_F(Source, AllocatorNegotiation) {
  // `refusals` is how many offered allocators the stream turns down before it agrees, and
  // `offered` is how many it was shown in all. In the last row two allocators are offered for each
  // of two attempts, which makes 4.
  struct Case {
    const char* name;
    bool downstream_has_one;
    int refusals;
    HRESULT hr;
    bool uses_downstreams;
    size_t offered;
  } cases[] = {
      {"downstream's allocator taken", true, 0, S_OK, true, 1},
      {"refused: our own instead", true, 1, S_OK, false, 2},
      {"downstream has none: our own", false, 0, S_OK, false, 1},
      // Both allocators refused for our type, then again for the same type listed by the receiver.
      {"neither agreed: connection undone", true, 100, VFW_E_NO_ACCEPTABLE_TYPES, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    types.clear();
    Make({RgbFormat::kRgb24});
    MakeDownstream({RgbFormat::kRgb24}, c.downstream_has_one);
    // Must be set before Connect, because the allocator is negotiated inside that call.
    stream->refuse_allocators = c.refusals;
    EXPECT_EQ(pin->Connect(downstream.Get(), nullptr), c.hr);
    EXPECT_EQ(stream->offered_allocators.size(), c.offered);
    if (c.hr != S_OK) {
      EXPECT_FALSE(downstream->Connected());
      // The receiver had accepted the type in both attempts, so it had to be disconnected twice,
      // once for each.
      EXPECT_EQ(downstream->disconnects, 2);
      EXPECT_FALSE(stream->Allocator());
      continue;
    }
    ComPtr<IMemAllocator> used = stream->Allocator();
    ASSERT_TRUE(used);
    // The receiver must have been told of the same allocator the stream will take its samples
    // from.
    EXPECT_EQ(downstream->notified, used.Get());
    EXPECT_EQ(used.Get() == downstream->own_allocator.Get(), c.uses_downstreams);
    ALLOCATOR_PROPERTIES props{};
    ASSERT_EQ(used->GetProperties(&props), S_OK);
    EXPECT_EQ(props.cBuffers, 2);
    // 32 pixels of 3 bytes are 96 per row, with no padding, and 16 rows make 1536 bytes.
    EXPECT_EQ(props.cbBuffer, static_cast<long>(vkit::ImageSize(kWidth, kHeight, 24)));
  }
}

// ---- Streaming ----------------------------------------------------------------------------------

class Streaming : public Source {
 protected:
  void SetUp() override {
    Source::SetUp();
    graph.Attach(new FakeGraph());
    graph->AddRef();
    // The filter reports its events to the graph it has joined, so without this step EC_ERRORABORT
    // would have nowhere to go.
    ASSERT_EQ(filter->JoinFilterGraph(graph.Get(), L"source"), S_OK);
    MakeDownstream({RgbFormat::kRgb24}, true);
    ASSERT_EQ(pin->Connect(downstream.Get(), nullptr), S_OK);
  }
  void TearDown() override {
    // The source goes first. By DirectShow's rules a filter holds no counted reference to its
    // graph, so the graph has to outlive it.
    Source::TearDown();
    graph.Reset();
  }
  std::vector<std::string> Expected(int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i < to; ++i) v.push_back("R" + std::to_string(i));
    return v;
  }
  // Counts the events of one code. `param1` receives the value of the last match and is left alone
  // when there is none.
  int Events(long code, LONG_PTR* param1 = nullptr) {
    int n = 0;
    for (const auto& e : graph->Events()) {
      if (e.code != code) continue;
      ++n;
      if (param1) *param1 = e.param1;
    }
    return n;
  }
  ComPtr<FakeGraph> graph;
};

TEST_F(Streaming, WorkerRunsFromPauseUntilStopAndNumberingContinues) {
  // Samples are already delivered in the paused state, so five of them arrive before Run is
  // called.
  ASSERT_EQ(filter->Pause(), S_OK);
  ASSERT_TRUE(WaitFor([&] { return downstream->Received() >= 5; }));
  ASSERT_EQ(filter->Run(0), S_OK);
  ASSERT_TRUE(WaitFor([&] { return downstream->Received() >= 10; }));
  ASSERT_EQ(filter->Stop(), S_OK);
  // Stop returns with the thread ended: nothing arrives afterwards.
  EXPECT_EQ(stream->thread_destroys, 1);
  const int after_stop = downstream->Received();
  Sleep(100);
  EXPECT_EQ(downstream->Received(), after_stop);
  EXPECT_EQ(stream->DeliveredCount(), after_stop);
  // Samples arrive in order with consecutive times; a second run goes on from there.
  ASSERT_EQ(filter->Run(0), S_OK);
  // The second run must start a new thread, as the first one ended with Stop.
  EXPECT_TRUE(WaitFor([&] { return stream->thread_creates == 2; }));
  ASSERT_TRUE(WaitFor([&] { return downstream->Received() >= after_stop + 3; }));
  ASSERT_EQ(filter->Stop(), S_OK);
  const auto log = downstream->Log();
  const auto starts = downstream->Starts();
  ASSERT_EQ(log.size(), starts.size());
  // One sample may have been filled and not delivered at the stop (the numbering skips it).
  int expected = 0;
  int skips = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    // Log entries for samples are "R" and the sample's number, so "R12" gives 12.
    const int n = std::stoi(log[i].substr(1));
    if (n != expected) ++skips;
    expected = n + 1;
    // The start time follows from the sample's number and not from its place in the log, so a
    // skipped number leaves a gap in time as well.
    EXPECT_EQ(starts[i], n * kFrameLength);
  }
  // If 11 was the last sample delivered and 12 was filled when the stop came, the second run
  // begins with 13. That is one skip; any further one would mean a lost sample.
  EXPECT_LE(skips, 1);
  EXPECT_EQ(Events(EC_ERRORABORT), 0);
}

TEST_F(Streaming, EndOfStreamAndAbort) {
  // The two ways a fill ends the stream: S_FALSE is the normal end, a failure code also aborts.
  // The receiver gets end of stream in both cases.
  struct Case {
    HRESULT fill_result;
    int abort_events;
  } cases[] = {{S_FALSE, 0}, {E_OUTOFMEMORY, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fill_result);
    // The worker reads the fields set below, so it must not be running while they change.
    ASSERT_EQ(filter->Stop(), S_OK);
    // With the fill count back at zero, `end_at` applies to this run alone and its samples are
    // numbered from R0 again.
    stream->fills = 0;
    stream->end_at = 3;
    stream->end_result = c.fill_result;
    // The log, the events and the counters keep growing through both cases, so each case is
    // measured against the values before it.
    const size_t before = downstream->Log().size();
    const int aborts_before = Events(EC_ERRORABORT);
    const int threads_before = stream->thread_destroys;
    const int hooks_before = stream->aborts;
    ASSERT_EQ(filter->Run(0), S_OK);
    // The worker ends by itself here, before anybody calls Stop.
    ASSERT_TRUE(WaitFor([&] { return stream->thread_destroys == threads_before + 1; }));
    EXPECT_EQ(stream->aborts - hooks_before, c.abort_events);
    auto log = downstream->Log();
    log.erase(log.begin(), log.begin() + static_cast<long>(before));
    EXPECT_EQ(log, (std::vector<std::string>{"R0", "R1", "R2", "E"}));
    LONG_PTR hr = 0;
    EXPECT_EQ(Events(EC_ERRORABORT, &hr) - aborts_before, c.abort_events);
    if (c.abort_events) {
      // The event's first parameter carries the HRESULT the fill returned, so the application
      // learns the cause.
      EXPECT_EQ(static_cast<HRESULT>(hr), c.fill_result);
    }
    EXPECT_EQ(filter->Stop(), S_OK);
  }
}

TEST_F(Streaming, HaltWaitsForTheDeliveryInProgressAndDeliversNothingMore) {
  // Set before Run, so that the very first sample gets stuck inside Receive.
  downstream->Hold(true);
  ASSERT_EQ(filter->Run(0), S_OK);
  ASSERT_TRUE(WaitFor([&] { return downstream->Inside(); }));
  std::atomic<bool> halted{false};
  // HaltDelivery blocks until the current Receive returns, and this thread has to stay free to
  // release it.
  std::thread halter([&] {
    source->HaltDelivery();
    halted = true;
  });
  // The halt is visible before HaltDelivery returns: it first forbids new deliveries and then
  // waits for the one in progress.
  ASSERT_TRUE(WaitFor([&] { return stream->DeliveryHalted(); }));
  // Gives a HaltDelivery that does not wait enough time to return and set the flag.
  Sleep(50);
  EXPECT_FALSE(halted);  // the sample inside Receive is still being delivered
  downstream->Hold(false);
  halter.join();
  const int received = downstream->Received();
  // Only the held sample got through; the worker must not start a second one once Receive is
  // released.
  EXPECT_EQ(received, 1);
  Sleep(100);
  EXPECT_EQ(downstream->Received(), received);
  EXPECT_EQ(filter->Stop(), S_OK);
  // The next run delivers again.
  ASSERT_EQ(filter->Run(0), S_OK);
  EXPECT_TRUE(WaitFor([&] { return downstream->Received() > received; }));
}

TEST_F(Streaming, NothingIsDeliveredOnceTheDownstreamFilterHasStopped) {
  bool renderer_gone = false;
  auto* r = new kittest::ObservedRenderer(nullptr, &renderer_gone);
  // Gives the fake pin an owning filter with a real state, which the stream can watch.
  downstream->filter = Query<IBaseFilter>(static_cast<IBaseFilter*>(r));
  // The filter must be out of the stopped state before the source runs, or nothing would be
  // delivered from the start.
  ASSERT_EQ(downstream->filter->Pause(), S_OK);
  ASSERT_EQ(filter->Run(0), S_OK);
  ASSERT_TRUE(WaitFor([&] { return downstream->Received() >= 3; }));
  // The graph stops the filter downstream first; our pin is still running.
  ASSERT_EQ(downstream->filter->Stop(), S_OK);
  // Nobody calls HaltDelivery here. The stream has to notice the stopped filter and halt on its
  // own.
  ASSERT_TRUE(WaitFor([&] { return stream->DeliveryHalted(); }));
  const int received = downstream->Received();
  Sleep(100);
  EXPECT_EQ(downstream->Received(), received);
  EXPECT_EQ(filter->Stop(), S_OK);
  downstream->filter.Reset();
  EXPECT_TRUE(renderer_gone);
}

TEST_F(Streaming, FlushSendsBeginAndEndWithNoSampleBetween) {
  ASSERT_EQ(filter->Run(0), S_OK);
  ASSERT_TRUE(WaitFor([&] { return downstream->Received() >= 3; }));
  // Flushing again and again from this thread while the worker delivers gives a sample many
  // chances to slip in between begin and end.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(stream->Flush(), S_OK);
  const int after = downstream->Received();
  ASSERT_TRUE(WaitFor([&] { return downstream->Received() >= after + 3; }));  // goes on
  ASSERT_EQ(filter->Stop(), S_OK);
  const auto log = downstream->Log();
  int begins = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i] != "B") continue;
    ++begins;
    ASSERT_LT(i + 1, log.size());
    // "B" and "F" are the begin and the end of a flush, so an "R" in this place would be a sample
    // delivered in the middle of one.
    EXPECT_EQ(log[i + 1], "F");
  }
  EXPECT_EQ(begins, 20);
}

TEST_F(Streaming, ADownstreamRefusalAbortsTheStreamWithoutEndOfStream) {
  // A writer on a full disk, a filter that is not running: the graph hears why, once.
  for (HRESULT refusal : {E_FAIL, VFW_E_WRONG_STATE}) {
    SCOPED_TRACE(refusal);
    ASSERT_EQ(filter->Stop(), S_OK);
    // Changed only while the source is stopped, so no sample of the previous round can meet the
    // new result.
    downstream->receive_result = refusal;
    const size_t before = downstream->Log().size();
    const int aborts_before = Events(EC_ERRORABORT);
    const int threads_before = stream->thread_destroys;
    const int hooks_before = stream->aborts;
    ASSERT_EQ(filter->Run(0), S_OK);
    ASSERT_TRUE(WaitFor([&] { return stream->thread_destroys == threads_before + 1; }));
    auto log = downstream->Log();
    // Exactly one new entry: the refused sample itself. A second sample or an end of stream would
    // make it longer.
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back().substr(0, 1), "R");
    LONG_PTR hr = 0;
    EXPECT_EQ(Events(EC_ERRORABORT, &hr) - aborts_before, 1);
    EXPECT_EQ(static_cast<HRESULT>(hr), refusal);
    EXPECT_EQ(stream->aborts - hooks_before, 1);
    EXPECT_EQ(stream->abort_reason.load(), refusal);
    // A refused sample was handed over but does not count as delivered.
    EXPECT_EQ(stream->DeliveredCount(), 0);
  }
  EXPECT_EQ(filter->Stop(), S_OK);
  // A stream that is stopped is not aborted.
  downstream->receive_result = S_OK;
  const int aborts_before = Events(EC_ERRORABORT);
  ASSERT_EQ(filter->Run(0), S_OK);
  ASSERT_TRUE(WaitFor([&] { return downstream->Received() >= 3; }));
  EXPECT_EQ(filter->Stop(), S_OK);
  EXPECT_EQ(Events(EC_ERRORABORT), aborts_before);
  // One call of the abort hook for each of the two refusals, and none for the ordinary stop.
  EXPECT_EQ(stream->aborts, 2);
}

// ---- Real graphs --------------------------------------------------------------------------------

// The numbers of the frames CTextureRenderer showed.
struct Shown {
  // Frames arrive on the streaming thread while the test polls from its own, so both sides take
  // this lock.
  std::mutex mutex;
  std::vector<int> numbers;
  // Static because the renderer takes a plain function pointer; the object itself comes back
  // through `user`.
  static void OnFrame(unsigned char* pixels, long, void* user) {
    auto* s = static_cast<Shown*>(user);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->numbers.push_back(kittest::SampleNumber(pixels));
  }
  // Returns a copy, so the caller can go through it without holding the lock.
  std::vector<int> Numbers() {
    std::lock_guard<std::mutex> lock(mutex);
    return numbers;
  }
};

class Graph : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               reinterpret_cast<void**>(graph.ReleaseAndGetAddressOf())),
              S_OK);
    ASSERT_EQ(graph.As(&control), S_OK);
    ASSERT_EQ(graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(events.ReleaseAndGetAddressOf())), S_OK);
  }
  // Adds a source that ends after `frames` samples, or never when the number is negative.
  // Afterwards the graph and `out` keep the filter alive, and `stream` is only borrowed.
  void AddSource(std::vector<RgbFormat> offered, int frames, LONG width = kWidth, LONG height = kHeight) {
    auto* s = new TestSource(std::move(offered), width, height, &source_gone);
    stream = s->stream;
    stream->end_at = frames;
    ComPtr<IBaseFilter> f = Query<IBaseFilter>(static_cast<IBaseFilter*>(s));
    ASSERT_EQ(graph->AddFilter(f.Get(), L"source"), S_OK);
    ASSERT_EQ(f->FindPin(L"Out", out.ReleaseAndGetAddressOf()), S_OK);
  }
  void AddRenderer() {
    auto* r = new kittest::ObservedRenderer(nullptr, &renderer_gone, Shown::OnFrame, &shown);
    ComPtr<IBaseFilter> f = Query<IBaseFilter>(static_cast<IBaseFilter*>(r));
    ASSERT_EQ(graph->AddFilter(f.Get(), L"renderer"), S_OK);
    ASSERT_EQ(f->FindPin(L"In", in.ReleaseAndGetAddressOf()), S_OK);
  }
  int FilterCount() {
    ComPtr<IEnumFilters> e;
    EXPECT_EQ(graph->EnumFilters(e.ReleaseAndGetAddressOf()), S_OK);
    int n = 0;
    IBaseFilter* f = nullptr;
    while (e->Next(1, &f, nullptr) == S_OK) {
      ++n;
      // Next adds a reference to each filter it returns. Keeping one would stop the source from
      // being destroyed in TearDown.
      f->Release();
    }
    return n;
  }
  // Runs until EC_COMPLETE or the timeout; true when complete.
  bool RunToCompletion(long ms) {
    // Run may return S_FALSE while filters are still changing state, which is a success, so the
    // test is not for S_OK.
    const HRESULT run = control->Run();
    EXPECT_TRUE(SUCCEEDED(run)) << std::hex << run;
    long code = 0;
    // The wait also ends with S_OK when the stream is aborted, so the event code has to be checked
    // as well.
    return events->WaitForCompletion(ms, &code) == S_OK && code == EC_COMPLETE;
  }
  void TearDown() override {
    // Empty when SetUp failed part of the way, and TearDown runs even then.
    if (control) {
      EXPECT_EQ(control->Stop(), S_OK);
    }
    // A Run that failed half way may leave filters paused, and the graph cannot remove a filter
    // whose pins refuse to disconnect: every filter is stopped here.
    {
      ComPtr<IEnumFilters> filters;
      if (graph && SUCCEEDED(graph->EnumFilters(filters.ReleaseAndGetAddressOf()))) {
        IBaseFilter* f = nullptr;
        while (filters->Next(1, &f, nullptr) == S_OK) {
          f->Stop();
          f->Release();
        }
      }
    }
    // The pins hold references to their filters, so they go before the graph. After that the
    // graph's release is the one that destroys the source.
    out.Reset();
    in.Reset();
    control.Reset();
    events.Reset();
    graph.Reset();
    EXPECT_TRUE(source_gone);
  }

  bool source_gone = false, renderer_gone = true;
  // The renderer's callback holds this address, so it must outlive the graph. TearDown releases
  // the graph before any member is destroyed.
  Shown shown;
  TestStream* stream = nullptr;
  ComPtr<IGraphBuilder> graph;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  ComPtr<IPin> out, in;
};

// The numbers from 0 to n - 1, which is what a complete run in order shows: Range(3) is 0, 1, 2.
std::vector<int> Range(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}

TEST_F(Graph, OurSourceIntoOurRenderer) {
  AddSource({RgbFormat::kRgb32, RgbFormat::kRgb24}, 10);
  AddRenderer();
  ASSERT_EQ(graph->Connect(out.Get(), in.Get()), S_OK);
  // The source and the renderer alone: the graph builder put no converter between them.
  EXPECT_EQ(FilterCount(), 2);  // connected directly, in RGB24
  ASSERT_TRUE(RunToCompletion(5000));
  // Equality checks three things at once: no frame lost, none shown twice, and all in order.
  EXPECT_EQ(shown.Numbers(), Range(10));
}

TEST_F(Graph, OurSourceRenderedByTheSystem) {
  AddSource({RgbFormat::kRgb24, RgbFormat::kRgb32, RgbFormat::kRgb565}, 8, 64, 48);
  ASSERT_EQ(graph->Render(out.Get()), S_OK);
  // At least a renderer must have joined the source. The system may add a converter too, so the
  // exact count is left open.
  EXPECT_GE(FilterCount(), 2);
  ASSERT_TRUE(RunToCompletion(5000));
  // There is no callback in the system's renderer, so the frames are counted on the sending side.
  EXPECT_EQ(stream->DeliveredCount(), 8);
}

TEST_F(Graph, StopWhileRunningEndsTheWorker) {
  AddSource({RgbFormat::kRgb24}, -1);  // endless
  AddRenderer();
  ASSERT_EQ(graph->Connect(out.Get(), in.Get()), S_OK);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    // The list is not cleared between rounds, so the target grows to 3, 6 and 9 frames, and each
    // round has to add frames of its own.
    ASSERT_TRUE(WaitFor([&] { return shown.Numbers().size() >= static_cast<size_t>(3 * (round + 1)); }));
    ASSERT_EQ(control->Stop(), S_OK);
    EXPECT_EQ(stream->thread_destroys, round + 1);
  }
  const auto numbers = shown.Numbers();
  // Rising, but not necessarily consecutive: a stop can drop a frame that was filled and never
  // shown.
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_LT(numbers[i - 1], numbers[i]);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The tests create system COM objects, which needs COM initialised first. In the multithreaded
  // apartment, interfaces can be called from worker threads without marshalling.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // The result is kept so that COM is closed after the tests and before the exit code is returned.
  int rc = RUN_ALL_TESTS();
  CoUninitialize();
  return rc;
}
