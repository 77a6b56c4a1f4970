// Packing and unpacking the corpus, ours beside the peers, in one run.
//
// Sizes: our optimal and fast packers against zlib -9 with fixed codes and
// zopfli with fixed blocks, each peer's output re-expressed as our stream
// (the same items, coded in our bit order, without block headers), so every
// size is a size in our format. Unpacking: our optimal stream through the
// decoder and the buffers that file installation unpacks a record with (the
// windowed decoder, a piece of packed bytes and a window of output) against
// zlib's inflate and libdeflate on the same items written as one fixed-code
// DEFLATE block into one output area. Every stream is checked to give the
// file back before anything is timed.
//
// The corpus folder is the argument left after the benchmark flags, else
// QUORRIN_CORPUS_DIR, else ../shared/corpus seen from the repository root.
// The run ends with tables of figures and one line per ratio, "ratio NAME
// VALUE", each timed one followed by "spread NAME LOW..HIGH". Times are
// processor times, which a busy machine disturbs less than wall time; a
// ratio is that of the medians of the repetitions, its spread the lowest and
// highest ratio of repetitions paired by their number. The repetitions of all
// the benchmarks run short and in random order (bench/random_order.h), so a
// pair is two repetitions at unrelated moments, and the spread shows how far
// one quiet or busy moment moves the ratio.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>
#include <zopfli/deflate.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/random_order.h"
#include "codec/packer.h"
#include "codec/payload_decoder.h"
#include "codec/windowed_decoder.h"
#include "tests/codec/reference_decoder.h"
#include "tests/codec/stream_tools.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct CorpusFile {
  std::string name;
  Bytes content;
  Bytes optimal;                 // our stream, optimal parse
  Bytes fast;                    // our stream, fast parse
  Bytes deflated;                // the optimal stream's items as one fixed DEFLATE block
  std::size_t zlibLength = 0;    // zlib -9 Z_FIXED, in our format
  std::size_t zopfliLength = 0;  // zopfli fixed blocks, in our format
};

std::vector<CorpusFile> corpus;
Bytes scratch;  // every unpack writes here

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "codec_bench: %s\n", what.c_str());
  std::exit(1);
}

Bytes packZlibFixed(const Bytes& in) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_FIXED) != Z_OK) fail("deflateInit2");
  Bytes out(deflateBound(&z, static_cast<uLong>(in.size())) + 64);
  z.next_in = const_cast<unsigned char*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) fail("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes packZopfliFixed(const Bytes& in) {
  ZopfliOptions options;
  ZopfliInitOptions(&options);
  options.blocksplitting = 0;
  unsigned char bitPointer = 0;
  unsigned char* out = nullptr;
  std::size_t outLength = 0;
  ZopfliDeflatePart(&options, 1, 1, in.data(), 0, in.size(), &bitPointer, &out, &outLength);
  Bytes result(out, out + outLength);
  std::free(out);
  return result;
}

// The buffers that file installation unpacks a record through, of the
// lengths it gives them: packed bytes in pieces of 1 MiB, output in windows of
// 1 MiB behind 32 KiB of history.
constexpr std::size_t kPieceLength = 1 << 20;
constexpr std::size_t kWindowLength = codec::WindowedDecoder::kHistoryLength + (1 << 20);
Bytes piece(kPieceLength);
Bytes window(kWindowLength);

// Whether the install reads the packed bytes once and keeps them in the piece
// for every pass over them, rather than a piece at a time in each pass.
bool heldWhole(const Bytes& packed) { return packed.size() <= kPieceLength; }

// Unpacks `packed` as file installation does, handing every window of output
// to take(bytes, length); the number of bytes, or -1. A stream that is
// heldWhole must be in `piece` already; any other is copied in a piece at a
// time, as the install reads it.
template <class Take>
long unpackWindowed(const Bytes& packed, std::size_t outputLength, Take&& take) {
  codec::WindowedDecoder decoder(piece.data(), piece.size(), window.data(), window.size(),
                                 static_cast<std::uint32_t>(packed.size()), static_cast<std::uint32_t>(outputLength));
  std::size_t packedRead = 0;
  if (heldWhole(packed)) {
    decoder.inputAdded(packed.size());
    packedRead = packed.size();
  }
  for (;;) {
    const int result = decoder.run();
    if (result == codec::WindowedDecoder::kWantInput) {
      const std::size_t wanted = decoder.inputWanted();
      std::memcpy(decoder.inputSpace(), packed.data() + packedRead, wanted);
      packedRead += wanted;
      decoder.inputAdded(wanted);
    } else if (result == codec::WindowedDecoder::kOutputReady) {
      take(decoder.ready(), decoder.readyLength());
      decoder.readyTaken();
    } else if (result == 0 && decoder.outputCount() == outputLength) {
      take(decoder.ready(), decoder.readyLength());
      return static_cast<long>(outputLength);
    } else {
      return -1;
    }
  }
}

