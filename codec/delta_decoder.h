// DeltaDecoder rebuilds a new file from its delta stream (codec/delta_format.h)
// and the old file it was coded against, through bounded memory whatever the
// files' lengths: the coded bytes arrive piece by piece into a buffer of its
// own, the output leaves window by window, and the base is read only through
// the caller's function, which BaseBlockCache can back with a few blocks.
// Its memory: fixed buffers of about 90 KiB (in the object), and once the header is read, one
// output area of the declared history (at most 2^kLargestHistoryLog) plus the
// caller's window length, and up to kBaseBlocks blocks of the base (no more
// than the base has); either may fail to be had (kOutOfMemory).
//
// The caller's loop:
//   for (;;) {
//     int result = decoder.run();
//     if (result == kWantInput) { read up to decoder.inputWanted() bytes to decoder.inputSpace();
//     decoder.inputAdded(n); } else if (result == kOutputReady) { hand on decoder.ready(), decoder.readyLength();
//     decoder.readyTaken(); } else break;  // kDone, with the last output ready; or an error
//   }
// Every stream that is not exactly a valid one of `codedLength` bytes ends in
// an error, with never more output than the header's new length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "codec/delta_format.h"

namespace codec {

// Reads `length` bytes of the base at `offset` (within the base's length) to
// `out`; false when it cannot.
using BaseReader = bool (*)(void* context, std::uint64_t offset, void* out, std::size_t length);

// A few blocks of the base, each read whole through the caller's reader and
// kept while used; the least recently used goes. Its storage is the caller's:
// blockCount * kBlockLength bytes.
class BaseBlockCache {
 public:
  static constexpr std::size_t kBlockLength = 64 * 1024;
  static constexpr std::size_t kLargestBlockCount = 64;
  // Called on each block as it is read in, before anyone sees its bytes.
  using BlockFilter = void (*)(void* context, unsigned char* bytes, std::uint64_t start, std::size_t length);

  BaseBlockCache(BaseReader reader, void* context, std::uint64_t baseLength, unsigned char* storage,
                 std::size_t blockCount, BlockFilter filter = nullptr, void* filterContext = nullptr);

  bool read(std::uint64_t offset, void* out, std::size_t length);
  // The bytes of block `index` (kBlockLength of them, fewer for the last),
  // read in when they are not there; null on a failed read. Valid until the
  // next call. Needs a blockCount of at least one.
  const unsigned char* block(std::uint64_t index);
  // A BaseReader over a cache given as the context.
  static bool readThrough(void* cache, std::uint64_t offset, void* out, std::size_t length) {
    return static_cast<BaseBlockCache*>(cache)->read(offset, out, length);
  }
  std::uint64_t blockReads() const { return reads; }

 private:
  // The slot that holds the block, read in when it is not there; -1 on a failed read.
  int slotOf(std::uint64_t block);

  BaseReader reader;
  void* context;
  std::uint64_t baseLength;
  unsigned char* storage;
  std::size_t blockCount;
  BlockFilter filter;
  void* filterContext;
  std::uint64_t blockOf[kLargestBlockCount];
  std::uint64_t lastUse[kLargestBlockCount];
  std::uint64_t clock = 0;
  std::uint64_t reads = 0;
  // The block last asked for: most reads go on in it, without a search.
  std::uint64_t nearBlock = UINT64_MAX;
  std::size_t nearSlot = 0;
};

class DeltaDecoder {
 public:
  static constexpr int kDone = 0;
  static constexpr int kWantInput = 1;
  static constexpr int kOutputReady = 2;
  static constexpr int kCorrupt = -1;
  static constexpr int kBaseMismatch = -2;  // header's base length is not the base's
  static constexpr int kBaseUnreadable = -3;
  static constexpr int kOutOfMemory = -4;

  static constexpr std::size_t kInputCapacity = 64 * 1024;
  // Blocks of the base kept (delta::kBranchBlock bytes each, converted when
  // the stream's branches are): matches in moved code reach all over the
  // base, and a block read and converted again costs more than its room.
  static constexpr std::size_t kBaseBlocks = BaseBlockCache::kLargestBlockCount;

  // `codedLength`: the whole stream, header included. `baseLength`: the base
  // the caller has, which the header must name. `windowLength` (at least 1):
  // the most output handed on at once.
  DeltaDecoder(std::uint64_t codedLength, std::uint64_t baseLength, BaseReader readBase, void* baseContext,
               std::size_t windowLength);
  ~DeltaDecoder();
  DeltaDecoder(const DeltaDecoder&) = delete;
  DeltaDecoder& operator=(const DeltaDecoder&) = delete;

