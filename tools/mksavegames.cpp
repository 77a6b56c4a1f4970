// mksavegames: writes a set of sample savegames into a game directory, and
// tells what the patch must make of them. The expectations are computed here
// from the relocation tables and remapOffset alone, never by the migration
// code, so they check it rather than repeat it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "relocation/relocation_tables.h"

namespace {

using Bytes = std::vector<unsigned char>;
using relocation::kCurrentScriptVersion;
using relocation::kUnversionedScript;
using relocation::ScriptOffset;
using relocation::ScriptVersion;

void usage(std::FILE* to) {
  std::fputs(
      "usage: mksavegames DIR\n"
      "       mksavegames --expect [--fpan-size N] DIR\n"
      "       mksavegames --check [--fpan-size N] DIR\n"
      "\n"
      "The first form writes savegame.000 to savegame.004 into DIR:\n"
      "  000  script state without label count and version (the game at 1.00)\n"
      "  001  script state that says 1.00\n"
      "  002  script state that says 1.01\n"
      "  003  script state that says 1.11: already up to date\n"
      "  004  malformed: an opscript block whose script name has no zero byte\n"
      "Each has its timer block first, then the script state, then bytecode\n"
      "blocks (opimap, opfpan, opchatprompt) with labels to move.\n"
      "\n"
      "A savegame that says 1.00 or nothing is resolved through the size that\n"
      "fpan.s had before the patch replaced it: --fpan-size N (default 260253,\n"
      "the 1.00 script; 260177 makes 000 and 001 resolve to 1.01).\n"
      "\n"
      "--expect prints, for each savegame, every stored offset as it must be\n"
      "after the patch: 'savegame.NNN AT VALUE what OLD -> NEW', AT being the\n"
      "byte position of the 32-bit little-endian VALUE in the migrated file;\n"
      "or 'savegame.NNN left as it was'.\n"
      "--check compares the savegames in DIR with their migrated form byte for\n"
      "byte; the exit status is 0 only when every one matches.\n",
      to);
}

// A sample savegame. With carriesVersion false, the unmigrated script state has no label count or
// version. With malformed set, the script block is cut short, so the migrated file must equal the
// original.
struct Sample {
  const char* name;
  bool carriesVersion;  // false: the data ends at the label count
  ScriptVersion version;
  bool malformed;
};

// A version packs major and minor as major << 16 | minor, the form recordFor compares with each
// patch record.
const Sample kSamples[] = {
    {"savegame.000", false, kUnversionedScript, false}, {"savegame.001", true, kUnversionedScript, false},
    {"savegame.002", true, 0x00010001, false},          {"savegame.003", true, kCurrentScriptVersion, false},
    {"savegame.004", true, 0x00010001, true},
};

// Stored offsets, chosen so that each falls on a different kind of edit.
constexpr ScriptOffset kPosition = 20000;          // after 1.00's removals
const ScriptOffset kLabels[] = {1, 19236, 88283};  // insertion, inside a removal, 1.01's removal
const ScriptOffset kTimerTargets[] = {36591, 209638};
constexpr ScriptOffset kImapLabel = 36600;
constexpr ScriptOffset kFpanLabel = 260253;  // the end of the 1.00 script
constexpr ScriptOffset kChatLabel = 214279;

// One stored offset. at is the byte position of its 32-bit word in the built file, oldValue is the
// offset before the patch, and newValue is what the build wrote; the two are equal in an
// unmigrated build.
struct Field {
  std::size_t at;
  ScriptOffset oldValue;
  ScriptOffset newValue;
  const char* what;
};

// Builds one savegame, original or migrated. `patch` is the record the
// migration uses, -1 for none.
class Builder {
 public:
  // Offsets are remapped only when migrated is true and patch is not negative; otherwise they are
  // written as given.
  Builder(bool migrated, relocation::PatchIndex patch) : migrated_(migrated), patch_(patch) {}

  Bytes bytes;
  std::vector<Field> fields;

