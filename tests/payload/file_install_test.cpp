// Installing file records: backups, the measured script, the size check, and
// failures that leave the installed file as it was. Every file operation made
// to fail in turn is the whole-run sweep's (tests/fault/).
#include "payload/file_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "app/install_dir.h"
#include "app/run_patch.h"
#include "codec/delta_encoder.h"
#include "common/content_hash.h"
#include "common/in_use.h"
#include "payload/payload_container.h"
#include "payload/payload_writer.h"
#include "platform/host_platform.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

const Bytes kMarker = payload::payloadMarker();

struct Install {
  TempDir dir;
  std::string game = dir.file("game");

  // Runs the payload stage over `records` (without the end record).
  int apply(const Bytes& records, bool endRecord = true, common::VirtualStore* virtualStore = nullptr,
            long busyOperation = 0, long busyCount = 0, long failOperation = 0) {
    Bytes file = fakeImage();
    file.insert(file.end(), kMarker.begin(), kMarker.end());
    file.insert(file.end(), records.begin(), records.end());
    if (endRecord) payload::appendEndRecord(file);
    std::string patch = dir.file("patch.exe");
    writeFile(patch, file);
    host::resetWorld();
    app::resetRunState();
    host::installGame(game);
    host::world().busyOperation = busyOperation;
    host::world().busyCount = busyCount;
    host::world().failOperation = failOperation;
    return testing_support::applyPayloadStage(patch, virtualStore);
  }
  // The number of the counted operation `key` ("kind|path") in the last run.
  long operationNumber(const std::string& key) const {
    const auto& all = host::world().operations;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i] == key) return static_cast<long>(i) + 1;
    }
    return 0;
  }
  std::string programPath(const std::string& relative) const { return game + "\\" + relative; }
  std::vector<std::string> traces() const { return host::world().traces; }
  std::string at(const std::string& relative) const { return game + "/" + relative; }
};

Bytes record(const std::string& name, const Bytes& content) {
  Bytes out;
  payload::appendFileRecord(out, name, literalStream(content), static_cast<std::uint32_t>(content.size()));
  return out;
}

Bytes recordClaiming(const std::string& name, const Bytes& content, std::uint32_t unpackedLength) {
  Bytes out;
  payload::appendFileRecord(out, name, literalStream(content), unpackedLength);
  return out;
}

using Tree = std::map<std::string, Bytes>;

// The files of an install before a run: each path with '/' and its content;
// read-only ones are made so, and a folder may stand where a file would.
struct Before {
  Tree files;
  std::vector<std::string> readOnly;
  std::vector<std::string> folders;
};

void prepare(const Install& install, const Before& before) {
  for (const auto& file : before.files) writeFile(install.at(file.first), file.second);
  for (const std::string& folder : before.folders) std::filesystem::create_directories(install.at(folder));
  for (const std::string& file : before.readOnly) chmod(install.at(file).c_str(), 0444);
}

