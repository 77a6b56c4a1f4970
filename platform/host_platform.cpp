// The host layer: Windows stood in for by a scripted world (registry, answers,
// texts) and the real file system. Fault injection counts every file operation
// and fails the chosen one the way the system call fails: nothing done, an
// error result.
#include "platform/host_platform.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "resources/texts.h"

namespace host {

World& world() {
  static World theWorld;
  return theWorld;
}

}  // namespace host

namespace platform {
// Lets go of every hold and forgets every stream a run left open.
void forgetOpenFiles();
}  // namespace platform

namespace host {

void resetWorld() {
  platform::forgetOpenFiles();
  bool echo = world().echo;
  world() = World();
  world().echo = echo;
}

void installGame(const std::string& directory) {
  World& w = world();
  w.registryKeys = {"Software", "Software\\Talbex", "Software\\Talbex\\Quorrin", "Software\\Talbex\\Quorrin\\1.0"};
  w.hasRegistryValue = true;
  w.registryValue.assign(directory.begin(), directory.end());
  w.registryValue.push_back(0);
}

std::string hostPath(const char* path) {
  std::string mapped(path);
  for (char& c : mapped) {
    if (c == '\\') c = '/';
  }
  return mapped;
}

}  // namespace host

namespace platform {

namespace {

// Ends the process at once, as a power cut would: no buffer is flushed and no
// destructor runs.
[[noreturn]] void killProcess() {
  std::raise(SIGKILL);
  std::abort();
}

bool killedHere() {
  const host::World& w = host::world();
  return w.killOperation != 0 && w.operationCount == w.killOperation;
}

// A copy cut midway: half the file reaches the target before the process ends.
[[noreturn]] void copyHalfAndDie(const char* from, const char* to) {
  std::FILE* source = std::fopen(host::hostPath(from).c_str(), "rb");
  std::FILE* target = source != nullptr ? std::fopen(host::hostPath(to).c_str(), "wb") : nullptr;
  if (target != nullptr) {
    std::fseek(source, 0, SEEK_END);
    std::vector<char> half(static_cast<std::size_t>(std::ftell(source)) / 2);
    std::rewind(source);
    std::fwrite(half.data(), 1, std::fread(half.data(), 1, half.size(), source), target);
    std::fflush(target);
  }
  killProcess();
}

// Whether an operation chosen for the kill is cut before it starts or midway,
// by the operation itself.
enum class Kill { kBefore, kMidway };

// Whether another program's hold on the file can make the operation fail:
// only opening a file by name meets the share modes of its other holders.
enum class Holdable { kNo, kYes };

enum class Fault { kNone, kFail, kInUse };

bool existsOnHost(const char* path) {
  struct stat status;
  return path != nullptr && stat(host::hostPath(path).c_str(), &status) == 0;
}

// Notes which rights an operation on `path` ran with.
void noteRights(const char* path) {
  if (path == nullptr) return;
  host::World& w = host::world();
  (w.playerRights ? w.playerRightsOperations : w.ownRightsOperations).push_back(path);
}

// Counts the operation `kind` on `path` and tells whether it is to fail, and
// how. A repeat of the operation that is in use is not counted again.
Fault faultFor(const char* kind, const char* path, Holdable holdable, Kill kill = Kill::kBefore) {
  host::World& w = host::world();
  noteRights(path);
  const std::string key = std::string(kind) + "|" + (path != nullptr ? path : "");
  if (!w.busyKey.empty() && key == w.busyKey) {
    if (w.busyLeft > 0) {
      --w.busyLeft;
      ++w.busyFailures;
      return Fault::kInUse;
    }
    w.busyKey.clear();
    return Fault::kNone;
  }
  w.busyKey.clear();
  ++w.operationCount;
  w.operations.push_back(key);
  if (kill == Kill::kBefore && killedHere()) killProcess();
  if (w.failOperation != 0 && w.operationCount == w.failOperation) return Fault::kFail;
  // Only a file that exists can be held open by another program.
  if (holdable == Holdable::kYes && w.busyOperation != 0 && w.operationCount == w.busyOperation && w.busyCount > 0 &&
      existsOnHost(path)) {
    w.busyKey = key;
    w.busyLeft = w.busyCount - 1;
    ++w.busyFailures;
    return Fault::kInUse;
  }
  return Fault::kNone;
}

// A failed operation: the result, with the kind of failure noted.
bool failed(bool inUse, unsigned long error = 0) {
  host::world().lastFailureInUse = inUse;
  host::world().lastError = error != 0 ? error : inUse ? 32 : 2;
  return false;
}

// Whether the run itself holds `path`: then an open by name that does not
// share deletion meets a sharing violation.
bool heldByRun(const char* path) { return path != nullptr && host::world().holds.count(host::hostPath(path)) != 0; }

// A stream opened for writing: its path (closing it flushes it), and the
// bytes written since its last write-back began.
struct WriteStream {
  std::string path;
  std::size_t sinceWriteBack = 0;
};
std::map<std::FILE*, WriteStream>& writeStreams() {
  static std::map<std::FILE*, WriteStream> streams;
  return streams;
}
constexpr std::size_t kWriteBackStep = 8u << 20;

// Every file the run writes is flushed before it replaces another: as
// Windows' cache does, the disk is set to work on a large file while it is
// still being written, so that the flush has less left to wait for. Only
// where flushes are paid for.
void startWriteBack(std::FILE* stream, std::size_t written) {
  if (!host::world().flushToDisk) return;
  const auto found = writeStreams().find(stream);
  if (found == writeStreams().end()) return;
  std::size_t& pending = found->second.sinceWriteBack;
  pending += written;
  if (pending < kWriteBackStep) return;
  pending = 0;
  if (std::fflush(stream) == 0) sync_file_range(fileno(stream), 0, 0, SYNC_FILE_RANGE_WRITE);
}

// Held files by handle: the descriptor and the host path.
struct Hold {
  int descriptor;
  std::string path;
};
std::map<FileHandle, Hold>& heldFiles() {
  static std::map<FileHandle, Hold> files;
  return files;
}
FileHandle nextHold = 1;

void letGo(FileHandle file) {
  auto found = heldFiles().find(file);
  if (found == heldFiles().end()) return;
  close(found->second.descriptor);
  auto& holds = host::world().holds;
  auto count = holds.find(found->second.path);
  if (count != holds.end() && --count->second <= 0) holds.erase(count);
  heldFiles().erase(found);
}

// Windows refuses to write over or replace a read-only file, whoever asks.
bool readOnly(const char* path) {
  struct stat status;
  return stat(host::hostPath(path).c_str(), &status) == 0 && (status.st_mode & 0222) == 0;
}

const char* const kTexts[] = {nullptr,
                              QUORRIN_TEXT_CAPTION,
                              QUORRIN_TEXT_NOT_INSTALLED,
                              QUORRIN_TEXT_PATCH_FAILED,
                              QUORRIN_TEXT_PATCH_APPLIED,
                              QUORRIN_TEXT_CONFIRM,
                              QUORRIN_TEXT_SAVEGAMES_FAILED};
constexpr int kTextCount = sizeof kTexts / sizeof kTexts[0];

// Open registry keys: handle -> full key path. Handles are small numbers so
// that a test can tell them apart from the root.
std::string& keyPath(RegistryKey key) {
  static std::string paths[64];
  return paths[key % 64];
}
RegistryKey nextKey = 1;

std::string nameOf(RegistryKey key) { return key == kLocalMachine ? std::string("HKEY_LOCAL_MACHINE") : keyPath(key); }

}  // namespace

int messageBox(const char* text, const char* caption, unsigned flags) {
  host::World& w = host::world();
  if (w.beforeBox) {
    std::function<void()> during = std::move(w.beforeBox);
    w.beforeBox = nullptr;
    during();
  }
  w.boxes.push_back({nullptr, text, caption, flags});
  if (w.echo) {
    std::printf("%s\t%s\t0x%x\n", caption, text, flags);
    std::fflush(stdout);
  }
  int answer = (flags & kMbYesNo) == kMbYesNo ? kIdNo : kIdOk;
  if (!w.answers.empty()) {
    answer = w.answers.front();
    w.answers.erase(w.answers.begin());
  }
  return answer;
}

int loadString(InstanceHandle, int id, char* buffer, int limit) {
  const host::World& w = host::world();
  std::string text;
  auto found = w.textOverrides.find(id);
  if (found != w.textOverrides.end()) {
    text = found->second;
  } else if (id > 0 && id < kTextCount) {
    text = kTexts[id];
  }
  if (text.empty() || limit < 1) return 0;
  std::size_t stored = text.size() < static_cast<std::size_t>(limit - 1) ? text.size() : limit - 1;
  std::memcpy(buffer, text.data(), stored);
  buffer[stored] = '\0';
  return static_cast<int>(stored);
}

void debugOutput(const char* text) {
  host::World& w = host::world();
  w.traces.push_back(text);
  if (w.echo) {
    std::fputs(text, stderr);
    std::fflush(stderr);
  }
}

void setDebugErrorLevel(unsigned) {}

std::FILE* openOwnFile(std::uint64_t* length) {
  if (faultFor("open own file", nullptr, Holdable::kNo) != Fault::kNone) return nullptr;
  const std::string& path = host::world().ownPath;
  if (path.empty()) return nullptr;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  struct stat status;
  if (file == nullptr) return nullptr;
  if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) {
    std::fclose(file);
    return nullptr;
  }
  *length = static_cast<std::uint64_t>(status.st_size);
  return file;
}

