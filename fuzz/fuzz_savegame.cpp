// Any bytes as savegame.000 in an install directory of its own (the input's
// first byte chooses the measured size of the old fpan.s), and the savegame
// stage run over it. Properties:
//  - the stage reports the savegame migrated (true) or left alone (false), and a
//    savegame left alone is byte-identical to the original;
//  - a savegame that changed has a backup equal to the original; one that did
//    not change has none, and a backup is never anything but the original;
//  - a savegame reported migrated is migrated for good: a second run of the
//    stage over it reports it migrated again and changes no byte of it nor of
//    its backup;
//  - no temporary file is left and nothing else appears in the directory.
#include <cstdint>
#include <string>
#include <vector>

#include "app/run_patch.h"
#include "fuzz/fuzz_support.h"
#include "platform/host_platform.h"
#include "savegame/savegame_walk.h"

namespace {

constexpr std::int32_t kFpanSizes[] = {0, 260253, 260177, 260195};

bool runStage(const std::string& installDir, std::int32_t fpanSize) {
  host::resetWorld();
  app::resetRunState();
  // The payload stage leaves the directory with a backslash appended.
  return savegame::patchSavegames((installDir + "\\").c_str(), fpanSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  if (size < 1) return 0;
  const std::int32_t fpanSize = kFpanSizes[input[0] & 3];
  const fuzz_support::Bytes original(input + 1, input + size);
  const std::string& installDir = fuzz_support::scratchDir();
  const std::string savegame = installDir + "/savegame.000";
  const std::string backup = savegame + ".bak";
  fuzz_support::emptyDirectory(installDir);
  fuzz_support::writeFile(savegame, original);

  const bool reported = runStage(installDir, fpanSize);
  const std::vector<std::string> files = fuzz_support::listFiles(installDir);
  const bool backedUp = files == std::vector<std::string>{"savegame.000", "savegame.000.bak"};
  FUZZ_CHECK(backedUp || files == std::vector<std::string>{"savegame.000"});
  if (backedUp) FUZZ_CHECK(fuzz_support::readFile(backup) == original);
  const fuzz_support::Bytes migrated = fuzz_support::readFile(savegame);
  if (!reported) {
    FUZZ_CHECK(migrated == original);
    return 0;
  }
  FUZZ_CHECK(backedUp == (migrated != original));

  FUZZ_CHECK(runStage(installDir, fpanSize));
  FUZZ_CHECK(fuzz_support::readFile(savegame) == migrated);
  FUZZ_CHECK(fuzz_support::listFiles(installDir) == files);
  if (backedUp) FUZZ_CHECK(fuzz_support::readFile(backup) == original);
  return 0;
}
