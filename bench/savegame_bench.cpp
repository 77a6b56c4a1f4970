// The savegame stage over 50 savegames of 1 MB each, made of many op-blocks
// with bytecode, against copying the same files twice. The stage copies each
// savegame to its backup, writes its rewrite and renames the rewrite over the
// savegame; the peer does the same with a plain copy in place of the rewrite,
// so the migration of the blocks in between should add little: the ratio of
// the two is what this program is for. Neither side flushes a file: the host
// layer's close does not.
//
// The passes of both run in random order. A figure is the ratio of the two
// medians, wall time and processor time alike; its spread is the lowest and
// highest ratio of one repetition of the migration against the copies'
// repetition of the same number.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/run_patch.h"
#include "bench/random_order.h"
#include "platform/host_platform.h"
#include "platform/platform.h"
#include "savegame/savegame_walk.h"
#include "tests/support/savegame_builder.h"

namespace {

using savegame_builder::append;
using savegame_builder::block;
using savegame_builder::Bytes;
using savegame_builder::put32;
using savegame_builder::putString;

constexpr int kSavegameCount = 50;
constexpr std::size_t kSavegameLength = 1 << 20;
constexpr std::int32_t kOldScriptLength = 260177;  // 1.01
// More than the backups and rewrites of one pass.
constexpr std::size_t kFreshMemoryLength = 3 * kSavegameCount * kSavegameLength;

// Fixed seed: every run migrates the same bytes.
struct Random {
  std::uint32_t state = 0x5A7E6A3E;
  std::uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
};

// `length` bytes of whole instructions: jumps, two-label instructions,
// strings and one-byte fillers.
void putBytecode(Bytes& out, std::size_t length, Random& random) {
  const std::size_t end = out.size() + length;
  while (out.size() + 32 < end) {
    switch (random.next() % 5) {
      case 0:
        out.push_back(78);  // one label
        put32(out, random.next() % kOldScriptLength);
        break;
      case 1:
        out.push_back(52);  // two labels at 12 and 16
        out.insert(out.end(), 11, 0x01);
        put32(out, random.next() % kOldScriptLength);
        put32(out, random.next() % kOldScriptLength);
        break;
      case 2:
        out.push_back(64);  // a string
        putString(out, "lamp");
        break;
      case 3:
        out.push_back(68);  // five bytes, no label
        out.insert(out.end(), 4, 0x02);
        break;
      default: out.push_back(48); break;
    }
  }
  out.resize(end, 48);
}

Bytes savegameBytes(Random& random) {
  Bytes out;
  Bytes timer{50, 0};  // 50 entries, each with its target 9 bytes in
  for (int i = 0; i < 50; ++i) {
    timer.insert(timer.end(), 9, 0x03);
    put32(timer, random.next() % kOldScriptLength);
    timer.insert(timer.end(), 3, 0x04);
  }
  append(out, block('s', timer));

  Bytes opscript{'5'};
  putString(opscript, "fpan.s");
  put32(opscript, 20000);  // position
  putString(opscript, "main");
  opscript.insert(opscript.end(), 9, 0x05);
  put32(opscript, 64);  // labels
  for (int i = 0; i < 64; ++i) put32(opscript, random.next() % kOldScriptLength);
  put32(opscript, 0x00010001);  // version 1.01
  append(out, block('h', opscript));

  while (out.size() < kSavegameLength - 16 * 1024) {
    Bytes imap{'3'};
    put32(imap, 4 + 2 + 4000);  // stored size: string, 2 bytes, bytecode
    putString(imap, "map");
    imap.insert(imap.end(), 2, 0x06);
    putBytecode(imap, 4000, random);
    append(out, block('h', imap));

    Bytes fpan{'4'};
    fpan.insert(fpan.end(), 8, 0x07);
    putString(fpan, "fpan");
    fpan.insert(fpan.end(), 6, 0x08);
    putBytecode(fpan, 4000, random);
    fpan.push_back(0x09);
    append(out, block('h', fpan));

    Bytes chat{'6'};
    putString(chat, "chat");
    putBytecode(chat, 2000, random);
    append(out, block('h', chat));

    append(out, block('x', Bytes(3000, 0x0A)));
  }
  append(out, block('x', Bytes(kSavegameLength - out.size() - 5, 0x0B)));
  return out;
}

struct SavegameSet {
  std::string directory;
  std::vector<Bytes> originals;

  SavegameSet() {
    char pattern[] = "/tmp/quorrin-savegame-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    directory = pattern;
    Random random;
    for (int number = 0; number < kSavegameCount; ++number) originals.push_back(savegameBytes(random));
  }
  ~SavegameSet() { std::filesystem::remove_all(directory); }

  std::string path(int number) const {
    char name[32];
    std::snprintf(name, sizeof name, "/savegame.%03d", number);
    return directory + name;
  }

