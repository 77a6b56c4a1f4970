// Any bytes as the data of an opscript block, with a held timer block and the
// state of the savegame so far taken from the front of the input:
//   byte 0     bits 0-1: the measured size of the old fpan.s (none, 1.00, 1.01,
//              1.11); bits 2-3: the record in force (-1, 0, 1); bit 4: an
//              opscript block was seen before
//   bytes 1-2  the timer block's length T (little-endian), then T bytes of it
//   the rest   the opscript block's data
// migrateOpscript must stay inside the block's data and its 8 bytes of room
// (one heap block of exactly that size) and inside the held timer block, grow
// the data by at most 8 bytes, and leave a block it accepted migrated for
// good: run again as the first block of a fresh savegame, it is up to date and
// nothing in it or in the timer block changes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "app/run_patch.h"
#include "fuzz/fuzz_support.h"
#include "platform/host_platform.h"
#include "savegame/script_state.h"

namespace {

constexpr std::int32_t kFpanSizes[] = {0, 260253, 260177, 260195};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  if (size < 3) return 0;
  savegame::MigrationState state;
  state.oldFpanSize = kFpanSizes[input[0] & 3];
  state.patchIndex = static_cast<relocation::PatchIndex>(((input[0] >> 2) & 3) % 3) - 1;
  state.opscriptSeen = (input[0] & 0x10) != 0;
  std::size_t timerLength = input[1] | input[2] << 8;
  if (timerLength > size - 3) timerLength = size - 3;
  state.timerSeen = timerLength > 0;
  state.timerLength = static_cast<std::uint32_t>(timerLength);

  // Every byte of the timer storage behind the held block must stay as it is.
  std::memset(savegame::timerData, 0xA5, sizeof savegame::timerData);
  if (timerLength > 0) std::memcpy(savegame::timerData, input + 3, timerLength);
  const std::vector<unsigned char> timerBefore(savegame::timerData, savegame::timerData + sizeof savegame::timerData);

  const std::uint32_t dataLength = static_cast<std::uint32_t>(size - 3 - timerLength);
  const std::uint32_t room = dataLength + savegame::kOpscriptGrowthLength;
  std::unique_ptr<unsigned char[]> data(new unsigned char[room]);
  if (dataLength > 0) std::memcpy(data.get(), input + 3 + timerLength, dataLength);
  std::memset(data.get() + dataLength, 0x5A, savegame::kOpscriptGrowthLength);

  host::world().traces.clear();
  std::uint32_t newLength = dataLength;
  const bool migrated = savegame::migrateOpscript(data.get(), newLength, state);
  FUZZ_CHECK(newLength >= dataLength && newLength <= room);
  FUZZ_CHECK(std::memcmp(savegame::timerData + timerLength, timerBefore.data() + timerLength,
                         sizeof savegame::timerData - timerLength) == 0);
  if (!migrated) return 0;
  FUZZ_CHECK(state.opscriptSeen);
  FUZZ_CHECK(state.patchIndex >= -1 && state.patchIndex <= 1);

  // Migrated once means migrated for good.
  const std::vector<unsigned char> once(data.get(), data.get() + newLength);
  const std::vector<unsigned char> timerMigrated(savegame::timerData, savegame::timerData + timerLength);
  savegame::MigrationState fresh;
  fresh.oldFpanSize = state.oldFpanSize;
  fresh.timerSeen = state.timerSeen;
  fresh.timerLength = state.timerLength;
  host::world().traces.clear();
  std::uint32_t againLength = newLength;
  FUZZ_CHECK(savegame::migrateOpscript(data.get(), againLength, fresh));
  FUZZ_CHECK(againLength == newLength);
  FUZZ_CHECK(std::memcmp(data.get(), once.data(), newLength) == 0);
  FUZZ_CHECK(timerLength == 0 || std::memcmp(savegame::timerData, timerMigrated.data(), timerLength) == 0);
  FUZZ_CHECK(fresh.patchIndex == relocation::kNoPatch);
  FUZZ_CHECK(!host::world().traces.empty() && host::world().traces[0] == "  found opscript: up to date\n");
  return 0;
}
