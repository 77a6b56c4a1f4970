// Any bytes as a packed stream, unpacked into an output area whose size the
// input's first three bytes choose. The decoder must never touch a byte
// outside its two buffers (each is a heap block of exactly its size, so the
// sanitizer sees the first byte beyond either end), never count more output
// than the area holds, and agree with the plain decoder of the tests on every
// stream: the same verdict, and for a whole stream the same output and the
// same packed bytes consumed. The installer's compiled loops must end in the
// same state as the wide loop's oracle, one item at a time (which gives
// step()'s verdict and output), and the installer's windowed decoder,
// fed pieces and windows as small as it takes, must give the same verdict,
// output and packed bytes consumed as the whole-buffer decoder.
#include <cstdint>
#include <cstring>
#include <memory>

#include "codec/payload_decoder.h"
#include "codec/windowed_decoder.h"
#include "fuzz/fuzz_support.h"
#include "tests/codec/reference_decoder.h"
#include "tests/codec/wide_loop_oracle.h"

namespace {

constexpr std::size_t kHeaderLength = 3;
constexpr std::uint32_t kLargestOutputLength = (1u << 17) - 1;  // room for matches at distance 32,768

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderLength) return 0;
  const std::uint32_t outputLength =
      (data[0] | static_cast<std::uint32_t>(data[1]) << 8 | static_cast<std::uint32_t>(data[2]) << 16) &
      kLargestOutputLength;
  const std::uint32_t packedLength = static_cast<std::uint32_t>(size - kHeaderLength);
  std::unique_ptr<unsigned char[]> packed(new unsigned char[packedLength]);
  if (packedLength > 0) std::memcpy(packed.get(), data + kHeaderLength, packedLength);
  std::unique_ptr<unsigned char[]> output(new unsigned char[outputLength]);

  codec::PayloadDecoder decoder(packed.get(), packedLength, output.get(), outputLength);
  int stepResult;
  // Every item that does not end the loop writes at least one byte, so the
  // loop ends within outputLength + 1 steps.
  do {
    stepResult = decoder.step();
    FUZZ_CHECK(stepResult == codec::kCorruptStream || (stepResult >= 0 && stepResult <= 258));
    FUZZ_CHECK(decoder.outputCount >= 0 && static_cast<std::uint32_t>(decoder.outputCount) <= outputLength);
    FUZZ_CHECK(decoder.output == output.get() + decoder.outputCount);
  } while (stepResult > 0);

  const std::size_t outputCount = static_cast<std::size_t>(decoder.outputCount);
  // The reader stands on the last byte it took a bit from; 8 bits left there
  // means it has taken none of it.
  const std::size_t consumedLength =
      static_cast<std::size_t>(decoder.reader.input - packed.get()) + (decoder.reader.bitsLeft == 8 ? 0 : 1);
  const unsigned char* const stepInput = decoder.reader.input;
  const int stepBitsLeft = decoder.reader.bitsLeft;
  const bool stepOverrun = decoder.reader.overrun;

  const reference::Unpacked expected = reference::unpack(packed.get(), packedLength, outputLength);
  FUZZ_CHECK(expected.corrupt == (stepResult == codec::kCorruptStream));
  if (!expected.corrupt) {
    FUZZ_CHECK(expected.output.size() == outputCount);
    FUZZ_CHECK(outputCount == 0 || std::memcmp(expected.output.data(), output.get(), outputCount) == 0);
    FUZZ_CHECK(expected.consumedLength == consumedLength);
  }

  // Stepping on after the end symbol or a corrupt item still stays inside
  // both buffers.
  for (int i = 0; i < 4 && decoder.step() > 0; ++i) {
  }
  FUZZ_CHECK(decoder.outputCount >= 0 && static_cast<std::uint32_t>(decoder.outputCount) <= outputLength);

  // The wide loop's oracle gives the verdict and output of the loop over
  // step(), and for a whole stream its place in the packed bytes; on a
  // corrupt one it has consumed nothing of the item it refused.
  std::unique_ptr<unsigned char[]> oracleArea(new unsigned char[outputLength]);
  codec::PayloadDecoder oracle(packed.get(), packedLength, oracleArea.get(), outputLength);
  FUZZ_CHECK(wide_loop_oracle::stepToEnd(oracle) == stepResult);
  FUZZ_CHECK(static_cast<std::size_t>(oracle.outputCount) == outputCount);
  FUZZ_CHECK(outputCount == 0 || std::memcmp(oracleArea.get(), output.get(), outputCount) == 0);
  FUZZ_CHECK(oracle.reader.overrun == stepOverrun);
  if (stepResult == 0) {
    FUZZ_CHECK(oracle.reader.input == stepInput);
    FUZZ_CHECK(oracle.reader.bitsLeft == stepBitsLeft);
  }

  // The installer's compiled loops end where the oracle ended, in the same
  // state, on every processor they run on.
  auto sameAsOracle = [&](int (*loop)(codec::PayloadDecoder&)) {
    std::unique_ptr<unsigned char[]> area(new unsigned char[outputLength]);
    codec::PayloadDecoder looped(packed.get(), packedLength, area.get(), outputLength);
    FUZZ_CHECK(loop(looped) == stepResult);
    FUZZ_CHECK(static_cast<std::size_t>(looped.outputCount) == outputCount);
    FUZZ_CHECK(outputCount == 0 || std::memcmp(area.get(), output.get(), outputCount) == 0);
    FUZZ_CHECK(looped.reader.input == oracle.reader.input);
    FUZZ_CHECK(looped.reader.bitsLeft == oracle.reader.bitsLeft);
    FUZZ_CHECK(looped.reader.overrun == oracle.reader.overrun);
    FUZZ_CHECK(looped.output == area.get() + outputCount);
    // And the loop's decoder steps on after its end as safely as the other.
    for (int i = 0; i < 4 && looped.step() > 0; ++i) {
    }
    FUZZ_CHECK(looped.outputCount >= 0 && static_cast<std::uint32_t>(looped.outputCount) <= outputLength);
  };
  sameAsOracle(codec::unpackStream);
  sameAsOracle(codec::unpackStreamPlain);
  if (codec::processorHasBmi2()) sameAsOracle(codec::unpackStreamWithBmi2);

  // The edges move with the header's bytes: pieces of 32 to 63 bytes handed
  // over 1 to 8 bytes short at times, windows from the smallest up.
  const std::size_t inputCapacity = codec::WindowedDecoder::kSmallestInput + (data[0] & 31);
  const std::size_t windowCapacity = codec::WindowedDecoder::kSmallestWindow + data[1] * 3u;
  std::unique_ptr<unsigned char[]> piece(new unsigned char[inputCapacity]);
  std::unique_ptr<unsigned char[]> window(new unsigned char[windowCapacity]);
  codec::WindowedDecoder windowed(piece.get(), inputCapacity, window.get(), windowCapacity, packedLength, outputLength);
  std::size_t fed = 0;
  std::size_t produced = 0;
  bool sameBytes = true;
  int windowedResult;
  for (;;) {
    windowedResult = windowed.run();
    if (windowedResult == codec::WindowedDecoder::kWantInput) {
      std::size_t wanted = windowed.inputWanted();
      if (((fed + data[2]) & 3) == 0 && wanted > 8) wanted -= 1 + (fed & 7);
      FUZZ_CHECK(wanted > 0 && fed + wanted <= packedLength);
      std::memcpy(windowed.inputSpace(), packed.get() + fed, wanted);
      fed += wanted;
      windowed.inputAdded(wanted);
      continue;
    }
    if (windowedResult == codec::kCorruptStream) break;
    const std::size_t length = windowed.readyLength();
    FUZZ_CHECK(produced + length <= outputLength);
    if (stepResult == 0 && std::memcmp(windowed.ready(), output.get() + produced, length) != 0) sameBytes = false;
    produced += length;
    if (windowedResult == 0) break;
    windowed.readyTaken();
  }
  FUZZ_CHECK((windowedResult == codec::kCorruptStream) == (stepResult == codec::kCorruptStream));
  if (stepResult == 0) {
    FUZZ_CHECK(sameBytes && produced == outputCount && windowed.outputCount() == outputCount);
    FUZZ_CHECK(windowed.packedConsumed() == consumedLength);
  }
  return 0;
}
