// The game's installer records its directory as the default value of
// Software\Talbex\Quorrin\1.0 under the machine hive. Keys are opened one level
// at a time, each relative to the one before, and every key opened is closed,
// innermost first.
#include "app/install_dir.h"

#include <cstdint>
#include <cstring>

#include "app/message_texts.h"
#include "app/run_patch.h"
#include "platform/platform.h"

namespace app {

char installDir[kInstallDirLength];

namespace {

constexpr const char* kKeyNames[] = {"Software", "Talbex", "Quorrin", "1.0"};
constexpr int kKeyLevels = 4;

// Reads the default value of the innermost key into installDir. The value's
// bytes are taken as they are stored; a value that leaves no room behind its
// text for the backslash the payload stage appends counts as missing.
bool readInstallDir(platform::RegistryKey key) {
  unsigned char value[kInstallDirLength];
  std::uint32_t byteCount = sizeof value;
  if (platform::registryQueryDefaultValue(key, value, &byteCount) != platform::kErrorSuccess) {
    return false;
  }
  if (byteCount > sizeof value) return false;  // a layer that claims more than it had room for
  // A string value carries its terminating zero; an unterminated one ends at
  // its last byte.
  std::size_t textLength = 0;
  while (textLength < byteCount && value[textLength] != 0) ++textLength;
  // An empty directory would put the game's files at the root of a drive.
  if (textLength == 0) return false;
  // Windows counts the path in UTF-16 units: the text must leave room in one
  // path for the backslash and the terminating zero. Text that is not UTF-8
  // names no folder Windows could open.
  const int units = common::windowsPathUnits(reinterpret_cast<const char*>(value), textLength);
  if (units < 0 || units + 2 > common::kMaxPathUnits) return false;
  // Whatever fits in units fits the buffer in bytes; the copy checks it all the same.
  if (textLength + 2 > sizeof installDir) return false;
  std::memcpy(installDir, value, textLength);
  installDir[textLength] = '\0';
  return true;
}

}  // namespace

bool findInstallDir() {
  platform::RegistryKey keys[kKeyLevels];
  int opened = 0;
  platform::RegistryKey parent = platform::kLocalMachine;
  for (; opened < kKeyLevels; ++opened) {
    // Read access at every level: full access to the version key would make a
    // user who may only read it see "not installed".
    if (platform::registryOpenKey(parent, kKeyNames[opened], platform::kKeyRead, &keys[opened]) !=
        platform::kErrorSuccess) {
      break;
    }
    parent = keys[opened];
  }
  bool installed = false;
  if (opened == kKeyLevels) installed = readInstallDir(keys[kKeyLevels - 1]);
  while (opened > 0) platform::registryCloseKey(keys[--opened]);

  if (!installed) {
    platform::messageBox(getString(kTextNotInstalled), caption, platform::kMbOk);
    return false;
  }
  return true;
}

}  // namespace app
