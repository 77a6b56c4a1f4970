// Throughput of the script relocation: the bytecode label walker over a
// megabyte of stored bytecode, and remapOffset over a million offsets. A plain
// copy of the same megabyte runs beside the walker as the floor it is read
// against. The walker's and the copy's repetitions run in random order
// (bench/random_order.h); a ratio is that of the medians of their processor
// times, followed by its spread, the lowest and highest ratio of repetitions
// paired by their number.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/random_order.h"
#include "platform/host_platform.h"
#include "relocation/patchscript.h"
#include "relocation/relocation_tables.h"

namespace {

constexpr std::size_t kBytecodeLength = 1 << 20;
constexpr int kOffsetCount = 1000000;
constexpr std::int32_t kOldScriptLength = 260253;

// Fixed seed: every run walks the same bytes.
struct Random {
  std::uint32_t state = 0x51ED2705;
  std::uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
};

void putLabel(std::vector<unsigned char>& out, Random& random) {
  const std::uint32_t value = random.next() % kOldScriptLength;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void putFill(std::vector<unsigned char>& out, int length) { out.insert(out.end(), length, 0x01); }

void putString(std::vector<unsigned char>& out, Random& random) {
  const int length = static_cast<int>(random.next() % 16);
  for (int i = 0; i < length; ++i) out.push_back(static_cast<unsigned char>('a' + random.next() % 26));
  out.push_back(0);
}

// Whole instructions of the kinds a savegame stores, with and without labels
// and strings, in random order, topped up with one-byte 48s to exactly 1 MB.
std::vector<unsigned char> mixedBytecode() {
  Random random;
  std::vector<unsigned char> out;
  out.reserve(kBytecodeLength + 64);
  while (out.size() + 64 < kBytecodeLength) {
    const unsigned kind = random.next() % 10;
    switch (kind) {
      case 0:
        out.push_back(52);
        putFill(out, 11);
        putLabel(out, random);
        putLabel(out, random);
        break;
      case 1:
        out.push_back(205);
        putFill(out, 9);
        putString(out, random);
        putFill(out, 4);
        putLabel(out, random);
        break;
      case 2:
        out.push_back(62);
        putFill(out, 15);
        putLabel(out, random);
        putLabel(out, random);
        putString(out, random);
        break;
      case 3:
        out.push_back(78);
        putLabel(out, random);
        break;
      case 4:
        out.push_back(191);
        putFill(out, 13);
        putLabel(out, random);
        break;
      case 5:
        out.push_back(171);
        putLabel(out, random);
        putString(out, random);
        break;
      case 6:
        out.push_back(64);
        putString(out, random);
        break;
      case 7:
        out.push_back(68);
        putFill(out, 4);
        break;
      case 8:
        out.push_back(10);
        putFill(out, 10);
        break;
      default: out.push_back(48); break;
    }
  }
  out.resize(kBytecodeLength, 48);
  return out;
}

void BM_Patchscript(benchmark::State& state) {
  const relocation::PatchIndex patch = static_cast<relocation::PatchIndex>(state.range(0));
  const std::vector<unsigned char> original = mixedBytecode();
  std::vector<unsigned char> bytecode = original;
  std::int64_t labelCount = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Fresh labels each pass, and the host's record of trace lines kept short.
    std::memcpy(bytecode.data(), original.data(), original.size());
    host::resetWorld();
    state.ResumeTiming();
    labelCount = relocation::patchscript(patch, bytecode.data(), static_cast<std::int32_t>(bytecode.size()));
    benchmark::DoNotOptimize(labelCount);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBytecodeLength));
  state.counters["labels"] = static_cast<double>(labelCount);
}
// Short repetitions, many of them, for the median and its spread.
constexpr int kRepetitions = 7;
constexpr double kRepetitionSeconds = 0.2;
BENCHMARK(BM_Patchscript)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kRepetitions)
    ->MinTime(kRepetitionSeconds);

void BM_CopyFloor(benchmark::State& state) {
  const std::vector<unsigned char> original = mixedBytecode();
  std::vector<unsigned char> bytecode(original.size());
  for (auto _ : state) {
    std::memcpy(bytecode.data(), original.data(), original.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBytecodeLength));
}
BENCHMARK(BM_CopyFloor)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions)->MinTime(kRepetitionSeconds);

// Offsets spread over the whole old script, so every walk length of the edit
// list occurs, plus a few beyond either end.
void BM_RemapOffset(benchmark::State& state) {
  const relocation::PatchIndex patch = static_cast<relocation::PatchIndex>(state.range(0));
  Random random;
  std::vector<relocation::ScriptOffset> offsets(kOffsetCount);
  for (auto& offset : offsets) {
    offset = static_cast<relocation::ScriptOffset>(random.next() % (kOldScriptLength + 200)) - 100;
  }
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (relocation::ScriptOffset offset : offsets) sum += relocation::remapOffset(patch, offset);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kOffsetCount);
}
BENCHMARK(BM_RemapOffset)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Keeps the processor time per pass of every repetition of the walker and of
// the copy, in the order they ran, for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal: the output is often collected into a log.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  std::vector<double> walkTimes[2];  // by edit list
  std::vector<double> copyTimes;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.run_name.function_name + "/" + run.run_name.args;
      if (name == "BM_Patchscript/0") walkTimes[0].push_back(run.GetAdjustedCPUTime());
      if (name == "BM_Patchscript/1") walkTimes[1].push_back(run.GetAdjustedCPUTime());
      if (name == "BM_CopyFloor/") copyTimes.push_back(run.GetAdjustedCPUTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> arguments;
  bench::initializeInRandomOrder(&argc, &argv, arguments);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // How many times a plain copy of the same megabyte the walk takes: the walk
  // reads every byte once and writes only labels, so the copy is its floor.
  for (int patch = 0; patch < 2; ++patch) {
    const std::vector<double>& walk = reporter.walkTimes[patch];
    const std::vector<double>& copy = reporter.copyTimes;
    if (walk.empty() || copy.empty()) continue;
    double low = 1e300, high = 0;
    for (std::size_t i = 0; i < walk.size() && i < copy.size(); ++i) {
      low = std::min(low, walk[i] / copy[i]);
      high = std::max(high, walk[i] / copy[i]);
    }
    std::printf("ratio patchscript%d_vs_copy %.3f\n", patch, median(walk) / median(copy));
    std::printf("spread patchscript%d_vs_copy %.3f..%.3f\n", patch, low, high);
  }
  benchmark::Shutdown();
  return 0;
}
