/*
 * Drives a SpectrumBridge the way its callers do: packets or injected bytes go in, and folded
 * values, the raw packet or statistics come out. Two flags carry the state between calls: a packet
 * raises both and each kind of fetch lowers its own. An injection takes the place of the folded
 * values, and keeps their flag raised, until it is ended. Messages for the user land in a
 * recording notifier, where the tests compare them.
 */
#include "band_bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "recording_notifier.h"

namespace gvortelle::util {
namespace {

using Box = RecordingNotifier::Box;
constexpr int kLen = SpectrumBridge::kSpectrumLength;
constexpr int kCap = SpectrumBridge::kPacketCapacity;

class SpectrumBridgeTest : public ::testing::Test {
protected:
  std::unique_ptr<SpectrumBridge> bridge = std::make_unique<SpectrumBridge>();
  RecordingNotifier notes;

  // Tag 1 marks a spectrum packet. The answer is 1 for other tags too, so it says nothing about
  // whether the bytes were taken.
  void send(const std::vector<uint8_t>& bytes, uint32_t tag = 1) {
    EXPECT_EQ(bridge->receivePacket(tag, bytes.data(), static_cast<uint32_t>(bytes.size()), notes), 1);
  }
  // The length is only what the caller claims for its array; a fetch that succeeds has kLen values
  // whatever is claimed. An empty vector stands for the null pointer that means nothing new.
  std::vector<int32_t> fetch(int32_t length = kLen) {
    const int32_t* v = bridge->fetchSpectrum(length, notes);
    if (v == nullptr) return {};
    return std::vector<int32_t>(v, v + kLen);
  }
  std::vector<uint8_t> waveform() {
    std::vector<uint8_t> out(kCap);
    if (!bridge->fetchWaveform(kCap, out.data(), notes)) return {};
    return out;
  }
  // Injects bytes as a Java byte array would hand them over.
  void inject(const std::vector<int8_t>& bytes) {
    // The count is limited before the copy, because the staging buffer is written directly: 1000
    // bytes become 576.
    const int32_t n = SpectrumBridge::injectCount(static_cast<int32_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.begin() + n, bridge->injectBuffer());
    bridge->inject(n);
  }
  // Injected values are visible to the statistics at once, without a fetch, which makes this the
  // short way to set up the spectrum.
  void setValues(const std::vector<int8_t>& values) { inject(values); }
};

TEST_F(SpectrumBridgeTest, BeforeAnyPacketTheFirstFetchGivesZerosAndClearsTheFlag) {
  EXPECT_TRUE(bridge->dataUpdated());
  EXPECT_TRUE(bridge->waveformUpdated());
  EXPECT_EQ(fetch(), std::vector<int32_t>(kLen, 0));
  // The fetch lowered only the data flag; the waveform fetch below still succeeds.
  EXPECT_FALSE(bridge->dataUpdated());
  EXPECT_TRUE(fetch().empty()) << "nothing new: the array stays untouched";
  EXPECT_EQ(waveform(), std::vector<uint8_t>(kCap, 0));
  EXPECT_TRUE(waveform().empty()) << "second waveform fetch without a packet";
  EXPECT_TRUE(notes.boxes.empty());
}

// Mode 1 takes the right channel, 2 the smaller value, 3 the larger and 4 the average rounded
// down: 255 and 254 add up to 509 and give 254, 1 and 0 give 0.
TEST_F(SpectrumBridgeTest, FoldsEachChannelMode) {
  struct Case { int32_t mode; uint8_t left, right; int32_t folded; };
  const Case cases[] = {
      {0, 200, 100, 200}, {1, 200, 100, 100}, {2, 200, 100, 100}, {3, 200, 100, 200},
      {4, 200, 100, 150}, {4, 1, 0, 0},       {4, 255, 254, 254}, {4, 255, 255, 255},
      {2, 7, 9, 7},       {3, 7, 9, 9},
      // modes without a meaning fold like the left channel
      {5, 30, 40, 30},    {-1, 30, 40, 30},   {INT32_MIN, 30, 40, 30}, {INT32_MAX, 30, 40, 30},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> packet(kCap, 0);
    packet[10] = c.left;
    // The right channel follows the left one in the packet, so band 10 of it lies kLen bytes
    // further on.
    packet[kLen + 10] = c.right;
    send(packet);
    // The mode is set after the packet has arrived and still applies, because folding happens at
    // the fetch.
    EXPECT_EQ(bridge->setChannelMode(c.mode), c.mode);
    const auto values = fetch();
    ASSERT_EQ(values.size(), size_t(kLen));
    EXPECT_EQ(values[10], c.folded) << "mode " << c.mode << " L " << int(c.left) << " R " << int(c.right);
  }
}

TEST_F(SpectrumBridgeTest, ShortPacketReplacesOnlyItsBytes) {
  std::vector<uint8_t> full(kCap);
  // The pattern repeats every 251 bytes, which does not divide 576, so the channels differ: band 0
  // holds 0 on the left and 576 % 251 = 74 on the right.
  for (int i = 0; i < kCap; ++i) full[i] = static_cast<uint8_t>(i % 251);
  send(full);
  send(std::vector<uint8_t>(100, 9));
  const auto wave = waveform();
  for (int i = 0; i < kCap; ++i) ASSERT_EQ(wave[i], i < 100 ? 9 : full[i]) << i;
  const auto left = fetch();
  EXPECT_EQ(left[99], 9);
  EXPECT_EQ(left[100], 100);
}

TEST_F(SpectrumBridgeTest, OverlongPacketIsReportedAndCut) {
  std::vector<uint8_t> packet(1200);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 7);
  // Both flags start raised; lowering them first makes the later checks prove that the overlong
  // packet raised them.
  fetch();
  waveform();
  send(packet);
  const std::string text = "received size (1200) exceeds maximum allowed spectrum length\n";
  EXPECT_EQ(notes.boxes, (std::vector<Box>{{text, "Error"}}));
  EXPECT_EQ(notes.consoleText, text);
  EXPECT_TRUE(bridge->dataUpdated());
  const auto wave = waveform();
  // Compares as many bytes as the waveform has; the rest of the 1200 were dropped.
  EXPECT_TRUE(std::equal(wave.begin(), wave.end(), packet.begin()));
}

TEST_F(SpectrumBridgeTest, PacketsWithOtherTagsAndNullDataChangeNothing) {
  fetch();
  waveform();
  send(std::vector<uint8_t>(kCap, 5), 2);
  send(std::vector<uint8_t>(kCap, 5), 0);
  EXPECT_FALSE(bridge->dataUpdated());
  EXPECT_FALSE(bridge->waveformUpdated());
  // A packet that claims bytes but has no data pointer raises the flags and copies nothing.
  EXPECT_EQ(bridge->receivePacket(1, nullptr, kCap, notes), 1);
  // A waveform of zeros, not an empty vector: the flag was raised although no byte changed.
  EXPECT_EQ(waveform(), std::vector<uint8_t>(kCap, 0));
  EXPECT_TRUE(notes.boxes.empty());
}

TEST_F(SpectrumBridgeTest, ClearZeroesBothChannelsAndRaisesBothFlags) {
  send(std::vector<uint8_t>(kCap, 77));
  fetch();
  waveform();
  bridge->clearPacket();
  EXPECT_TRUE(bridge->dataUpdated());
  EXPECT_TRUE(bridge->waveformUpdated());
  EXPECT_EQ(waveform(), std::vector<uint8_t>(kCap, 0));
  // Mode 1 shows the right channel, which would still read 77 if only the left half had been
  // cleared.
  bridge->setChannelMode(1);
  EXPECT_EQ(fetch(), std::vector<int32_t>(kLen, 0));
}

TEST_F(SpectrumBridgeTest, ShortArraysAreReportedButStillGetTheValues) {
  send(std::vector<uint8_t>(kCap, 3));
  // One element short is enough for the message, and all 576 values are delivered all the same.
  EXPECT_EQ(fetch(575), std::vector<int32_t>(kLen, 3));
  EXPECT_FALSE(bridge->dataUpdated());
  std::vector<uint8_t> out(kCap);
  // The claimed length of 0 does not limit the copy. The buffer must really hold kCap bytes, as it
  // does here.
  EXPECT_TRUE(bridge->fetchWaveform(0, out.data(), notes));
  EXPECT_FALSE(bridge->waveformUpdated());
  EXPECT_EQ(notes.boxes, (std::vector<Box>{{"Given array not big enough: needed 576, given 575", "error"},
                                           {"Allocated array not big enough for data", "blah"}}));
}

TEST_F(SpectrumBridgeTest, InjectedValuesReplaceTheFoldUntilEnded) {
  send(std::vector<uint8_t>(kCap, 40));
  // Bytes arrive signed and count as 0..255, so -1 becomes 255. Bands after the third become 0.
  inject({5, -1, 0});
  std::vector<int32_t> expected(kLen, 0);
  expected[0] = 5;
  expected[1] = 255;
  // Repeated fetches succeed because the flag is not lowered while injected values are shown.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fetch(), expected);
    EXPECT_TRUE(bridge->dataUpdated());
  }
  EXPECT_EQ(bridge->getMax(0, kLen), 255);
  send(std::vector<uint8_t>(kCap, 41));  // packets still land while injected values are shown
  EXPECT_EQ(fetch(), expected);
  bridge->endInjection();
  // The fold resumes with the latest packet, 41 and not the 40 from before the injection, and this
  // fetch lowers the flag again.
  EXPECT_EQ(fetch(), std::vector<int32_t>(kLen, 41));
  EXPECT_FALSE(bridge->dataUpdated());
}

