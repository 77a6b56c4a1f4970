// The windowed decoder against the whole-buffer decoder and the plain
// reference: the same verdict, the same output and the same packed bytes
// consumed, wherever the edges of its input pieces and output windows fall.
#include "codec/windowed_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "codec/packer.h"
#include "tests/codec/reference_decoder.h"
#include "tests/codec/sample_inputs.h"
#include "tests/codec/stream_tools.h"

namespace {

using Bytes = std::vector<unsigned char>;
using codec::WindowedDecoder;
using reference::Item;

struct Decoded {
  int result = 0;
  Bytes output;
  std::uint64_t consumedLength = 0;
};

// Both buffers on the heap at their exact sizes, for the address sanitizer.
// Each piece handed over holds at most `pieceLimit` bytes, so that a piece may
// also end short of what the decoder asked for.
Decoded unpackWindowed(const Bytes& packed, std::uint32_t outputLength, std::size_t inputCapacity,
                       std::size_t windowCapacity, std::size_t pieceLimit = SIZE_MAX) {
  std::unique_ptr<unsigned char[]> input(new unsigned char[inputCapacity]);
  std::unique_ptr<unsigned char[]> window(new unsigned char[windowCapacity]);
  WindowedDecoder decoder(input.get(), inputCapacity, window.get(), windowCapacity,
                          static_cast<std::uint32_t>(packed.size()), outputLength);
  Decoded d;
  std::size_t fed = 0;
  for (;;) {
    d.result = decoder.run();
    if (d.result == WindowedDecoder::kWantInput) {
      const std::size_t wanted = std::min(decoder.inputWanted(), pieceLimit);
      EXPECT_GT(wanted, 0u);
      EXPECT_LE(fed + wanted, packed.size());
      if (wanted == 0 || fed + wanted > packed.size()) break;
      std::copy(packed.begin() + static_cast<std::ptrdiff_t>(fed),
                packed.begin() + static_cast<std::ptrdiff_t>(fed + wanted), decoder.inputSpace());
      fed += wanted;
      decoder.inputAdded(wanted);
    } else if (d.result == WindowedDecoder::kOutputReady) {
      EXPECT_GT(decoder.readyLength(), 0u);
      d.output.insert(d.output.end(), decoder.ready(), decoder.ready() + decoder.readyLength());
      decoder.readyTaken();
    } else {
      if (d.result == 0) d.output.insert(d.output.end(), decoder.ready(), decoder.ready() + decoder.readyLength());
      break;
    }
  }
  if (d.result == 0) {
    EXPECT_EQ(d.output.size(), decoder.outputCount());
  }
  d.consumedLength = decoder.packedConsumed();
  return d;
}

Decoded unpackWhole(const Bytes& packed, std::uint32_t outputLength) {
  std::unique_ptr<unsigned char[]> in(new unsigned char[packed.size() + 1]);
  std::copy(packed.begin(), packed.end(), in.get());
  std::unique_ptr<unsigned char[]> out(new unsigned char[outputLength + 1]);
  codec::PayloadDecoder decoder(in.get(), static_cast<std::uint32_t>(packed.size()), out.get(), outputLength);
  Decoded d;
  d.result = codec::unpackStream(decoder);
  d.output.assign(out.get(), out.get() + decoder.outputCount);
  d.consumedLength =
      static_cast<std::uint64_t>(decoder.reader.input - in.get()) + (decoder.reader.bitsLeft == 8 ? 0 : 1);
  return d;
}

// The windowed verdict is the whole decoder's; a whole stream gives the same
// bytes and ends on the same packed byte. (A corrupt stream's output is not
// compared: the windowed decoder may stop before an edge that the whole one
// passes.)
void expectSame(const Decoded& whole, const Decoded& windowed) {
  ASSERT_EQ(whole.result, windowed.result);
  if (whole.result == 0) {
    ASSERT_EQ(whole.output, windowed.output);
    ASSERT_EQ(whole.consumedLength, windowed.consumedLength);
  }
}

struct Sample {
  const char* name;
  Bytes content;
  Bytes packed;
};

std::vector<Sample> samples() {
  std::mt19937 random(23);
  std::vector<Sample> all;
  auto add = [&](const char* name, Bytes content) {
    Bytes packed = codec::packStream(content.data(), content.size(), codec::PackMode::kFast);
    all.push_back({name, std::move(content), std::move(packed)});
  };
  add("text", sample_inputs::textLike(random, 150000));
  add("archive", sample_inputs::repeatedStubs(random, 150000));
  add("run", Bytes(100000, 'x'));
  // Matches at the farthest distance, each reaching back across the window
  // edge before it.
  std::vector<Item> items;
  for (int i = 0; i < 32768; ++i) items.push_back({0, 0, static_cast<unsigned char>(random())});
  std::size_t produced = 32768;
  while (produced < 140000) {
    items.push_back({258, 32768, 0});
    items.push_back({0, 0, static_cast<unsigned char>(random())});
    produced += 259;
  }
  const reference::Unpacked far =
      reference::unpack(stream_tools::packItems(items).data(), stream_tools::packItems(items).size(), produced);
  all.push_back({"distance 32768", far.output, stream_tools::packItems(items)});
  return all;
}

TEST(WindowedDecoderTest, EveryWindowEdge) {
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.name);
    const auto length = static_cast<std::uint32_t>(s.content.size());
    const Decoded whole = unpackWhole(s.packed, length);
    ASSERT_EQ(0, whole.result);
    ASSERT_EQ(s.content, whole.output);
    // Each window ends a byte further on than with the one before, through
    // the whole length of the longest item and its copy overshoot.
    for (std::size_t extra = 0; extra <= codec::PayloadDecoder::kWideOutputRoom + 2; ++extra) {
      SCOPED_TRACE(testing::Message() << "window " << WindowedDecoder::kSmallestWindow + extra);
      expectSame(whole, unpackWindowed(s.packed, length, 4096, WindowedDecoder::kSmallestWindow + extra));
    }
  }
}

