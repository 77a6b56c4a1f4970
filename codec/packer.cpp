// The packer, in two modes over the same writer.
//
// The optimal mode is a shortest path. Every position of the input is a node;
// a literal leads to the next position and a match of length L to the position
// L ahead, and each edge costs the exact bits of its codes. The stream's codes
// are fixed, so these costs are known before the parse starts and one
// backward pass over the positions finds the cheapest parse, with no
// iterations and no estimated statistics.
//
// The pass needs, at each position, every match worth taking. A distance's
// cost never falls as the distance grows, so for each length L only the
// nearest earlier position that repeats at least L bytes matters. A binary
// tree match finder yields exactly those:
//
// - The positions that share a hash of their first three bytes form one
//   binary search tree, ordered by the bytes that follow each position (up to
//   258 of them). The newest position is always the root: inserting a
//   position searches the tree for it and splits the tree along the search
//   path into the new root's left (smaller strings) and right subtrees. So
//   every node is newer than everything below it.
// - The search path passes the strings that sort nearest to the new one.
//   Take the nearest position q that repeats at least L bytes. The positions
//   that repeat at least L bytes sort next to each other around the new
//   string, and every ancestor of q is newer than q, so none of them repeats
//   L bytes; the search would have had to pass one of them to turn away from
//   q. So q lies on the path, and it is the first node on the path to repeat L
//   bytes. Reporting each node whose match beats all before it on the path
//   therefore gives, for every length, its nearest distance.
// - Comparing a node starts at the smaller of the best match lengths seen on
//   the left and the right of the path so far: every string between those
//   two bounds shares that many bytes with the new one.
// - A node that repeats the whole 258 bytes is replaced by the new position
//   and its subtrees are adopted whole: the new position is nearer and
//   matches everything the old one would, up to the longest match.
// - Nodes older than the window end the search; so does a depth bound, set
//   far above what real data reaches (searches on the sample files end
//   within about 300 nodes), which keeps the time bounded on inputs made to
//   defeat the tree. Only a search cut short by the bound can miss a match.
//
// The backward pass keeps only the cost from each position to the end; a
// forward pass along the cheapest path then finds again which literal or
// match gave each cost, which is cheaper than recording the best step at
// every position. Inputs longer than kOptimalChunkLength are parsed a chunk
// at a time, so that the match lists stay within bounds.
//
// The fast mode is a lazy greedy parse over hash chains.
#include "codec/packer.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "codec/byte_order.h"
#include "codec/fixed_code.h"
#include "codec/huge_pages.h"

namespace codec {

namespace {

namespace fc = fixed_code;

// The parse's per-position lists run to megabytes, and an author runs the
// packer once: touching their pages for the first time, 4 KiB at a time,
// costs a short run a good part of the parse. Blocks of half a huge page or
// more go on huge pages where the system offers them.
constexpr std::size_t kOnHugePagesLength = kHugePageLength / 2;

void* allocateLarge(std::size_t length) {
#if defined(__linux__)
  if (length >= kOnHugePagesLength) return allocateOnHugePages(length);
#endif
  return ::operator new(length);
}

void freeLarge(void* block, std::size_t length) {
#if defined(__linux__)
  if (length >= kOnHugePagesLength) {
    std::free(block);
    return;
  }
#endif
  (void)length;
  ::operator delete(block);
}

template <class T>
struct LargeBlockAllocator {
  using value_type = T;

  LargeBlockAllocator() = default;
  template <class U>
  explicit LargeBlockAllocator(const LargeBlockAllocator<U>&) {}

