// The platform services of the shipped executable, one Win32 call each.
//
// Every path and text of the core is UTF-8. Each wrapper converts it to UTF-16
// and calls the wide (W) function, so that an install directory outside the
// ANSI code page is reached as it is named; a text that is not valid UTF-8 is
// never passed on in some guessed form, the call fails instead. The debug
// output alone takes the bytes as they are: the manifest makes UTF-8 the
// program's ANSI code page. Streams are the C runtime's, always opened in
// binary mode so that no line end is ever translated.
#include "platform/platform.h"

#include <windows.h>

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <tlhelp32.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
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
// administrator's password approved the elevation. 1: *token is theirs; 0:
// there is no shell window; -1: there is one, but its user's token cannot be
// had.
int shellUserToken(HANDLE* token) {
  *token = nullptr;
  const HWND shell = GetShellWindow();
  if (shell == nullptr) return 0;
  DWORD processId = 0;
  GetWindowThreadProcessId(shell, &processId);
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process == nullptr) return -1;
  if (!OpenProcessToken(process, TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE, token)) *token = nullptr;
  CloseHandle(process);
  return *token != nullptr ? 1 : -1;
}

// Room for any path or text the core forms, in UTF-16 units: the longest,
// a file below the VirtualStore folder, joins a profile folder and an install
// folder of at most 259 units each and a name; a longer text fails the call
// rather than being cut.
constexpr int kWideLength = 1024;

struct Wide {
  wchar_t text[kWideLength];
};

// UTF-8 to UTF-16. False when `text` is not valid UTF-8 or does not fit.
bool toWide(const char* text, Wide& wide) {
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide.text, kWideLength) != 0;
}

// `length` UTF-16 units to UTF-8 with a terminating zero in `buffer` (`size`
// bytes). Returns the bytes stored without the zero; 0 when `wide` is not
// valid UTF-16 or its UTF-8 form and the zero do not fit.
int toUtf8(const wchar_t* wide, int length, char* buffer, int size) {
  if (length == 0 || size < 2) return 0;
  const int stored =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, length, buffer, size - 1, nullptr, nullptr);
  if (stored == 0) return 0;
  buffer[stored] = '\0';
  return stored;
}

// A buffered stream over an open handle, which it then owns; nullptr (and the
// handle closed) on failure.
std::FILE* streamOf(HANDLE file, int flags, const char* mode) {
  const int descriptor = _open_osfhandle(reinterpret_cast<std::intptr_t>(file), flags | _O_BINARY);
  if (descriptor == -1) {
    CloseHandle(file);
    return nullptr;
  }
  std::FILE* stream = _fdopen(descriptor, mode);
  if (stream == nullptr) _close(descriptor);
  return stream;
}

