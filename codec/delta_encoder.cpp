#include "codec/delta_encoder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>

#include "codec/delta_format.h"

// A second thread where the standard library has them (not in MinGW's win32
// thread model): the work it takes is the same the caller would do, so the
// output is the same with it or without.
#if defined(__GLIBCXX__) && !defined(_GLIBCXX_HAS_GTHREADS)
#define QUORRIN_DELTA_THREADS 0
#else
#define QUORRIN_DELTA_THREADS 1
#include <system_error>
#include <thread>
#endif

namespace codec {

using namespace delta;

namespace {

enum Kind : unsigned { kLiteral, kDeltaLiteral, kRepMatch, kBaseMatch, kOutputMatch, kOutputRepMatch };

constexpr unsigned kHashBits = 20;
constexpr std::uint32_t kNoPosition = UINT32_MAX;
constexpr std::size_t kLongHashBytes = 8;
// Wider than the short hash: strings this long are many more, and a chain
// that mixes them spends its depth on candidates that do not match.
constexpr unsigned kLongHashBits = 22;
// Candidates taken from the chain of 4-byte strings: the long chain finds the
// rest.
constexpr unsigned kShortDepth = 16;
constexpr std::uint32_t kShortNotNeeded = 16;
// Matches are measured up to this, and the walk stops at one this long: every
// position is walked, and in files that differ little, measuring each
// candidate to its end would take time in the square of the length. A longer
// match is coded in pieces, each but the first a repeated match.
constexpr std::uint32_t kLongestMeasured = 4096;
// Differences from the base taken as deltas whatever the models say: those
// this small, and those seen in the last few literals against the base.
constexpr unsigned kSmallDifference = 4;
constexpr std::uint64_t kRecentDifferences = 2;

// Waits for the other thread to take more: a while, without the processor.
void restThread() {
#if QUORRIN_DELTA_THREADS
  std::this_thread::sleep_for(std::chrono::microseconds(50));
#endif
}

// Prices in 1/16 bits of coding a bit whose model gives it probability p/2^11.
struct PriceTable {
  std::uint32_t price[kProbabilityOne >> 4];
  PriceTable() {
    for (std::uint32_t i = 0; i < (kProbabilityOne >> 4); ++i) {
      const double p = (static_cast<double>(i) * 16 + 8) / kProbabilityOne;
      price[i] = static_cast<std::uint32_t>(-std::log2(p) * 16 + 0.5);
    }
  }
};
const PriceTable kPrices;

std::uint32_t bitPrice(std::uint16_t probability, unsigned bit) {
  return kPrices.price[(bit ? kProbabilityOne - probability : probability) >> 4];
}

class RangeEncoder {
 public:
  explicit RangeEncoder(std::vector<unsigned char>& stream) : out(stream) {}

  void bit(std::uint16_t& probability, unsigned b) {
    const std::uint32_t bound = (range >> kProbabilityBits) * probability;
    if (b == 0) {
      range = bound;
      probability = static_cast<std::uint16_t>(probability + ((kProbabilityOne - probability) >> kMoveBits));
    } else {
      low += bound;
      range -= bound;
      probability = static_cast<std::uint16_t>(probability - (probability >> kMoveBits));
    }
    if (range < kTopValue) {
      range <<= 8;
      shiftLow();
    }
  }

  void direct(unsigned b) {
    range >>= 1;
    if (b) low += range;
    if (range < kTopValue) {
      range <<= 8;
      shiftLow();
    }
  }

  void flush() {
    for (int i = 0; i < 5; ++i) shiftLow();
  }

 private:
  void shiftLow() {
    if (static_cast<std::uint32_t>(low) < 0xFF000000u || (low >> 32) != 0) {
      const unsigned carry = static_cast<unsigned>(low >> 32);
      unsigned char temp = cache;
      do {
        out.push_back(static_cast<unsigned char>(temp + carry));
        temp = 0xFF;
      } while (--cacheSize != 0);
      cache = static_cast<unsigned char>(low >> 24);
    }
    ++cacheSize;
    low = (low & 0x00FFFFFFu) << 8;
  }

  std::vector<unsigned char>& out;
  std::uint64_t low = 0;
  std::uint32_t range = 0xFFFFFFFFu;
  unsigned char cache = 0;
  std::uint64_t cacheSize = 1;
};

// The index of the first differing byte of two words loaded from memory.
std::size_t firstDifference(std::uint64_t difference) {
  unsigned char bytes[8];
  std::memcpy(bytes, &difference, 8);
  std::size_t k = 0;
  while (bytes[k] == 0) ++k;
  return k;
}

unsigned bitLength(std::uint64_t n) {
  unsigned bits = 0;
  while (n != 0) {
    ++bits;
    n >>= 1;
  }
  return bits;
}

// The models, laid out and updated exactly as the decoder's.
struct Models {
  std::uint16_t isMatch[kStates << kPositionBits];
  std::uint16_t isDelta[kStates];
  std::uint16_t isRep[kStates];
  std::uint16_t isBase[kStates];
  std::uint16_t isOutputRep[kStates];
  std::uint16_t literals[1u << kLiteralContextBits][0x100];
  std::uint16_t matchedLiterals[0x300];
  std::uint16_t deltaLiterals[2][0x100];
  std::uint16_t repLength[kNumberModels];
  std::uint16_t baseMatchLength[kNumberModels];
  std::uint16_t baseOffset[kNumberModels];
  std::uint16_t outputLength[kNumberModels];
  std::uint16_t outputDistance[kNumberModels];
  std::uint16_t outputRepLength[kNumberModels];

