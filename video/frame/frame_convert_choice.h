// How ConvertFrameToArgb picks its path and its kind of stores: by timing them on the caller's
// own frames. No Windows header.
//
// Which path is fastest depends on the processor and on the frame's size, and no rule read from
// cpuid predicts it well (a core may run AVX2 slower than SSSE3 on small frames, and the cache
// size a virtual machine reports says little about when streaming stores pay). So the first
// frames of each size class are converted in turn by every candidate (each supported vector path
// with ordinary and with streaming stores), each one timed; after some rounds the fastest is
// kept for that size class for the rest of the process. The frames are converted either way, so
// the trial costs only the difference between the candidates on those frames: a few
// milliseconds at most, once per size class.
//
// ORVANE_FRAME_CONVERT narrows the candidates, for tests and benchmarks: "scalar", "ssse3" or
// "avx2" (that path, stores measured), or "ssse3:cached", "avx2:streaming", ... (exactly that).
// A value that is not one of these, or names a path this processor does not run, is ignored.
#pragma once

#include <atomic>
#include <cstdint>

#include "frame_convert.h"

namespace gvortelle::video {

// One way to run the conversion.
struct ConvertChoice {
  ConvertPath path = ConvertPath::kScalar;
  ConvertStores stores = ConvertStores::kCached;  // kCached or kStreaming
};

inline bool operator==(const ConvertChoice& a, const ConvertChoice& b) {
  return a.path == b.path && a.stores == b.stores;
}

// "avx2:streaming", "ssse3:cached", "scalar" (scalar always writes plainly).
const char* ConvertChoiceName(const ConvertChoice& choice);

// A value of ORVANE_FRAME_CONVERT: "PATH" or "PATH:STORES" with the names of ConvertPathName
// and "cached" / "streaming". Sets *path and whether the value names the stores (then *stores);
// false, setting nothing, for any other text (null included).
bool ParseConvertOverride(const char* text, ConvertPath* path, bool* has_stores,
                          ConvertStores* stores);

// Frames are measured per size class: their pixel count's power of two (a class spans sizes
// within a factor of 2, e.g. 1280 x 720 and 1024 x 768). Frames under kMinMeasuredPixels are
// not measured (their conversion takes about a microsecond, below what a timer resolves well):
// they use the first of ConvertCandidates.
constexpr long long kMinMeasuredPixels = 1 << 14;
constexpr int kConvertSizeClasses = 12;  // 2^14 pixels up; the last class takes all larger ones

// The class of a frame of width x height (both > 0), or -1 below kMinMeasuredPixels.
int ConvertSizeClass(int width, int height);

// How many rounds a size class's trial runs: more for small frames, whose candidates differ by a
// few percent and cost microseconds, fewer for large ones, whose candidates differ by up to a
// factor of two and cost milliseconds: 24 rounds (kMaxRounds) up to 2^18 pixels, then halving with
// every class, to 3 from 2^20 (1920 x 1080) on.
int ConvertTrialRounds(int size_class);

// The bookkeeping of one size class's trial, safe to use from any number of threads at once.
// Each caller asks Next() which candidate to run. While the trial lasts, each round runs every
// candidate twice in a row, the candidates in an order of the round's own (so no candidate always
// follows the same one): the first run untimed, so the second, timed, finds the caches as that
// candidate leaves them (a run after streaming stores would find the output out of the cache,
// which an ordinary-store candidate never does in steady use). The caller hands a timed run's
// cost to Record() (time per pixel: the sizes of a class differ). When every candidate has been
// timed `rounds` times, the trial settles on the candidate whose cost relative to the cheapest of
// the same round has the lowest median over the rounds, and returns it from then on, untimed.
// Comparing within a round cancels what changes slowly (other programs' use of the shared cache
// and memory); the median ignores single runs slowed by a page fault or a thread switch. (Each
// candidate's lowest cost instead would compare each one's luckiest moment, and picked a path 7 %
// slower on a loaded machine.) Equal medians go to the lower lowest cost, then to the earlier
// candidate.
class ConvertTrial {
 public:
  static constexpr int kMaxCandidates = 4;
  static constexpr int kMaxRounds = 24;

  // `candidates` in 1..kMaxCandidates (with one there is nothing to measure); `rounds` in
  // 1..kMaxRounds.
  ConvertTrial(int candidates, int rounds);

  int Rounds() const { return rounds_; }

  // The candidate to run, and whether to time it (then Record its cost with the round given).
  int Next(bool* timed, int* round);
  void Record(int candidate, int round, uint64_t cost);

  // The settled candidate, or -1 while measuring.
  int Settled() const { return settled_.load(std::memory_order_acquire); }
  // The lowest cost recorded for `candidate` (UINT32_MAX when none yet).
  uint32_t LowestCost(int candidate) const;
  // The median over the rounds of the candidate's cost relative to the round's cheapest, in
  // 1/1024ths (1024: the cheapest in every round); once the trial has settled.
  uint32_t MedianRelativeCost(int candidate) const;

 private:
  int CheapestSoFar() const;
  int Decide() const;
  // The candidate at `position` in round `round`'s order.
  int RoundOrder(int round, int position) const;

  int candidates_;
  int rounds_;
  std::atomic<int> settled_{-1};
  std::atomic<int> tickets_{0};                              // runs handed out
  std::atomic<int> recorded_{0};                             // timed runs finished
  std::atomic<uint32_t> costs_[kMaxRounds][kMaxCandidates];  // UINT32_MAX: not yet
};

// The candidates ConvertFrameToArgb chooses among on this processor (narrowed by
// ORVANE_FRAME_CONVERT, read once), widest path first, ordinary stores before streaming ones;
// at most ConvertTrial::kMaxCandidates. Fills `out` and returns the count (at least 1). The
// first is what frames too small to measure use.
int ConvertCandidates(ConvertChoice* out);

// One conversion's share of the choice: what to run, and the trial to report its time to.
struct ConvertTicket {
  ConvertChoice choice;
  ConvertTrial* trial = nullptr;  // null when the run is not timed
  int candidate = 0;
  int round = 0;
};
ConvertTicket TakeConvertTicket(int width, int height);
uint64_t ConvertClockNanoseconds();
// A conversion's cost as the trials compare it: picoseconds per pixel.
uint64_t ConvertCost(uint64_t nanoseconds, int width, int height);

// Runs convert(choice) for one frame of width x height (both > 0) with the choice for its size
// class, timing the run while that class is still measured.
template <typename Convert>
void ConvertWithChosen(int width, int height, Convert&& convert) {
  const ConvertTicket ticket = TakeConvertTicket(width, height);
  if (ticket.trial == nullptr) {
    convert(ticket.choice);
    return;
  }
  const uint64_t start = ConvertClockNanoseconds();
  convert(ticket.choice);
  ticket.trial->Record(ticket.candidate, ticket.round,
                       ConvertCost(ConvertClockNanoseconds() - start, width, height));
}

// The trial of the size class of width x height (for benchmarks to show what it measured), or
// null for frames too small to measure.
const ConvertTrial* ConvertTrialFor(int width, int height);

// The choice ConvertFrameToArgb has settled on for frames of width x height, or false while
// that size class is still being measured (or, for small frames, always true).
bool SettledConvertChoice(int width, int height, ConvertChoice* choice);

}  // namespace gvortelle::video