  int run();

  unsigned char* inputSpace() { return input + inputEnd; }
  std::size_t inputWanted() const;
  void inputAdded(std::size_t length);

  const unsigned char* ready() const { return area + readyStart; }
  std::size_t readyLength() const { return readyEnd - readyStart; }
  void readyTaken();

  // From the header, once run() has read it.
  std::uint64_t newLength() const { return declaredNewLength; }
  std::size_t historyLength() const { return history; }
  // The output area's bytes, fixed once the header is read.
  std::size_t areaLength() const { return areaCapacity; }
  // The output handed on so far, the ready part included.
  std::uint64_t outputCount() const { return produced - areaPosition + readyEnd; }

 private:
  int fail(int error) {
    failure = error;
    return error;
  }
  int readHeader();
  unsigned char nextByte();
  unsigned bit(std::uint16_t& probability);
  unsigned tree(std::uint16_t* models, unsigned bits);
  // The number coded by `models` (see the format); false on a slot above `largestSlot`.
  bool number(std::uint16_t* models, unsigned largestSlot, std::uint64_t& value);
  // One item decoded into a pending copy or a byte; negative on an error.
  int item();
  // Copies what it can of the pending match into the output area.
  int copyPending();
  bool baseByte(std::uint64_t offset, unsigned char& out);
  // Converts a block of the base as it is read in, when the stream's branches
  // are converted.
  static void convertBlock(void* decoder, unsigned char* bytes, std::uint64_t start, std::size_t length);
  // Marks the output to hand on (at most a window), converted back.
  void handOn();
  void putByte(unsigned char byte);
  int nextState(unsigned kind) const;

  // Where the stream stands.
  const std::uint64_t codedLength;
  const std::uint64_t baseLength;
  const BaseReader readBase;
  void* const baseContext;
  const std::size_t windowLength;
  std::uint64_t codedLeft;  // not yet in the input buffer
  int failure = 0;
  bool headerRead = false;
  bool coderStarted = false;

  unsigned char input[kInputCapacity];
  std::size_t inputStart = 0;  // next byte to take
  std::size_t inputEnd = 0;
  bool overrun = false;

  std::uint32_t range = 0xFFFFFFFFu;
  std::uint32_t code = 0;

  std::uint64_t declaredNewLength = 0;
  std::size_t history = 0;
  unsigned char* area = nullptr;
  std::size_t areaCapacity = 0;
  std::size_t areaPosition = 0;
  std::size_t readyStart = 0;
  std::size_t readyEnd = 0;
  std::uint64_t produced = 0;
  // Between handing output on and its being taken, run() only says again
  // what it said.
  bool handed = false;
  int handedResult = kDone;

  // With branches converted: the area holds them converted, and the part
  // handed on is converted back in place and again once taken. The scan
  // goes on from convertFrom (a file position), which is before readyStart
  // when a branch straddles the window's end; convertEnd is the end the
  // last scan was given.
  bool branches = false;
  std::uint64_t convertFrom = 0;
  std::uint64_t convertEnd = 0;
  // The base's bytes as the items see them: converted when the stream's
  // branches are.
  unsigned char* blocks = nullptr;
  std::optional<BaseBlockCache> baseCache;

  // The pending copy of a match: from the base or from the output behind.
  std::uint64_t copyLeft = 0;
  bool copyFromBase = false;
  std::uint64_t copySource = 0;  // base offset, or distance back in the output

  std::uint64_t baseCursor = 0;
  std::uint64_t lastDistance = 0;  // of the last output match, 0 before the first
  unsigned state = 0;

  std::uint16_t isMatch[delta::kStates << delta::kPositionBits];
  std::uint16_t isDelta[delta::kStates];
  std::uint16_t isRep[delta::kStates];
  std::uint16_t isBase[delta::kStates];
  std::uint16_t isOutputRep[delta::kStates];
  std::uint16_t literals[1u << delta::kLiteralContextBits][0x100];
  std::uint16_t matchedLiterals[0x300];
  std::uint16_t deltaLiterals[2][0x100];
  std::uint16_t repLength[delta::kNumberModels];
  std::uint16_t baseMatchLength[delta::kNumberModels];
  std::uint16_t baseOffset[delta::kNumberModels];
  std::uint16_t outputLength[delta::kNumberModels];
  std::uint16_t outputDistance[delta::kNumberModels];
  std::uint16_t outputRepLength[delta::kNumberModels];
};

}  // namespace codec
