// mkpatch with the older versions of the game beside the new files: which
// files it leaves out, which it carries as changes against which versions,
// which whole; --check against an older install; and such a patch run over
// an install of each version through the whole patch program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "codec/packer.h"
#include "common/content_hash.h"
#include "payload/payload_writer.h"
#include "tests/support/test_support.h"
#include "tests/tools/mkpatch_run.h"

namespace {

using namespace testing_support;

// The exact texts of the patch program's message boxes, compared whole against
// RunResult::boxTexts: the confirmation comes first, then either the failure or the success text.
const char* const kConfirm = "This program will update your Quorrin files. Continue?";
const char* const kFailed = "There was an error during the patch process. Try rebooting, then run this patch again.";
const char* const kApplied = "The patch was applied successfully.";

// A stand-in for a program: `length` bytes of words drawn from a table of a
// few thousand, as code and data repeat their instructions and constants.
Bytes syntheticProgram(std::uint32_t seed, std::size_t length) {
  // The generator state lives in the lambda's capture, so each call to next advances one sequence
  // and a given seed always yields the same bytes.
  std::uint32_t state = seed;
  auto next = [&state] {
    // A linear congruential step; unsigned arithmetic wraps modulo 2^32, so the step is well
    // defined for every state.
    state = state * 1664525u + 1013904223u;
    // Dropping the low 8 bits discards the bits that repeat on the shortest cycles in this kind of
    // generator; it also leaves a 24-bit value, so the top byte of every word, and with it every
    // fourth byte the loop below emits, is zero.
    return state >> 8;
  };
  // Only 4096 distinct words exist, so words picked again and again give the repeats that packing
  // and delta forms can find.
  std::vector<std::uint32_t> words(4096);
  for (std::uint32_t& word : words) word = next();
  Bytes program;
  // Each picked word is written low byte first; the inner bound stops mid-word, so the result is
  // exactly `length` bytes, e.g. length 10 takes two whole words and the first two bytes of a
  // third.
  while (program.size() < length) {
    const std::uint32_t word = words[next() % words.size()];
    for (int shift = 0; shift < 32 && program.size() < length; shift += 8) {
      program.push_back(static_cast<unsigned char>(word >> shift));
    }
  }
  return program;
}

// The next version of `program`: code inserted near the start, which shifts
// all behind it, a few bytes changed in the middle, a piece dropped near the
// end.
Bytes nextVersion(Bytes program, std::uint32_t seed) {
  // The inserted block is drawn from the seed, so each seed inserts its own bytes.
  const Bytes inserted = syntheticProgram(seed, 300);
  // Inserted at a fifth of the length: for v1's 204800 bytes that is offset 40960, and every byte
  // after it moves 300 places.
  program.insert(program.begin() + static_cast<std::ptrdiff_t>(program.size() / 5), inserted.begin(), inserted.end());
  // Forty bytes from the middle, 7 apart, are XORed with seed + i; where that value's low byte is
  // zero, as with seed 0 and i 0, the byte stays as it was.
  for (std::size_t i = 0; i < 40; ++i) program[program.size() / 2 + 7 * i] ^= static_cast<unsigned char>(seed + i);
  // The 500 dropped bytes start at seven eighths of the grown length, so the program must be well
  // over 4000 bytes for the range to lie inside it. Example: v1 grows to 205100, the drop starts
  // at 205100 - 25637 = 179463, and v2 ends at 204600 bytes.
  const std::size_t drop = program.size() - program.size() / 8;
  program.erase(program.begin() + static_cast<std::ptrdiff_t>(drop),
                program.begin() + static_cast<std::ptrdiff_t>(drop) + 500);
  return program;
}

struct Versions {
  // 200 << 10 is 204800 bytes; by the arithmetic in nextVersion v2 has 204600 and next 204400, all
  // well above 64 KiB, so size alone never sends game.exe whole.
  Bytes v1 = syntheticProgram(1, 200 << 10);
  // Each version is derived from the one before, so v1, v2 and next share most of their bytes and
  // the changes between them stay small.
  Bytes v2 = nextVersion(v1, 2);
  Bytes next = nextVersion(v2, 3);
};

// A function-local static builds the three programs once, on first use, and every test then shares
// them read-only instead of regenerating about 600 KiB each time.
const Versions& versions() {
  static const Versions kVersions;
  return kVersions;
}

// The same content hash the records carry in newHash and baseHash, so results compare against it
// directly.
std::uint64_t hashOf(const Bytes& bytes) { return common::contentHash(bytes.data(), bytes.size()); }

// A patch author with the new files and a folder per older version.
struct Author {
  // dir is declared first because the path members below are initialised from it, and members
  // initialise in declaration order.
  TempDir dir;
  std::string base = dir.file("base.exe");
  std::string from = dir.file("new");
  std::string output = dir.file("patch.exe");
  // Every author starts with a valid --base, so a case only adds the new files and old folders it
  // needs.
  Author() { writeFile(base, fakePatchBase()); }
  // Folders are named old0, old1 and so on inside dir; this only forms the path and makes nothing
  // on disk.
  std::string old(int version) const { return dir.file("old" + std::to_string(version)); }
  // The three options every build needs come first, then the caller's own arguments in the order
  // given.
  std::vector<std::string> args(const std::vector<std::string>& more) const {
    std::vector<std::string> all = {"--base", base, "--from", from, "--output", output};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }
  // Parses the patch just written and returns its records; EXPECT_TRUE is used because a gtest
  // ASSERT cannot appear in a function that returns a value.
  std::vector<payload::RecordEntry> records() const {
    payload::PayloadListing listing;
    std::string error;
    EXPECT_TRUE(payload::listPayload(readFile(output), &listing, &error)) << error;
    return listing.records;
  }
};

// A linear search by stored name, which uses backslashes (e.g. "data\\maps\\new.map"); returns
// nullptr when no record has the name, so callers check before dereferencing.
const payload::RecordEntry* recordOf(const std::vector<payload::RecordEntry>& records, const std::string& name) {
  for (const payload::RecordEntry& record : records) {
    if (record.storedName == name) return &record;
  }
  return nullptr;
}

TEST(MkpatchOldTest, EachOldVersionThatDiffersGetsAForm) {
  const Versions& v = versions();
  // The empty vector is used only by its address: a case that lists &missing gets an --old folder
  // without game.exe, so its content is never compared.
  const Bytes missing;  // a file the folder lacks
  // Programs from their own seeds, unrelated to next, so changes from either are larger than next
  // packed whole.
  const Bytes unrelated[2] = {syntheticProgram(7, 200 << 10), syntheticProgram(8, 200 << 10)};
  // One row per case: the game.exe in each --old folder in order, and the bases the forms must
  // have in that order; a version listed twice gives one form, and a folder already holding next
  // gives none.
  const struct {
    const char* name;
    std::vector<const Bytes*> olds;   // game.exe in each --old folder; &missing: not there
    std::vector<const Bytes*> bases;  // the delta forms' bases; empty: a file record
    bool leftOut;
    std::string said;  // on game.exe's line
  } kCases[] = {
      {"one older version", {&v.v1}, {&v.v1}, false, "  changes from 1 older version\n"},
      {"two older versions", {&v.v1, &v.v2}, {&v.v1, &v.v2}, false, "  changes from 2 older versions\n"},
      {"two folders of one version", {&v.v1, &v.v2, &v.v1}, {&v.v1, &v.v2}, false, "  changes from 2 older versions\n"},
      {"a folder with the new file already", {&v.next, &v.v2}, {&v.v2}, false, "  changes from 1 older version\n"},
      {"missing from one folder", {&v.v1, &missing}, {}, false, "  whole: not in every --old folder\n"},
      {"changes larger than the whole file",
       {&unrelated[0], &unrelated[1]},
       {},
       false,
       "  whole: smaller than its changes\n"},
      {"the new file in every folder", {&v.next, &v.next}, {}, true, " unchanged in every --old folder: left out\n"},
  };
  // Each case gets a fresh author, so no folder or patch carries over between cases.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Author author;
    // The new game.exe is always next, so every delta form rebuilds the same file.
    writeFile(author.from + "/game.exe", v.next);
    std::vector<std::string> more;
    for (std::size_t i = 0; i < c.olds.size(); ++i) {
      // The folder is made even for &missing so that --old names a folder that exists but lacks
      // game.exe.
      std::filesystem::create_directories(author.old(static_cast<int>(i)));
      if (c.olds[i] != &missing) writeFile(author.old(static_cast<int>(i)) + "/game.exe", *c.olds[i]);
      more.insert(more.end(), {"--old", author.old(static_cast<int>(i))});
    }
    const MkpatchRun run = runMkpatch(author.args(more));
    // A clean run prints nothing on stderr.
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_EQ("", run.err);
    const std::vector<payload::RecordEntry> records = author.records();
    // Position 0 means the report begins with game.exe's own line; the trailing space keeps a
    // longer name from matching.
    EXPECT_EQ(0u, run.out.find("game.exe ")) << run.out;
    // The reason in `said` comes on that line, e.g. "changes from 2 older versions" for two
    // folders of one version and one of another.
    EXPECT_NE(std::string::npos, run.out.find(c.said)) << run.out;
    if (c.leftOut) {
      // Left out means no record at all, not an empty one.
      EXPECT_TRUE(records.empty());
      continue;
    }
    // Any record kept is game.exe's, the only file in --from.
    ASSERT_EQ(1u, records.size());
    const payload::RecordEntry& record = records[0];
    // An empty `bases` stands for a whole-file record, whose forms are not looked at.
    if (c.bases.empty()) {
      EXPECT_EQ(payload::kRecordFile, record.type);
      continue;
    }
    ASSERT_EQ(payload::kRecordDelta, record.type);
    // The record names the file it rebuilds by next's hash, whichever base matches.
    EXPECT_EQ(hashOf(v.next), record.newHash);
    // Forms follow the order of `bases`, which is the order of first appearance among the --old
    // folders, skipping repeats and copies of next.
    ASSERT_EQ(c.bases.size(), record.forms.size());
    std::string listed;
    for (std::size_t i = 0; i < c.bases.size(); ++i) {
      // Every form is a delta; none carries the whole file.
      EXPECT_EQ(payload::kFormDelta, record.forms[i].kind);
      EXPECT_EQ(c.bases[i]->size(), record.forms[i].baseLength);
      EXPECT_EQ(hashOf(*c.bases[i]), record.forms[i].baseHash);
      // A few hundred bytes of changes carry 200 KiB.
      EXPECT_LT(record.forms[i].storedLength, 4096u);
      // Rebuilds the row --list prints for a form: ten blank columns where the size goes, the
      // stored length right-aligned in the packed column, then the base's length and its 16-digit
      // hash.
      char line[128];
      std::snprintf(line, sizeof line, "%10s %10u    delta from %u bytes, hash %016llx\n", "",
                    record.forms[i].storedLength, record.forms[i].baseLength,
                    static_cast<unsigned long long>(record.forms[i].baseHash));
      listed += line;
    }
    const MkpatchRun list = runMkpatch({"--list", author.output});
    EXPECT_EQ(0, list.status) << list.err;
    // The form rows must follow the "  game.exe" line directly and in the same order.
    EXPECT_NE(std::string::npos, list.out.find("  game.exe\n" + listed)) << list.out;
  }
}

