// Four lanes of multiply-rotate rounds over 32-byte stripes, merged and
// finished with the tail and an avalanche: fast enough to hash a large file
// while it is read or written, with every input bit reaching every output
// bit. The constants are odd 64-bit numbers with bits spread evenly.
#include "common/content_hash.h"

#include <cstring>

namespace common {

namespace {

constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ull;
constexpr std::uint64_t kPrime4 = 0x85EBCA77C2B2AE63ull;
constexpr std::uint64_t kPrime5 = 0x27D4EB2F165667C5ull;

std::uint64_t rotateLeft(std::uint64_t value, unsigned count) { return (value << count) | (value >> (64 - count)); }

std::uint64_t load64(const unsigned char* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

std::uint32_t load32(const unsigned char* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

std::uint64_t round(std::uint64_t lane, std::uint64_t input) {
  lane += input * kPrime2;
  return rotateLeft(lane, 31) * kPrime1;
}

std::uint64_t merge(std::uint64_t hash, std::uint64_t lane) {
  hash ^= round(0, lane);
  return hash * kPrime1 + kPrime4;
}

}  // namespace

ContentHash::ContentHash()
    : lanes{kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1}, pending{}, pendingLength(0), totalLength(0) {}

void ContentHash::add(const void* data, std::size_t length) {
  // An empty piece may come without any bytes to point at (an empty file's).
  if (length == 0) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  totalLength += length;
  if (pendingLength > 0) {
    const std::size_t taken = length < kStripe - pendingLength ? length : kStripe - pendingLength;
    std::memcpy(pending + pendingLength, bytes, taken);
    pendingLength += taken;
    bytes += taken;
    length -= taken;
    if (pendingLength < kStripe) return;
    for (int i = 0; i < 4; ++i) lanes[i] = round(lanes[i], load64(pending + 8 * i));
    pendingLength = 0;
  }
  for (; length >= kStripe; bytes += kStripe, length -= kStripe) {
    for (int i = 0; i < 4; ++i) lanes[i] = round(lanes[i], load64(bytes + 8 * i));
  }
  std::memcpy(pending, bytes, length);
  pendingLength = length;
}

std::uint64_t ContentHash::value() const {
  std::uint64_t hash;
  if (totalLength >= kStripe) {
    hash = rotateLeft(lanes[0], 1) + rotateLeft(lanes[1], 7) + rotateLeft(lanes[2], 12) + rotateLeft(lanes[3], 18);
    for (const std::uint64_t lane : lanes) hash = merge(hash, lane);
  } else {
    hash = lanes[2] + kPrime5;
  }
  hash += totalLength;
  const unsigned char* at = pending;
  std::size_t left = pendingLength;
  for (; left >= 8; at += 8, left -= 8) hash = rotateLeft(hash ^ round(0, load64(at)), 27) * kPrime1 + kPrime4;
  if (left >= 4) {
    hash = rotateLeft(hash ^ (load32(at) * kPrime1), 23) * kPrime2 + kPrime3;
    at += 4;
    left -= 4;
  }
  for (; left > 0; ++at, --left) hash = rotateLeft(hash ^ (*at * kPrime5), 11) * kPrime1;
  hash ^= hash >> 33;
  hash *= kPrime2;
  hash ^= hash >> 29;
  hash *= kPrime3;
  hash ^= hash >> 32;
  return hash;
}

std::uint64_t contentHash(const void* bytes, std::size_t length) {
  ContentHash hash;
  hash.add(bytes, length);
  return hash.value();
}

}  // namespace common
