// The walk over stored script bytecode that relocates its label operands.
#pragma once

#include <cstdint>

#include "relocation/relocation_tables.h"

namespace relocation {

// Walks `length` bytes of bytecode from its first byte and rewrites every
// label operand in place through remapOffset under record `patch`. Never reads
// or writes at or beyond `length`: an instruction cut short by the end is left
// untouched and ends the walk. Traces unknown opcodes and a closing line.
// Returns the number of label operands rewritten.
std::int32_t patchscript(PatchIndex patch, unsigned char* bytecode, std::int32_t length);

}  // namespace relocation