  Models() {
    std::uint16_t* all = &isMatch[0];
    const std::size_t count = sizeof(Models) / sizeof(std::uint16_t);
    for (std::size_t i = 0; i < count; ++i) all[i] = kProbabilityOne / 2;
  }
};

void encodeTree(RangeEncoder& coder, std::uint16_t* models, unsigned bits, unsigned value) {
  unsigned m = 1;
  for (unsigned i = bits; i-- > 0;) {
    const unsigned b = (value >> i) & 1;
    coder.bit(models[m], b);
    m = (m << 1) | b;
  }
}

std::uint32_t treePrice(const std::uint16_t* models, unsigned bits, unsigned value) {
  std::uint32_t price = 0;
  unsigned m = 1;
  for (unsigned i = bits; i-- > 0;) {
    const unsigned b = (value >> i) & 1;
    price += bitPrice(models[m], b);
    m = (m << 1) | b;
  }
  return price;
}

void encodeNumber(RangeEncoder& coder, std::uint16_t* models, std::uint64_t value) {
  const std::uint64_t n = value + 1;
  const unsigned slot = bitLength(n) - 1;
  encodeTree(coder, models, kSlotBits, slot);
  if (slot == 0) return;
  if (slot < kTreeSlots) {
    encodeTree(coder, models + (1u << kSlotBits) + (1u << slot) - 1, slot,
               static_cast<unsigned>(n & ((1u << slot) - 1)));
    return;
  }
  for (unsigned i = slot; i-- > kAlignBits;) coder.direct(static_cast<unsigned>((n >> i) & 1));
  encodeTree(coder, models + (1u << kSlotBits) + (1u << kTreeSlots), kAlignBits,
             static_cast<unsigned>(n & ((1u << kAlignBits) - 1)));
}

std::uint32_t numberPrice(const std::uint16_t* models, std::uint64_t value) {
  const std::uint64_t n = value + 1;
  const unsigned slot = bitLength(n) - 1;
  std::uint32_t price = treePrice(models, kSlotBits, slot);
  if (slot == 0) return price;
  if (slot < kTreeSlots)
    return price + treePrice(models + (1u << kSlotBits) + (1u << slot) - 1, slot,
                             static_cast<unsigned>(n & ((1u << slot) - 1)));
  return price + (slot - kAlignBits) * 16 +
         treePrice(models + (1u << kSlotBits) + (1u << kTreeSlots), kAlignBits,
                   static_cast<unsigned>(n & ((1u << kAlignBits) - 1)));
}

// numberPrice for one model, read from tables built from the model as it
// stands: the parse prices many lengths and offsets against models that do
// not move until the block is coded.
class NumberPrices {
 public:
  void reset(const std::uint16_t* numberModels) {
    models = numberModels;
    built = false;
  }
  std::uint32_t operator()(std::uint64_t value) const {
    if (!built) build();
    const std::uint64_t n = value + 1;
    if (n < (1u << kTreeSlots)) return small[n];
    const unsigned slot = bitLength(n) - 1;
    return slots[slot] + (slot - kAlignBits) * 16 + align[n & ((1u << kAlignBits) - 1)];
  }

 private:
  void build() const {
    for (unsigned s = 0; s < (1u << kSlotBits); ++s) slots[s] = treePrice(models, kSlotBits, s);
    small[1] = slots[0];
    // Each slot's tree priced from the root down, so every leaf costs one add.
    std::uint32_t node[1u << kTreeSlots];
    for (unsigned s = 1; s < kTreeSlots; ++s) {
      const std::uint16_t* tree = models + (1u << kSlotBits) + (1u << s) - 1;
      node[1] = 0;
      for (unsigned k = 1; k < (1u << s); ++k) {
        node[2 * k] = node[k] + bitPrice(tree[k], 0);
        node[2 * k + 1] = node[k] + bitPrice(tree[k], 1);
      }
      for (unsigned v = 0; v < (1u << s); ++v) small[(1u << s) + v] = slots[s] + node[(1u << s) + v];
    }
    for (unsigned v = 0; v < (1u << kAlignBits); ++v)
      align[v] = treePrice(models + (1u << kSlotBits) + (1u << kTreeSlots), kAlignBits, v);
    built = true;
  }