long registryOpenKey(RegistryKey parent, const char* name, unsigned access, RegistryKey* result) {
  host::World& w = host::world();
  std::string path = parent == kLocalMachine ? std::string(name) : keyPath(parent) + "\\" + name;
  char line[512];
  std::snprintf(line, sizeof line, "open %s 0x%x", path.c_str(), access);
  w.registryCalls.push_back(line);
  if (w.refusedKeys.count(path) != 0) return 5;  // access denied
  if (w.registryKeys.count(path) == 0) return kErrorFileNotFound;
  RegistryKey key = nextKey++;
  keyPath(key) = path;
  *result = key;
  return kErrorSuccess;
}

long registryQueryDefaultValue(RegistryKey key, unsigned char* data, std::uint32_t* byteCount) {
  host::World& w = host::world();
  w.registryCalls.push_back("query " + nameOf(key));
  if (keyPath(key) != "Software\\Talbex\\Quorrin\\1.0" || !w.hasRegistryValue) return kErrorFileNotFound;
  if (w.registryValue.size() > *byteCount) {
    *byteCount = static_cast<std::uint32_t>(w.registryValue.size());
    return kErrorMoreData;
  }
  std::memcpy(data, w.registryValue.data(), w.registryValue.size());
  *byteCount = static_cast<std::uint32_t>(w.registryValue.size());
  return kErrorSuccess;
}

