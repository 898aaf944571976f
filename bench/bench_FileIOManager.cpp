// Throughput of the output files: megabytes per second accepted by write(),
// plain and gzip-compressed, for typical block sizes of an acquisition, and
// compressed by each engine with 0, 1 and 4 compressor threads.
#include <quarn/FileIOManager.h>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

// Detector-like data: 16-bit samples scattered around a pedestal, which
// compresses about as well as real readout does.
std::vector<char> samples(size_t bytes) {
  std::mt19937 gen(1);
  std::normal_distribution<double> noise(1000.0, 30.0);
  std::vector<uint16_t> v(bytes / 2);
  for (auto& s : v) s = static_cast<uint16_t>(noise(gen));
  const char* p = reinterpret_cast<const char*>(v.data());
  return std::vector<char>(p, p + v.size() * 2);
}

void BM_Write(benchmark::State& state) {
  const bool compress = state.range(0) != 0;
  const size_t block = static_cast<size_t>(state.range(1));
  const auto engine = static_cast<Quarn::FileIOManager::Engine>(state.range(2));
  const int threads = static_cast<int>(state.range(3));
  if (!Quarn::FileIOManager::has_engine(engine)) {
    state.SkipWithError("the library was built without this engine");
    return;
  }
  // Blocks come in turn from a pool far larger than the compressor's
  // window, so it cannot just point back at the previous copy.
  const size_t pool = 16u << 20;
  std::vector<char> data = samples(pool);
  size_t at = 0;
  std::string tmpl = (std::filesystem::temp_directory_path() / "quarn-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  {
    // Rotation at 32 MB, started by the writer itself, as an application sees it;
    // "files" tells how many the series took (about one per 32 MB on disk).
    Quarn::FileIOManager m(compress, 32ul << 20);
    m.set_compression(engine, threads);
    if (m.open(tmpl + "/bench.dat") != 0) {
      state.SkipWithError("open failed");
      return;
    }
    for (auto _ : state) {
      if (m.write(data.data() + at, block) != static_cast<int>(block)) {
        state.SkipWithError("write failed");
        break;
      }
      at = at + 2 * block > pool ? 0 : at + block;
    }
    m.close();
    state.counters["files"] = m.file_number() + 1;
    uintmax_t disk = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmpl)) disk += e.file_size();
    // Bytes of data per byte on disk.
    state.counters["factor"] = static_cast<double>(state.iterations() * block) / static_cast<double>(disk);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block));
  std::filesystem::remove_all(tmpl);
}

// A bounded amount per run (about 128 MB) keeps the scratch files small.
// Engines: 0 zlib, 1 libdeflate, 2 ISA-L; zlib with 0 threads is the
// classic single stream.
void engines(benchmark::internal::Benchmark* b) {
  b->Args({0, 4096, 0, 0})->Args({0, 65536, 0, 0})->Args({1, 4096, 0, 0})->Args({1, 65536, 0, 0});
  for (int e : {0, 1, 2})
    for (int t : {0, 1, 4})
      if (e != 0 || t != 0) b->Args({1, 65536, e, t});
}
BENCHMARK(BM_Write)
    ->ArgNames({"gzip", "block", "engine", "threads"})
    ->Apply(engines)
    ->Iterations(2048)
    ->UseRealTime()  // the compressor threads work beside the writer
    ->Unit(benchmark::kMicrosecond);

// Small blocks show what write() costs beside the copy: its lock, its
// counts and its look at a due flush (about 64 MB per run).
void small_blocks(benchmark::internal::Benchmark* b) {
  for (int gzip : {0, 1}) b->Args({gzip, 64, 0, 0});
  b->Args({1, 64, 2, 4});
}
BENCHMARK(BM_Write)
    ->ArgNames({"gzip", "block", "engine", "threads"})
    ->Apply(small_blocks)
    ->Iterations(1 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kNanosecond);

}  // namespace
