// The per-event costs a module adds to the loop: taking and returning a data
// block through the shared record, and dispatching the trigger command.
#include <quarn/Module.h>
#include <quarn/RunCommand.h>

#include <benchmark/benchmark.h>

#include "../support/Doubles.h"

namespace {

struct Idle : quarn_test::NullModule {
  Idle() : NullModule(Quarn::DAQid("bench")) {}
};

void BM_BlockRoundTrip(benchmark::State& state) {
  Idle m;
  const int size = static_cast<int>(state.range(0));
  for (auto _ : state) {
    char* b = m.allocate(size);
    benchmark::DoNotOptimize(b);
    m.deallocate(b);
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_BlockRoundTrip)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_BlockRoundTrip)->Arg(4096)->Threads(4);

void BM_TriggerBroadcast(benchmark::State& state) {
  Quarn::RunCommand rc;
  Idle m;
  m.RegisterDAQ(&rc);
  rc.send_command(Quarn::RunCommand::run);
  for (auto _ : state) rc.send_command(Quarn::RunCommand::trigger);
  m.UnRegisterDAQ(true);
}
BENCHMARK(BM_TriggerBroadcast);

}  // namespace
