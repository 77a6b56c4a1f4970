// The script versions the patch migrates from, as fixed data.
//
// Every edit position is in the coordinates of the old script, and the lists
// are strictly ascending with each removed range ending at or before the next
// edit: remapOffset stops at the first edit at or beyond an offset and relies
// on both. Each old size plus its list's deltas is the size of 1.11, 260,195.
#include "relocation/relocation_tables.h"

namespace relocation {

const SizeVersion kSizeVersions[] = {
    {0x00010000, 260253, 0},  // 1.00
    {0x00010001, 260177, 0},  // 1.01
    {0x0001000B, 260195, 0},  // 1.11, the script this patch installs
    {0, 0, 0},                // a scan stops here without looking at the size
};

// Unlisted slots are zero-filled, as the record layout requires after the end pair.
const ScriptPatch kScriptPatches[] = {
    {1,
     0,
     1,
     11,  // 1.00 to 1.11: 13 + 3 * -27 + 3 - 3 - 2 + 7 + 5 = -58
     {
         {0x00000, +13},
         {0x04B1A, -27},
         {0x04B59, -27},
         {0x04B98, -27},
         {0x08EEE, +3},
         {0x08EF6, -3},
         {0x15929, -2},
         {0x33336, +7},
         {0x34506, +5},
         {-1, 0},
     }},
    {1,
     1,
     1,
     11,  // 1.01 to 1.11: 13 - 2 + 7 = +18
     {
         {0x00000, +13},
         {0x158D8, -2},
         {0x332E5, +7},
         {-1, 0},
     }},
    {0, 0, 0, 0, {}},
};

// The end record's name is never compared; it keeps both tables one length.
const char* const kScriptPatchNames[] = {
    "fpan.s",
    "fpan.s",
    "",
};

}  // namespace relocation