Bytes records(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(FileInstallTest, InstallsEachFileWithItsOriginalInTheBackup) {
  const struct {
    const char* name;
    Before before;
    Bytes records;
    Tree after;
  } kCases[] = {
      {"replaces the file; an older backup gives way to its original",
       {{{"Quorrin.exe", bytesOf("old exe")}, {"Quorrin.exe.bak", bytesOf("an older backup")}}, {}, {}},
       record("Quorrin.exe", bytesOf("new exe")),
       {{"Quorrin.exe", bytesOf("new exe")}, {"Quorrin.exe.bak", bytesOf("old exe")}}},
      {"a new file is made without a backup",
       {{{"data/keep", bytesOf("k")}}, {}, {}},
       record("data\\new.txt", bytesOf("fresh")),
       {{"data/keep", bytesOf("k")}, {"data/new.txt", bytesOf("fresh")}}},
      {"a read-only file and a read-only backup are replaced",
       {{{"ro.txt", bytesOf("old")}, {"ro.txt.bak", bytesOf("older")}}, {"ro.txt", "ro.txt.bak"}, {}},
       record("ro.txt", bytesOf("new")),
       {{"ro.txt", bytesOf("new")}, {"ro.txt.bak", bytesOf("old")}}},
      {"an empty file from the end symbol alone",
       {{{"empty.dat", bytesOf("was full")}}, {}, {}},
       [] {
         Bytes out;
         payload::appendFileRecord(out, "empty.dat", Bytes{0x00}, 0);
         return out;
       }(),
       {{"empty.dat", Bytes()}, {"empty.dat.bak", bytesOf("was full")}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Install install;
    prepare(install, c.before);
    EXPECT_EQ(0, install.apply(c.records));
    EXPECT_EQ(std::vector<std::string>{}, install.traces());
    EXPECT_EQ(0, app::oldFpanSize);
    EXPECT_EQ(c.after, readTree(install.game));
  }
}

// The size of the installed fpan.s is what tells the savegame stage which
// script unversioned savegames were made with: measured before the script is
// replaced, from the backup when an earlier run replaced it, and a script that
// is there but cannot be measured fails the record.
TEST(FileInstallTest, TheInstalledScriptIsMeasured) {
  const Bytes script100(260253, 'o');
  const Bytes script111(300, 'n');
  const struct {
    const char* name;
    Before before;
    Bytes records;
    int runs;
    int result;         // of the last run, as are the traces
    std::int32_t size;  // measured by every run
    std::vector<std::string> traces;
    Tree after;
  } kCases[] = {
      {"measured before it is replaced",
       {{{"data/s/fpan.s", Bytes(1234, 'o')}}, {}, {}},
       record("data\\s\\fpan.s", Bytes(50, 'n')),
       1,
       0,
       1234,
       {" original fpan.s size is 1234\n"},
       {{"data/s/fpan.s", Bytes(50, 'n')}, {"data/s/fpan.s.bak", Bytes(1234, 'o')}}},
      {"the name is case-sensitive",
       {{{"DATA/S/FPAN.S", Bytes(77, 'o')}}, {}, {}},
       record("DATA\\S\\FPAN.S", bytesOf("n")),
       1,
       0,
       0,
       {},
       {{"DATA/S/FPAN.S", bytesOf("n")}, {"DATA/S/FPAN.S.bak", Bytes(77, 'o')}}},
      {"only the end of the name counts",
       {{{"data/s/xfpan.s", Bytes(77, 'o')}}, {}, {}},
       record("data\\s\\xfpan.s", bytesOf("n")),
       1,
       0,
       77,
       {" original fpan.s size is 77\n"},
       {{"data/s/xfpan.s", bytesOf("n")}, {"data/s/xfpan.s.bak", Bytes(77, 'o')}}},
      {"a name that goes on past fpan.s is not the script",
       {{{"data/s/fpan.s2", Bytes(77, 'o')}}, {}, {}},
       record("data\\s\\fpan.s2", bytesOf("n")),
       1,
       0,
       0,
       {},
       {{"data/s/fpan.s2", bytesOf("n")}, {"data/s/fpan.s2.bak", Bytes(77, 'o')}}},
      {"no installed script leaves the size unmeasured",
       {{{"data/s/keep", bytesOf("k")}}, {}, {}},
       record("data\\s\\fpan.s", bytesOf("new script")),
       1,
       0,
       0,
       {},
       {{"data/s/keep", bytesOf("k")}, {"data/s/fpan.s", bytesOf("new script")}}},
      {"a second run measures the backup and keeps every original in it",
       {{{"data/s/fpan.s", script100}, {"Quorrin.exe", bytesOf("old exe")}}, {}, {}},
       records({record("Quorrin.exe", bytesOf("new exe")), record("data\\s\\fpan.s", script111)}),
       2,
       0,
       260253,
       {" original fpan.s size is 260253\n"},
       {{"Quorrin.exe", bytesOf("new exe")},
        {"Quorrin.exe.bak", bytesOf("old exe")},
        {"data/s/fpan.s", script111},
        {"data/s/fpan.s.bak", script100}}},
      {"already current without a backup: the script itself is measured",
       {{{"data/s/fpan.s", script111}}, {}, {}},
       record("data\\s\\fpan.s", script111),
       1,
       0,
       300,
       {" original fpan.s size is 300\n"},
       {{"data/s/fpan.s", script111}}},
      {"a backup from an earlier run that cannot be measured fails the record",
       {{{"data/s/fpan.s", script111}}, {}, {"data/s/fpan.s.bak"}},
       record("data\\s\\fpan.s", script111),
       1,
       -1,
       0,
       {"couldn't measure original fpan.s (error 5)\n"},
       {{"data/s/fpan.s", script111}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Install install;
    prepare(install, c.before);
    for (int run = 1; run < c.runs; ++run) {
      ASSERT_EQ(0, install.apply(c.records));
      EXPECT_EQ(c.size, app::oldFpanSize) << "run " << run;
    }
    EXPECT_EQ(c.result, install.apply(c.records));
    EXPECT_EQ(c.size, app::oldFpanSize);
    EXPECT_EQ(c.traces, install.traces());
    EXPECT_EQ(c.after, readTree(install.game));
  }
}

TEST(FileInstallTest, FailuresLeaveTheInstalledFileAsItWas) {
  Bytes twelve = bytesOf("twelve bytes");
  const struct {
    const char* name;
    Bytes records;
    std::vector<std::string> traces;
  } kCases[] = {
      {"unpacks one byte short", recordClaiming("a.txt", twelve, 13), {"couldn't decompressed patch file\n"}},
      {"unpacks one byte long", recordClaiming("a.txt", twelve, 11), {"couldn't decompressed patch file\n"}},
      {"corrupt stream",
       [] {
         Bytes out;
         payload::appendFileRecord(out, "a.txt", Bytes{0xC7}, 0);  // code 199: symbol 287
         return out;
       }(),
       {"couldn't decompressed patch file\n"}},
      // Found in the payload alone, before any file is touched.
      {"more output than the packed bytes can hold",
       recordClaiming("a.txt", twelve, 0x7FFFFFFF),
       {"couldn't decompressed patch file\n"}},
      {"directory does not exist",
       record("nodir\\a.txt", twelve),
       {"couldn't open file to patch for write\n", "  its new content could not be created: "}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Install install;
    writeFile(install.at("a.txt"), bytesOf("installed"));
    EXPECT_EQ(-1, install.apply(c.records));
    // Each line as it begins; a path follows some.
    const std::vector<std::string> traces = install.traces();
    ASSERT_EQ(c.traces.size(), traces.size());
    for (std::size_t i = 0; i < traces.size(); ++i) EXPECT_EQ(0u, traces[i].rfind(c.traces[i], 0)) << traces[i];
    // Found while staging: nothing changed, no backup made.
    EXPECT_EQ(bytesOf("installed"), readFile(install.at("a.txt")));
    EXPECT_FALSE(exists(install.at("a.txt.bak")));
    for (const std::string& file : listFiles(install.game)) EXPECT_EQ(std::string::npos, file.find(".new")) << file;
  }
}

TEST(FileInstallTest, BadNamesAreRefused) {
  const struct {
    const char* name;
    std::string stored;
  } kCases[] = {
      {"step up", "..\\outside.txt"},
      {"step up inside", "data\\..\\..\\outside.txt"},
      {"step up with slashes", "data/../../outside.txt"},
      {"rooted", "\\outside.txt"},
      {"drive", "C:outside.txt"},
      {"too long with .bak", std::string(250, 'n')},
      {"zero byte inside", std::string("a.txt\0evil", 10)},
      {"empty part", "data\\\\a.txt"},
      // Names Windows would take for another file or a device.
      {"device", "data\\CON.txt"},
      {"trailing dot", "a.txt."},
      {"reserved character", "a?.txt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Install install;
    writeFile(install.at("keep"), bytesOf("k"));
    EXPECT_EQ(-1, install.apply(record(c.stored, bytesOf("evil"))));
    EXPECT_EQ(std::vector<std::string>{"bad file name in patch file\n"}, install.traces());
    EXPECT_EQ(std::vector<std::string>{"keep"}, listFiles(install.game));
    EXPECT_FALSE(exists(install.dir.file("outside.txt")));
  }
}

TEST(FileInstallTest, RecordCutShortAtEveryFieldInstallsNothing) {
  Bytes whole = record("a.txt", bytesOf("alpha"));
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    Install install;
    writeFile(install.at("a.txt"), bytesOf("installed"));
    Bytes records(whole.begin(), whole.begin() + static_cast<long>(cut));
    EXPECT_EQ(-1, install.apply(records, false));
    EXPECT_EQ(bytesOf("installed"), readFile(install.at("a.txt")));
    EXPECT_EQ(1u, install.traces().size());
  }
}

Bytes twoRecords() {
  Bytes records = record("a.txt", bytesOf("new a"));
  const Bytes script = record("data\\s\\fpan.s", bytesOf("new script"));
  records.insert(records.end(), script.begin(), script.end());
  return records;
}

// The game holding its script while the patch runs: staging waits for it,
// and when it stays in use nothing has changed.
TEST(FileInstallTest, FileInUseIsWaitedForAndFailsTheStageBeforeAnythingChanges) {
  const long kSteps = common::kInUseLimitMilliseconds / common::kInUseStepMilliseconds;
  Install clean;
  writeFile(clean.at("a.txt"), bytesOf("old a"));
  writeFile(clean.at("data/s/fpan.s"), bytesOf("old script"));
  ASSERT_EQ(0, clean.apply(twoRecords()));
  const long probeAt = clean.operationNumber("hold|" + clean.programPath("data\\s\\fpan.s"));
  ASSERT_GT(probeAt, 0);

  for (long busyCount : {1L, kSteps, kSteps + 1, 1000L}) {
    SCOPED_TRACE("in use " + std::to_string(busyCount) + " times");
    Install install;
    writeFile(install.at("a.txt"), bytesOf("old a"));
    writeFile(install.at("data/s/fpan.s"), bytesOf("old script"));
    const int result = install.apply(twoRecords(), true, nullptr, probeAt, busyCount);
    const std::string path = install.programPath("data\\s\\fpan.s");
    EXPECT_EQ("file in use, waiting: " + path + "\n", install.traces().at(0));
    if (busyCount <= kSteps) {
      EXPECT_EQ(0, result);
      EXPECT_EQ(bytesOf("new script"), readFile(install.at("data/s/fpan.s")));
      continue;
    }
    EXPECT_EQ(-1, result);
    EXPECT_EQ((std::vector<std::string>{"file in use, waiting: " + path + "\n",
                                        "file to patch is in use: " + path + " (error 32)\n"}),
              install.traces());
    EXPECT_EQ((std::vector<std::string>{"a.txt", "data/s/fpan.s"}), listFiles(install.game));
    EXPECT_EQ(bytesOf("old a"), readFile(install.at("a.txt")));
    EXPECT_EQ(bytesOf("old script"), readFile(install.at("data/s/fpan.s")));
  }
}

// A file the game once wrote is read from the player's VirtualStore folder:
// that copy goes to its .bak there, so that the game reads the patched file.
TEST(FileInstallTest, GameCopiesInTheVirtualStoreFolderAreMovedAside) {
  Install install;
  TempDir store;
  common::VirtualStore virtualStore{};
  std::snprintf(virtualStore.folder, sizeof virtualStore.folder, "%s\\", store.path().c_str());
  writeFile(install.at("a.txt"), bytesOf("old a"));
  writeFile(install.at("data/s/fpan.s"), bytesOf("old script"));
  writeFile(store.file("a.txt"), bytesOf("the player's a"));
  writeFile(store.file("a.txt.bak"), bytesOf("an older copy"));
  chmod(store.file("a.txt.bak").c_str(), 0444);
  writeFile(store.file("data/s/fpan.s"), Bytes(777, 's'));

  ASSERT_EQ(0, install.apply(twoRecords(), true, &virtualStore));
  EXPECT_EQ((std::vector<std::string>{"a.txt.bak", "data/s/fpan.s.bak"}), listFiles(store.path()));
  EXPECT_EQ(bytesOf("the player's a"), readFile(store.file("a.txt.bak")));
  EXPECT_EQ(Bytes(777, 's'), readFile(store.file("data/s/fpan.s.bak")));
  EXPECT_EQ(bytesOf("new a"), readFile(install.at("a.txt")));
  EXPECT_EQ(10, app::oldFpanSize);
  EXPECT_EQ(777, virtualStore.oldFpanSize);
  EXPECT_EQ(
      (std::vector<std::string>{" original fpan.s size is 10\n", " original fpan.s size in VirtualStore is 777\n"}),
      install.traces());
  for (const std::string& path : host::world().playerRightsOperations) {
    EXPECT_EQ(0u, path.rfind(virtualStore.folder, 0)) << path;
  }
  for (const std::string& path : host::world().ownRightsOperations) {
    EXPECT_NE(0u, path.rfind(virtualStore.folder, 0)) << path;
  }

  // A second run, after the game wrote its copy again under the new
  // version: the installed files are current, the copy is the player's work
  // and the backup there the original the first run kept; all stay. The
  // script copy moved before is measured in its backup.
  writeFile(store.file("a.txt"), bytesOf("written again"));
  virtualStore.oldFpanSize = 0;
  ASSERT_EQ(0, install.apply(twoRecords(), true, &virtualStore));
  EXPECT_EQ(bytesOf("written again"), readFile(store.file("a.txt")));
  EXPECT_EQ(bytesOf("the player's a"), readFile(store.file("a.txt.bak")));
  EXPECT_EQ(777, virtualStore.oldFpanSize);
  EXPECT_EQ(bytesOf("old a"), readFile(install.at("a.txt.bak")));

  // Another player's folder, without a backup: a copy older than the
  // installed file was written for the old one and moves; a newer one stays.
  const auto installedAt = std::filesystem::last_write_time(install.at("a.txt"));
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "copy older than the install" : "copy newer than the install");
    std::remove(store.file("a.txt.bak").c_str());
    writeFile(store.file("a.txt"), bytesOf("another player's a"));
    std::filesystem::last_write_time(store.file("a.txt"),
                                     installedAt + (older ? -std::chrono::hours(1) : std::chrono::hours(1)));
    ASSERT_EQ(0, install.apply(twoRecords(), true, &virtualStore));
    EXPECT_EQ(older, exists(store.file("a.txt.bak")));
    EXPECT_EQ(!older, exists(store.file("a.txt")));
    EXPECT_EQ(bytesOf("another player's a"), readFile(store.file(older ? "a.txt.bak" : "a.txt")));
  }
}

// The check before the first write covers the player's copies too: a copy
// in the VirtualStore folder that stays in use fails the stage before any
// file changes, also where it belongs to the last record.
TEST(FileInstallTest, CopyInTheVirtualStoreFolderInUseFailsTheStageBeforeAnythingChanges) {
  struct Run {
    Install install;
    TempDir store;
    common::VirtualStore virtualStore{};
    Run() {
      std::snprintf(virtualStore.folder, sizeof virtualStore.folder, "%s\\", store.path().c_str());
      writeFile(install.at("a.txt"), bytesOf("old a"));
      writeFile(install.at("data/s/fpan.s"), bytesOf("old script"));
      writeFile(store.file("data/s/fpan.s"), bytesOf("the player's script"));
    }
  };
  Run clean;
  ASSERT_EQ(0, clean.install.apply(twoRecords(), true, &clean.virtualStore));
  // The first operation on the copy, whatever it is: busy for good, it must
  // stop the run before the first file is written.
  const std::string copy = std::string(clean.virtualStore.folder) + "data\\s\\fpan.s";
  long firstAt = 0;
  const auto& operations = host::world().operations;
  for (std::size_t i = 0; i < operations.size() && firstAt == 0; ++i) {
    if (operations[i].find(copy) != std::string::npos) firstAt = static_cast<long>(i) + 1;
  }
  ASSERT_GT(firstAt, 0);

  Run run;
  EXPECT_EQ(-1, run.install.apply(twoRecords(), true, &run.virtualStore, firstAt, 1000));
  EXPECT_EQ((std::vector<std::string>{"a.txt", "data/s/fpan.s"}), listFiles(run.install.game));
  EXPECT_EQ(bytesOf("old a"), readFile(run.install.at("a.txt")));
  EXPECT_EQ(bytesOf("old script"), readFile(run.install.at("data/s/fpan.s")));
  EXPECT_EQ(std::vector<std::string>{"data/s/fpan.s"}, listFiles(run.store.path()));
}

// A file found already installed is left alone only when all of it is the
// new content: a difference anywhere, however far in, is a file to replace.
TEST(FileInstallTest, AFileIsAlreadyInstalledOnlyWhenEveryByteIsTheNewOne) {
  Bytes content(100000, 0);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<unsigned char>(i * 7 + i / 251);
  for (std::size_t at :
       {std::size_t{0}, std::size_t{16383}, std::size_t{16384}, std::size_t{70000}, content.size() - 1}) {
    SCOPED_TRACE("differs at byte " + std::to_string(at));
    Install install;
    Bytes installed = content;
    installed[at] ^= 0x40;
    writeFile(install.at("big.bin"), installed);
    ASSERT_EQ(0, install.apply(record("big.bin", content)));
    EXPECT_EQ(content, readFile(install.at("big.bin")));
    EXPECT_EQ(installed, readFile(install.at("big.bin.bak")));
  }
}

// A record whose packed bytes pass the one piece that is read whole is read
// in pieces, once per pass over it: the install and the check whether it is
// already installed must both read exactly its bytes, and the record behind
// it must be read from its first byte.
TEST(FileInstallTest, ARecordLargerThanOnePieceInstallsAndIsFoundInstalled) {
  Bytes big(1200000, 0);
  std::uint32_t state = 12345;
  for (unsigned char& byte : big) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<unsigned char>(state >> 24);
  }
  const Bytes bigRecord = record("big.bin", big);
  ASSERT_GT(bigRecord.size(), std::size_t{1} << 20) << "the packed bytes must pass one piece";
  const Bytes both = records({bigRecord, record("small.txt", bytesOf("small"))});
  Install install;
  writeFile(install.at("big.bin"), bytesOf("old big"));
  writeFile(install.at("small.txt"), bytesOf("old small"));
  ASSERT_EQ(0, install.apply(both));
  EXPECT_EQ(big, readFile(install.at("big.bin")));
  EXPECT_EQ(bytesOf("small"), readFile(install.at("small.txt")));
  // Again, as a second run: both found installed, their backups kept.
  ASSERT_EQ(0, install.apply(both));
  EXPECT_EQ(big, readFile(install.at("big.bin")));
  EXPECT_EQ(bytesOf("old big"), readFile(install.at("big.bin.bak")));
  EXPECT_EQ(bytesOf("old small"), readFile(install.at("small.txt.bak")));
  EXPECT_EQ(std::vector<std::string>{}, install.traces());
}

TEST(FileInstallTest, ACopyThatCannotBeMovedUndoesEveryFileCommittedBefore) {
  // The player's copy of the second record's file cannot be moved at commit,
  // after the first record is in place: the first is put back, and the
  // install and the VirtualStore folder are as they were.
  const auto prepare = [](Install& install, TempDir& store) {
    writeFile(install.at("a.txt"), bytesOf("old a"));
    writeFile(install.at("data/s/fpan.s"), bytesOf("old script"));
    writeFile(store.file("data/s/fpan.s"), bytesOf("the player's script"));
    writeFile(store.file("data/s/fpan.s.bak"), bytesOf("an older copy"));
  };
  long moveAt = 0;
  {
    Install clean;
    TempDir store;
    common::VirtualStore virtualStore{};
    std::snprintf(virtualStore.folder, sizeof virtualStore.folder, "%s\\", store.path().c_str());
    prepare(clean, store);
    ASSERT_EQ(0, clean.apply(twoRecords(), true, &virtualStore));
    moveAt = clean.operationNumber("replace|" + std::string(virtualStore.folder) + "data\\s\\fpan.s.bak");
    ASSERT_GT(moveAt, clean.operationNumber("replace|" + clean.programPath("a.txt")));
  }
  Install install;
  TempDir store;
  common::VirtualStore virtualStore{};
  std::snprintf(virtualStore.folder, sizeof virtualStore.folder, "%s\\", store.path().c_str());
  prepare(install, store);
  const auto installBefore = readTree(install.game);
  const auto storeBefore = readTree(store.path());
  EXPECT_EQ(-1, install.apply(twoRecords(), true, &virtualStore, 0, 0, moveAt));
  EXPECT_EQ(0u, install.traces().back().rfind("couldn't move aside the game's copy in VirtualStore: ", 0))
      << install.traces().back();
  EXPECT_EQ(installBefore, readTree(install.game));
  EXPECT_EQ(storeBefore, readTree(store.path()));
}

TEST(FileInstallTest, NothingIsWrittenOrDeletedThroughALink) {
  // The install directory may be writable by other users: a link they plant
  // there must not lead the run to a file elsewhere. Each link makes its
  // record fail before anything is written; the link and what it points to
  // stay as they were.
  struct Case {
    const char* name;
    const char* link;    // below the install directory
    const char* target;  // below the outside folder
    bool hard = false;   // a second name of the outside file rather than a symbolic link
  };
  const Case kCases[] = {
      {"backup", "data/ui/driverconfig.txt.bak", "victim"},
      {"backup, a hard link", "data/ui/driverconfig.txt.bak", "victim", true},
      {"the file itself", "data/ui/driverconfig.txt", "victim"},
      {"temporary", "data/ui/driverconfig.txt.new", "victim"},
      {"dangling temporary", "data/ui/driverconfig.txt.new", "absent"},
      {"its folder", "data/ui", "folder"},
      {"a folder above", "data", "folder"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Install install;
    const std::string outside = install.dir.file("outside");
    writeFile(outside + "/victim", bytesOf("outside file"));
    writeFile(outside + "/folder/driverconfig.txt", bytesOf("outside config"));
    writeFile(outside + "/folder/ui/driverconfig.txt", bytesOf("outside config"));
    writeFile(install.at("Quorrin.exe"), bytesOf("old exe"));
    const std::string link = install.at(c.link);
    if (link.find("driverconfig.txt") != std::string::npos) {
      writeFile(install.at("data/ui/driverconfig.txt"), bytesOf("old config"));
      std::remove(link.c_str());
    }
    std::filesystem::create_directories(std::filesystem::path(link).parent_path());
    const std::string target = outside + "/" + c.target;
    ASSERT_EQ(0, c.hard ? ::link(target.c_str(), link.c_str()) : symlink(target.c_str(), link.c_str()));

    Bytes records = record("Quorrin.exe", bytesOf("new exe"));
    Bytes config = record("data\\ui\\driverconfig.txt", bytesOf("new config"));
    records.insert(records.end(), config.begin(), config.end());
    EXPECT_EQ(-1, install.apply(records));
    EXPECT_EQ(std::vector<std::string>{"file to patch is reached through a link\n"}, install.traces());
    EXPECT_EQ(bytesOf("outside file"), readFile(outside + "/victim"));
    EXPECT_EQ(bytesOf("outside config"), readFile(outside + "/folder/driverconfig.txt"));
    EXPECT_EQ(bytesOf("outside config"), readFile(outside + "/folder/ui/driverconfig.txt"));
    EXPECT_FALSE(exists(outside + "/absent"));
    struct stat status;
    EXPECT_EQ(0, lstat(link.c_str(), &status));
    EXPECT_TRUE(c.hard ? status.st_nlink == 2 : S_ISLNK(status.st_mode));
    EXPECT_EQ(bytesOf("old exe"), readFile(install.at("Quorrin.exe")));  // nothing is installed
  }
}

TEST(FileInstallTest, InstallDirectoryReachedThroughALinkIsPatched) {
  // A game moved to another drive and linked back from its old place.
  Install install;
  const std::string moved = install.dir.file("moved");
  writeFile(moved + "/data/ui/driverconfig.txt", bytesOf("old config"));
  ASSERT_EQ(0, symlink(moved.c_str(), install.game.c_str()));
  EXPECT_EQ(0, install.apply(record("data\\ui\\driverconfig.txt", bytesOf("new config"))));
  EXPECT_EQ(bytesOf("new config"), readFile(moved + "/data/ui/driverconfig.txt"));
  EXPECT_EQ(bytesOf("old config"), readFile(moved + "/data/ui/driverconfig.txt.bak"));
}

}  // namespace

namespace {

// A record that fails anywhere fails the whole install before any file of
// it changes: the records staged before it are not committed, and every
// temporary goes. The install is byte for byte as it was.
TEST(FileInstallTest, AnyRecordThatFailsLeavesTheWholeInstallAsItWas) {
  const Bytes goodTwo = records({record("a.txt", bytesOf("new a")), record("data\\b.txt", bytesOf("new b"))});
  const struct {
    const char* name;
    Bytes records;
    const char* trace;  // how the trace's first line begins
  } kCases[] = {
      {"the last record's folder is missing", records({goodTwo, record("data\\maps\\new.dat", bytesOf("a new map"))}),
       "couldn't open file to patch for write\n"},
      {"the third record cannot be unpacked", records({goodTwo, recordClaiming("c.txt", bytesOf("twelve"), 13)}),
       "couldn't decompressed patch file\n"},
      {"the third record's name does not fit the install path",
       records({goodTwo, record(std::string(240, 'n') + "\\" + std::string(10, 'm'), bytesOf("long"))}),
       "bad file name in patch file\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Install install;
    writeFile(install.at("a.txt"), bytesOf("old a"));
    writeFile(install.at("data/b.txt"), bytesOf("old b"));
    writeFile(install.at("c.txt"), bytesOf("old c"));
    writeFile(install.at("a.txt.bak"), bytesOf("an older backup of a"));
    const auto before = readTree(install.game);
    EXPECT_EQ(-1, install.apply(c.records));
    ASSERT_FALSE(install.traces().empty());
    EXPECT_EQ(0u, install.traces().front().rfind(c.trace, 0)) << install.traces().front();
    EXPECT_EQ(before, readTree(install.game));
  }
}

// Targets are held and temporaries closed as they are written: a patch of
// more files than the C runtime allows streams at once installs.
TEST(FileInstallTest, APatchOfTwoThousandFilesInstalls) {
  constexpr int kFiles = 2000;
  Bytes all;
  Install install;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    const Bytes part = record("data\\" + name, bytesOf("new " + name));
    all.insert(all.end(), part.begin(), part.end());
    writeFile(install.at("data/" + name), bytesOf("old " + name));
  }
  ASSERT_EQ(0, install.apply(all));
  EXPECT_EQ(bytesOf("new f1999"), readFile(install.at("data/f1999")));
  EXPECT_EQ(bytesOf("old f0"), readFile(install.at("data/f0.bak")));
  EXPECT_EQ(static_cast<std::size_t>(2 * kFiles), listFiles(install.game + "/data").size());
}

}  // namespace

namespace {

// A payload that names a file twice (here with either separator; the host's
// file system tells letter case apart, so case is left to Windows):
// the later record is the one installed, as when each record was installed
// on its own, and the backup holds the file as it was before the run.
TEST(FileInstallTest, AFileNamedTwiceGetsTheLaterRecord) {
  Install install;
  writeFile(install.at("data/a.txt"), bytesOf("old a"));
  ASSERT_EQ(0,
            install.apply(records({record("data\\a.txt", bytesOf("first")), record("data/a.txt", bytesOf("second"))})));
  EXPECT_EQ(bytesOf("second"), readFile(install.at("data/a.txt")));
  EXPECT_EQ(bytesOf("old a"), readFile(install.at("data/a.txt.bak")));
  EXPECT_EQ((std::vector<std::string>{"a.txt", "a.txt.bak"}), listFiles(install.game + "/data"));
}

}  // namespace

// Delta records: a version of a file rebuilt from the installed one, chosen
// by its length and hash; anything else installed whole or not at all.
Bytes someCode(std::uint32_t seed, std::size_t length) {
  Bytes out(length);
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < length; ++i) {
    state = state * 1103515245u + 12345u;
    // Few distinct bytes, as code has: the delta finds long matches.
    out[i] = static_cast<unsigned char>((state >> 16) % 23);
  }
  return out;
}

Bytes edited(Bytes bytes, std::size_t at, const std::string& insert) {
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), insert.begin(), insert.end());
  bytes[bytes.size() / 3] ^= 0x5A;
  return bytes;
}

