// The delta stream from end to end: the builder's encoder against the
// patch's bounded decoder, on generated pairs of files shaped like the edits
// an update makes, fed and drained in pieces of every size, and on damaged
// streams, which must end in an error and never in a wrong length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/delta_decoder.h"
#include "codec/delta_encoder.h"
#include "codec/delta_format.h"
#include "tests/codec/sample_inputs.h"

namespace {

using Bytes = std::vector<unsigned char>;
using codec::DeltaDecoder;

struct BaseFile {
  const Bytes* bytes;
  bool failReads = false;
};

bool readBaseFile(void* context, std::uint64_t offset, void* out, std::size_t length) {
  const BaseFile* base = static_cast<const BaseFile*>(context);
  if (base->failReads || offset > base->bytes->size() || length > base->bytes->size() - offset) return false;
  if (length > 0) std::memcpy(out, base->bytes->data() + offset, length);
  return true;
}

struct Decoded {
  int result = 0;
  Bytes output;
  std::uint64_t blockReads = 0;
};

struct Feeding {
  std::size_t pieceLimit = SIZE_MAX;  // the most coded bytes handed over at once
  std::size_t windowLength = 64 * 1024;
  std::size_t cacheBlocks = 4;
  bool failBaseReads = false;
};

// The caller's loop of the header's comment, with the base behind a block cache.
Decoded decode(const Bytes& coded, const Bytes& base, const Feeding& feeding = {}) {
  BaseFile file{&base, feeding.failBaseReads};
  std::unique_ptr<unsigned char[]> storage(
      new unsigned char[std::max<std::size_t>(1, feeding.cacheBlocks) * codec::BaseBlockCache::kBlockLength]);
  codec::BaseBlockCache cache(readBaseFile, &file, base.size(), storage.get(), feeding.cacheBlocks);
  auto decoder = std::make_unique<DeltaDecoder>(coded.size(), base.size(), codec::BaseBlockCache::readThrough, &cache,
                                                feeding.windowLength);
  Decoded d;
  std::size_t fed = 0;
  for (;;) {
    d.result = decoder->run();
    EXPECT_LE(d.output.size() + decoder->readyLength(), std::max<std::uint64_t>(decoder->newLength(), 0));
    if (d.result == DeltaDecoder::kWantInput) {
      const std::size_t wanted = std::min(decoder->inputWanted(), feeding.pieceLimit);
      EXPECT_GT(wanted, 0u);
      EXPECT_LE(fed + wanted, coded.size());
      if (wanted == 0 || fed + wanted > coded.size()) break;
      std::memcpy(decoder->inputSpace(), coded.data() + fed, wanted);
      fed += wanted;
      decoder->inputAdded(wanted);
      continue;
    }
    if (d.result == DeltaDecoder::kOutputReady || d.result == DeltaDecoder::kDone) {
      EXPECT_LE(decoder->readyLength(), feeding.windowLength + decoder->historyLength());
      d.output.insert(d.output.end(), decoder->ready(), decoder->ready() + decoder->readyLength());
      decoder->readyTaken();
      if (d.result == DeltaDecoder::kDone) break;
      continue;
    }
    break;
  }
  d.blockReads = cache.blockReads();
  return d;
}

Bytes encode(const Bytes& base, const Bytes& next, codec::DeltaEncodeOptions options = {}) {
  return codec::encodeDelta(base.data(), base.size(), next.data(), next.size(), options);
}

// Machine code, roughly: instructions of a few bytes, and every so often a
// call with a 4-byte little-endian target.
Bytes codeLike(std::mt19937& random, std::size_t length) {
  Bytes b;
  const unsigned char opcodes[] = {0x48, 0x89, 0x8B, 0x83, 0xC3, 0x55, 0x5D, 0x31, 0xC0, 0x0F, 0x85, 0x74};
  while (b.size() < length) {
    if (random() % 5 == 0) {
      b.push_back(0xE8);
      const std::uint32_t target = 0x401000u + static_cast<std::uint32_t>(random() % 0x40000);
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(target >> (8 * i)));
    } else {
      b.push_back(opcodes[random() % sizeof opcodes]);
    }
  }
  b.resize(length);
  return b;
}

// Machine code as a linker lays it out: calls and jumps relative to their
// own end, to a few functions from all over the file. The version after an
// update has `edits` pieces of code inserted along it, each moving every
// target behind it: most relative operands change, by many amounts, while
// the absolute targets change by a few. A branch also lies across the end
// of every 64 KiB block, where the converter must leave it alone.
struct RelativeCode {
  Bytes base;
  Bytes next;
};