  void byte(unsigned char value) { bytes.push_back(value); }
  // Little-endian, low byte first: 36600 (0x8EF8) becomes F8 8E 00 00.
  void word(std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) byte(static_cast<unsigned char>(value >> shift));
  }
  void text(const char* value) {
    bytes.insert(bytes.end(), value, value + std::strlen(value));
    byte(0);
  }
  // The position is taken before the word is appended, so at points at the word's first byte.
  void offset(ScriptOffset value, const char* what) {
    const ScriptOffset moved = migrated_ && patch_ >= 0 ? relocation::remapOffset(patch_, value) : value;
    fields.push_back({bytes.size(), value, moved, what});
    word(static_cast<std::uint32_t>(moved));
  }
  // A block whose body `body` writes; its length is filled in afterwards.
  template <typename Body>
  void block(unsigned char tag, Body body) {
    byte(tag);
    // The length is written as zero and patched once body() has run, because the body's size is
    // known only then.
    const std::size_t lengthAt = bytes.size();
    word(0);
    body();
    const std::uint32_t length = static_cast<std::uint32_t>(bytes.size() - lengthAt - 4);
    for (int i = 0; i < 4; ++i) bytes[lengthAt + i] = static_cast<unsigned char>(length >> (8 * i));
  }

 private:
  bool migrated_;
  relocation::PatchIndex patch_;
};

// After a two-byte header come two entries, each with nine filler bytes, a target offset and three
// filler bytes, so the body is 2 + 2 × 16 = 34 bytes.
void timerBlock(Builder& b) {
  b.block('s', [&] {
    b.byte(2);
    b.byte(0);  // entry count
    for (ScriptOffset target : kTimerTargets) {
      for (int k = 0; k < 9; ++k) b.byte(static_cast<unsigned char>(0x40 + k));
      b.offset(target, "timer target");
      for (int k = 0; k < 3; ++k) b.byte(0x50);
    }
  });
}

// A jump is the opcode byte followed by its label as a stored offset, five bytes in all.
void jump(Builder& b, ScriptOffset label, const char* what) {
  b.byte(0x4E);  // opcode 78: one label
  b.offset(label, what);
}

// The original has the timer block first, and the migrated form has the timer block last, so a
// byte comparison checks block order as well as offsets. `fields` receives each offset written,
// with its position in this build.
Bytes build(const Sample& sample, bool migrated, relocation::PatchIndex patch, std::vector<Field>* fields) {
  Builder b(migrated, patch);
  if (!migrated) timerBlock(b);
  b.block('x', [&] { b.text("player: Ayla"); });
  b.block('h', [&] {
    b.byte('5');
    // The script name gets no terminating zero and the block ends there, so this block stores no
    // position, labels or version.
    if (sample.malformed) {
      for (const char* c = "fpan.s"; *c != '\0'; ++c) b.byte(static_cast<unsigned char>(*c));
      return;  // the name runs to the end of the data
    }
    b.text("fpan.s");
    b.offset(kPosition, "position");
    b.text("main");
    for (int k = 0; k < 9; ++k) b.byte(0x30);
    // Only an unmigrated savegame without a version stops here. Its migrated form gains a zero
    // label count and the current version.
    if (!sample.carriesVersion && !migrated) return;
    const int labelCount = sample.carriesVersion ? 3 : 0;
    b.word(static_cast<std::uint32_t>(labelCount));
    for (int i = 0; i < labelCount; ++i) b.offset(kLabels[i], "label");
    b.word(migrated ? kCurrentScriptVersion : sample.version);
  });
  b.block('h', [&] {
    b.byte('3');  // opimap: stored size, name, 2 bytes, bytecode
    // The stored size is 11: the four bytes of "map" with its zero, then the two zero bytes and
    // the five-byte jump that follow.
    b.word(4 + 2 + 5);
    b.text("map");
    b.byte(0);
    b.byte(0);
    jump(b, kImapLabel, "opimap label");
  });
  b.block('h', [&] {
    b.byte('4');  // opfpan: 8 bytes, name, 6 bytes, bytecode, final byte
    for (int k = 0; k < 8; ++k) b.byte(0x60);
    b.text("fpan");
    for (int k = 0; k < 6; ++k) b.byte(0x61);
    jump(b, kFpanLabel, "opfpan label");
    b.byte(0x62);
  });
  b.block('h', [&] {
    b.byte('6');  // opchatprompt: name, bytecode
    b.text("chat");
    jump(b, kChatLabel, "opchatprompt label");
  });
  if (migrated) timerBlock(b);
  *fields = b.fields;
  return b.bytes;
}

