// WindowedDecoder unpacks a packed stream of any length through two bounded
// buffers that the caller owns: packed bytes arrive piece by piece, and the
// output leaves window by window, each window keeping the last 32 KiB of the
// one before as the history that matches reach back into. What it accepts and
// refuses is exactly what PayloadDecoder does with the whole stream and an
// output area of `unpackedLength` bytes: a distance is checked against all the
// output so far, a bit needed beyond the stream's last packed byte is corrupt,
// and so is output beyond `unpackedLength`.
//
// The caller's loop:
//   for (;;) {
//     int result = decoder.run();
//     if (result == kWantInput) { read decoder.inputWanted() bytes to decoder.inputSpace(); decoder.inputAdded(n); }
//     else if (result == kOutputReady) { hand on decoder.ready(), decoder.readyLength(); decoder.readyTaken(); }
//     else break;  // 0: the end symbol, with the last output ready; kCorruptStream
//   }
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/payload_decoder.h"

namespace codec {

class WindowedDecoder {
 public:
  // run() results besides 0 (the end symbol) and kCorruptStream.
  static constexpr int kWantInput = 1;
  static constexpr int kOutputReady = 2;

  // The history a window keeps: the farthest a match reaches back.
  static constexpr std::size_t kHistoryLength = 32768;
  // The smallest buffers it works with: a window must hold the history and
  // the longest item with its copy overshoot; an input piece the bytes behind
  // the reader's position and eight ahead of it.
  static constexpr std::size_t kSmallestWindow = kHistoryLength + PayloadDecoder::kWideOutputRoom + 1;
  static constexpr std::size_t kSmallestInput = 32;

  // `input` and `window` (at least the smallest lengths above) belong to the
  // caller and outlive the decoder. No packed byte is there yet.
  WindowedDecoder(unsigned char* input, std::size_t inputCapacity, unsigned char* window, std::size_t windowCapacity,
                  std::uint32_t packedLength, std::uint32_t unpackedLength);

  // Decodes as far as the buffers allow: 0 at the end symbol (the output up
  // to it is ready), kCorruptStream, kWantInput or kOutputReady.
  int run();

  // kWantInput: where the next packed bytes go and how many are wanted (never
  // more than the stream has left); then how many arrived. Fewer than wanted
  // is allowed, none is not.
  unsigned char* inputSpace() { return inputBuffer + (decoder.reader.inputEnd - inputBuffer); }
  std::size_t inputWanted() const;
  void inputAdded(std::size_t length);

  // kOutputReady and 0: the output not yet handed on, in stream order; then
  // told that it was.
  const unsigned char* ready() const { return readyStart; }
  std::size_t readyLength() const { return static_cast<std::size_t>(decoder.output - readyStart); }
  void readyTaken();

  // Every byte produced so far, handed on or not.
  std::uint64_t outputCount() const { return windowBase + static_cast<std::uint64_t>(decoder.output - window); }
  // The packed bytes that the decoder took at least one bit of.
  std::uint64_t packedConsumed() const;

 private:
  const unsigned char* inputEnd() const { return decoder.reader.inputEnd; }
  // Sets the output area's end and the wide loop's limit from windowBase.
  void limitOutput();
  bool moreInput() const { return packedLeft > 0; }
  bool moreOutput() const { return unpackedLength - windowBase > windowCapacity; }

  unsigned char* const inputBuffer;
  const std::size_t inputCapacity;
  unsigned char* const window;
  const std::size_t windowCapacity;
  const std::uint64_t unpackedLength;
  std::uint64_t packedLeft;  // not yet in the input buffer
  std::uint64_t inputBase;   // stream offset of inputBuffer[0]
  std::uint64_t windowBase;  // output count at window[0]
  unsigned char* readyStart;
  bool started;  // the decoder has seen its first piece
  PayloadDecoder decoder;
};

}  // namespace codec