RelativeCode relativeCode(std::mt19937& random, std::size_t length, int edits) {
  struct Instruction {
    std::size_t at;  // in the base
    unsigned char opcode;
    std::size_t target;  // in the base, for a branch
  };
  std::vector<std::size_t> functions(64);
  for (std::size_t& function : functions) function = random() % length;
  std::vector<Instruction> code;
  const unsigned char opcodes[] = {0x48, 0x89, 0x8B, 0x83, 0xC3, 0x55, 0x5D, 0x31, 0xC0, 0x0F, 0x85, 0x74};
  for (std::size_t at = 0; at < length;) {
    // The first branch at or after a block's end less 3 straddles it, and is
    // a call, which the converter would take if it did not.
    const bool straddle = at % codec::delta::kBranchBlock >= codec::delta::kBranchBlock - 3;
    if (straddle || random() % 6 == 0) {
      code.push_back({at, static_cast<unsigned char>(!straddle && random() % 3 == 0 ? 0xE9 : 0xE8),
                      functions[random() % functions.size()]});
      at += 5;
    } else {
      code.push_back({at, opcodes[random() % sizeof opcodes], 0});
      ++at;
    }
  }
  // Where the inserted pieces (of no-ops) go, each before an instruction, and how far a
  // base position moves.
  std::vector<std::size_t> insertions;
  for (int k = 1; k <= edits; ++k) {
    const std::size_t point = length / static_cast<std::size_t>(edits + 1) * static_cast<std::size_t>(k);
    insertions.push_back(std::lower_bound(code.begin(), code.end(), point, [](const Instruction& i, std::size_t p) {
                           return i.at < p;
                         })->at);
  }
  const std::size_t inserted = 40;
  const auto moved = [&](std::size_t position) {
    return position +
           inserted * static_cast<std::size_t>(std::upper_bound(insertions.begin(), insertions.end(), position) -
                                               insertions.begin());
  };
  const auto layOut = [&](bool edited) {
    Bytes b;
    std::size_t next = 0;
    for (const Instruction& instruction : code) {
      for (; edited && next < insertions.size() && insertions[next] == instruction.at; ++next) {
        for (std::size_t n = 0; n < inserted; ++n) b.push_back(0x90);
      }
      b.push_back(instruction.opcode);
      if ((instruction.opcode & 0xFE) != 0xE8) continue;
      const std::size_t target = edited ? moved(instruction.target) : instruction.target;
      const std::uint32_t operand = static_cast<std::uint32_t>(target - (b.size() + 4));
      for (int k = 0; k < 4; ++k) b.push_back(static_cast<unsigned char>(operand >> (8 * k)));
    }
    return b;
  };
  return {layOut(false), layOut(true)};
}

// The new version of `base` after an update: code inserted early shifts every
// call's target by the same amount, a few bytes change, a block is cut and
// another moves.
Bytes shiftedAddresses(const Bytes& base, std::mt19937& random) {
  Bytes next = base;
  for (std::size_t i = 0; i + 5 <= next.size(); ++i) {
    if (next[i] != 0xE8) continue;
    std::uint32_t target;
    std::memcpy(&target, next.data() + i + 1, 4);
    target += 0x230;
    std::memcpy(next.data() + i + 1, &target, 4);
    i += 4;
  }
  Bytes inserted(0x230);
  for (auto& byte : inserted) byte = static_cast<unsigned char>(random());
  next.insert(next.begin() + static_cast<std::ptrdiff_t>(next.size() / 5), inserted.begin(), inserted.end());
  return next;
}

Bytes randomEdits(const Bytes& base, std::mt19937& random, int edits) {
  Bytes next = base;
  for (int e = 0; e < edits && !next.empty(); ++e) {
    const std::size_t at = random() % next.size();
    switch (random() % 4) {
      case 0:  // insertion
        for (std::size_t n = 1 + random() % 200; n > 0; --n)
          next.insert(next.begin() + static_cast<std::ptrdiff_t>(at), static_cast<unsigned char>(random()));
        break;
      case 1:  // deletion
        next.erase(next.begin() + static_cast<std::ptrdiff_t>(at),
                   next.begin() + static_cast<std::ptrdiff_t>(std::min(next.size(), at + 1 + random() % 300)));
        break;
      case 2:  // bytes changed
        for (std::size_t i = at; i < std::min(next.size(), at + 1 + random() % 8); ++i)
          next[i] = static_cast<unsigned char>(random());
        break;
      default: {  // a block moved to the end
        const std::size_t end = std::min(next.size(), at + 1 + random() % 4000);
        Bytes block(next.begin() + static_cast<std::ptrdiff_t>(at), next.begin() + static_cast<std::ptrdiff_t>(end));
        next.erase(next.begin() + static_cast<std::ptrdiff_t>(at), next.begin() + static_cast<std::ptrdiff_t>(end));
        next.insert(next.end(), block.begin(), block.end());
      }
    }
  }
  return next;
}

