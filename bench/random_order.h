// Benchmark programs that hold ours against a peer run the repetitions of all
// their benchmarks in random order. A busy spell of a few seconds on a shared
// machine then takes a few repetitions from several benchmarks, ours and the
// peers' alike, rather than every repetition of one of them, and the ratio of
// the two holds still.
#pragma once

#include <benchmark/benchmark.h>

#include <vector>

namespace bench {

// benchmark::Initialize with the random order asked for ahead of the command
// line's own flags, which still decide: the library takes the last of a
// flag's values. `arguments` keeps argv's new contents while the program runs.
inline void initializeInRandomOrder(int* argc, char*** argv, std::vector<char*>& arguments) {
  static char randomOrder[] = "--benchmark_enable_random_interleaving=true";
  arguments.assign(*argv, *argv + *argc);
  arguments.insert(arguments.begin() + 1, randomOrder);
  *argc = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  *argv = arguments.data();
  benchmark::Initialize(argc, *argv);
}

}  // namespace bench