// A record holds at most payload::kLargestFormCount forms: a file with more
// older versions than that goes whole.
TEST(MkpatchOldTest, AsManyFormsAsARecordHolds) {
  // 70 << 10 is 71680 bytes, just above 64 KiB, so game.exe is not carried whole for its size and
  // only the form count decides.
  const Bytes program = syntheticProgram(5, 70 << 10);
  const Bytes next = nextVersion(program, 99);
  // The limit itself must still give a delta record, and one more version must turn the file
  // whole.
  for (std::uint32_t count : {payload::kLargestFormCount, payload::kLargestFormCount + 1}) {
    SCOPED_TRACE(count);
    Author author;
    writeFile(author.from + "/game.exe", next);
    std::vector<std::string> more;
    for (std::uint32_t i = 0; i < count; ++i) {
      // Each older version uses its own seed i, so every folder holds a different version and none
      // repeats another.
      writeFile(author.old(static_cast<int>(i)) + "/game.exe", nextVersion(program, i));
      more.insert(more.end(), {"--old", author.old(static_cast<int>(i))});
    }
    const MkpatchRun run = runMkpatch(author.args(more));
    ASSERT_EQ(0, run.status) << run.err;
    const std::vector<payload::RecordEntry> records = author.records();
    ASSERT_EQ(1u, records.size());
    if (count == payload::kLargestFormCount) {
      EXPECT_EQ(payload::kRecordDelta, records[0].type);
      EXPECT_EQ(count, records[0].forms.size());
    } else {
      EXPECT_EQ(payload::kRecordFile, records[0].type);
      EXPECT_NE(std::string::npos, run.out.find("  whole: more older versions than a record takes\n")) << run.out;
    }
  }
}