// The trace lines of a delta test: each that ends in ": " names the
// installed Quorrin.exe.
std::vector<std::string> namingProgram(const Install& install, const std::vector<std::string>& lines) {
  std::vector<std::string> named;
  for (const std::string& line : lines) {
    named.push_back(line.back() == ' ' ? line + install.programPath("Quorrin.exe") + "\n" : line);
  }
  return named;
}

payload::FormBytes deltaForm(const Bytes& base, const Bytes& next) {
  return {payload::kFormDelta, static_cast<std::uint32_t>(base.size()), common::contentHash(base.data(), base.size()),
          codec::encodeDelta(base.data(), base.size(), next.data(), next.size())};
}

payload::FormBytes wholeForm(const Bytes& next) { return {payload::kFormWhole, 0, 0, literalStream(next)}; }

Bytes deltaRecord(const std::string& name, const Bytes& next, const std::vector<payload::FormBytes>& forms) {
  Bytes out;
  payload::appendDeltaRecord(out, name, static_cast<std::uint32_t>(next.size()),
                             common::contentHash(next.data(), next.size()), forms);
  return out;
}

TEST(FileInstallTest, ADeltaRecordRebuildsTheVersionItFindsAndRefusesAnyOther) {
  const Bytes v100 = someCode(1, 40000);
  const Bytes v105 = edited(v100, 1000, "five");
  const Bytes v111 = edited(v105, 30000, "eleven");
  Bytes modified = v100;
  modified[12345] ^= 1;
  const Bytes twoVersions = deltaRecord("Quorrin.exe", v111, {deltaForm(v100, v111), deltaForm(v105, v111)});
  const Bytes withWhole =
      deltaRecord("Quorrin.exe", v111, {deltaForm(v100, v111), deltaForm(v105, v111), wholeForm(v111)});
  const std::string notAVersion = "file to patch is not a version this patch updates: ";
  const struct {
    const char* name;
    Before before;
    Bytes records;
    int result;
    std::vector<std::string> traces;  // each naming Quorrin.exe where it ends in ": "
    Tree after;
  } kCases[] = {
      {"the first version",
       {{{"Quorrin.exe", v100}}, {}, {}},
       twoVersions,
       0,
       {},
       {{"Quorrin.exe", v111}, {"Quorrin.exe.bak", v100}}},
      {"the second version",
       {{{"Quorrin.exe", v105}}, {}, {}},
       twoVersions,
       0,
       {},
       {{"Quorrin.exe", v111}, {"Quorrin.exe.bak", v105}}},
      {"the new version already: nothing changes",
       {{{"Quorrin.exe", v111}, {"Quorrin.exe.bak", v100}}, {}, {}},
       twoVersions,
       0,
       {},
       {{"Quorrin.exe", v111}, {"Quorrin.exe.bak", v100}}},
      {"one byte changed",
       {{{"Quorrin.exe", modified}}, {}, {}},
       twoVersions,
       -1,
       {notAVersion},
       {{"Quorrin.exe", modified}}},
      {"a version of another length",
       {{{"Quorrin.exe", bytesOf("tiny")}}, {}, {}},
       twoVersions,
       -1,
       {notAVersion},
       {{"Quorrin.exe", bytesOf("tiny")}}},
      {"missing",
       {{{"keep", bytesOf("k")}}, {}, {}},
       twoVersions,
       -1,
       {"file to patch is missing, and this patch carries only its changes: "},
       {{"keep", bytesOf("k")}}},
      {"an unknown version takes the whole form",
       {{{"Quorrin.exe", modified}}, {}, {}},
       withWhole,
       0,
       {},
       {{"Quorrin.exe", v111}, {"Quorrin.exe.bak", modified}}},
      {"a known version still takes its delta beside a whole form",
       {{{"Quorrin.exe", v105}}, {}, {}},
       withWhole,
       0,
       {},
       {{"Quorrin.exe", v111}, {"Quorrin.exe.bak", v105}}},
      {"a missing file takes the whole form",
       {{{"keep", bytesOf("k")}}, {}, {}},
       withWhole,
       0,
       {},
       {{"keep", bytesOf("k")}, {"Quorrin.exe", v111}}},
      {"an empty new file",
       {{{"Quorrin.exe", v100}}, {}, {}},
       deltaRecord("Quorrin.exe", Bytes(), {deltaForm(v100, Bytes())}),
       0,
       {},
       {{"Quorrin.exe", Bytes()}, {"Quorrin.exe.bak", v100}}},
      {"the record after an unknown version is never staged",
       {{{"Quorrin.exe", modified}, {"z.txt", bytesOf("old z")}}, {}, {}},
       records({twoVersions, record("z.txt", bytesOf("new z"))}),
       -1,
       {notAVersion},
       {{"Quorrin.exe", modified}, {"z.txt", bytesOf("old z")}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Install install;
    prepare(install, c.before);
    EXPECT_EQ(c.result, install.apply(c.records));
    const std::vector<std::string> expected = namingProgram(install, c.traces);
    EXPECT_EQ(expected, install.traces());
    EXPECT_EQ(c.after, readTree(install.game));
  }
}

// The old script's size tells which script unversioned savegames were made
// with: a delta record of fpan.s gives its base's size, and a second run the
// size of the backup the first run kept.
TEST(FileInstallTest, ADeltaRecordOfTheScriptMeasuresItsBase) {
  const Bytes v100 = someCode(7, 26000);
  const Bytes v111 = edited(v100, 500, "new statements");
  Install install;
  writeFile(install.at("data/s/fpan.s"), v100);
  const Bytes script = deltaRecord("data\\s\\fpan.s", v111, {deltaForm(v100, v111)});
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(0, install.apply(script));
    EXPECT_EQ(26000, app::oldFpanSize);
    EXPECT_EQ((Tree{{"data/s/fpan.s", v111}, {"data/s/fpan.s.bak", v100}}), readTree(install.game));
  }
}

// A delta record whose stream or promise is false installs nothing: the file
// built is checked against the record's hash before anything is committed.
TEST(FileInstallTest, ADeltaRecordThatDoesNotBuildItsFileInstallsNothing) {
  const Bytes v100 = someCode(3, 30000);
  const Bytes v111 = edited(v100, 2000, "changed");
  const Bytes other = edited(v100, 2000, "changes");
  payload::FormBytes damaged = deltaForm(v100, v111);
  damaged.stored[damaged.stored.size() / 2] ^= 0x20;
  payload::FormBytes cutShort = deltaForm(v100, v111);
  cutShort.stored.resize(cutShort.stored.size() - 3);
  Bytes wrongHash;
  payload::appendDeltaRecord(wrongHash, "Quorrin.exe", static_cast<std::uint32_t>(v111.size()),
                             common::contentHash(other.data(), other.size()), {deltaForm(v100, v111)});
  Bytes wrongLength;
  payload::appendDeltaRecord(wrongLength, "Quorrin.exe", static_cast<std::uint32_t>(v111.size() + 1),
                             common::contentHash(v111.data(), v111.size()), {deltaForm(v100, v111)});
  const std::string decompress = "couldn't decompressed patch file\n";
  const std::string promise = "  the file built is not the one the patch promises: ";
  const struct {
    const char* name;
    Bytes record;
    std::vector<std::string> traces;
  } kCases[] = {
      {"a damaged stream", deltaRecord("Quorrin.exe", v111, {damaged}), {decompress}},
      {"a stream cut short", deltaRecord("Quorrin.exe", v111, {cutShort}), {decompress}},
      {"another file than the record's hash", wrongHash, {decompress, promise}},
      {"another length than the record's", wrongLength, {decompress}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Install install;
    writeFile(install.at("Quorrin.exe"), v100);
    EXPECT_EQ(-1, install.apply(records({record("a.txt", bytesOf("new a")), c.record})));
    const std::vector<std::string> expected = namingProgram(install, c.traces);
    // A damaged stream may be found by the decoder or by the hash.
    std::vector<std::string> traces = install.traces();
    if (c.traces.size() == 1 && traces.size() == 2 && traces[1] == promise + install.programPath("Quorrin.exe") + "\n")
      traces.pop_back();
    EXPECT_EQ(expected, traces);
    EXPECT_EQ((Tree{{"Quorrin.exe", v100}}), readTree(install.game));
  }
}

// The record's fields are checked before any file is touched, by every reader
// of the payload alike.
TEST(FileInstallTest, ADeltaRecordWithImpossibleFieldsIsRefused) {
  const Bytes v100 = someCode(5, 5000);
  const Bytes v111 = edited(v100, 10, "x");
  const auto recordWith = [&](std::uint32_t formCount, std::uint32_t kind, std::uint32_t baseLength,
                              std::uint32_t storedLength) {
    Bytes out;
    payload::appendWord(out, payload::kRecordDelta);
    payload::appendWord(out, 12);
    const std::string name = "Quorrin.exe";
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
    payload::appendWord(out, static_cast<std::uint32_t>(v111.size()));
    payload::appendWord(out, 1);
    payload::appendWord(out, 2);
    payload::appendWord(out, formCount);
    for (std::uint32_t i = 0; i < formCount && i < 2; ++i) {
      for (std::uint32_t word : {kind, baseLength, 0u, 0u, storedLength}) payload::appendWord(out, word);
    }
    out.insert(out.end(), 64, 0);
    return out;
  };
  const struct {
    const char* name;
    Bytes record;
    const char* trace;
  } kCases[] = {
      {"no form", recordWith(0, payload::kFormDelta, 5000, 8), "couldn't decompressed patch file\n"},
      {"more forms than any record has", recordWith(payload::kLargestFormCount + 1, payload::kFormDelta, 5000, 8),
       "couldn't decompressed patch file\n"},
      {"a form of an unknown kind", recordWith(1, 7, 5000, 8), "unknown stuff in patch file\n"},
      {"two whole forms", recordWith(2, payload::kFormWhole, 0, 8), "couldn't decompressed patch file\n"},
      {"a whole form with a base", recordWith(1, payload::kFormWhole, 5000, 64), "couldn't decompressed patch file\n"},
      {"a whole form too short for the file", recordWith(1, payload::kFormWhole, 0, 2),
       "couldn't decompressed patch file\n"},
      // Without a trailer, a record cut short is a damaged download.
      {"stored bytes past the payload's end", recordWith(1, payload::kFormDelta, 5000, 1000),
       "patch file is damaged\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Install install;
    writeFile(install.at("Quorrin.exe"), v100);
    EXPECT_EQ(-1, install.apply(records({record("a.txt", bytesOf("new a")), c.record}), false));
    EXPECT_EQ(std::vector<std::string>{c.trace}, install.traces());
    EXPECT_EQ((Tree{{"Quorrin.exe", v100}}), readTree(install.game));
  }
}