void registryCloseKey(RegistryKey key) { host::world().registryCalls.push_back("close " + nameOf(key)); }

bool copyFile(const char* from, const char* to) {
  noteRights(to);
  const Fault fault = faultFor("copy", from, Holdable::kYes, Kill::kMidway);
  if (fault != Fault::kNone) return failed(fault == Fault::kInUse);
  if (killedHere()) copyHalfAndDie(from, to);
  if (!existsOnHost(from)) return failed(false);
  if (heldByRun(from) || heldByRun(to)) return failed(true);
  if (readOnly(to)) return failed(true, 5);  // access denied
  std::FILE* source = std::fopen(host::hostPath(from).c_str(), "rb");
  if (source == nullptr) return failed(false);
  std::FILE* target = std::fopen(host::hostPath(to).c_str(), "wb");
  if (target == nullptr) {
    std::fclose(source);
    return failed(false);
  }
  bool ok = true;
  char chunk[65536];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, source)) > 0) {
    if (std::fwrite(chunk, 1, got, target) != got) ok = false;
  }
  if (std::ferror(source)) ok = false;
  std::fclose(source);
  if (std::fclose(target) != 0) ok = false;
  // The copy takes over the read-only attribute of its original.
  if (ok && readOnly(from)) chmod(host::hostPath(to).c_str(), 0444);
  return ok || failed(false);
}