struct Pair {
  std::string name;
  Bytes base;
  Bytes next;
};

std::vector<Pair> pairs() {
  std::mt19937 random(20261218);
  std::vector<Pair> all;
  const Bytes code = codeLike(random, 48 * 1024);
  const Bytes text = sample_inputs::textLike(random, 40 * 1024);
  const Bytes records = sample_inputs::binaryLike(random, 30 * 1024);
  all.push_back({"shifted addresses", code, shiftedAddresses(code, random)});
  all.push_back({"edited text", text, randomEdits(text, random, 30)});
  all.push_back({"edited records", records, randomEdits(records, random, 12)});
  all.push_back({"empty base", {}, text});
  all.push_back({"empty new file", text, {}});
  all.push_back({"both empty", {}, {}});
  all.push_back({"equal", code, code});
  all.push_back({"base of one byte", {0x41}, Bytes(5000, 0x41)});
  all.push_back({"new of one byte", code, {0x41}});
  all.push_back({"unrelated", records, text});
  return all;
}

using Filter = codec::DeltaEncodeOptions::BranchFilter;

TEST(DeltaCodecTest, RoundTripsEveryKindOfEdit) {
  for (const bool optimalParse : {true, false}) {
    for (const Filter filter : {Filter::kChoose, Filter::kOff, Filter::kOn}) {
      codec::DeltaEncodeOptions options;
      options.optimalParse = optimalParse;
      options.branchFilter = filter;
      for (const Pair& pair : pairs()) {
        SCOPED_TRACE(pair.name + (optimalParse ? ", weighed parse" : ", greedy parse") + ", filter " +
                     std::to_string(static_cast<int>(filter)));
        const Bytes coded = encode(pair.base, pair.next, options);
        EXPECT_EQ(coded, encode(pair.base, pair.next, options)) << "the encoder must be deterministic";
        const Decoded d = decode(coded, pair.base);
        ASSERT_EQ(d.result, DeltaDecoder::kDone);
        EXPECT_TRUE(d.output == pair.next);
        if (filter != Filter::kChoose) {
          EXPECT_EQ(coded[5], filter == Filter::kOn ? codec::delta::kFlagBranches : 0);
        }
      }
    }
  }
}

TEST(DeltaCodecTest, CarriesOnlyWhatChanged) {
  // Limits well above what the coder reaches, well below the literal coding
  // of the file: what they catch is the delta not being used.
  std::mt19937 random(7);
  const Bytes code = codeLike(random, 48 * 1024);
  EXPECT_LT(encode(code, code).size(), 80u);
  // Every call target changed: approximate matches must keep this small.
  EXPECT_LT(encode(code, shiftedAddresses(code, random)).size(), code.size() / 6);
  const Bytes text = sample_inputs::textLike(random, 40 * 1024);
  EXPECT_LT(encode(text, randomEdits(text, random, 5)).size(), 2000u);
}

TEST(DeltaCodecTest, SameBytesWhateverThePiecesAndWindows) {
  const std::vector<Pair> all = pairs();
  // A short history makes the output area slide often.
  codec::DeltaEncodeOptions shortHistory;
  shortHistory.historyLog = codec::delta::kSmallestHistoryLog;
  for (const Pair& pair : {all[0], all[1], all[7]}) {
    for (const Bytes& coded : {encode(pair.base, pair.next), encode(pair.base, pair.next, shortHistory)}) {
      for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        for (const std::size_t window : {std::size_t{1}, std::size_t{333}, std::size_t{1} << 20}) {
          for (const std::size_t blocks : {std::size_t{1}, std::size_t{4}}) {
            SCOPED_TRACE(pair.name + " piece " + std::to_string(piece) + " window " + std::to_string(window));
            const Decoded d = decode(coded, pair.base, {piece, window, blocks});
            ASSERT_EQ(d.result, DeltaDecoder::kDone);
            EXPECT_TRUE(d.output == pair.next);
          }
        }
      }
    }
  }
}