// Files other than a program that changed: each is carried whole for its
// own reason, and a new file in a new folder draws the warning that the
// patch creates no folders.
TEST(MkpatchOldTest, WhatGoesWholeAndWhatIsLeftOut) {
  const Versions& v = versions();
  Author author;
  // Both older installs share this config, and it differs from the new one, so driverconfig.txt
  // changes in both.
  const Bytes config = bytesOf("width = 640\nheight = 480\n");
  // game.exe changes per version, same.dll equals every old copy, forced.dll is named with
  // --whole, added.dll is absent from old2, driverconfig.txt is under 64 KiB, and new.map exists
  // in no old folder.
  const std::map<std::string, Bytes> newFiles = {
      {"game.exe", v.next},
      {"same.dll", v.v1},
      {"forced.dll", v.next},
      {"added.dll", v.next},
      {"data/ui/driverconfig.txt", bytesOf("width = 1024\nheight = 768\n")},
      {"data/maps/new.map", bytesOf("a new map")},
  };
  for (const auto& [name, content] : newFiles) writeFile(author.from + "/" + name, content);
  // Two old folders, old1 and old2, matching the --old arguments below.
  for (int version : {1, 2}) {
    const std::string old = author.old(version);
    writeFile(old + "/game.exe", version == 1 ? v.v1 : v.v2);
    writeFile(old + "/same.dll", v.v1);
    writeFile(old + "/forced.dll", v.v1);
    // added.dll only in version 1, so it is not in every --old folder.
    if (version == 1) writeFile(old + "/added.dll", v.v1);
    writeFile(old + "/data/ui/driverconfig.txt", config);
  }
  // forced.dll is named by its path relative to --from.
  const MkpatchRun run =
      runMkpatch(author.args({"--old", author.old(1), "--old", author.old(2), "--whole", "forced.dll"}));
  ASSERT_EQ(0, run.status) << run.err;
  // The warning is the whole of stderr: data/ui exists in the old folders but data/maps does not,
  // so only new.map's folder draws it.
  EXPECT_EQ(
      "mkpatch: warning: no --old folder has the folder data/maps of data/maps/new.map, and the patch creates no "
      "folders\n",
      run.err);
  const std::vector<payload::RecordEntry> records = author.records();
  std::vector<std::string> names;
  for (const payload::RecordEntry& record : records) names.push_back(record.storedName);
  EXPECT_EQ((std::vector<std::string>{"added.dll", "data\\maps\\new.map", "data\\ui\\driverconfig.txt", "forced.dll",
                                      "game.exe"}),
            names);
  for (const char* name : {"added.dll", "data\\maps\\new.map", "data\\ui\\driverconfig.txt", "forced.dll"}) {
    SCOPED_TRACE(name);
    ASSERT_NE(nullptr, recordOf(records, name));
    EXPECT_EQ(payload::kRecordFile, recordOf(records, name)->type);
  }
  EXPECT_EQ(payload::kRecordDelta, recordOf(records, "game.exe")->type);
  // Each reason must appear somewhere in the report; the last one is the summary, counting
  // same.dll as left out.
  for (const char* line : {"same.dll                                 unchanged in every --old folder: left out",
                           "whole: not in every --old folder", "whole: named with --whole",
                           "whole: shorter than 64 KiB", "changes from 2 older versions", "; 1 unchanged left out"}) {
    EXPECT_NE(std::string::npos, run.out.find(line)) << line << "\n" << run.out;
  }
  // Whole files are packed as without --old.
  std::vector<payload::PayloadFile> files;
  std::string error;
  const Bytes image = readFile(author.output);
  for (const payload::RecordEntry& record : records) {
    // Only whole records hold a packed stream of the file itself; the delta record is skipped.
    if (record.type != payload::kRecordFile) continue;
    Bytes content;
    ASSERT_TRUE(payload::unpackRecord(image, record, &content, &error)) << error;
    std::string generic = record.storedName;
    // Turns the stored name back to '/' separators to look it up in newFiles.
    for (char& ch : generic) ch = ch == '\\' ? '/' : ch;
    // Packing the content again in optimal mode, the mode used without --fast, must give the same
    // length the record stores.
    const Bytes packed = codec::packStream(content.data(), content.size(), codec::PackMode::kOptimal);
    EXPECT_EQ(newFiles.at(generic), content);
    EXPECT_EQ(packed.size(), record.packedLength);
  }
}

