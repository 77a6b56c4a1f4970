// Installing file records: backups, the measured script, the size check, and
// that an installed file is only ever the old one or the whole new one.
#include "payload/file_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/install_dir.h"
#include "app/run_patch.h"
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
  int apply(const Bytes& records, bool endRecord = true) {
    Bytes file = fakeImage();
    file.insert(file.end(), kMarker.begin(), kMarker.end());
    file.insert(file.end(), records.begin(), records.end());
    if (endRecord) payload::appendEndRecord(file);
    std::string patch = dir.file("patch.exe");
    writeFile(patch, file);
    host::resetWorld();
    app::resetRunState();
    host::installGame(game);
    return testing_support::applyPayloadStage(patch);
  }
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

TEST(FileInstallTest, ReplacesTheFileAndBacksItUp) {
  Install install;
  writeFile(install.at("Quorrin.exe"), bytesOf("old exe"));
  writeFile(install.at("Quorrin.exe.bak"), bytesOf("an older backup"));
  EXPECT_EQ(0, install.apply(record("Quorrin.exe", bytesOf("new exe"))));
  EXPECT_EQ(bytesOf("new exe"), readFile(install.at("Quorrin.exe")));
  EXPECT_EQ(bytesOf("old exe"), readFile(install.at("Quorrin.exe.bak")));
  EXPECT_TRUE(install.traces().empty());
  EXPECT_EQ((std::vector<std::string>{"Quorrin.exe", "Quorrin.exe.bak"}), listFiles(install.game));
}

TEST(FileInstallTest, NewFileIsCreatedWithoutBackup) {
  Install install;
  writeFile(install.at("data/keep"), bytesOf("k"));
  EXPECT_EQ(0, install.apply(record("data\\new.txt", bytesOf("fresh"))));
  EXPECT_EQ(bytesOf("fresh"), readFile(install.at("data/new.txt")));
  EXPECT_FALSE(exists(install.at("data/new.txt.bak")));
}

TEST(FileInstallTest, ReadOnlyFileAndReadOnlyBackupAreReplaced) {
  Install install;
  writeFile(install.at("ro.txt"), bytesOf("old"));
  writeFile(install.at("ro.txt.bak"), bytesOf("older"));
  chmod(install.at("ro.txt").c_str(), 0444);
  chmod(install.at("ro.txt.bak").c_str(), 0444);
  EXPECT_EQ(0, install.apply(record("ro.txt", bytesOf("new"))));
  EXPECT_EQ(bytesOf("new"), readFile(install.at("ro.txt")));
  EXPECT_EQ(bytesOf("old"), readFile(install.at("ro.txt.bak")));
}

TEST(FileInstallTest, ScriptIsMeasuredBeforeItIsReplaced) {
  Install install;
  writeFile(install.at("data/s/fpan.s"), Bytes(1234, 'o'));
  EXPECT_EQ(0, install.apply(record("data\\s\\fpan.s", Bytes(50, 'n'))));
  EXPECT_EQ(1234, app::oldFpanSize);
  EXPECT_EQ(std::vector<std::string>{" original fpan.s size is 1234\n"}, install.traces());
  EXPECT_EQ(Bytes(50, 'n'), readFile(install.at("data/s/fpan.s")));
}