// The path the system resolves an open file or folder to, every link on the
// way followed: "\\?\C:\..." or "\\?\UNC\...".
bool finalPath(HANDLE file, Wide& path) {
  const DWORD length = GetFinalPathNameByHandleW(file, path.text, kWideLength, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  return length != 0 && length < kWideLength;
}

// Opens a file or folder only to look at it: no access to its content, so no
// sharing mode of another process stands in the way.
HANDLE openToLook(const wchar_t* path, DWORD flags) {
  return CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Whether two paths end in the same name, without regard to case.
bool sameLastName(const wchar_t* one, const wchar_t* other) {
  const auto lastName = [](const wchar_t* path) {
    const wchar_t* name = path;
    for (const wchar_t* at = path; *at != 0; ++at) {
      if (isSeparator(*at)) name = at + 1;
    }
    return name;
  };
  return CompareStringOrdinal(lastName(one), -1, lastName(other), -1, TRUE) == CSTR_EQUAL;
}

// The core names the machine hive by its 32-bit value; the real handle is
// that value sign-extended, which differs on 64-bit Windows.
HKEY toHkey(RegistryKey key) {
  if (key == kLocalMachine) return HKEY_LOCAL_MACHINE;
  return reinterpret_cast<HKEY>(key);
}

}  // namespace

int messageBox(const char* text, const char* caption, unsigned flags) {
  Wide wideText;
  Wide wideCaption;
  if (!toWide(text, wideText) || !toWide(caption, wideCaption)) return 0;
  return MessageBoxW(nullptr, wideText.text, wideCaption.text, flags);
}

int loadString(InstanceHandle instance, int id, char* buffer, int limit) {
  // With a zero limit the call gives a pointer to the text in the image, which
  // is not zero-terminated: its length comes back as the result.
  const wchar_t* text = nullptr;
  const int length =
      LoadStringW(static_cast<HINSTANCE>(instance), static_cast<UINT>(id), reinterpret_cast<LPWSTR>(&text), 0);
  if (length <= 0 || limit < 1) return 0;
  // Stores as much as fits, never a character cut in two.
  for (int taken = length; taken > 0; --taken) {
    const int stored = toUtf8(text, taken, buffer, limit);
    if (stored > 0) return stored;
  }
  return 0;
}

void debugOutput(const char* text) { OutputDebugStringA(text); }

void setDebugErrorLevel(unsigned level) { SetDebugErrorLevel(level); }

std::FILE* openOwnFile(std::uint64_t* length) {
  static wchar_t path[32768];  // the longest path the system has: never cut short
  const DWORD pathLength = GetModuleFileNameW(nullptr, path, sizeof path / sizeof path[0]);
  if (pathLength == 0 || pathLength >= sizeof path / sizeof path[0]) return nullptr;
  // Without FILE_SHARE_WRITE and FILE_SHARE_DELETE no other process can write
  // to the file, rename it or delete it while the run holds it: a rename
  // needs delete access.
  const HANDLE file =
      CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) {
    CloseHandle(file);
    return nullptr;
  }
  std::FILE* stream = streamOf(file, _O_RDONLY, "rb");
  if (stream != nullptr) *length = static_cast<std::uint64_t>(size.QuadPart);
  return stream;
}

long registryOpenKey(RegistryKey parent, const char* name, unsigned access, RegistryKey* result) {
  HKEY key = nullptr;
  Wide wideName;
  if (!toWide(name, wideName)) return ERROR_INVALID_PARAMETER;
  // The game's installer is a 32-bit program: on 64-bit Windows its key is in
  // the 32-bit view, which a 64-bit program sees only when it asks for it.
  const LONG status = RegOpenKeyExW(toHkey(parent), wideName.text, 0, access | KEY_WOW64_32KEY, &key);
  if (status == ERROR_SUCCESS) *result = reinterpret_cast<RegistryKey>(key);
  return status;
}

long registryQueryDefaultValue(RegistryKey key, unsigned char* data, std::uint32_t* byteCount) {
  // The value is read as UTF-16, whatever the ANSI code page, and handed on
  // as UTF-8 up to its first zero, with a terminating zero. No type is asked
  // for: the text is taken as it is stored.
  static wchar_t value[kWideLength];
  DWORD length = sizeof value;
  const LONG status = RegQueryValueExW(toHkey(key), L"", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &length);
  if (status != ERROR_SUCCESS) return status;
  int units = 0;
  while (units < static_cast<int>(length / sizeof value[0]) && value[units] != 0) ++units;
  if (units == 0) {
    if (*byteCount < 1) return ERROR_MORE_DATA;
    data[0] = 0;
    *byteCount = 1;
    return ERROR_SUCCESS;
  }
  const int needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value, units, nullptr, 0, nullptr, nullptr);
  if (needed == 0) return ERROR_INVALID_DATA;  // not valid UTF-16: no directory can be named by it
  if (static_cast<std::uint32_t>(needed) + 1 > *byteCount) {
    *byteCount = static_cast<std::uint32_t>(needed) + 1;
    return ERROR_MORE_DATA;
  }
  toUtf8(value, units, reinterpret_cast<char*>(data), static_cast<int>(*byteCount));
  *byteCount = static_cast<std::uint32_t>(needed) + 1;
  return ERROR_SUCCESS;
}

