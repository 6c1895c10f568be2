// The conversion's choice of path and stores, measured per size class on the caller's frames.
#include "frame_convert_choice.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace gvortelle::video {
namespace {

// The names ParseConvertOverride accepts are the ConvertPathName of these entries.
constexpr ConvertPath kPaths[] = {ConvertPath::kScalar, ConvertPath::kSsse3, ConvertPath::kAvx2};

// The list cannot overflow: two vector paths with two kinds of stores fill its four places, and
// scalar joins only when neither of them is supported or when an override names it alone.
struct Candidates {
  ConvertChoice list[ConvertTrial::kMaxCandidates];
  int count = 0;

  void AddPath(ConvertPath path) {
    list[count++] = {path, ConvertStores::kCached};
    if (path != ConvertPath::kScalar) list[count++] = {path, ConvertStores::kStreaming};
  }
};

Candidates MakeCandidates() {
  Candidates c;
  ConvertPath path;
  bool has_stores = false;
  ConvertStores stores = ConvertStores::kCached;
  if (ParseConvertOverride(std::getenv("ORVANE_FRAME_CONVERT"), &path, &has_stores, &stores) &&
      ConvertPathSupported(path)) {
    // "ssse3:streaming" gives one candidate, so its trials are settled from the start, while
    // "ssse3" gives two that are still measured. "scalar:cached" takes the other branch and ends
    // as the single scalar entry.
    if (has_stores && path != ConvertPath::kScalar) {
      c.list[c.count++] = {path, stores};
    } else {
      c.AddPath(path);
    }
    return c;
  }
  // The order matters: entry 0 serves frames too small to measure, and ties in a trial go to the
  // lower index.
  for (ConvertPath p : {ConvertPath::kAvx2, ConvertPath::kSsse3})
    if (ConvertPathSupported(p)) c.AddPath(p);
  if (c.count == 0) c.AddPath(ConvertPath::kScalar);
  return c;
}

// The candidates and one trial per size class, made on first use. Trivially destructible, so a
// conversion still running on another thread while the process ends finds it intact.
struct Selector {
  Candidates candidates;
  ConvertTrial trials[kConvertSizeClasses];

  explicit Selector(const Candidates& c)
      : Selector(c, std::make_index_sequence<kConvertSizeClasses>()) {}

 private:
  template <std::size_t... I>
  Selector(const Candidates& c, std::index_sequence<I...>)
      : candidates(c), trials{ConvertTrial(c.count, ConvertTrialRounds(static_cast<int>(I)))...} {}
};

Selector& GetSelector() {
  // Initialization of a local static is thread-safe, so concurrent first calls build one Selector.
  // The environment is read only then; later changes to it have no effect.
  static Selector selector(MakeCandidates());
  return selector;
}

}  // namespace

const char* ConvertChoiceName(const ConvertChoice& choice) {
  const bool streaming = choice.stores == ConvertStores::kStreaming;
  switch (choice.path) {
    case ConvertPath::kScalar:
      return "scalar";
    case ConvertPath::kSsse3:
      return streaming ? "ssse3:streaming" : "ssse3:cached";
    case ConvertPath::kAvx2:
      return streaming ? "avx2:streaming" : "avx2:cached";
  }
  return "unknown";
}

bool ParseConvertOverride(const char* text, ConvertPath* path, bool* has_stores,
                          ConvertStores* stores) {
  if (text == nullptr) return false;
  const char* colon = std::strchr(text, ':');
  const std::size_t name_length =
      colon ? static_cast<std::size_t>(colon - text) : std::strlen(text);
  for (ConvertPath p : kPaths) {
    const char* name = ConvertPathName(p);
    // The lengths are compared too, since strncmp alone would let "avx" match "avx2". In
    // "avx2:cached" the colon at index 4 gives a name length of 4.
    if (std::strlen(name) != name_length || std::strncmp(text, name, name_length) != 0) continue;
    // Without a colon *stores keeps its old value, so callers look at *has_stores first.
    if (colon == nullptr) {
      *path = p;
      *has_stores = false;
      return true;
    }
    // Held locally until the whole text has proved valid, so a false return leaves the outputs
    // untouched.
    ConvertStores s;
    if (std::strcmp(colon + 1, "cached") == 0) {
      s = ConvertStores::kCached;
    } else if (std::strcmp(colon + 1, "streaming") == 0 && p != ConvertPath::kScalar) {
      s = ConvertStores::kStreaming;
    } else {
      return false;
    }
    *path = p;
    *has_stores = true;
    *stores = s;
    return true;
  }
  return false;
}

