// A patch made by mkpatch, damaged as a download can be: one byte flipped at
// offsets spread over the whole payload (every byte of every record's fields,
// the end record and the trailer, and points across the packed bytes), and the
// file cut at as many points. Each damaged patch is run in-process on a fresh
// copy of the sample install. Wherever the damage is found, the run reports
// the payload failure and every game file and savegame is as it was; where it
// is not found, the patch was still whole (the trailer's tag, or the trailer
// cut off) and installs every new file. Never the success text with a file
// that differs from the new one.
//
// One kind of cut cannot be found: a file that ends exactly between two
// records is a whole payload without an end record, which the format allows.
// Those cut points install the records before the cut, and say so.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/run_patch.h"
#include "payload/payload_writer.h"
#include "platform/host_platform.h"
#include "platform/platform.h"
#include "resources/texts.h"
#include "tests/fault/sample_install.h"

namespace {

using fault_support::Bytes;
using fault_support::Sample;
using testing_support::TempDir;

std::string reportOf(const std::string& installDir, const std::string& patchPath) {
  host::resetWorld();
  app::resetRunState();
  host::installGame(installDir);
  host::world().ownPath = patchPath;
  host::world().answers = {platform::kIdYes};
  app::runPatch(nullptr);
  const auto& boxes = host::world().boxes;
  return boxes.size() == 2 ? boxes[1].text : std::string("(no report)");
}

std::string storedToRelative(std::string name) {
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

class DamageSweepTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = new TempDir;
    sample = new Sample(fault_support::makeSample(root->path(), QUORRIN_MKPATCH, QUORRIN_MKSAVEGAMES, false));
    patch = new Bytes(testing_support::readFile(sample->patchPath));
    const std::string clean = root->file("clean");
    fault_support::copyTree(sample->installDir, clean);
    cleanReport = reportOf(clean, sample->patchPath);
    cleanTree = new std::map<std::string, Bytes>(testing_support::readTree(clean));
    originalTree = new std::map<std::string, Bytes>(testing_support::readTree(sample->installDir));
  }
  static void TearDownTestSuite() {
    delete originalTree;
    delete cleanTree;
    delete patch;
    delete sample;
    delete root;
  }

  // Runs the damaged patch `file` on a fresh copy of the install. Returns the
  // report and leaves the tree afterwards in `after`.
  static std::string runDamaged(const Bytes& file, std::map<std::string, Bytes>* after) {
    TempDir work;
    const std::string installDir = work.file("install");
    fault_support::copyTree(sample->installDir, installDir);
    testing_support::writeFile(work.file("patch.exe"), file);
    std::string report = reportOf(installDir, work.file("patch.exe"));
    *after = testing_support::readTree(installDir);
    return report;
  }

  static TempDir* root;
  static Sample* sample;
  static Bytes* patch;
  static std::string cleanReport;
  static std::map<std::string, Bytes>* cleanTree;
  static std::map<std::string, Bytes>* originalTree;
};

TempDir* DamageSweepTest::root;
Sample* DamageSweepTest::sample;
Bytes* DamageSweepTest::patch;
std::string DamageSweepTest::cleanReport;
std::map<std::string, Bytes>* DamageSweepTest::cleanTree;
std::map<std::string, Bytes>* DamageSweepTest::originalTree;

// Every offset of the payload's fields and trailer, and `spread` offsets
// evenly across each record's packed bytes.
std::vector<std::size_t> damagePoints(const payload::PayloadListing& listing, std::size_t fileLength, int spread) {
  std::set<std::size_t> points;
  std::size_t fieldsFrom = listing.markerOffset;
  for (const payload::RecordEntry& entry : listing.records) {
    for (std::size_t at = fieldsFrom; at < entry.packedOffset; ++at) points.insert(at);
    for (int i = 0; i < spread; ++i) points.insert(entry.packedOffset + entry.packedLength * i / spread);
    fieldsFrom = entry.packedOffset + entry.packedLength;
  }
  for (std::size_t at = fieldsFrom; at < fileLength; ++at) points.insert(at);
  return std::vector<std::size_t>(points.begin(), points.end());
}