TEST_F(SpectrumBridgeTest, InjectionTakesAtMostOneSpectrum) {
  std::vector<int8_t> big(1000, 12);
  // The last value that fits differs from the rest, so the sum 575 * 12 + 13 = 6913 shows that
  // exactly 576 were taken.
  big[575] = 13;
  inject(big);
  EXPECT_EQ(bridge->getSum(0, kLen), 575 * 12 + 13);
  // An empty injection is still one: it sets every band to 0 instead of keeping the earlier
  // values.
  inject({});
  EXPECT_EQ(bridge->getMax(0, kLen), 0);
  EXPECT_EQ(SpectrumBridge::injectCount(-3), 0);
}

TEST_F(SpectrumBridgeTest, MaxAndSumBounds) {
  std::vector<int8_t> v(kLen);
  for (int i = 0; i < kLen; ++i) v[i] = static_cast<int8_t>(i % 200);
  setValues(v);
  // The end is exclusive: 10..13 adds 10 + 11 + 12 = 33. An empty range is widened by one value
  // for the maximum, so 5..5 gives 5, while the sum answers -1. Ranges that are reversed or leave
  // 0..576 give -1 for both.
  struct Case { int32_t start, end, max, sum; };
  const Case cases[] = {
      {5, 5, 5, -1},           {0, 576, 199, [] { int s = 0; for (int i = 0; i < 576; ++i) s += i % 200; return s; }()},
      {10, 13, 12, 33},        {575, 576, 175, 175},
      {-1, 10, -1, -1},        {10, 577, -1, -1},   {11, 10, -1, -1},
      {INT32_MIN, 0, -1, -1},  {0, INT32_MAX, -1, -1},
      {576, 576, -1, -1},      // widened past the last value
      {0, 0, 0, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bridge->getMax(c.start, c.end), c.max) << c.start << ".." << c.end;
    EXPECT_EQ(bridge->getSum(c.start, c.end), c.sum) << c.start << ".." << c.end;
  }
}

