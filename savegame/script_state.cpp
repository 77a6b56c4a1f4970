// The opscript block: version resolution, record selection and the relocation
// of the script state and the timer targets.
//
// Data layout (n, m: lengths of the two strings without their zero bytes):
//   0          script name, zero-terminated
//   n + 1      current position, ScriptOffset
//   n + 5      second string, zero-terminated; not interpreted
//   n + m + 6  nine bytes; not interpreted
//   n + m + 15 label count (the count position), then the labels, then the
//              version; a block whose data ends within 4 bytes after the count
//              position carries none of them and gets them appended
//   after the version: further bytes, kept as they are
#include "savegame/script_state.h"

#include <cstring>

#include "common/trace.h"
#include "savegame/block_data.h"

namespace savegame {

using relocation::kCurrentScriptVersion;
using relocation::kNoPatch;
using relocation::kScriptPatches;
using relocation::kUnversionedScript;
using relocation::PatchIndex;
using relocation::ScriptOffset;
using relocation::ScriptVersion;

unsigned char timerData[kTimerBlockCapacity];

namespace {

// Timer block: a 16-bit entry count, then entries 16 bytes apart whose target
// lies 11 bytes into the block for entry 0.
constexpr std::uint32_t kTimerTargetAt = 11;
constexpr std::uint32_t kTimerEntryLength = 16;

void remapField(PatchIndex patch, unsigned char* at) {
  storeLe32(at, static_cast<std::uint32_t>(relocation::remapOffset(patch, loadLe32Signed(at))));
}

}  // namespace

bool refuseMalformed(const char* what) {
  common::traceFormat("  malformed savegame: %s\n", what);
  return false;
}

ScriptVersion resolveScriptVersion(ScriptVersion version, std::int32_t oldFpanSize) {
  if (version != kUnversionedScript) return version;
  for (const relocation::SizeVersion* row = relocation::kSizeVersions; row->version != 0; ++row) {
    if (row->size == oldFpanSize) return row->version;
  }
  return version;
}

PatchIndex selectScriptPatch(ScriptVersion version, const char* scriptName) {
  PatchIndex index = 0;
  for (; kScriptPatches[index].fromMajor != 0; ++index) {
    const relocation::ScriptPatch& patch = kScriptPatches[index];
    // Only the low 16 bits of each header word are part of the version.
    const ScriptVersion from = (patch.fromMajor & 0xFFFFu) << 16 | (patch.fromMinor & 0xFFFFu);
    if (from == version && std::strcmp(relocation::kScriptPatchNames[index], scriptName) == 0) {
      break;
    }
  }
  return index;
}

bool patchTimerEntries(MigrationState& state) {
  if (state.opscriptSeen) return true;
  state.opscriptSeen = true;
  // An empty timer block (or none held yet) has no entries to move.
  if (state.patchIndex < 0 || state.timerLength == 0) return true;
  if (state.timerLength < 2) return refuseMalformed("timer block ends inside its entry count");
  const std::uint32_t entryCount = loadLe16(timerData);
  // The last entry's target ends at 16 * entryCount - 1.
  if (entryCount > 0 && kTimerEntryLength * entryCount - 1 > state.timerLength) {
    return refuseMalformed("timer entries outside the timer block");
  }
  for (std::uint32_t i = 0; i < entryCount; ++i) {
    remapField(state.patchIndex, timerData + kTimerTargetAt + kTimerEntryLength * i);
  }
  return true;
}

bool migrateOpscript(unsigned char* data, std::uint32_t& dataLength, MigrationState& state) {
  const std::int64_t nameLength = measureString(data, 0, dataLength);
  if (nameLength < 0) return refuseMalformed("opscript name without its zero byte");
  const std::uint64_t positionAt = nameLength + 1;
  const std::int64_t secondLength = measureString(data, positionAt + 4, dataLength);
  if (secondLength < 0) return refuseMalformed("opscript string without its zero byte");
  const std::uint64_t countAt = nameLength + secondLength + 15;
  if (countAt > dataLength) return refuseMalformed("opscript data ends before the label count");

  std::int32_t labelCount = 0;
  std::uint64_t versionAt = countAt + 4;
  ScriptVersion version = kUnversionedScript;
  if (countAt + 4 < dataLength) {
    labelCount = loadLe32Signed(data + countAt);
    if (labelCount < 0) return refuseMalformed("negative label count");
    versionAt = countAt + 4 + 4 * static_cast<std::uint64_t>(labelCount);
    if (versionAt + 4 > dataLength) return refuseMalformed("labels or version outside the opscript data");
    version = loadLe32(data + versionAt);
  } else {
    // The game wrote no labels and no version: it was 1.00 or older. Any bytes
    // after the count position were a cut-off count and are overwritten.
    storeLe32(data + countAt, 0);
    storeLe32(data + versionAt, kUnversionedScript);
    dataLength = static_cast<std::uint32_t>(countAt + kOpscriptGrowthLength);
  }

  version = resolveScriptVersion(version, state.oldFpanSize);
  if (version == kCurrentScriptVersion) {
    common::trace("  found opscript: up to date\n");
    // Nothing is rewritten: a block found up to date through the size of the
    // installed script keeps the 1.00 it carried or was given, as the game
    // itself wrote such blocks. A later run resolves it the same way, since
    // the script's size is then taken from its backup.
    return patchTimerEntries(state);
  }

  const char* scriptName = reinterpret_cast<const char*>(data);
  const PatchIndex patch = selectScriptPatch(version, scriptName);
  if (kScriptPatches[patch].fromMajor != 0) {
    const ScriptOffset oldPosition = loadLe32Signed(data + positionAt);
    remapField(patch, data + positionAt);
    const ScriptOffset newPosition = loadLe32Signed(data + positionAt);
    for (std::int32_t i = 0; i < labelCount; ++i) remapField(patch, data + countAt + 4 + 4 * i);
    // Wrapping subtraction: positions are untrusted and may lie at the ends of
    // the 32-bit range.
    const auto netOffset =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(newPosition) - static_cast<std::uint32_t>(oldPosition));
    common::traceFormat("  found opscript: %s version %lx, found patch.... net offset was %d\n", scriptName,
                        static_cast<unsigned long>(version), netOffset);
    state.patchIndex = patch;
  } else {
    common::traceFormat("  found opscript: %s version %lx, no appropriate patch.\n", scriptName,
                        static_cast<unsigned long>(version));
    state.patchIndex = kNoPatch;
  }
  storeLe32(data + versionAt, kCurrentScriptVersion);
  return patchTimerEntries(state);
}

}  // namespace savegame
