// Per-event cost of the acquisition loop: events per second through whole
// runs with one or several run managers and modules, with and without a
// monitor taking a copy of every block.
#include <quarn/DAQmanager.h>
#include <quarn/Module.h>
#include <quarn/Monitor.h>
#include <quarn/RunManager.h>
#include <quarn/Thread.h>

#include <benchmark/benchmark.h>

#include "detail/Loop.h"
#include "../support/Doubles.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace Quarn;

namespace {

class Source : public quarn_test::NullModule {
 public:
  Source(const DAQid& id, int bytes) : NullModule(id), _bytes(bytes) {}
  bool hasData() override { return true; }
  char* getData(int& size) override {
    size = _bytes;
    return _block;  // one block, handed out again every event
  }
  void deallocate(char*) override {}

 private:
  int _bytes;
  char _block[4096] = {};
};

// A monitor that takes copies as fast as they come. A consumer that keeps
// up falls asleep after each copy, so every copy also pays for waking it.
class Drain : public Monitor {
 public:
  Drain() : Monitor(1024) {}
  ~Drain() override {
    if (is_running()) stop_monitor();
  }
};

// A monitor far slower than acquisition: its queue stays full, so the loop
// pays only for the test that finds it full.
class Slow : public Monitor {
 public:
  Slow() : Monitor(16) {}
  ~Slow() override {
    if (is_running()) stop_monitor();
  }
  bool user_run(Event*) override {
    Quarn::wait(0.001);
    return true;
  }
};

// managers x modules, each block `bytes` long; a run of `events` per iteration.
enum class Mon { none, drain, slow };

void runEvents(benchmark::State& state, Mon mon) {
  const int managers = static_cast<int>(state.range(0));
  const int modules = static_cast<int>(state.range(1));
  const int bytes = 256;
  const unsigned events = 20000;
  std::vector<std::unique_ptr<Source>> sources;
  std::vector<std::unique_ptr<RunManager>> rms;
  for (int r = 0; r < managers; ++r) {
    rms.push_back(std::make_unique<RunManager>(DAQid("bench" + std::to_string(r))));
    for (int m = 0; m < modules; ++m) {
      sources.push_back(std::make_unique<Source>(DAQid("bench" + std::to_string(r) + "." + std::to_string(m)), bytes));
      rms.back()->addModule(sources.back().get());
    }
    rms.back()->set_max_events(events);
    if (mon == Mon::drain) rms.back()->set_monitor(new Drain);
    if (mon == Mon::slow) rms.back()->set_monitor(new Slow);
  }
  for (auto _ : state) {
    for (auto& rm : rms) rm->Activate();
    DAQmanager::theDAQmanager()->StartRun(0);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * events);
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * events * managers * modules,
                                                  benchmark::Counter::kIsRate);
  rms.clear();  // run managers first: they detach the modules
}

void BM_LoopEvents(benchmark::State& state) { runEvents(state, Mon::none); }
void BM_LoopEventsWithMonitor(benchmark::State& state) { runEvents(state, Mon::drain); }
void BM_LoopEventsWithFullMonitor(benchmark::State& state) { runEvents(state, Mon::slow); }

// The monitor copy on its own: one Event built and queued (or dropped when
// the queue is full) per call.
void BM_MonitorCopy(benchmark::State& state) {
  Drain mon;
  mon.start_monitor();
  std::vector<char> block(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    if (!mon.full()) mon.push_event(new Event(static_cast<int>(block.size()), block.data()));
  }
  mon.stop_monitor();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The walk's own cost per event, for `members` run managers: the snapshot
// protocol (refresh, park around the trigger, narrow) against the simpler
// alternative of holding the set's lock for each event's walk (twice: once
// for the Trigger broadcasts, once for the acquisitions, since the trigger
// may wait and must not hold it). The visit is a no-op call per member.
struct WalkSet {
  Mutex mtx;
  std::set<RunManager*> items;
  detail::ActiveWalk<RunManager*> walk;
  std::vector<std::unique_ptr<RunManager>> rms;
  explicit WalkSet(int members) {
    for (int i = 0; i < members; ++i) {
      rms.push_back(std::make_unique<RunManager>(DAQid("walk" + std::to_string(i))));
      items.insert(rms.back().get());
    }
    walk.changed();
  }
};

void visit(RunManager* rm) { benchmark::DoNotOptimize(rm->isActive()); }

void BM_WalkSnapshot(benchmark::State& state) {
  WalkSet s(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    s.walk.refresh(s.mtx, s.items);
    for (RunManager* rm : s.walk.walk()) visit(rm);
    s.walk.park();
    s.walk.narrow(s.mtx, s.items);
    for (RunManager* rm : s.walk.walk()) visit(rm);
  }
  s.walk.park();
}

void BM_WalkLockPerEvent(benchmark::State& state) {
  WalkSet s(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    {
      detail::MutexLock hold(s.mtx);
      for (RunManager* rm : s.items) visit(rm);
    }
    {
      detail::MutexLock hold(s.mtx);
      for (RunManager* rm : s.items) visit(rm);
    }
  }
}

}  // namespace

BENCHMARK(BM_WalkSnapshot)->Arg(1)->Arg(4);
BENCHMARK(BM_WalkLockPerEvent)->Arg(1)->Arg(4);
BENCHMARK(BM_LoopEvents)->Args({1, 1})->Args({1, 4})->Args({4, 1})->Args({4, 4});
BENCHMARK(BM_LoopEventsWithMonitor)->Args({1, 1})->Args({4, 4});
BENCHMARK(BM_LoopEventsWithFullMonitor)->Args({1, 1})->Args({4, 4});
BENCHMARK(BM_MonitorCopy)->Arg(256)->Arg(4096);
