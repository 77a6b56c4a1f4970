// The builder as a patch author uses it: the program itself, run with
// arguments, its refusals (each with its own message) and a patch read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "payload/payload_writer.h"
#include "tests/support/test_support.h"
#include "tests/tools/mkpatch_run.h"

namespace {

using namespace testing_support;

struct Author {
  TempDir dir;
  std::string base = dir.file("base.exe");
  std::string from = dir.file("new");
  std::string output = dir.file("patch.exe");
  Author() {
    writeFile(base, fakePatchBase());
    // 5000 identical bytes, which pack into a short stream.
    writeFile(from + "/Quorrin.exe", Bytes(5000, 'x'));
    writeFile(from + "/data/s/fpan.s", bytesOf("script script script script"));
    writeFile(from + "/data/ui/driverconfig.txt", bytesOf("width = 640\nheight = 480\n"));
  }
  std::vector<std::string> args(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> all = {"--base", base, "--from", from, "--output", output};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }
};

TEST(MkpatchTest, BuildsAPatchThatReadsBackInNameOrder) {
  for (const char* mode : {"", "--fast"}) {
    SCOPED_TRACE(mode);
    Author author;
    MkpatchRun run = runMkpatch(
        author.args(std::string(mode).empty() ? std::vector<std::string>{} : std::vector<std::string>{mode}));
    ASSERT_EQ(0, run.status) << run.err;
    Bytes image = readFile(author.output);
    Bytes base = readFile(author.base);
    // The patch begins with the base's bytes unchanged; the payload follows them.
    ASSERT_TRUE(std::equal(base.begin(), base.end(), image.begin()));
    std::vector<payload::PayloadFile> files;
    std::string error;
    // readPayloadImage unpacks every file, so the contents can be compared.
    ASSERT_TRUE(payload::readPayloadImage(image, &files, &error)) << error;
    ASSERT_EQ(3u, files.size());
    EXPECT_EQ("Quorrin.exe", files[0].storedName);
    EXPECT_EQ("data\\s\\fpan.s", files[1].storedName);
    EXPECT_EQ("data\\ui\\driverconfig.txt", files[2].storedName);
    EXPECT_EQ(Bytes(5000, 'x'), files[0].content);
    EXPECT_EQ(readFile(author.from + "/data/ui/driverconfig.txt"), files[2].content);
    payload::PayloadListing listing;
    ASSERT_TRUE(payload::listPayload(image, &listing, &error)) << error;
    EXPECT_EQ(payload::TrailerState::kHolds, listing.trailer);
    // No leftover ".mkpatch-part" file remains after a successful build.
    EXPECT_FALSE(exists(author.output + ".mkpatch-part"));
  }
}

TEST(MkpatchTest, NamedFilesOnlyWithEitherSeparatorAndLinksFollowed) {
  Author author;
  // The link is made before its target exists and points outside --from; mkpatch must read through
  // it to the file's content.
  std::filesystem::create_symlink(author.dir.file("outside.txt"), author.from + "/linked.txt");
  writeFile(author.dir.file("outside.txt"), bytesOf("through a link"));
  // Only the named files go in, written with either separator; Quorrin.exe is left out.
  MkpatchRun run = runMkpatch(author.args({"data/s/fpan.s", "data\\ui\\driverconfig.txt", "linked.txt"}));
  ASSERT_EQ(0, run.status) << run.err;
  std::vector<payload::PayloadFile> files;
  std::string error;
  ASSERT_TRUE(payload::readPayloadImage(readFile(author.output), &files, &error)) << error;
  ASSERT_EQ(3u, files.size());
  EXPECT_EQ("data\\s\\fpan.s", files[0].storedName);
  EXPECT_EQ("data\\ui\\driverconfig.txt", files[1].storedName);
  // The link is stored under its own name, with the target's content.
  EXPECT_EQ("linked.txt", files[2].storedName);
  EXPECT_EQ(bytesOf("through a link"), files[2].content);
}

TEST(MkpatchTest, Refusals) {
  // Each Setup value names one change to the author's folders before the run.
  enum Setup { kNone, kCaseTwin, kHuge, kDangling, kFolderLink, kOutsideLink, kBaseFolder, kFromFile };
  // 252 one-byte letters are 252 UTF-16 units, one more than the 251 that still fit with the
  // folder, backslash, ".bak" and zero in 260.
  const std::string longName(252, 'n');
  // 252 units in 503 bytes: too long as Windows counts it.
  const std::string longCyrillicName = times(126, kCyrillic) + "/" + times(125, kCyrillic);
  // \xf6 followed by 'r' is no valid UTF-8 sequence.
  const std::string notUtf8 = "Qu\xf6rrin.exe";
  // Each case makes one change from the good setup and gives the exact stderr mkpatch must print,
  // with its exit status.
  const struct {
    const char* name;
    Bytes base;  // empty: the good base
    std::vector<std::string> names;
    std::string output;  // relative to the author's folder; empty: the default
    Setup setup;
    std::string message;  // what stderr must say; $B the base, $O the output, $F --from
    int status;
  } kCases[] = {
      {"base already carries a marker",
       [] {
         // A valid base with a marker already appended after it.
         Bytes b = fakePatchBase();
         Bytes m = payload::payloadMarker();
         b.insert(b.end(), m.begin(), m.end());
         return b;
       }(),
       {},
       "",
       kNone,
       "base $B already contains a payload marker",
       1},
      {"base is a password file",
       bytesOf("root:x:0:0:root:/root:/bin/bash\n"),
       {},
       "",
       kNone,
       "base $B is not a Windows program",
       1},
      {"base is empty", Bytes{}, {}, "", kNone, "base $B is not a Windows program", 1},
      {"base cut to 1,000 bytes",
       [] {
         // Cut to 1000 bytes, short of where a section ends at 1024.
         Bytes b = fakePatchBase();
         b.resize(1000);
         return b;
       }(),
       {},
       "",
       kNone,
       "base $B is cut short: a section ends at byte 1024, the file at byte 1000",
       1},
      {"base is the Linux host program",
       readFile(QUORRIN_MKPATCH),
       {},
       "",
       kNone,
       "base $B is not a Windows program",
       1},
      {"base is a 32-bit program",
       fakePatchBase({false, true, true}),
       {},
       "",
       kNone,
       "base $B is not a 64-bit (PE32+) program",
       1},
      {"base is a console program",
       fakePatchBase({true, false, true}),
       {},
       "",
       kNone,
       "base $B is not a windowed program (a console program or another kind)",
       1},
      {"base is another Windows program",
       fakePatchBase({true, true, false}),
       {},
       "",
       kNone,
       "base $B has no version resource of the patch program: it is some other program",
       1},
      {"base is already signed",
       withCertificateTable(fakePatchBase(), Bytes(16, 0x30)),
       {},
       "",
       kNone,
       "base $B is already signed: sign the finished patch, after mkpatch, instead",
       1},
      {"base is a folder", {}, {}, "", kBaseFolder, "base $B is a folder", 1},
      {"--from is a file", {}, {}, "", kFromFile, "--from $F is not a folder", 1},
      {"absolute name", {}, {"/etc/hostname"}, "", kNone, "absolute name: /etc/hostname", 1},
      {"rooted name", {}, {"\\Quorrin.exe"}, "", kNone, "absolute name: \\Quorrin.exe", 1},
      {"drive name", {}, {"C:Quorrin.exe"}, "", kNone, "absolute name: C:Quorrin.exe", 1},
      {"step up", {}, {"../base.exe"}, "", kNone, "name contains '..': ../base.exe", 1},
      {"step up inside", {}, {"data/../Quorrin.exe"}, "", kNone, "name contains '..': data/../Quorrin.exe", 1},
      {"empty part", {}, {"data//s/fpan.s"}, "", kNone, "name has an empty or '.' part: data//s/fpan.s", 1},
      {"device name", {}, {"CON"}, "", kNone, "name uses the device name 'CON': CON", 1},
      {"device name with an extension, in lower case",
       {},
       {"data/com1.txt"},
       "",
       kNone,
       "name uses the device name 'com1.txt': data/com1.txt",
       1},
      {"printer device", {}, {"LPT9"}, "", kNone, "name uses the device name 'LPT9': LPT9", 1},
      {"character Windows refuses", {}, {"a?b"}, "", kNone, "name contains '?', which Windows does not allow: a?b", 1},
      {"colon inside", {}, {"ab:c"}, "", kNone, "name contains ':', which Windows does not allow: ab:c", 1},
      {"quote", {}, {"a\"b"}, "", kNone, "name contains '\"', which Windows does not allow: a\"b", 1},
      {"control character", {}, {"a\tb"}, "", kNone, "name contains a control character: a\tb", 1},
      {"trailing dot",
       {},
       {"readme."},
       "",
       kNone,
       "a part of the name ends in a dot or a space, which Windows drops: readme.",
       1},
      {"folder with a trailing space",
       {},
       {"data /x"},
       "",
       kNone,
       "a part of the name ends in a dot or a space, which Windows drops: data /x",
       1},
      {"names differing only in case",
       {},
       {"Quorrin.exe", "quorrin.EXE"},
       "",
       kCaseTwin,
       "names differ only in case, which Windows takes for one file: Quorrin.exe and quorrin.EXE",
       1},
      {"too long for the patch's paths",
       {},
       {longName},
       "",
       kNone,
       "name too long for the patch's 260-character paths (UTF-16 units): " + longName,
       1},
      {"too long in two-byte characters",
       {},
       {longCyrillicName},
       "",
       kNone,
       "name too long for the patch's 260-character paths (UTF-16 units): " + longCyrillicName,
       1},
      {"not UTF-8", {}, {notUtf8}, "", kNone, "name is not valid UTF-8: " + notUtf8, 1},
      {"file over 2 GiB - 1",
       {},
       {"huge.bin"},
       "",
       kHuge,
       "file too large: huge.bin has 2147483648 bytes, the patch takes at most 2147483647",
       1},
      {"missing input", {}, {"nothere.txt"}, "", kNone, "missing input file nothere.txt", 1},
      {"input is a folder", {}, {"data"}, "", kNone, "input data is a folder", 1},
      {"dangling link", {}, {}, "", kDangling, "dangling link gone.txt -> $F/../nowhere.txt", 1},
      {"link to a folder", {}, {}, "", kFolderLink, "link to a folder linked: mkpatch follows links to files only", 1},
      {"output is an input", {}, {"outside.txt"}, "elsewhere.txt", kOutsideLink, "output $O is an input", 1},
      {"output is the base", {}, {}, "base.exe", kNone, "output $O is the base", 1},
      {"output inside --from", {}, {}, "new/patch.exe", kNone, "output $O is inside --from $F", 1},
      {"output is a folder", {}, {}, "new", kNone, "output $O is a folder", 1},
      {"--old is no folder", {}, {"--old", "$F/Quorrin.exe"}, "", kNone, "--old $F/Quorrin.exe is not a folder", 1},
      {"--whole names no file of the patch",
       {},
       {"--old", "$F", "--whole", "nothere.txt"},
       "",
       kNone,
       "--whole nothere.txt is none of the files the patch carries",
       1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Author author;
    // An empty base otherwise means the good one, so the empty-base case is named to write an
    // empty file.
    if (!c.base.empty() || std::string(c.name) == "base is empty") writeFile(author.base, c.base);
    if (c.setup == kBaseFolder) {
      std::filesystem::remove(author.base);
      // The base path becomes a folder.
      std::filesystem::create_directory(author.base);
    }
    if (c.setup == kFromFile) {
      std::filesystem::remove_all(author.from);
      // --from becomes a plain file, which also removes Quorrin.exe.
      writeFile(author.from, bytesOf("a file"));
    }
    // A second file differing only in case, which a case-sensitive host filesystem keeps apart.
    if (c.setup == kCaseTwin) writeFile(author.from + "/quorrin.EXE", bytesOf("twin"));
    if (c.setup == kHuge) {
      writeFile(author.from + "/huge.bin", Bytes());
      // 0x80000000 is 2147483648 bytes, one past the largest size the patch takes.
      std::filesystem::resize_file(author.from + "/huge.bin", 0x80000000u);
    }
    if (c.setup == kDangling)
      std::filesystem::create_symlink(author.dir.file("nowhere.txt"), author.from + "/gone.txt");
    if (c.setup == kFolderLink)
      std::filesystem::create_directory_symlink(author.from + "/data", author.from + "/linked");
    if (c.setup == kOutsideLink) {
      writeFile(author.dir.file("elsewhere.txt"), bytesOf("elsewhere"));
      // The input outside.txt links to elsewhere.txt, which is then given as the output: the same
      // file by another path.
      std::filesystem::create_symlink(author.dir.file("elsewhere.txt"), author.from + "/outside.txt");
    }
    const std::string output = c.output.empty() ? author.output : author.dir.file(c.output);
    // A previous patch stands at the output and must survive a refusal.
    if (c.output.empty()) writeFile(author.output, bytesOf("the previous patch"));
    std::string message = c.message;
    // Each placeholder is two characters, hence replace(at, 2, ...); every occurrence is replaced.
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"$B", author.base}, {"$O", output}, {"$F", author.from}}) {
      for (std::size_t at; (at = message.find(key)) != std::string::npos;) message.replace(at, 2, value);
    }
    if (c.setup == kDangling) message = "dangling link gone.txt -> " + author.dir.file("nowhere.txt");
    // Snapshots taken before the run: a refusal must leave the input, the base and any previous
    // patch unchanged.
    const Bytes inputBefore = readFile(author.from + "/Quorrin.exe");
    // A folder base has no bytes to read, so it compares as empty.
    auto readBase = [&] { return c.setup == kBaseFolder ? Bytes() : readFile(author.base); };
    const Bytes baseBefore = readBase();
    std::vector<std::string> arguments = {"--base", author.base, "--from", author.from, "--output", output};
    for (std::string name : c.names) {
      // $F in names, as in the --old cases, becomes the --from path.
      for (std::size_t at; (at = name.find("$F")) != std::string::npos;) name.replace(at, 2, author.from);
      arguments.push_back(name);
    }
    MkpatchRun run = runMkpatch(arguments);
    EXPECT_EQ(c.status, run.status);
    EXPECT_EQ("mkpatch: " + message + "\n", run.err);
    // With --from turned into a file, Quorrin.exe no longer exists to compare.
    if (c.setup != kFromFile) {
      EXPECT_EQ(inputBefore, readFile(author.from + "/Quorrin.exe"));
    }
    EXPECT_EQ(baseBefore, readBase());
    if (c.output.empty()) {
      EXPECT_EQ(bytesOf("the previous patch"), readFile(author.output));
    }
    // A refusal leaves no partial output behind.
    EXPECT_FALSE(exists(output + ".mkpatch-part"));
  }
}