TEST_F(SpectrumBridgeTest, MaxAvgAveragesTheLargestValues) {
  setValues({9, 3, 9, 1, 0, 0});
  struct Case { int32_t start, end, count; double result; };
  // Over 0..4 the values are 9, 3, 9, 1: the top two average 18 / 2 = 9, the top three 21 / 3 = 7,
  // and a count of 10 is cut to 4, giving 22 / 4 = 5.5. The empty range 1..1 is widened to the
  // single value 3. A count of 0 gives -1.
  const Case cases[] = {
      {0, 4, 2, 9.0},   {0, 4, 3, 7.0},   {0, 4, 10, 5.5},  {0, 4, 4, 5.5},
      {0, 4, 1, 9.0},   {1, 1, 5, 3.0},   {0, 576, 0, -1.0}, {3, 6, 3, 1.0 / 3.0},
      {-1, 4, 2, -1.0}, {0, 577, 2, -1.0}, {4, 3, 1, -1.0},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(bridge->getMaxAvg(c.start, c.end, c.count, notes), c.result)
        << c.start << ".." << c.end << " count " << c.count;
  // With a negative count nothing is added and 0 / -2 is negative zero. It compares equal to 0.0,
  // so only the sign bit shows it.
  const double negative = bridge->getMaxAvg(0, 4, -2, notes);
  EXPECT_EQ(negative, 0.0);
  EXPECT_TRUE(std::signbit(negative));
  EXPECT_TRUE(notes.boxes.empty());

  // Widening 576..576 would reach past the last band. Here the answer is 0.0 with a message,
  // unlike getMax, which gives -1 for this range.
  EXPECT_EQ(bridge->getMaxAvg(576, 576, 1, notes), 0.0);
  EXPECT_EQ(notes.boxes, (std::vector<Box>{{"Bucket end exceeds spectrum length", "error"}}));
}

TEST_F(SpectrumBridgeTest, MaxAvgOrderMatchesASortAcrossTheWholeSpectrum) {
  std::vector<int8_t> v(kLen);
  uint32_t x = 12345;
  // A fixed start value gives the same bytes on every run. The unsigned arithmetic may wrap, and
  // the top byte of each step is used.
  for (auto& b : v) { x = x * 1103515245u + 12345u; b = static_cast<int8_t>(x >> 24); }
  setValues(v);
  // Taken from the bridge and not from v, whose signed bytes would sort 200 below 100.
  std::vector<int32_t> sorted(bridge->spectrumValues(), bridge->spectrumValues() + kLen);
  std::sort(sorted.rbegin(), sorted.rend());
  for (int count : {1, 2, 17, 100, 576}) {
    double sum = 0;
    for (int i = 0; i < count; ++i) sum += sorted[i];
    EXPECT_DOUBLE_EQ(bridge->getMaxAvg(0, kLen, count, notes), sum / count) << count;
  }
}

}  // namespace
}  // namespace gvortelle::util