  const std::uint16_t* models = nullptr;
  mutable bool built = false;
  mutable std::uint32_t slots[1u << kSlotBits];
  mutable std::uint32_t small[1u << kTreeSlots];
  mutable std::uint32_t align[1u << kAlignBits];
};

std::uint64_t zigzag(std::int64_t offset) {
  return offset >= 0 ? static_cast<std::uint64_t>(offset) << 1 : ((static_cast<std::uint64_t>(-(offset + 1))) << 1) | 1;
}

// The literal after an output match, bit by bit: visit(model index in
// matchedLiterals, bit), the way the decoder reads it.
template <class Visit>
void matchedLiteralBits(unsigned byte, unsigned matchByte, Visit visit) {
  unsigned context = 1;
  bool same = true;
  for (int i = 7; i >= 0; --i) {
    const unsigned matchBit = (matchByte >> i) & 1;
    const unsigned b = (byte >> i) & 1;
    visit(same ? ((1 + matchBit) << 8) + context : context, b);
    context = (context << 1) | b;
    if (b != matchBit) same = false;
  }
}

// A match the chains lead to: its start in the joined buffer and length.
struct Match {
  std::uint32_t position;
  std::uint32_t length;
};

class Encoder {
 public:
  Encoder(const unsigned char* base, std::size_t baseSize, const unsigned char* next, std::size_t nextSize,
          const DeltaEncodeOptions& used, std::vector<unsigned char>& out)
      : baseLength(baseSize), nextLength(nextSize), options(used), coder(out) {
    unsigned log = std::min(std::max(options.historyLog, kSmallestHistoryLog), kLargestHistoryLog);
    historyLog = log;
    history = std::size_t{1} << log;
    // Base and new file in one buffer, so one chain of positions serves both.
    joined.reserve(baseLength + nextLength);
    joined.insert(joined.end(), base, base + baseSize);
    joined.insert(joined.end(), next, next + nextSize);
    if (options.branchFilter == DeltaEncodeOptions::BranchFilter::kOn) {
      convertBranches(joined.data(), 0, 0, baseLength, baseLength, baseLength, true);
      convertBranches(joined.data() + baseLength, 0, 0, nextLength, nextLength, nextLength, true);
    }
    // Every position of both files goes into the chains before the search:
    // the chain from a position then leads only to the positions before it,
    // as the search wants, and stays fixed, so another thread can walk it.
    // The two chains are built side by side.
    chain.assign(joined.size(), kNoPosition);
    longChain.assign(joined.size(), kNoPosition);
    // Tables of heads no larger than the files need: small files are coded
    // without filling megabytes of them.
    const unsigned sizeBits = std::max(10u, bitLength(joined.size()) + 1);
    const unsigned shortBits = std::min(kHashBits, sizeBits);
    const unsigned longBits = std::min(kLongHashBits, sizeBits);
#if QUORRIN_DELTA_THREADS
    std::thread longChains;
    try {
      longChains = std::thread([this, longBits]() { buildChain(longChain, kLongHashBytes, longBits); });
    } catch (const std::system_error&) {
      buildChain(longChain, kLongHashBytes, longBits);
    }
    buildChain(chain, 4, shortBits);
    if (longChains.joinable()) longChains.join();
#else
    buildChain(longChain, kLongHashBytes, longBits);
    buildChain(chain, 4, shortBits);
#endif
    for (std::uint64_t& seen : lastSeen) seen = 0;
    found.resize(std::size_t{options.searchDepth} + kShortDepth);
  }

  unsigned usedHistoryLog() const { return historyLog; }
  void run();
  void runOptimal();

 private:
  struct Candidate {
    std::uint32_t length = 0;
    std::uint64_t source = 0;  // base offset or distance
    bool fromBase = false;
    bool repeated = false;  // at the last output distance
    std::int64_t gain = 0;  // 1/16 bits saved against literals
  };