bool setNormalAttributes(const char* path) {
  if (faultFor("attributes", path, Holdable::kNo) != Fault::kNone) return failed(false);
  struct stat status;
  std::string mapped = host::hostPath(path);
  if (stat(mapped.c_str(), &status) != 0) return false;
  return chmod(mapped.c_str(), (status.st_mode & 07777) | S_IWUSR) == 0 || failed(false);
}

bool measureFile(const char* path, std::uint32_t* lowSize) {
  const Fault fault = faultFor("measure", path, Holdable::kYes);
  if (fault != Fault::kNone) return failed(fault == Fault::kInUse);
  struct stat status;
  std::string mapped = host::hostPath(path);
  if (stat(mapped.c_str(), &status) != 0) return failed(false);
  if (!S_ISREG(status.st_mode)) return failed(false, 5);  // a folder: access denied
  if (heldByRun(path)) return failed(true);
  if (access(mapped.c_str(), R_OK) != 0) return failed(true, 5);
  *lowSize = static_cast<std::uint32_t>(status.st_size);
  return true;
}

std::FILE* openFile(const char* path, const char* mode) {
  const Fault fault = faultFor("open", path, Holdable::kYes);
  if (fault != Fault::kNone) {
    failed(fault == Fault::kInUse);
    return nullptr;
  }
  const bool writes = std::strpbrk(mode, "wa+") != nullptr;
  if (heldByRun(path)) {
    failed(true);
    return nullptr;
  }
  if (writes && readOnly(path)) {
    failed(true, 5);  // access denied
    return nullptr;
  }
  std::FILE* stream = std::fopen(host::hostPath(path).c_str(), mode);
  if (stream == nullptr) failed(errno == EACCES, errno == EACCES ? 5 : 2);
  if (stream != nullptr && writes) writeStreams()[stream] = {path};
  return stream;
}

std::size_t readFile(void* buffer, std::size_t length, std::FILE* stream) {
  if (faultFor("read", nullptr, Holdable::kNo) != Fault::kNone) return 0;
  return std::fread(buffer, 1, length, stream);
}

std::size_t writeFile(const void* buffer, std::size_t length, std::FILE* stream) {
  if (faultFor("write", nullptr, Holdable::kNo, Kill::kMidway) != Fault::kNone) return 0;
  if (killedHere()) {
    // Half the bytes reach the file before the cut.
    std::fwrite(buffer, 1, length / 2, stream);
    std::fflush(stream);
    killProcess();
  }
  const std::size_t written = std::fwrite(buffer, 1, length, stream);
  startWriteBack(stream, written);
  return written;
}

bool seekFile(std::FILE* stream, long offset) {
  if (faultFor("seek", nullptr, Holdable::kNo) != Fault::kNone) return false;
  return std::fseek(stream, offset, SEEK_SET) == 0;
}