TEST(DeltaCodecTest, ConvertsBranchesWhenThatPays) {
  // Moved code with relative calls: converted, the calls match the base
  // again. Text has no branches to convert.
  std::mt19937 random(17);
  const RelativeCode code = relativeCode(random, 96 * 1024, 100);
  const Bytes chosen = encode(code.base, code.next);
  codec::DeltaEncodeOptions off;
  off.branchFilter = Filter::kOff;
  const Bytes unconverted = encode(code.base, code.next, off);
  EXPECT_EQ(chosen[5], codec::delta::kFlagBranches);
  EXPECT_LT(chosen.size() * 20, unconverted.size() * 19);
  const Bytes text = sample_inputs::textLike(random, 40 * 1024);
  EXPECT_EQ(encode(text, randomEdits(text, random, 5))[5], 0);
}

TEST(DeltaCodecTest, ConvertedBranchesAcrossBlocksAndWindows) {
  // Branches straddle every block's end in both files, and the windows'
  // ends by every amount; a base of five blocks read in another order than
  // it lies runs through the decoder's converted blocks.
  std::mt19937 random(19);
  RelativeCode code = relativeCode(random, 5 * codec::delta::kBranchBlock + 1000, 7);
  const std::size_t block = codec::delta::kBranchBlock;
  Bytes next(code.next.begin() + static_cast<std::ptrdiff_t>(3 * block), code.next.end());
  next.insert(next.end(), code.next.begin(), code.next.begin() + static_cast<std::ptrdiff_t>(3 * block));
  codec::DeltaEncodeOptions options;
  options.branchFilter = Filter::kOn;
  options.historyLog = codec::delta::kSmallestHistoryLog;
  for (const Bytes& target : {code.next, next}) {
    const Bytes coded = encode(code.base, target, options);
    for (const std::size_t window : {std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{5}, std::size_t{6},
                                     std::size_t{333}, std::size_t{1} << 16, std::size_t{1} << 20}) {
      for (const std::size_t blocks : {std::size_t{1}, std::size_t{8}}) {
        SCOPED_TRACE("window " + std::to_string(window) + " blocks " + std::to_string(blocks));
        const Decoded d = decode(coded, code.base, {4096, window, blocks});
        ASSERT_EQ(d.result, DeltaDecoder::kDone);
        EXPECT_TRUE(d.output == target);
      }
    }
  }
}

TEST(DeltaCodecTest, BaseBeyondTheCacheIsReadBlockByBlock) {
  // A base of eight blocks, and a new file made of its blocks in another
  // order: two cached blocks do, each block is read about once.
  std::mt19937 random(3);
  const Bytes base = sample_inputs::binaryLike(random, 8 * codec::BaseBlockCache::kBlockLength);
  Bytes next;
  for (const std::size_t block : {5, 1, 7, 0, 3}) {
    const auto start = base.begin() + static_cast<std::ptrdiff_t>(block * codec::BaseBlockCache::kBlockLength);
    next.insert(next.end(), start, start + static_cast<std::ptrdiff_t>(codec::BaseBlockCache::kBlockLength));
  }
  next[100000] ^= 0x55;
  const Bytes coded = encode(base, next);
  EXPECT_LT(coded.size(), 200u);
  const Decoded d = decode(coded, base, {4096, 64 * 1024, 2, false});
  ASSERT_EQ(d.result, DeltaDecoder::kDone);
  EXPECT_TRUE(d.output == next);
  EXPECT_LE(d.blockReads, 8u);
}

TEST(DeltaCodecTest, RefusesAWrongOrUnreadableBase) {
  std::mt19937 random(5);
  const Bytes code = codeLike(random, 8 * 1024);
  const Bytes coded = encode(code, shiftedAddresses(code, random));
  Bytes shorter(code.begin(), code.end() - 1);
  EXPECT_EQ(decode(coded, shorter).result, DeltaDecoder::kBaseMismatch);
  EXPECT_EQ(decode(coded, code, {SIZE_MAX, 4096, 4, true}).result, DeltaDecoder::kBaseUnreadable);
}