  std::uint32_t hashAt(std::size_t p, unsigned bits) const {
    std::uint32_t v;
    std::memcpy(&v, joined.data() + p, 4);
    return (v * 2654435761u) >> (32 - bits);
  }
  std::uint32_t longHashAt(std::size_t p, unsigned bits) const {
    std::uint64_t v;
    std::memcpy(&v, joined.data() + p, 8);
    return static_cast<std::uint32_t>((v * 0x9E3779B97F4A7C15ull) >> (64 - bits));
  }
  // Links each position of both files whose bytes up to the end of its file
  // are enough to hash to the last position before it with the same hash.
  void buildChain(std::vector<std::uint32_t>& links, std::size_t bytes, unsigned bits) const {
    std::vector<std::uint32_t> heads(std::size_t{1} << bits, kNoPosition);
    const auto insertAll = [&](std::size_t from, std::size_t end) {
      for (std::size_t p = from; p + bytes <= end; ++p) {
        const std::uint32_t h = bytes == 4 ? hashAt(p, bits) : longHashAt(p, bits);
        links[p] = heads[h];
        heads[h] = static_cast<std::uint32_t>(p);
      }
    };
    insertAll(0, baseLength);
    insertAll(baseLength, joined.size());
  }
  std::uint32_t matchLength(std::size_t from, std::size_t to, std::size_t limit) const {
    const unsigned char* a = joined.data() + from;
    const unsigned char* b = joined.data() + to;
    std::size_t n = 0;
    while (n + 8 <= limit) {
      std::uint64_t x, y;
      std::memcpy(&x, a + n, 8);
      std::memcpy(&y, b + n, 8);
      if (x != y) return static_cast<std::uint32_t>(n + firstDifference(x ^ y));
      n += 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return static_cast<std::uint32_t>(n);
  }
  std::uint32_t repLength(std::size_t i) const;
  // The matches at new-file position i the chains lead to, at least as long
  // as their kind's shortest, nearest first, into `out` (searchDepth +
  // kShortDepth of them at most); returns their count.
  std::size_t collect(std::size_t i, Match* out) const;
  // The best of the matches at new-file position i by gain, from the base
  // and from the output, for an item coded in state `st` with the cursor at
  // `cursor`.
  void bestMatches(std::size_t i, unsigned st, std::uint64_t cursor, const Match* matches, std::size_t count,
                   Candidate& fromBase, Candidate& fromOutput) const;
  Candidate best(std::size_t i) {
    Candidate b, o;
    const std::size_t count = collect(i, found.data());
    bestMatches(i, state, baseCursor, found.data(), count, b, o);
    return b.length > 0 && (o.length == 0 || b.gain >= o.gain) ? b : o;
  }
  std::uint32_t matchPrice(std::size_t position, unsigned st, unsigned kind, std::uint32_t length, std::uint64_t source,
                           std::uint64_t cursor) const;
  std::int64_t literalWorth(std::uint32_t length) const { return static_cast<std::int64_t>(length) * 16 * 6; }
  std::uint32_t literalPrice(std::size_t i, unsigned st, std::uint64_t cursor, std::uint64_t distance,
                             bool& useDelta) const;
  std::uint32_t literalPrice(std::size_t i, bool& useDelta) const {
    return literalPrice(i, state, baseCursor, lastDistance, useDelta);
  }
  void emitLiteral(std::size_t i);
  void fixPrices();

  void emitMatch(std::size_t i, unsigned kind, std::uint32_t length, std::uint64_t source);

  const std::size_t baseLength;
  const std::size_t nextLength;
  const DeltaEncodeOptions options;
  RangeEncoder coder;
  unsigned historyLog;
  std::size_t history;
  std::vector<unsigned char> joined;
  std::vector<std::uint32_t> chain;
  std::vector<std::uint32_t> longChain;
  std::vector<Match> found;
  Models m;
  // While the parse weighs a block the models stand still, and numbers are
  // priced from tables.
  bool pricesFixed = false;
  NumberPrices repLengthPrices, baseLengthPrices, baseOffsetPrices, outputLengthPrices, outputDistancePrices,
      outputRepLengthPrices;
  unsigned state = kLiteral;
  std::uint64_t baseCursor = 0;
  std::uint64_t lastDistance = 0;
  // When each difference from the base came up last, counted in literals
  // coded while the cursor was in the base.
  std::uint64_t lastSeen[0x100];
  std::uint64_t differencesSeen = kRecentDifferences + 1;
};

std::uint32_t Encoder::repLength(std::size_t i) const {
  if (baseCursor >= baseLength) return 0;
  const std::size_t limit = std::min<std::size_t>({baseLength - baseCursor, nextLength - i, kLongestMatch});
  return matchLength(static_cast<std::size_t>(baseCursor), baseLength + i, limit);
}

std::uint32_t Encoder::matchPrice(std::size_t position, unsigned st, unsigned kind, std::uint32_t length,
                                  std::uint64_t source, std::uint64_t cursor) const {
  const auto number = [&](const std::uint16_t* models, const NumberPrices& table, std::uint64_t value) {
    return pricesFixed ? table(value) : numberPrice(models, value);
  };
  std::uint32_t price = bitPrice(m.isMatch[matchContext(st, position)], 1);
  if (kind == kRepMatch)
    return price + bitPrice(m.isRep[st], 1) + number(m.repLength, repLengthPrices, length - kRepMatchShortest);
  price += bitPrice(m.isRep[st], 0);
  if (kind == kBaseMatch)
    return price + bitPrice(m.isBase[st], 1) +
           number(m.baseMatchLength, baseLengthPrices, length - kBaseMatchShortest) +
           number(m.baseOffset, baseOffsetPrices,
                  zigzag(static_cast<std::int64_t>(source) - static_cast<std::int64_t>(cursor)));
  price += bitPrice(m.isBase[st], 0);
  if (kind == kOutputRepMatch)
    return price + bitPrice(m.isOutputRep[st], 1) +
           number(m.outputRepLength, outputRepLengthPrices, length - kOutputRepShortest);
  return price + bitPrice(m.isOutputRep[st], 0) +
         number(m.outputLength, outputLengthPrices, length - kOutputMatchShortest) +
         number(m.outputDistance, outputDistancePrices, source - 1);
}

void Encoder::fixPrices() {
  repLengthPrices.reset(m.repLength);
  baseLengthPrices.reset(m.baseMatchLength);
  baseOffsetPrices.reset(m.baseOffset);
  outputLengthPrices.reset(m.outputLength);
  outputDistancePrices.reset(m.outputDistance);
  outputRepLengthPrices.reset(m.outputRepLength);
  pricesFixed = true;
}

std::size_t Encoder::collect(std::size_t i, Match* out) const {
  const std::size_t here = baseLength + i;
  if (i + 4 > nextLength) return 0;
  const std::size_t left = std::min<std::size_t>(nextLength - i, kLongestMatch);
  std::size_t count = 0;
  std::uint32_t longest = 0;
  // The walk waits on memory: the next candidate's bytes and link are
  // fetched while this one is measured.
  const auto prefetch = [&](std::uint32_t p, const std::vector<std::uint32_t>& links) {
    if (p == kNoPosition) return;
#if defined(__GNUC__)
    __builtin_prefetch(joined.data() + p);
    __builtin_prefetch(links.data() + p);
#else
    (void)links;
#endif
  };
  // Returns false once the chain has left the history, or has led to a
  // match as long as is measured.
  const auto measure = [&](std::uint32_t p) {
    const bool fromBase = p < baseLength;
    std::size_t limit = left;
    if (fromBase) {
      limit = std::min(limit, baseLength - p);
    } else if (here - p > history) {
      return false;
    }
    // Every candidate is kept: a shorter match nearer by may cost less
    // than the longest.
    const std::uint32_t length = matchLength(p, here, std::min<std::size_t>(limit, kLongestMeasured));
    if (length < (fromBase ? kBaseMatchShortest : kOutputMatchShortest)) return true;
    out[count++] = {p, length};
    longest = std::max(longest, length);
    return length < kLongestMeasured;
  };
  // Matches of 8 bytes or more come from their own chain, which reaches far
  // back past the common short strings; the short ones only from the nearest.
  if (i + kLongHashBytes <= nextLength) {
    std::uint32_t p = longChain[here];
    for (unsigned depth = 0; depth < options.searchDepth && p != kNoPosition; ++depth) {
      const std::uint32_t next = longChain[p];
      prefetch(next, longChain);
      if (!measure(p)) break;
      p = next;
    }
  }
  // A match of a few bytes seldom saves more than a long one found already.
  if (longest >= kShortNotNeeded) return count;
  std::uint32_t p = chain[here];
  for (unsigned depth = 0; depth < std::min(kShortDepth, options.searchDepth) && p != kNoPosition; ++depth) {
    const std::uint32_t next = chain[p];
    prefetch(next, chain);
    if (!measure(p)) break;
    p = next;
  }
  return count;
}

void Encoder::bestMatches(std::size_t i, unsigned st, std::uint64_t cursor, const Match* matches, std::size_t count,
                          Candidate& fromBaseBest, Candidate& fromOutputBest) const {
  fromBaseBest = Candidate();
  fromOutputBest = Candidate();
  const std::size_t here = baseLength + i;
  // With the models standing still, all but the numbers' prices is the same
  // for every candidate.
  const std::uint32_t matchHead = bitPrice(m.isMatch[matchContext(st, i)], 1) + bitPrice(m.isRep[st], 0);
  const std::uint32_t baseHead = matchHead + bitPrice(m.isBase[st], 1);
  const std::uint32_t outputHead = matchHead + bitPrice(m.isBase[st], 0) + bitPrice(m.isOutputRep[st], 0);
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint32_t p = matches[k].position;
    const std::uint32_t length = matches[k].length;
    const bool fromBase = p < baseLength;
    Candidate& result = fromBase ? fromBaseBest : fromOutputBest;
    const std::uint64_t source = fromBase ? p : here - p;
    const std::uint32_t price =
        !pricesFixed ? matchPrice(i, st, fromBase ? kBaseMatch : kOutputMatch, length, source, cursor)
        : fromBase   ? baseHead + baseLengthPrices(length - kBaseMatchShortest) +
                         baseOffsetPrices(zigzag(static_cast<std::int64_t>(source) - static_cast<std::int64_t>(cursor)))
                   : outputHead + outputLengthPrices(length - kOutputMatchShortest) + outputDistancePrices(source - 1);
    const std::int64_t gain = literalWorth(length) - price;
    if (result.length == 0 || gain > result.gain) {
      result.length = length;
      result.source = source;
      result.fromBase = fromBase;
      result.gain = gain;
    }
  }
}

std::uint32_t Encoder::literalPrice(std::size_t i, unsigned st, std::uint64_t cursor, std::uint64_t distance,
                                    bool& useDelta) const {
  const unsigned char byte = joined[baseLength + i];
  const unsigned previous = i > 0 ? joined[baseLength + i - 1] : 0;
  std::uint32_t plain = 0;
  if (st == kOutputMatch || st == kOutputRepMatch) {
    matchedLiteralBits(byte, joined[baseLength + i - static_cast<std::size_t>(distance)],
                       [&](unsigned model, unsigned b) { plain += bitPrice(m.matchedLiterals[model], b); });
  } else {
    plain = treePrice(m.literals[previous >> (8 - kLiteralContextBits)], 8, byte);
  }
  useDelta = false;
  if (cursor < baseLength) {
    const unsigned difference = static_cast<unsigned char>(byte - joined[static_cast<std::size_t>(cursor)]);
    const std::uint32_t deltaPrice =
        bitPrice(m.isDelta[st], 1) + treePrice(m.deltaLiterals[st == kDeltaLiteral ? 1 : 0], 8, difference);
    plain += bitPrice(m.isDelta[st], 0);
    // A small difference is what a shifted address leaves: it is taken even
    // while its models have not learnt it yet, or they never would.
    // So is a difference that came up among the last few.
    const bool small = difference < kSmallDifference || difference > 0x100 - kSmallDifference ||
                       differencesSeen - lastSeen[difference] <= kRecentDifferences;
    if (deltaPrice < plain || (small && st != kLiteral)) {
      useDelta = true;
      return deltaPrice;
    }
  }
  return plain;
}

void Encoder::emitLiteral(std::size_t i) {
  bool useDelta;
  literalPrice(i, useDelta);
  const unsigned char byte = joined[baseLength + i];
  coder.bit(m.isMatch[matchContext(state, i)], 0);
  if (baseCursor < baseLength) {
    coder.bit(m.isDelta[state], useDelta ? 1 : 0);
    lastSeen[static_cast<unsigned char>(byte - joined[static_cast<std::size_t>(baseCursor)])] = ++differencesSeen;
  }
  if (useDelta) {
    const unsigned difference = static_cast<unsigned char>(byte - joined[static_cast<std::size_t>(baseCursor)]);
    encodeTree(coder, m.deltaLiterals[state == kDeltaLiteral ? 1 : 0], 8, difference);
    state = kDeltaLiteral;
  } else {
    const unsigned previous = i > 0 ? joined[baseLength + i - 1] : 0;
    if (state == kOutputMatch || state == kOutputRepMatch) {
      matchedLiteralBits(byte, joined[baseLength + i - static_cast<std::size_t>(lastDistance)],
                         [&](unsigned model, unsigned b) { coder.bit(m.matchedLiterals[model], b); });
    } else {
      encodeTree(coder, m.literals[previous >> (8 - kLiteralContextBits)], 8, byte);
    }
    state = kLiteral;
  }
  ++baseCursor;
}

void Encoder::emitMatch(std::size_t i, unsigned kind, std::uint32_t length, std::uint64_t source) {
  coder.bit(m.isMatch[matchContext(state, i)], 1);
  if (kind == kRepMatch) {
    coder.bit(m.isRep[state], 1);
    encodeNumber(coder, m.repLength, length - kRepMatchShortest);
    baseCursor += length;
  } else if (kind == kBaseMatch) {
    coder.bit(m.isRep[state], 0);
    coder.bit(m.isBase[state], 1);
    encodeNumber(coder, m.baseMatchLength, length - kBaseMatchShortest);
    encodeNumber(coder, m.baseOffset,
                 zigzag(static_cast<std::int64_t>(source) - static_cast<std::int64_t>(baseCursor)));
    baseCursor = source + length;
  } else if (kind == kOutputRepMatch) {
    coder.bit(m.isRep[state], 0);
    coder.bit(m.isBase[state], 0);
    coder.bit(m.isOutputRep[state], 1);
    encodeNumber(coder, m.outputRepLength, length - kOutputRepShortest);
    baseCursor += length;
  } else {
    coder.bit(m.isRep[state], 0);
    coder.bit(m.isBase[state], 0);
    coder.bit(m.isOutputRep[state], 0);
    encodeNumber(coder, m.outputLength, length - kOutputMatchShortest);
    encodeNumber(coder, m.outputDistance, source - 1);
    lastDistance = source;
    baseCursor += length;
  }
  state = kind;
}

void Encoder::run() {
  std::size_t i = 0;
  while (i < nextLength) {
    const std::uint32_t rep = repLength(i);
    Candidate chosen = best(i);
    std::int64_t repGain = 0;
    if (rep >= kRepMatchShortest) {
      repGain = literalWorth(rep) - bitPrice(m.isMatch[matchContext(state, i)], 1) - bitPrice(m.isRep[state], 1) -
                numberPrice(m.repLength, rep - kRepMatchShortest);
    }
    // The last output distance again is nearly as cheap as the cursor.
    if (lastDistance != 0 && lastDistance <= i) {
      const std::size_t limit = std::min<std::size_t>(nextLength - i, kLongestMatch);
      const std::uint32_t length = matchLength(baseLength + i - lastDistance, baseLength + i, limit);
      if (length >= kOutputRepShortest) {
        const std::int64_t gain = literalWorth(length) - bitPrice(m.isMatch[matchContext(state, i)], 1) -
                                  bitPrice(m.isRep[state], 0) - bitPrice(m.isBase[state], 0) -
                                  bitPrice(m.isOutputRep[state], 1) -
                                  numberPrice(m.outputRepLength, length - kOutputRepShortest);
        if (length >= 2 && gain + 16 * 2 >= chosen.gain) {
          chosen.length = length;
          chosen.source = lastDistance;
          chosen.fromBase = false;
          chosen.repeated = true;
          chosen.gain = gain;
        }
      }
    }
    // Long runs at the cursor are nearly free: take them unless a match
    // elsewhere clearly saves more.
    bool takeFound = chosen.length > 0 && chosen.gain > 0 && chosen.gain > repGain + 16 * 8;
    if (takeFound) {
      // One position later may hold a better match; then this byte goes alone.
      const Candidate later = best(i + 1);
      if (later.length > 0 && later.gain > chosen.gain + 16 * 6) {
        emitLiteral(i);
        ++i;
        continue;
      }
      emitMatch(i,
                chosen.fromBase   ? kBaseMatch
                : chosen.repeated ? kOutputRepMatch
                                  : kOutputMatch,
                chosen.length, chosen.source);
      i += chosen.length;
      continue;
    }
    if (rep >= 2 || (rep == 1 && repGain > 0 && state != kDeltaLiteral && state != kLiteral)) {
      emitMatch(i, kRepMatch, rep, 0);
      i += rep;
      continue;
    }
    emitLiteral(i);
    ++i;
  }
  coder.flush();
}

void Encoder::runOptimal() {
  // The parse weighs every way through a block of positions by the models'
  // prices as they stand at its start, then codes the cheapest.
  constexpr std::size_t kBlock = 1024;
  // A match this long is taken as it is: the block ends before it.
  constexpr std::uint32_t kLongEnough = 512;
  // Besides its whole length, a match is tried cut to each length up to this.
  constexpr std::uint32_t kShorterLengths = 128;
  struct Node {
    std::uint64_t price = UINT64_MAX;  // 1/16 bits from the block's start; max: not reached
    std::size_t from = 0;
    unsigned kind = kLiteral;  // of the item that arrives here, and so the state after it
    std::uint32_t length = 0;
    std::uint64_t source = 0;
    std::uint64_t cursor = 0;
    std::uint64_t lastDistance = 0;
  };
  std::vector<Node> nodes(kBlock + 1);
  std::vector<std::size_t> path;
  // The chains are walked ahead of the parse by a second thread, each
  // position's matches into a ring the parse takes them from; a position
  // that thread has not done yet when the parse needs it, the parse walks
  // itself. A position's matches depend only on the files, so the output
  // does not depend on which thread walks what.
  constexpr std::size_t kRing = 4096;
  const std::size_t perPosition = found.size();
  std::vector<Match> ring(kRing * perPosition);
  std::vector<std::size_t> ringCount(kRing);
  // A slot's position + 1 once its matches are in.
  std::unique_ptr<std::atomic<std::size_t>[]> slotHolds(new std::atomic<std::size_t>[kRing]);
  for (std::size_t k = 0; k < kRing; ++k) slotHolds[k].store(0, std::memory_order_relaxed);
  // The second thread walks chunks of positions, from the one after the
  // parse's on: in the parse's own chunk it would only do twice what the
  // parse does.
  constexpr std::size_t kChunk = 32;
  std::atomic<std::size_t> needed{0};  // the parse takes no position below this
  std::atomic<bool> finished{false};
  const auto walk = [&]() {
    std::size_t next = 0;  // the chunk after the last one walked
    while (!finished.load(std::memory_order_acquire)) {
      const std::size_t from = needed.load(std::memory_order_acquire) / kChunk;
      const std::size_t chunk = std::max(next, from + 1);
      if (chunk * kChunk >= nextLength) return;
      if ((chunk + 1) * kChunk > from * kChunk + kRing) {
        restThread();
        continue;
      }
      for (std::size_t pos = chunk * kChunk; pos < std::min(nextLength, (chunk + 1) * kChunk); ++pos) {
        const std::size_t slot = pos % kRing;
        ringCount[slot] = collect(pos, ring.data() + slot * perPosition);
        slotHolds[slot].store(pos + 1, std::memory_order_release);
      }
      next = chunk + 1;
    }
  };
#if QUORRIN_DELTA_THREADS
  struct Walker {
    std::atomic<bool>& finished;
    std::thread thread;
    ~Walker() {
      finished.store(true, std::memory_order_release);
      if (thread.joinable()) thread.join();
    }
  } walker{finished, {}};
  try {
    walker.thread = std::thread(walk);
  } catch (const std::system_error&) {
    // Without it the parse walks every position it needs itself.
  }
#else
  (void)walk;
#endif
  const auto matchesAt = [&](std::size_t pos, std::size_t& count) -> const Match* {
    needed.store(pos, std::memory_order_release);
    const std::size_t slot = pos % kRing;
    if (slotHolds[slot].load(std::memory_order_acquire) == pos + 1) {
      count = ringCount[slot];
      return ring.data() + slot * perPosition;
    }
    count = collect(pos, found.data());
    return found.data();
  };
  std::size_t i = 0;
  while (i < nextLength) {
    std::size_t stop = std::min(kBlock, nextLength - i);
    for (std::size_t j = 0; j <= stop; ++j) nodes[j].price = UINT64_MAX;
    fixPrices();
    nodes[0].price = 0;
    nodes[0].kind = state;
    nodes[0].cursor = baseCursor;
    nodes[0].lastDistance = lastDistance;
    bool haveLong = false;
    unsigned longKind = 0;
    std::uint32_t longLength = 0;
    std::uint64_t longSource = 0;
    for (std::size_t j = 0; j < stop && !haveLong; ++j) {
      const Node n = nodes[j];
      if (n.price == UINT64_MAX) continue;
      const std::size_t pos = i + j;
      const auto relax = [&](std::uint32_t length, unsigned kind, std::uint64_t source, std::uint64_t cursor,
                             std::uint64_t distance, std::uint64_t price) {
        Node& t = nodes[j + length];
        if (n.price + price >= t.price) return;
        t.price = n.price + price;
        t.from = j;
        t.kind = kind;
        t.length = length;
        t.source = source;
        t.cursor = cursor;
        t.lastDistance = distance;
      };
      // Each match at its whole length (or a long one ending the block) and
      // cut short.
      const auto tryMatch = [&](unsigned kind, std::uint32_t length, std::uint32_t shortest, std::uint64_t source,
                                std::uint64_t cursorAfterNone, std::uint64_t distance) {
        if (length < shortest) return;
        if (length >= kLongEnough && !haveLong) {
          haveLong = true;
          longKind = kind;
          longLength = length;
          longSource = source;
          return;
        }
        const std::uint32_t room = static_cast<std::uint32_t>(stop - j);
        const std::uint32_t whole = std::min(length, room);
        if (whole < shortest) return;
        // Only the length's own price changes from one length to the next.
        const NumberPrices& lengths = kind == kRepMatch         ? repLengthPrices
                                      : kind == kBaseMatch      ? baseLengthPrices
                                      : kind == kOutputRepMatch ? outputRepLengthPrices
                                                                : outputLengthPrices;
        const std::uint32_t rest = matchPrice(pos, n.kind, kind, shortest, source, n.cursor) - lengths(0);
        for (std::uint32_t l = shortest; l <= whole; l = l < kShorterLengths ? l + 1 : (l == whole ? l + 1 : whole)) {
          const std::uint64_t cursor = kind == kBaseMatch ? source + l : cursorAfterNone + l;
          relax(l, kind, source, cursor, distance, rest + lengths(l - shortest));
        }
      };
      bool useDelta;
      const std::uint32_t literal = bitPrice(m.isMatch[matchContext(n.kind, pos)], 0) +
                                    literalPrice(pos, n.kind, n.cursor, n.lastDistance, useDelta);
      relax(1, useDelta ? kDeltaLiteral : kLiteral, 0, n.cursor + 1, n.lastDistance, literal);
      const std::size_t left = std::min<std::size_t>(nextLength - pos, kLongestMatch);
      if (n.cursor < baseLength) {
        const std::size_t limit = std::min<std::size_t>(baseLength - n.cursor, left);
        tryMatch(kRepMatch, matchLength(static_cast<std::size_t>(n.cursor), baseLength + pos, limit), kRepMatchShortest,
                 n.cursor, n.cursor, n.lastDistance);
      }
      if (n.lastDistance != 0 && n.lastDistance <= pos) {
        tryMatch(kOutputRepMatch, matchLength(baseLength + pos - n.lastDistance, baseLength + pos, left),
                 kOutputRepShortest, n.lastDistance, n.cursor, n.lastDistance);
      }
      Candidate fromBase, fromOutput;
      std::size_t count;
      const Match* matches = matchesAt(pos, count);
      bestMatches(pos, n.kind, n.cursor, matches, count, fromBase, fromOutput);
      if (fromBase.length > 0)
        tryMatch(kBaseMatch, fromBase.length, kBaseMatchShortest, fromBase.source, 0, n.lastDistance);
      if (fromOutput.length > 0)
        tryMatch(kOutputMatch, fromOutput.length, kOutputMatchShortest, fromOutput.source, n.cursor, fromOutput.source);
      if (haveLong) stop = j;
    }
    pricesFixed = false;
    path.clear();
    for (std::size_t k = stop; k > 0; k = nodes[k].from) path.push_back(k);
    for (std::size_t p = path.size(); p-- > 0;) {
      const Node& n = nodes[path[p]];
      const std::size_t pos = i + n.from;
      if (n.kind == kLiteral || n.kind == kDeltaLiteral) {
        emitLiteral(pos);
      } else {
        emitMatch(pos, n.kind, n.length, n.source);
      }
    }
    i += stop;
    if (haveLong) {
      emitMatch(i, longKind, longLength, longSource);
      i += longLength;
    }
  }
  coder.flush();
}

// Whether the file is x86 code enough that converting its branches pays: in
// code, calls to places inside the file come about every hundred bytes; in
// other data a branch's opcode and a near operand meet by chance about once
// in sixteen thousand, and seldom aim inside.
bool looksLikeBranches(const unsigned char* next, std::size_t nextLength) {
  constexpr std::size_t kBytesPerBranch = 1000;
  std::size_t inside = 0;
  std::size_t i = 0;
  while (i + kBranchLength <= nextLength) {
    const std::size_t blockEnd = std::min<std::size_t>((i / kBranchBlock + 1) * kBranchBlock, nextLength);
    if (next[i] != 0xE8 || i + kBranchLength > blockEnd) {
      ++i;
      continue;
    }
    i += kBranchLength;
    if (next[i - 1] != 0 && next[i - 1] != 0xFF) continue;
    const std::uint32_t v = static_cast<std::uint32_t>(next[i - 4]) | static_cast<std::uint32_t>(next[i - 3]) << 8 |
                            static_cast<std::uint32_t>(next[i - 2]) << 16 |
                            static_cast<std::uint32_t>(next[i - 1]) << 24;
    const std::int64_t target = static_cast<std::int64_t>(i) + static_cast<std::int32_t>(v);
    if (target >= 0 && static_cast<std::uint64_t>(target) < nextLength) ++inside;
  }
  return inside > 0 && inside >= nextLength / kBytesPerBranch;
}

}  // namespace

std::vector<unsigned char> encodeDelta(const unsigned char* base, std::size_t baseLength, const unsigned char* next,
                                       std::size_t nextLength, const DeltaEncodeOptions& options) {
  DeltaEncodeOptions used = options;
  // No more history than the new file can use: the decoder keeps less.
  unsigned log = kSmallestHistoryLog;
  while (log < kLargestHistoryLog && (std::size_t{1} << log) < nextLength) ++log;
  used.historyLog = std::min(std::max(options.historyLog, kSmallestHistoryLog), log);

  std::vector<unsigned char> out(kHeaderLength);
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  out[4] = kVersion;
  if (used.branchFilter == DeltaEncodeOptions::BranchFilter::kChoose)
    used.branchFilter = looksLikeBranches(next, nextLength) ? DeltaEncodeOptions::BranchFilter::kOn
                                                            : DeltaEncodeOptions::BranchFilter::kOff;
  out[5] = used.branchFilter == DeltaEncodeOptions::BranchFilter::kOn ? kFlagBranches : 0;
  out[6] = static_cast<unsigned char>(used.historyLog);
  out[7] = 0;
  for (int i = 0; i < 8; ++i) {
    out[8 + static_cast<std::size_t>(i)] =
        static_cast<unsigned char>(static_cast<std::uint64_t>(baseLength) >> (8 * i));
    out[16 + static_cast<std::size_t>(i)] =
        static_cast<unsigned char>(static_cast<std::uint64_t>(nextLength) >> (8 * i));
  }
  Encoder encoder(base, baseLength, next, nextLength, used, out);
  if (used.optimalParse)
    encoder.runOptimal();
  else
    encoder.run();
  return out;
}

}  // namespace codec