TEST(MkpatchTest, WarnsWhenANameLeavesLittleRoomForTheInstallFolder) {
  // 260 UTF-16 units hold the folder, a backslash, the name, ".bak" and a
  // zero: a name counts as Windows counts it, not in bytes.
  const struct {
    const char* what;
    std::string name;
    int room;  // what the warning says; -1: no warning
  } kCases[] = {
      {"160 letters", std::string(160, 'w'), 94},
      {"160 two-byte characters", times(80, kCyrillic) + "/" + times(79, kCyrillic), 94},
      {"80 characters of two units", times(40, kEmoji) + "/" + times(39, kEmoji) + "w", 94},
      {"155 letters", std::string(155, 'w'), 99},
      {"154 letters", std::string(154, 'w'), -1},
      {"100 two-byte characters in 200 bytes", times(100, kCyrillic), -1},
      {"the longest name, 251 two-byte characters", times(125, kCyrillic) + "/" + times(125, kCyrillic), 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Author author;
    // The name may hold '/', which makes the folder it names.
    writeFile(author.from + "/" + c.name, bytesOf("w"));
    MkpatchRun run = runMkpatch(author.args({c.name}));
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_EQ(c.room < 0 ? std::string()
                         : "mkpatch: warning: " + c.name + " fits only install folders of up to " +
                               std::to_string(c.room) + " characters\n",
              run.err);
    std::vector<payload::PayloadFile> files;
    std::string error;
    ASSERT_TRUE(payload::readPayloadImage(readFile(author.output), &files, &error)) << error;
    ASSERT_EQ(1u, files.size());
    std::string stored = c.name;
    // The stored name uses backslashes in place of '/'.
    for (char& ch : stored) ch = ch == '/' ? '\\' : ch;
    EXPECT_EQ(stored, files[0].storedName);
  }
}

TEST(MkpatchTest, CommandLine) {
  // Each case gives the first line of stdout on success, of stderr otherwise.
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string firstLine;  // of stdout for status 0, of stderr otherwise
  } kCases[] = {
      {{"--help"}, 0, "usage: mkpatch --base BASE.exe --from DIR --output OUT.exe [--fast]"},
      {{"--version"}, 0, std::string("mkpatch ") + QUORRIN_VERSION},
      {{}, 2, "mkpatch: missing --base"},
      {{"--base"}, 2, "mkpatch: --base needs a value"},
      {{"--base", "b.exe", "--output", "o.exe"}, 2, "mkpatch: missing --from"},
      {{"--base", "b.exe", "--from", "new"}, 2, "mkpatch: missing --output"},
      {{"--bogus"}, 2, "mkpatch: unknown option --bogus"},
      {{"--list", "p.exe", "--fast"},
       2,
       "mkpatch: --list and --check take the patch and nothing else (--check also --old)"},
      {{"--list", "p.exe", "--old", "old"},
       2,
       "mkpatch: --list and --check take the patch and nothing else (--check also --old)"},
      {{"--check", "p.exe", "--whole", "a.dll"},
       2,
       "mkpatch: --list and --check take the patch and nothing else (--check also --old)"},
      {{"--base", "b.exe", "--from", "new", "--output", "o.exe", "--old"}, 2, "mkpatch: --old needs a value"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.firstLine);
    MkpatchRun run = runMkpatch(c.arguments);
    EXPECT_EQ(c.status, run.status);
    const std::string& text = c.status == 0 ? run.out : run.err;
    EXPECT_EQ(c.firstLine, text.substr(0, text.find('\n')));
    // Status 2 marks a usage error; the message is followed by a blank line and the usage text.
    if (c.status == 2) {
      EXPECT_NE(std::string::npos, run.err.find("\n\nusage: mkpatch")) << "the usage text follows the message";
    }
  }
}

