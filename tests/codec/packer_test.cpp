#include "codec/packer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/payload_decoder.h"
#include "tests/codec/reference_decoder.h"
#include "tests/codec/sample_inputs.h"
#include "tests/codec/stream_tools.h"

namespace {

using Bytes = std::vector<unsigned char>;
using codec::PackMode;

// Exact bits of one item in the packed stream.
std::uint64_t itemBitCount(const reference::Item& item) {
  stream_tools::BitWriter w;
  if (item.length == 0) {
    w.literal(item.literal);
  } else {
    w.match(item.length, item.distance);
  }
  return w.bitCount();
}

struct Unpacked {
  std::vector<reference::Item> items;
  std::uint64_t bitCount = 0;  // items and end symbol, without the fill
};

// Unpacks with both decoders, checks the round trip and that the stream is
// exactly its items, the end symbol and zero fill; returns the items.
Unpacked checkRoundTrip(const Bytes& input, const Bytes& packed) {
  Unpacked result;
  const reference::Unpacked plain = reference::unpack(packed.data(), packed.size(), input.size());
  EXPECT_FALSE(plain.corrupt);
  EXPECT_TRUE(plain.output == input);
  EXPECT_EQ(packed.size(), plain.consumedLength);
  EXPECT_TRUE(stream_tools::packItems(plain.items) == packed) << "not the canonical coding of its items";

  Bytes out(input.size() + 1);
  codec::PayloadDecoder decoder(packed.data(), static_cast<std::uint32_t>(packed.size()), out.data(),
                                static_cast<std::uint32_t>(input.size()));
  int step;
  do {
    step = decoder.step();
  } while (step > 0);
  EXPECT_EQ(0, step);
  EXPECT_EQ(static_cast<std::int32_t>(input.size()), decoder.outputCount);
  EXPECT_TRUE(std::equal(input.begin(), input.end(), out.begin()));
  // The end symbol lies in the last packed byte, where the reader stops.
  EXPECT_EQ(packed.data() + packed.size() - 1, decoder.reader.input);

  result.items = plain.items;
  result.bitCount = 7;
  for (const reference::Item& item : plain.items) result.bitCount += itemBitCount(item);
  return result;
}

// The fewest bits any parse can take: a shortest path over every literal and
// every (length, distance) at every position, found by trying them all.
std::uint64_t bruteForceBitCount(const Bytes& input) {
  const std::size_t n = input.size();
  std::vector<std::uint64_t> best(n + 1, UINT64_MAX);
  best[0] = 0;
  for (std::size_t i = 0; i < n; ++i) {
    best[i + 1] = std::min(best[i + 1], best[i] + (input[i] < 144 ? 8 : 9));
    for (std::size_t distance = 1; distance <= std::min<std::size_t>(i, 32768); ++distance) {
      std::size_t common = 0;
      while (i + common < n && common < 258 && input[i + common] == input[i + common - distance]) ++common;
      for (std::size_t length = 3; length <= common; ++length) {
        const reference::Item item = {static_cast<int>(length), static_cast<std::uint32_t>(distance), 0};
        best[i + length] = std::min(best[i + length], best[i] + itemBitCount(item));
      }
    }
  }
  return best[n] + 7;
}

Bytes randomBytes(std::mt19937& random, std::size_t length, int alphabet) {
  Bytes b(length);
  for (unsigned char& c : b) c = static_cast<unsigned char>(random() % static_cast<unsigned>(alphabet));
  return b;
}

// Random text with repeats: pieces copied from earlier at random distances.
Bytes repetitive(std::mt19937& random, std::size_t length) {
  Bytes b = randomBytes(random, std::min<std::size_t>(length, 8), 256);
  while (b.size() < length) {
    if (random() % 3 == 0) {
      b.push_back(static_cast<unsigned char>(random() % 4 == 0 ? random() : 'a' + random() % 3));
    } else {
      const std::size_t from = b.size() - 1 - random() % b.size();
      const std::size_t count = 1 + random() % 12;
      for (std::size_t k = 0; k < count && b.size() < length; ++k) b.push_back(b[from + k]);
    }
  }
  return b;
}

TEST(PackerTest, EdgeInputsRoundTrip) {
  std::mt19937 random(1);
  struct Case {
    std::string name;
    Bytes input;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"one byte", {0x42}},
      {"one high byte", {0xF0}},
      {"two equal bytes", {7, 7}},
      {"32768 equal bytes", Bytes(32768, 0xAA)},
      {"32769 equal bytes", Bytes(32769, 0x00)},
      {"random", randomBytes(random, 5000, 256)},
      {"repetitive", repetitive(random, 20000)},
      {"every byte value", {}},
  };
  for (int i = 0; i < 256; ++i) cases.back().input.push_back(static_cast<unsigned char>(i));
  for (const Case& c : cases) {
    for (PackMode mode : {PackMode::kFast, PackMode::kOptimal}) {
      SCOPED_TRACE(c.name + (mode == PackMode::kFast ? " fast" : " optimal"));
      checkRoundTrip(c.input, codec::packStream(c.input.data(), c.input.size(), mode));
    }
  }
  const Bytes empty = codec::packStream(nullptr, 0, PackMode::kOptimal);
  EXPECT_EQ(Bytes{0x00}, empty);  // the end symbol and one fill bit
}