void holdIfWhole(const Bytes& packed) {
  if (heldWhole(packed)) std::copy(packed.begin(), packed.end(), piece.begin());
}

void checkOurs(const CorpusFile& f, const Bytes& packed, const char* what) {
  holdIfWhole(packed);
  std::size_t taken = 0;
  const long length = unpackWindowed(packed, f.content.size(), [&](const unsigned char* bytes, std::size_t count) {
    std::memcpy(scratch.data() + taken, bytes, count);
    taken += count;
  });
  if (length != static_cast<long>(f.content.size()) || taken != f.content.size() ||
      !std::equal(f.content.begin(), f.content.end(), scratch.begin())) {
    fail(std::string(what) + " does not unpack to " + f.name);
  }
}

// A peer's DEFLATE stream as our stream, checked to give the file back.
std::size_t reexpressedLength(const CorpusFile& f, const Bytes& deflated, const char* what) {
  std::vector<reference::Item> items;
  stream_tools::DeflateItemReader reader(deflated.data(), deflated.size());
  if (!reader.read(&items)) fail(std::string(what) + " output unreadable for " + f.name);
  const Bytes ours = stream_tools::packItems(items);
  checkOurs(f, ours, what);
  return ours.size();
}

void loadCorpus(const std::string& folder) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    // The folder's README describes the corpus and is not part of it.
    if (entry.is_regular_file() && entry.path().stem() != "README") paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  std::size_t largest = 0;
  for (const auto& path : paths) {
    std::ifstream file(path, std::ios::binary);
    CorpusFile f;
    f.name = path.filename().string();
    f.content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    largest = std::max(largest, f.content.size());
    corpus.push_back(std::move(f));
  }
  if (corpus.empty()) fail("no files in " + folder);
  scratch.assign(largest + 1, 0);

  for (CorpusFile& f : corpus) {
    f.optimal = codec::packStream(f.content.data(), f.content.size(), codec::PackMode::kOptimal);
    f.fast = codec::packStream(f.content.data(), f.content.size(), codec::PackMode::kFast);
    checkOurs(f, f.optimal, "optimal stream");
    checkOurs(f, f.fast, "fast stream");
    const reference::Unpacked items = reference::unpack(f.optimal.data(), f.optimal.size(), f.content.size());
    if (items.corrupt || items.output != f.content) fail("reference decoder disagrees on " + f.name);
    f.deflated = stream_tools::deflateFixedBlock(items.items);
    f.zlibLength = reexpressedLength(f, packZlibFixed(f.content), "zlib");
    f.zopfliLength = reexpressedLength(f, packZopfliFixed(f.content), "zopfli");
  }
}

// ---------------------------------------------------------------------------
// The timed work.

void packOptimal(benchmark::State& state, const CorpusFile* f) {
  for (auto _ : state) {
    Bytes packed = codec::packStream(f->content.data(), f->content.size(), codec::PackMode::kOptimal);
    benchmark::DoNotOptimize(packed.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f->content.size()));
}

void packFast(benchmark::State& state, const CorpusFile* f) {
  for (auto _ : state) {
    Bytes packed = codec::packStream(f->content.data(), f->content.size(), codec::PackMode::kFast);
    benchmark::DoNotOptimize(packed.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f->content.size()));
}

void packZlib(benchmark::State& state, const CorpusFile* f) {
  for (auto _ : state) {
    Bytes packed = packZlibFixed(f->content);
    benchmark::DoNotOptimize(packed.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f->content.size()));
}

void packZopfli(benchmark::State& state, const CorpusFile* f) {
  for (auto _ : state) {
    Bytes packed = packZopfliFixed(f->content);
    benchmark::DoNotOptimize(packed.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f->content.size()));
}

// The output stays in the window, as libdeflate's stays in its output area:
// where the install writes it to a file, either would be copied once more.
void unpackOursBench(benchmark::State& state, const CorpusFile* f) {
  holdIfWhole(f->optimal);  // read before the passes, as the install reads it
  for (auto _ : state) {
    const long length = unpackWindowed(f->optimal, f->content.size(), [](const unsigned char* bytes, std::size_t) {
      benchmark::DoNotOptimize(bytes);
    });
    if (length != static_cast<long>(f->content.size())) fail("windowed decoder " + f->name);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f->content.size()));
}