// Without --old, a patch is what the builder has always made: the base, the
// marker, each file packed whole in byte order of the names, the end record
// and the trailer.
TEST(MkpatchOldTest, WithoutOldThePatchIsAsBefore) {
  const Versions& v = versions();
  // Both modes, since each packs differently and each must match byte for byte.
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "--fast" : "smallest parse");
    Author author;
    const std::map<std::string, Bytes> newFiles = {
        {"game.exe", v.next}, {"data/s/fpan.s", bytesOf("script")}, {"Readme.txt", bytesOf("read me")}};
    // A file in a subfolder and one starting with a capital, so the byte order of names is
    // exercised.
    for (const auto& [name, content] : newFiles) writeFile(author.from + "/" + name, content);
    const MkpatchRun run =
        runMkpatch(author.args(fast ? std::vector<std::string>{"--fast"} : std::vector<std::string>{}));
    ASSERT_EQ(0, run.status) << run.err;
    // The expected image is built here with the payload writer, and the output must equal it in
    // full.
    Bytes expected = fakePatchBase();
    // The trailer is given the offset where the marker begins, which is the base's length.
    const std::size_t markerOffset = expected.size();
    const Bytes marker = payload::payloadMarker();
    expected.insert(expected.end(), marker.begin(), marker.end());
    // Byte order puts "Readme.txt" first: 'R' is 0x52, below 'd' at 0x64 and 'g' at 0x67.
    for (const char* name : {"Readme.txt", "data/s/fpan.s", "game.exe"}) {
      const Bytes& content = newFiles.at(name);
      std::string stored = name;
      // Stored names use backslashes, e.g. "data\\s\\fpan.s".
      for (char& ch : stored) ch = ch == '/' ? '\\' : ch;
      payload::appendFileRecord(
          expected, stored,
          codec::packStream(content.data(), content.size(), fast ? codec::PackMode::kFast : codec::PackMode::kOptimal),
          static_cast<std::uint32_t>(content.size()));
    }
    // The end record, then the trailer pointing back at the marker.
    payload::appendEndRecord(expected);
    payload::appendTrailer(expected, markerOffset);
    // Comparing with == inside EXPECT_TRUE reports only a mismatch, not both images of some 200
    // KiB.
    EXPECT_TRUE(readFile(author.output) == expected);
  }
}