TEST(WindowedDecoderTest, EveryPieceEdge) {
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.name);
    const auto length = static_cast<std::uint32_t>(s.content.size());
    const Decoded whole = unpackWhole(s.packed, length);
    for (std::size_t capacity = WindowedDecoder::kSmallestInput; capacity < WindowedDecoder::kSmallestInput + 40;
         ++capacity) {
      SCOPED_TRACE(testing::Message() << "piece " << capacity);
      expectSame(whole, unpackWindowed(s.packed, length, capacity, 40000 + capacity * 7));
    }
    // Pieces shorter than asked for, down to a byte at a time.
    for (std::size_t limit : {1, 2, 3, 5, 7, 8, 9, 13}) {
      SCOPED_TRACE(testing::Message() << "pieces of at most " << limit);
      expectSame(whole, unpackWindowed(s.packed, length, 64, WindowedDecoder::kSmallestWindow + 100, limit));
    }
  }
}

// A stream cut short, a length that is one byte off either way, and a match
// that reaches before the first byte: refused as the whole decoder refuses
// them, wherever a piece or a window ends.
TEST(WindowedDecoderTest, CorruptStreamsAtEveryEdge) {
  const std::vector<Sample> all = samples();
  const Sample& s = all[0];
  const auto length = static_cast<std::uint32_t>(s.content.size());
  for (std::uint32_t claimed : {length - 1, length + 1, length - 40000, length + 40000}) {
    const Decoded whole = unpackWhole(s.packed, claimed);
    for (std::size_t extra : {0, 1, 100, 289}) {
      const Decoded windowed = unpackWindowed(s.packed, claimed, 50, WindowedDecoder::kSmallestWindow + extra);
      expectSame(whole, windowed);
      EXPECT_TRUE(windowed.result != 0 || windowed.output.size() != claimed) << claimed;
    }
  }
  for (std::size_t cut = 0; cut < s.packed.size(); cut += 1 + s.packed.size() / 301) {
    const Bytes shortened(s.packed.begin(), s.packed.begin() + static_cast<std::ptrdiff_t>(cut));
    const Decoded whole = unpackWhole(shortened, length);
    ASSERT_EQ(codec::kCorruptStream, whole.result);
    for (std::size_t piece : {32, 33, 39, 4096}) {
      SCOPED_TRACE(testing::Message() << "cut at " << cut << ", pieces of " << piece);
      expectSame(whole, unpackWindowed(shortened, length, piece, WindowedDecoder::kSmallestWindow + cut % 300));
    }
  }
  // 40,000 literals, then a match at distance 32,768 (sound) and one at a
  // distance past every byte so far (corrupt only while fewer lie behind).
  std::vector<Item> items;
  for (int i = 0; i < 40000; ++i) items.push_back({0, 0, static_cast<unsigned char>(i * 7)});
  items.push_back({3, 32768, 0});
  const Bytes sound = stream_tools::packItems(items);
  expectSame(unpackWhole(sound, 40003), unpackWindowed(sound, 40003, 40, WindowedDecoder::kSmallestWindow));
  EXPECT_EQ(0, unpackWindowed(sound, 40003, 40, WindowedDecoder::kSmallestWindow).result);
  std::vector<Item> early(items.begin(), items.begin() + 100);
  early.push_back({3, 101, 0});
  const Bytes corrupt = stream_tools::packItems(early);
  EXPECT_EQ(codec::kCorruptStream, unpackWindowed(corrupt, 103, 32, WindowedDecoder::kSmallestWindow).result);
}

// Random streams and random bytes, each against the plain reference as well.
TEST(WindowedDecoderTest, AgreesWithTheReferenceOnRandomStreams) {
  std::mt19937 random(31);
  for (int round = 0; round < 300; ++round) {
    Bytes packed;
    std::uint32_t length = 0;
    if (round % 2 == 0) {
      std::vector<Item> items;
      std::size_t produced = 0;
      for (int i = static_cast<int>(random() % 2000); i > 0; --i) {
        if (produced == 0 || random() % 3 == 0) {
          items.push_back({0, 0, static_cast<unsigned char>(random())});
          ++produced;
        } else {
          const auto limit = static_cast<std::uint32_t>(std::min<std::size_t>(produced, 32768));
          items.push_back({3 + static_cast<int>(random() % 256), 1 + static_cast<std::uint32_t>(random() % limit), 0});
          produced += static_cast<std::size_t>(items.back().length);
        }
      }
      packed = stream_tools::packItems(items);
      length = static_cast<std::uint32_t>(produced + random() % 2);
    } else {
      packed.resize(random() % 300);
      for (unsigned char& b : packed) b = static_cast<unsigned char>(random());
      length = static_cast<std::uint32_t>(random() % 70000);
    }
    const reference::Unpacked plain = reference::unpack(packed.data(), packed.size(), length);
    const Decoded windowed = unpackWindowed(packed, length, 32 + random() % 64,
                                            WindowedDecoder::kSmallestWindow + random() % 1000, 1 + random() % 100);
    ASSERT_EQ(plain.corrupt, windowed.result == codec::kCorruptStream) << round;
    if (!plain.corrupt) {
      ASSERT_EQ(plain.output, windowed.output) << round;
      ASSERT_EQ(plain.consumedLength, windowed.consumedLength) << round;
    }
  }
}

}  // namespace
