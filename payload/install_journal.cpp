// Writing and reading the commit's journal, and finishing an interrupted
// commit from it. Every step of the recovery reads what the files are now,
// so that the recovery can itself be stopped at any point and run again.
#include "payload/install_journal.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/file_replacement.h"
#include "common/in_use.h"
#include "common/path_limits.h"
#include "common/trace.h"
#include "payload/payload_record.h"
#include "platform/platform.h"

namespace payload {

namespace {

using common::trace;
using common::traceFailure;

constexpr char kHeader[] = "quorrin patch journal 1";
constexpr char kTemporarySuffix[] = ".new";
// A journal of more than this is not one the patch wrote: no payload has
// that many files.
constexpr std::size_t kLongestJournal = 16u << 20;

const char* phaseName(JournalPhase phase) {
  switch (phase) {
    case JournalPhase::kBackingUp: return "backing-up";
    case JournalPhase::kReplacing: return "replacing";
    case JournalPhase::kUndoing: return "undoing";
  }
  return "";
}

std::string journalPath(const char* installDir) { return std::string(installDir) + kJournalName; }

// Reads the whole journal; false when it cannot be read or is too long.
bool readJournal(const std::string& path, std::string& text) {
  std::FILE* file = common::openFileWaiting(path.c_str(), "rb");
  if (file == nullptr) return false;
  char chunk[4096];
  std::size_t got;
  bool sound = true;
  while ((got = platform::readFile(chunk, sizeof chunk, file)) > 0) {
    text.append(chunk, got);
    if (text.size() > kLongestJournal) {
      sound = false;
      break;
    }
  }
  if (sound && !std::feof(file)) sound = false;
  (void)platform::closeFile(file);
  return sound;
}

// Parses the journal; false when it is not one the patch wrote, or names a
// file the patch would never install.
bool parseJournal(const std::string& text, JournalPhase& phase, std::vector<JournalEntry>& entries) {
  std::size_t at = 0;
  auto nextLine = [&](std::string& line) {
    if (at >= text.size()) return false;
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;  // every line the patch writes ends
    line.assign(text, at, end - at);
    at = end + 1;
    return true;
  };
  std::string line;
  if (!nextLine(line) || line != kHeader || !nextLine(line)) return false;
  bool known = false;
  for (JournalPhase candidate : {JournalPhase::kBackingUp, JournalPhase::kReplacing, JournalPhase::kUndoing}) {
    if (line == std::string("phase ") + phaseName(candidate)) {
      phase = candidate;
      known = true;
    }
  }
  if (!known) return false;
  while (nextLine(line)) {
    if (line.size() < 10 || line.compare(0, 5, "file ") != 0 || line[8] != ' ') return false;
    const char* flags = line.c_str() + 5;
    const bool valid = (flags[0] == 't' || flags[0] == '-') && (flags[1] == 'b' || flags[1] == '-') &&
                       (flags[2] == 'r' || flags[2] == '-');
    const std::string name = line.substr(9);
    if (!valid || name.size() > kLongestNameLength || checkName(name.c_str(), name.size()).fault != NameFault::kNone) {
      return false;
    }
    entries.push_back({name, flags[0] == 't', flags[1] == 'b', flags[2] == 'r'});
  }
  return at == text.size();
}

bool exists(const std::string& path) { return platform::fileExists(path.c_str()); }

// Finishes one file of a commit that had every backup durable: its new
// content, if still beside it, takes its place.
bool rollForward(const common::FileReplacement& r, const JournalEntry& entry) {
  if (!exists(r.temporary)) return true;  // replaced before the stop
  if (entry.readOnly) platform::setNormalAttributes(r.target.c_str());
  if (common::replaceFileWaiting(r.temporary.c_str(), r.target.c_str())) return true;
  traceFailure("couldn't finish replacing file to patch: ", r.target.c_str());
  return false;
}

// Undoes one file of a commit: the file as it was, its backup as it was.
bool rollBack(const common::FileReplacement& r, const JournalEntry& entry) {
  bool sound = true;
  if (!entry.targetExisted) {
    // The file is this run's own, whether still the temporary or in place.
    platform::removeFile(exists(r.temporary) ? r.temporary.c_str() : r.target.c_str());
    return true;
  }
  if (exists(r.temporary)) {
    platform::removeFile(r.temporary.c_str());  // never put in place
  } else if (exists(r.backup) && (exists(r.aside) || !entry.olderBackup)) {
    // Replaced: the backup this run made is the file as it was. (With an
    // older backup and no aside, the backup is the older one: the file is
    // back already.)
    if (!common::replaceFileWaiting(r.backup.c_str(), r.target.c_str())) {
      traceFailure("couldn't restore file from its backup: ", r.target.c_str());
      return false;
    }
    if (entry.readOnly) platform::setReadOnlyAttribute(r.target.c_str());
  }
  if (exists(r.aside)) {
    if (exists(r.backup)) platform::removeFile(r.backup.c_str());
    sound = common::replaceFileWaiting(r.aside.c_str(), r.backup.c_str());
    if (!sound) traceFailure("couldn't restore the older backup: ", r.backup.c_str());
  } else if (!entry.olderBackup && exists(r.backup)) {
    platform::removeFile(r.backup.c_str());  // made by the stopped run
  }
  return sound;
}

}  // namespace

bool writeJournal(const char* installDir, JournalPhase phase, const std::vector<JournalEntry>& entries) {
  std::string text = std::string(kHeader) + "\nphase " + phaseName(phase) + "\n";
  for (const JournalEntry& entry : entries) {
    text += "file ";
    text += entry.targetExisted ? 't' : '-';
    text += entry.olderBackup ? 'b' : '-';
    text += entry.readOnly ? 'r' : '-';
    text += ' ' + entry.name + '\n';
  }
  const std::string path = journalPath(installDir);
  const std::string temporary = path + kTemporarySuffix;
  if (platform::nameIsPlain(installDir, path.c_str()) && platform::nameIsPlain(installDir, temporary.c_str())) {
    if (exists(temporary)) platform::removeFile(temporary.c_str());
    std::FILE* file = common::createFileWaiting(temporary.c_str());
    if (file != nullptr) {
      const bool written = platform::writeFile(text.data(), text.size(), file) == text.size();
      const bool durable = platform::closeFile(file) && written;
      if (durable && common::replaceFileWaiting(temporary.c_str(), path.c_str())) return true;
      platform::removeFile(temporary.c_str());
    }
  }
  traceFailure("couldn't write the journal of the install: ", path.c_str());
  return false;
}

void removeJournal(const char* installDir) { platform::removeFile(journalPath(installDir).c_str()); }

bool recoverInterruptedRun(const char* installDir) {
  const std::string path = journalPath(installDir);
  if (!exists(path)) return true;
  if (!platform::nameIsPlain(installDir, path.c_str())) {
    trace("the journal of an interrupted run is reached through a link\n");
    return false;
  }
  std::string text;
  JournalPhase phase = JournalPhase::kBackingUp;
  std::vector<JournalEntry> entries;
  if (!readJournal(path, text)) {
    traceFailure("couldn't read the journal of an interrupted run: ", path.c_str());
    return false;
  }
  if (!parseJournal(text, phase, entries)) {
    trace("the journal of an interrupted run is damaged: the install is left as it is\n");
    return false;
  }
  const bool forward = phase == JournalPhase::kReplacing;
  trace(forward ? "an interrupted run left its install half done: finishing it\n"
                : "an interrupted run left its install half done: undoing it\n");
  bool sound = true;
  std::vector<common::FileReplacement> files(entries.size());
  for (std::size_t i = 0; i < entries.size() && sound; ++i) {
    const std::string target = std::string(installDir) + entries[i].name;
    if (!common::formReplacement(files[i], installDir, target.c_str(), kTemporarySuffix, common::kPathLength) ||
        !common::namesArePlain(files[i])) {
      trace("the journal of an interrupted run names a file reached through a link\n");
      return false;
    }
  }
  // Undone last to first, as the commit would have undone them.
  for (std::size_t n = 0; n < entries.size(); ++n) {
    const std::size_t i = forward ? n : entries.size() - 1 - n;
    if (!(forward ? rollForward(files[i], entries[i]) : rollBack(files[i], entries[i]))) sound = false;
  }
  if (!sound) return false;
  if (forward) {
    for (const common::FileReplacement& file : files) {
      if (exists(file.aside)) platform::removeFile(file.aside.c_str());
    }
  }
  removeJournal(installDir);
  return true;
}

}  // namespace payload
