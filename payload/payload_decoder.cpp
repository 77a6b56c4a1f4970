// PayloadDecoder is all inline (see the header); what is left here pins the
// corners of the tables its rules derive, so a slip in a rule fails the build.
#include "payload/payload_decoder.h"

namespace payload {
namespace codes {

static_assert(lengthBaseOf(257) == 3 && lengthBaseOf(264) == 10, "first lengths");
static_assert(lengthBaseOf(265) == 11 && lengthBaseOf(284) == 227, "lengths with extra bits");
static_assert(lengthBaseOf(284) + (1 << lengthExtraBitsOf(284)) - 1 == 258, "284 with extra 31 is 258");
static_assert(lengthBaseOf(285) == 258 && lengthExtraBitsOf(285) == 0, "285 is 258 with no extra bits");
static_assert(distanceBaseOf(4) == 5 && distanceBaseOf(5) == 7, "first distances with extra bits");
static_assert(distanceBaseOf(29) == 24577 && distanceExtraBitsOf(29) == 13, "the farthest code");
static_assert(kSymbolTable.slots[0] == (kEndEntry | 7), "7-bit code 0 is the end");
static_assert(kSymbolTable.slots[23 << 2] == (kLengthEntry | 99u << 16 | 15u << 8 | (7 + 4)), "7-bit code 23 is 279");
static_assert(kSymbolTable.slots[48 << 1] == 8, "8-bit code 48 is literal 0");
static_assert(kSymbolTable.slots[199 << 1] == (kUnusedEntry | 8), "8-bit code 199 is symbol 287");
static_assert(kSymbolTable.slots[400] == (144u << 16 | 9), "9-bit code 400 is literal 144");
static_assert(kSymbolTable.slots[511] == (255u << 16 | 9), "9-bit code 511 is literal 255");
static_assert(kDistanceTable.codes[29].base == 24577 && kDistanceTable.codes[29].extraMask == 8191, "code 29");

}  // namespace codes
}  // namespace payload
