#include "tools/mkpatch_delta.h"

#include <exception>
#include <functional>

#include "codec/delta_encoder.h"
#include "common/content_hash.h"
#include "payload/payload_format.h"
#include "tools/worker_thread.h"

namespace tools {

namespace {

// The bytes a delta record takes beyond its name: new length, new hash, form
// count, and each form's fields and stored bytes.
std::uint64_t deltaRecordLength(const std::vector<payload::Bytes>& deltas) {
  std::uint64_t length = 16;
  for (const payload::Bytes& delta : deltas) length += payload::kFormFieldsLength + delta.size();
  return length;
}

// A file record's beyond its name: packed length, packed bytes, unpacked length.
std::uint64_t fileRecordLength(const payload::Bytes& packed) { return 8 + packed.size(); }

}  // namespace

void addOldVersion(const payload::Bytes* old, const payload::Bytes& newContent, std::uint64_t newHash,
                   OldVersions* versions) {
  if (old == nullptr) {
    ++versions->missingCount;
    return;
  }
  if (*old == newContent) return;
  for (const OldVersion& known : versions->differing) {
    if (known.content == *old) return;
  }
  const std::uint64_t hash = common::contentHash(old->data(), old->size());
  if (old->size() == newContent.size() && hash == newHash) versions->lookAlike = true;
  for (const OldVersion& known : versions->differing) {
    if (known.content.size() == old->size() && known.hash == hash) versions->lookAlike = true;
  }
  versions->differing.push_back({*old, hash});
}

bool packAgainstOld(const payload::Bytes& content, const std::vector<OldVersion>& versions, bool fast,
                    const codec::PackProgress& progress, codec::PackScratch* scratch, PackedFile* out,
                    std::string* error) {
  codec::DeltaEncodeOptions options;
  options.optimalParse = !fast;
  std::vector<payload::Bytes> deltas(versions.size());
  payload::Bytes quick;
  // One message per task, each written by its own task only: an exception
  // must not leave a thread.
  std::vector<std::string> failures(versions.size() + 1);
  std::vector<std::function<void()>> tasks;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    tasks.push_back([&, i] {
      try {
        deltas[i] = codec::encodeDelta(versions[i].content.data(), versions[i].content.size(), content.data(),
                                       content.size(), options);
      } catch (const std::exception& exception) {
        failures[i] = exception.what();
      }
    });
  }
  // The fast parse beside the deltas: the whole file's size within a few
  // percent, enough to spare the smallest parse of a file whose changes are
  // clearly smaller (on two cores it costs no time: the deltas take longer).
  tasks.push_back([&] {
    try {
      quick = codec::packStream(content.data(), content.size(), codec::PackMode::kFast);
    } catch (const std::exception& exception) {
      failures.back() = exception.what();
    }
  });
  runTasks(tasks, 2);
  for (const std::string& failure : failures) {
    if (!failure.empty()) {
      *error = failure;
      return false;
    }
  }
  const std::uint64_t deltaLength = deltaRecordLength(deltas);
  out->forms.clear();
  out->packed.clear();
  if (fast) {
    out->delta = deltaLength < fileRecordLength(quick);
    if (!out->delta) out->packed = std::move(quick);
  } else if (deltaLength * 5 <= fileRecordLength(quick) * 4) {
    // The smallest parse is a few percent below the fast one (2.4% on a
    // 2.8 MB program): deltas up to four fifths of the fast whole are the
    // smaller record without it.
    out->delta = true;
  } else {
    quick = payload::Bytes();
    out->packed = codec::packStream(content.data(), content.size(), codec::PackMode::kOptimal, progress, scratch);
    out->delta = deltaLength < fileRecordLength(out->packed);
  }
  if (!out->delta) return true;
  out->packed.clear();
  for (std::size_t i = 0; i < versions.size(); ++i) {
    out->forms.push_back({payload::kFormDelta, static_cast<std::uint32_t>(versions[i].content.size()), versions[i].hash,
                          std::move(deltas[i])});
  }
  return true;
}

}  // namespace tools
