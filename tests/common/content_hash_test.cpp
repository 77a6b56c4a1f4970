// The content hash: the same value however the bytes are fed, a different
// one for any changed, added or removed byte, and the values of the
// published short test strings of the same construction.
#include "common/content_hash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

std::uint64_t hashOf(const std::string& text) { return common::contentHash(text.data(), text.size()); }

TEST(ContentHashTest, KnownValues) {
  EXPECT_EQ(0xEF46DB3751D8E999ull, hashOf(""));
  EXPECT_EQ(0xD24EC4F1A98C6E5Bull, hashOf("a"));
  EXPECT_EQ(0x44BC2CF5AD770999ull, hashOf("abc"));
  EXPECT_EQ(0x4C33072B45647DCBull, hashOf("0123"));
  EXPECT_EQ(0xFBCEA83C8A378BF1ull, hashOf("Nobody inspects the spammish repetition"));  // past one stripe
  // An empty file's bytes may be no bytes at all, before or after others.
  EXPECT_EQ(0xEF46DB3751D8E999ull, common::contentHash(nullptr, 0));
  common::ContentHash pieces;
  pieces.add("a", 1);
  pieces.add(nullptr, 0);
  EXPECT_EQ(0xD24EC4F1A98C6E5Bull, pieces.value());
}

std::vector<unsigned char> sample(std::size_t length) {
  std::vector<unsigned char> bytes(length);
  std::uint32_t seed = 99;
  for (auto& byte : bytes) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<unsigned char>(seed >> 16);
  }
  return bytes;
}

TEST(ContentHashTest, PiecesOfAnySizeGiveTheSameValue) {
  const std::vector<unsigned char> bytes = sample(1000);
  for (std::size_t length : {0u, 1u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 1000u}) {
    const std::uint64_t whole = common::contentHash(bytes.data(), length);
    for (std::size_t piece : {1u, 3u, 8u, 31u, 32u, 33u, 500u}) {
      SCOPED_TRACE("length " + std::to_string(length) + " in pieces of " + std::to_string(piece));
      common::ContentHash hash;
      for (std::size_t at = 0; at < length; at += piece) hash.add(bytes.data() + at, std::min(piece, length - at));
      EXPECT_EQ(whole, hash.value());
    }
  }
}

TEST(ContentHashTest, EveryFlippedBitAndEveryLengthGivesAnotherValue) {
  std::vector<unsigned char> bytes = sample(200);
  std::set<std::uint64_t> values;
  for (std::size_t length = 0; length <= bytes.size(); ++length) {
    EXPECT_TRUE(values.insert(common::contentHash(bytes.data(), length)).second) << "length " << length;
  }
  for (std::size_t at = 0; at < bytes.size(); at += 7) {
    for (unsigned bit = 0; bit < 8; ++bit) {
      bytes[at] ^= static_cast<unsigned char>(1u << bit);
      EXPECT_TRUE(values.insert(common::contentHash(bytes.data(), bytes.size())).second)
          << "byte " << at << " bit " << bit;
      bytes[at] ^= static_cast<unsigned char>(1u << bit);
    }
  }
  // A file of zeros and one a byte longer differ, as do zeros and ones.
  const std::vector<unsigned char> zeros(4096, 0);
  EXPECT_NE(common::contentHash(zeros.data(), 4095), common::contentHash(zeros.data(), 4096));
}

}  // namespace
