// Any bytes packed by the packer, in both modes, must unpack to the same
// bytes: the decoder ends at the end symbol with exactly the input's length,
// having consumed every packed byte and nothing past the last one, and the
// remaining bits of the last byte are zeros. The plain decoder of the tests
// must read the same stream the same way.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/packer.h"
#include "codec/payload_decoder.h"
#include "fuzz/fuzz_support.h"
#include "tests/codec/reference_decoder.h"

namespace {

void roundTrip(const std::uint8_t* data, std::size_t size, codec::PackMode mode) {
  const std::vector<unsigned char> packed = codec::packStream(size > 0 ? data : nullptr, size, mode);
  FUZZ_CHECK(!packed.empty());
  // Exactly sized copies, so that a byte read or written past either end is
  // seen by the sanitizer.
  std::unique_ptr<unsigned char[]> input(new unsigned char[packed.size()]);
  std::memcpy(input.get(), packed.data(), packed.size());
  std::unique_ptr<unsigned char[]> output(new unsigned char[size]);

  const std::uint32_t packedLength = static_cast<std::uint32_t>(packed.size());
  codec::PayloadDecoder decoder(input.get(), packedLength, output.get(), static_cast<std::uint32_t>(size));
  int stepResult;
  do {
    stepResult = decoder.step();
  } while (stepResult > 0);
  FUZZ_CHECK(stepResult == 0);
  FUZZ_CHECK(static_cast<std::size_t>(decoder.outputCount) == size);
  FUZZ_CHECK(size == 0 || std::memcmp(output.get(), data, size) == 0);
  // The end symbol lies in the last byte, and the bits after it are zeros.
  FUZZ_CHECK(decoder.reader.input == input.get() + packedLength - 1);
  FUZZ_CHECK((input[packedLength - 1] & ((1u << decoder.reader.bitsLeft) - 1)) == 0);

  const reference::Unpacked plain = reference::unpack(input.get(), packedLength, size);
  FUZZ_CHECK(!plain.corrupt);
  FUZZ_CHECK(plain.consumedLength == packedLength);
  FUZZ_CHECK(plain.output.size() == size && (size == 0 || std::memcmp(plain.output.data(), data, size) == 0));
  for (const reference::Item& item : plain.items) {
    FUZZ_CHECK(item.length == 0 ||
               (item.length >= 3 && item.length <= 258 && item.distance >= 1 && item.distance <= 32768));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  roundTrip(data, size, codec::PackMode::kFast);
  roundTrip(data, size, codec::PackMode::kOptimal);
  return 0;
}