TEST(MkpatchTest, ListAndCheck) {
  Author author;
  ASSERT_EQ(0, runMkpatch(author.args()).status);
  const Bytes whole = readFile(author.output);
  payload::PayloadListing listing;
  std::string error;
  ASSERT_TRUE(payload::listPayload(whole, &listing, &error));
  Bytes damaged = whole;
  // A flipped bit in the second record's stream; the trailer's sum must no longer hold.
  damaged[listing.records[1].packedOffset + 2] ^= 0x10;
  // The trailer is the last 12 bytes; without it --list cannot check the sum.
  Bytes noTrailer(whole.begin(), whole.end() - 12);
  Bytes brokenStream = noTrailer;  // damage the listing alone cannot see
  // Damage in the first record's stream; the listing still succeeds, and only --check, unpacking
  // it, fails.
  brokenStream[listing.records[0].packedOffset + 1] ^= 0xFF;
  // Header and first row: 5000 and the packed length right-aligned in 10 columns, e.g. a packed
  // length of 37 takes 8 spaces.
  const std::string rows =
      "      size     packed  name\n"
      "      5000 " +
      std::string(10 - std::to_string(listing.records[0].packedLength).size(), ' ') +
      std::to_string(listing.records[0].packedLength) + "  Quorrin.exe\n";
  const struct {
    const char* name;
    Bytes patch;
    bool check;
    int status;
    std::string lastLine;
  } kCases[] = {
      {"whole, listed", whole, false, 0, "3 files; trailer: the sum holds"},
      {"whole, checked", whole, true, 0, "every file unpacks to its size"},
      {"a flipped byte, listed", damaged, false, 1, "3 files; trailer: the sum does not hold: the patch is damaged"},
      {"no trailer, listed", noTrailer, false, 0, "3 files; trailer: none, the sum cannot be checked"},
      {"no trailer and a broken stream, listed", brokenStream, false, 0,
       "3 files; trailer: none, the sum cannot be checked"},
      {"no trailer and a broken stream, checked", brokenStream, true, 1,
       "3 files; trailer: none, the sum cannot be checked"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    writeFile(author.dir.file("listed.exe"), c.patch);
    MkpatchRun run = runMkpatch({c.check ? "--check" : "--list", author.dir.file("listed.exe")});
    EXPECT_EQ(c.status, run.status) << run.err;
    // The report must begin with those rows.
    EXPECT_EQ(0u, run.out.find(rows)) << run.out;
    // The last line is found after dropping the final newline.
    std::string out = run.out.substr(0, run.out.size() - 1);
    EXPECT_EQ(c.lastLine, out.substr(out.rfind('\n') + 1));
    // stderr has text exactly when the run fails.
    EXPECT_EQ(c.status != 0, !run.err.empty()) << run.err;
  }
}

}  // namespace

