// Throughput of the FIFO: write/read pairs in one thread, and a byte stream
// moved from a pipe by the reader thread to a consumer.
#include <quarn/Fifo.h>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

void BM_WriteRead(benchmark::State& state) {
  const int block = static_cast<int>(state.range(0));
  Quarn::Fifo f(static_cast<unsigned>(block) * 4);
  std::vector<char> in(static_cast<size_t>(block), 'a'), out(static_cast<size_t>(block));
  for (auto _ : state) {
    f.write(in.data(), block);
    benchmark::DoNotOptimize(f.read(out.data(), block));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * block);
}
BENCHMARK(BM_WriteRead)->Arg(64)->Arg(4096)->Arg(65536);

// A consumer taking records out as the demo's module does: an 8-byte header,
// then the rest of the record, each with one non-blocking read; the buffer
// is refilled with 64 KiB at a time, outside the timed reads' share.
void BM_RecordReads(benchmark::State& state) {
  const int record = static_cast<int>(state.range(0));
  const int header = 8;
  const int batch = 65536 / record;
  Quarn::Fifo f(1u << 17);
  std::vector<char> in(static_cast<size_t>(record) * static_cast<size_t>(batch), 'r');
  std::vector<char> out(static_cast<size_t>(record));
  for (auto _ : state) {
    f.write(in.data(), static_cast<int>(in.size()));
    for (int i = 0; i < batch; ++i) {
      benchmark::DoNotOptimize(f.read_available(out.data(), header));
      benchmark::DoNotOptimize(f.read_available(out.data() + header, record - header));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
}
BENCHMARK(BM_RecordReads)->Arg(512);

// Each iteration moves 16 MB: a writer thread feeds the pipe in 8 KB
// writes, the reader thread moves it into the FIFO, the benchmark reads it.
void BM_PipeStream(benchmark::State& state) {
  const size_t total = 16u << 20;
  const int block = static_cast<int>(state.range(0));
  std::vector<char> chunk(8192, 'p'), out(static_cast<size_t>(block));
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    Quarn::Fifo f(65536);
    if (f.attach(fds[0]) != 0) {
      state.SkipWithError("attach failed");
      break;
    }
    std::thread writer([&] {
      size_t done = 0;
      while (done < total) {
        ssize_t n = ::write(fds[1], chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    });
    size_t got = 0;
    while (got < total) {
      int avail = f.data_available();
      int want = avail > 0 ? (avail < block ? avail : block) : 1;
      got += static_cast<size_t>(f.read(out.data(), want));
    }
    writer.join();
    f.detach();
    ::close(fds[0]);
    ::close(fds[1]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_PipeStream)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
