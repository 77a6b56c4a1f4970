// The savegame stage over 50 savegames of 1 MB each, made of many op-blocks
// with bytecode, against copying the same files twice. The stage copies each
// savegame to its backup and writes its rewrite, two full copies, so the
// migration of the blocks in between should add little: the ratio of the two
// is what this program is for.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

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

  // Puts the unmigrated savegames back, so that every pass has the same work.
  void restore() const {
    for (int number = 0; number < kSavegameCount; ++number) {
      std::FILE* file = std::fopen(path(number).c_str(), "wb");
      if (file == nullptr) std::abort();
      std::fwrite(originals[number].data(), 1, originals[number].size(), file);
      std::fclose(file);
    }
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
    sync();  // no writeback of the restored files left to slow the pass down
    host::resetWorld();
    app::resetRunState();
    state.ResumeTiming();
    if (!savegame::patchSavegames(installDir.c_str(), app::oldFpanSize)) state.SkipWithError("migration failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSavegameCount * kSavegameLength);
}
// Writeback by other programs makes single passes vary; the ratio uses the
// median of several repetitions.
BENCHMARK(BM_MigrateSavegames)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_CopyTwice(benchmark::State& state) {
  const SavegameSet& set = savegames();
  for (auto _ : state) {
    state.PauseTiming();
    set.restore();
    sync();  // the same file-system state as the migration starts from
    host::resetWorld();
    state.ResumeTiming();
    for (int number = 0; number < kSavegameCount; ++number) {
      const std::string path = set.path(number);
      if (!platform::copyFile(path.c_str(), (path + ".bak").c_str()) ||
          !platform::copyFile(path.c_str(), (path + ".copy").c_str())) {
        state.SkipWithError("copy failed");
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSavegameCount * kSavegameLength);
}
BENCHMARK(BM_CopyTwice)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps the median time per pass of each benchmark for the ratio line.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal: the output is often collected into a log.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  double migrateTime = 0;
  double copyTime = 0;
  double migrateCpuTime = 0;
  double copyCpuTime = 0;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.aggregate_name != "median") continue;
      const std::string name = run.benchmark_name();
      if (name.rfind("BM_MigrateSavegames", 0) == 0) {
        migrateTime = run.GetAdjustedRealTime();
        migrateCpuTime = run.GetAdjustedCPUTime();
      }
      if (name.rfind("BM_CopyTwice", 0) == 0) {
        copyTime = run.GetAdjustedRealTime();
        copyCpuTime = run.GetAdjustedCPUTime();
      }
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
  if (reporter.migrateTime > 0 && reporter.copyTime > 0) {
    // Goal: at most 1.2.
    std::printf("ratio migrate_vs_two_copies %.3f\n", reporter.migrateTime / reporter.copyTime);
    // The same in processor time, which a busy machine disturbs less; it
    // leaves out the waits for the disk that both sides share.
    std::printf("ratio migrate_vs_two_copies_cpu %.3f\n", reporter.migrateCpuTime / reporter.copyCpuTime);
  }
  benchmark::Shutdown();
  return 0;
}
