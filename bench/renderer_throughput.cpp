// How many frames of a movie reach CTextureRenderer's callback at rate 1.0, through the system's
// filter graph, and where the time goes: the callback copies each frame once into a buffer of its
// own (as the movie player does) and the renderer records how late each sample was shown against
// the graph's clock. The graph is connected as the movie player connects it (top-down where the
// platform offers that type; --as-connected keeps the type the platform chose first, for the
// figure before that step). The process's CPU time per frame, from the first frame to the last,
// median of three playbacks, against ffmpeg's Windows build (tools/ffmpeg-peer.sh) decoding the
// same file into a null output under the same Wine: its threads' CPU time per frame, start-up
// taken out by the difference of a 10-frame and a whole-file run, median of three.
// Prints figures; asserts nothing about time.
// Usage: renderer_throughput.exe --movie=<unix path> [--frames=N] [--as-connected]
//        (N = frames in the file)
#include <windows.h>
#include <dshow.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "com_ptr.h"
#include "ffmpeg_peer.h"
#include "texture_renderer.h"

using vkit::ComPtr;

namespace {

using Clock = std::chrono::steady_clock;

struct Record {
  std::vector<unsigned char> frame;  // allocated once, at the first frame
  std::vector<double> copy_ms;
  std::vector<double> late_ms;       // clock time at showing minus the sample's due time
  std::vector<Clock::time_point> arrivals;
  std::vector<double> cpu_ms;        // the process's CPU time at each arrival
  // Not owned. It closes a circle: the renderer's constructor needs the record, so main sets this
  // afterwards, before the graph can deliver a frame.
  CTextureRenderer* renderer = nullptr;
};

class MeasuringRenderer final : public CTextureRenderer {
 public:
  MeasuringRenderer(Record* record, HRESULT* hr)
      : CTextureRenderer(nullptr, hr, &MeasuringRenderer::OnFrame, record), record_(record) {}

  // Notes the lateness before handing the sample to the base class, so the work done there is not
  // part of the figure. Clock() here is the inherited method; in OnFrame, Clock:: names the
  // steady_clock alias.
  HRESULT DoRenderSample(IMediaSample* sample) override {
    REFERENCE_TIME start = 0, end = 0, now = 0;
    ComPtr<IReferenceClock> clock = Clock();
    // Reference times count 100 ns units. With the stream started at 10,000,000, a sample due at
    // 400,000 and the clock at 10,450,000, the result is 50,000 / 10,000 = 5 ms late; an early
    // sample gives a negative value. Without a clock or a sample time nothing is recorded.
    if (clock && SUCCEEDED(sample->GetTime(&start, &end)) && SUCCEEDED(clock->GetTime(&now)))
      record_->late_ms.push_back((now - (StreamStartTime() + start)) / 10000.0);
    return CTextureRenderer::DoRenderSample(sample);
  }

