// Everything the core asks of the operating system, and nothing more.
//
// win32_platform.cpp backs the shipped .exe; host_platform.cpp backs Linux runs
// and every test, and can be told to fail any file operation. Nothing outside
// platform/ includes <windows.h>. A wrapper translates its arguments, calls the
// system once and reports the outcome: what to trace and whether to go on is
// decided by the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace platform {

using InstanceHandle = void*;

// Message box flags and results, with the values the system gives them.
constexpr unsigned kMbOk = 0x0;
constexpr unsigned kMbYesNo = 0x4;
constexpr int kIdOk = 1;
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;

// Shows a modal message box with no owner window. Returns the button pressed
// (kIdYes, kIdNo, kIdOk), or 0 when the box could not be shown.
int messageBox(const char* text, const char* caption, unsigned flags);

// Loads string `id` of the module's string table into `buffer`, storing at most
// limit - 1 characters and a terminating zero. Returns the characters stored,
// 0 when the table has no such text (or an empty one).
int loadString(InstanceHandle instance, int id, char* buffer, int limit);

// Passes `text` unchanged to the debug output.
void debugOutput(const char* text);

// Sets the level of debug errors the system reports; the result is of no use.
void setDebugErrorLevel(unsigned level);

// Opens the running program's own file for reading, shared for reading only:
// while it is open no other process can rename, replace or change the file,
// so the payload read later is the one in the file that was started. Sets
// *length to the file's size. nullptr when it cannot be opened (also when its
// path cannot be fully known). Counts as one file operation.
[[nodiscard]] std::FILE* openOwnFile(std::uint64_t* length);

// The registry. Handles are opaque; kLocalMachine is the root of the machine
// hive. The Win32 layer always adds the 32-bit view to `access`: the game's
// installer is a 32-bit program, so its keys live there on 64-bit Windows.
using RegistryKey = std::uintptr_t;
constexpr RegistryKey kLocalMachine = 0x80000002u;
constexpr unsigned kKeyRead = 0x20019;
constexpr unsigned kKeyWow64View32 = 0x0200;
constexpr long kErrorSuccess = 0;
constexpr long kErrorFileNotFound = 2;
constexpr long kErrorMoreData = 234;

// Opens `name` below `parent`. Returns kErrorSuccess and sets *result, or an
// error code.
long registryOpenKey(RegistryKey parent, const char* name, unsigned access, RegistryKey* result);
// Reads the default value of `key` into `data`. *byteCount gives the room on
// entry and the bytes stored on return. Returns kErrorSuccess, kErrorMoreData
// when the value is larger than the room, or another error code. The value's
// bytes are stored as they are: a terminating zero is not guaranteed.
long registryQueryDefaultValue(RegistryKey key, unsigned char* data, std::uint32_t* byteCount);
void registryCloseKey(RegistryKey key);

// Files. Paths are UTF-8 text as the program forms them, with backslashes
// between their components; the host layer maps the backslashes to '/'.
//
// Every operation below except removeFile counts as one file operation of the
// run, and the host layer can be told to fail any one of them as the system
// call would fail.

// Copies `from` over `to`, replacing an existing `to`. False on failure, also
// when `from` does not exist.
[[nodiscard]] bool copyFile(const char* from, const char* to);
// Sets the normal attributes on `path` (clears read-only). False on failure.
bool setNormalAttributes(const char* path);
// Opens an existing file for reading and gives the low 32 bits of its size.
// False when it cannot be opened.
[[nodiscard]] bool measureFile(const char* path, std::uint32_t* lowSize);
// Opens a buffered stream without translation of line ends; mode as fopen.
// nullptr on failure.
[[nodiscard]] std::FILE* openFile(const char* path, const char* mode);
// Reads up to `length` bytes; returns the count read (short at the end of the
// file or on an error).
std::size_t readFile(void* buffer, std::size_t length, std::FILE* stream);
// Writes `length` bytes; returns the count written.
std::size_t writeFile(const void* buffer, std::size_t length, std::FILE* stream);
// Moves the stream to `offset` bytes from its start. False on failure.
[[nodiscard]] bool seekFile(std::FILE* stream, long offset);
// Creates a new file at `path` and opens it for writing as a stream. Fails
// when anything already exists at `path`, a link included: a temporary made
// this way is one the run made itself, written nowhere but at its name.
[[nodiscard]] std::FILE* createFile(const char* path);
// Flushes and closes the stream; false when the flush or the close failed
// (the stream is gone either way). A stream opened for writing is flushed to
// the disk, not only to the system: a file is durable before it replaces
// another.
bool closeFile(std::FILE* stream);
// Closes a stream opened for writing without waiting for its bytes to reach
// the disk: the system writes them back while the run goes on, and flushFile
// makes the file durable later, one phase's files together. False when a
// write-back of the stream's buffer or the close failed (the stream is gone
// either way). Counts as one file operation, as closeFile does.
bool closeUnflushed(std::FILE* stream);
// Flushes the file at `path`, which the run wrote and closed, to the disk:
// opened for writing only to flush it. False on failure. Counts as one file
// operation.
[[nodiscard]] bool flushFile(const char* path);
// Puts `from` in the place of `to` once `from` is complete: `to` is either
// still the old file or already the whole new one, never a mixture. False on
// failure, which leaves `to` as it was.
[[nodiscard]] bool replaceFile(const char* from, const char* to);
// Removes a file of the run's own making (a temporary, a backup it made),
// through a handle the run opens on the name itself: a link there is removed,
// never what it leads to. Never fails a run.
void removeFile(const char* path);
// True when something exists at `path`. Not a file operation of the run: it
// only tells a missing savegame from one that could not be read.
bool fileExists(const char* path);
// Whether the run may write or delete at `path`, a name below the folder
// `root` (`path` begins with `root`), without reaching anything outside that
// folder: neither the name nor any folder between `root` and it is a
// symbolic link, junction or other name surrogate, and each resolves to where
// its name says; nor is the name a file with a second name (a hard link). A name that does not exist (yet) is plain as
// far as its existing folders are. `root` itself may be a link, as a game moved to another drive is. Reparse points
// that are not name surrogates (compressed, deduplicated, cloud placeholder files) are plain. False also when this
// cannot be found out. Not a file operation of the run.
[[nodiscard]] bool nameIsPlain(const char* root, const char* path);

