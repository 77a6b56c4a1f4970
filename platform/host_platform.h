// The host layer: a small scripted world that stands in for Windows in native
// runs and tests. A test sets the registry, the answers to message boxes and the
// texts, runs the core, and reads back every box and debug line in order.
// File operations work on the real file system, with backslashes mapped to '/',
// and any one of them can be made to fail, or to be in use for a while. The
// host models Windows' rule that a read-only file is neither overwritten nor
// replaced (for root too), and that a copy keeps the read-only attribute.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace host {

struct MessageBoxRecord {
  const void* owner;  // always nullptr: the program has no window
  std::string text;
  std::string caption;
  unsigned flags;
};

struct World {
  // Answers to message boxes, taken in order. With none left, a box gets
  // kIdNo when it has Yes and No, kIdOk otherwise. 0 makes a box fail.
  std::vector<int> answers;
  std::vector<MessageBoxRecord> boxes;

  // Every debug-output call, in order, each text as passed.
  std::vector<std::string> traces;

  // Texts that differ from the shared string table: an empty text is missing.
  std::map<int, std::string> textOverrides;

  // The registry: the keys that exist, as full paths below the machine root
  // ("Software", "Software\\Talbex", ...), and the default value of
  // "Software\\Talbex\\Quorrin\\1.0", stored as raw bytes (it may be longer
  // than any buffer, or lack its terminating zero).
  std::set<std::string> registryKeys;
  bool hasRegistryValue = false;
  std::vector<unsigned char> registryValue;
  // Every registry call: "open NAME ACCESS-HEX", "close NAME", "query NAME".
  std::vector<std::string> registryCalls;
  // Keys whose open is refused (access denied).
  std::set<std::string> refusedKeys;

  // The program's own path as the system would report it; empty: fail.
  std::string ownPath;

  // Runs once, while the next message box is up (then it is cleared): what
  // another process could do while the player reads the box.
  std::function<void()> beforeBox;

  // File-operation countdown: the failOperation-th operation (counting from 1)
  // fails as the system call would; 0 fails none. operationCount counts them.
  long failOperation = 0;
  long operationCount = 0;
  // Each counted operation as "kind|path" ("copy|<from>", "probe|<path>", ...;
  // no path for reads, writes, seeks and closes), in order.
  std::vector<std::string> operations;
  // Interruption: at the killOperation-th operation (0: none) the process
  // ends by SIGKILL, as by a power cut. A write or a copy is cut midway, with
  // half its bytes on disk; any other operation before it does anything.
  long killOperation = 0;

  // In use: the busyOperation-th operation (0: none) fails busyCount times as
  // "in use" and then succeeds, as a file that another program holds for a
  // while. Only an operation that opens an existing file by name can be made
  // busy; the core's attempts to repeat it are not counted again.
  long busyOperation = 0;
  long busyCount = 0;
  long busyFailures = 0;  // "in use" failures given so far
  // The host's own bookkeeping: the operation that is in use while the core
  // may still repeat it, its failures to come, and the kind of the latest
  // failure.
  std::string busyKey;
  long busyLeft = 0;
  bool lastFailureInUse = false;
  // The time the core has spent waiting, in milliseconds: the host never
  // really sleeps.
  long sleptMilliseconds = 0;

  // The install directory's VirtualStore folder, as the host run names it;
  // empty: none. Windows' own lookup (the player's LocalAppData, the
  // Windows drive) is modelled by localAppData and windowsDrive.
  std::string virtualStore;
  std::string localAppData;
  int localAppDataKind = -1;  // as playerLocalAppData returns it (-2 too)
  std::string windowsDrive;
  // Inside beginPlayerRights/endPlayerRights; every file operation notes
  // whether it ran with the player's rights.
  bool playerRights = false;
  std::vector<std::string> playerRightsOperations;  // paths touched with them
  std::vector<std::string> ownRightsOperations;     // paths touched without

  // The system error of the latest failure, as Windows numbers it: 32 for a
  // sharing violation, 5 for access denied, 2 for a missing file.
  unsigned long lastError = 0;

  // Files the run holds (holdFile), by host path: while one is held, opening
  // it by name without sharing deletion fails as a sharing violation, and a
  // move onto it fails as access denied, as they do on Windows.
  std::map<std::string, int> holds;  // host path -> how many holds
  // Whether the system has a rename that replaces a held file (Windows 10's
  // POSIX semantics on NTFS); without it the hold is let go before the move.
  bool renameReplacesHeld = true;

  // Flushes to the disk: closing a stream opened for writing flushes it, as
  // on Windows. Counted always, paid for only with flushToDisk (the host
  // program sets it; tests count them without paying). Each flushed file's
  // path, in order.
  bool flushToDisk = false;
  long flushCount = 0;
  std::vector<std::string> flushes;
  std::vector<long> flushedAt;  // the count of file operations at each flush

  // Another run of the patch: what claimInstance answers.
  int instance = 0;  // 0 first, 1 another run holds the name, 2 squatted
  // Programs running on the machine, by image path as the program names it.
  std::vector<std::string> runningPrograms;
  // Fails programRunningBelow as if the programs could not be listed.
  bool programsUnlisted = false;

  // The host run echoes boxes to stdout and traces to stderr as they happen.
  bool echo = false;
};

World& world();

// Sets the world back to a fresh one: no registry keys, no answers, no
// records, no countdown.
void resetWorld();

// Makes the game installed at `directory`: all four keys and the default
// value (with its terminating zero, as the installer writes a string value).
void installGame(const std::string& directory);

// Maps a program path (backslashes) to a host path ('/').
std::string hostPath(const char* path);

}  // namespace host