// The record the migration selects for `sample`, -1 for none or when the
// savegame is up to date.
relocation::PatchIndex recordFor(const Sample& sample, std::int32_t fpanSize) {
  ScriptVersion version = sample.version;
  if (version == kUnversionedScript) {
    for (const relocation::SizeVersion* row = relocation::kSizeVersions; row->version != 0; ++row) {
      if (row->size == fpanSize) {
        version = row->version;
        break;
      }
    }
  }
  if (version == kCurrentScriptVersion) return -1;
  // kScriptPatches ends at a record with fromMajor 0. A record matches when its packed
  // from-version equals the resolved version and its script is fpan.s. For example, fromMajor 1
  // and fromMinor 1 give 0x00010001.
  for (relocation::PatchIndex index = 0; relocation::kScriptPatches[index].fromMajor != 0; ++index) {
    const relocation::ScriptPatch& record = relocation::kScriptPatches[index];
    if (((record.fromMajor & 0xFFFF) << 16 | (record.fromMinor & 0xFFFF)) == version &&
        std::strcmp(relocation::kScriptPatchNames[index], "fpan.s") == 0) {
      return index;
    }
  }
  return -1;
}

// The bytes the patch must leave in the savegame.
Bytes expected(const Sample& sample, std::int32_t fpanSize, std::vector<Field>* fields) {
  // The malformed savegame must come out unchanged, so it is built unmigrated with no record and
  // with its timer block first.
  if (sample.malformed) return build(sample, false, -1, fields);
  // With record -1, the offsets keep their values, but the migrated layout and current version
  // still apply.
  return build(sample, true, recordFor(sample, fpanSize), fields);
}

bool writeWhole(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Success is read from the stream's state after the write, so a failed open and a failed write
  // both give false.
  return static_cast<bool>(out);
}

bool readWhole(const std::string& path, Bytes* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Only bad() counts as a read error; reaching the end of the file does not.
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  enum { kWrite, kExpect, kCheck } mode = kWrite;
  std::int32_t fpanSize = 260253;
  std::string directory;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--expect") {
      mode = kExpect;
    } else if (argument == "--check") {
      mode = kCheck;
    } else if (argument == "--fpan-size" && i + 1 < argc) {
      // When --fpan-size is the last argument, it has no value and falls through to the error
      // branch below.
      fpanSize = static_cast<std::int32_t>(std::strtol(argv[++i], nullptr, 10));
    } else if (argument == "--help" || argument == "-h") {
      usage(stdout);
      return 0;
    } else if (argument == "--version") {
      std::printf("mksavegames %s\n", QUORRIN_VERSION);
      return 0;
    } else if (directory.empty() && argument[0] != '-') {
      directory = argument;
    } else {
      std::fprintf(stderr, "mksavegames: %s %s\n\n",
                   argument == "--fpan-size" ? "--fpan-size needs a value:"
                   : argument[0] == '-'      ? "unknown option"
                                             : "one folder only, not also",
                   argument.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (directory.empty()) {
    std::fputs("mksavegames: missing the folder\n\n", stderr);
    usage(stderr);
    return 2;
  }

  int status = 0;
  for (const Sample& sample : kSamples) {
    const std::string path = directory + "/" + sample.name;
    std::vector<Field> fields;
    if (mode == kWrite) {
      if (!writeWhole(path, build(sample, false, -1, &fields))) {
        std::fprintf(stderr, "mksavegames: cannot write %s\n", path.c_str());
        return 1;
      }
      continue;
    }
    // For --expect and --check, bytes and fields come from the expected build, so the printed
    // positions are those in the migrated file.
    const Bytes want = expected(sample, fpanSize, &fields);
    if (mode == kExpect) {
      if (sample.malformed) {
        std::printf("%s left as it was\n", sample.name);
        continue;
      }
      for (const Field& field : fields) {
        std::printf("%s %zu %d %s %d -> %d\n", sample.name, field.at, field.newValue, field.what, field.oldValue,
                    field.newValue);
      }
      continue;
    }
    // --check goes on after a mismatch so that every savegame gets reported. The status becomes 1
    // if any file is missing or differs.
    Bytes have;
    if (!readWhole(path, &have)) {
      std::printf("%s missing\n", sample.name);
      status = 1;
    } else if (have != want) {
      std::printf("%s differs from its expected form\n", sample.name);
      status = 1;
    } else {
      std::printf("%s as expected\n", sample.name);
    }
  }
  return status;
}
