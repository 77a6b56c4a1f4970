// Eight bytes a step through eight tables: the payload is summed before the
// first file is touched, and a table lookup per byte would make that pass as
// slow as unpacking the whole payload. Where the processor multiplies
// carry-less, 64 bytes a step: the sum is then a small part of an install
// rather than a fifth of its processor time.
#include "common/crc32.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "common/little_endian.h"

namespace common {

namespace {

constexpr int kSliceLength = 8;

// entries[k][b]: the sum's change for byte b followed by k zero bytes.
struct CrcTables {
  std::uint32_t entries[kSliceLength][256];
};

constexpr CrcTables makeCrcTables() {
  CrcTables tables{};
  for (std::uint32_t index = 0; index < 256; ++index) {
    std::uint32_t value = index;
    for (int bit = 0; bit < 8; ++bit) value = (value & 1) != 0 ? 0xEDB88320u ^ (value >> 1) : value >> 1;
    tables.entries[0][index] = value;
  }
  for (int k = 1; k < kSliceLength; ++k) {
    for (std::uint32_t index = 0; index < 256; ++index) {
      const std::uint32_t before = tables.entries[k - 1][index];
      tables.entries[k][index] = (before >> 8) ^ tables.entries[0][before & 0xFF];
    }
  }
  return tables;
}

constexpr CrcTables kCrcTables = makeCrcTables();

// The register itself, neither inverted on the way in nor on the way out.
std::uint32_t extendRegister(std::uint32_t crc, const unsigned char* bytes, std::size_t length) {
  const auto& t = kCrcTables.entries;
  for (; length >= kSliceLength; bytes += kSliceLength, length -= kSliceLength) {
    const std::uint32_t low = loadLe32(bytes) ^ crc;
    const std::uint32_t high = loadLe32(bytes + 4);
    crc = t[7][low & 0xFF] ^ t[6][low >> 8 & 0xFF] ^ t[5][low >> 16 & 0xFF] ^ t[4][low >> 24] ^ t[3][high & 0xFF] ^
          t[2][high >> 8 & 0xFF] ^ t[1][high >> 16 & 0xFF] ^ t[0][high >> 24];
  }
  for (; length > 0; ++bytes, --length) crc = t[0][(crc ^ *bytes) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__) || defined(__i386__)

// Folding: four 128-bit lanes hold what the bytes so far leave modulo the
// polynomial, each multiplied forward past the next 64 bytes and joined to
// them, then the four folded into one. That one stands for the bytes so far,
// as 16 bytes of message, so the tables finish it. The factors are
// x^(n) mod P, bit-reflected, for the distances of 512 + 32 / 512 - 32
// (four lanes) and 128 + 32 / 128 - 32 bits (one lane).
constexpr long long kFold4Low = 0x154442bd4;
constexpr long long kFold4High = 0x1c6e41596;
constexpr long long kFold1Low = 0x1751997d0;
constexpr long long kFold1High = 0x0ccaa009e;
constexpr std::size_t kFoldBlock = 64;

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i lane, __m128i factors, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(lane, factors, 0x00), _mm_clmulepi64_si128(lane, factors, 0x11)), next);
}

__attribute__((target("pclmul,sse2"))) std::uint32_t extendByFolding(std::uint32_t crc, const unsigned char* bytes,
                                                                     std::size_t length) {
  const auto load = [](const unsigned char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  __m128i lane0 = _mm_xor_si128(load(bytes), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i lane1 = load(bytes + 16);
  __m128i lane2 = load(bytes + 32);
  __m128i lane3 = load(bytes + 48);
  bytes += kFoldBlock;
  length -= kFoldBlock;
  const __m128i four = _mm_set_epi64x(kFold4High, kFold4Low);
  for (; length >= kFoldBlock; bytes += kFoldBlock, length -= kFoldBlock) {
    lane0 = fold(lane0, four, load(bytes));
    lane1 = fold(lane1, four, load(bytes + 16));
    lane2 = fold(lane2, four, load(bytes + 32));
    lane3 = fold(lane3, four, load(bytes + 48));
  }
  const __m128i one = _mm_set_epi64x(kFold1High, kFold1Low);
  __m128i lane = fold(fold(fold(lane0, one, lane1), one, lane2), one, lane3);
  for (; length >= 16; bytes += 16, length -= 16) lane = fold(lane, one, load(bytes));
  unsigned char left[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(left), lane);
  return extendRegister(extendRegister(0, left, sizeof left), bytes, length);
}

bool processorFolds() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_PCLMUL) != 0 && (edx & bit_SSE2) != 0;
}

#else

std::uint32_t extendByFolding(std::uint32_t crc, const unsigned char* bytes, std::size_t length) {
  return extendRegister(crc, bytes, length);
}
bool processorFolds() { return false; }

#endif

}  // namespace

std::uint32_t crc32(std::uint32_t crc, const unsigned char* bytes, std::size_t length) {
  // Asked once: on a virtual machine the question can cost thousands of cycles.
  static const bool folds = processorFolds();
  if (folds && length >= kFoldBlock) return ~extendByFolding(~crc, bytes, length);
  return ~extendRegister(~crc, bytes, length);
}

std::uint32_t crc32WithTables(std::uint32_t crc, const unsigned char* bytes, std::size_t length) {
  return ~extendRegister(~crc, bytes, length);
}

}  // namespace common
