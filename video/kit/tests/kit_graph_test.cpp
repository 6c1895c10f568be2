// Real movies through the system's filter graph into CTextureRenderer: the graph connects the
// file's splitter and decoder to the renderer, and the tests follow which frames reach the
// callback. Every test movie shows its frame index as 6 black or white bars (make_movies.sh).
// Usage: video_kit_graph_test --movies=<unix directory of the movies>
#include <gtest/gtest.h>

#include <dshow.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "com_ptr.h"
#include "kit_fakes.h"
#include "texture_renderer.h"

using kittest::ObservedRenderer;
using vkit::ComPtr;

namespace {

std::wstring g_movie_dir;  // Windows form of the directory, with a trailing backslash

double SecondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The frame indices the callback saw, in order.
class FrameLog {
 public:
  FrameLog() { InitializeCriticalSection(&cs_); }
  ~FrameLog() { DeleteCriticalSection(&cs_); }
  CTextureRenderer* renderer = nullptr;

  static void OnFrame(unsigned char* pixels, long length, void* user) {
    auto* log = static_cast<FrameLog*>(user);
    const CTextureRenderer* r = log->renderer;
    if (length < static_cast<long>(r->pitch) * r->height) return;
    // Middle row, middle of each bar: bar k is white when bit k of the index is set.
    const unsigned char* row = pixels + (r->height / 2) * r->pitch;
    int index = 0;
    for (int k = 0; k < 6; ++k) {
      const int x = (2 * k + 1) * r->width / 12;
      if (row[3 * x + 1] > 128) index |= 1 << k;
    }
    EnterCriticalSection(&log->cs_);
    log->indices_.push_back(index);
    LeaveCriticalSection(&log->cs_);
  }
  std::vector<int> Indices() {
    EnterCriticalSection(&cs_);
    std::vector<int> copy = indices_;
    LeaveCriticalSection(&cs_);
    return copy;
  }
  void Clear() {
    EnterCriticalSection(&cs_);
    indices_.clear();
    LeaveCriticalSection(&cs_);
  }

