// The stand-in's analyser puts a tone at the band its layout predicts, at the level it predicts.
#include <gtest/gtest.h>

#include <algorithm>

#include "band_analyser.h"

namespace {

using namespace orvane::audio;

// On a tie the lowest band wins, so an all-zero frame gives 0.
int peakBand(const unsigned char* bands) {
  return static_cast<int>(std::max_element(bands, bands + kBands) - bands);
}

TEST(BandAnalyser, ToneAndChordPeakAtThePredictedBands) {
  EXPECT_EQ(bandOf(1000), 46);
  EXPECT_EQ(bandOf(5000), 232);
  EXPECT_NEAR(bandCentreHz(575), 12381.6, 0.1);
  BandAnalyser a;
  unsigned char bands[kBands];
  for (double hz : {100.0, 1000.0, 5000.0, 12000.0}) {
    a.analyse(Signal("tone:" + std::to_string(hz)), 1.0, bands);
    EXPECT_EQ(peakBand(bands), bandOf(hz)) << hz;
    // One step is 70 / 255 = 0.27 dB, so 4 steps leave about 1.1 dB for tones that fall between
    // two band centres.
    EXPECT_NEAR(bands[bandOf(hz)], 233, 4) << "amplitude 0.5 is -6 dB";
    EXPECT_EQ(bands[(bandOf(hz) + 288) % 576], 0) << "far from the tone: below the floor";
  }
  a.analyse(Signal("chord:500+2000+8000"), 1.0, bands);
  for (double hz : {500.0, 2000.0, 8000.0}) {
    // Each of three tones has amplitude 0.5 / 3, or -15.6 dB, which maps to about 198.
    EXPECT_GT(bands[bandOf(hz)], 180) << hz;
    EXPECT_GT(bands[bandOf(hz)], bands[bandOf(hz) + 3]);
    EXPECT_GT(bands[bandOf(hz)], bands[bandOf(hz) - 3]);
  }
}

TEST(BandAnalyser, SweepMovesThePeakUpBandByBand) {
  const Signal sweep("sweep:500-4000:2");
  BandAnalyser a;
  unsigned char bands[kBands];
  int last = -1;
  // The sweep climbs 1750 Hz a second, so a step of 1/70 s moves it 25 Hz, a little over one band.
  for (double t = 0.1; t < 2.0; t += 1.0 / 70) {
    a.analyse(sweep, t, bands);
    const int peak = peakBand(bands);
    if (last >= 0) {
      EXPECT_GE(peak, last) << t;
      EXPECT_LE(peak - last, 2) << t;
    }
    last = peak;
  }
  // A frame looks back 46 ms, so its peak follows the frequency about 23 ms before t, some 41 Hz
  // or two bands lower.
  EXPECT_NEAR(last, bandOf(4000), 3);
}

TEST(BandAnalyser, SilenceAndBadDescriptions) {
  BandAnalyser a;
  unsigned char bands[kBands];
  a.analyse(Signal("tone:1000"), 0.0, bands);  // nothing played yet: all samples before 0
  EXPECT_EQ(*std::max_element(bands, bands + kBands), 0);
  a.analyse(Signal("tune"), 9.0, bands);       // after the tune
  EXPECT_EQ(*std::max_element(bands, bands + kBands), 0);
  for (const char* bad : {"", "tone", "tone:", "tone:abc", "tone:0", "tone:30000", "tone:1+2",
                          "chord:", "chord:100+", "sweep:100-200", "sweep:100:2", "sweep:100-200:0",
                          "noise:1"})
    EXPECT_FALSE(Signal(bad).valid()) << bad;
  EXPECT_TRUE(Signal("tune").valid());
}

TEST(BandAnalyser, TunePlaysItsNotesInOrder) {
  BandAnalyser a;
  unsigned char bands[kBands];
  const double notes[] = {523.25, 659.26, 783.99, 1046.5};
  for (int i = 0; i < 4; ++i) {
    // At 0.3 s into a half-second note the 46 ms window lies wholly inside that note.
    a.analyse(Signal("tune"), 0.5 * i + 0.3, bands);
    EXPECT_EQ(peakBand(bands), bandOf(notes[i])) << i;
  }
  EXPECT_EQ(tuneNotes().size(), 6u);
}

}  // namespace