void unpackZlib(benchmark::State& state, const CorpusFile* f) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) fail("inflateInit2");
  for (auto _ : state) {
    inflateReset(&z);
    z.next_in = const_cast<unsigned char*>(f->deflated.data());
    z.avail_in = static_cast<uInt>(f->deflated.size());
    z.next_out = scratch.data();
    z.avail_out = static_cast<uInt>(scratch.size());
    if (inflate(&z, Z_FINISH) != Z_STREAM_END || z.total_out != f->content.size()) fail("inflate " + f->name);
    benchmark::ClobberMemory();
  }
  inflateEnd(&z);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f->content.size()));
}

void unpackLibdeflate(benchmark::State& state, const CorpusFile* f) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    std::size_t produced = 0;
    if (libdeflate_deflate_decompress(d, f->deflated.data(), f->deflated.size(), scratch.data(), scratch.size(),
                                      &produced) != LIBDEFLATE_SUCCESS ||
        produced != f->content.size()) {
      fail("libdeflate " + f->name);
    }
    benchmark::ClobberMemory();
  }
  libdeflate_free_decompressor(d);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f->content.size()));
}

// ---------------------------------------------------------------------------
// Collecting the times for the closing table.

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that a log stays plain text.
  RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      // Processor time: other programs on a busy machine lengthen wall time.
      repetitions[run.run_name.function_name].push_back(run.cpu_accumulated_time / static_cast<double>(run.iterations));
    }
    ConsoleReporter::ReportRuns(runs);
  }

  bool has(const std::string& name) const { return repetitions.count(name) != 0; }
  // The median of the repetitions' seconds per pass.
  double seconds(const std::string& name) const {
    std::vector<double> sorted = repetitions.at(name);
    std::sort(sorted.begin(), sorted.end());
    const std::size_t middle = sorted.size() / 2;
    return sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  }
  // Each repetition's seconds per pass, in the order they ran.
  const std::vector<double>& each(const std::string& name) const { return repetitions.at(name); }

 private:
  std::map<std::string, std::vector<double>> repetitions;
};

// The lowest and highest value a time ratio takes over the repetitions: for
// each repetition number, the `over` kind's seconds summed over `files`
// divided by the `under` kind's.
struct Spread {
  double low = 1e300;
  double high = 0;
};

Spread pairedSpread(const RatioReporter& times, const std::vector<const CorpusFile*>& files, const char* over,
                    const char* under) {
  std::size_t count = SIZE_MAX;
  for (const CorpusFile* f : files) {
    count = std::min({count, times.each(over + f->name).size(), times.each(under + f->name).size()});
  }
  Spread spread;
  for (std::size_t k = 0; k < count; ++k) {
    double overSeconds = 0, underSeconds = 0;
    for (const CorpusFile* f : files) {
      overSeconds += times.each(over + f->name)[k];
      underSeconds += times.each(under + f->name)[k];
    }
    spread.low = std::min(spread.low, overSeconds / underSeconds);
    spread.high = std::max(spread.high, overSeconds / underSeconds);
  }
  return spread;
}

std::vector<const CorpusFile*> allFiles() {
  std::vector<const CorpusFile*> files;
  for (const CorpusFile& f : corpus) files.push_back(&f);
  return files;
}

void printTimeRatio(const char* name, double value, const Spread& spread) {
  std::printf("ratio %s %.3f\n", name, value);
  std::printf("spread %s %.3f..%.3f\n", name, spread.low, spread.high);
}

const char* const kPackKinds[] = {"pack/optimal/", "pack/fast/", "pack/zlib9_fixed/", "pack/zopfli_fixed/"};
const char* const kUnpackKinds[] = {"unpack/ours/", "unpack/zlib/", "unpack/libdeflate/"};

// True when every kind ran on every file; a filtered run (say
// --benchmark_filter=unpack) still gets the half of the summary it measured.
template <std::size_t N>
bool allRan(const RatioReporter& times, const char* const (&kinds)[N]) {
  for (const CorpusFile& f : corpus) {
    for (const char* kind : kinds) {
      if (!times.has(kind + f.name)) return false;
    }
  }
  return true;
}