std::FILE* createFile(const char* path) {
  const Fault fault = faultFor("create", path, Holdable::kYes);
  if (fault != Fault::kNone) {
    failed(fault == Fault::kInUse);
    return nullptr;
  }
  // As on Windows, a name that exists fails the creation, a link included.
  const int descriptor = open(host::hostPath(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (descriptor < 0) {
    failed(errno == EACCES, errno == EEXIST ? 80 : errno == EACCES ? 5 : 3);
    return nullptr;
  }
  std::FILE* stream = fdopen(descriptor, "wb");
  if (stream == nullptr) close(descriptor);
  if (stream != nullptr) writeStreams()[stream] = {path};
  return stream;
}

bool closeUnflushed(std::FILE* stream) {
  const bool toFail = faultFor("close", nullptr, Holdable::kNo) != Fault::kNone;
  writeStreams().erase(stream);
  const bool closed = std::fclose(stream) == 0;
  return closed && !toFail;
}

bool flushFile(const char* path) {
  const Fault fault = faultFor("flush", path, Holdable::kYes);
  if (fault != Fault::kNone) return failed(fault == Fault::kInUse);
  host::World& w = host::world();
  const int descriptor = open(host::hostPath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return failed(errno == EACCES, errno == EACCES ? 5 : 2);
  const bool flushed = !w.flushToDisk || fsync(descriptor) == 0;
  close(descriptor);
  if (!flushed) return failed(false, 29);  // a write fault
  ++w.flushCount;
  w.flushes.push_back(path);
  w.flushedAt.push_back(w.operationCount);
  return true;
}

bool closeFile(std::FILE* stream) {
  // The stream is closed even when this operation is made to fail: a failed
  // close leaves no stream behind either.
  const bool toFail = faultFor("close", nullptr, Holdable::kNo) != Fault::kNone;
  const auto written = writeStreams().find(stream);
  if (written != writeStreams().end()) {
    host::World& w = host::world();
    ++w.flushCount;
    w.flushes.push_back(written->second.path);
    w.flushedAt.push_back(w.operationCount);
    writeStreams().erase(written);
    if (w.flushToDisk && (std::fflush(stream) != 0 || fsync(fileno(stream)) != 0)) {
      std::fclose(stream);
      return false;
    }
  }
  const bool closed = std::fclose(stream) == 0;
  return closed && !toFail;
}

bool replaceFile(const char* from, const char* to) {
  noteRights(from);
  const Fault fault = faultFor("replace", to, Holdable::kYes);
  if (fault != Fault::kNone) return failed(fault == Fault::kInUse);
  // A move onto an open file is refused, whoever holds it.
  if (readOnly(to) || heldByRun(to) || heldByRun(from)) return failed(true, 5);  // access denied
  return std::rename(host::hostPath(from).c_str(), host::hostPath(to).c_str()) == 0 || failed(errno == EACCES);
}

FileHandle holdFile(const char* path, std::uint64_t* size, bool* isReadOnly) {
  const Fault fault = faultFor("hold", path, Holdable::kYes);
  if (fault != Fault::kNone) {
    failed(fault == Fault::kInUse);
    return kNoFile;
  }
  const std::string mapped = host::hostPath(path);
  const int descriptor = open(mapped.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    failed(errno == EACCES, errno == EACCES ? 5 : 2);
    return kNoFile;
  }
  struct stat status;
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(descriptor);
    failed(false, 5);
    return kNoFile;
  }
  *size = static_cast<std::uint64_t>(status.st_size);
  *isReadOnly = (status.st_mode & 0222) == 0;
  // The run reads every file it holds, to compare it and to back it up: the
  // disk may fetch it while the run unpacks.
  posix_fadvise(descriptor, 0, 0, POSIX_FADV_WILLNEED);
  const FileHandle file = nextHold++;
  heldFiles()[file] = {descriptor, mapped};
  ++host::world().holds[mapped];
  return file;
}

std::size_t readHeld(FileHandle file, std::uint64_t offset, void* buffer, std::size_t length) {
  if (faultFor("read", nullptr, Holdable::kNo) != Fault::kNone) return 0;
  const auto found = heldFiles().find(file);
  if (found == heldFiles().end()) return 0;
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = pread(found->second.descriptor, static_cast<char*>(buffer) + done, length - done,
                              static_cast<off_t>(offset + done));
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

void releaseFile(FileHandle file) { letGo(file); }

void forgetOpenFiles() {
  while (!heldFiles().empty()) letGo(heldFiles().begin()->first);
  writeStreams().clear();
}

bool replaceHeld(const char* from, const char* to, FileHandle* hold) {
  noteRights(from);
  const Fault fault = faultFor("replace", to, Holdable::kYes);
  if (fault != Fault::kNone) return failed(fault == Fault::kInUse);
  // Without a rename that replaces an open file, the hold goes first.
  if (!host::world().renameReplacesHeld) {
    letGo(*hold);
    *hold = kNoFile;
  }
  if (readOnly(to) || heldByRun(from)) return failed(true, 5);
  auto& holds = host::world().holds;
  const auto count = holds.find(host::hostPath(to));
  const int ownHolds = *hold != kNoFile ? 1 : 0;
  if (count != holds.end() && count->second > ownHolds) return failed(true, 5);
  if (std::rename(host::hostPath(from).c_str(), host::hostPath(to).c_str()) != 0) return failed(errno == EACCES);
  letGo(*hold);
  *hold = kNoFile;
  return true;
}

bool setReadOnlyAttribute(const char* path) {
  if (faultFor("attributes", path, Holdable::kNo) != Fault::kNone) return failed(false);
  struct stat status;
  const std::string mapped = host::hostPath(path);
  if (stat(mapped.c_str(), &status) != 0) return failed(false);
  return chmod(mapped.c_str(), status.st_mode & 07555) == 0 || failed(false);
}

unsigned long lastError() { return host::world().lastError; }

int writtenAfter(const char* path, const char* than) {
  noteRights(path);
  struct stat one;
  struct stat other;
  if (stat(host::hostPath(path).c_str(), &one) != 0 || stat(host::hostPath(than).c_str(), &other) != 0) return -1;
  if (one.st_mtim.tv_sec != other.st_mtim.tv_sec) return one.st_mtim.tv_sec > other.st_mtim.tv_sec ? 1 : 0;
  return one.st_mtim.tv_nsec > other.st_mtim.tv_nsec ? 1 : 0;
}

Instance claimInstance() {
  const int instance = host::world().instance;
  return instance == 1 ? Instance::kAnother : instance == 2 ? Instance::kSquatted : Instance::kFirst;
}

int programRunningBelow(const char* folder, char* found, int size) {
  const host::World& w = host::world();
  if (w.programsUnlisted) return -1;
  const std::size_t length = std::strlen(folder);
  for (const std::string& program : w.runningPrograms) {
    if (program.size() <= length || strncasecmp(program.c_str(), folder, length) != 0) continue;
    if (size < 1 || program.size() >= static_cast<std::size_t>(size)) return -1;
    std::memcpy(found, program.c_str(), program.size() + 1);
    return 1;
  }
  return 0;
}

// As on Windows, a file or a link is removed, never a folder.
void removeFile(const char* path) {
  noteRights(path);
  unlink(host::hostPath(path).c_str());
}

bool fileExists(const char* path) {
  noteRights(path);
  struct stat status;
  return stat(host::hostPath(path).c_str(), &status) == 0;
}

bool probeReplace(const char* path) {
  const Fault fault = faultFor("probe", path, Holdable::kYes);
  if (fault != Fault::kNone) return failed(fault == Fault::kInUse);
  if (heldByRun(path)) return failed(true);
  // Nothing else holds a file here: one that exists can be replaced.
  return existsOnHost(path) || failed(false);
}

bool lastFailureInUse() { return host::world().lastFailureInUse; }

void sleepMilliseconds(unsigned milliseconds) { host::world().sleptMilliseconds += milliseconds; }

namespace {

bool copyText(const std::string& text, char* buffer, int size) {
  if (text.empty() || size < 1 || text.size() >= static_cast<std::size_t>(size)) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

int playerLocalAppData(char* buffer, int size) {
  const host::World& w = host::world();
  if (w.localAppDataKind == -2) return -2;
  if (w.localAppDataKind < 0 || !copyText(w.localAppData, buffer, size)) return -1;
  return w.localAppDataKind;
}

bool windowsDrive(char* buffer, int size) { return copyText(host::world().windowsDrive, buffer, size); }

bool namedVirtualStore(char* buffer, int size) { return copyText(host::world().virtualStore, buffer, size); }

bool beginPlayerRights() {
  if (faultFor("player rights", nullptr, Holdable::kNo) != Fault::kNone) return failed(false);
  host::world().playerRights = true;
  return true;
}

void endPlayerRights() { host::world().playerRights = false; }

bool nameIsPlain(const char* root, const char* path) {
  const std::size_t rootLength = std::strlen(root);
  if (std::strncmp(path, root, rootLength) != 0) return false;
  // The root may itself be a link; each name below it is looked at as
  // itself, never through a link.
  std::string walked = host::hostPath(root);
  for (const char* at = path + rootLength; *at != '\0';) {
    while (*at == '\\' || *at == '/') ++at;
    const char* start = at;
    while (*at != '\0' && *at != '\\' && *at != '/') ++at;
    if (at == start) break;
    walked += '/';
    walked.append(start, static_cast<std::size_t>(at - start));
    struct stat status;
    if (lstat(walked.c_str(), &status) != 0) return errno == ENOENT || errno == ENOTDIR;
    if (S_ISLNK(status.st_mode)) return false;
    if (S_ISREG(status.st_mode) && status.st_nlink > 1) return false;  // a second name elsewhere
  }
  return true;
}

}  // namespace platform