 private:
  CRITICAL_SECTION cs_;
  std::vector<int> indices_;
};

struct Movie {
  const char* file;
  int width, height, pitch;
  int frames;
};

std::ostream& operator<<(std::ostream& os, const Movie& m) { return os << m.file; }

// The graph the movie player builds: renderer added as "TEXTURERENDERER", the file as "SOURCE",
// "Output" connected to "In" through whatever the graph inserts.
class MovieGraph : public ::testing::TestWithParam<Movie> {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr,
                               CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER, IID_IGraphBuilder,
                               reinterpret_cast<void**>(graph.ReleaseAndGetAddressOf())),
              S_OK);
    renderer = new ObservedRenderer(nullptr, &destroyed, FrameLog::OnFrame, &log);
    log.renderer = renderer;
    {
      ComPtr<IBaseFilter> filter;
      ASSERT_EQ(renderer->QueryInterface(IID_IBaseFilter,
                                         reinterpret_cast<void**>(filter.ReleaseAndGetAddressOf())),
                S_OK);
      ASSERT_EQ(graph->AddFilter(filter.Get(), L"TEXTURERENDERER"), S_OK);
      // From here the graph holds the only reference.
    }
    const std::wstring path = g_movie_dir + std::wstring(GetParam().file, GetParam().file + strlen(GetParam().file));
    ComPtr<IBaseFilter> source;
    ASSERT_EQ(graph->AddSourceFilter(path.c_str(), L"SOURCE", source.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<IPin> in, out;
    ASSERT_EQ(static_cast<IBaseFilter*>(renderer)->FindPin(L"In", in.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(source->FindPin(L"Output", out.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(graph->Connect(out.Get(), in.Get()), S_OK);
    preferred = PreferTopDownRgb(graph.Get(), in.Get());
    ASSERT_TRUE(SUCCEEDED(preferred));
    ASSERT_EQ(graph.As(&control), S_OK);
    ASSERT_EQ(graph->QueryInterface(IID_IMediaPosition,
                                    reinterpret_cast<void**>(position.ReleaseAndGetAddressOf())),
              S_OK);
    ASSERT_EQ(graph->QueryInterface(IID_IMediaEvent,
                                    reinterpret_cast<void**>(events.ReleaseAndGetAddressOf())),
              S_OK);
    ASSERT_EQ(graph.As(&seeking), S_OK);
  }

  void TearDown() override {
    if (control) {
      EXPECT_EQ(control->Stop(), S_OK);
    }
    control.Reset();
    position.Reset();
    events.Reset();
    seeking.Reset();
    graph.Reset();
    // Releasing the graph releases its filters: the renderer goes with it.
    EXPECT_TRUE(destroyed);
  }

  // Waits up to timeout_ms for the graph's EC_COMPLETE; counts the ones taken.
  int TakeCompletions(long timeout_ms) {
    int n = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (SecondsSince(t0) * 1000 < timeout_ms) {
      long code = 0;
      LONG_PTR p1 = 0, p2 = 0;
      if (events->GetEvent(&code, &p1, &p2, 50) != S_OK) {
        if (n) break;  // the queue is drained after a completion
        continue;
      }
      events->FreeEventParams(code, p1, p2);
      if (code == EC_COMPLETE) ++n;
    }
    return n;
  }

  bool WaitForFrames(size_t count, double seconds) {
    const auto t0 = std::chrono::steady_clock::now();
    while (log.Indices().size() < count) {
      if (SecondsSince(t0) > seconds) return false;
      Sleep(5);
    }
    return true;
  }

  static void ExpectRun(const std::vector<int>& indices, int first, int last) {
    std::vector<int> expected;
    for (int i = first; i <= last; ++i) expected.push_back(i);
    EXPECT_EQ(indices, expected);
  }

  HRESULT preferred = E_FAIL;  // PreferTopDownRgb's answer after the connection
  bool destroyed = false;
  FrameLog log;
  ObservedRenderer* renderer = nullptr;
  ComPtr<IGraphBuilder> graph;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaPosition> position;
  ComPtr<IMediaEvent> events;
  ComPtr<IMediaSeeking> seeking;
};

// The platform's splitter and decoders take every test movie's picture top-down too (Wine 8
// offers 24-bit RGB bottom-up first and flips every frame to make it; Wine 10 hands ffmpeg's
// top-down raw file on as it is), so the renderer ends up connected top-down, with the same
// geometry.
TEST_P(MovieGraph, ConnectsTopDownWhereTheUpstreamPinTakesIt) {
  const Movie& m = GetParam();
  EXPECT_TRUE(preferred == S_OK || preferred == S_FALSE);
  EXPECT_TRUE(renderer->topDown);
  EXPECT_EQ(renderer->width, m.width);
  EXPECT_EQ(renderer->height, m.height);
  EXPECT_EQ(renderer->pitch, m.pitch);
}

TEST_P(MovieGraph, PlaysEveryFrameOnceAndCompletesOncePerRun) {
  const Movie& m = GetParam();
  // The type is set while connecting: the geometry is known before Run.
  EXPECT_EQ(renderer->width, m.width);
  EXPECT_EQ(renderer->height, m.height);
  EXPECT_EQ(renderer->pitch, m.pitch);

  REFTIME duration = 0;
  EXPECT_EQ(position->get_Duration(&duration), S_OK);
  EXPECT_NEAR(duration, m.frames / 25.0, 0.05);
  LONGLONG units = 0;
  EXPECT_EQ(seeking->GetDuration(&units), S_OK);
  EXPECT_NEAR(static_cast<double>(units), m.frames * 400000.0, 500000.0);

  // Pause completes once the first picture has been shown.
  ASSERT_GE(control->Pause(), 0);
  OAFilterState state = State_Stopped;
  ASSERT_EQ(control->GetState(10000, &state), S_OK);
  EXPECT_EQ(state, State_Paused);
  std::vector<int> seen = log.Indices();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], 0);

  ASSERT_GE(control->Run(), 0);
  EXPECT_EQ(TakeCompletions(m.frames * 40 + 10000), 1);
  ExpectRun(log.Indices(), 0, m.frames - 1);
  EXPECT_EQ(TakeCompletions(500), 0);

  // Stop, back to the start, run again: every frame again, and completion again.
  ASSERT_EQ(control->Stop(), S_OK);
  log.Clear();
  EXPECT_EQ(position->put_CurrentPosition(0.0), S_OK);
  ASSERT_GE(control->Run(), 0);
  EXPECT_EQ(TakeCompletions(m.frames * 40 + 10000), 1);
  ExpectRun(log.Indices(), 0, m.frames - 1);
}

TEST_P(MovieGraph, SeekWhilePausedShowsTheNewPositionAndPlaysOnFromThere) {
  const Movie& m = GetParam();
  ASSERT_GE(control->Pause(), 0);
  OAFilterState state;
  ASSERT_EQ(control->GetState(10000, &state), S_OK);
  log.Clear();
  EXPECT_EQ(position->put_CurrentPosition(1.0), S_OK);
  ASSERT_EQ(control->GetState(10000, &state), S_OK);
  ASSERT_TRUE(WaitForFrames(1, 5.0));
  const int first = log.Indices()[0];
  EXPECT_GE(first, 24);
  EXPECT_LE(first, 25);
  REFTIME at = -1;
  EXPECT_EQ(position->get_CurrentPosition(&at), S_OK);
  EXPECT_NEAR(at, 1.0, 0.05);

  ASSERT_GE(control->Run(), 0);
  EXPECT_EQ(TakeCompletions(m.frames * 40 + 10000), 1);
  ExpectRun(log.Indices(), first, m.frames - 1);
}

TEST_P(MovieGraph, SeekAndStopWhileStreamingReturnPromptly) {
  const Movie& m = GetParam();
  ASSERT_GE(control->Run(), 0);
  ASSERT_TRUE(WaitForFrames(10, 10.0));

  // The seek flushes the running stream: the renderer lets go of what it waits on.
  const size_t before = log.Indices().size();  // frames 0..9 and on: all after index 9
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(position->put_CurrentPosition(0.2), S_OK);
  EXPECT_LT(SecondsSince(t0), 3.0);
  ASSERT_TRUE(WaitForFrames(before + 15, 10.0));
  std::vector<int> after = log.Indices();
  after.erase(after.begin(), after.begin() + static_cast<long>(before));
  // Frames resume from about 0.2 s (frame 5) and go on one by one.
  auto resumed = std::find_if(after.begin(), after.end(), [](int i) { return i <= 6; });
  ASSERT_NE(resumed, after.end());
  EXPECT_GE(*resumed, 4);
  for (auto it = resumed + 1; it != after.end(); ++it) EXPECT_EQ(*it, *(it - 1) + 1);

  t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(control->Stop(), S_OK);
  EXPECT_LT(SecondsSince(t0), 2.0);
  const size_t stopped = log.Indices().size();
  Sleep(200);
  EXPECT_EQ(log.Indices().size(), stopped);  // nothing is shown after Stop
  EXPECT_EQ(TakeCompletions(100), 0);

  // Near the end and running again: the stream completes once.
  EXPECT_EQ(position->put_CurrentPosition(1.6), S_OK);
  ASSERT_GE(control->Run(), 0);
  EXPECT_EQ(TakeCompletions(m.frames * 40 + 10000), 1);
  EXPECT_EQ(log.Indices().back(), m.frames - 1);
}

TEST_P(MovieGraph, PausingWhileRunningNeitherLosesNorRepeatsAFrame) {
  const Movie& m = GetParam();
  ASSERT_GE(control->Run(), 0);
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(WaitForFrames(static_cast<size_t>(6 * i), 10.0));
    ASSERT_GE(control->Pause(), 0);
    OAFilterState state;
    EXPECT_EQ(control->GetState(5000, &state), S_OK);
    EXPECT_EQ(state, State_Paused);
    Sleep(60);
    ASSERT_GE(control->Run(), 0);
  }
  EXPECT_EQ(TakeCompletions(m.frames * 40 + 10000), 1);
  ExpectRun(log.Indices(), 0, m.frames - 1);
}

TEST_P(MovieGraph, RapidSeeksWhileRunningNeverHang) {
  const Movie& m = GetParam();
  ASSERT_GE(control->Run(), 0);
  ASSERT_TRUE(WaitForFrames(3, 10.0));
  for (double target : {1.2, 0.4, 1.8, 0.0, 1.0, 0.6, 1.4, 0.2}) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(position->put_CurrentPosition(target), S_OK);
    EXPECT_LT(SecondsSince(t0), 3.0) << target;
    Sleep(30);
  }
  log.Clear();
  EXPECT_EQ(position->put_CurrentPosition(1.6), S_OK);
  EXPECT_EQ(TakeCompletions(m.frames * 40 + 10000), 1);
  const std::vector<int> tail = log.Indices();
  ASSERT_FALSE(tail.empty());
  EXPECT_GE(tail.front(), 39);
  ExpectRun(tail, tail.front(), m.frames - 1);
}

INSTANTIATE_TEST_SUITE_P(Movies, MovieGraph,
                         ::testing::Values(Movie{"raw_98x64.avi", 98, 64, 296, 50},
                                           Movie{"msvideo1_96x64.avi", 96, 64, 288, 50},
                                           Movie{"cinepak_96x64.avi", 96, 64, 288, 50}));

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--movies=", 0) == 0) {
      // The Linux root is drive Z: under Wine.
      std::string dir = "Z:" + arg.substr(9);
      for (char& c : dir) if (c == '/') c = '\\';
      if (dir.back() != '\\') dir += '\\';
      g_movie_dir.assign(dir.begin(), dir.end());
    }
  }
  if (g_movie_dir.empty()) {
    fprintf(stderr, "usage: %s --movies=DIR\n", argv[0]);
    return 2;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  int rc = RUN_ALL_TESTS();
  CoUninitialize();
  return rc;
}