// A patch whose sum holds but whose record the patch program refuses: made by
// hand or by another tool, never by mkpatch. --list and --check refuse it
// with the line the patch program traces, and the patch program installs
// nothing of it.
TEST(MkpatchTest, ListAndCheckRefuseWhatThePatchRefuses) {
  // Each case's record goes second, after good.txt, so every refusal names record 2.
  const struct {
    const char* name;
    Bytes record;
    std::string reason;
  } kCases[] = {
      {"a step out of the install folder", Bytes(), "bad file name in patch file"},
      {"a name that is only its zero", Bytes(), "bad file name in patch file"},
      {"a zero byte inside the name", Bytes(), "bad file name in patch file"},
      {"an unknown record type", Bytes{3, 0, 0, 0}, "unknown stuff in patch file"},
      {"a name of 252 two-byte characters", Bytes(), "bad file name in patch file"},
      {"a name that is not UTF-8", Bytes(), "bad file name in patch file"},
  };
  const Bytes content = bytesOf("evil");
  const Bytes stream = literalStream(content);
  // Builds a file record by hand: type, name length, the name bytes, stream length, the stream,
  // then the unpacked size, each number written by appendWord.
  auto rawRecord = [&](const Bytes& name) {
    Bytes out;
    payload::appendWord(out, payload::kRecordFile);
    payload::appendWord(out, static_cast<std::uint32_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    payload::appendWord(out, static_cast<std::uint32_t>(stream.size()));
    out.insert(out.end(), stream.begin(), stream.end());
    payload::appendWord(out, static_cast<std::uint32_t>(content.size()));
    return out;
  };
  // evil.end() + 1 below reaches the terminating zero std::string keeps after its characters, so
  // the stored name ends in a zero byte.
  const std::string evil = "..\\evil.txt";
  const std::string longName = times(252, kCyrillic);
  // In the order of kCases: index 3 uses the case's own four bytes, a type word with nothing after
  // it.
  Bytes records[] = {
      rawRecord(Bytes(evil.begin(), evil.end() + 1)),         rawRecord(Bytes{0}),
      rawRecord(bytesOf(std::string("a.txt\0b.txt", 12))),    kCases[3].record,
      rawRecord(Bytes(longName.begin(), longName.end() + 1)), rawRecord(bytesOf(std::string("Qu\xf6rrin.exe", 12)))};
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    SCOPED_TRACE(c.name);
    TempDir dir;
    Bytes image = fakePatchBase();
    const std::size_t markerOffset = image.size();
    const Bytes marker = payload::payloadMarker();
    image.insert(image.end(), marker.begin(), marker.end());
    // A valid first record, so the bad one is record 2.
    payload::appendFileRecord(image, "good.txt", stream, static_cast<std::uint32_t>(content.size()));
    image.insert(image.end(), records[i].begin(), records[i].end());
    payload::appendEndRecord(image);
    // The trailer makes the sum hold, so only the record itself can be refused.
    payload::appendTrailer(image, markerOffset);
    const std::string patch = dir.file("patch.exe");
    writeFile(patch, image);
    for (const char* mode : {"--list", "--check"}) {
      SCOPED_TRACE(mode);
      MkpatchRun run = runMkpatch({mode, patch});
      EXPECT_EQ(1, run.status);
      // Both modes fail with the same reason the patch program traces, naming record 2.
      EXPECT_NE(std::string::npos, run.err.find(": " + c.reason + " (record 2)")) << run.err;
    }
    const std::string game = dir.file("game");
    // A file already in the install, which must remain alone.
    writeFile(game + "/keep", bytesOf("k"));
    const RunResult result = runPatchOnHost(game, patch);
    EXPECT_EQ(std::vector<std::string>{c.reason + "\n"}, result.traces);
    // Nothing is installed, not even good.txt ahead of the bad record.
    EXPECT_EQ(std::vector<std::string>{"keep"}, listFiles(game));
  }
}
