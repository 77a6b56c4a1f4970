// The scan for the payload and the record loop, over small hand-built patch
// files.
#include "payload/payload_container.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/install_dir.h"
#include "app/run_patch.h"
#include "payload/payload_writer.h"
#include "platform/host_platform.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

// Outcome of one payload stage: its return value and the host traces it left behind.
struct Stage {
  int result;
  std::vector<std::string> traces;
};

// Writes the patch as patch.exe in the case's directory, resets the host world and the run state
// so that no traces or install directory carry over from an earlier case, registers the game
// directory in that fresh world, then runs the stage on the patch.
Stage applyTo(const std::string& installDir, const Bytes& patchFile, const TempDir& dir) {
  std::string patch = dir.file("patch.exe");
  writeFile(patch, patchFile);
  host::resetWorld();
  app::resetRunState();
  host::installGame(installDir);
  Stage stage;
  stage.result = testing_support::applyPayloadStage(patch);
  // Traces are copied straight after the stage, so only the stage's own lines are compared.
  stage.traces = host::world().traces;
  return stage;
}

// Appends tail to head; head is taken by value, so the caller's vector stays as it was.
Bytes with(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Builds one file record through the payload writer, giving the content's byte count explicitly as
// a 32-bit length.
Bytes record(const std::string& name, const std::string& content) {
  Bytes out;
  payload::appendFileRecord(out, name, literalStream(bytesOf(content)), static_cast<std::uint32_t>(content.size()));
  return out;
}

Bytes endRecord() {
  Bytes out;
  payload::appendEndRecord(out);
  return out;
}

// Built once, then prefixed to the payload of most cases below.
const Bytes kMarker = payload::payloadMarker();

TEST(PayloadContainerTest, RecordLoop) {
  Bytes twoRecords = with(record("a.txt", "alpha"), record("b.txt", "beta"));
  Bytes unknownType;
  // A single word holding 3, written where a record type is read, so the loop meets a type it does
  // not know.
  payload::appendWord(unknownType, 3);
  // Each payload goes behind fakeImage(); aInstalled and bInstalled say which of a.txt and b.txt
  // must exist once the stage returns.
  const struct {
    const char* name;
    Bytes payload;  // behind the image
    int result;
    std::vector<std::string> traces;
    bool aInstalled;
    bool bInstalled;
  } kCases[] = {
      {"only the end record", with(kMarker, endRecord()), 0, {}, false, false},
      {"two records and the end", with(with(kMarker, twoRecords), endRecord()), 0, {}, true, true},
      {"file ends right after the marker", kMarker, 0, {}, false, false},
      {"file ends after a whole record", with(kMarker, record("a.txt", "alpha")), 0, {}, true, false},
      {"bytes after the end record are ignored",
       with(with(with(kMarker, record("a.txt", "alpha")), endRecord()), with(unknownType, record("b.txt", "beta"))),
       0,
       {},
       true,
       false},
      // Found before the first record is installed, not after two.
      {"an unknown type after two good records",
       with(with(kMarker, twoRecords), unknownType),
       -1,
       {"unknown stuff in patch file\n"},
       false,
       false},
      {"no marker", record("a.txt", "alpha"), -1, {"no files found in patch!\n"}, false, false},
      {"zero byte and three letters at the end",
       Bytes{0, 'b', 'm', 'i'},
       -1,
       {"no files found in patch!\n"},
       false,
       false},
      {"type cut short", with(kMarker, Bytes{1, 0}), -1, {"patch file is damaged\n"}, false, false},
      {"record cut short after a whole one",
       with(with(kMarker, record("a.txt", "alpha")), Bytes{1, 0, 0, 0, 6, 0}),
       -1,
       {"patch file is damaged\n"},
       false,
       false},
  };
  // Each case gets its own directory, and keep is written first so that the game directory exists
  // before the stage runs.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string game = dir.file("game");
    writeFile(game + "/keep", bytesOf("x"));
    Stage stage = applyTo(game, with(fakeImage(), c.payload), dir);
    EXPECT_EQ(c.result, stage.result);
    EXPECT_EQ(c.traces, stage.traces);
    EXPECT_EQ(c.aInstalled, exists(game + "/a.txt"));
    EXPECT_EQ(c.bInstalled, exists(game + "/b.txt"));
    // Content is checked only where a.txt is expected, since a failed stage must leave no a.txt to
    // read.
    if (c.aInstalled) {
      EXPECT_EQ(bytesOf("alpha"), readFile(game + "/a.txt"));
    }
    // The backslash goes on also when the stage fails.
    EXPECT_EQ(game + "\\", app::installDir);
  }
}