TEST(PackerTest, UsesTheWholeWindowAndTheLongestLengthAtTheEnd) {
  std::mt19937 random(2);
  // A block repeated exactly 32,768 bytes later, with nothing nearer to match.
  Bytes input = randomBytes(random, 32768, 256);
  const Bytes head(input.begin(), input.begin() + 600);
  input.insert(input.end(), head.begin(), head.end());
  for (PackMode mode : {PackMode::kFast, PackMode::kOptimal}) {
    const Unpacked u = checkRoundTrip(input, codec::packStream(input.data(), input.size(), mode));
    EXPECT_TRUE(std::any_of(u.items.begin(), u.items.end(),
                            [](const reference::Item& item) { return item.distance == 32768; }));
  }

  // Input that ends with a 258-byte repeat: the last item is that match.
  Bytes tail = randomBytes(random, 300, 256);
  const Bytes again(tail.begin() + 10, tail.begin() + 268);
  tail.insert(tail.end(), again.begin(), again.end());
  for (PackMode mode : {PackMode::kFast, PackMode::kOptimal}) {
    const Unpacked u = checkRoundTrip(tail, codec::packStream(tail.data(), tail.size(), mode));
    ASSERT_FALSE(u.items.empty());
    EXPECT_EQ(258, u.items.back().length);
    EXPECT_EQ(290u, u.items.back().distance);
  }
}

// The optimal parse against every possible parse, on inputs small enough to
// try them all: random, from tiny alphabets, and repetitive.
TEST(PackerTest, OptimalModeFindsTheTrueMinimum) {
  std::mt19937 random(3);
  std::vector<Bytes> inputs;
  for (int round = 0; round < 120; ++round) {
    const std::size_t length = 1 + random() % 400;
    switch (round % 4) {
      case 0: inputs.push_back(randomBytes(random, length, 256)); break;
      case 1: inputs.push_back(randomBytes(random, length, 2 + round % 5)); break;
      case 2: inputs.push_back(repetitive(random, length)); break;
      default: {
        // Runs of one byte broken by a few others: long matches at distance 1
        // next to cheaper or longer ones further back.
        Bytes b;
        while (b.size() < length)
          b.insert(b.end(), 1 + random() % 40, static_cast<unsigned char>(random() % 3 ? 0 : 200));
        inputs.push_back(b);
      }
    }
  }
  std::uint64_t optimalTotal = 0;
  std::uint64_t fastTotal = 0;
  for (const Bytes& input : inputs) {
    const std::uint64_t optimal =
        checkRoundTrip(input, codec::packStream(input.data(), input.size(), PackMode::kOptimal)).bitCount;
    ASSERT_EQ(bruteForceBitCount(input), optimal) << "input of " << input.size() << " bytes";
    const std::uint64_t fast =
        checkRoundTrip(input, codec::packStream(input.data(), input.size(), PackMode::kFast)).bitCount;
    EXPECT_LE(optimal, fast);
    optimalTotal += optimal;
    fastTotal += fast;
  }
  EXPECT_LT(optimalTotal, fastTotal);  // the search is not vacuous
}

