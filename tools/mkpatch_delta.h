// mkpatch's choice for a file that older versions of the game hold: a delta
// record that rebuilds it from each of them, or the whole file packed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/packer.h"
#include "payload/payload_writer.h"

namespace tools {

struct OldVersion {
  payload::Bytes content;
  std::uint64_t hash;
};

// What the --old folders hold of one file.
struct OldVersions {
  std::size_t missingCount = 0;       // folders without it
  std::vector<OldVersion> differing;  // each content other than the new file's once, in the folders' order
  // Two of the contents, the new file's among them, share length and hash:
  // the stage could not tell them apart, so the file goes whole.
  bool lookAlike = false;
};

// Adds one old folder's file (nullptr: the folder lacks it) to `versions`.
void addOldVersion(const payload::Bytes* old, const payload::Bytes& newContent, std::uint64_t newHash,
                   OldVersions* versions);

// Files shorter than this are carried whole: the game writes some of them
// itself, so they differ on every machine, and a delta saves little on them.
constexpr std::size_t kShortestDeltaFile = std::size_t{64} << 10;

struct PackedFile {
  bool delta = false;
  std::vector<payload::FormBytes> forms;  // a delta record's, one per old version
  payload::Bytes packed;                  // else the whole file's packed stream
};

// Codes `content` against every version in `versions` (at most
// payload::kLargestFormCount, none of them `content`) and keeps the smaller
// record of the delta record and the whole file, packed fast with `fast`,
// else with the smallest parse. Up to two threads; the result never depends
// on them. False with `error` set when a step fails (memory runs out).
bool packAgainstOld(const payload::Bytes& content, const std::vector<OldVersion>& versions, bool fast,
                    const codec::PackProgress& progress, codec::PackScratch* scratch, PackedFile* out,
                    std::string* error);

}  // namespace tools