void registryCloseKey(RegistryKey key) { RegCloseKey(toHkey(key)); }

bool copyFile(const char* from, const char* to) {
  Wide wideFrom;
  Wide wideTo;
  if (!toWide(from, wideFrom) || !toWide(to, wideTo)) return failedWith(ERROR_INVALID_NAME);
  return CopyFileW(wideFrom.text, wideTo.text, FALSE) != 0 || failedWith(GetLastError());
}

bool setNormalAttributes(const char* path) {
  Wide widePath;
  if (!toWide(path, widePath)) return failedWith(ERROR_INVALID_NAME);
  return SetFileAttributesW(widePath.text, FILE_ATTRIBUTE_NORMAL) != 0 || failedWith(GetLastError());
}

bool measureFile(const char* path, std::uint32_t* lowSize) {
  Wide widePath;
  if (!toWide(path, widePath)) return failedWith(ERROR_INVALID_NAME);
  const HANDLE file = CreateFileW(widePath.text, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failedWith(GetLastError());
  DWORD highSize = 0;  // fetched so that a large file reports no error; unused
  *lowSize = GetFileSize(file, &highSize);
  CloseHandle(file);
  return true;
}

std::FILE* openFile(const char* path, const char* mode) {
  // The C runtime opens in text mode unless told otherwise.
  wchar_t binaryMode[8];
  const std::size_t modeLength = std::strlen(mode);
  if (modeLength + 2 > sizeof binaryMode / sizeof binaryMode[0]) {
    failedWith(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  for (std::size_t i = 0; i <= modeLength; ++i) binaryMode[i] = static_cast<unsigned char>(mode[i]);
  if (std::strchr(mode, 'b') == nullptr) std::wcscat(binaryMode, L"b");
  Wide widePath;
  if (!toWide(path, widePath)) {
    failedWith(ERROR_INVALID_NAME);
    return nullptr;
  }
  std::FILE* stream = _wfopen(widePath.text, binaryMode);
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

bool seekFile(std::FILE* stream, long offset) { return std::fseek(stream, offset, SEEK_SET) == 0; }

bool closeFile(std::FILE* stream) {
  const bool flushed = std::fflush(stream) == 0;
  // A finished file is moved over a game file or savegame right after this:
  // its bytes must reach the disk before the move does, or a power cut could
  // leave the new name on an empty file. Fails harmlessly on a read stream.
  _commit(_fileno(stream));
  const bool closed = std::fclose(stream) == 0;
  return flushed && closed;
}

bool closeUnflushed(std::FILE* stream) {
  const bool flushed = std::fflush(stream) == 0;  // to the system, not the disk
  const bool closed = std::fclose(stream) == 0;
  return flushed && closed;
}

bool flushFile(const char* path) {
  Wide widePath;
  if (!toWide(path, widePath)) return failedWith(ERROR_INVALID_NAME);
  // Write access is what FlushFileBuffers asks for; the file is the run's own,
  // and the name itself is opened, never what a link there leads to.
  const HANDLE file = CreateFileW(widePath.text, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failedWith(GetLastError());
  const bool flushed = FlushFileBuffers(file) != 0 || failedWith(GetLastError());
  CloseHandle(file);
  return flushed;
}

bool replaceFile(const char* from, const char* to) {
  Wide wideFrom;
  Wide wideTo;
  if (!toWide(from, wideFrom) || !toWide(to, wideTo)) return failedWith(ERROR_INVALID_NAME);
  return MoveFileExW(wideFrom.text, wideTo.text, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0 ||
         failedWith(GetLastError());
}

std::FILE* createFile(const char* path) {
  Wide widePath;
  if (!toWide(path, widePath)) {
    failedWith(ERROR_INVALID_NAME);
    return nullptr;
  }
  // CREATE_NEW fails on any name that exists, a link or a dangling link too,
  // so nothing is ever written through one.
  const HANDLE file = CreateFileW(widePath.text, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    failedWith(GetLastError());
    return nullptr;
  }
  return streamOf(file, _O_WRONLY, "wb");
}

void removeFile(const char* path) {
  Wide widePath;
  if (!toWide(path, widePath)) return;
  // The name itself is opened, a link as the link: deleting through the
  // handle removes what was opened, never what a link leads to. A folder
  // cannot be opened this way at all.
  const HANDLE file =
      CreateFileW(widePath.text, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  // Where a link is followed all the same (Wine follows one made outside
  // it), the handle ends at another name, and nothing is removed.
  Wide actual;
  const bool itself = !finalPath(file, actual) || sameLastName(actual.text, widePath.text);
  BY_HANDLE_FILE_INFORMATION information;
  if (itself && GetFileInformationByHandle(file, &information) &&
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    FILE_DISPOSITION_INFO disposition = {TRUE};  // the member's name is a macro of the headers
    SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
  }
  CloseHandle(file);
}

bool fileExists(const char* path) {
  Wide widePath;
  if (!toWide(path, widePath)) return false;
  return GetFileAttributesW(widePath.text) != INVALID_FILE_ATTRIBUTES;
}

bool nameIsPlain(const char* root, const char* path) {
  Wide wideRoot;
  Wide widePath;
  if (!toWide(root, wideRoot) || !toWide(path, widePath)) return false;
  const std::size_t rootLength = std::wcslen(wideRoot.text);
  if (std::wcsncmp(widePath.text, wideRoot.text, rootLength) != 0) return false;

  // The root is taken wherever it leads: a game moved to another drive and
  // reached through a junction is still the game.
  Wide wanted;
  const HANDLE rootHandle = openToLook(wideRoot.text, 0);
  if (rootHandle == INVALID_HANDLE_VALUE) {
    // A folder that does not exist has nothing below it yet.
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  const bool rootResolved = finalPath(rootHandle, wanted);
  CloseHandle(rootHandle);
  if (!rootResolved) return false;
  std::size_t wantedLength = std::wcslen(wanted.text);
  while (wantedLength > 0 && isSeparator(wanted.text[wantedLength - 1])) --wantedLength;  // "\\?\C:\"

  // Where each name below the root ends, in the path as given and in the path
  // it must resolve to: the root's final path and the names, one backslash
  // between each.
  constexpr int kMaxNames = 64;
  std::size_t pathEnds[kMaxNames];
  std::size_t wantedEnds[kMaxNames];
  int nameCount = 0;
  for (std::size_t at = rootLength; widePath.text[at] != 0;) {
    while (isSeparator(widePath.text[at])) ++at;
    const std::size_t start = at;
    while (widePath.text[at] != 0 && !isSeparator(widePath.text[at])) ++at;
    if (at == start) break;
    if (nameCount == kMaxNames || wantedLength + 1 + (at - start) >= kWideLength) return false;
    wanted.text[wantedLength++] = L'\\';
    std::wmemcpy(wanted.text + wantedLength, widePath.text + start, at - start);
    wantedLength += at - start;
    pathEnds[nameCount] = at;
    wantedEnds[nameCount] = wantedLength;
    ++nameCount;
  }

  // The deepest name that exists tells for all above it: a link anywhere on
  // the way shows in its final path. A file link is opened as itself, so its
  // tag tells; where a link is followed all the same, its final path does.
  for (int name = nameCount - 1; name >= 0; --name) {
    const wchar_t cut = widePath.text[pathEnds[name]];
    widePath.text[pathEnds[name]] = 0;
    const HANDLE file = openToLook(widePath.text, FILE_FLAG_OPEN_REPARSE_POINT);
    widePath.text[pathEnds[name]] = cut;
    if (file == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) continue;
      return false;
    }
    BY_HANDLE_FILE_INFORMATION information;
    const bool described = GetFileInformationByHandle(file, &information) != 0;
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) == 0) {
      // A file system without reparse points may not answer the question at
      // all; its attributes then say there is none.
      tag.ReparseTag = IO_REPARSE_TAG_SYMLINK;  // unknown: taken as a link
      tag.FileAttributes = described ? information.dwFileAttributes : FILE_ATTRIBUTE_REPARSE_POINT;
    }
    Wide actual;
    const bool resolved = described && finalPath(file, actual);
    CloseHandle(file);
    if (!resolved) return false;
    // A file with a second name elsewhere (a hard link any user can make to a
    // file they can read) would have a copy over this name write into it.
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && information.nNumberOfLinks > 1) {
      return false;
    }
    // Compressed, deduplicated and cloud placeholder files are reparse points
    // too, and plain files for all the run does with them.
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag.ReparseTag)) {
      return false;
    }
    wanted.text[wantedEnds[name]] = 0;
    return CompareStringOrdinal(actual.text, -1, wanted.text, -1, TRUE) == CSTR_EQUAL;
  }
  return true;  // nothing below the root exists yet
}

bool probeReplace(const char* path) {
  const std::wstring wide = widen(path);
  if (wide.empty()) return failedWith(ERROR_INVALID_NAME);
  // A read-only file refuses writing to everyone until the run clears the
  // attribute; whether another program holds it shows in the deletion access.
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  DWORD access = DELETE;
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0) access |= GENERIC_WRITE;
  const HANDLE file = CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failedWith(GetLastError());
  CloseHandle(file);
  return true;
}

bool lastFailureInUse() {
  return lastFailure == ERROR_SHARING_VIOLATION || lastFailure == ERROR_LOCK_VIOLATION ||
         lastFailure == ERROR_ACCESS_DENIED;
}

void sleepMilliseconds(unsigned milliseconds) { Sleep(milliseconds); }

unsigned long lastError() { return lastFailure; }

FileHandle holdFile(const char* path, std::uint64_t* size, bool* readOnly) {
  Wide widePath;
  if (!toWide(path, widePath)) {
    failedWith(ERROR_INVALID_NAME);
    return kNoFile;
  }
  // Reading and deletion, never writing, so that a read-only file is held
  // like any other. Sharing reading and deletion only: from now on no one can
  // open the file for writing, and one who has it open for writing already
  // makes this open fail with a sharing violation. Deletion access is what
  // lets the rename that commits a new file replace this one while held.
  const HANDLE file =
      CreateFileW(widePath.text, FILE_READ_DATA | FILE_READ_ATTRIBUTES | DELETE | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    failedWith(GetLastError());
    return kNoFile;
  }
  BY_HANDLE_FILE_INFORMATION information;
  LARGE_INTEGER length;
  if (!GetFileInformationByHandle(file, &information) || !GetFileSizeEx(file, &length)) {
    failedWith(GetLastError());
    CloseHandle(file);
    return kNoFile;
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {  // the system refuses as much
    failedWith(ERROR_ACCESS_DENIED);
    CloseHandle(file);
    return kNoFile;
  }
  *size = static_cast<std::uint64_t>(length.QuadPart);
  *readOnly = (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  // A handle the system gives is never 0, which stands for none.
  return reinterpret_cast<FileHandle>(file);
}

std::size_t readHeld(FileHandle file, std::uint64_t offset, void* buffer, std::size_t length) {
  if (file == kNoFile) {
    failedWith(ERROR_INVALID_HANDLE);
    return 0;
  }
  // Each read names its own offset: the handle keeps no position the run
  // could lose track of.
  std::size_t done = 0;
  while (done < length) {
    const std::uint64_t at = offset + done;
    OVERLAPPED position = {};
    position.Offset = static_cast<DWORD>(at);
    position.OffsetHigh = static_cast<DWORD>(at >> 32);
    const std::size_t left = length - done;
    const DWORD asked = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(file), static_cast<char*>(buffer) + done, asked, &got, &position)) {
      const DWORD error = GetLastError();
      if (error != ERROR_HANDLE_EOF) failedWith(error);
      break;
    }
    if (got == 0) break;  // the end of the file
    done += got;
  }
  return done;
}

void releaseFile(FileHandle file) {
  if (file != kNoFile) CloseHandle(reinterpret_cast<HANDLE>(file));
}

namespace {

// The rename that replaces a file other programs still have open, each of
// them sharing deletion: the old file goes on living for them, nameless, as
// it does for the run's own hold. Windows 10 1607 and later on NTFS; the
// headers name it only for builds that require that Windows, so it is spelt
// out here with the system's values.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

// FILE_RENAME_INFO with its flags word and room for any path of the run.
struct RenameInformation {
  DWORD flags;
  HANDLE rootDirectory;
  DWORD fileNameLength;  // bytes, without the terminating zero
  wchar_t fileName[kWideLength];
};
static_assert(offsetof(RenameInformation, rootDirectory) == offsetof(FILE_RENAME_INFO, RootDirectory) &&
                  offsetof(RenameInformation, fileNameLength) == offsetof(FILE_RENAME_INFO, FileNameLength) &&
                  offsetof(RenameInformation, fileName) == offsetof(FILE_RENAME_INFO, FileName),
              "the rename information is laid out as the system's");

// Whether a refused rename means the system has no such rename here (an
// older Windows, a FAT drive, a network share), as opposed to a refusal of
// this file.
bool renameUnsupported(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

void letGo(FileHandle* hold) {
  releaseFile(*hold);
  *hold = kNoFile;
}

}  // namespace

bool replaceHeld(const char* from, const char* to, FileHandle* hold) {
  Wide wideFrom;
  Wide wideTo;
  if (!toWide(from, wideFrom) || !toWide(to, wideTo)) return failedWith(ERROR_INVALID_NAME);

  // The new file is renamed through a handle of its own. Write-through is
  // what MoveFileExW's MOVEFILE_WRITE_THROUGH asks for on its own handle, and
  // write access lets the rename be flushed below; a read-only `from`, which
  // refuses writing to everyone, is renamed without it. No one may write to
  // it meanwhile.
  const DWORD attributes = GetFileAttributesW(wideFrom.text);
  const bool writable = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) == 0;
  const HANDLE file = CreateFileW(wideFrom.text, DELETE | SYNCHRONIZE | (writable ? GENERIC_WRITE : 0),
                                  FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failedWith(GetLastError());

  RenameInformation rename = {};
  rename.flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  const std::size_t nameLength = std::wcslen(wideTo.text);
  std::wmemcpy(rename.fileName, wideTo.text, nameLength + 1);
  rename.fileNameLength = static_cast<DWORD>(nameLength * sizeof(wchar_t));
  const DWORD renameSize =
      static_cast<DWORD>(offsetof(RenameInformation, fileName) + (nameLength + 1) * sizeof(wchar_t));
  if (SetFileInformationByHandle(file, kFileRenameInfoEx, &rename, renameSize)) {
    letGo(hold);
    // The rename is in the file system's log; flushing the file commits the
    // log up to it, so that a power cut cannot bring the old file back after
    // the run has moved on. A failed flush undoes nothing: `to` is the new
    // file either way.
    if (writable) FlushFileBuffers(file);
    CloseHandle(file);
    return true;
  }
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (!renameUnsupported(error)) return failedWith(error);  // the hold stays: `to` is as it was

  // The system has no such rename: the hold must go before the move, since
  // a move onto an open file is refused whatever its sharing.
  letGo(hold);
  return MoveFileExW(wideFrom.text, wideTo.text, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0 ||
         failedWith(GetLastError());
}

bool setReadOnlyAttribute(const char* path) {
  Wide widePath;
  if (!toWide(path, widePath)) return failedWith(ERROR_INVALID_NAME);
  const DWORD attributes = GetFileAttributesW(widePath.text);
  if (attributes == INVALID_FILE_ATTRIBUTES) return failedWith(GetLastError());
  // "Normal" stands only alone; the system ignores the attributes it does
  // not let a program set.
  return SetFileAttributesW(widePath.text,
                            (attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL)) | FILE_ATTRIBUTE_READONLY) != 0 ||
         failedWith(GetLastError());
}

namespace {

// Kept for the life of the process: the name is the run's until it ends,
// however it ends.
HANDLE instanceMutex = nullptr;

// Whether `sid` is the Administrators group or the system itself: the owner
// of an object only an elevated program can have made.
bool isAdministrative(PSID sid) {
  return sid != nullptr && (IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinLocalSystemSid));
}

}  // namespace

Instance claimInstance() {
  // Machine-wide, so that a run in another session counts too. Only the
  // system and administrators may open the name, and the Administrators
  // group owns it: a program of the player's, unelevated, can neither open a
  // run's name nor make one that passes for a run's.
  BYTE system[SECURITY_MAX_SID_SIZE];
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof system;
  DWORD administratorsSize = sizeof administrators;
  alignas(DWORD) BYTE aclBuffer[sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)];
  PACL acl = reinterpret_cast<PACL>(aclBuffer);
  SECURITY_DESCRIPTOR descriptor;
  const bool described =
      CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize) &&
      CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &administratorsSize) &&
      InitializeAcl(acl, sizeof aclBuffer, ACL_REVISION) &&
      AddAccessAllowedAce(acl, ACL_REVISION, MUTEX_ALL_ACCESS, system) &&
      AddAccessAllowedAce(acl, ACL_REVISION, MUTEX_ALL_ACCESS, administrators) &&
      InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
      SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) &&
      SetSecurityDescriptorOwner(&descriptor, administrators, FALSE);
  if (!described) return Instance::kFirst;  // nothing to claim the name with: the run goes on alone
  SECURITY_ATTRIBUTES security = {sizeof security, &descriptor, FALSE};
  const wchar_t* const kName = L"Global\\Quorrin 1.11 patch";
  HANDLE mutex = CreateMutexW(&security, FALSE, kName);
  DWORD error = GetLastError();
  if (mutex == nullptr && error == ERROR_INVALID_OWNER) {
    // A token that may not name the Administrators group as owner (a run
    // without elevation, which the manifest otherwise rules out): the
    // token's own default owner. A second such run takes the name for a
    // squatter's and goes on.
    SetSecurityDescriptorOwner(&descriptor, nullptr, FALSE);
    mutex = CreateMutexW(&security, FALSE, kName);
    error = GetLastError();
  }
  if (mutex == nullptr) {
    // Refused: made by someone with another DACL; or the name is taken by an
    // object of another kind.
    return error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE ? Instance::kSquatted : Instance::kFirst;
  }
  if (error != ERROR_ALREADY_EXISTS) {
    instanceMutex = mutex;
    return Instance::kFirst;
  }
  // It exists and could be opened: a run's, or a program's that left it open
  // to all. Only its owner tells them apart.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR existing = nullptr;
  const bool ownedByRun = GetSecurityInfo(mutex, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                          nullptr, &existing) == ERROR_SUCCESS &&
                          isAdministrative(owner);
  if (existing != nullptr) LocalFree(existing);
  if (!ownedByRun) {
    CloseHandle(mutex);
    return Instance::kSquatted;
  }
  instanceMutex = mutex;
  return Instance::kAnother;
}