  // Puts the unmigrated savegames back, so that every pass has the same work,
  // and leaves nothing to write back that could slow the pass down.
  void restore() const {
    for (int number = 0; number < kSavegameCount; ++number) {
      std::FILE* file = std::fopen(path(number).c_str(), "wb");
      if (file == nullptr) std::abort();
      std::fwrite(originals[number].data(), 1, originals[number].size(), file);
      std::fclose(file);
    }
    sync();
    freshMemory();
  }

  // Writes more page cache than a pass fills and deletes it at once,
  // unwritten. A virtual machine may hand memory that stays free for a few
  // seconds back to its host, which then faults every page in again when it
  // is taken: a copy into the page cache then takes several times as long as
  // one into memory freed just before. Done right before every pass, so that
  // the migration and the copies alike write into memory freed just then.
  void freshMemory() const {
    static const std::vector<char> chunk(1 << 20);
    const std::string ballast = directory + "/ballast";
    std::FILE* file = std::fopen(ballast.c_str(), "wb");
    if (file == nullptr) std::abort();
    for (std::size_t written = 0; written < kFreshMemoryLength; written += chunk.size()) {
      std::fwrite(chunk.data(), 1, chunk.size(), file);
    }
    std::fclose(file);
    std::remove(ballast.c_str());
  }
};

SavegameSet& savegames() {
  static SavegameSet set;
  return set;
}

void BM_MigrateSavegames(benchmark::State& state) {
  const SavegameSet& set = savegames();
  const std::string installDir = set.directory + "\\";
  for (auto _ : state) {
    state.PauseTiming();
    set.restore();
    host::resetWorld();
    app::resetRunState();
    state.ResumeTiming();
    if (!savegame::patchSavegames(installDir.c_str(), app::oldFpanSize)) state.SkipWithError("migration failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSavegameCount * kSavegameLength);
}
// Writeback by other programs makes single passes vary; the ratio uses the
// median of several repetitions. One pass each, so that both sides time
// the same number of passes, each from a fresh start.
constexpr int kRepetitions = 15;
BENCHMARK(BM_MigrateSavegames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);

void BM_CopyTwice(benchmark::State& state) {
  const SavegameSet& set = savegames();
  for (auto _ : state) {
    state.PauseTiming();
    set.restore();  // the same file-system state as the migration starts from
    host::resetWorld();
    state.ResumeTiming();
    for (int number = 0; number < kSavegameCount; ++number) {
      const std::string path = set.path(number);
      if (!platform::copyFile(path.c_str(), (path + ".bak").c_str()) ||
          !platform::copyFile(path.c_str(), (path + ".new").c_str()) ||
          !platform::replaceFile((path + ".new").c_str(), path.c_str())) {
        state.SkipWithError("copy failed");
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSavegameCount * kSavegameLength);
}
BENCHMARK(BM_CopyTwice)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);

// The time per pass of each repetition, in the order they ran.
struct Passes {
  std::vector<double> realTimes;
  std::vector<double> cpuTimes;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Prints the ratio of the medians and its spread over repetitions paired by
// their number; nothing when either side has no repetition.
void printFigure(const char* name, const std::vector<double>& ours, const std::vector<double>& peer) {
  if (ours.empty() || peer.empty()) return;
  std::printf("ratio %s %.3f\n", name, median(ours) / median(peer));
  double low = 1e300, high = 0;
  for (std::size_t i = 0; i < ours.size() && i < peer.size(); ++i) {
    low = std::min(low, ours[i] / peer[i]);
    high = std::max(high, ours[i] / peer[i]);
  }
  std::printf("spread %s %.3f..%.3f\n", name, low, high);
}

void printPasses(const char* what, const Passes& passes) {
  if (passes.realTimes.empty()) return;
  const auto [lowest, highest] = std::minmax_element(passes.realTimes.begin(), passes.realTimes.end());
  std::printf("%s: median %.1f ms (%.1f..%.1f), processor time median %.1f ms\n", what, median(passes.realTimes),
              *lowest, *highest, median(passes.cpuTimes));
}

// Keeps the time per pass of every repetition for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal: the output is often collected into a log.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  Passes migrate;
  Passes copy;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      Passes* passes = name.rfind("BM_MigrateSavegames", 0) == 0 ? &migrate
                       : name.rfind("BM_CopyTwice", 0) == 0      ? &copy
                                                                 : nullptr;
      if (passes == nullptr) continue;
      passes->realTimes.push_back(run.GetAdjustedRealTime());
      passes->cpuTimes.push_back(run.GetAdjustedCPUTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Migration and copy passes in random order: the disk's busy spells fall
  // on both sides.
  std::vector<char*> arguments;
  bench::initializeInRandomOrder(&argc, &argv, arguments);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  printPasses("migration", reporter.migrate);
  printPasses("two copies", reporter.copy);
  // Goal: at most 1.2.
  printFigure("migrate_vs_two_copies", reporter.migrate.realTimes, reporter.copy.realTimes);
  // The same in processor time, which a busy machine disturbs less; it
  // leaves out the waits for the disk that both sides share.
  printFigure("migrate_vs_two_copies_cpu", reporter.migrate.cpuTimes, reporter.copy.cpuTimes);
  benchmark::Shutdown();
  return 0;
}