  T* allocate(std::size_t count) { return static_cast<T*>(allocateLarge(count * sizeof(T))); }
  void deallocate(T* block, std::size_t count) { freeLarge(block, count * sizeof(T)); }
  friend bool operator==(const LargeBlockAllocator&, const LargeBlockAllocator&) { return true; }
  friend bool operator!=(const LargeBlockAllocator&, const LargeBlockAllocator&) { return false; }
};

template <class T>
using LargeVector = std::vector<T, LargeBlockAllocator<T>>;

// Slots for values that nothing fills in advance: each user writes a slot
// before it reads it, so a page that no input reaches is never touched.
template <class T>
class LargeBuffer {
 public:
  LargeBuffer() = default;
  ~LargeBuffer() { release(); }
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  // At least `count` slots. Growing them loses what they held.
  T* reserve(std::size_t count) {
    if (count > capacity) {
      release();
      block = static_cast<T*>(allocateLarge(count * sizeof(T)));
      capacity = count;
    }
    return block;
  }

 private:
  void release() {
    if (block != nullptr) freeLarge(block, capacity * sizeof(T));
    block = nullptr;
    capacity = 0;
  }
  T* block = nullptr;
  std::size_t capacity = 0;
};

constexpr int kMinMatchLength = fc::kMinMatchLength;
constexpr int kMaxMatchLength = fc::kMaxMatchLength;
constexpr std::int32_t kWindowLength = static_cast<std::int32_t>(fc::kMaxDistance);

// Lengths priced at once by cheapestMatchInBlocks.
constexpr int kBlockLength = 8;
// Costs kept beyond a chunk's last position: the end's zero, and padding for
// the blocks of the shortest matches.
constexpr std::size_t kCostPadLength = 1 + kMinMatchLength + kBlockLength;

// ---------------------------------------------------------------------------
// Codes and costs.

// One or more fields written together, most significant bit first.
struct Field {
  std::uint32_t value;
  int bitCount;
};

constexpr Field symbolCode(int symbol) {
  return {static_cast<std::uint32_t>(fc::symbolCodeOf(symbol)), fc::symbolCodeLengthOf(symbol)};
}

// Each literal's code, and each match length's symbol code with its extra
// bits, so that writing and pricing an item is one look-up.
struct CodeTables {
  Field literal[256];
  Field length[kMaxMatchLength + 1];  // by length; 0 to 2 are not lengths
};

constexpr CodeTables buildCodeTables() {
  CodeTables t{};
  for (int byte = 0; byte < 256; ++byte) t.literal[byte] = symbolCode(byte);
  for (int length = kMinMatchLength; length <= kMaxMatchLength; ++length) {
    const int symbol = fc::lengthSymbolOf(length);
    const int extra = fc::lengthExtraBitsOf(symbol);
    const Field code = symbolCode(symbol);
    t.length[length] = {code.value << extra | static_cast<std::uint32_t>(length - fc::lengthBaseOf(symbol)),
                        code.bitCount + extra};
  }
  return t;
}
constexpr CodeTables kCodeTables = buildCodeTables();
static_assert(kCodeTables.length[258].bitCount == 8, "258 takes symbol 285, with no extra bits");

const CodeTables& codeTables() { return kCodeTables; }

// Distance code and extra bits. Each power of two from 5 on holds two codes
// with one extra bit fewer than the power has bits, so the count follows from
// the top bit of distance - 1 alone: the parse asks for it once per match.
constexpr int distanceBitCount(std::uint32_t distance) {
  const int top = 31 - __builtin_clz((distance - 1) | 1);
  return fc::kDistanceCodeBitCount + (top > 1 ? top - 1 : 0);
}

constexpr bool distanceBitCountFollowsTheCodes() {
  for (std::uint32_t distance = 1; distance <= fc::kMaxDistance; ++distance) {
    if (distanceBitCount(distance) !=
        fc::kDistanceCodeBitCount + fc::distanceExtraBitsOf(fc::distanceCodeOf(distance))) {
      return false;
    }
  }
  return true;
}
static_assert(distanceBitCountFollowsTheCodes(), "every distance's bits as its code and extra bits give them");

int literalBitCount(unsigned char byte) { return fc::symbolCodeLengthOf(byte); }

// ---------------------------------------------------------------------------
// The output.

class BitSink {
 public:
  explicit BitSink(std::vector<unsigned char>& out) : bytes(out) {}