namespace {

// Whether the final path `inner` lies below the final path `folder`: the
// folder's every character, then a separator, then more.
bool below(const wchar_t* inner, const wchar_t* folder) {
  std::size_t folderLength = std::wcslen(folder);
  while (folderLength > 0 && isSeparator(folder[folderLength - 1])) --folderLength;
  const std::size_t innerLength = std::wcslen(inner);
  if (folderLength == 0 || innerLength <= folderLength + 1 || !isSeparator(inner[folderLength])) return false;
  return CompareStringOrdinal(inner, static_cast<int>(folderLength), folder, static_cast<int>(folderLength), TRUE) ==
         CSTR_EQUAL;
}

// The final path of an existing file or folder, every link followed.
bool finalPathOf(const wchar_t* path, Wide& resolved) {
  const HANDLE file = openToLook(path, 0);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool found = finalPath(file, resolved);
  CloseHandle(file);
  return found;
}

}  // namespace

int programRunningBelow(const char* folder, char* found, int size) {
  Wide wideFolder;
  Wide folderFinal;
  if (!toWide(folder, wideFolder) || !finalPathOf(wideFolder.text, folderFinal)) return -1;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  if (!Process32FirstW(snapshot, &entry)) {
    CloseHandle(snapshot);
    return -1;
  }
  const DWORD self = GetCurrentProcessId();
  int result = 0;
  do {
    if (entry.th32ProcessID == self || entry.th32ProcessID == 0) continue;
    // Protected and system processes refuse even this little: none of them
    // runs from a game's folder.
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    Wide image;
    DWORD imageLength = kWideLength;
    const bool named = QueryFullProcessImageNameW(process, 0, image.text, &imageLength) != 0;
    CloseHandle(process);
    if (!named) continue;
    // Compared where both lead, so that a game reached through a link or a
    // short name is still found; an image that can no longer be opened (its
    // file renamed or deleted since it started) is compared by the name it
    // started under.
    Wide imageFinal;
    const bool isBelow = finalPathOf(image.text, imageFinal) ? below(imageFinal.text, folderFinal.text)
                                                             : below(image.text, wideFolder.text);
    if (!isBelow) continue;
    result = toUtf8(image.text, static_cast<int>(imageLength), found, size) > 0 ? 1 : -1;
    break;
  } while (Process32NextW(snapshot, &entry));
  CloseHandle(snapshot);
  return result;
}

