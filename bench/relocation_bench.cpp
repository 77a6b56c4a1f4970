// Throughput of the script relocation: the bytecode label walker over a
// megabyte of stored bytecode, and remapOffset over a million offsets. A plain
// copy of the same megabyte runs beside the walker as the floor it is read
// against.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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
BENCHMARK(BM_Patchscript)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_CopyFloor(benchmark::State& state) {
  const std::vector<unsigned char> original = mixedBytecode();
  std::vector<unsigned char> bytecode(original.size());
  for (auto _ : state) {
    std::memcpy(bytecode.data(), original.data(), original.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBytecodeLength));
}
BENCHMARK(BM_CopyFloor)->Unit(benchmark::kMicrosecond);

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

// Keeps the time per pass of the walker and of the copy for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal: the output is often collected into a log.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  double walkTime[2] = {0, 0};  // by edit list
  double copyTime = 0;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.benchmark_name();
      if (name == "BM_Patchscript/0") walkTime[0] = run.GetAdjustedRealTime();
      if (name == "BM_Patchscript/1") walkTime[1] = run.GetAdjustedRealTime();
      if (name == "BM_CopyFloor") copyTime = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // How many times a plain copy of the same megabyte the walk takes: the walk
  // reads every byte once and writes only labels, so the copy is its floor.
  for (int patch = 0; patch < 2; ++patch) {
    if (reporter.walkTime[patch] > 0 && reporter.copyTime > 0) {
      std::printf("ratio patchscript%d_vs_copy %.3f\n", patch, reporter.walkTime[patch] / reporter.copyTime);
    }
  }
  benchmark::Shutdown();
  return 0;
}
