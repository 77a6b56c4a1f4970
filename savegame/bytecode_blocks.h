// The op-blocks that carry script bytecode stored by the game: opimap,
// opfpan and opchatprompt. Each holds one stretch of bytecode whose label
// operands move with the script, found from the block's own string and, for
// opimap, its stored size. Every other byte of the block stays as it is, and
// the block never changes length.
#pragma once

#include <cstdint>

#include "savegame/script_state.h"

namespace savegame {

constexpr unsigned char kSubtypeOpimap = '3';
constexpr unsigned char kSubtypeOpfpan = '4';
constexpr unsigned char kSubtypeOpscript = '5';
constexpr unsigned char kSubtypeOpchatprompt = '6';

// Relocates the label operands of the bytecode in one block of `subtype`
// (kSubtypeOpimap, kSubtypeOpfpan or kSubtypeOpchatprompt) under
// state.patchIndex; with kNoPatch the block is left as it is. Traces what it
// found. True: done; false: malformed (traced): the block's string has no
// zero byte inside the data, or its bytecode would run past the data. Nothing
// is changed before the block has been found well-formed.
[[nodiscard]] bool patchBytecodeBlock(unsigned char subtype, unsigned char* data, std::uint32_t dataLength,
                                      const MigrationState& state);

}  // namespace savegame
