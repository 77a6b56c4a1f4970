// The platform services of the shipped executable, one Win32 call each.
//
// The core's paths and texts are UTF-8; the wide (W) calls take them converted
// to UTF-16, since the player's profile folders may hold any character. The
// ANSI (A) calls that remain take the install directory as the registry holds
// it.
// Streams are the C runtime's, always opened in binary mode so that no line
// end is ever translated.
#include "platform/platform.h"

#include <windows.h>

#include <io.h>

#include <cstdlib>
#include <cstring>
#include <string>

// Present in user32 since Vista and in the import library, but missing from
// the mingw-w64 headers.
extern "C" DECLSPEC_IMPORT VOID WINAPI SetDebugErrorLevel(DWORD level);

namespace platform {

namespace {

// The error of the latest file operation that failed, for lastFailureInUse.
DWORD lastFailure = ERROR_SUCCESS;

// Notes the error of a failed call and gives the failure result.
bool failedWith(DWORD error) {
  lastFailure = error;
  return false;
}

// Paths and texts of the core are UTF-8; the system's wide calls take UTF-16.
// An empty result means the text could not be converted.
std::wstring widen(const char* text) {
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, &wide[0], length);
  wide.resize(static_cast<std::size_t>(length - 1));
  return wide;
}

// Stores `wide` as UTF-8 in `buffer`; false when it does not fit.
bool narrow(const wchar_t* wide, char* buffer, int size) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, buffer, size, nullptr, nullptr);
  return length > 0;
}

// A function of a system DLL beyond the three the program imports, loaded
// from the system folder only and never by the DLL search path.
// Given as a plain pointer: the caller casts it to the function's own type.
void* systemFunction(const wchar_t* dll, const char* name) {
  HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return module != nullptr ? reinterpret_cast<void*>(GetProcAddress(module, name)) : nullptr;
}

// The token of the player at the desktop, once found; nullptr: the program's
// own user.
HANDLE playerToken = nullptr;

// The user of the desktop shell's process: the player, even when another
// administrator's password approved the elevation. nullptr when there is no
// shell window or its token cannot be had.
HANDLE shellUserToken() {
  const HWND shell = GetShellWindow();
  if (shell == nullptr) return nullptr;
  DWORD processId = 0;
  GetWindowThreadProcessId(shell, &processId);
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process == nullptr) return nullptr;
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE, &token)) token = nullptr;
  CloseHandle(process);
  return token;
}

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
  return CopyFileA(from, to, FALSE) != 0 || failedWith(GetLastError());
}

bool setNormalAttributes(const char* path) {
  return SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL) != 0;
}

bool measureFile(const char* path, std::uint32_t* lowSize) {
  const HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failedWith(GetLastError());
  DWORD highSize = 0;  // fetched so that a large file reports no error; unused
  *lowSize = GetFileSize(file, &highSize);
  CloseHandle(file);
  return true;
}

std::FILE* openFile(const char* path, const char* mode) {
  // The C runtime opens in text mode unless told otherwise.
  char binaryMode[8];
  const std::size_t modeLength = std::strlen(mode);
  if (modeLength + 2 > sizeof binaryMode) {
    failedWith(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::memcpy(binaryMode, mode, modeLength + 1);
  if (std::strchr(mode, 'b') == nullptr) std::strcat(binaryMode, "b");
  std::FILE* stream = std::fopen(path, binaryMode);
  // The C runtime keeps the system's error of a failed open apart from errno.
  if (stream == nullptr) failedWith(static_cast<DWORD>(_doserrno));
  return stream;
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
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0 || failedWith(GetLastError());
}

void removeFile(const char* path) {
  DeleteFileA(path);
}

bool fileExists(const char* path) {
  return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

bool probeReplace(const char* path) {
  const std::wstring wide = widen(path);
  if (wide.empty()) return failedWith(ERROR_INVALID_NAME);
  // A read-only file refuses writing to everyone until the run clears the
  // attribute; whether another program holds it shows in the deletion access.
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  DWORD access = DELETE;
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0) access |= GENERIC_WRITE;
  const HANDLE file = CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failedWith(GetLastError());
  CloseHandle(file);
  return true;
}

bool lastFailureInUse() {
  return lastFailure == ERROR_SHARING_VIOLATION || lastFailure == ERROR_LOCK_VIOLATION ||
         lastFailure == ERROR_ACCESS_DENIED;
}

void sleepMilliseconds(unsigned milliseconds) {
  Sleep(milliseconds);
}

int playerLocalAppData(char* buffer, int size) {
  using GetKnownFolderPath = HRESULT(WINAPI*)(REFGUID, DWORD, HANDLE, PWSTR*);
  using FreeTaskMemory = void(WINAPI*)(void*);
  // FOLDERID_LocalAppData, spelt out so that no import library is needed.
  static const GUID kLocalAppData = {0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
  const auto getPath =
      reinterpret_cast<GetKnownFolderPath>(systemFunction(L"shell32.dll", "SHGetKnownFolderPath"));
  const auto freeMemory = reinterpret_cast<FreeTaskMemory>(systemFunction(L"ole32.dll", "CoTaskMemFree"));
  if (getPath == nullptr || freeMemory == nullptr) return -1;

  if (playerToken == nullptr) playerToken = shellUserToken();
  PWSTR path = nullptr;
  if (getPath(kLocalAppData, 0, playerToken, &path) != S_OK) {
    if (path != nullptr) freeMemory(path);
    return -1;
  }
  const bool stored = narrow(path, buffer, size);
  freeMemory(path);
  if (!stored) return -1;
  return playerToken != nullptr ? 1 : 0;
}

bool windowsDrive(char* buffer, int size) {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemWindowsDirectoryW(folder, MAX_PATH);
  if (length < 2 || length >= MAX_PATH || folder[1] != L':' || size < 3) return false;
  folder[2] = L'\0';
  return narrow(folder, buffer, size);
}

bool namedVirtualStore(char*, int) {
  return false;
}

bool beginPlayerRights() {
  // Without the player's token the folder found is the program's own user's,
  // and the program's own rights are the player's.
  const BOOL impersonating =
      playerToken != nullptr ? ImpersonateLoggedOnUser(playerToken) : ImpersonateSelf(SecurityImpersonation);
  return impersonating != 0 || failedWith(GetLastError());
}

void endPlayerRights() {
  RevertToSelf();
}

}  // namespace platform
