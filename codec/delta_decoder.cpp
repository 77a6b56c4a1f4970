/*
 * Rebuilds a new file from its delta stream and a base read through the caller's function, in
 * bounded memory. run() drives everything: it asks for input until the header and the coder's
 * first five bytes are in, then decodes items with an adaptive binary range coder. Each item is a
 * literal, a delta literal against the base byte at baseCursor, or a match copied from the base or
 * from the output behind. Output collects in one area of history plus window; handOn marks a
 * window for the caller, and readyTaken, which must follow each handing on, slides the area once
 * it is full. BaseBlockCache keeps recently used base blocks, converting them through convertBlock
 * when the stream's branches are converted.
 */
#include "codec/delta_decoder.h"

#include <cstring>
#include <new>

namespace codec {

using namespace delta;

// baseByte indexes the cache by kBranchBlock, and convertBlock is handed whole cache blocks, so
// the two lengths must agree.
static_assert(kBranchBlock == BaseBlockCache::kBlockLength, "the base's blocks are converted as the cache reads them");

namespace {

// The item kinds, which are also the states that choose the next item's models.
enum Kind : unsigned { kLiteral, kDeltaLiteral, kRepMatch, kBaseMatch, kOutputMatch, kOutputRepMatch };

// The constructor clamps the caller's window to this, and raises zero to one.
constexpr std::size_t kLargestWindow = std::size_t{1} << 24;
// Lengths are below kLongestMatch + shortest, so their n = value + 1 has at most 25 bits.
constexpr unsigned kLengthSlots = 24;
constexpr unsigned kDistanceSlots = kLargestHistoryLog;
// A slot s gives an n below 2^(s+1), so slot 62 keeps a zigzag offset within 64 bits.
constexpr unsigned kOffsetSlots = 62;

void resetModels(std::uint16_t* models, std::size_t count) {
  // Half of kProbabilityOne is even odds for a 0 and a 1.
  for (std::size_t i = 0; i < count; ++i) models[i] = kProbabilityOne / 2;
}

}  // namespace

BaseBlockCache::BaseBlockCache(BaseReader readFunction, void* readContext, std::uint64_t length, unsigned char* blocks,
                               std::size_t count, BlockFilter blockFilter, void* blockFilterContext)
    : reader(readFunction),
      context(readContext),
      baseLength(length),
      storage(blocks),
      blockCount(count < kLargestBlockCount ? count : kLargestBlockCount),
      filter(blockFilter),
      filterContext(blockFilterContext) {
  // An empty slot's lastUse of 0 is below any clock value a used slot gets, so empty slots are
  // filled first.
  for (std::size_t i = 0; i < kLargestBlockCount; ++i) {
    blockOf[i] = UINT64_MAX;
    lastUse[i] = 0;
  }
}

int BaseBlockCache::slotOf(std::uint64_t block) {
  // One linear scan both looks for the block and tracks the least recently used slot, which takes
  // the block on a miss; ties go to the lowest index.
  std::size_t oldest = 0;
  for (std::size_t i = 0; i < blockCount; ++i) {
    if (blockOf[i] == block) {
      lastUse[i] = ++clock;
      return static_cast<int>(i);
    }
    if (lastUse[i] < lastUse[oldest]) oldest = i;
  }
  const std::uint64_t start = block * kBlockLength;
  // The last block may be short: with a base of 100000 bytes, block 1 starts at 65536 and holds
  // 34464.
  const std::uint64_t left = baseLength - start;
  const std::size_t length = left < kBlockLength ? static_cast<std::size_t>(left) : kBlockLength;
  unsigned char* bytes = storage + oldest * kBlockLength;
  // The slot is marked empty before the read, so a failed read that half overwrote it is never
  // found as the old block; nearBlock is dropped for the same reason.
  blockOf[oldest] = UINT64_MAX;
  if (oldest == nearSlot) nearBlock = UINT64_MAX;
  ++reads;
  if (!reader(context, start, bytes, length)) return -1;
  if (filter != nullptr) filter(filterContext, bytes, start, length);
  blockOf[oldest] = block;
  lastUse[oldest] = ++clock;
  return static_cast<int>(oldest);
}

const unsigned char* BaseBlockCache::block(std::uint64_t index) {
  if (index != nearBlock) {
    const int slot = slotOf(index);
    if (slot < 0) return nullptr;
    nearBlock = index;
    nearSlot = static_cast<std::size_t>(slot);
  } else {
    // The last block asked for skips the search but still refreshes its use time, keeping the
    // least-recently-used order right.
    lastUse[nearSlot] = ++clock;
  }
  return storage + nearSlot * kBlockLength;
}

bool BaseBlockCache::read(std::uint64_t offset, void* out, std::size_t length) {
  // Written as a subtraction so that offset plus length cannot overflow.
  if (offset > baseLength || length > baseLength - offset) return false;
  unsigned char* to = static_cast<unsigned char*>(out);
  if (blockCount == 0) return length == 0 || reader(context, offset, out, length);
  // Copies block by block: offset 65530 with length 10 takes 6 bytes from block 0, then 4 from
  // block 1.
  while (length > 0) {
    const std::size_t within = static_cast<std::size_t>(offset % kBlockLength);
    const unsigned char* bytes = block(offset / kBlockLength);
    if (bytes == nullptr) return false;
    std::size_t n = kBlockLength - within;
    if (n > length) n = length;
    std::memcpy(to, bytes + within, n);
    to += n;
    offset += n;
    length -= n;
  }
  return true;
}

DeltaDecoder::DeltaDecoder(std::uint64_t streamLength, std::uint64_t haveBaseLength, BaseReader baseReader,
                           void* readerContext, std::size_t window)
    : codedLength(streamLength),
      baseLength(haveBaseLength),
      readBase(baseReader),
      baseContext(readerContext),
      windowLength(window == 0               ? 1
                   : window < kLargestWindow ? window
                                             : kLargestWindow),
      codedLeft(streamLength) {
  // Every model starts at even odds; area and blocks wait for readHeader, which learns their
  // sizes.
  resetModels(isMatch, kStates << kPositionBits);
  resetModels(isDelta, kStates);
  resetModels(isRep, kStates);
  resetModels(isBase, kStates);
  resetModels(isOutputRep, kStates);
  resetModels(&literals[0][0], sizeof(literals) / sizeof(literals[0][0]));
  resetModels(matchedLiterals, 0x300);
  resetModels(&deltaLiterals[0][0], sizeof(deltaLiterals) / sizeof(deltaLiterals[0][0]));
  resetModels(repLength, kNumberModels);
  resetModels(baseMatchLength, kNumberModels);
  resetModels(baseOffset, kNumberModels);
  resetModels(outputLength, kNumberModels);
  resetModels(outputDistance, kNumberModels);
  resetModels(outputRepLength, kNumberModels);
}

DeltaDecoder::~DeltaDecoder() {
  // Both stay null until readHeader allocates them, and delete[] on null does nothing.
  delete[] area;
  delete[] blocks;
}

std::size_t DeltaDecoder::inputWanted() const {
  const std::size_t room = kInputCapacity - inputEnd;
  // The smaller of the buffer's free room and the coded bytes still to come, so the caller never
  // passes the stream's end.
  return codedLeft < room ? static_cast<std::size_t>(codedLeft) : room;
}

void DeltaDecoder::inputAdded(std::size_t length) {
  // A piece that did not come (or more than asked for) leaves the stream short.
  if (length == 0 || length > inputWanted()) {
    failure = kCorrupt;
    return;
  }
  inputEnd += length;
  codedLeft -= length;
}

void DeltaDecoder::handOn() {
  // A second call before readyTaken changes nothing.
  if (handed) return;
  handed = true;
  std::size_t end = areaPosition - readyStart > windowLength ? readyStart + windowLength : areaPosition;
  if (branches) {
    // Stream positions are file positions, so area offsets are shifted by origin before the scan
    // converts back, in place, the branches from convertFrom to the window's end.
    const std::uint64_t origin = produced - areaPosition;  // the file position of area[0]
    convertEnd = origin + end;
    const std::uint64_t stop =
        convertBranches(area, origin, convertFrom, convertEnd, produced, declaredNewLength, false);
    // A branch not yet whole waits for the next window.
    if (stop < convertEnd) end = static_cast<std::size_t>(stop - origin);
  }
  readyEnd = end;
}

// Must follow each kOutputReady: it converts the handed part again, moves readyStart past it, and
// slides the area once it is full.
void DeltaDecoder::readyTaken() {
  std::size_t keepFrom = readyEnd;
  if (handed) {
    handed = false;
    if (branches) {
      // The same scan as handOn's finds the same branches: matches copy them converted.
      const std::uint64_t origin = produced - areaPosition;
      const std::uint64_t stop =
          convertBranches(area, origin, convertFrom, convertEnd, produced, declaredNewLength, true);
      const std::uint64_t readyEndPosition = origin + readyEnd;
      // When the scan stopped beyond the ready end, the next one starts kBranchLength before that
      // stop, else at the ready end; keepFrom keeps those bytes in the area.
      convertFrom = stop > readyEndPosition ? stop - kBranchLength : readyEndPosition;
      keepFrom = static_cast<std::size_t>(convertFrom - origin);
    }
    readyStart = readyEnd;
  }
  if (areaPosition < areaCapacity) return;
  // The area is full: keep the history that matches may still reach, and what is not handed on yet.
  std::size_t kept = areaPosition < history ? areaPosition : history;
  if (readyStart < keepFrom) keepFrom = readyStart;
  if (areaPosition - keepFrom > kept) kept = areaPosition - keepFrom;
  const std::size_t shift = areaPosition - kept;
  std::memmove(area, area + shift, kept);
  areaPosition = kept;
  readyStart -= shift;
  readyEnd = readyStart;
}

__attribute__((always_inline)) inline unsigned char DeltaDecoder::nextByte() {
  if (inputStart < inputEnd) return input[inputStart++];
  // run() checks overrun after each item and fails with kCorrupt.
  overrun = true;
  return 0;
}

__attribute__((always_inline)) inline unsigned DeltaDecoder::bit(std::uint16_t& probability) {
  // probability is the chance of a 0 out of kProbabilityOne; the range splits in that proportion,
  // and the model moves 1/2^kMoveBits of the way toward the bit seen.
  const std::uint32_t bound = (range >> kProbabilityBits) * probability;
  unsigned result;
  if (code < bound) {
    range = bound;
    probability = static_cast<std::uint16_t>(probability + ((kProbabilityOne - probability) >> kMoveBits));
    result = 0;
  } else {
    range -= bound;
    code -= bound;
    probability = static_cast<std::uint16_t>(probability - (probability >> kMoveBits));
    result = 1;
  }
  if (range < kTopValue) {
    range <<= 8;
    code = (code << 8) | nextByte();
  }
  return result;
}

__attribute__((always_inline)) inline unsigned DeltaDecoder::tree(std::uint16_t* models, unsigned bits) {
  unsigned m = 1;
  // Bits come most significant first, each with the model of the prefix so far: with bits 2 and
  // bits 1 then 0, m goes 1, 3, 6 and the result is 6 - 4 = 2.
  for (unsigned i = 0; i < bits; ++i) m = (m << 1) | bit(models[m]);
  return m - (1u << bits);
}

bool DeltaDecoder::number(std::uint16_t* models, unsigned largestSlot, std::uint64_t& value) {
  // The slot is the place of the top bit of n, which is value + 1.
  const unsigned slot = tree(models, kSlotBits);
  if (slot > largestSlot) return false;
  std::uint64_t n = std::uint64_t{1} << slot;
  if (slot == 0) {
  } else if (slot < kTreeSlots) {
    // Each small slot has its own tree for its lower bits: slot 3 with lower bits 5 gives n = 8 |
    // 5 = 13, value 12.
    n |= tree(models + (1u << kSlotBits) + (1u << slot) - 1, slot);
  } else {
    std::uint64_t high = 0;
    // Large slots take their middle bits at even odds by halving the range, then their lowest
    // kAlignBits through one shared tree.
    for (unsigned i = 0; i < slot - kAlignBits; ++i) {
      range >>= 1;
      unsigned b = 0;
      if (code >= range) {
        code -= range;
        b = 1;
      }
      if (range < kTopValue) {
        range <<= 8;
        code = (code << 8) | nextByte();
      }
      high = (high << 1) | b;
    }
    n |= high << kAlignBits;
    n |= tree(models + (1u << kSlotBits) + (1u << kTreeSlots), kAlignBits);
  }
  value = n - 1;
  return true;
}

int DeltaDecoder::readHeader() {
  const unsigned char* h = input + inputStart;
  if (std::memcmp(h, kMagic, sizeof kMagic) != 0 || h[4] != kVersion || (h[5] & ~kFlagBranches) != 0 || h[7] != 0 ||
      h[6] < kSmallestHistoryLog || h[6] > kLargestHistoryLog)
    return fail(kCorrupt);
  std::uint64_t declaredBase = 0;
  std::uint64_t declaredNew = 0;
  // Both lengths are eight bytes lowest first, so i runs down from 7 and h[15] and h[23] end most
  // significant.
  for (int i = 7; i >= 0; --i) {
    declaredBase = (declaredBase << 8) | h[8 + i];
    declaredNew = (declaredNew << 8) | h[16 + i];
  }
  if (declaredBase != baseLength) return fail(kBaseMismatch);
  declaredNewLength = declaredNew;
  const std::size_t declaredHistory = std::size_t{1} << h[6];
  // History never exceeds the new file: a new length of 1000 with log 20 gives a history of 1000.
  history = declaredNew < declaredHistory ? static_cast<std::size_t>(declaredNew) : declaredHistory;
  areaCapacity = history + windowLength;
  area = new (std::nothrow) unsigned char[areaCapacity];
  if (area == nullptr) return fail(kOutOfMemory);
  branches = (h[5] & kFlagBranches) != 0;
  // Rounds up: a base of 65537 bytes has two blocks, and more than kBaseBlocks share kBaseBlocks
  // slots.
  const std::uint64_t baseBlocks = (baseLength + kBranchBlock - 1) / kBranchBlock;
  const std::size_t blockCount = baseBlocks < kBaseBlocks ? static_cast<std::size_t>(baseBlocks) : kBaseBlocks;
  // An empty base has no block, and is never read.
  if (blockCount > 0) {
    blocks = new (std::nothrow) unsigned char[blockCount * kBranchBlock];
    if (blocks == nullptr) return fail(kOutOfMemory);
  }
  // With branches, each base block is converted as it is read, so delta literals and base matches
  // see converted bytes.
  baseCache.emplace(readBase, baseContext, baseLength, blocks, blockCount, branches ? convertBlock : nullptr, this);
  inputStart += kHeaderLength;
  headerRead = true;
  return kDone;
}

void DeltaDecoder::putByte(unsigned char byte) {
  area[areaPosition++] = byte;
  ++produced;
  // Every output byte moves baseCursor too, keeping the next delta literal in step with the base.
  ++baseCursor;
}

void DeltaDecoder::convertBlock(void* decoder, unsigned char* bytes, std::uint64_t start, std::size_t length) {
  const std::uint64_t end = start + length;
  convertBranches(bytes, start, start, end, end, static_cast<DeltaDecoder*>(decoder)->baseLength, true);
}

bool DeltaDecoder::baseByte(std::uint64_t offset, unsigned char& out) {
  const unsigned char* block = baseCache->block(offset / kBranchBlock);
  if (block == nullptr) return false;
  out = block[offset % kBranchBlock];
  return true;
}

int DeltaDecoder::item() {
  const unsigned s = state;
  if (bit(isMatch[matchContext(s, produced)]) == 0) {
    // Only while baseCursor is inside the base is an isDelta bit read at all.
    if (baseCursor < baseLength && bit(isDelta[s]) == 1) {
      // The byte is the base byte plus the difference, mod 256; the model set depends on whether
      // the last item was also a delta literal.
      const unsigned difference = tree(deltaLiterals[s == kDeltaLiteral ? 1 : 0], 8);
      unsigned char b;
      if (!baseByte(baseCursor, b)) return fail(kBaseUnreadable);
      putByte(static_cast<unsigned char>(b + difference));
      state = kDeltaLiteral;
    } else {
      const unsigned previous = areaPosition > 0 ? area[areaPosition - 1] : 0;
      if (s == kOutputMatch || s == kOutputRepMatch) {
        // lastDistance is within the history kept behind the position.
        const unsigned matchByte = area[areaPosition - lastDistance];
        unsigned m = 1;
        bool same = true;
        for (int i = 7; i >= 0; --i) {
          const unsigned matchBit = (matchByte >> i) & 1;
          // While the bits so far equal the matched byte's, the model comes from one of two sets
          // chosen by its next bit; after the first difference, from the plain set at m.
          const unsigned b = bit(matchedLiterals[same ? ((1 + matchBit) << 8) + m : m]);
          m = (m << 1) | b;
          if (b != matchBit) same = false;
        }
        putByte(static_cast<unsigned char>(m));
      } else {
        putByte(static_cast<unsigned char>(tree(literals[previous >> (8 - kLiteralContextBits)], 8)));
      }
      state = kLiteral;
    }
    return kDone;
  }
  std::uint64_t length;
  if (bit(isRep[s]) == 1) {
    if (!number(repLength, kLengthSlots, length)) return fail(kCorrupt);
    length += kRepMatchShortest;
    copyFromBase = true;
    // A rep match goes on copying the base where the last item left baseCursor.
    copySource = baseCursor;
    state = kRepMatch;
  } else if (bit(isBase[s]) == 1) {
    if (!number(baseMatchLength, kLengthSlots, length)) return fail(kCorrupt);
    length += kBaseMatchShortest;
    std::uint64_t zigzag;
    if (!number(baseOffset, kOffsetSlots, zigzag)) return fail(kCorrupt);
    // Even values move forward by half, odd ones back by half rounded up: 4 gives 2 forward, 5
    // gives 3 back.
    const std::uint64_t magnitude = (zigzag >> 1) + (zigzag & 1);
    if ((zigzag & 1) == 0) {
      if (baseCursor > baseLength || magnitude > baseLength - baseCursor) return fail(kCorrupt);
      copySource = baseCursor + magnitude;
    } else {
      if (magnitude > baseCursor) return fail(kCorrupt);
      copySource = baseCursor - magnitude;
    }
    copyFromBase = true;
    state = kBaseMatch;
  } else if (bit(isOutputRep[s]) == 1) {
    if (lastDistance == 0 || !number(outputRepLength, kLengthSlots, length)) return fail(kCorrupt);
    length += kOutputRepShortest;
    copyFromBase = false;
    copySource = lastDistance;
    state = kOutputRepMatch;
  } else {
    if (!number(outputLength, kLengthSlots, length)) return fail(kCorrupt);
    length += kOutputMatchShortest;
    std::uint64_t distance;
    if (!number(outputDistance, kDistanceSlots, distance)) return fail(kCorrupt);
    ++distance;
    // Distances are coded minus one, and each must lie within both the kept history and what has
    // been produced.
    if (distance > history || distance > produced) return fail(kCorrupt);
    copyFromBase = false;
    copySource = distance;
    lastDistance = distance;
    state = kOutputMatch;
  }
  // No match may run past kLongestMatch or the end the header declared.
  if (length > kLongestMatch || length > declaredNewLength - produced) return fail(kCorrupt);
  if (copyFromBase) {
    if (copySource > baseLength || length > baseLength - copySource) return fail(kCorrupt);
    // A base copy leaves baseCursor at the copied bytes' end; an output copy moves it on by the
    // length, as bytes do.
    baseCursor = copySource + length;
  } else {
    baseCursor += length;
  }
  copyLeft = length;
  return kDone;
}

int DeltaDecoder::copyPending() {
  const std::size_t space = areaCapacity - areaPosition;
  // Copies only what fits the area; run() hands on and slides the area, then calls again for the
  // rest.
  const std::size_t n = copyLeft < space ? static_cast<std::size_t>(copyLeft) : space;
  unsigned char* to = area + areaPosition;
  if (copyFromBase) {
    if (!baseCache->read(copySource, to, n)) return fail(kBaseUnreadable);
    copySource += n;
  } else {
    // The distance is within the history kept behind the position; the copy
    // may overlap its own output, byte by byte.
    const unsigned char* from = to - copySource;
    // Byte by byte, so a distance shorter than the length repeats: distance 1 with length 5 writes
    // the last byte five times.
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }
  areaPosition += n;
  produced += n;
  copyLeft -= n;
  return kDone;
}

int DeltaDecoder::run() {
  if (failure != 0) return failure;
  if (handed) return handedResult;
  // Moves the unread bytes to the buffer's front, so inputSpace offers all the room behind them.
  const auto wantInput = [this]() {
    std::memmove(input, input + inputStart, inputEnd - inputStart);
    inputEnd -= inputStart;
    inputStart = 0;
    return kWantInput;
  };
  if (!headerRead) {
    if (inputEnd - inputStart < kHeaderLength) {
      if (codedLeft == 0) return fail(kCorrupt);
      return wantInput();
    }
    if (readHeader() != kDone) return failure;
  }
  if (!coderStarted) {
    if (inputEnd - inputStart < 5) {
      if (codedLeft == 0) return fail(kCorrupt);
      return wantInput();
    }
    // The coder's first byte must be 0; the next four fill code.
    if (nextByte() != 0) return fail(kCorrupt);
    for (int i = 0; i < 4; ++i) code = (code << 8) | nextByte();
    coderStarted = true;
  }
  for (;;) {
    // A full area is handed on before anything more is decoded; when nothing is ready, readyTaken
    // alone slides it.
    if (areaPosition == areaCapacity) {
      handOn();
      if (readyLength() > 0) return handedResult = kOutputReady;
      readyTaken();
    }
    if (copyLeft > 0) {
      if (copyPending() != kDone) return failure;
      continue;
    }
    if (produced == declaredNewLength) {
      // The stream ends exactly where its coder's last byte does.
      if (overrun || inputStart != inputEnd || codedLeft != 0) return fail(kCorrupt);
      handOn();
      // handOn gives at most a window, so the tail may take several rounds of kOutputReady and
      // readyTaken before kDone.
      return handedResult = readyEnd < areaPosition ? kOutputReady : kDone;
    }
    // Keeps kLongestItemInput bytes buffered before an item unless no more are to come, so an item
    // runs short only at the stream's end.
    if (inputEnd - inputStart < kLongestItemInput && codedLeft > 0) return wantInput();
    if (item() != kDone) return failure;
    if (overrun) return fail(kCorrupt);
  }
}

}  // namespace codec
