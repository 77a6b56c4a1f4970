// The wide loop one item at a time: the oracle that the compiled loops are
// held to. Their output and verdict are the careful path's, which the plain
// decoder checks; but where they stop they also promise a place in the
// stream, and on a corrupt stream that place is the wide loop's own: it turns
// a corrupt item away before consuming any of its bits, where step() consumes
// those it has read. So while both ends are far enough for the wide loop, an
// item here is step()'s item followed by a refill, as every round of the wide
// loop starts with one; or, when step() finds it corrupt, nothing at all.
// Near either end it is step() alone, as in the compiled loops.
#pragma once

#include "codec/payload_decoder.h"

namespace wide_loop_oracle {

// One item: step()'s result, with the decoder left as above.
inline int step(codec::PayloadDecoder& decoder) {
  codec::BitReader& reader = decoder.reader;
  if (reader.fetchInput >= decoder.wideInputLimit || decoder.output >= decoder.wideOutputLimit) return decoder.step();
  // A refill of a full buffer changes nothing; one stepped by step() alone may
  // not be full.
  reader.fetchEight();
  codec::PayloadDecoder next = decoder;
  const int result = next.step();
  if (result == codec::kCorruptStream) return result;
  // fetchInput has not moved: the item's bits were all counted before it.
  next.reader.fetchEight();
  decoder = next;
  return result;
}

// Steps to the end of the stream, as the compiled loops do: the last result.
inline int stepToEnd(codec::PayloadDecoder& decoder) {
  int result;
  do {
    result = step(decoder);
  } while (result > 0);
  return result;
}

}  // namespace wide_loop_oracle
