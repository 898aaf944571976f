// Cost of the locks on the paths every component takes.
#include <quarn/Thread.h>

#include <benchmark/benchmark.h>

namespace {

void BM_MutexAcquireRelease(benchmark::State& state) {
  Quarn::Mutex m;
  for (auto _ : state) {
    m.acquire();
    m.release();
  }
}
BENCHMARK(BM_MutexAcquireRelease);

void BM_MutexNestedAcquireRelease(benchmark::State& state) {
  Quarn::Mutex m;
  // Held across the whole loop, so each timed acquire is a re-entrant one by the owning thread;
  // this needs a recursive Mutex.
  m.acquire();
  for (auto _ : state) {
    m.acquire();
    m.release();
  }
  m.release();
}
BENCHMARK(BM_MutexNestedAcquireRelease);

// A thread that asked for asynchronous cancellation pays for two switches
// of its cancel type around each operation.
void BM_MutexAcquireReleaseAsyncCancel(benchmark::State& state) {
  struct Async : Quarn::Thread {
    void run() override {}
  } t;
  t.set_cancel(Quarn::Thread::asynchronous);
  Quarn::Mutex m;
  for (auto _ : state) {
    m.acquire();
    m.release();
  }
  t.set_cancel(Quarn::Thread::deferred);
}
BENCHMARK(BM_MutexAcquireReleaseAsyncCancel);

// A wait whose predicate already holds: the lock, the predicate and exec(),
// as a monitor's consumer takes it when its queue is not empty.
void BM_ConditionWaitPredicateTrue(benchmark::State& state) {
  struct Ready : Quarn::Condition {
    bool condition() override { return true; }
  } c;
  for (auto _ : state) benchmark::DoNotOptimize(c.wait(0));
}
BENCHMARK(BM_ConditionWaitPredicateTrue);

void BM_AtomicIntFetchAdd(benchmark::State& state) {
  // Static, so in the 4-thread run all threads contend for one counter instead of each having its
  // own.
  static Quarn::AtomicInt a(0);
  for (auto _ : state) benchmark::DoNotOptimize(a.fetch_add(1));
}
BENCHMARK(BM_AtomicIntFetchAdd)->Threads(1)->Threads(4);

}  // namespace