int ConvertSizeClass(int width, int height) {
  // Widened before multiplying, so large dimensions do not overflow int.
  long long pixels = static_cast<long long>(width) * height;
  if (pixels < kMinMeasuredPixels) return -1;
  int size_class = 0;
  // 1920 x 1080 is 2073600 pixels; divided by 16384 that is 126, which takes six halvings to reach
  // 1: class 6.
  for (pixels /= kMinMeasuredPixels; pixels > 1 && size_class + 1 < kConvertSizeClasses;
       pixels /= 2)
    ++size_class;
  return size_class;
}

int ConvertTrialRounds(int size_class) {
  // Classes 4, 5 and 6 give 12, 6 and 3 rounds.
  const int halvings = size_class <= 3 ? 0 : size_class >= 6 ? 3 : size_class - 3;
  return 24 >> halvings;
}

ConvertTrial::ConvertTrial(int candidates, int rounds) : candidates_(candidates), rounds_(rounds) {
  if (rounds_ < 1) rounds_ = 1;
  if (rounds_ > kMaxRounds) rounds_ = kMaxRounds;
  for (auto& round : costs_)
    for (auto& cost : round) cost.store(UINT32_MAX, std::memory_order_relaxed);
  // With one candidate Next returns 0 at once and no run is ever timed.
  if (candidates_ <= 1) settled_.store(0, std::memory_order_relaxed);
}

int ConvertTrial::Next(bool* timed, int* round) {
  *timed = false;
  *round = 0;
  const int settled = Settled();
  if (settled >= 0) return settled;
  // Four candidates over 3 rounds make 8 tickets a round and 24 in all, half of them timed.
  const int per_round = 2 * candidates_;
  const int total = per_round * rounds_;
  // Runs asked for after the last timed one was handed out, while it is still under way.
  if (tickets_.load(std::memory_order_relaxed) >= total) return CheapestSoFar();
  // The load above keeps the counter from growing while the last runs finish. Several threads can
  // pass it together, so the ticket itself is checked again.
  const int ticket = tickets_.fetch_add(1, std::memory_order_relaxed);
  if (ticket >= total) return CheapestSoFar();
  // With four candidates, ticket 13 is slot 5 of round 1: odd, so timed, and position 2 in that
  // round's order.
  const int slot = ticket % per_round;
  *timed = slot % 2 == 1;
  *round = ticket / per_round;
  return RoundOrder(*round, slot / 2);
}

// The order depends only on the arguments, so threads sharing a round agree on it without shared
// state, and both runs of a pair get the same candidate.
int ConvertTrial::RoundOrder(int round, int position) const {
  // A shuffle of the candidates from a generator seeded with the round: the same in every
  // process, different from round to round.
  int order[kMaxCandidates];
  for (int i = 0; i < candidates_; ++i) order[i] = i;
  uint32_t x = static_cast<uint32_t>(round) * 2654435761u + 1u;
  for (int i = candidates_ - 1; i > 0; --i) {
    // Unsigned arithmetic wraps by definition. The high bits are used because the low bits of such
    // a generator repeat quickly. Round 0 with four candidates starts at x = 1; the first step
    // gives 16838 after the shift, so j is 2 and the last two entries swap.
    x = x * 1103515245u + 12345u;
    const int j = static_cast<int>((x >> 16) % static_cast<uint32_t>(i + 1));
    const int t = order[i];
    order[i] = order[j];
    order[j] = t;
  }
  return order[position];
}

// Each candidate has one timed ticket per round, so no two runs share a cell. The trial settles by
// count: every timed ticket must be recorded exactly once, or it goes on answering with
// CheapestSoFar.
void ConvertTrial::Record(int candidate, int round, uint64_t cost) {
  // Capped one below UINT32_MAX, which marks a cell not yet timed.
  const uint32_t value = cost >= UINT32_MAX ? UINT32_MAX - 1 : static_cast<uint32_t>(cost);
  costs_[round][candidate].store(value, std::memory_order_relaxed);
  // The last timed run settles the trial; acq_rel makes every earlier run's cost visible here.
  if (recorded_.fetch_add(1, std::memory_order_acq_rel) + 1 == candidates_ * rounds_)
    settled_.store(Decide(), std::memory_order_release);
}