void printPackSummary(const RatioReporter& times) {
  std::printf("\n%-20s %10s %10s %10s %10s %10s %9s %9s %9s %9s\n", "file", "bytes", "optimal", "fast", "zlib -9",
              "zopfli", "opt ms", "fast ms", "zlib ms", "zopfli ms");
  double totalBytes = 0, totalOptimal = 0, totalFast = 0, totalZlib = 0, totalZopfli = 0;
  double packOptimalSeconds = 0, packFastSeconds = 0, packZlibSeconds = 0, packZopfliSeconds = 0;
  double worstSize = 0, worstFastSize = 0;
  for (const CorpusFile& f : corpus) {
    const double po = times.seconds("pack/optimal/" + f.name), pf = times.seconds("pack/fast/" + f.name);
    const double pz = times.seconds("pack/zlib9_fixed/" + f.name), pp = times.seconds("pack/zopfli_fixed/" + f.name);
    std::printf("%-20s %10zu %10zu %10zu %10zu %10zu %9.2f %9.2f %9.2f %9.1f\n", f.name.c_str(), f.content.size(),
                f.optimal.size(), f.fast.size(), f.zlibLength, f.zopfliLength, po * 1e3, pf * 1e3, pz * 1e3, pp * 1e3);
    totalBytes += static_cast<double>(f.content.size());
    totalOptimal += static_cast<double>(f.optimal.size());
    totalFast += static_cast<double>(f.fast.size());
    totalZlib += static_cast<double>(f.zlibLength);
    totalZopfli += static_cast<double>(f.zopfliLength);
    packOptimalSeconds += po;
    packFastSeconds += pf;
    packZlibSeconds += pz;
    packZopfliSeconds += pp;
    worstSize = std::max(worstSize, static_cast<double>(f.optimal.size()) / static_cast<double>(f.zopfliLength));
    worstFastSize = std::max(worstFastSize, static_cast<double>(f.fast.size()) / static_cast<double>(f.zopfliLength));
  }
  std::printf("%-20s %10.0f %10.0f %10.0f %10.0f %10.0f %9.2f %9.2f %9.2f %9.1f\n\n", "total", totalBytes, totalOptimal,
              totalFast, totalZlib, totalZopfli, packOptimalSeconds * 1e3, packFastSeconds * 1e3, packZlibSeconds * 1e3,
              packZopfliSeconds * 1e3);
  std::printf("ratio pack_size_vs_zopfli %.4f\n", totalOptimal / totalZopfli);
  std::printf("ratio pack_size_vs_zopfli_worst_file %.4f\n", worstSize);
  printTimeRatio("pack_time_vs_zlib9", packOptimalSeconds / packZlibSeconds,
                 pairedSpread(times, allFiles(), "pack/optimal/", "pack/zlib9_fixed/"));
  std::printf("ratio pack_size_fast_vs_zopfli %.4f\n", totalFast / totalZopfli);
  std::printf("ratio pack_size_fast_vs_zopfli_worst_file %.4f\n", worstFastSize);
  printTimeRatio("pack_time_fast_vs_zlib9", packFastSeconds / packZlibSeconds,
                 pairedSpread(times, allFiles(), "pack/fast/", "pack/zlib9_fixed/"));
  std::printf("ratio pack_size_vs_zlib9 %.4f\n", totalOptimal / totalZlib);
}

