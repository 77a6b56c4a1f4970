// The journal of a commit: written beside the install, durable, before the
// first file of the install changes, and removed once the commit is kept or
// undone. A run stopped during the commit (a power cut, a kill) leaves it
// behind, and the next run finishes that commit, forward or back, before it
// does anything else, so that the game is never left half old and half new.
//
// It holds the phase and, for each file the commit replaces, its name as the
// payload gave it and what stood there before; the recovery reads the state
// of the files themselves for the rest:
//
//   quorrin patch journal 1
//   phase backing-up | replacing | undoing
//   file <t|-><b|-><r|-> <name>     target existed, a backup existed, read-only
#pragma once

#include <string>
#include <vector>

namespace payload {

// The journal's name in the install directory.
constexpr char kJournalName[] = "Quorrin patch.journal";

enum class JournalPhase {
  kBackingUp,  // backups are being made; no file replaced: undone on recovery
  kReplacing,  // every backup is durable: finished forward on recovery
  kUndoing,    // a failed commit is being undone: undone on recovery
};

struct JournalEntry {
  std::string name;    // below the install directory, as the payload names it
  bool targetExisted;  // the commit replaces a file (else it adds one)
  bool olderBackup;    // a backup was there before the commit, moved aside
  bool readOnly;       // the replaced file was read-only
};

// Writes the journal of `installDir` (which ends in a backslash) through a
// temporary, flushed, that then replaces it. False: traced.
[[nodiscard]] bool writeJournal(const char* installDir, JournalPhase phase, const std::vector<JournalEntry>& entries);

// Removes the journal once the commit it tells of is kept or undone.
void removeJournal(const char* installDir);

// Before anything else a run does: finds the journal an interrupted run left
// and finishes that run's commit, forward or back, then removes it. True:
// there was none, or it is finished; false (traced): the install may be half
// old and half new, and the journal stays for the next run.
[[nodiscard]] bool recoverInterruptedRun(const char* installDir);

}  // namespace payload