// A patch as the builder writes it: the image, the marker, a.txt and b.txt,
// the end record and the trailer.
Bytes trailered(const Bytes& image) {
  // The image, the marker, a.txt and b.txt, the end record, then the trailer; no padding or table
  // follows.
  Bytes out = with(with(image, kMarker), with(with(record("a.txt", "alpha"), record("b.txt", "beta")), endRecord()));
  // The trailer is given image.size(), which is the offset where the marker starts in this file.
  payload::appendTrailer(out, image.size());
  return out;
}

// Toggles only the lowest bit of the byte at `at`, on a copy, so `whole` can be reused by every
// case.
Bytes flipped(Bytes bytes, std::size_t at) {
  bytes[at] ^= 0x01;
  return bytes;
}

TEST(PayloadContainerTest, TrailerAndCertificateTable) {
  const Bytes image = fakePatchBase();
  const Bytes whole = trailered(image);
  const std::size_t marker = image.size();
  // The trailer is the last 12 bytes; the cases flip its byte 0 (the tag), byte 4 (the length) and
  // byte 11 (the sum), and trailer - 4 reaches the end record's type just in front of it.
  const std::size_t trailer = whole.size() - 12;
  // Start of b.txt's record: the marker's offset, plus 5, plus the full size of a.txt's record.
  const std::size_t secondRecord = marker + 5 + record("a.txt", "alpha").size();
  // A patch with a.txt and the end record, then two stray bytes 7 and 7 before its trailer; this
  // case expects the damage trace.
  Bytes gap = with(with(with(image, kMarker), with(record("a.txt", "alpha"), endRecord())), Bytes{7, 7});
  payload::appendTrailer(gap, image.size());
  // Without the certificate table's end, these bytes would be a third record.
  const Bytes tableAsRecord = record("c.txt", "gamma");
  // Ends on an 8-byte boundary, so that no padding stands before the table.
  Bytes noEndRecord = with(with(image, kMarker), record("a.txt", "alph"));
  const struct {
    const char* name;
    Bytes file;
    int result;
    std::vector<std::string> traces;
    bool installed;  // a.txt and b.txt; else neither
  } kCases[] = {
      {"whole, with its trailer", whole, 0, {}, true},
      {"a byte of the second record flipped",
       flipped(whole, secondRecord + 20),
       -1,
       {"patch file is damaged\n"},
       false},
      {"the end record's type flipped", flipped(whole, trailer - 4), -1, {"patch file is damaged\n"}, false},
      {"the first record's packed length flipped",
       flipped(whole, marker + 5 + 14),
       -1,
       {"patch file is damaged\n"},
       false},
      {"the trailer's length flipped", flipped(whole, trailer + 4), -1, {"patch file is damaged\n"}, false},
      {"the trailer's sum flipped", flipped(whole, trailer + 11), -1, {"patch file is damaged\n"}, false},
      // A damaged tag hides the trailer: the payload before it is whole.
      {"the trailer's tag flipped", flipped(whole, trailer), 0, {}, true},
      {"the trailer cut off", Bytes(whole.begin(), whole.end() - 12), 0, {}, true},
      {"the trailer cut short", Bytes(whole.begin(), whole.end() - 1), 0, {}, true},
      {"bytes between the end record and the trailer", gap, -1, {"patch file is damaged\n"}, false},
      {"signed: the table after the trailer and its padding", withCertificateTable(whole, tableAsRecord), 0, {}, true},
      {"signed: a flipped byte before the table",
       flipped(withCertificateTable(whole, tableAsRecord), secondRecord + 20),
       -1,
       {"patch file is damaged\n"},
       false},
      {"signed, no end record: the table is not read", withCertificateTable(noEndRecord, tableAsRecord), 0, {}, false},
  };
  // Cases share nothing: each has its own directory and its own reset world.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string game = dir.file("game");
    writeFile(game + "/keep", bytesOf("x"));
    Stage stage = applyTo(game, c.file, dir);
    EXPECT_EQ(c.result, stage.result);
    EXPECT_EQ(c.traces, stage.traces);
    // b.txt stands for both files here, and c.txt, the record hidden in the certificate table,
    // must never appear in any case.
    EXPECT_EQ(c.installed, exists(game + "/b.txt"));
    EXPECT_FALSE(exists(game + "/c.txt"));
    if (c.installed) {
      EXPECT_EQ(bytesOf("alpha"), readFile(game + "/a.txt"));
      EXPECT_EQ(bytesOf("beta"), readFile(game + "/b.txt"));
    }
    // A failed stage leaves only keep, so damage is reported before any file is written.
    if (c.result != 0) {
      EXPECT_EQ(std::vector<std::string>{"keep"}, listFiles(game));
    }
  }
}

