// What the player stand-in "plays" and how it turns that into the visualisation spectrum, with no
// Windows header.
//
// Signals at kSampleRate samples a second, one per channel: a tone, a chord (the sum of a few
// tones), a linear sweep, and a tune (a few notes, a chord, a sweep).
//
// Band layout: each frame analyses the last kWindow samples (a Hann window, then an FFT of
// kWindow points) and keeps the first 576 bins. Band k is the bin centred on k x kBandHz
// (kBandHz = 44100 / 2048 = 21.533 Hz) and covers k x kBandHz +- kBandHz / 2: band 0 is the
// constant part, band 575 is centred on 12,382 Hz, and a tone of f Hz peaks at band
// round(f / kBandHz) (1 kHz at band 46, 5 kHz at band 232). A band's value is its level in
// decibels against a full-scale sine, mapped linearly from kFloorDb (0) to 0 dB (255) and
// clamped: a sine of amplitude 0.5 (-6 dB) peaks at 233.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace orvane::audio {

constexpr int kSampleRate = 44100;
constexpr std::size_t kWindow = 2048;
constexpr std::size_t kBands = 576;
constexpr double kBandHz = static_cast<double>(kSampleRate) / kWindow;
constexpr double kFloorDb = -70.0;

// The band a tone of HZ peaks at.
int bandOf(double hz);
// The centre frequency of band BAND.
double bandCentreHz(int band);

// One channel's signal: the value at time T seconds from the start of playback.
class Signal {
 public:
  struct Piece {
    double start = 0, end = 0;   // seconds
    std::vector<double> tones;   // Hz, summed (a chord), each at amplitude / count
    double sweepFrom = 0, sweepTo = 0;  // a linear sweep when both are set (tones unused)
  };
  // Parses a signal description:
  //   tone:HZ                 a steady sine
  //   chord:HZ+HZ+...         steady sines summed
  //   sweep:FROM-TO:SECONDS   a linear sweep, then steady at TO
  //   tune                    the showcase's tune (notes()), then silence
  // Nothing valid gives an empty optional-like false from valid().
  explicit Signal(const std::string& description, double amplitude = 0.5);
  bool valid() const { return valid_; }
  double at(double t) const;
  const std::vector<Piece>& pieces() const { return pieces_; }

 private:
  bool valid_ = false;
  double amplitude_;
  std::vector<Piece> pieces_;
};

// The tune: what is played, when, for the report beside the spectrogram.
struct Note {
  double start, end;
  std::string what;
};
std::vector<Note> tuneNotes();

// The 576 band values of the kWindow samples of SIGNAL ending at time T (samples before 0 are 0).
class BandAnalyser {
 public:
  BandAnalyser();
  void analyse(const Signal& signal, double t, unsigned char out[kBands]);
  // The same over kWindow given samples.
  void analyseSamples(const double* samples, unsigned char out[kBands]);

 private:
  std::vector<double> window_, re_, im_, samples_;
  double windowSum_ = 0;
};

}  // namespace orvane::audio