// A delta record that carries the whole file too, as the format allows:
// --list shows its form, and --check rebuilds the file from it, over any
// older file or none.
TEST(MkpatchOldTest, ADeltaRecordsWholeFormIsCheckedWithoutOld) {
  const Bytes& content = versions().next;
  const Bytes packed = codec::packStream(content.data(), content.size(), codec::PackMode::kFast);
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "whole");
    TempDir dir;
    Bytes image = fakePatchBase();
    const Bytes marker = payload::payloadMarker();
    image.insert(image.end(), marker.begin(), marker.end());
    // One form of kind kFormWhole, with base length and hash 0: it needs no older file. The
    // returned entry gives packedOffset, where the form's stream starts in the image.
    const payload::RecordEntry entry =
        payload::appendDeltaRecord(image, "game.exe", static_cast<std::uint32_t>(content.size()), hashOf(content),
                                   {{payload::kFormWhole, 0, 0, packed}});
    payload::appendEndRecord(image);
    // Without a trailer, only the rebuild finds the damage.
    if (damaged) image[entry.packedOffset + packed.size() / 2] ^= 0x55;
    writeFile(dir.file("patch.exe"), image);
    // v1 is no base of this record; with --old the whole form must still be used and the older
    // file ignored.
    writeFile(dir.file("old/game.exe"), versions().v1);
    // The same patch is checked alone and with an unrelated older folder.
    for (bool withOld : {false, true}) {
      SCOPED_TRACE(withOld ? "--old" : "alone");
      std::vector<std::string> args = {"--check", dir.file("patch.exe")};
      if (withOld) args.insert(args.end(), {"--old", dir.file("old")});
      const MkpatchRun run = runMkpatch(args);
      char line[128];
      // The row for the file: its size and packed length, then one row for the whole form, with
      // ten blank columns where the size goes.
      std::snprintf(line, sizeof line, "%10zu %10zu  game.exe\n%10s %10zu    whole\n", content.size(), packed.size(),
                    "", packed.size());
      EXPECT_NE(std::string::npos, run.out.find(line)) << run.out;
      // Damage must fail --check with status 1 whether or not an --old folder is given.
      EXPECT_EQ(damaged ? 1 : 0, run.status) << run.err;
      if (damaged) {
        EXPECT_NE(std::string::npos, run.err.find("game.exe")) << run.err;
      } else {
        // Only a clean check prints the closing line.
        EXPECT_NE(std::string::npos, run.out.find("\nevery file unpacks to its size\n")) << run.out;
      }
    }
  }
}

