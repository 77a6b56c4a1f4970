// The packed stream against a real inflater: the same items, moved between the
// packed stream and DEFLATE's fixed-code blocks, must give the same bytes on
// both sides.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/packer.h"
#include "codec/payload_decoder.h"
#include "tests/codec/reference_decoder.h"
#include "tests/codec/sample_inputs.h"
#include "tests/codec/stream_tools.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A name to show in SCOPED_TRACE, and the bytes that both directions of the round trip must
// reproduce.
struct Input {
  std::string name;
  Bytes bytes;
};

// Synthetic inputs, among them file-like ones.
std::vector<Input> inputs() {
  // A fixed seed, so every run checks the same inputs.
  std::mt19937 random(9);
  std::vector<Input> list;
  list.push_back({"empty", {}});
  list.push_back({"one byte", {0x99}});
  // One byte beyond 32,768, the farthest distance a match may reach back.
  list.push_back({"32769 equal bytes", Bytes(32769, 0x5A)});
  Bytes noise(70000);
  for (unsigned char& b : noise) b = static_cast<unsigned char>(random());
  list.push_back({"noise (stored blocks from zlib)", noise});
  Bytes text;
  const char* words[] = {"quorrin ", "patch ", "savegame ", "script ", "offset ", "\n", "1.11 "};
  while (text.size() < 400000) {
    const char* w = words[random() % 7];
    text.insert(text.end(), w, w + std::char_traits<char>::length(w));
  }
  list.push_back({"400 KB of words (many blocks from zlib)", text});
  list.push_back({"configuration text", sample_inputs::textLike(random, 60000)});
  list.push_back({"binary records", sample_inputs::binaryLike(random, 120000)});
  list.push_back({"repeated stubs", sample_inputs::repeatedStubs(random, 50000)});
  return list;
}

// The output has 64 bytes to spare, so an overlong result shows up as a size mismatch instead of
// being cut off at exactly the expected length. A windowBits of -15 means raw DEFLATE with no zlib
// header.
Bytes inflateRaw(const Bytes& deflated, std::size_t expectedLength, int* status) {
  Bytes out(expectedLength + 64);
  z_stream z{};
  EXPECT_EQ(Z_OK, inflateInit2(&z, -15));
  z.next_in = const_cast<unsigned char*>(deflated.data());
  z.avail_in = static_cast<uInt>(deflated.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  *status = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

Bytes deflateFixed(const Bytes& input) {
  z_stream z{};
  // Z_FIXED keeps zlib from writing dynamic blocks, which DeflateItemReader refuses; stored blocks
  // may still appear for input that does not compress. windowBits -15 again gives a raw stream.
  EXPECT_EQ(Z_OK, deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_FIXED));
  // deflateBound plus spare room lets a single deflate call with Z_FINISH finish the whole stream,
  // so Z_STREAM_END is expected.
  Bytes out(deflateBound(&z, static_cast<uLong>(input.size())) + 64);
  z.next_in = const_cast<unsigned char*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(ZlibConformanceTest, PackedStreamAsOneFixedBlockInflatesWithZlib) {
  for (const Input& in : inputs()) {
    for (codec::PackMode mode : {codec::PackMode::kFast, codec::PackMode::kOptimal}) {
      SCOPED_TRACE(in.name + (mode == codec::PackMode::kFast ? " fast" : " optimal"));
      const Bytes packed = codec::packStream(in.bytes.data(), in.bytes.size(), mode);
      // The reference decoder turns the packed stream into items, which are then rewritten as one
      // fixed-code DEFLATE block. zlib's inflater then checks that every length, distance and
      // literal our packer emits is valid DEFLATE.
      const reference::Unpacked items = reference::unpack(packed.data(), packed.size(), in.bytes.size());
      ASSERT_FALSE(items.corrupt);
      int status = 0;
      const Bytes inflated = inflateRaw(stream_tools::deflateFixedBlock(items.items), in.bytes.size(), &status);
      EXPECT_EQ(Z_STREAM_END, status);
      EXPECT_TRUE(inflated == in.bytes);
    }
  }
}

TEST(ZlibConformanceTest, ZlibFixedStreamReexpressedUnpacksWithOurDecoder) {
  for (const Input& in : inputs()) {
    SCOPED_TRACE(in.name);
    const Bytes deflated = deflateFixed(in.bytes);
    std::vector<reference::Item> items;
    stream_tools::DeflateItemReader reader(deflated.data(), deflated.size());
    ASSERT_TRUE(reader.read(&items));
    // Items from zlib's blocks, stored bytes included as literals, written again as a packed
    // stream.
    const Bytes packed = stream_tools::packItems(items);
    Bytes out(in.bytes.size() + 1);
    codec::PayloadDecoder decoder(packed.data(), static_cast<std::uint32_t>(packed.size()), out.data(),
                                  static_cast<std::uint32_t>(in.bytes.size()));
    int step;
    do {
      step = decoder.step();
    } while (step > 0);
    EXPECT_EQ(0, step);
    ASSERT_EQ(static_cast<std::int32_t>(in.bytes.size()), decoder.outputCount);
    EXPECT_TRUE(std::equal(in.bytes.begin(), in.bytes.end(), out.begin()));
  }
}

// The item reader itself, on a block written by hand: literal 'a', then a
// match of length 4 at distance 1, in DEFLATE's bit order.
TEST(ZlibConformanceTest, ItemReaderReadsAHandWrittenBlock) {
  stream_tools::DeflateBitWriter w;
  w.put(1, 1);              // BFINAL
  w.put(1, 2);              // fixed codes
  // In the fixed code, literals 0 to 143 take 8-bit codes starting at 48.
  w.putCode(48 + 'a', 8);   // literal 'a'
  // Symbol 257 + 1 stands for length 4, which has no extra bits, so no put() follows.
  w.putCode(258 - 256, 7);  // length symbol 258: length 4
  w.putCode(0, 5);          // distance code 0: distance 1
  w.putCode(0, 7);          // end of block
  int status = 0;
  // After the literal, the match copies its previous byte four times, giving five 'a' bytes.
  EXPECT_EQ(Bytes(5, 'a'), inflateRaw(w.bytes(), 5, &status));
  EXPECT_EQ(Z_STREAM_END, status);
  std::vector<reference::Item> items;
  stream_tools::DeflateItemReader reader(w.bytes().data(), w.bytes().size());
  ASSERT_TRUE(reader.read(&items));
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ(4, items[1].length);
  EXPECT_EQ(1u, items[1].distance);
}

}  // namespace
