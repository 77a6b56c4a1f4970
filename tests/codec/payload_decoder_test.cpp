#include "codec/payload_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/codec/reference_decoder.h"
#include "tests/codec/stream_tools.h"
#include "tests/codec/wide_loop_oracle.h"

namespace {

using Bytes = std::vector<unsigned char>;
using reference::Item;
using stream_tools::BitWriter;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Decoded {
  int result = 0;  // the last step() result
  Bytes output;    // the first outputCount bytes of the area
  std::size_t consumedLength = 0;
  int bitsLeft = 8;
  bool overrun = false;
};

// A loop that steps a decoder to the end of its stream.
struct Loop {
  const char* name;
  int (*run)(codec::PayloadDecoder&);
};

// The careful path alone, to the end of the stream.
int stepByStep(codec::PayloadDecoder& decoder) {
  int result;
  do {
    result = decoder.step();
  } while (result > 0);
  return result;
}

const Loop kStepByStep = {"step by step", stepByStep};
const Loop kOracle = {"the wide loop's oracle", wide_loop_oracle::stepToEnd};

// Every compiled loop this processor can run.
std::vector<Loop> compiledLoops() {
  std::vector<Loop> all = {{"unpackStream", codec::unpackStream}, {"unpackStreamPlain", codec::unpackStreamPlain}};
  if (codec::processorHasBmi2()) all.push_back({"unpackStreamWithBmi2", codec::unpackStreamWithBmi2});
  return all;
}

// Decodes with both buffers on the heap at their exact sizes, so that a read
// or write one byte outside either shows up under the address sanitizer.
Decoded unpackWith(const Loop& loop, const Bytes& packed, std::size_t outputLength) {
  std::unique_ptr<unsigned char[]> in(new unsigned char[packed.size() + (packed.empty() ? 1 : 0)]);
  std::copy(packed.begin(), packed.end(), in.get());
  std::unique_ptr<unsigned char[]> out(new unsigned char[outputLength + (outputLength == 0 ? 1 : 0)]);
  codec::PayloadDecoder decoder(in.get(), static_cast<std::uint32_t>(packed.size()), out.get(),
                                static_cast<std::uint32_t>(outputLength));
  Decoded d;
  d.result = loop.run(decoder);
  d.output.assign(out.get(), out.get() + decoder.outputCount);
  d.consumedLength = static_cast<std::size_t>(decoder.reader.input - in.get()) + (decoder.reader.bitsLeft == 8 ? 0 : 1);
  d.bitsLeft = decoder.reader.bitsLeft;
  d.overrun = decoder.reader.overrun;
  return d;
}

// Expects `d` to have left the decoder as `expected` did: the same result,
// output and position in the packed bytes.
void expectSameEnd(const Decoded& expected, const Decoded& d, const char* name) {
  EXPECT_EQ(expected.result, d.result) << name;
  EXPECT_EQ(expected.output, d.output) << name;
  EXPECT_EQ(expected.consumedLength, d.consumedLength) << name;
  EXPECT_EQ(expected.bitsLeft, d.bitsLeft) << name;
  EXPECT_EQ(expected.overrun, d.overrun) << name;
}

// Decodes with the wide loop's oracle and every compiled loop, and expects
// each compiled loop to end where the oracle ends. Stepping by hand must give
// the oracle's result and output, and for a whole stream its end; on a
// corrupt one step() may have consumed part of the item it refused.
Decoded unpack(const Bytes& packed, std::size_t outputLength) {
  const Decoded expected = unpackWith(kOracle, packed, outputLength);
  for (const Loop& loop : compiledLoops()) expectSameEnd(expected, unpackWith(loop, packed, outputLength), loop.name);
  const Decoded byHand = unpackWith(kStepByStep, packed, outputLength);
  if (expected.result == codec::kCorruptStream) {
    EXPECT_EQ(expected.result, byHand.result);
    EXPECT_EQ(expected.output, byHand.output);
    EXPECT_EQ(expected.overrun, byHand.overrun);
  } else {
    expectSameEnd(expected, byHand, kStepByStep.name);
  }
  return expected;
}

// Decodes with both decoders and expects the same verdict, the same output and,
// for a whole stream, the same bytes consumed.
Decoded unpackChecked(const Bytes& packed, std::size_t outputLength) {
  const Decoded d = unpack(packed, outputLength);
  const reference::Unpacked plain = reference::unpack(packed.data(), packed.size(), outputLength);
  EXPECT_EQ(plain.corrupt, d.result == codec::kCorruptStream);
  EXPECT_EQ(plain.output, d.output);
  if (!plain.corrupt) {
    EXPECT_EQ(plain.consumedLength, d.consumedLength);
  }
  return d;
}

// The standard length and distance tables written out, against the rules
// every part of the codec and its tests derive them from, and the decoder's
// fields that carry them.
TEST(PayloadDecoderTest, TablesFollowTheirRule) {
  const int kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  const int kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  const int kDistanceBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                 33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
  const int kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                  6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
  namespace fc = codec::fixed_code;
  const Bytes packed = {0x00};
  unsigned char out[1];
  codec::PayloadDecoder d(packed.data(), 1, out, 1);
  for (int symbol = 257; symbol <= 285; ++symbol) {
    EXPECT_EQ(kLengthBase[symbol - 257], fc::lengthBaseOf(symbol)) << symbol;
    EXPECT_EQ(kLengthExtra[symbol - 257], fc::lengthExtraBitsOf(symbol)) << symbol;
    EXPECT_EQ(kLengthBase[symbol - 257], d.lengthBase[symbol]) << symbol;
    EXPECT_EQ(kLengthExtra[symbol - 257], d.lengthExtraBits[symbol]) << symbol;
  }
  for (int code = 0; code < 30; ++code) {
    EXPECT_EQ(kDistanceBase[code], fc::distanceBaseOf(code)) << code;
    EXPECT_EQ(kDistanceExtra[code], fc::distanceExtraBitsOf(code)) << code;
    EXPECT_EQ(kDistanceBase[code], d.distanceBase[code]) << code;
    EXPECT_EQ(kDistanceExtra[code], d.distanceExtraBits[code]) << code;
  }
  // The writers' direction: every length and distance lands in the symbol or
  // code whose range holds it.
  for (int length = 3; length <= 258; ++length) {
    const int symbol = fc::lengthSymbolOf(length);
    EXPECT_LE(kLengthBase[symbol - 257], length) << length;
    EXPECT_LT(length - kLengthBase[symbol - 257], 1 << kLengthExtra[symbol - 257]) << length;
  }
  for (std::uint32_t distance = 1; distance <= 32768; ++distance) {
    const int code = fc::distanceCodeOf(distance);
    ASSERT_LE(static_cast<std::uint32_t>(kDistanceBase[code]), distance) << distance;
    ASSERT_LT(distance - static_cast<std::uint32_t>(kDistanceBase[code]), 1u << kDistanceExtra[code]) << distance;
  }
}

TEST(PayloadDecoderTest, ConstructionSetsTheStartState) {
  const Bytes packed = {0x12, 0x34};
  unsigned char out[4];
  codec::PayloadDecoder d(packed.data(), 2, out, 4);
  EXPECT_EQ(out, d.output);
  EXPECT_EQ(0, d.outputCount);
  EXPECT_EQ(packed.data(), d.reader.input);
  EXPECT_EQ(8, d.reader.bitsLeft);
}

// Reads in order on each sequence's bytes; after each, the value and where
// the reader stands: the current byte's index, its unread bits, and whether a
// bit past the last byte was asked for.
TEST(BitReaderTest, ReadsFieldsMostSignificantBitFirst) {
  struct Read {
    const char* what;
    int bitCount;  // -1 for readBit
    std::uint32_t value;
    int inputIndex;
    int bitsLeft;
    bool overrun;
  };
  const struct {
    Bytes packed;
    std::vector<Read> reads;
  } kSequences[] = {
      {{0xA5, 0x3C, 0xF0, 0x0F, 0x81},
       {
           {"nothing read: 0, and the reader stays", 0, 0, 0, 8, false},
           {"the first 3 bits of 0xA5", 3, 0x5, 0, 5, false},
           {"readBit takes the next bit", -1, 0, 0, 4, false},
           {"ends exactly at the byte's end: stays on it", 4, 0x5, 0, 0, false},
           {"readBit moves on to the next byte's top bit", -1, 0, 1, 7, false},
           {"13 bits over three bytes: 7, 6 of 0x3C and 0xF0", 13, 0x3C << 6 | 0x3C, 2, 2, false},
           {"two bits, then the byte is used up", 2, 0x0, 2, 0, false},
           {"8 bits starting on a fresh byte", 8, 0x0F, 3, 0, false},
           {"7 bits of the last byte", 7, 0x40, 4, 1, false},
           {"its last bit", -1, 1, 4, 0, false},
           {"nothing read at the very end", 0, 0, 4, 0, false},
           {"one bit past the last byte: 0, flagged", -1, 0, 4, 0, true},
       }},
      {{0x01, 0xAB, 0xC0},
       {
           {"a 7-bit code of 0 leaves 1 bit", 7, 0, 0, 1, false},
           {"13 bits with 1 left: that bit, 0xAB and the 4 highest of 0xC0", 13, 1u << 12 | 0xABu << 4 | 0xC, 2, 4,
            false},
       }},
      {{0x81, 0xC0},
       {
           {"the top bit", -1, 1, 0, 7, false},
           {"a 7-bit code with exactly 7 left stays on the byte", 7, 0x01, 0, 0, false},
           {"the next read starts with 0xC0's top bit", 2, 3, 1, 6, false},
       }},
      {{0xFF, 0xFF},
       {
           {"10 of the 16 bits", 10, 0x3FF, 1, 6, false},
           {"7 bits with 6 left: 0, flagged", 7, 0, 1, 6, true},
       }},
  };
  for (const auto& sequence : kSequences) {
    // Exactly sized, so that the sanitizer sees a read past the last byte.
    std::unique_ptr<unsigned char[]> in(new unsigned char[sequence.packed.size()]);
    std::copy(sequence.packed.begin(), sequence.packed.end(), in.get());
    codec::BitReader r(in.get(), static_cast<std::uint32_t>(sequence.packed.size()));
    for (const Read& read : sequence.reads) {
      const std::uint32_t value = read.bitCount < 0 ? r.readBit() : r.readBits(read.bitCount);
      EXPECT_EQ(read.value, value) << read.what;
      EXPECT_EQ(read.overrun, r.overrun) << read.what;
      if (!read.overrun) {
        EXPECT_EQ(read.inputIndex, r.input - in.get()) << read.what;
        EXPECT_EQ(read.bitsLeft, r.bitsLeft) << read.what;
      }
    }
  }
}

TEST(BitReaderTest, WideReadsAgreeWithBitByBitOnLongStreams) {
  std::mt19937 random(7);
  Bytes packed(4096);
  for (unsigned char& b : packed) b = static_cast<unsigned char>(random());
  codec::BitReader r(packed.data(), static_cast<std::uint32_t>(packed.size()));
  reference::PlainReader plain(packed.data(), packed.size());
  std::size_t bitsRead = 0;
  while (bitsRead + 13 <= packed.size() * 8) {
    const int n = static_cast<int>(random() % 14);
    ASSERT_EQ(plain.bits(n), r.readBits(n)) << "at bit " << bitsRead;
    bitsRead += static_cast<std::size_t>(n);
    const std::size_t wholeBytes = (bitsRead + 7) / 8;
    if (bitsRead > 0) {
      ASSERT_EQ(wholeBytes - 1, static_cast<std::size_t>(r.input - packed.data()));
      ASSERT_EQ(static_cast<int>(wholeBytes * 8 - bitsRead), r.bitsLeft);
    }
  }
}

TEST(PayloadDecoderTest, ShortStreams) {
  const struct {
    const char* name;
    Bytes packed;
    std::size_t outputLength;
    Bytes unpacked;
    bool corrupt;
  } kStreams[] = {
      {"end symbol alone", {0x00}, 16, {}, false},
      {"the single byte 0 into an area of no bytes", {0x00}, 0, {}, false},
      {"8-bit code 48 is literal 0", {0x30, 0x00}, 16, {0x00}, false},
      {"9-bit code 400 is literal 144", {0xC8, 0x00}, 16, {144}, false},
      {"9-bit code 511 is literal 255", {0xFF, 0x80}, 16, {0xFF}, false},
      {"8-bit code 199 is symbol 287", {0xC7}, 16, {}, true},
      {"8-bit code 198 is symbol 286", {0xC6}, 16, {}, true},
      {"stream ends before its end symbol", {0x30}, 16, {}, true},
      {"empty stream", {}, 16, {}, true},
      {"end symbol cut short", {0x00, 0x00}, 16, {}, false},
      {"a match before any output", {0x02, 0x00}, 16, {}, true},
  };
  for (const auto& c : kStreams) {
    SCOPED_TRACE(c.name);
    const Decoded d = unpackChecked(c.packed, c.outputLength);
    EXPECT_EQ(c.corrupt ? codec::kCorruptStream : 0, d.result);
    if (!c.corrupt) {
      EXPECT_EQ(c.unpacked, d.output);
    }
  }
}

// A compiled loop may be handed a decoder that step() has already taken some
// way, with fewer bits in its buffer than a refill leaves, or one whose first
// item is corrupt where the wide loop runs: it leaves the decoder as the
// wide loop's oracle, stepping on from the same place, does.
TEST(PayloadDecoderTest, LoopsTakeOverFromStepsByHand) {
  // Each step by hand takes an item, and step() fetches only when a field
  // needs more bits than are counted: seven 8-bit literals leave 8 of the 64
  // stream bits that a fetch gave, too few for the wide loop's first lookup
  // of the match behind them, whose distance code 5 takes an extra bit.
  std::vector<Item> items;
  std::size_t produced = 0;
  for (int i = 0; i < 300; ++i) {
    items.push_back(i % 8 == 7 ? Item{3, 7, 0} : Item{0, 0, static_cast<unsigned char>('a' + i % 7)});
    produced += i % 8 == 7 ? 3 : 1;
  }
  items.push_back({40, 7, 0});
  for (int i = 0; i < 50; ++i) items.push_back({0, 0, static_cast<unsigned char>(i)});
  produced += 40 + 50;
  Bytes symbol287First(16, 0);
  symbol287First[0] = 0xC7;  // 8-bit code 199 in the first byte
  const struct {
    const char* name;
    Bytes packed;
    std::size_t outputLength;
  } kStreams[] = {
      {"literals and a match", stream_tools::packItems(items), 4096},
      {"the same, ending near the area's end", stream_tools::packItems(items), produced},
      {"symbol 287 first, with room for the wide loop", symbol287First, 4096},
  };
  std::vector<int> stepCounts;
  for (int steps = 0; steps <= 16; ++steps) stepCounts.push_back(steps);
  stepCounts.push_back(299);
  stepCounts.push_back(301);
  for (const auto& c : kStreams) {
    for (int stepsByHand : stepCounts) {
      auto stepByHand = [&](codec::PayloadDecoder& d) {
        int result = 1;
        for (int step = 0; step < stepsByHand && result > 0; ++step) result = d.step();
        return result;
      };
      std::vector<unsigned char> byHandOutput(c.outputLength), loopOutput(c.outputLength);
      codec::PayloadDecoder byHand(c.packed.data(), static_cast<std::uint32_t>(c.packed.size()), byHandOutput.data(),
                                   static_cast<std::uint32_t>(c.outputLength));
      int byHandResult = stepByHand(byHand);
      if (byHandResult > 0) byHandResult = wide_loop_oracle::stepToEnd(byHand);
      for (const Loop& loop : compiledLoops()) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << stepsByHand << " steps by hand, " << loop.name);
        codec::PayloadDecoder d(c.packed.data(), static_cast<std::uint32_t>(c.packed.size()), loopOutput.data(),
                                static_cast<std::uint32_t>(c.outputLength));
        int result = stepByHand(d);
        if (result > 0) result = loop.run(d);
        EXPECT_EQ(byHandResult, result);
        EXPECT_EQ(byHand.outputCount, d.outputCount);
        EXPECT_TRUE(std::equal(byHandOutput.begin(), byHandOutput.begin() + byHand.outputCount, loopOutput.begin()));
        EXPECT_EQ(byHand.reader.input - c.packed.data(), d.reader.input - c.packed.data());
        EXPECT_EQ(byHand.reader.bitsLeft, d.reader.bitsLeft);
        EXPECT_EQ(byHand.reader.overrun, d.reader.overrun);
      }
    }
  }
}