  // bitCount up to 32.
  void put(std::uint32_t value, int bitCount) {
    pending = (pending << bitCount) | value;
    pendingBitCount += bitCount;
    while (pendingBitCount >= 8) {
      pendingBitCount -= 8;
      bytes.push_back(static_cast<unsigned char>(pending >> pendingBitCount));
    }
  }

  void literal(unsigned char byte) {
    const Field code = codeTables().literal[byte];
    put(code.value, code.bitCount);
  }

  void match(int length, std::uint32_t distance) {
    const Field lengthField = codeTables().length[length];
    const int code = fc::distanceCodeOf(distance);
    const int extra = fc::distanceExtraBitsOf(code);
    put(lengthField.value, lengthField.bitCount);
    put((static_cast<std::uint32_t>(code) << extra) | (distance - static_cast<std::uint32_t>(fc::distanceBaseOf(code))),
        fc::kDistanceCodeBitCount + extra);
  }

  // The end symbol, then zeros to the end of the byte.
  void finish() {
    put(static_cast<std::uint32_t>(fc::symbolCodeOf(fc::kEndSymbol)), fc::symbolCodeLengthOf(fc::kEndSymbol));
    if (pendingBitCount > 0) put(0, 8 - pendingBitCount);
  }

 private:
  std::vector<unsigned char>& bytes;
  std::uint64_t pending = 0;  // the low pendingBitCount bits are not yet stored
  int pendingBitCount = 0;
};

std::uint32_t hash3(const unsigned char* p) {
  const std::uint32_t v = (static_cast<std::uint32_t>(p[0]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) | p[2];
  return (v * 2654435761u) >> 16;  // 16 bits
}
constexpr std::size_t kHashCount = std::size_t{1} << 16;

// Length of the common prefix of a and b, from `start` up to `limit`.
int commonLength(const unsigned char* a, const unsigned char* b, int start, int limit) {
  int n = start;
  while (n + 8 <= limit) {
    // Read lowest byte first, the first byte that differs is the lowest.
    const std::uint64_t x = loadLittleEndian<std::uint64_t>(a + n), y = loadLittleEndian<std::uint64_t>(b + n);
    if (x != y) return n + __builtin_ctzll(x ^ y) / 8;
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// The binary tree match finder (see the top of the file).

// A match as found: length in the high half, distance - 1 in the low half.
using PackedMatch = std::uint32_t;
PackedMatch packMatch(int length, std::int32_t distance) {
  return (static_cast<std::uint32_t>(length) << 16) | static_cast<std::uint32_t>(distance - 1);
}
int matchLength(PackedMatch m) { return static_cast<int>(m >> 16); }
std::uint32_t matchDistance(PackedMatch m) { return (m & 0xFFFF) + 1; }

class TreeMatchFinder {
 public:
  // A node's links live in a ring twice the window, so that the slot of a
  // position still inside the window is never reused by a newer one. No link
  // needs a value before its position is inserted: inserting a position
  // writes both of its links, and a search follows only the links of nodes
  // inside the window.
  static constexpr std::size_t kLinkCount = 2 * 2 * static_cast<std::size_t>(kWindowLength);

  // `roots` has kHashCount slots and `links` kLinkCount, whatever they hold.
  TreeMatchFinder(const unsigned char* input, std::int32_t inputLength, std::int32_t* rootSlots,
                  std::int32_t* linkSlots)
      : data(input), dataLength(inputLength), roots(rootSlots), children(linkSlots) {
    std::fill(roots, roots + kHashCount, kNoNode);
  }

  // Inserts `position` into its tree and appends to `found` its matches: for
  // every length from 3 to the longest match, in ascending order of length,
  // the nearest distance that repeats it. Needs at least 3 bytes left.
  void findAndInsert(std::int32_t position, LargeVector<PackedMatch>& found) {
    const unsigned char* const current = data + position;
    const int limit = std::min(kMaxMatchLength, static_cast<int>(dataLength - position));
    const std::int32_t oldest = position - kWindowLength;  // the farthest node a match may use
    std::int32_t& root = roots[hash3(current)];
    std::int32_t node = root;
    root = position;

    // Where the next node smaller than the current string, or greater,
    // hangs: first the new root's own left and right links.
    std::int32_t* smallerSlot = &left(position);
    std::int32_t* greaterSlot = &right(position);
    int smallerLength = 0;  // matched by the nearest smaller string so far
    int greaterLength = 0;
    int bestLength = kMinMatchLength - 1;
    int depth = kMaxSearchDepth;

    for (;;) {
      if (node < oldest || depth-- == 0) {
        // Everything further down is older still (kNoNode is older than
        // any window), or beyond the bound.
        *smallerSlot = kNoNode;
        *greaterSlot = kNoNode;
        return;
      }
      const unsigned char* const candidate = data + node;
      const int length = commonLength(current, candidate, std::min(smallerLength, greaterLength), limit);
      if (length > bestLength) {
        bestLength = length;
        found.push_back(packMatch(length, position - node));
        if (length == limit) {
          // Node and position are the same string as far as any match can
          // see: the position takes the node's place with both its subtrees.
          *smallerSlot = left(node);
          *greaterSlot = right(node);
          return;
        }
      }
      if (length < limit && candidate[length] < current[length]) {
        *smallerSlot = node;
        smallerSlot = &right(node);
        node = *smallerSlot;
        smallerLength = length;
      } else {
        *greaterSlot = node;
        greaterSlot = &left(node);
        node = *greaterSlot;
        greaterLength = length;
      }
    }
  }

 private:
  static constexpr std::int32_t kNoNode = INT32_MIN;  // older than any window
  static constexpr int kMaxSearchDepth = 4096;
  static constexpr std::int32_t kSlotMask = static_cast<std::int32_t>(kLinkCount / 2 - 1);

  std::int32_t& left(std::int32_t position) { return children[2 * (position & kSlotMask)]; }
  std::int32_t& right(std::int32_t position) { return children[2 * (position & kSlotMask) + 1]; }

  const unsigned char* data;
  std::int32_t dataLength;
  std::int32_t* roots;  // the newest position of each hash
  std::int32_t* children;
};

}  // namespace

struct PackScratch::Tables {
  bool anyProcessor = false;
  std::int32_t roots[kHashCount];
  LargeBuffer<std::int32_t> links;  // TreeMatchFinder::kLinkCount
  LargeVector<PackedMatch> matches;
  LargeBuffer<std::uint32_t> firstMatch;  // by position in the chunk
  LargeBuffer<std::int32_t> cost;
};

PackScratch::PackScratch(std::size_t longestLength, bool anyProcessor) : tables(new Tables) {
  tables->anyProcessor = anyProcessor;
  // A position holds a few matches on most inputs and dozens on repetitive
  // ones. Growing the list by doubling would copy it each time and touch
  // every page of each new block for the first time, which costs a short run
  // more than the parse; reserved once, generously, only the pages the
  // matches fill are ever touched.
  const std::size_t chunkLength = std::min(longestLength, kOptimalChunkLength);
  tables->matches.reserve(chunkLength * 16);
  tables->firstMatch.reserve(chunkLength + 1);
  tables->cost.reserve(chunkLength + kCostPadLength);
}

PackScratch::~PackScratch() = default;

namespace {

// ---------------------------------------------------------------------------
// The optimal parse.

// Bits for each match length: its symbol code and extra bits.
struct LengthBits {
  std::int32_t count[kMaxMatchLength + 1];
  LengthBits() {
    for (int n = 0; n <= kMaxMatchLength; ++n) count[n] = codeTables().length[n].bitCount;
  }
};

// The matches found at one position, for each length its nearest distance
// (see TreeMatchFinder::findAndInsert).
struct MatchList {
  const PackedMatch* first;
  const PackedMatch* last;
};

// The fewest bits of a match at a position followed by the cheapest coding of
// the rest, lengths limited to `reach`; INT32_MAX when there is no match.
// `after[n]` is the cost from n bytes on, known for every n up to reach.
inline __attribute__((always_inline)) std::int32_t cheapestMatch(MatchList list, const std::int32_t* after, int reach,
                                                                 const LengthBits& bits) {
  std::int32_t best = INT32_MAX;
  int covered = kMinMatchLength - 1;  // lengths up to this one are priced
  for (const PackedMatch* m = list.first; m != list.last && covered < reach; ++m) {
    // Lengths above the previous match's, up to this one's, come nearest at
    // this match's distance.
    const int top = std::min(matchLength(*m), reach);
    std::int32_t segmentBest = INT32_MAX;
    for (int n = covered + 1; n <= top; ++n) segmentBest = std::min(segmentBest, bits.count[n] + after[n]);
    best = std::min(best, segmentBest + distanceBitCount(matchDistance(*m)));
    covered = top;
  }
  return best;
}

// kBlockLength values, one per length of a block, in one register where the
// processor has registers that wide. Aligned no more than its values, so that
// a block never asks the stack for more alignment than it has.
typedef std::int32_t Block __attribute__((vector_size(kBlockLength * sizeof(std::int32_t)), aligned(4)));

// The prices of the lengths from `first` on, at a distance of `distanceBits`.
// (Blocks go by reference: by value, their layout would depend on the
// instruction set.)
inline __attribute__((always_inline)) void priceBlock(const LengthBits& bits, const std::int32_t* after, int first,
                                                      std::int32_t distanceBits, Block* price) {
  Block lengthBits, afterBits;
  std::memcpy(&lengthBits, &bits.count[first], sizeof lengthBits);
  std::memcpy(&afterBits, &after[first], sizeof afterBits);
  *price = lengthBits + afterBits + distanceBits;
}

inline __attribute__((always_inline)) void keepLesser(const Block& price, Block* least) {
  const Block priceIsLess = price < *least;  // all ones where true
  *least = (price & priceIsLess) | (*least & ~priceIsLess);
}

// cheapestMatch, for processors with registers a block wide, where it gives
// the same result with far fewer steps. `after[n]` must also be readable (any
// value) up to kMinMatchLength + kBlockLength - 1.
//
// A match's lengths go in blocks, the last of which ends at its longest
// length. A short match's block reaches back into lengths that an earlier
// match covers; those are priced again at this match's distance, which
// changes no minimum: distances grow along the list, so this one costs no
// fewer bits than the earlier one. Lengths beyond the match are left out. The
// least price is kept per place in the block and found once at the end, so
// that a position's many short matches cost no pass of their own.
inline __attribute__((always_inline)) std::int32_t cheapestMatchInBlocks(MatchList list, const std::int32_t* after,
                                                                         int reach, const LengthBits& bits) {
  static_assert(kBlockLength == 8, "one place per length of a block");
  const Block kNone = {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
  const Block kPlace = {0, 1, 2, 3, 4, 5, 6, 7};
  Block least = kNone;
  Block price;
  int covered = kMinMatchLength - 1;
  for (const PackedMatch* m = list.first; m != list.last && covered < reach; ++m) {
    const int top = std::min(matchLength(*m), reach);
    const std::int32_t distanceBits = distanceBitCount(matchDistance(*m));
    for (int first = covered + 1; first + kBlockLength - 1 < top; first += kBlockLength) {
      priceBlock(bits, after, first, distanceBits, &price);
      keepLesser(price, &least);
    }
    const int first = std::max(kMinMatchLength, top - kBlockLength + 1);
    priceBlock(bits, after, first, distanceBits, &price);
    const Block inside = kPlace + first <= top;
    price = (price & inside) | (kNone & ~inside);
    keepLesser(price, &least);
    covered = top;
  }
  std::int32_t best = INT32_MAX;
  for (int k = 0; k < kBlockLength; ++k) best = std::min(best, least[k]);
  return best;
}

// The match that cheapestMatch priced at `target`: its length and distance.
// False if there is none, which the exact arithmetic of the costs rules out.
bool findMatch(MatchList list, const std::int32_t* after, int reach, const LengthBits& bits, std::int32_t target,
               int* length, std::uint32_t* distance) {
  int covered = kMinMatchLength - 1;
  for (const PackedMatch* m = list.first; m != list.last && covered < reach; ++m) {
    const int top = std::min(matchLength(*m), reach);
    const std::int32_t distanceBits = distanceBitCount(matchDistance(*m));
    for (int n = covered + 1; n <= top; ++n) {
      if (bits.count[n] + after[n] + distanceBits == target) {
        *length = n;
        *distance = matchDistance(*m);
        return true;
      }
    }
    covered = top;
  }
  return false;
}

// The backward pass over a chunk: the cost of every position, from the last
// to the first, so that every cost a position needs is known when it comes.
// `firstMatch[i]` indexes the first of position i's matches in `matches`.
template <bool kInBlocks>
inline __attribute__((always_inline)) void priceChunkInline(const unsigned char* chunk, std::int32_t chunkLength,
                                                            const PackedMatch* matches, const std::uint32_t* firstMatch,
                                                            const LengthBits& lengthBits, std::int32_t* cost) {
  std::fill(cost + chunkLength, cost + chunkLength + kCostPadLength, 0);
  for (std::int32_t i = chunkLength - 1; i >= 0; --i) {
    const int reach = std::min(kMaxMatchLength, static_cast<int>(chunkLength - i));
    const MatchList list{matches + firstMatch[i], matches + firstMatch[i + 1]};
    const std::int32_t match = kInBlocks ? cheapestMatchInBlocks(list, &cost[i], reach, lengthBits)
                                         : cheapestMatch(list, &cost[i], reach, lengthBits);
    cost[i] = std::min(literalBitCount(chunk[i]) + cost[i + 1], match);
  }
}

// The pass is compiled twice: for any processor, and for x86-64 processors
// with AVX2, whose 8-wide registers price a block of lengths at once. Both
// compute the same costs.
using PriceChunk = void (*)(const unsigned char* chunk, std::int32_t chunkLength, const PackedMatch* matches,
                            const std::uint32_t* firstMatch, const LengthBits& lengthBits, std::int32_t* cost);

void priceChunkPlain(const unsigned char* chunk, std::int32_t chunkLength, const PackedMatch* matches,
                     const std::uint32_t* firstMatch, const LengthBits& lengthBits, std::int32_t* cost) {
  priceChunkInline<false>(chunk, chunkLength, matches, firstMatch, lengthBits, cost);
}

// Not on Windows: there the compiler may keep AVX registers in stack slots
// of 32-byte alignment, which a Windows stack does not give.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(_WIN32)
#define QUORRIN_PACKER_AVX2 1
__attribute__((target("avx2"))) void priceChunkWithAvx2(const unsigned char* chunk, std::int32_t chunkLength,
                                                        const PackedMatch* matches, const std::uint32_t* firstMatch,
                                                        const LengthBits& lengthBits, std::int32_t* cost) {
  priceChunkInline<true>(chunk, chunkLength, matches, firstMatch, lengthBits, cost);
}
#endif

PriceChunk widestPriceChunk() {
#if defined(QUORRIN_PACKER_AVX2)
  if (__builtin_cpu_supports("avx2")) return priceChunkWithAvx2;
#endif
  return priceChunkPlain;
}

void packOptimal(const unsigned char* data, std::int32_t length, BitSink& sink, const PackProgress& progress,
                 PackScratch::Tables& tables) {
  const LengthBits lengthBits;
  TreeMatchFinder finder(data, length, tables.roots, tables.links.reserve(TreeMatchFinder::kLinkCount));
  LargeVector<PackedMatch>& matches = tables.matches;
  const std::size_t longestChunk = std::min(static_cast<std::size_t>(length), kOptimalChunkLength);
  matches.reserve(longestChunk * 16);  // see PackScratch
  std::uint32_t* const firstMatch = tables.firstMatch.reserve(longestChunk + 1);
  // Bits that code the chunk from a position to its end.
  std::int32_t* const cost = tables.cost.reserve(longestChunk + kCostPadLength);

  for (std::int32_t chunkStart = 0; chunkStart < length;) {
    const std::int32_t chunkEnd =
        static_cast<std::int32_t>(std::min<std::int64_t>(length, std::int64_t{chunkStart} + kOptimalChunkLength));
    const std::int32_t chunkLength = chunkEnd - chunkStart;
    const unsigned char* const chunk = data + chunkStart;

    matches.clear();
    for (std::int32_t i = 0; i < chunkLength; ++i) {
      firstMatch[i] = static_cast<std::uint32_t>(matches.size());
      const std::int32_t position = chunkStart + i;
      if (length - position >= kMinMatchLength) finder.findAndInsert(position, matches);
    }
    firstMatch[chunkLength] = static_cast<std::uint32_t>(matches.size());
    auto matchesAt = [&](std::int32_t i) {
      return MatchList{matches.data() + firstMatch[i], matches.data() + firstMatch[i + 1]};
    };

    static const PriceChunk widest = widestPriceChunk();
    const PriceChunk priceChunk = tables.anyProcessor ? priceChunkPlain : widest;
    priceChunk(chunk, chunkLength, matches.data(), firstMatch, lengthBits, cost);

    // Forwards along the cheapest path, finding again which step each cost
    // came from; only the positions on the path need it.
    for (std::int32_t i = 0; i < chunkLength;) {
      if (literalBitCount(chunk[i]) + cost[i + 1] == cost[i]) {
        sink.literal(chunk[i]);
        ++i;
        continue;
      }
      int matchLengthFound = 0;
      std::uint32_t distance = 0;
      const int reach = std::min(kMaxMatchLength, static_cast<int>(chunkLength - i));
      if (!findMatch(matchesAt(i), &cost[i], reach, lengthBits, cost[i], &matchLengthFound, &distance)) {
        assert(false && "every cost comes from a literal or a match");
        sink.literal(chunk[i]);  // still a correct stream, if not the smallest
        ++i;
        continue;
      }
      sink.match(matchLengthFound, distance);
      i += matchLengthFound;
    }
    chunkStart = chunkEnd;
    if (progress) progress(static_cast<std::size_t>(chunkStart), static_cast<std::size_t>(length));
  }
}

// ---------------------------------------------------------------------------
// The fast parse.

class ChainMatchFinder {
 public:
  ChainMatchFinder(const unsigned char* input, std::int32_t inputLength)
      : data(input), dataLength(inputLength), heads(kHashCount, kNoPosition), previous(kWindowLength, kNoPosition) {}

  void insert(std::int32_t position) {
    if (dataLength - position < kMinMatchLength) return;
    std::int32_t& head = heads[hash3(data + position)];
    previous[position & (kWindowLength - 1)] = head;
    head = position;
  }

  // The longest match at `position` (inserted already), length 0 if none.
  void longest(std::int32_t position, int* bestLength, std::int32_t* bestDistance) const {
    *bestLength = 0;
    *bestDistance = 0;
    const int limit = std::min(kMaxMatchLength, static_cast<int>(dataLength - position));
    if (limit < kMinMatchLength) return;
    const std::int32_t oldest = position - kWindowLength;
    std::int32_t candidate = previous[position & (kWindowLength - 1)];
    for (int chain = kMaxChainLength; chain > 0 && candidate >= oldest && candidate >= 0; --chain) {
      // A longer match must differ from the best so far in its last byte.
      if (data[candidate + *bestLength] == data[position + *bestLength]) {
        const int length = commonLength(data + position, data + candidate, 0, limit);
        if (length > *bestLength) {
          *bestLength = length;
          *bestDistance = position - candidate;
          if (length >= kNiceLength || length == limit) break;
        }
      }
      const std::int32_t next = previous[candidate & (kWindowLength - 1)];
      if (next >= candidate) break;  // the ring slot was reused: the chain is done
      candidate = next;
    }
    if (*bestLength < kMinMatchLength) *bestLength = 0;
  }

 private:
  static constexpr std::int32_t kNoPosition = -1;
  static constexpr int kMaxChainLength = 128;
  static constexpr int kNiceLength = 128;

  const unsigned char* data;
  std::int32_t dataLength;
  std::vector<std::int32_t> heads;
  std::vector<std::int32_t> previous;
};

// Worth taking: cheaper than coding its bytes as literals.
bool worthTaking(const unsigned char* at, int length, std::int32_t distance) {
  if (length >= 5) return true;
  int literalBits = 0;
  for (int n = 0; n < length; ++n) literalBits += literalBitCount(at[n]);
  return codeTables().length[length].bitCount + distanceBitCount(static_cast<std::uint32_t>(distance)) < literalBits;
}

void packFast(const unsigned char* data, std::int32_t length, BitSink& sink, const PackProgress& progress) {
  ChainMatchFinder finder(data, length);
  constexpr int kTakeAtOnceLength = 32;  // a match this long is not worth a second look
  constexpr std::int32_t kProgressStep = 1 << 20;
  std::int32_t nextProgress = kProgressStep;

  int heldLength = 0;  // a match found at position - 1, waiting for a look at position
  std::int32_t heldDistance = 0;
  std::int32_t position = 0;
  while (position < length) {
    finder.insert(position);
    int foundLength;
    std::int32_t foundDistance;
    finder.longest(position, &foundLength, &foundDistance);
    if (foundLength > 0 && !worthTaking(data + position, foundLength, foundDistance)) foundLength = 0;

    if (heldLength > 0 && foundLength <= heldLength) {
      sink.match(heldLength, static_cast<std::uint32_t>(heldDistance));
      const std::int32_t end = position - 1 + heldLength;
      for (++position; position < end; ++position) finder.insert(position);
      heldLength = 0;
    } else {
      if (heldLength > 0) sink.literal(data[position - 1]);  // the longer match here wins
      if (foundLength >= kTakeAtOnceLength) {
        sink.match(foundLength, static_cast<std::uint32_t>(foundDistance));
        const std::int32_t end = position + foundLength;
        for (++position; position < end; ++position) finder.insert(position);
        heldLength = 0;
      } else if (foundLength > 0) {
        heldLength = foundLength;
        heldDistance = foundDistance;
        ++position;
      } else {
        sink.literal(data[position]);
        heldLength = 0;
        ++position;
      }
    }
    if (progress && position >= nextProgress) {
      progress(static_cast<std::size_t>(position), static_cast<std::size_t>(length));
      nextProgress = position + kProgressStep;
    }
  }
  if (heldLength > 0) sink.match(heldLength, static_cast<std::uint32_t>(heldDistance));
  if (progress) progress(static_cast<std::size_t>(length), static_cast<std::size_t>(length));
}

}  // namespace

std::vector<unsigned char> packStream(const unsigned char* data, std::size_t length, PackMode mode,
                                      const PackProgress& progress, PackScratch* scratch) {
  // The decoder counts its output in a signed 32-bit integer.
  assert(length <= static_cast<std::size_t>(INT32_MAX));
  std::vector<unsigned char> out;
  out.reserve(length / 2 + 16);
  BitSink sink(out);
  const std::int32_t inputLength = static_cast<std::int32_t>(length);
  if (mode == PackMode::kOptimal) {
    if (scratch != nullptr) {
      packOptimal(data, inputLength, sink, progress, *scratch->tables);
    } else {
      PackScratch ownScratch(length);
      packOptimal(data, inputLength, sink, progress, *ownScratch.tables);
    }
  } else {
    packFast(data, inputLength, sink, progress);
  }
  sink.finish();
  return out;
}

}  // namespace codec
