// The decoder's buffers are moved under it between two items: a window's
// history to the window's start, the unread part of a piece to the input
// buffer's start. PayloadDecoder checks a distance against the output between
// outputStart and output; a window keeps all the output there is, up to the
// farthest a match reaches, so that check means the same as over the whole.
#include "codec/windowed_decoder.h"

#include <cstring>

namespace codec {

WindowedDecoder::WindowedDecoder(unsigned char* input, std::size_t inputLength, unsigned char* output,
                                 std::size_t outputLength, std::uint32_t packedLength, std::uint32_t streamOutputLength)
    : inputBuffer(input),
      inputCapacity(inputLength),
      window(output),
      windowCapacity(outputLength),
      unpackedLength(streamOutputLength),
      packedLeft(packedLength),
      inputBase(0),
      windowBase(0),
      readyStart(window),
      started(packedLength == 0),
      decoder(input, 0, output, 0) {
  limitOutput();
}

void WindowedDecoder::limitOutput() {
  const std::uint64_t allowed = unpackedLength - windowBase;
  const std::size_t area = allowed < windowCapacity ? static_cast<std::size_t>(allowed) : windowCapacity;
  decoder.outputEnd = window + area;
  decoder.wideOutputLimit = area >= static_cast<std::size_t>(PayloadDecoder::kWideOutputRoom)
                                ? decoder.outputEnd - PayloadDecoder::kWideOutputRoom + 1
                                : window;
}

std::size_t WindowedDecoder::inputWanted() const {
  const std::size_t room = inputCapacity - static_cast<std::size_t>(inputEnd() - inputBuffer);
  return packedLeft < room ? static_cast<std::size_t>(packedLeft) : room;
}

void WindowedDecoder::inputAdded(std::size_t length) {
  packedLeft -= length;
  BitReader& reader = decoder.reader;
  reader.inputEnd += length;
  const std::size_t held = static_cast<std::size_t>(reader.inputEnd - inputBuffer);
  if (!started) {
    // The wide loop counts on a full bit buffer from its first item on: the
    // decoder starts once it can fill one, or holds the whole stream.
    if (held < BitReader::kRefillLength && packedLeft > 0) return;
    decoder = PayloadDecoder(inputBuffer, static_cast<std::uint32_t>(held), window, 0);
    limitOutput();
    started = true;
    return;
  }
  decoder.wideInputLimit =
      held >= BitReader::kRefillLength ? reader.inputEnd - (BitReader::kRefillLength - 1) : inputBuffer;
}

int WindowedDecoder::run() {
  if (!started) return kWantInput;
  const int result = unpackPart(decoder, moreInput(), moreOutput());
  if (result <= 0) return result;
  if (moreOutput() && decoder.output >= decoder.wideOutputLimit) return kOutputReady;

  // Out of packed bytes: keep those from the reader's current byte on (the
  // bits it has fetched ahead lie behind them), at the buffer's start.
  BitReader& reader = decoder.reader;
  const std::ptrdiff_t shift = reader.input - inputBuffer;
  if (shift > 0) {
    std::memmove(inputBuffer, reader.input, static_cast<std::size_t>(reader.inputEnd - reader.input));
    reader.input -= shift;
    reader.fetchInput -= shift;
    reader.inputEnd -= shift;
    inputBase += static_cast<std::uint64_t>(shift);
  }
  decoder.wideInputLimit = inputBuffer;  // until inputAdded
  return kWantInput;
}

void WindowedDecoder::readyTaken() {
  const std::size_t inWindow = static_cast<std::size_t>(decoder.output - window);
  const std::size_t keep = inWindow < kHistoryLength ? inWindow : kHistoryLength;
  if (inWindow > keep) {
    std::memmove(window, decoder.output - keep, keep);
    windowBase += inWindow - keep;
    decoder.output = window + keep;
    decoder.outputStart = window;
    decoder.outputCount = static_cast<std::int32_t>(keep);
    limitOutput();
  }
  readyStart = decoder.output;
}

std::uint64_t WindowedDecoder::packedConsumed() const {
  const BitReader& reader = decoder.reader;
  return inputBase + static_cast<std::uint64_t>(reader.input - inputBuffer) + (reader.bitsLeft == 8 ? 0 : 1);
}

}  // namespace codec
