// The platform services of the shipped executable, one Win32 call each.
//
// The ANSI (A) functions are used throughout: every path and text of the run
// is a narrow string, exactly as the registry holds the install directory.
// Streams are the C runtime's, always opened in binary mode so that no line
// end is ever translated.
#include "platform/platform.h"

#include <windows.h>

#include <io.h>

#include <cstring>

// Present in user32 since Vista and in the import library, but missing from
// the mingw-w64 headers.
extern "C" DECLSPEC_IMPORT VOID WINAPI SetDebugErrorLevel(DWORD level);

namespace platform {

namespace {

// The core names the machine hive by its 32-bit value; the real handle is
// that value sign-extended, which differs on 64-bit Windows.
HKEY toHkey(RegistryKey key) {
  if (key == kLocalMachine) return HKEY_LOCAL_MACHINE;
  return reinterpret_cast<HKEY>(key);
}

}  // namespace

int messageBox(const char* text, const char* caption, unsigned flags) {
  return MessageBoxA(nullptr, text, caption, flags);
}

int loadString(InstanceHandle instance, int id, char* buffer, int limit) {
  return LoadStringA(static_cast<HINSTANCE>(instance), static_cast<UINT>(id), buffer, limit);
}

void debugOutput(const char* text) {
  OutputDebugStringA(text);
}

void setDebugErrorLevel(unsigned level) {
  SetDebugErrorLevel(level);
}

unsigned ownPath(char* buffer, unsigned size) {
  return GetModuleFileNameA(nullptr, buffer, size);
}

long registryOpenKey(RegistryKey parent, const char* name, unsigned access, RegistryKey* result) {
  HKEY key = nullptr;
  // The game's installer is a 32-bit program: on 64-bit Windows its key is in
  // the 32-bit view, which a 64-bit program sees only when it asks for it.
  const LONG status = RegOpenKeyExA(toHkey(parent), name, 0, access | KEY_WOW64_32KEY, &key);
  if (status == ERROR_SUCCESS) *result = reinterpret_cast<RegistryKey>(key);
  return status;
}

long registryQueryDefaultValue(RegistryKey key, unsigned char* data, std::uint32_t* byteCount) {
  DWORD length = *byteCount;
  // No type is asked for: the value's bytes are taken as they are stored.
  const LONG status = RegQueryValueExA(toHkey(key), "", nullptr, nullptr, data, &length);
  *byteCount = length;
  return status;
}

void registryCloseKey(RegistryKey key) {
  RegCloseKey(toHkey(key));
}

bool copyFile(const char* from, const char* to) {
  return CopyFileA(from, to, FALSE) != 0;
}

bool setNormalAttributes(const char* path) {
  return SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL) != 0;
}

bool measureFile(const char* path, std::uint32_t* lowSize) {
  const HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD highSize = 0;  // fetched so that a large file reports no error; unused
  *lowSize = GetFileSize(file, &highSize);
  CloseHandle(file);
  return true;
}

std::FILE* openFile(const char* path, const char* mode) {
  // The C runtime opens in text mode unless told otherwise.
  char binaryMode[8];
  const std::size_t modeLength = std::strlen(mode);
  if (modeLength + 2 > sizeof binaryMode) return nullptr;
  std::memcpy(binaryMode, mode, modeLength + 1);
  if (std::strchr(mode, 'b') == nullptr) std::strcat(binaryMode, "b");
  return std::fopen(path, binaryMode);
}

std::size_t readFile(void* buffer, std::size_t length, std::FILE* stream) {
  return std::fread(buffer, 1, length, stream);
}

std::size_t writeFile(const void* buffer, std::size_t length, std::FILE* stream) {
  return std::fwrite(buffer, 1, length, stream);
}

bool seekFile(std::FILE* stream, long offset) {
  return std::fseek(stream, offset, SEEK_SET) == 0;
}

bool closeFile(std::FILE* stream) {
  const bool flushed = std::fflush(stream) == 0;
  // A finished file is moved over a game file or savegame right after this:
  // its bytes must reach the disk before the move does, or a power cut could
  // leave the new name on an empty file. Fails harmlessly on a read stream.
  _commit(_fileno(stream));
  const bool closed = std::fclose(stream) == 0;
  return flushed && closed;
}

bool replaceFile(const char* from, const char* to) {
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

void removeFile(const char* path) {
  DeleteFileA(path);
}

bool fileExists(const char* path) {
  return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace platform
