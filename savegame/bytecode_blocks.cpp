// The three bytecode op-blocks. Positions count from the first byte of the
// op-block data; L is the length of the block's string without its zero byte,
// D the data length.
//
//   opimap        stored size S (32 bits), string at 4, 2 bytes, bytecode,
//                 further bytes. S counts from position 4 to the end of the
//                 bytecode, so the bytecode is S - L - 3 bytes from L + 7, and
//                 the block may hold bytes after it.
//   opfpan        8 bytes, string at 8, 6 bytes, bytecode, 1 final byte: the
//                 bytecode is D - L - 16 bytes from L + 15.
//   opchatprompt  string at 0, then bytecode to the end: D - L - 1 bytes from
//                 L + 1.
#include "savegame/bytecode_blocks.h"

#include <algorithm>
#include <cassert>

#include "common/trace.h"
#include "relocation/patchscript.h"
#include "savegame/block_data.h"

namespace savegame {

namespace {

struct BytecodeLayout {
  unsigned char subtype;
  const char* patchingLine;
  const char* noPatchLine;
  std::uint32_t stringAt;
};

const BytecodeLayout kLayouts[] = {
    {kSubtypeOpimap, "  found opimap: patching\n", "  found opimap: no patch\n", 4},
    {kSubtypeOpfpan, "  found opfpan: patching\n", "  found opfpan: no patch\n", 8},
    {kSubtypeOpchatprompt, "  found opchatprompt: patching\n", "  found opchatprompt: no patch\n", 0},
};

const BytecodeLayout* findLayout(unsigned char subtype) {
  for (const BytecodeLayout& layout : kLayouts) {
    if (layout.subtype == subtype) return &layout;
  }
  return nullptr;
}

}  // namespace

bool patchBytecodeBlock(unsigned char subtype, unsigned char* data, std::uint32_t dataLength,
                        const MigrationState& state) {
  const BytecodeLayout* layout = findLayout(subtype);
  assert(layout != nullptr);  // the walk calls only for the three subtypes
  if (layout == nullptr) return false;

  if (state.patchIndex < 0) {
    common::trace(layout->noPatchLine);
    return true;
  }
  const std::int64_t stringLength = measureString(data, layout->stringAt, dataLength);
  if (stringLength < 0) return refuseMalformed("bytecode block string without its zero byte");
  std::int64_t start;
  std::int64_t length;
  if (subtype == kSubtypeOpimap) {
    // The string lies inside the data from position 4 on, so S is there too.
    start = stringLength + 7;
    length = static_cast<std::int64_t>(loadLe32(data)) - stringLength - 3;
  } else if (subtype == kSubtypeOpfpan) {
    start = stringLength + 15;
    length = static_cast<std::int64_t>(dataLength) - stringLength - 16;
  } else {
    start = stringLength + 1;
    length = static_cast<std::int64_t>(dataLength) - stringLength - 1;
  }
  if (length > 0 && start + length > dataLength) {
    return refuseMalformed("bytecode runs past the block data");
  }
  common::trace(layout->patchingLine);
  // A stretch of 0 or fewer bytes relocates nothing, but the walker still
  // reports it; its start may then lie past the data and is not used.
  start = std::min<std::int64_t>(start, dataLength);
  relocation::patchscript(state.patchIndex, data + start, static_cast<std::int32_t>(length));
  return true;
}

}  // namespace savegame