TEST_F(DamageSweepTest, DamagedPatchesChangeNothing) {
  ASSERT_EQ(QUORRIN_TEXT_PATCH_APPLIED, cleanReport);
  payload::PayloadListing listing;
  std::string error;
  ASSERT_TRUE(payload::listPayload(*patch, &listing, &error)) << error;
  ASSERT_EQ(payload::TrailerState::kHolds, listing.trailer);
  ASSERT_EQ(4u, listing.records.size());
  ASSERT_EQ(payload::kRecordDelta, listing.records[0].type) << "the program travels as a delta record";

  // A file cut exactly here is a whole payload of the records before it.
  std::map<std::size_t, std::size_t> boundaries;  // cut point -> records before it
  boundaries[listing.markerOffset + 5] = 0;
  for (std::size_t i = 0; i < listing.records.size(); ++i) {
    const payload::RecordEntry& entry = listing.records[i];
    // A file record's unpacked length stands behind its packed bytes.
    boundaries[entry.packedOffset + entry.packedLength + (entry.type == payload::kRecordFile ? 4 : 0)] = i + 1;
  }
  const std::size_t endRecordEnd = patch->size() - 12;

  const std::vector<std::size_t> points = damagePoints(listing, patch->size(), 40);
  int flipsFound = 0, flipsHarmless = 0, cutsFound = 0, cutsWhole = 0, cutsAtBoundaries = 0;
  int filesChanged = 0;
  for (std::size_t at : points) {
    for (bool cut : {false, true}) {
      SCOPED_TRACE((cut ? "cut at " : "flipped at ") + std::to_string(at));
      Bytes damaged = *patch;
      if (cut) {
        damaged.resize(at);
      } else {
        damaged[at] ^= 0x5A;
      }
      std::map<std::string, Bytes> after;
      const std::string report = runDamaged(damaged, &after);
      if (report == QUORRIN_TEXT_PATCH_FAILED) {
        ++(cut ? cutsFound : flipsFound);
        if (after != *originalTree) ++filesChanged;
        EXPECT_EQ(*originalTree, after) << "damage found, but files changed";
        continue;
      }
      ASSERT_EQ(QUORRIN_TEXT_PATCH_APPLIED, report);
      auto boundary = boundaries.find(at);
      if (cut && boundary != boundaries.end()) {
        // The records before the cut are installed; nothing else is.
        ++cutsAtBoundaries;
        for (std::size_t i = 0; i < listing.records.size(); ++i) {
          const std::string name = storedToRelative(listing.records[i].storedName);
          const bool installed = i < boundary->second;
          EXPECT_EQ(installed, after[name] == sample->newGameFiles.at(name)) << name;
        }
        continue;
      }
      // Not found: the payload was whole, and all of it is installed.
      EXPECT_TRUE(cut ? at >= endRecordEnd : at >= endRecordEnd && at < endRecordEnd + 4) << "damage missed";
      ++(cut ? cutsWhole : flipsHarmless);
      EXPECT_EQ(*cleanTree, after);
    }
  }
  std::printf(
      "damage sweep: %zu offsets flipped (%d found, %d in the trailer's tag and harmless), "
      "%zu cut points (%d found, %d leaving the payload whole, %d between records); files changed "
      "where damage was found: %d\n",
      points.size(), flipsFound, flipsHarmless, points.size(), cutsFound, cutsWhole, cutsAtBoundaries, filesChanged);
  RecordProperty("offsets_flipped", static_cast<int>(points.size()));
  RecordProperty("cut_points", static_cast<int>(points.size()));
  EXPECT_EQ(0, filesChanged);
}

}  // namespace
