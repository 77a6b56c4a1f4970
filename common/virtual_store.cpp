// The VirtualStore path mapping, plain text work with no system call, so that
// it is tested the same on every platform.
#include "common/virtual_store.h"

#include <cstdio>
#include <cstring>

namespace common {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool isLetter(char c) { return upper(c) >= 'A' && upper(c) <= 'Z'; }

// The length of `path` without its trailing separators.
std::size_t trimmedLength(const char* path) {
  std::size_t length = std::strlen(path);
  while (length > 0 && isSeparator(path[length - 1])) --length;
  return length;
}

}  // namespace

int virtualStoreFolder(const char* installDir, const char* windowsDrive, const char* localAppData, char* folder,
                       int size) {
  // Only "X:\..." is on a drive: "X:name" is relative to that drive's current
  // folder, and "\\server\share" is on the network.
  if (!isLetter(installDir[0]) || installDir[1] != ':' || !isSeparator(installDir[2])) return 0;
  if (!isLetter(windowsDrive[0]) || windowsDrive[1] != ':') return 0;
  if (upper(installDir[0]) != upper(windowsDrive[0])) return 0;
  const std::size_t baseLength = trimmedLength(localAppData);
  if (baseLength == 0) return 0;

  // What follows the drive, with its leading backslash; empty for the root.
  const char* rest = installDir + 2;
  const std::size_t restLength = trimmedLength(installDir) > 2 ? trimmedLength(installDir) - 2 : 0;
  const int length = std::snprintf(folder, static_cast<std::size_t>(size), "%.*s\\VirtualStore%.*s\\",
                                   static_cast<int>(baseLength), localAppData, static_cast<int>(restLength), rest);
  if (length < 0 || length >= size) {
    if (size > 0) folder[0] = '\0';
    return -1;
  }
  return 1;
}

}  // namespace common
