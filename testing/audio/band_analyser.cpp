/*
 * Turns a short text description into a signal that can be sampled at any moment, and turns the
 * samples before that moment into 576 byte-sized band levels. Signal's constructor parses the text
 * into time-bounded pieces, and at() evaluates the piece that covers a given time.
 * BandAnalyser::analyse() fills a buffer from at() and passes it to analyseSamples(), which
 * windows it, runs the FFT in place and scales each bin to a byte. The analyser reuses its member
 * buffers from call to call, so one instance must not be used by two threads at once.
 */
#include "band_analyser.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace orvane::audio {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kForever = std::numeric_limits<double>::infinity();

// The number must reach the end of the text: "100abc" stops strtod at 'a' and fails. OUT may be
// overwritten even when the result is false.
bool parseDouble(const std::string& s, double& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return end && *end == '\0' && std::isfinite(out);
}

// Both ends are excluded: 0 Hz would be silent, and from 22050 Hz up a sine sampled at 44100 Hz
// folds back to a lower frequency.
bool audible(double hz) { return hz > 0 && hz < kSampleRate / 2.0; }

// In-place radix-2 FFT of N (a power of two) points.
void fft(std::vector<double>& re, std::vector<double>& im) {
  const std::size_t n = re.size();
  // Reorders the input by bit-reversed index, which the butterflies below rely on. j tracks the
  // reversal of i; swapping only when i < j keeps a pair from being swapped back.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2 * kPi / static_cast<double>(len);
    const double wr = std::cos(angle), wi = std::sin(angle);
    for (std::size_t i = 0; i < n; i += len) {
      double cr = 1, ci = 0;
      for (std::size_t k = 0; k < len / 2; ++k) {
        const std::size_t a = i + k, b = a + len / 2;
        const double tr = re[b] * cr - im[b] * ci;
        const double ti = re[b] * ci + im[b] * cr;
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
        // The new ci still needs the old cr, so the new cr waits in a temporary.
        const double next = cr * wr - ci * wi;
        ci = cr * wi + ci * wr;
        cr = next;
      }
    }
  }
}

}  // namespace

int bandOf(double hz) { return static_cast<int>(std::lround(hz / kBandHz)); }
double bandCentreHz(int band) { return band * kBandHz; }

std::vector<Note> tuneNotes() {
  return {{0.0, 0.5, "C5 523 Hz"},        {0.5, 1.0, "E5 659 Hz"},
          {1.0, 1.5, "G5 784 Hz"},        {1.5, 2.0, "C6 1047 Hz"},
          {2.0, 3.0, "chord C5+E5+G5"},   {3.0, 5.0, "sweep 200 Hz to 6 kHz"}};
}

Signal::Signal(const std::string& d, double amplitude) : amplitude_(amplitude) {
  auto colon = d.find(':');
  const std::string kind = d.substr(0, colon);
  const std::string rest = colon == std::string::npos ? "" : d.substr(colon + 1);
  if (kind == "tone" || kind == "chord") {
    Piece p;
    p.end = kForever;
    if (!rest.empty() && rest.back() == '+') return;  // getline drops an empty last item
    std::stringstream list(rest);
    for (std::string item; std::getline(list, item, '+');) {
      double hz = 0;
      if (!parseDouble(item, hz) || !audible(hz)) return;
      p.tones.push_back(hz);
    }
    // "tone:1+2" parses as two tones and is refused here, while "chord:1+2" passes.
    if (p.tones.empty() || (kind == "tone" && p.tones.size() != 1)) return;
    pieces_.push_back(p);
  } else if (kind == "sweep") {
    const auto dash = rest.find('-');
    const auto colon2 = rest.find(':');
    double from = 0, to = 0, seconds = 0;
    if (dash == std::string::npos || colon2 == std::string::npos || colon2 < dash ||
        !parseDouble(rest.substr(0, dash), from) ||
        !parseDouble(rest.substr(dash + 1, colon2 - dash - 1), to) ||
        !parseDouble(rest.substr(colon2 + 1), seconds) || !audible(from) || !audible(to) ||
        !(seconds > 0))
      return;
    Piece sweep;
    sweep.end = seconds;
    sweep.sweepFrom = from;
    sweep.sweepTo = to;
    Piece hold;
    hold.start = seconds;
    hold.end = kForever;
    hold.tones = {to};
    pieces_ = {sweep, hold};
  } else if (d == "tune") {
    // tuneNotes() lists the same times and notes as text, so a change here needs the same change
    // there.
    const double c5 = 523.25, e5 = 659.26, g5 = 783.99, c6 = 1046.5;
    pieces_ = {{0.0, 0.5, {c5}, 0, 0}, {0.5, 1.0, {e5}, 0, 0}, {1.0, 1.5, {g5}, 0, 0},
               {1.5, 2.0, {c6}, 0, 0}, {2.0, 3.0, {c5, e5, g5}, 0, 0}, {3.0, 5.0, {}, 200, 6000}};
  } else {
    return;
  }
  valid_ = true;
}

double Signal::at(double t) const {
  if (t < 0) return 0;
  for (const Piece& p : pieces_) {
    // A piece includes its start and excludes its end: t = 0.5 in the tune belongs to E5, not C5.
    if (t < p.start || t >= p.end) continue;
    if (p.sweepFrom > 0) {
      const double s = t - p.start, length = p.end - p.start;
      // Phase is the integral of the frequency, not frequency times time. For 500-4000 Hz over 2
      // s, s = 1 gives 500 + 3500 / 4 = 1375 cycles, while the momentary frequency is 2250 Hz.
      const double phase = 2 * kPi * (p.sweepFrom * s + (p.sweepTo - p.sweepFrom) * s * s / (2 * length));
      return amplitude_ * std::sin(phase);
    }
    double v = 0;
    for (double hz : p.tones) v += std::sin(2 * kPi * hz * t);
    return p.tones.empty() ? 0 : amplitude_ * v / static_cast<double>(p.tones.size());
  }
  return 0;
}

BandAnalyser::BandAnalyser()
    : window_(kWindow), re_(kWindow), im_(kWindow), samples_(kWindow) {
  for (std::size_t i = 0; i < kWindow; ++i) {
    window_[i] = 0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i) / (kWindow - 1));
    windowSum_ += window_[i];
  }
}

void BandAnalyser::analyse(const Signal& signal, double t, unsigned char out[kBands]) {
  // The last sample lies one sample period before t, so t = 0 reads negative times alone and gives
  // silence.
  for (std::size_t i = 0; i < kWindow; ++i)
    samples_[i] = signal.at(t - static_cast<double>(kWindow - i) / kSampleRate);
  analyseSamples(samples_.data(), out);
}

void BandAnalyser::analyseSamples(const double* samples, unsigned char out[kBands]) {
  for (std::size_t i = 0; i < kWindow; ++i) {
    re_[i] = samples[i] * window_[i];
    im_[i] = 0;
  }
  fft(re_, im_);
  for (std::size_t k = 0; k < kBands; ++k) {
    // A sine of amplitude A gives a bin magnitude of A x windowSum / 2.
    const double amplitude = 2 * std::hypot(re_[k], im_[k]) / windowSum_;
    const double db = amplitude > 0 ? 20 * std::log10(amplitude) : kFloorDb;
    // An amplitude of 0.5 is -6.02 dB: 255 x 63.98 / 70 rounds to 233. Levels under the floor come
    // out negative and are clamped to 0.
    const double v = std::round(255.0 * (db - kFloorDb) / -kFloorDb);
    out[k] = static_cast<unsigned char>(std::clamp(v, 0.0, 255.0));
  }
}

}  // namespace orvane::audio
