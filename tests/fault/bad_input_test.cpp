// One table of hand-made bad inputs, each run through the whole patch: a
// payload cut short at every field, records of bad types, oversized lengths,
// corrupt streams, bad names, registry values too long or
// unterminated, savegames cut at every block boundary and inside every field,
// and malformed savegame blocks. Each row names the line the run must trace
// and the report it must end with; for every row nothing is lost:
//  - every game file is its original, or its whole new content with the
//    original in its backup;
//  - a savegame is either as it was, or (only in a run that reports success
//    or a savegame failure) migrated with the original in its backup;
//  - a run that fails in the payload stage touches no savegame;
//  - a savegame that is refused does not stop the next one from migrating,
//    except for an op-block too large, which ends the stage at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/run_patch.h"
#include "payload/payload_writer.h"
#include "platform/host_platform.h"
#include "platform/platform.h"
#include "resources/texts.h"
#include "tests/support/savegame_builder.h"
#include "tests/support/test_support.h"

namespace {

using namespace savegame_builder;
using testing_support::TempDir;

const Bytes kOldExe = testing_support::bytesOf("MZ old program");
const Bytes kNewExe = testing_support::bytesOf("MZ new program, longer");
const Bytes kOldScript = testing_support::bytesOf("old script");
const Bytes kNewScript = testing_support::bytesOf("new script!");

// A whole file record with a stream of literals only.
Bytes fileRecord(const std::string& name, const Bytes& content) {
  Bytes out;
  payload::appendFileRecord(out, name, testing_support::literalStream(content),
                            static_cast<std::uint32_t>(content.size()));
  return out;
}

// A file record built field by field, for records that lie.
Bytes rawRecord(std::uint32_t type, std::uint32_t nameLength, const Bytes& name, std::uint32_t packedLength,
                const Bytes& packed, std::uint32_t unpackedLength) {
  Bytes out;
  put32(out, type);
  put32(out, nameLength);
  append(out, name);
  put32(out, packedLength);
  append(out, packed);
  put32(out, unpackedLength);
  return out;
}

Bytes nameBytes(const std::string& name) {
  Bytes out(name.begin(), name.end());
  out.push_back(0);
  return out;
}

const Bytes kMarker = payload::payloadMarker();
const Bytes kEnd = hex("00 00 00 00");
const Bytes kGoodExeRecord = fileRecord("Quorrin.exe", kNewExe);

// The payload with a good record first, then `rest`.
Bytes payloadWith(const Bytes& rest) { return join({kMarker, kGoodExeRecord, rest}); }

// A record for data\s\fpan.s whose stream is `stream` and that claims
// `unpackedLength` bytes.
Bytes scriptRecordWithStream(const Bytes& stream, std::uint32_t unpackedLength) {
  Bytes out;
  payload::appendFileRecord(out, "data\\s\\fpan.s", stream, unpackedLength);
  return out;
}

Bytes stream(std::initializer_list<std::pair<std::uint32_t, int>> fields) {
  testing_support::BitWriter writer;
  for (const auto& field : fields) writer.put(field.first, field.second);
  return writer.bytes();
}

// A savegame with every kind of block, as its fields, in file order: the
// table cuts it before and inside each one.
struct Field {
  std::string name;
  Bytes bytes;
  bool startsBlock;
};

std::vector<Field> savegameFields() {
  Bytes timer = timerData({19236, 36600});
  Bytes opscript = opscriptData({"fpan.s", 19236, "main", {1, 36591}, true, 0x00010000, {}});
  Bytes imap = opimapData("map", jump(36600));
  auto header = [](unsigned char tag, std::size_t length) {
    Bytes out{tag};
    put32(out, static_cast<std::uint32_t>(length));
    return out;
  };
  return {
      {"timer block tag and length", header('s', timer.size()), true},
      {"timer entry count", Bytes(timer.begin(), timer.begin() + 2), false},
      {"timer entries", Bytes(timer.begin() + 2, timer.end()), false},
      {"other block tag and length", header('x', 6), true},
      {"other block body", testing_support::bytesOf("player"), false},
      {"opscript tag and length", header('h', 1 + opscript.size()), true},
      {"opscript subtype", {'5'}, false},
      {"opscript name", Bytes(opscript.begin(), opscript.begin() + 7), false},
      {"opscript position", Bytes(opscript.begin() + 7, opscript.begin() + 11), false},
      {"opscript second string", Bytes(opscript.begin() + 11, opscript.begin() + 16), false},
      {"opscript nine bytes", Bytes(opscript.begin() + 16, opscript.begin() + 25), false},
      {"opscript label count", Bytes(opscript.begin() + 25, opscript.begin() + 29), false},
      {"opscript labels", Bytes(opscript.begin() + 29, opscript.begin() + 37), false},
      {"opscript version", Bytes(opscript.begin() + 37, opscript.end()), false},
      {"opimap tag and length", header('h', 1 + imap.size()), true},
      {"opimap subtype", {'3'}, false},
      {"opimap stored size", Bytes(imap.begin(), imap.begin() + 4), false},
      {"opimap string and 2 bytes", Bytes(imap.begin() + 4, imap.begin() + 10), false},
      {"opimap bytecode", Bytes(imap.begin() + 10, imap.end()), false},
      {"opchatprompt tag and length", header('h', 1 + 5 + 5), true},
      {"opchatprompt subtype", {'6'}, false},
      {"opchatprompt string", nameBytes("chat"), false},
      {"opchatprompt bytecode", jump(214279), false},
  };
}

const Bytes kGoodSavegame =
    join({timerBlock({36591}), opscriptBlock({"fpan.s", 20000, "main", {19236}, true, 0x00010000, {}}),
          opBlock('4', opfpanData("fpan", jump(260253), 0x62))});

struct BadInput {
  std::string name;
  Bytes patchTail;          // behind the program's image
  Bytes savegame;           // savegame.000; savegame.001 is always a good one
  std::string trace;        // a line the run must trace; empty: none of a failure
  const char* report;       // the text of the report box; nullptr: only the not-installed box
  bool stageStops = false;  // the savegame stage ends at savegame.000
  bool registryGiven = false;
  Bytes registryValue;  // the raw default value, when given
};

constexpr const char* kPatchFailed = QUORRIN_TEXT_PATCH_FAILED;
constexpr const char* kSavegamesFailed = QUORRIN_TEXT_SAVEGAMES_FAILED;
constexpr const char* kApplied = QUORRIN_TEXT_PATCH_APPLIED;
const std::string kCutShort = "patch file is damaged\n";
const std::string kBadName = "bad file name in patch file\n";
const std::string kCorrupt = "couldn't decompressed patch file\n";
const Bytes kGoodPayload = join({kMarker, kGoodExeRecord, kEnd});

std::string malformed(const char* what) { return std::string("  malformed savegame: ") + what + "\n"; }

BadInput row(std::string name, Bytes patchTail, Bytes savegame, std::string trace, const char* report) {
  BadInput out;
  out.name = std::move(name);
  out.patchTail = std::move(patchTail);
  out.savegame = std::move(savegame);
  out.trace = std::move(trace);
  out.report = report;
  return out;
}

std::vector<BadInput> badInputs(const std::string& installDir) {
  std::vector<BadInput> rows;
  auto payloadRow = [&](std::string name, Bytes tail, std::string trace, const char* report = kPatchFailed) {
    rows.push_back(row(std::move(name), std::move(tail), kGoodSavegame, std::move(trace), report));
  };
  auto savegameRow = [&](std::string name, Bytes savegame, std::string trace, const char* report = kSavegamesFailed) {
    rows.push_back(row(std::move(name), kGoodPayload, std::move(savegame), std::move(trace), report));
  };
  auto stopRow = [&](std::string name, Bytes savegame) {
    rows.push_back(
        row(std::move(name), kGoodPayload, std::move(savegame), "** opblock > 800k!! wtf!! **\n", kSavegamesFailed));
    rows.back().stageStops = true;
  };
  auto registryRow = [&](std::string name, Bytes value, const char* report) {
    rows.push_back(row(std::move(name), kGoodPayload, kGoodSavegame, "", report));
    rows.back().registryGiven = true;
    rows.back().registryValue = std::move(value);
  };

  // The payload cut short before and inside each field of its second record.
  const Bytes script = fileRecord("data\\s\\fpan.s", kNewScript);
  const std::size_t packedLength = script.size() - 34;
  const struct {
    const char* where;
    std::size_t length;
  } kCuts[] = {
      {"inside the type", 2},
      {"after the type", 4},
      {"inside the name length", 6},
      {"after the name length", 8},
      {"inside the name", 15},
      {"after the name", 22},
      {"inside the packed length", 24},
      {"after the packed length", 26},
      {"inside the packed bytes", 26 + packedLength / 2},
      {"after the packed bytes", 26 + packedLength},
      {"inside the unpacked length", 28 + packedLength},
  };
  for (const auto& cut : kCuts) {
    payloadRow(std::string("payload cut ") + cut.where, payloadWith(Bytes(script.begin(), script.begin() + cut.length)),
               kCutShort);
  }
  payloadRow("payload ends between records", payloadWith({}), "", kApplied);
  payloadRow("payload ends after a whole record", payloadWith(script), "", kApplied);
  payloadRow("payload ends inside the marker", Bytes(kMarker.begin(), kMarker.begin() + 4),
             "no files found in patch!\n");
  payloadRow("no marker at all", {}, "no files found in patch!\n");

  // Record types.
  payloadRow("record type 3", payloadWith(hex("03 00 00 00")), "unknown stuff in patch file\n");
  payloadRow("record type 256", payloadWith(hex("00 01 00 00")), "unknown stuff in patch file\n");
  payloadRow("record type 0xFFFFFFFF", payloadWith(hex("FF FF FF FF")), "unknown stuff in patch file\n");

  // Oversized and lying lengths.
  const Bytes scriptName = nameBytes("data\\s\\fpan.s");
  const Bytes scriptStream = testing_support::literalStream(kNewScript);
  const std::uint32_t scriptLength = static_cast<std::uint32_t>(kNewScript.size());
  const std::uint32_t streamLength = static_cast<std::uint32_t>(scriptStream.size());
  payloadRow("name length 0xFFFFFFFF",
             payloadWith(rawRecord(1, 0xFFFFFFFF, scriptName, streamLength, scriptStream, scriptLength)), kCutShort);
  payloadRow("name length 0", payloadWith(rawRecord(1, 0, {}, streamLength, scriptStream, scriptLength)), kBadName);
  payloadRow("name length 1 past the zero",
             payloadWith(rawRecord(1, 15, join({scriptName, {'x'}}), streamLength, scriptStream, scriptLength)),
             kBadName);
  payloadRow("packed length 0xFFFFFFFF",
             payloadWith(rawRecord(1, 14, scriptName, 0xFFFFFFFF, scriptStream, scriptLength)), kCutShort);
  payloadRow("packed length one past the file",
             payloadWith(join({rawRecord(1, 14, scriptName, streamLength + 5, scriptStream, scriptLength)})),
             kCutShort);
  payloadRow("unpacked length 0xFFFFFFFF",
             payloadWith(join({rawRecord(1, 14, scriptName, streamLength, scriptStream, 0xFFFFFFFF), kEnd})), kCorrupt);
  payloadRow("unpacked length one more",
             payloadWith(join({scriptRecordWithStream(scriptStream, scriptLength + 1), kEnd})), kCorrupt);
  payloadRow("unpacked length one less",
             payloadWith(join({scriptRecordWithStream(scriptStream, scriptLength - 1), kEnd})), kCorrupt);

  // Corrupt streams: each kind of fault inside a stream is the decoder's own
  // tests'; here, one that fails at its first symbol, one that fills the area
  // its record claims and runs past it, and a record with no packed bytes.
  const struct {
    const char* name;
    Bytes stream;
  } kStreams[] = {
      {"symbol 287", stream({{199, 8}})},
      {"match past the end of the area", stream({{48 + 'a', 8}, {285 - 280 + 192, 8}, {0, 5}, {0, 7}})},
      {"empty stream", {}},
  };
  for (const auto& bad : kStreams) {
    payloadRow(std::string("corrupt stream: ") + bad.name,
               payloadWith(join({scriptRecordWithStream(bad.stream, 4), kEnd})), kCorrupt);
  }

  // Names that would reach outside the install directory, or none.
  for (const char* name :
       {"..\\outside.txt", "data\\..\\..\\outside.txt", "\\outside.txt", "C:\\outside.txt", "/outside.txt"}) {
    payloadRow(std::string("name ") + name, payloadWith(join({fileRecord(name, kNewScript), kEnd})), kBadName);
  }
  payloadRow("empty name", payloadWith(rawRecord(1, 1, {0}, streamLength, scriptStream, scriptLength)), kBadName);
  payloadRow("name without its zero byte",
             payloadWith(rawRecord(1, 13, Bytes(scriptName.begin(), scriptName.end() - 1), streamLength, scriptStream,
                                   scriptLength)),
             kBadName);
  payloadRow("name with a zero inside",
             payloadWith(rawRecord(1, 14, hex("64 00 74 61 5C 73 5C 66 70 61 6E 2E 73 00"), streamLength, scriptStream,
                                   scriptLength)),
             kBadName);
  payloadRow("name in a folder that is not there", payloadWith(join({fileRecord("nofolder\\x.txt", kNewScript), kEnd})),
             "couldn't open file to patch for write\n");
  payloadRow("name longer than a path", payloadWith(join({fileRecord(std::string(300, 'n'), kNewScript), kEnd})),
             kBadName);

  // The registry value.
  Bytes dir(installDir.begin(), installDir.end());
  registryRow("registry value over 260 bytes", Bytes(300, 'a'), nullptr);
  registryRow("registry value of 260 bytes without a zero", Bytes(260, 'a'), nullptr);
  registryRow("registry value of 259 characters and its zero", join({Bytes(259, 'a'), {0}}), nullptr);
  registryRow("registry value empty", {0}, nullptr);
  registryRow("registry value without any byte", {}, nullptr);
  registryRow("registry value without its zero", dir, kApplied);
  registryRow("registry value with bytes after its zero", join({dir, {0}, testing_support::bytesOf("junk")}), kApplied);

  // Savegames cut before and inside each field.
  const std::vector<Field> fields = savegameFields();
  Bytes whole;
  for (const Field& field : fields) {
    if (field.startsBlock) {
      savegameRow("savegame cut before the " + field.name, whole, "", kApplied);
    }
    // A cut after a field that does not end its block is a cut inside the
    // next field of the block, and is made there.
    for (std::size_t inside = 1; inside < field.bytes.size(); inside += (field.bytes.size() + 2) / 3) {
      Bytes cut = join({whole, Bytes(field.bytes.begin(), field.bytes.begin() + inside)});
      savegameRow("savegame cut inside the " + field.name + " at " + std::to_string(inside), cut,
                  malformed("file ends inside a block"));
    }
    whole = join({whole, field.bytes});
  }
  savegameRow("savegame whole", whole, "", kApplied);

  // Malformed blocks.
  const Bytes opscript100 = opscriptBlock({"fpan.s", 19236, "main", {1}, true, 0x00010000, {}});
  savegameRow("opscript name without its zero byte", opBlock('5', testing_support::bytesOf("fpan.s")),
              malformed("opscript name without its zero byte"));
  savegameRow("opscript second string without its zero byte",
              opBlock('5', join({nameBytes("fpan.s"), hex("01 00 00 00"), testing_support::bytesOf("main")})),
              malformed("opscript string without its zero byte"));
  savegameRow("opscript data ends before the label count",
              opBlock('5', join({nameBytes("fpan.s"), hex("01 00 00 00"), nameBytes("main"), hex("00 00")})),
              malformed("opscript data ends before the label count"));
  Bytes negative = opscriptData({"fpan.s", 1, "main", {}, false, 0, {}});
  append(negative, hex("FF FF FF FF 00 00 01 00"));
  savegameRow("opscript label count -1", opBlock('5', negative), malformed("negative label count"));
  Bytes tooMany = opscriptData({"fpan.s", 1, "main", {}, false, 0, {}});
  append(tooMany, hex("E8 03 00 00 00 00 01 00"));
  savegameRow("opscript label count 1000", opBlock('5', tooMany),
              malformed("labels or version outside the opscript data"));
  Bytes huge = opscriptData({"fpan.s", 1, "main", {}, false, 0, {}});
  append(huge, hex("FF FF FF 7F 00 00 01 00"));
  savegameRow("opscript label count 0x7FFFFFFF", opBlock('5', huge),
              malformed("labels or version outside the opscript data"));
  savegameRow("timer entries outside the timer block",
              join({block('s', join({hex("09 00"), Bytes(20, 0x40)})), opscript100}),
              malformed("timer entries outside the timer block"));
  savegameRow("timer block ends inside its entry count", join({block('s', hex("01")), opscript100}),
              malformed("timer block ends inside its entry count"));
  savegameRow("second timer block", join({timerBlock({1}), timerBlock({2}), opscript100}),
              malformed("second timer block"));
  savegameRow("timer block longer than its storage", join({hex("73 51 C3 00 00"), Bytes(100, 0)}),
              malformed("timer block longer than its storage"));
  savegameRow("bytecode string without its zero byte",
              join({opscript100, opBlock('6', testing_support::bytesOf("chat"))}),
              malformed("bytecode block string without its zero byte"));
  savegameRow("opimap stored size past its data",
              join({opscript100, opBlock('3', join({hex("FF 00 00 00"), nameBytes("map"), hex("C1 C2"), jump(1)}))}),
              malformed("bytecode runs past the block data"));
  savegameRow("block length past the end of the file",
              join({opscript100, hex("78 FF FF FF FF"), testing_support::bytesOf("abc")}),
              malformed("file ends inside a block"));
  stopRow("op-block of length 0", join({opscript100, hex("68 00 00 00 00")}));
  stopRow("op-block of length 800,002", join({opscript100, hex("68 42 35 0C 00 35")}));
  return rows;
}

TEST(BadInputTest, EveryBadInputEndsWithItsTraceAndReportAndLosesNothing) {
  TempDir names;
  int count = 0;
  for (const BadInput& row : badInputs(names.file("install"))) {
    SCOPED_TRACE(row.name);
    ++count;
    TempDir root;
    const std::string installDir = root.file("install");
    testing_support::writeFile(installDir + "/Quorrin.exe", kOldExe);
    testing_support::writeFile(installDir + "/data/s/fpan.s", kOldScript);
    testing_support::writeFile(installDir + "/savegame.000", row.savegame);
    testing_support::writeFile(installDir + "/savegame.001", kGoodSavegame);
    const std::string patch = root.file("patch.exe");
    testing_support::writeFile(patch, join({testing_support::fakeImage(), row.patchTail}));

    host::resetWorld();
    app::resetRunState();
    host::installGame(installDir);
    if (row.registryGiven) {
      Bytes value = row.registryValue;
      // A value that names the directory is the one made for this row.
      const std::string placeholder = names.file("install");
      auto at = std::search(value.begin(), value.end(), placeholder.begin(), placeholder.end());
      if (at != value.end()) {
        value.erase(at, at + static_cast<std::ptrdiff_t>(placeholder.size()));
        value.insert(at, installDir.begin(), installDir.end());
      }
      host::world().registryValue = value;
    }
    host::world().ownPath = patch;
    host::world().answers = {platform::kIdYes};
    EXPECT_EQ(0, app::runPatch(nullptr));
    const auto& traces = host::world().traces;
    const auto& boxes = host::world().boxes;

    if (row.report == nullptr) {
      ASSERT_EQ(2u, boxes.size());
      EXPECT_EQ(QUORRIN_TEXT_NOT_INSTALLED, boxes[1].text);
    } else {
      ASSERT_EQ(2u, boxes.size());
      EXPECT_EQ(row.report, boxes[1].text);
    }
    if (!row.trace.empty()) {
      EXPECT_NE(traces.end(), std::find(traces.begin(), traces.end(), row.trace)) << "no line " << row.trace;
    } else {
      // Nothing fails but the search's end, three missing savegames on.
      for (const std::string& line : traces) {
        EXPECT_EQ(std::string::npos, line.find("malformed")) << line;
        if (line != "  couldn't make backup (or savegame dne)\n") {
          EXPECT_EQ(std::string::npos, line.find("couldn't")) << line;
        }
      }
    }

    // Nothing lost.
    const Bytes exe = testing_support::readFile(installDir + "/Quorrin.exe");
    const Bytes script = testing_support::readFile(installDir + "/data/s/fpan.s");
    if (row.trace == kCutShort) {  // found before the first record
      EXPECT_EQ(kOldExe, exe);
      EXPECT_FALSE(testing_support::exists(installDir + "/Quorrin.exe.bak"));
    }
    EXPECT_TRUE(exe == kOldExe ||
                (exe == kNewExe && testing_support::readFile(installDir + "/Quorrin.exe.bak") == kOldExe));
    EXPECT_TRUE(script == kOldScript ||
                (script == kNewScript && testing_support::readFile(installDir + "/data/s/fpan.s.bak") == kOldScript));
    for (const std::string& file : testing_support::listFiles(installDir)) {
      EXPECT_TRUE(file.size() < 4 ||
                  (file.compare(file.size() - 4, 4, ".new") != 0 && file.compare(file.size() - 4, 4, ".tmp") != 0))
          << file << " left behind";
    }
    EXPECT_FALSE(testing_support::exists(root.file("outside.txt")));
    const Bytes first = testing_support::readFile(installDir + "/savegame.000");
    const Bytes second = testing_support::readFile(installDir + "/savegame.001");
    const bool savegameStage = row.report == kApplied || row.report == kSavegamesFailed;
    if (!savegameStage) {
      EXPECT_EQ(row.savegame, first);
      EXPECT_EQ(kGoodSavegame, second);
      EXPECT_FALSE(testing_support::exists(installDir + "/savegame.000.bak"));
      continue;
    }
    // A backup only of a savegame the run changed.
    if (first == row.savegame) {
      EXPECT_FALSE(testing_support::exists(installDir + "/savegame.000.bak"));
    } else {
      EXPECT_EQ(row.savegame, testing_support::readFile(installDir + "/savegame.000.bak"));
    }
    if (row.report == kSavegamesFailed) {
      EXPECT_EQ(row.savegame, first) << "a refused savegame must stay as it was";
    }
    if (row.stageStops) {
      EXPECT_EQ(kGoodSavegame, second);
      EXPECT_FALSE(testing_support::exists(installDir + "/savegame.001.bak"));
    } else {
      EXPECT_NE(kGoodSavegame, second) << "the next savegame was not migrated";
      EXPECT_EQ(kGoodSavegame, testing_support::readFile(installDir + "/savegame.001.bak"));
    }
  }
  std::printf("bad inputs: %d cases\n", count);
  RecordProperty("bad_input_cases", count);
}

}  // namespace