TEST(PackerTest, LongInputsAcrossChunkBordersRoundTrip) {
  std::mt19937 random(4);
  Bytes input = repetitive(random, codec::kOptimalChunkLength + 70000);
  std::vector<std::size_t> reported;
  const Bytes packed =
      codec::packStream(input.data(), input.size(), PackMode::kOptimal, [&](std::size_t done, std::size_t total) {
        EXPECT_EQ(input.size(), total);
        reported.push_back(done);
      });
  checkRoundTrip(input, packed);
  ASSERT_FALSE(reported.empty());
  EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
  EXPECT_EQ(input.size(), reported.back());
}

TEST(PackerTest, FileLikeInputsRoundTripAndOptimalIsSmallest) {
  std::mt19937 random(6);
  const struct {
    const char* name;
    Bytes input;
  } kInputs[] = {
      {"text", sample_inputs::textLike(random, 150000)},
      {"binary", sample_inputs::binaryLike(random, 250000)},
      {"repeated stubs", sample_inputs::repeatedStubs(random, 100000)},
      {"a small text", sample_inputs::textLike(random, 2400)},
  };
  for (const auto& c : kInputs) {
    SCOPED_TRACE(c.name);
    const Bytes optimal = codec::packStream(c.input.data(), c.input.size(), PackMode::kOptimal);
    const Bytes fast = codec::packStream(c.input.data(), c.input.size(), PackMode::kFast);
    const Unpacked optimalItems = checkRoundTrip(c.input, optimal);
    const std::uint64_t fastBits = checkRoundTrip(c.input, fast).bitCount;
    EXPECT_LE(optimalItems.bitCount, fastBits);
    EXPECT_LT(optimal.size(), c.input.size() * 3 / 4);
  }
}

// Tables kept from one input to the next must not change a stream: stale
// roots or links of the previous input, or tables grown between inputs. The
// code compiled for any processor gives the same streams as the fastest the
// processor runs.
TEST(PackerTest, ScratchKeptAcrossInputsAndEveryProcessorGiveTheSameStreams) {
  std::mt19937 random(7);
  const struct {
    const char* name;
    Bytes input;
  } kInputs[] = {
      {"a small text", sample_inputs::textLike(random, 2400)},
      {"binary", sample_inputs::binaryLike(random, 250000)},
      {"empty", {}},
      {"repeated stubs", sample_inputs::repeatedStubs(random, 100000)},
      {"the small text again", sample_inputs::textLike(random, 2400)},
      {"longer than a chunk", repetitive(random, codec::kOptimalChunkLength + 5000)},
      {"equal bytes", Bytes(40000, 0x55)},
  };
  codec::PackScratch grown;  // sized for nothing: grows with the inputs
  codec::PackScratch sized(codec::kOptimalChunkLength + 5000);
  codec::PackScratch plain(0, true);
  for (const auto& c : kInputs) {
    SCOPED_TRACE(c.name);
    const Bytes alone = codec::packStream(c.input.data(), c.input.size(), PackMode::kOptimal);
    checkRoundTrip(c.input, alone);
    EXPECT_TRUE(alone == codec::packStream(c.input.data(), c.input.size(), PackMode::kOptimal, {}, &grown));
    EXPECT_TRUE(alone == codec::packStream(c.input.data(), c.input.size(), PackMode::kOptimal, {}, &sized));
    EXPECT_TRUE(alone == codec::packStream(c.input.data(), c.input.size(), PackMode::kOptimal, {}, &plain));
  }
}

}  // namespace