int playerLocalAppData(char* buffer, int size) {
  using GetKnownFolderPath = HRESULT(WINAPI*)(REFGUID, DWORD, HANDLE, PWSTR*);
  using FreeTaskMemory = void(WINAPI*)(void*);
  // FOLDERID_LocalAppData, spelt out so that no import library is needed.
  static const GUID kLocalAppData = {0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
  const auto getPath = reinterpret_cast<GetKnownFolderPath>(systemFunction(L"shell32.dll", "SHGetKnownFolderPath"));
  const auto freeMemory = reinterpret_cast<FreeTaskMemory>(systemFunction(L"ole32.dll", "CoTaskMemFree"));
  if (getPath == nullptr || freeMemory == nullptr) return -1;

  // A desktop whose user cannot be known leaves the player's folder unknown:
  // the program's own user's is then no stand-in, since that may be another
  // administrator, whose folder is not the one the game was redirected to.
  if (playerToken == nullptr && shellUserToken(&playerToken) < 0) return -2;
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

bool namedVirtualStore(char*, int) { return false; }

bool beginPlayerRights() {
  // Without the player's token the folder found is the program's own user's,
  // and the program's own rights are the player's.
  const BOOL impersonating =
      playerToken != nullptr ? ImpersonateLoggedOnUser(playerToken) : ImpersonateSelf(SecurityImpersonation);
  return impersonating != 0 || failedWith(GetLastError());
}

void endPlayerRights() { RevertToSelf(); }

int writtenAfter(const char* path, const char* than) {
  Wide one;
  Wide other;
  WIN32_FILE_ATTRIBUTE_DATA oneData;
  WIN32_FILE_ATTRIBUTE_DATA otherData;
  if (!toWide(path, one) || !toWide(than, other) || !GetFileAttributesExW(one.text, GetFileExInfoStandard, &oneData) ||
      !GetFileAttributesExW(other.text, GetFileExInfoStandard, &otherData)) {
    return -1;
  }
  return CompareFileTime(&oneData.ftLastWriteTime, &otherData.ftLastWriteTime) > 0 ? 1 : 0;
}

}  // namespace platform
