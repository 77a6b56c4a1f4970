// Sizes of the delta stream on pairs of files (old, new) named on the command
// line, checked by decoding each through the bounded decoder, with the time
// both sides took. A figure to compare against peers run by hand, not a test.
//   delta_bench OLD NEW [OLD NEW ...]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "codec/delta_decoder.h"
#include "codec/delta_encoder.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Reads the whole file as bytes; a file that cannot be opened yields an empty vector rather than
// an error.
Bytes readWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Base reader handed to the block cache. The bound check subtracts rather than adds, so a huge
// offset cannot overflow: with 100 base bytes, offset 90 and length 20 fail because 20 > 100 - 90.
bool readBase(void* context, std::uint64_t offset, void* out, std::size_t length) {
  const Bytes* base = static_cast<const Bytes*>(context);
  if (offset > base->size() || length > base->size() - offset) return false;
  std::memcpy(out, base->data() + offset, length);
  return true;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long total = 0;
  // Arguments are taken in pairs, so an odd last argument is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const Bytes base = readWhole(argv[i]);
    const Bytes next = readWhole(argv[i + 1]);
    auto start = std::chrono::steady_clock::now();
    const Bytes coded = codec::encodeDelta(base.data(), base.size(), next.data(), next.size());
    const double encodeSeconds = secondsSince(start);

    start = std::chrono::steady_clock::now();
    // Room for 8 blocks, the same count passed as the cache's last argument.
    std::unique_ptr<unsigned char[]> storage(new unsigned char[8 * codec::BaseBlockCache::kBlockLength]);
    // The context is untyped, so the const is cast away; readBase only reads through it.
    codec::BaseBlockCache cache(readBase, const_cast<Bytes*>(&base), base.size(), storage.get(), 8);
    auto decoder = std::make_unique<codec::DeltaDecoder>(coded.size(), base.size(), codec::BaseBlockCache::readThrough,
                                                         &cache, 256 * 1024);
    Bytes output;
    std::size_t fed = 0;
    int result;
    // Each turn of the loop answers the decoder's one request: it copies the exact number of coded
    // bytes it asks for, or it drains the ready output before running again. Any other result ends
    // the loop with the output left incomplete.
    for (;;) {
      result = decoder->run();
      if (result == codec::DeltaDecoder::kWantInput) {
        const std::size_t n = decoder->inputWanted();
        std::memcpy(decoder->inputSpace(), coded.data() + fed, n);
        fed += n;
        decoder->inputAdded(n);
      } else if (result == codec::DeltaDecoder::kOutputReady || result == codec::DeltaDecoder::kDone) {
        output.insert(output.end(), decoder->ready(), decoder->ready() + decoder->readyLength());
        decoder->readyTaken();
        if (result == codec::DeltaDecoder::kDone) break;
      } else {
        break;
      }
    }
    const double decodeSeconds = secondsSince(start);
    // A pair counts as decoded right only if the decoder finished and the output matches the new
    // file byte for byte.
    const bool same = result == codec::DeltaDecoder::kDone && output == next;
    std::printf("%s: %zu -> %zu bytes, coded %zu (encode %.2f s, decode %.2f s, %llu base block reads)%s\n",
                argv[i + 1], base.size(), next.size(), coded.size(), encodeSeconds, decodeSeconds,
                static_cast<unsigned long long>(cache.blockReads()), same ? "" : "  DECODED WRONG");
    // The total is the sum of the coded sizes of all pairs.
    total += coded.size();
  }
  std::printf("total %llu\n", total);
  return 0;
}