// A patch made against two older versions, and the installs of each.
struct TwoVersions {
  Author author;
  std::map<std::string, Bytes> newFiles;
  std::map<std::string, Bytes> installs[2];
  TwoVersions() {
    const Versions& v = versions();
    // game.exe differs in each version, same.dll is unchanged everywhere, and the two small text
    // files change in both installs.
    newFiles = {{"game.exe", v.next},
                {"same.dll", v.v1},
                {"data/ui/driverconfig.txt", bytesOf("width = 1024\n")},
                {"data/s/fpan.s", bytesOf("-- new script\n")}};
    // saves/slot1.sav belongs to no patch file; the install checks require it to stay as it was.
    installs[0] = {{"game.exe", v.v1},
                   {"same.dll", v.v1},
                   {"data/ui/driverconfig.txt", bytesOf("width = 640\n")},
                   {"data/s/fpan.s", bytesOf("-- old script\n")},
                   {"saves/slot1.sav", bytesOf("the player's")}};
    // The second install differs from the first only in game.exe, at v2.
    installs[1] = installs[0];
    installs[1]["game.exe"] = v.v2;
    for (const auto& [name, content] : newFiles) writeFile(author.from + "/" + name, content);
    for (int i = 0; i < 2; ++i) {
      for (const auto& [name, content] : installs[i]) writeFile(author.old(i) + "/" + name, content);
    }
  }
  // Both old folders, in order: old0 holds version 1, old1 version 2.
  MkpatchRun make() { return runMkpatch(author.args({"--old", author.old(0), "--old", author.old(1)})); }
};