// A signing tool pads the payload with 0 to 7 zero bytes up to the table's
// 8-byte boundary. The trailer is found behind each of them, so that damage
// before the table is found before the first file, whatever the padding.
TEST(PayloadContainerTest, TrailerIsFoundBehindEveryPaddingBeforeTheTable) {
  const Bytes image = fakePatchBase();
  std::set<std::size_t> paddings;
  // Lengthening a.txt's content by 0 to 7 bytes moves the file's size through each remainder mod
  // 8, so every padding amount is met once.
  for (std::size_t extra = 0; extra < 8; ++extra) {
    const std::string alpha = "alpha" + std::string(extra, '!');
    Bytes whole = with(with(image, kMarker), with(with(record("a.txt", alpha), record("b.txt", "beta")), endRecord()));
    payload::appendTrailer(whole, image.size());
    // Zero bytes needed to reach the next 8-byte boundary; for example, a size of 1003 has
    // remainder 3 and needs 5, while a size of 1000 needs 0.
    const std::size_t padding = (8 - whole.size() % 8) % 8;
    paddings.insert(padding);
    SCOPED_TRACE(std::to_string(padding) + " bytes of padding");
    // Recomputed on each pass, since a.txt's record grows with `extra`.
    const std::size_t secondRecord = image.size() + 5 + record("a.txt", alpha).size();
    const Bytes table = record("c.txt", "gamma");
    // The same padded file is run twice: once whole, and once with a byte of b.txt's record
    // flipped.
    for (bool damaged : {false, true}) {
      SCOPED_TRACE(damaged ? "a byte of the second record flipped" : "whole");
      Bytes file = withCertificateTable(whole, table);
      if (damaged) file = flipped(file, secondRecord + 20);
      TempDir dir;
      std::string game = dir.file("game");
      writeFile(game + "/keep", bytesOf("x"));
      Stage stage = applyTo(game, file, dir);
      EXPECT_EQ(damaged ? -1 : 0, stage.result);
      const std::vector<std::string> traces =
          damaged ? std::vector<std::string>{"patch file is damaged\n"} : std::vector<std::string>{};
      EXPECT_EQ(traces, stage.traces);
      const std::vector<std::string> files =
          damaged ? std::vector<std::string>{"keep"} : std::vector<std::string>{"a.txt", "b.txt", "keep"};
      EXPECT_EQ(files, listFiles(game));
    }
  }
  // Guards the loop itself: if the size arithmetic changed, some paddings could go untested
  // without this count.
  EXPECT_EQ(8u, paddings.size()) << "every padding from 0 to 7 bytes met";
}

// The marker must be found whatever precedes it, including near-misses that share a prefix with it
// and positions at or across a 64 KiB chunk edge of the scan.
TEST(PayloadContainerTest, FindsTheFirstMarkerWhereverItStands) {
  const struct {
    const char* name;
    Bytes before;
  } kCases[] = {
      {"marker first", {}},
      {"zero byte right before the marker", {0}},
      {"several zero bytes before", {0, 0, 0, 0, 0, 0}},
      {"failed candidates overlapping", {0, 'b', 0, 'b', 'm', 0, 'b', 'm', 'i', 0}},
      {"marker across the scan's chunk boundary", Bytes(64 * 1024 - 2, 'q')},
      {"marker right at a chunk boundary", Bytes(64 * 1024, 0)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string game = dir.file("game");
    writeFile(game + "/keep", bytesOf("x"));
    // No image here: `before` alone precedes the marker, so the marker can also start at offset 0.
    Bytes file = with(with(c.before, kMarker), with(record("a.txt", "alpha"), endRecord()));
    Stage stage = applyTo(game, file, dir);
    EXPECT_EQ(0, stage.result);
    EXPECT_EQ(bytesOf("alpha"), readFile(game + "/a.txt"));
  }
}

// An install directory that already ends in a backslash still gets one more appended, and files
// still land in it.
TEST(PayloadContainerTest, TwoBackslashesWhenTheDirectoryHasOne) {
  TempDir dir;
  std::string game = dir.file("game") + "\\";
  // Written through the plain path, since `game` ends in a backslash.
  writeFile(dir.file("game/keep"), bytesOf("x"));
  Stage stage = applyTo(game, with(with(fakeImage(), kMarker), with(record("a.txt", "alpha"), endRecord())), dir);
  EXPECT_EQ(0, stage.result);
  EXPECT_EQ(game + "\\", app::installDir);
  EXPECT_EQ(bytesOf("alpha"), readFile(dir.file("game/a.txt")));
}

// With no game registered, the stage returns -2 without any host operation or trace, and
// installDir stays empty.
TEST(PayloadContainerTest, NotInstalledOpensNothing) {
  TempDir dir;
  // The patch itself is well formed, so the -2 comes only from the missing install.
  writeFile(dir.file("patch.exe"), with(kMarker, endRecord()));
  host::resetWorld();
  app::resetRunState();
  EXPECT_EQ(-2, testing_support::applyPayloadStage(dir.file("patch.exe")));
  EXPECT_EQ(0, host::world().operationCount);
  EXPECT_TRUE(host::world().traces.empty());
  EXPECT_STREQ("", app::installDir);
}

}  // namespace