// Streams and what they decode to, each into an area of exactly that size;
// where a row gives them, the results of step() one by one.
TEST(PayloadDecoderTest, MatchesOfEveryKind) {
  // Symbol 284 with extra value 31 is another way to say 258.
  BitWriter w284;
  w284.literal('k');
  w284.symbol(284);
  w284.put(31, 5);
  w284.put(0, 5);  // distance 1
  w284.end();
  // The 7-bit code 23 is symbol 279: base 99, 4 extra bits.
  BitWriter w279;
  w279.literal('m');
  w279.put(23, 7);
  w279.put(15, 4);  // length 114
  w279.put(0, 5);
  w279.end();
  Bytes period2 = text("ab");
  for (int i = 0; i < 110; ++i) period2.push_back(period2[period2.size() - 2]);
  const struct {
    const char* name;
    Bytes packed;
    Bytes expected;
    std::vector<int> steps;
  } kCases[] = {
      {"x, y, then 5 at distance 2 overlaps itself",
       stream_tools::packItems({{0, 0, 'x'}, {0, 0, 'y'}, {5, 2, 0}}),
       text("xyxyxyx"),
       {1, 1, 5, 0}},
      {"distance 1 repeats the last byte",
       stream_tools::packItems({{0, 0, 'z'}, {10, 1, 0}}),
       Bytes(11, 'z'),
       {1, 10, 0}},
      {"length symbol 285 gives 258",
       stream_tools::packItems({{0, 0, 'q'}, {258, 1, 0}}),
       Bytes(259, 'q'),
       {1, 258, 0}},
      {"symbol 284 with extra 31 gives 258 too", w284.bytes(), Bytes(259, 'k'), {1, 258, 0}},
      {"symbol 279 (7-bit code 23) with extra bits",
       stream_tools::packItems({{0, 0, 'a'}, {0, 0, 'b'}, {110, 2, 0}}),
       period2,
       {}},
      {"symbol 279 with its largest extra value", w279.bytes(), Bytes(115, 'm'), {1, 114, 0}},
      {"non-overlapping copy",
       stream_tools::packItems({{0, 0, 'a'}, {0, 0, 'b'}, {0, 0, 'c'}, {3, 3, 0}}),
       text("abcabc"),
       {}},
      {"a match that fills the area, then the end symbol",
       stream_tools::packItems({{0, 0, 'a'}, {0, 0, 'b'}, {7, 2, 0}}),
       text("ababababa"),
       {1, 1, 7, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Decoded d = unpackChecked(c.packed, c.expected.size());
    EXPECT_EQ(0, d.result);
    EXPECT_EQ(c.expected, d.output);
    if (c.steps.empty()) continue;
    std::vector<unsigned char> out(c.expected.size());
    codec::PayloadDecoder decoder(c.packed.data(), static_cast<std::uint32_t>(c.packed.size()), out.data(),
                                  static_cast<std::uint32_t>(out.size()));
    std::vector<int> steps;
    do {
      steps.push_back(decoder.step());
    } while (steps.back() > 0 && steps.size() <= c.steps.size());
    EXPECT_EQ(c.steps, steps);
  }
}

TEST(PayloadDecoderTest, DistanceOf32768ReachesTheFirstByteAndNoFurther) {
  std::vector<Item> items;
  std::mt19937 random(3);
  Bytes expected;
  for (int i = 0; i < 32768; ++i) {
    const unsigned char b = static_cast<unsigned char>(random());
    items.push_back({0, 0, b});
    expected.push_back(b);
  }
  items.push_back({258, 32768, 0});
  for (int i = 0; i < 258; ++i) expected.push_back(expected[i]);
  const Decoded d = unpackChecked(stream_tools::packItems(items), expected.size());
  EXPECT_EQ(0, d.result);
  EXPECT_EQ(expected, d.output);

  // Distance code 29 with extra 8,191 one byte too early.
  items.erase(items.begin());
  items.back() = {3, 32768, 0};
  const Decoded early = unpackChecked(stream_tools::packItems(items), expected.size());
  EXPECT_EQ(codec::kCorruptStream, early.result);
  EXPECT_EQ(32767u, early.output.size());
}

// Each case twice: as a stream of its own, decoded by the careful path, and
// behind 600 literals with room and padding to spare, so that the wide loop
// meets the fault (a stream cut short always ends on the careful path).
TEST(PayloadDecoderTest, CorruptStreams) {
  struct Case {
    const char* name;
    void (*write)(BitWriter&, std::uint32_t before);  // `before`: bytes out before the case's items
    std::size_t outputLength;
    std::size_t producedLength;  // of the case's items, before decoding stops
    bool overrun;
    bool roomMatters;  // the fault is the end of the area: no room to spare
  };
  const Case kCases[] = {
      {"symbol 286",
       [](BitWriter& w, std::uint32_t) {
         w.literal(1);
         w.put(198, 8);
       },
       8, 1, false, false},
      {"symbol 287",
       [](BitWriter& w, std::uint32_t) {
         w.literal(1);
         w.put(199, 8);
         w.end();
       },
       8, 1, false, false},
      {"distance code 30",
       [](BitWriter& w, std::uint32_t) {
         w.literal(1);
         w.put(1, 7);
         w.put(30, 5);
         w.end();
       },
       8, 1, false, false},
      {"distance code 31",
       [](BitWriter& w, std::uint32_t) {
         w.literal(1);
         w.put(1, 7);
         w.put(31, 5);
         w.put(0, 13);
         w.end();
       },
       8, 1, false, false},
      {"distance code 31 after a length whose code, extra bits and the code's first 4 bits fill 14 bits",
       [](BitWriter& w, std::uint32_t) {
         w.literal(1);
         w.put(20, 7);  // symbol 276: lengths 59 to 66
         w.put(7, 3);
         w.put(31, 5);
         w.end();
       },
       8, 1, false, false},
      {"distance one past the first byte",
       [](BitWriter& w, std::uint32_t before) {
         w.literal(1);
         w.match(3, before + 2);
         w.end();
       },
       8, 1, false, false},
      {"a literal past the area",
       [](BitWriter& w, std::uint32_t) {
         w.literal(1);
         w.literal(2);
         w.end();
       },
       1, 1, false, true},
      {"a match past the area",
       [](BitWriter& w, std::uint32_t) {
         w.literal(1);
         w.match(4, 1);
         w.end();
       },
       4, 1, false, true},
      {"a long match one byte past the area",
       [](BitWriter& w, std::uint32_t) {
         w.literal(1);
         w.match(258, 1);
         w.end();
       },
       258, 1, false, true},
      {"no end symbol",
       [](BitWriter& w, std::uint32_t) {
         w.literal(1);
         w.literal(2);
       },
       8, 2, true, false},
      {"cut inside a 9-bit code",
       [](BitWriter& w, std::uint32_t) {
         w.literal(1);
         w.put(0x1FF >> 1, 8);
       },
       8, 1, true, false},
      {"cut inside length extra bits",
       [](BitWriter& w, std::uint32_t) {
         w.literal(1);
         w.put(284 - 280 + 192, 8);
       },
       300, 1, true, false},
      {"cut inside the distance code",
       [](BitWriter& w, std::uint32_t) {
         w.literal(1);
         w.put(1, 7);
         w.put(0, 1);
       },
       8, 1, true, false},
      {"cut inside distance extra bits",
       [](BitWriter& w, std::uint32_t) {
         for (int i = 0; i < 5; ++i) w.literal(1);
         w.put(1, 7);
         w.put(29, 5);
       },
       300, 5, true, false},
  };
  for (const Case& c : kCases) {
    for (std::uint32_t before : {0u, 600u}) {
      SCOPED_TRACE(testing::Message() << c.name << ", after " << before << " bytes");
      BitWriter w;
      // Literals of both code lengths, alone and in pairs.
      for (std::uint32_t i = 0; i < before; ++i)
        w.literal(static_cast<unsigned char>(i % 5 == 4 ? 200 + i % 50 : 'a' + i % 7));
      c.write(w, before);
      std::size_t outputLength = before + c.outputLength;
      if (before > 0 && !c.overrun) {
        for (int i = 0; i < 64; ++i) w.put(0, 8);  // bytes to spare behind the fault
        if (!c.roomMatters) outputLength += 1000;
      }
      const Decoded d = unpackChecked(w.bytes(), outputLength);
      EXPECT_EQ(codec::kCorruptStream, d.result);
      EXPECT_EQ(before + c.producedLength, d.output.size());
      EXPECT_EQ(c.overrun, d.overrun);
    }
  }
}

// Every short distance and a spread of lengths, in the wide loop and on the
// careful path, with block copies and with exact copies at the end of the area.
TEST(PayloadDecoderTest, MatchCopiesAgreeWithTheReferenceEverywhere) {
  std::mt19937 random(11);
  const int kLengths[] = {3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 257, 258};
  // Up to 48, so that matches at 32 or more start at every place in a 16-byte block.
  for (std::uint32_t distance = 1; distance <= 48; ++distance) {
    for (int length : kLengths) {
      std::vector<Item> items;
      for (std::uint32_t i = 0; i < distance; ++i) items.push_back({0, 0, static_cast<unsigned char>(random())});
      items.push_back({length, distance, 0});
      for (int i = 0; i < 20; ++i) items.push_back({0, 0, '!'});  // input enough for the wide loop
      const Bytes packed = stream_tools::packItems(items);
      const std::size_t exact = distance + static_cast<std::size_t>(length) + 20;
      // The last two leave the wide loop the exact room it needs, and more.
      const std::size_t wideRoom = distance + static_cast<std::size_t>(codec::PayloadDecoder::kWideOutputRoom);
      for (std::size_t room : {exact, exact + 5, exact + 40, wideRoom, exact + 400}) {
        SCOPED_TRACE(testing::Message() << "distance " << distance << " length " << length << " room " << room);
        const Decoded d = unpackChecked(packed, room);
        ASSERT_EQ(0, d.result);
        ASSERT_EQ(exact, d.output.size());
      }
    }
  }
}

// The wide loop decodes a match and up to two literals behind it in one
// round, with a table for matches whose fields up to the first 4 bits of the
// distance code lie within 14 bits (up to length 66) and the rule for the
// others. Every kind of match, with none, one or two literals of either code
// length behind it, at every bit offset in the buffer, each after the longest
// round, which leaves the fewest bits in the buffer: a match of 31 bits and
// two 9-bit literals.
TEST(PayloadDecoderTest, RoundsOfAMatchAndTheLiteralsBehindIt) {
  const int kLengths[] = {3, 10, 11, 34, 35, 50, 51, 66, 67, 130, 257, 258};
  const std::uint32_t kDistances[] = {1, 2, 7, 16, 33, 4096, 16385, 24577, 32768};
  for (int phase = 0; phase < 8; ++phase) {
    SCOPED_TRACE(testing::Message() << phase << " 9-bit literals first");
    std::vector<Item> items;
    std::size_t produced = 0;
    for (int i = 0; i <= phase; ++i, ++produced) items.push_back({0, 0, 200});
    for (; produced < 32768; produced += 258) items.push_back({258, 1, 0});  // history for the farthest distance
    for (int length : kLengths) {
      for (std::uint32_t distance : kDistances) {
        for (int literalCount = 0; literalCount <= 2; ++literalCount) {
          for (unsigned char literal : {static_cast<unsigned char>('a'), static_cast<unsigned char>(200)}) {
            items.push_back({257, 32768, 0});
            items.push_back({0, 0, 200});
            items.push_back({0, 0, 200});
            produced += 257 + 2;
            items.push_back({length, distance, 0});
            produced += static_cast<std::size_t>(length);
            for (int i = 0; i < literalCount; ++i, ++produced) items.push_back({0, 0, literal});
          }
        }
      }
    }
    const Bytes packed = stream_tools::packItems(items);
    const Decoded d = unpackChecked(packed, produced);
    ASSERT_EQ(0, d.result);
    ASSERT_EQ(produced, d.output.size());
    ASSERT_EQ(packed.size(), d.consumedLength);
  }
}

// Random well-formed streams, then every prefix of one and random garbage:
// both decoders agree on all of them.
TEST(PayloadDecoderTest, AgreesWithTheReferenceOnRandomStreams) {
  std::mt19937 random(5);
  for (int round = 0; round < 200; ++round) {
    std::vector<Item> items;
    std::size_t produced = 0;
    const int itemCount = static_cast<int>(random() % 300);
    for (int i = 0; i < itemCount; ++i) {
      if (produced == 0 || random() % 3 == 0) {
        items.push_back({0, 0, static_cast<unsigned char>(random() % (round % 2 ? 4 : 256))});
        ++produced;
      } else {
        const std::uint32_t limit = static_cast<std::uint32_t>(std::min<std::size_t>(produced, 32768));
        const std::uint32_t distance =
            1 + static_cast<std::uint32_t>(random() % (random() % 2 ? std::min(limit, 20u) : limit));
        const int length = 3 + static_cast<int>(random() % (random() % 4 ? 20 : 256));
        items.push_back({length, distance, 0});
        produced += static_cast<std::size_t>(length);
      }
    }
    const Bytes packed = stream_tools::packItems(items);
    const Decoded d = unpackChecked(packed, produced + random() % 3);
    ASSERT_EQ(0, d.result);
    ASSERT_EQ(packed.size(), d.consumedLength);
    if (round < 20) {
      for (std::size_t cut = 0; cut < packed.size(); cut += 1 + packed.size() / 97) {
        unpackChecked(Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(cut)), produced);
      }
    }
  }
  for (int round = 0; round < 2000; ++round) {
    Bytes garbage(random() % 64);
    for (unsigned char& b : garbage) b = static_cast<unsigned char>(random());
    unpackChecked(garbage, random() % 2 ? 64 : 4096);
  }
}

}  // namespace