TEST(FileInstallTest, ScriptNameIsCaseSensitiveAndOnlyItsEndCounts) {
  const struct {
    const char* name;
    const char* file;
    bool measured;
  } kCases[] = {
      {"DATA\\S\\FPAN.S", "DATA/S/FPAN.S", false},
      {"data\\s\\xfpan.s", "data/s/xfpan.s", true},
      {"data\\s\\fpan.s2", "data/s/fpan.s2", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Install install;
    writeFile(install.at(c.file), Bytes(77, 'o'));
    EXPECT_EQ(0, install.apply(record(c.name, bytesOf("n"))));
    EXPECT_EQ(c.measured ? 77 : 0, app::oldFpanSize);
    EXPECT_EQ(c.measured, !install.traces().empty());
  }
}

TEST(FileInstallTest, NoInstalledScriptLeavesTheSizeUnmeasured) {
  Install install;
  writeFile(install.at("data/s/keep"), bytesOf("k"));
  EXPECT_EQ(0, install.apply(record("data\\s\\fpan.s", bytesOf("new script"))));
  EXPECT_EQ(0, app::oldFpanSize);
  EXPECT_TRUE(install.traces().empty());
  EXPECT_EQ(bytesOf("new script"), readFile(install.at("data/s/fpan.s")));
}

TEST(FileInstallTest, FailuresLeaveTheInstalledFileAsItWas) {
  Bytes twelve = bytesOf("twelve bytes");
  const struct {
    const char* name;
    Bytes records;
    std::vector<std::string> traces;
    bool backupMade;
  } kCases[] = {
      {"unpacks one byte short", recordClaiming("a.txt", twelve, 13), {"couldn't decompressed patch file\n"}, true},
      {"unpacks one byte long", recordClaiming("a.txt", twelve, 11), {"couldn't decompressed patch file\n"}, true},
      {"corrupt stream", [] {
         Bytes out;
         payload::appendFileRecord(out, "a.txt", Bytes{0xC7}, 0);  // code 199: symbol 287
         return out;
       }(),
       {"couldn't decompressed patch file\n"}, true},
      {"more output than the packed bytes can hold", recordClaiming("a.txt", twelve, 0x7FFFFFFF),
       {"couldn't decompressed patch file\n"}, true},
      {"directory does not exist", record("nodir\\a.txt", twelve), {"couldn't open file to patch for write\n"}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Install install;
    writeFile(install.at("a.txt"), bytesOf("installed"));
    EXPECT_EQ(-1, install.apply(c.records));
    EXPECT_EQ(c.traces, install.traces());
    EXPECT_EQ(bytesOf("installed"), readFile(install.at("a.txt")));
    EXPECT_EQ(c.backupMade, exists(install.at("a.txt.bak")));
    for (const std::string& file : listFiles(install.game)) EXPECT_EQ(std::string::npos, file.find(".new")) << file;
  }
}

TEST(FileInstallTest, EmptyFileFromTheEndSymbolAlone) {
  Install install;
  Bytes records;
  payload::appendFileRecord(records, "empty.dat", Bytes{0x00}, 0);
  writeFile(install.at("empty.dat"), bytesOf("was full"));
  EXPECT_EQ(0, install.apply(records));
  EXPECT_EQ(Bytes(), readFile(install.at("empty.dat")));
}

TEST(FileInstallTest, BadNamesAreRefused) {
  const struct {
    const char* name;
    std::string stored;
  } kCases[] = {
      {"step up", "..\\outside.txt"},
      {"step up inside", "data\\..\\..\\outside.txt"},
      {"rooted", "\\outside.txt"},
      {"drive", "C:outside.txt"},
      {"too long with .bak", std::string(250, 'n')},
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

TEST(FileInstallTest, SecondRunKeepsTheOriginalsInTheBackups) {
  Install install;
  writeFile(install.at("data/s/fpan.s"), Bytes(260253, 'o'));
  writeFile(install.at("Quorrin.exe"), bytesOf("old exe"));
  Bytes records = record("Quorrin.exe", bytesOf("new exe"));
  Bytes script = record("data\\s\\fpan.s", Bytes(300, 'n'));
  records.insert(records.end(), script.begin(), script.end());

  ASSERT_EQ(0, install.apply(records));
  EXPECT_EQ(260253, app::oldFpanSize);
  ASSERT_EQ(0, install.apply(records));
  EXPECT_EQ(260253, app::oldFpanSize);  // measured from the backup
  EXPECT_EQ(std::vector<std::string>{" original fpan.s size is 260253\n"}, install.traces());
  EXPECT_EQ(bytesOf("old exe"), readFile(install.at("Quorrin.exe.bak")));
  EXPECT_EQ(Bytes(260253, 'o'), readFile(install.at("data/s/fpan.s.bak")));
  EXPECT_EQ(bytesOf("new exe"), readFile(install.at("Quorrin.exe")));
}

TEST(FileInstallTest, ScriptAlreadyCurrentWithoutBackupIsMeasuredItself) {
  Install install;
  writeFile(install.at("data/s/fpan.s"), Bytes(300, 'n'));
  ASSERT_EQ(0, install.apply(record("data\\s\\fpan.s", Bytes(300, 'n'))));
  EXPECT_EQ(300, app::oldFpanSize);
  EXPECT_FALSE(exists(install.at("data/s/fpan.s.bak")));
}

TEST(FileInstallTest, EveryFailedFileOperationLeavesOldOrNewAndNoTemporary) {
  Install install;
  Bytes records = record("a.txt", bytesOf("new a"));
  Bytes script = record("data\\s\\fpan.s", bytesOf("new script"));
  records.insert(records.end(), script.begin(), script.end());
  writeFile(install.at("a.txt"), bytesOf("old a"));
  writeFile(install.at("data/s/fpan.s"), bytesOf("old script"));
  ASSERT_EQ(0, install.apply(records));
  long operations = host::world().operationCount;
  ASSERT_GT(operations, 10);

  for (long failAt = 1; failAt <= operations; ++failAt) {
    SCOPED_TRACE(failAt);
    Install again;
    writeFile(again.at("a.txt"), bytesOf("old a"));
    writeFile(again.at("data/s/fpan.s"), bytesOf("old script"));
    Bytes file = fakeImage();
    file.insert(file.end(), kMarker.begin(), kMarker.end());
    file.insert(file.end(), records.begin(), records.end());
    payload::appendEndRecord(file);
    writeFile(again.dir.file("patch.exe"), file);
    host::resetWorld();
    app::resetRunState();
    host::installGame(again.game);
    host::world().failOperation = failAt;
    int result = testing_support::applyPayloadStage(again.dir.file("patch.exe"));

    Bytes a = readFile(again.at("a.txt"));
    Bytes s = readFile(again.at("data/s/fpan.s"));
    EXPECT_TRUE(a == bytesOf("old a") || a == bytesOf("new a"));
    EXPECT_TRUE(s == bytesOf("old script") || s == bytesOf("new script"));
    // A replaced file always has its original in the backup.
    if (a == bytesOf("new a")) {
      EXPECT_EQ(bytesOf("old a"), readFile(again.at("a.txt.bak")));
    }
    if (s == bytesOf("new script")) {
      EXPECT_EQ(bytesOf("old script"), readFile(again.at("data/s/fpan.s.bak")));
    }
    if (result == 0) {
      EXPECT_EQ(bytesOf("new a"), a);
      EXPECT_EQ(bytesOf("new script"), s);
    } else {
      EXPECT_EQ(-1, result);
      EXPECT_FALSE(host::world().traces.empty());
    }
    for (const std::string& name : listFiles(again.game)) EXPECT_EQ(std::string::npos, name.find(".new")) << name;
  }
}

}  // namespace