// Per file: throughputs and our speed against each peer's (above 1: we are
// faster), the latter with its spread. The worst file against a peer is the
// one where that ratio of the medians is lowest.
void printUnpackSummary(const RatioReporter& times) {
  std::printf("\n%-20s %10s %9s %9s %9s %9s %13s %9s %13s\n", "file", "bytes", "ours MB/s", "zlib MB/s", "ldfl MB/s",
              "vs zlib", "spread", "vs ldfl", "spread");
  double totalBytes = 0, unpackOursSeconds = 0, unpackZlibSeconds = 0, unpackLibdeflateSeconds = 0;
  double worstUnpackVsZlib = 1e9, worstUnpackVsLibdeflate = 1e9;
  const CorpusFile* worstVsZlib = nullptr;
  const CorpusFile* worstVsLibdeflate = nullptr;
  for (const CorpusFile& f : corpus) {
    const double uo = times.seconds("unpack/ours/" + f.name), uz = times.seconds("unpack/zlib/" + f.name);
    const double ul = times.seconds("unpack/libdeflate/" + f.name);
    const double mb = static_cast<double>(f.content.size()) / 1e6;
    const Spread vsZlib = pairedSpread(times, {&f}, "unpack/zlib/", "unpack/ours/");
    const Spread vsLibdeflate = pairedSpread(times, {&f}, "unpack/libdeflate/", "unpack/ours/");
    std::printf("%-20s %10zu %9.0f %9.0f %9.0f %9.3f  %5.3f..%5.3f %9.3f  %5.3f..%5.3f\n", f.name.c_str(),
                f.content.size(), mb / uo, mb / uz, mb / ul, uz / uo, vsZlib.low, vsZlib.high, ul / uo,
                vsLibdeflate.low, vsLibdeflate.high);
    totalBytes += static_cast<double>(f.content.size());
    unpackOursSeconds += uo;
    unpackZlibSeconds += uz;
    unpackLibdeflateSeconds += ul;
    if (uz / uo < worstUnpackVsZlib) {
      worstUnpackVsZlib = uz / uo;
      worstVsZlib = &f;
    }
    if (ul / uo < worstUnpackVsLibdeflate) {
      worstUnpackVsLibdeflate = ul / uo;
      worstVsLibdeflate = &f;
    }
  }
  const double mb = totalBytes / 1e6;
  std::printf("%-20s %10.0f %9.0f %9.0f %9.0f %9.3f %13s %9.3f\n\n", "total", totalBytes, mb / unpackOursSeconds,
              mb / unpackZlibSeconds, mb / unpackLibdeflateSeconds, unpackZlibSeconds / unpackOursSeconds, "",
              unpackLibdeflateSeconds / unpackOursSeconds);
  std::printf("worst file against libdeflate: %s; against zlib: %s\n", worstVsLibdeflate->name.c_str(),
              worstVsZlib->name.c_str());
  printTimeRatio("unpack_vs_libdeflate", unpackLibdeflateSeconds / unpackOursSeconds,
                 pairedSpread(times, allFiles(), "unpack/libdeflate/", "unpack/ours/"));
  printTimeRatio("unpack_vs_libdeflate_worst_file", worstUnpackVsLibdeflate,
                 pairedSpread(times, {worstVsLibdeflate}, "unpack/libdeflate/", "unpack/ours/"));
  printTimeRatio("unpack_vs_zlib", unpackZlibSeconds / unpackOursSeconds,
                 pairedSpread(times, allFiles(), "unpack/zlib/", "unpack/ours/"));
  printTimeRatio("unpack_vs_zlib_worst_file", worstUnpackVsZlib,
                 pairedSpread(times, {worstVsZlib}, "unpack/zlib/", "unpack/ours/"));
}

void printSummary(const RatioReporter& times) {
  const bool packRan = allRan(times, kPackKinds), unpackRan = allRan(times, kUnpackKinds);
  if (packRan) printPackSummary(times);
  if (unpackRan) printUnpackSummary(times);
  if (!packRan && !unpackRan) std::printf("\nno summary: neither every pack nor every unpack benchmark ran\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Takes the benchmark library's flags out of argv; what is left may name the corpus.
  std::vector<char*> arguments;
  bench::initializeInRandomOrder(&argc, &argv, arguments);
  const char* folder = argc > 1 ? argv[1] : std::getenv("QUORRIN_CORPUS_DIR");
  if (argc > 2) fail("usage: codec_bench [benchmark flags] [CORPUS_DIR]");
  loadCorpus(folder != nullptr && *folder != '\0' ? folder : "../shared/corpus");

  // Seven repetitions of at least 0.2 s: about as long a run as three of the
  // library's 0.5 s, in more and shorter pieces to interleave.
  constexpr int kRepetitions = 7;
  const auto repeated = [](benchmark::internal::Benchmark* benchmark) {
    benchmark->Repetitions(kRepetitions)->MinTime(0.2);
  };
  for (const CorpusFile& f : corpus) {
    repeated(benchmark::RegisterBenchmark(("pack/optimal/" + f.name).c_str(), packOptimal, &f));
    repeated(benchmark::RegisterBenchmark(("pack/fast/" + f.name).c_str(), packFast, &f));
    repeated(benchmark::RegisterBenchmark(("pack/zlib9_fixed/" + f.name).c_str(), packZlib, &f));
    // Slow enough that one timing per repetition is plenty.
    benchmark::RegisterBenchmark(("pack/zopfli_fixed/" + f.name).c_str(), packZopfli, &f)
        ->Repetitions(kRepetitions)
        ->Iterations(1);
  }
  for (const CorpusFile& f : corpus) {
    repeated(benchmark::RegisterBenchmark(("unpack/ours/" + f.name).c_str(), unpackOursBench, &f));
    repeated(benchmark::RegisterBenchmark(("unpack/zlib/" + f.name).c_str(), unpackZlib, &f));
    repeated(benchmark::RegisterBenchmark(("unpack/libdeflate/" + f.name).c_str(), unpackLibdeflate, &f));
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  printSummary(reporter);
  return 0;
}