TEST(DeltaCodecTest, DamagedStreamsEndInAnErrorOrTheDeclaredLength) {
  std::mt19937 random(11);
  const Bytes text = sample_inputs::textLike(random, 3000);
  const Bytes code = codeLike(random, 3000);
  const RelativeCode relative = relativeCode(random, 3000, 2);
  codec::DeltaEncodeOptions converted;
  converted.branchFilter = Filter::kOn;
  for (const Pair& pair :
       {Pair{"text", text, randomEdits(text, random, 6)}, Pair{"code", code, shiftedAddresses(code, random)},
        Pair{"converted code", relative.base, relative.next}}) {
    const Bytes coded =
        encode(pair.base, pair.next, pair.name == "converted code" ? converted : codec::DeltaEncodeOptions{});
    const auto check = [&](const Bytes& damaged, const std::string& what) {
      SCOPED_TRACE(pair.name + ": " + what);
      const Decoded d = decode(damaged, pair.base, {7, 100, 1, false});
      if (d.result == DeltaDecoder::kDone) {
        EXPECT_EQ(d.output.size(), pair.next.size());
      } else {
        EXPECT_LT(d.result, 0);
      }
    };
    for (std::size_t length = 0; length < coded.size(); ++length) {
      const Bytes truncated(coded.begin(), coded.begin() + static_cast<std::ptrdiff_t>(length));
      check(truncated, "cut at " + std::to_string(length));
      EXPECT_NE(decode(truncated, pair.base).result, DeltaDecoder::kDone);
    }
    Bytes longer = coded;
    longer.push_back(0);
    EXPECT_EQ(decode(longer, pair.base).result, DeltaDecoder::kCorrupt);
    for (std::size_t at = 0; at < coded.size(); ++at) {
      for (const unsigned flip : {0x01u, 0x10u, 0x80u, 0xFFu}) {
        Bytes flipped = coded;
        flipped[at] = static_cast<unsigned char>(flipped[at] ^ flip);
        check(flipped, "flip at " + std::to_string(at));
      }
    }
  }
}

Bytes header(unsigned historyLog, std::uint64_t baseLength, std::uint64_t newLength, unsigned char flags = 0) {
  Bytes h(codec::delta::kHeaderLength);
  std::memcpy(h.data(), codec::delta::kMagic, 4);
  h[4] = codec::delta::kVersion;
  h[5] = flags;
  h[6] = static_cast<unsigned char>(historyLog);
  for (int i = 0; i < 8; ++i) {
    h[8 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(baseLength >> (8 * i));
    h[16 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(newLength >> (8 * i));
  }
  return h;
}

TEST(DeltaCodecTest, MemoryIsBoundedByTheHeaderCaps) {
  // The fixed part: buffers and models, whatever the files.
  EXPECT_LT(sizeof(DeltaDecoder), std::size_t{128} * 1024);
  const Bytes base(10, 0);
  struct Case {
    unsigned historyLog;
    std::uint64_t newLength;
    int result;  // of the first run() after the header, or 0 for "wants more input"
    std::size_t areaLength;
  };
  const std::size_t window = 4096;
  const Case cases[] = {
      {codec::delta::kLargestHistoryLog, UINT64_MAX, DeltaDecoder::kWantInput, (std::size_t{1} << 23) + window},
      {codec::delta::kLargestHistoryLog, 100, DeltaDecoder::kWantInput, 100 + window},
      {codec::delta::kSmallestHistoryLog, UINT64_MAX, DeltaDecoder::kWantInput, 1024 + window},
      {codec::delta::kLargestHistoryLog + 1, 100, DeltaDecoder::kCorrupt, 0},
      {codec::delta::kSmallestHistoryLog - 1, 100, DeltaDecoder::kCorrupt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.historyLog);
    const Bytes h = header(c.historyLog, base.size(), c.newLength);
    BaseFile file{&base};
    auto decoder = std::make_unique<DeltaDecoder>(h.size() + 100, base.size(), readBaseFile, &file, window);
    ASSERT_EQ(decoder->run(), DeltaDecoder::kWantInput);
    std::memcpy(decoder->inputSpace(), h.data(), h.size());
    decoder->inputAdded(h.size());
    EXPECT_EQ(decoder->run(), c.result);
    EXPECT_EQ(decoder->areaLength(), c.areaLength);
  }
}

TEST(DeltaCodecTest, RefusesFlagsItDoesNotKnow) {
  const Bytes base(10, 0);
  for (const unsigned flags : {0x00u, 0x01u, 0x02u, 0x03u, 0x80u}) {
    SCOPED_TRACE(flags);
    const Bytes h = header(codec::delta::kSmallestHistoryLog, base.size(), 100, static_cast<unsigned char>(flags));
    BaseFile file{&base};
    auto decoder = std::make_unique<DeltaDecoder>(h.size() + 100, base.size(), readBaseFile, &file, 4096);
    ASSERT_EQ(decoder->run(), DeltaDecoder::kWantInput);
    std::memcpy(decoder->inputSpace(), h.data(), h.size());
    decoder->inputAdded(h.size());
    EXPECT_EQ(decoder->run(), flags <= codec::delta::kFlagBranches ? DeltaDecoder::kWantInput : DeltaDecoder::kCorrupt);
  }
}

}  // namespace