uint32_t ConvertTrial::LowestCost(int candidate) const {
  uint32_t lowest = UINT32_MAX;
  for (int r = 0; r < rounds_; ++r)
    lowest = std::min(lowest, costs_[r][candidate].load(std::memory_order_relaxed));
  return lowest;
}

// Where a round's cheapest cost is 300, a cost of 330 becomes 330 * 1024 / 300 = 1126.
uint32_t ConvertTrial::MedianRelativeCost(int candidate) const {
  uint32_t relative[kMaxRounds];
  int count = 0;
  for (int r = 0; r < rounds_; ++r) {
    uint32_t cheapest = UINT32_MAX;
    for (int c = 0; c < candidates_; ++c)
      cheapest = std::min(cheapest, costs_[r][c].load(std::memory_order_relaxed));
    const uint32_t cost = costs_[r][candidate].load(std::memory_order_relaxed);
    if (cost == UINT32_MAX) continue;  // not timed (yet)
    // A round whose cheapest run took no measurable time counts every candidate as equal.
    relative[count++] = cheapest == 0 ? (cost == 0 ? 1024 : UINT32_MAX)
                                      : static_cast<uint32_t>(std::min<uint64_t>(
                                            uint64_t{cost} * 1024 / cheapest, UINT32_MAX));
  }
  if (count == 0) return UINT32_MAX;
  std::sort(relative, relative + count);
  // An odd count picks the middle entry twice, an even one averages the middle two (11 and 12 of
  // 24). The sum needs 64 bits because entries can be UINT32_MAX.
  return static_cast<uint32_t>((uint64_t{relative[(count - 1) / 2]} + relative[count / 2]) / 2);
}

int ConvertTrial::Decide() const {
  int best = 0;
  uint32_t best_median = MedianRelativeCost(0), best_lowest = LowestCost(0);
  for (int c = 1; c < candidates_; ++c) {
    const uint32_t median = MedianRelativeCost(c), lowest = LowestCost(c);
    if (median < best_median || (median == best_median && lowest < best_lowest)) {
      best = c;
      best_median = median;
      best_lowest = lowest;
    }
  }
  return best;
}

// Candidates without a cost read as UINT32_MAX and cannot win; with nothing recorded the answer is
// 0.
int ConvertTrial::CheapestSoFar() const {
  // While the last timed runs are under way: the lowest cost so far, ties to the earlier
  // candidate (the wider path, ordinary stores).
  int best = 0;
  for (int i = 1; i < candidates_; ++i)
    if (LowestCost(i) < LowestCost(best)) best = i;
  return best;
}

int ConvertCandidates(ConvertChoice* out) {
  const Candidates& c = GetSelector().candidates;
  for (int i = 0; i < c.count; ++i) out[i] = c.list[i];
  return c.count;
}

ConvertTicket TakeConvertTicket(int width, int height) {
  Selector& s = GetSelector();
  const int size_class = ConvertSizeClass(width, height);
  if (size_class < 0) return {s.candidates.list[0], nullptr, 0, 0};
  ConvertTrial& trial = s.trials[size_class];
  bool timed = false;
  int round = 0;
  const int candidate = trial.Next(&timed, &round);
  // The trial lives in the static Selector, so the pointer outlasts the conversion.
  return {s.candidates.list[candidate], timed ? &trial : nullptr, candidate, round};
}

// The clock is steady, so a later reading is never smaller and the unsigned difference cannot
// wrap. Only differences have meaning.
uint64_t ConvertClockNanoseconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

const ConvertTrial* ConvertTrialFor(int width, int height) {
  const int size_class = ConvertSizeClass(width, height);
  return size_class < 0 ? nullptr : &GetSelector().trials[size_class];
}

// 2 ms for 1920 x 1080 gives 2000000 * 1000 / 2073600 = 964. Multiplying first keeps digits the
// integer division would drop.
uint64_t ConvertCost(uint64_t nanoseconds, int width, int height) {
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  // nanoseconds * 1000 overflows only for a conversion of 200 days.
  return pixels == 0 ? nanoseconds * 1000 : nanoseconds * 1000 / pixels;
}

bool SettledConvertChoice(int width, int height, ConvertChoice* choice) {
  Selector& s = GetSelector();
  const int size_class = ConvertSizeClass(width, height);
  // Unmeasured sizes map to entry 0, the same one TakeConvertTicket gives them.
  const int settled = size_class < 0 ? 0 : s.trials[size_class].Settled();
  if (settled < 0) return false;
  *choice = s.candidates.list[settled];
  return true;
}

}  // namespace gvortelle::video
