// The payload's sum must be the one every tool computes: checked against
// zlib's crc32 over inputs of every length class and split points.
#include "common/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

namespace {

// `length` bytes of a fixed pseudo-random sequence.
std::vector<unsigned char> sample(std::size_t length, std::uint32_t seed) {
  std::vector<unsigned char> bytes(length);
  for (auto& byte : bytes) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<unsigned char>(seed >> 16);
  }
  return bytes;
}

TEST(Crc32Test, MatchesZlib) {
  const std::vector<unsigned char> bytes = sample(70000, 12345);
  EXPECT_EQ(0u, common::crc32(0, nullptr, 0));
  EXPECT_EQ(0xCBF43926u, common::crc32(0, reinterpret_cast<const unsigned char*>("123456789"), 9));
  for (std::size_t length : {1u, 2u, 3u, 7u, 8u, 9u, 15u, 17u, 255u, 256u, 4096u, 65537u, 70000u}) {
    SCOPED_TRACE(length);
    const auto expected = static_cast<std::uint32_t>(::crc32(0, bytes.data(), static_cast<uInt>(length)));
    EXPECT_EQ(expected, common::crc32(0, bytes.data(), length));
    // Summed in two pieces, as the stage sums the payload chunk by chunk.
    for (std::size_t split : {std::size_t{0}, length / 3, length}) {
      EXPECT_EQ(expected, common::crc32(common::crc32(0, bytes.data(), split), bytes.data() + split, length - split));
    }
  }
  std::vector<unsigned char> zeros(1000, 0);
  EXPECT_EQ(static_cast<std::uint32_t>(::crc32(0, zeros.data(), 1000)), common::crc32(0, zeros.data(), 1000));
}

// The path that folds 64 bytes a step and the tables agree at every length
// around its block and lane sizes, every alignment, and every start value.
TEST(Crc32Test, FoldingAgreesWithTheTables) {
  const std::vector<unsigned char> bytes = sample(1200, 777);
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t length = 0; length + offset <= 1100; length += (length < 200 ? 1 : 37)) {
      for (std::uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
        ASSERT_EQ(common::crc32WithTables(start, bytes.data() + offset, length),
                  common::crc32(start, bytes.data() + offset, length))
            << "offset " << offset << ", length " << length << ", start " << start;
      }
    }
  }
}

}  // namespace