// Opens the existing file at `path` for writing and deletion, sharing every
// access, and closes it again: succeeds only when no other program holds the
// file in a way that would stop the run from replacing it. A read-only file is
// opened for deletion only, since its attribute (which the run clears before
// replacing it) refuses writing to everyone. False on failure.
[[nodiscard]] bool probeReplace(const char* path);

// Whether the latest file operation that failed did so because the file is in
// use: another program holds it open or locked (sharing violation, lock
// violation), or access was denied, as for a read-only file. Such a failure
// may pass if the run waits; any other failure is final.
bool lastFailureInUse();

// The system's error code of the latest file operation that failed (0 when
// none has), for the program's own trace lines.
unsigned long lastError();

// Files the run holds from staging to commit. A handle is opaque; kNoFile is
// none.
using FileHandle = std::uintptr_t;
constexpr FileHandle kNoFile = 0;

// Holds the existing file at `path` until it is released: opened for reading
// its data and for deletion, sharing reading and deletion only, never with
// write access (a read-only file is held the same way). While it is held no
// other program can open it for writing, and one that has it open for writing
// already makes this fail as "in use". Its content is then read through the
// hold alone: an open by name that does not share deletion fails, the run's
// own included. Sets *size and *readOnly. Counts as one file operation;
// kNoFile on failure.
[[nodiscard]] FileHandle holdFile(const char* path, std::uint64_t* size, bool* readOnly);
// Reads up to `length` bytes of a held file from `offset`. Returns the count
// read: short at the end of the file or on a failure. Counts as one file
// operation.
std::size_t readHeld(FileHandle file, std::uint64_t offset, void* buffer, std::size_t length);
// Lets go of a hold. Not a file operation; never fails a run.
void releaseFile(FileHandle file);
// Puts the durable file `from` in place of the held file `to` and lets go of
// the hold: by a rename that works while the hold is open where the system
// has one, otherwise by letting go of the hold just before a move, made
// durable as replaceFile. A read-only `to` must have had its attribute
// cleared. *hold is kNoFile after the call whenever the hold is gone (always
// on success). False on failure, `to` as it was; a failure because another
// program has `to` open is "in use". Counts as one file operation.
[[nodiscard]] bool replaceHeld(const char* from, const char* to, FileHandle* hold);
// Sets the read-only attribute on `path`, as a rollback puts back a file that
// had it. False on failure. Counts as one file operation.
bool setReadOnlyAttribute(const char* path);

// Whether the file at `path` was last written after the one at `than`: 1
// yes, 0 no, -1 unknown (either cannot be looked at). Not a file operation.
int writtenAfter(const char* path, const char* than);

// Only one run of the patch at a time, machine-wide.
enum class Instance {
  kFirst,     // the name is this run's until the process ends
  kAnother,   // another run of the patch holds it
  kSquatted,  // the name exists but may not be opened: a program of lesser
              // rights made it, not a run of the patch
};
// Claims the patch's machine-wide name for this process. Not a file
// operation.
Instance claimInstance();

// Looks for a running program, other than this one, whose image file lies
// below the folder `folder` (ending in a backslash): compared on final paths,
// without regard to case, on a separator boundary. 1: one is running, its
// image path in `found`; 0: none; -1: the programs could not be listed. Not a
// file operation.
int programRunningBelow(const char* folder, char* found, int size);

// Waits about `milliseconds`. Not a file operation of the run.
void sleepMilliseconds(unsigned milliseconds);

// The player's folders. A program without a manifest that writes below the
// install directory has its writes redirected by the system to the player's
// VirtualStore folder, and reads its files there from then on.
//
// The folder for local application data of the player at the desktop (the
// user of the desktop shell's process, who may differ from the user whose
// password approved the elevation), UTF-8, without a trailing backslash.
// 1: the desktop user's; 0: there is no desktop shell, and it is the folder
// of the program's own user; -1: none could be found; -2: a desktop shell
// exists but its user's token cannot be had, so the player's folder is not
// known (nothing is stored in `buffer`).
int playerLocalAppData(char* buffer, int size);
// The drive of the system's Windows folder, such as "C:". False when unknown.
bool windowsDrive(char* buffer, int size);
// The host run names the install directory's VirtualStore folder itself, since
// the host has no user profiles: true, and `buffer` holds it. The Win32 layer
// always answers false.
bool namedVirtualStore(char* buffer, int size);

// Every file operation in the VirtualStore folder runs between these two, with
// the rights of the player whose folder it is (the user found by
// playerLocalAppData): the folder is writable by all of the player's programs,
// so the elevated run must not act there with more rights than the player has.
// beginPlayerRights counts as a file operation; false when the run could not
// take on the player's rights, and then nothing may be done there.
// endPlayerRights goes back to the program's own rights.
[[nodiscard]] bool beginPlayerRights();
void endPlayerRights();

}  // namespace platform
