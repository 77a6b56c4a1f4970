// Any bytes as a delta stream against a small base. Input: one byte that
// chooses the base (its length, 0 to 1,020 bytes, and its contents: see
// baseFor), one byte that chooses the piece and window sizes, then the coded
// stream, header first. The decoder must stay inside its buffers, end every
// stream (with no more output than its header declares, and on success
// exactly that much), read the base only within its length, and give the
// same verdict and bytes however the stream is cut into pieces and the
// output into windows.
#include <cstdint>
#include <cstring>
#include <memory>

#include "codec/delta_decoder.h"
#include "fuzz/fuzz_support.h"

namespace {

using fuzz_support::Bytes;

// Declared new lengths above this are skipped: they only take time.
constexpr std::uint64_t kLargestNewLength = 1u << 20;

// Kept in step with fuzz/make_seeds.py, which codes its seeds against it.
Bytes baseFor(unsigned char selector) {
  Bytes base(static_cast<std::size_t>(selector) * 4);
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<unsigned char>((i * 7 + i / 16) & 0xFF);
  return base;
}

struct BaseFile {
  const Bytes* bytes;
};

bool readBase(void* context, std::uint64_t offset, void* out, std::size_t length) {
  const Bytes& base = *static_cast<BaseFile*>(context)->bytes;
  FUZZ_CHECK(offset <= base.size() && length <= base.size() - offset);
  if (length > 0) std::memcpy(out, base.data() + offset, length);
  return true;
}

struct Decoded {
  int result = 0;
  Bytes output;
};

Decoded decode(const Bytes& coded, const Bytes& base, std::size_t pieceLimit, std::size_t window, bool cached) {
  BaseFile file{&base};
  std::unique_ptr<unsigned char[]> storage(new unsigned char[2 * codec::BaseBlockCache::kBlockLength]);
  codec::BaseBlockCache cache(readBase, &file, base.size(), storage.get(), 2);
  auto decoder = std::make_unique<codec::DeltaDecoder>(
      coded.size(), base.size(), cached ? codec::BaseBlockCache::readThrough : readBase,
      cached ? static_cast<void*>(&cache) : static_cast<void*>(&file), window);
  Decoded d;
  std::size_t fed = 0;
  for (;;) {
    d.result = decoder->run();
    if (d.result == codec::DeltaDecoder::kWantInput) {
      std::size_t n = decoder->inputWanted();
      if (n > pieceLimit) n = pieceLimit;
      FUZZ_CHECK(n > 0 && fed + n <= coded.size());
      std::memcpy(decoder->inputSpace(), coded.data() + fed, n);
      fed += n;
      decoder->inputAdded(n);
      continue;
    }
    if (d.result != codec::DeltaDecoder::kOutputReady && d.result != codec::DeltaDecoder::kDone) break;
    FUZZ_CHECK(decoder->readyLength() <= decoder->areaLength());
    d.output.insert(d.output.end(), decoder->ready(), decoder->ready() + decoder->readyLength());
    FUZZ_CHECK(d.output.size() <= decoder->newLength());
    FUZZ_CHECK(d.output.size() == decoder->outputCount());
    decoder->readyTaken();
    if (d.result == codec::DeltaDecoder::kDone) {
      FUZZ_CHECK(d.output.size() == decoder->newLength());
      break;
    }
  }
  FUZZ_CHECK(d.result == codec::DeltaDecoder::kDone || d.result < 0);
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Bytes base = baseFor(data[0]);
  const Bytes coded(data + 2, data + size);
  if (coded.size() >= codec::delta::kHeaderLength) {
    std::uint64_t newLength = 0;
    for (int i = 7; i >= 0; --i) newLength = (newLength << 8) | coded[16 + static_cast<std::size_t>(i)];
    if (newLength > kLargestNewLength) return 0;
  }
  const Decoded whole = decode(coded, base, SIZE_MAX, std::size_t{1} << 16, data[1] & 1);
  const Decoded pieces = decode(coded, base, 1 + (data[1] >> 4), 1 + (data[1] & 0x0F) * 37u, !(data[1] & 1));
  FUZZ_CHECK(whole.result == pieces.result);
  if (whole.result == codec::DeltaDecoder::kDone) FUZZ_CHECK(whole.output == pieces.output);
  return 0;
}
