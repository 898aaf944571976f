// Per-event costs of a run state: the counters the acquisition loop bumps on
// every event, a status change with one observer, and the summary line.
#include <quarn/RunState.h>

#include <benchmark/benchmark.h>

#include <sstream>

namespace {

void BM_NewTrigger(benchmark::State& state) {
  Quarn::RunState s;
  for (auto _ : state) {
    s.new_trigger();
    s.new_written();
    s.set_throughput(4096);
  }
  // Reading the count after the loop gives the increments a visible use, so the compiler cannot
  // drop them as dead work.
  benchmark::DoNotOptimize(s.n_trigger());
}
BENCHMARK(BM_NewTrigger);

void BM_IsRunning(benchmark::State& state) {
  Quarn::RunState s;
  s.set_status(Quarn::RunState::Running);
  for (auto _ : state) benchmark::DoNotOptimize(s.isRunning());
}
BENCHMARK(BM_IsRunning);

struct Sink : Observer {
  void update(Observable*, Argument* arg) override {
    // The cast is unchecked: this sink may only observe an object whose notifications carry a
    // RunState::StatusType.
    last = static_cast<Arg<Quarn::RunState::StatusType>*>(arg)->get_value();
  }
  int last = 0;
};

void BM_StatusChangeWithObserver(benchmark::State& state) {
  Quarn::RunState s;
  Sink sink;
  s.addObserver(sink);
  bool running = false;
  for (auto _ : state) {
    // Flipping first makes the calls go Running, Paused, Running and so on, so no call repeats the
    // status set by the one before.
    running = !running;
    s.set_status(running ? Quarn::RunState::Running : Quarn::RunState::Paused);
  }
  benchmark::DoNotOptimize(sink.last);
  // The sink is declared after the state and destroyed before it, so it is detached while both
  // still exist.
  s.deleteObserver(sink);
}
BENCHMARK(BM_StatusChangeWithObserver);

void BM_StatusLine(benchmark::State& state) {
  Quarn::RunState s;
  s.set_status(Quarn::RunState::Running);
  s.start();
  std::ostringstream out;
  for (auto _ : state) {
    s.new_trigger();
    // Without this reset each line would be appended to the previous ones and the buffer would
    // grow with the iteration count.
    out.str(std::string());
    out << s;
  }
  benchmark::DoNotOptimize(out.str().size());
}
BENCHMARK(BM_StatusLine);

}  // namespace