 private:
  static void OnFrame(unsigned char* pixels, long length, void* user) {
    auto* r = static_cast<Record*>(user);
    const auto t0 = Clock::now();
    r->arrivals.push_back(t0);
    r->cpu_ms.push_back(peer::OwnCpuMs());
    const size_t size = static_cast<size_t>(r->renderer->pitch) * r->renderer->height;
    if (length < 0 || static_cast<size_t>(length) < size) return;
    if (r->frame.size() != size) r->frame.resize(size);
    std::memcpy(r->frame.data(), pixels, size);
    r->copy_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  Record* record_;
};

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// One playback of the whole movie; the process's CPU time per frame from the first frame to the
// last into *cpuPerFrame, the picture's size into *width and *height. 0 when every frame arrived
// and EC_COMPLETE came.
int playOnce(const std::string& movie, const std::wstring& path, int frames_in_file, bool asConnected, bool verbose,
             double* cpuPerFrame, int* width, int* height) {
  int rc = 0;
  Record record;
  record.late_ms.reserve(1024);
  record.copy_ms.reserve(1024);
  record.arrivals.reserve(1024);
  ComPtr<IGraphBuilder> graph;
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(graph.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) return 3;
  auto* renderer = new MeasuringRenderer(&record, &hr);
  record.renderer = renderer;
  ComPtr<IBaseFilter> filter, source;
  ComPtr<IPin> in, out;
  renderer->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(filter.ReleaseAndGetAddressOf()));
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  if (FAILED(graph->AddFilter(filter.Get(), L"TEXTURERENDERER")) ||
      FAILED(graph->AddSourceFilter(path.c_str(), L"SOURCE", source.ReleaseAndGetAddressOf())) ||
      FAILED(filter->FindPin(L"In", in.ReleaseAndGetAddressOf())) ||
      FAILED(source->FindPin(L"Output", out.ReleaseAndGetAddressOf())) ||
      FAILED(hr = graph->Connect(out.Get(), in.Get())) || FAILED(graph.As(&control)) ||
      FAILED(graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(events.ReleaseAndGetAddressOf())))) {
    std::printf("graph not built: 0x%08lx\n", static_cast<unsigned long>(hr));
    rc = 3;
  } else {
    if (!asConnected) PreferTopDownRgb(graph.Get(), in.Get());
    if (verbose)
      std::printf("movie %s: %dx%d, pitch %d, %s, %d frames in the file\n", movie.c_str(), renderer->width,
                  renderer->height, renderer->pitch, renderer->topDown ? "connected top-down" : "connected bottom-up",
                  frames_in_file);
    *width = renderer->width;
    *height = renderer->height;
    const auto t_run = Clock::now();
    control->Run();
    bool complete = false;
    Clock::time_point t_complete;
    while (!complete && Ms(t_run, Clock::now()) < 60000) {
      long code;
      LONG_PTR p1, p2;
      if (events->GetEvent(&code, &p1, &p2, 100) == S_OK) {
        events->FreeEventParams(code, p1, p2);
        if (code == EC_COMPLETE) {
          complete = true;
          t_complete = Clock::now();
        }
      }
    }
    control->Stop();
    const size_t n = record.arrivals.size();
    if (n > 1) *cpuPerFrame = (record.cpu_ms.back() - record.cpu_ms.front()) / (n - 1);
    if (verbose) std::printf("frames delivered: %zu of %d (%.1f %%); EC_COMPLETE %s\n", n, frames_in_file,
                100.0 * n / frames_in_file, complete ? "received" : "NOT received");
    if (n && verbose) {
      std::printf("first frame %.0f ms after Run; last frame %.0f ms after Run; EC_COMPLETE %.0f ms after Run\n",
                  Ms(t_run, record.arrivals.front()), Ms(t_run, record.arrivals.back()),
                  complete ? Ms(t_run, t_complete) : -1.0);
      double max_gap = 0, sum_copy = 0, max_copy = 0;
      for (size_t i = 1; i < n; ++i) max_gap = std::max(max_gap, Ms(record.arrivals[i - 1], record.arrivals[i]));
      for (double c : record.copy_ms) { sum_copy += c; max_copy = std::max(max_copy, c); }
      std::printf("interval between frames: mean %.1f ms, max %.1f ms (25 fps = 40 ms)\n",
                  n > 1 ? Ms(record.arrivals.front(), record.arrivals.back()) / (n - 1) : 0.0, max_gap);
      std::printf("frame copy in the callback (%d bytes): mean %.2f ms, max %.2f ms\n",
                  renderer->pitch * renderer->height, sum_copy / n, max_copy);
      if (!record.late_ms.empty()) {
        std::vector<double> late = record.late_ms;
        std::sort(late.begin(), late.end());
        int over_frame = 0;
        for (double l : late) over_frame += l > 40.0;
        std::printf("shown after the due time: median %.1f ms, max %.1f ms; %d frames more than one frame late (shown anyway)\n",
                    late[late.size() / 2], late.back(), over_frame);
      }
    }
    if (static_cast<int>(n) != frames_in_file || !complete) rc = 1;
  }
  control.Reset();
  events.Reset();
  in.Reset();
  out.Reset();
  source.Reset();
  filter.Reset();
  graph.Reset();  // the graph goes before the process ends
  return rc;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string movie;
  int frames_in_file = 50;
  bool asConnected = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--movie=", 0) == 0) movie = "Z:" + a.substr(8);
    if (a.rfind("--frames=", 0) == 0) frames_in_file = std::atoi(a.c_str() + 9);
    if (a == "--as-connected") asConnected = true;
  }
  if (movie.empty()) {
    std::fprintf(stderr, "usage: %s --movie=PATH [--frames=N] [--as-connected]\n", argv[0]);
    return 2;
  }
  std::replace(movie.begin(), movie.end(), '/', '\\');
  const std::wstring path(movie.begin(), movie.end());

  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  int rc = 0, width = 0, height = 0;
  std::vector<double> ours;
  for (int round = 0; round < 3 && rc == 0; ++round) {
    double cpu = 0;
    rc = playOnce(movie, path, frames_in_file, asConnected, round == 0, &cpu, &width, &height);
    if (rc == 0) ours.push_back(cpu);
  }
  CoUninitialize();
  if (rc != 0) return rc;
  std::printf("CPU time of this process per frame, first frame to last: %.2f %.2f %.2f ms%s\n", ours[0], ours[1],
              ours[2], asConnected ? " (connected as the platform chose, bottom-up)" : "");
  // ffmpeg decoding the same file into a null output; 10 frames and the whole file.
  std::vector<double> theirs;
  if (!peer::FfmpegPath().empty()) {
    const auto decode = [&](int frames) {
      std::vector<std::string> args = {"-v", "fatal", "-nostdin", "-i", movie};
      if (frames > 0) args.insert(args.end(), {"-frames:v", std::to_string(frames)});
      args.insert(args.end(), {"-f", "null", "NUL"});
      return peer::RunFfmpeg(args);
    };
    for (int round = 0; round < 3; ++round) {
      const peer::Run few = decode(10), all = decode(0);
      if (!few.ok || !all.ok) break;
      theirs.push_back((all.cpuMs - few.cpuMs) / (frames_in_file - 10));
    }
    if (theirs.size() == 3)
      std::printf("ffmpeg decoding the same file, CPU per frame (whole file minus 10 frames): %.2f %.2f %.2f ms\n",
                  theirs[0], theirs[1], theirs[2]);
  }
  if (theirs.size() == 3) {
    std::printf("movie %dx%d: ours %.2f ms, ffmpeg %.2f ms, ours/ffmpeg %.2f (CPU per frame, medians of 3)\n", width,
                height, Median(ours), Median(theirs), Median(ours) / Median(theirs));
  } else {
    std::printf("movie %dx%d: ours %.2f ms, ffmpeg not measured (tools/ffmpeg-peer.sh install) (CPU per frame, median of 3)\n",
                width, height, Median(ours));
  }
  return 0;
}