TEST(MkpatchOldTest, CheckAgainstAnOlderInstall) {
  TwoVersions t;
  ASSERT_EQ(0, t.make().status);
  // Without --old the delta record has no base to rebuild from, so --check can confirm only the
  // whole files and still succeeds.
  const MkpatchRun alone = runMkpatch({"--check", t.author.output});
  EXPECT_EQ(0, alone.status) << alone.err;
  // The summary counts game.exe as not rebuilt, without failing the check.
  EXPECT_NE(std::string::npos, alone.out.find("game.exe: carried as changes only, --old checks it\n"
                                              "every file unpacks to its size but 1 carried as changes only\n"))
      << alone.out;
  for (int i = 0; i < 2; ++i) {
    // Against either install alone, every delta record rebuilds.
    const MkpatchRun run = runMkpatch({"--check", t.author.output, "--old", t.author.old(i)});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_NE(std::string::npos, run.out.find("every file carried as changes rebuilds from " + t.author.old(i) +
                                              "\nevery file unpacks to its size\n"))
        << run.out;
  }
  const struct {
    const char* name;
    bool remove;
    std::string message;
  } kCases[] = {
      {"a changed byte", false, "is none of the versions this patch updates"},
      {"missing", true, "is missing, and the patch carries only changes to it"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir other;
    // A copy of the first install in which game.exe is then damaged or removed.
    for (const auto& [name, content] : t.installs[0]) writeFile(other.file(name), content);
    if (c.remove) {
      std::filesystem::remove(other.file("game.exe"));
    } else {
      Bytes game = t.installs[0]["game.exe"];
      // One bit at offset 1000 makes the file none of the bases, so no form matches.
      game[1000] ^= 1;
      writeFile(other.file("game.exe"), game);
    }
    // Every folder is checked, and every bad file reported.
    const MkpatchRun run = runMkpatch(
        {"--check", t.author.output, "--old", t.author.old(0), "--old", other.path(), "--old", t.author.old(1)});
    EXPECT_EQ(1, run.status);
    // Exactly one error line, naming the bad file in the middle folder.
    EXPECT_EQ("mkpatch: " + t.author.output + ": " + other.file("game.exe") + " " + c.message + "\n", run.err);
    // The folder after the bad one is still checked.
    EXPECT_NE(std::string::npos, run.out.find("every file carried as changes rebuilds from " + t.author.old(1) + "\n"))
        << run.out;
    // The closing line is absent because a folder failed.
    EXPECT_EQ(std::string::npos, run.out.find("every file unpacks to its size")) << run.out;
  }
}

// The patch installs over either older version, byte for byte; a second run
// finds everything installed and changes nothing, its backups included.
TEST(MkpatchOldTest, InstallsOverEitherVersion) {
  TwoVersions t;
  // One patch, installed over a fresh copy of each version.
  const MkpatchRun made = t.make();
  ASSERT_EQ(0, made.status) << made.err;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("version " + std::to_string(i + 1));
    TempDir install;
    for (const auto& [name, content] : t.installs[i]) writeFile(install.file(name), content);
    // runPatchOnHost runs the built patch program over the folder and records its message boxes
    // and traces.
    const RunResult first = runPatchOnHost(install.path(), t.author.output);
    EXPECT_EQ((std::vector<std::string>{kConfirm, kApplied}), first.boxTexts);
    // What the folder must hold: each file the patch changes, with its old content kept beside it
    // as name.bak; unchanged files like same.dll get no backup, and other files, such as the save,
    // stay.
    std::map<std::string, Bytes> expected = t.installs[i];
    for (const auto& [name, content] : t.newFiles) {
      // Every new file's name is in each install, so operator[] here finds an entry and never adds
      // one.
      if (content != t.installs[i][name]) expected[name + ".bak"] = t.installs[i][name];
      expected[name] = content;
    }
    const std::map<std::string, Bytes> after = readTree(install.path());
    // Compares every file in the tree, the .bak files and the save included.
    EXPECT_TRUE(expected == after);
    // The second run shows the same two boxes, and the tree, backups included, must match the
    // first run's result.
    const RunResult second = runPatchOnHost(install.path(), t.author.output);
    EXPECT_EQ((std::vector<std::string>{kConfirm, kApplied}), second.boxTexts);
    EXPECT_TRUE(after == readTree(install.path()));
  }
}

// An install whose program is neither version: the patch fails before it
// changes any file, and its trace names the file.
TEST(MkpatchOldTest, AnUnknownVersionChangesNothing) {
  TwoVersions t;
  ASSERT_EQ(0, t.make().status);
  TempDir install;
  for (const auto& [name, content] : t.installs[1]) writeFile(install.file(name), content);
  // Starts from version 2's game.exe.
  Bytes game = t.installs[1]["game.exe"];
  // Flipping the top bit of the last byte makes the file match neither version's hash.
  game[game.size() - 1] ^= 0x80;
  writeFile(install.file("game.exe"), game);
  // A snapshot of every file, so any write, rename or backup the failed run made would show.
  const std::map<std::string, Bytes> before = readTree(install.path());
  const RunResult run = runPatchOnHost(install.path(), t.author.output);
  // The confirmation shows, then the failure text.
  EXPECT_EQ((std::vector<std::string>{kConfirm, kFailed}), run.boxTexts);
  EXPECT_TRUE(before == readTree(install.path()));
  // The install path joined with a backslash, as the patch program writes paths.
  const std::string line = "file to patch is not a version this patch updates: " + install.path() + "\\game.exe\n";
  EXPECT_NE(run.traces.end(), std::find(run.traces.begin(), run.traces.end(), line))
      << ::testing::PrintToString(run.traces);
}

}  // namespace
