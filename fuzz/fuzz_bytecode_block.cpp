// Any bytes as the data of an opimap, opfpan or opchatprompt block (the
// input's first byte chooses the subtype and the record in force). The block
// must be read only inside its data (a heap block of exactly its length) and
// never change outside the stretch of bytecode that its layout gives:
//   opimap        stored size S at 0, string at 4: S - L - 3 bytes from L + 7
//   opfpan        string at 8: D - L - 16 bytes from L + 15
//   opchatprompt  string at 0: D - L - 1 bytes from L + 1
// Inside that stretch the result must be what patchscript makes of it; a
// block refused as malformed, or one with no record in force, is left as it
// was.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "platform/host_platform.h"
#include "relocation/patchscript.h"
#include "savegame/bytecode_blocks.h"

namespace {

constexpr unsigned char kSubtypes[] = {savegame::kSubtypeOpimap, savegame::kSubtypeOpfpan,
                                       savegame::kSubtypeOpchatprompt};

// Where the bytecode lies in `data`, by the layout; false when the block's
// string has no zero byte inside the data.
bool bytecodeStretch(unsigned char subtype, const unsigned char* data, std::uint32_t dataLength, std::int64_t* start,
                     std::int64_t* length) {
  const std::uint32_t stringAt = subtype == savegame::kSubtypeOpimap ? 4 : subtype == savegame::kSubtypeOpfpan ? 8 : 0;
  std::uint32_t zeroAt = stringAt;
  while (zeroAt < dataLength && data[zeroAt] != 0) ++zeroAt;
  if (zeroAt >= dataLength) return false;
  const std::int64_t stringLength = zeroAt - stringAt;
  if (subtype == savegame::kSubtypeOpimap) {
    const std::uint32_t storedSize = data[0] | data[1] << 8 | data[2] << 16 | static_cast<std::uint32_t>(data[3]) << 24;
    *start = stringLength + 7;
    *length = static_cast<std::int64_t>(storedSize) - stringLength - 3;
  } else if (subtype == savegame::kSubtypeOpfpan) {
    *start = stringLength + 15;
    *length = static_cast<std::int64_t>(dataLength) - stringLength - 16;
  } else {
    *start = stringLength + 1;
    *length = static_cast<std::int64_t>(dataLength) - stringLength - 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  if (size < 1) return 0;
  const unsigned char subtype = kSubtypes[(input[0] & 0x0F) % 3];
  savegame::MigrationState state;
  state.patchIndex = static_cast<relocation::PatchIndex>((input[0] >> 4) % 3) - 1;  // -1, 0 or 1
  const std::uint32_t dataLength = static_cast<std::uint32_t>(size - 1);
  std::unique_ptr<unsigned char[]> data(new unsigned char[dataLength]);
  std::unique_ptr<unsigned char[]> expected(new unsigned char[dataLength]);
  if (dataLength > 0) {
    std::memcpy(data.get(), input + 1, dataLength);
    std::memcpy(expected.get(), input + 1, dataLength);
  }

  host::world().traces.clear();
  const bool sound = savegame::patchBytecodeBlock(subtype, data.get(), dataLength, state);

  std::int64_t start = 0;
  std::int64_t length = 0;
  const bool found = bytecodeStretch(subtype, expected.get(), dataLength, &start, &length);
  if (sound && state.patchIndex >= 0) {
    // Accepted and relocated: the string ends inside the data and the stretch
    // lies inside it too.
    FUZZ_CHECK(found);
    if (length > 0) {
      FUZZ_CHECK(start + length <= dataLength);
      host::world().traces.clear();
      (void)relocation::patchscript(state.patchIndex, expected.get() + start, static_cast<std::int32_t>(length));
    }
  }
  FUZZ_CHECK(dataLength == 0 || std::memcmp(data.get(), expected.get(), dataLength) == 0);
  return 0;
}
