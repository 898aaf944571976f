// Locks, atomic integers, threads, conditions, semaphores and sleeping.
#include <quarn/Thread.h>
#include <quarn/logger.h>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string hexAddress(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

// ---- Mutex -------------------------------------------------------------------

TEST(Mutex, ReentrantCountsAndOtherThreadAdmittedOnlyAfterLastRelease) {
  Quarn::Mutex m;
  EXPECT_EQ(m.acquire(), 1);
  EXPECT_EQ(m.acquire(), 2);
  EXPECT_EQ(m.acquire(), 3);

  std::atomic<bool> inside{false};
  std::thread other([&] {
    EXPECT_EQ(m.acquire(), 1);
    inside = true;
    EXPECT_EQ(m.release(), 0);
  });

  EXPECT_EQ(m.release(), 2);
  EXPECT_EQ(m.release(), 1);
  // Still held: whatever the scheduling, the other thread must not get in.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(inside.load());
  EXPECT_EQ(m.release(), 0);
  EXPECT_TRUE(quarn_test::eventually([&] { return inside.load(); }));
  other.join();
  EXPECT_FALSE(m.busy());
}

TEST(Mutex, BusyFromHolderAndFromAnotherThreadLeavesCountAlone) {
  Quarn::Mutex m;
  EXPECT_FALSE(m.busy());
  // A busy() on a free lock leaves it free with fresh bookkeeping.
  EXPECT_EQ(m.acquire(), 1);
  EXPECT_TRUE(m.busy());
  std::thread([&] { EXPECT_TRUE(m.busy()); }).join();
  EXPECT_EQ(m.acquire(), 2);  // count untouched by either busy()
  EXPECT_EQ(m.release(), 1);
  EXPECT_EQ(m.release(), 0);
  std::thread([&] { EXPECT_FALSE(m.busy()); }).join();
  EXPECT_EQ(m.acquire(), 1);
  EXPECT_EQ(m.release(), 0);
}

TEST(Mutex, ExcludesConcurrentHolders) {
  Quarn::Mutex m;
  long plain = 0;  // guarded only by m: a broken lock shows as a lost update
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        m.acquire();
        m.acquire();
        ++plain;
        m.release();
        m.release();
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(plain, 80000);
}

TEST(Mutex, DebugTraceLines) {
  Quarn::Mutex m;
  m.set_debug(true);
  std::string a = hexAddress(&m);
  quarn_test::CaptureFd out;
  m.acquire();
  m.acquire();
  m.release();
  m.release();
  m.set_debug(false);
  m.acquire();
  m.release();
  EXPECT_EQ(out.release(), "Mutex::acquire (" + a + ")\n" + "Mutex::acquire (" + a + ") count: 2\n" +
                               "Mutex::release (" + a + ") count: 1\n" + "Mutex::release (" + a + ") count: 0\n");
}

// Spins on busy() of a free lock with asynchronous cancellation, so a stop
// lands anywhere, inside busy() too: between its try, which takes the lock,
// and the release() that hands it back. run() builds no object with a
// destructor, so the unwind may start at any of its instructions.
class AsyncSpinner : public Quarn::Thread {
 public:
  explicit AsyncSpinner(Quarn::Mutex& m) : _m(m) {}
  void run() override {
    set_cancel(asynchronous);
    spinning.store(true);
    for (;;) _m.busy();
  }
  std::atomic<bool> spinning{false};

 private:
  Quarn::Mutex& _m;
};

TEST(Mutex, AsynchronousCancellationNeverLeavesTheLockHeld) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer gives every instrumented function a clean-up for
  // the unwind, and its memory checks are calls outside the unwind's tables:
  // an asynchronous cancellation landing on one ends the process.
  GTEST_SKIP() << "an asynchronous unwind cannot pass instrumented frames";
#endif
  Quarn::Mutex m;
  for (int round = 0; round < 30; ++round) {
    AsyncSpinner s(m);
    s.start();
    ASSERT_TRUE(quarn_test::eventually([&] { return s.spinning.load(); })) << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
    s.stop();
    ASSERT_FALSE(m.busy()) << round;
    ASSERT_EQ(m.acquire(), 1) << round;  // bookkeeping fresh as well
    ASSERT_EQ(m.release(), 0) << round;
  }
}

// ---- AtomicInt -----------------------------------------------------------------

TEST(AtomicInt, OperatorsAndTheirReturnValues) {
  Quarn::AtomicInt a(5);
  EXPECT_EQ(a.fetch_add(3), 5);
  EXPECT_EQ(a.load(), 8);
  EXPECT_EQ(++a, 9);
  EXPECT_EQ(a++, 9);
  EXPECT_EQ(a(), 10);
  EXPECT_EQ(a |= 6, 6);  // the argument, not the new value
  EXPECT_EQ(a.load(), 14);
  EXPECT_EQ(a &= 4, 4);
  EXPECT_EQ(a.load(), 4);
  EXPECT_EQ(a | 3, 7);
  EXPECT_EQ(a & 6, 4);
  EXPECT_EQ(a.load(), 4);
  EXPECT_EQ(a.fetch_sub(10), 4);
  EXPECT_EQ(a--, -6);
  EXPECT_EQ(--a, -8);
  EXPECT_EQ(a = 42, 42);
  a.store(-1);
  EXPECT_EQ(a.load(), -1);
}

TEST(AtomicInt, WrapsAsThirtyTwoBitTwosComplement) {
  Quarn::AtomicInt a(INT_MAX);
  EXPECT_EQ(++a, INT_MIN);
  EXPECT_EQ(a--, INT_MIN);
  EXPECT_EQ(a.load(), INT_MAX);
  EXPECT_EQ(a.fetch_add(INT_MAX), INT_MAX);
  EXPECT_EQ(a.load(), -2);
  a = INT_MIN;
  EXPECT_EQ(a.fetch_sub(1), INT_MIN);
  EXPECT_EQ(a.load(), INT_MAX);
}

TEST(AtomicInt, ConcurrentUpdatesAreNotLost) {
  Quarn::AtomicInt a(0);
  Quarn::AtomicInt flags(0);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        a++;
        a.fetch_sub(2);
        ++a;
      }
      flags |= 1 << t;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(a.load(), 0);
  EXPECT_EQ(flags.load(), 15);
}

// ---- Thread --------------------------------------------------------------------

// Runs a function as its run(); exposes the handle for the checks.
class FnThread : public Quarn::Thread {
 public:
  explicit FnThread(std::function<void(FnThread&)> f) : _f(std::move(f)) {}
  void run() override { _f(*this); }
  pthread_t handle() const { return _thread; }
  int niceness() const { return _nice; }

 private:
  std::function<void(FnThread&)> _f;
};

TEST(Thread, NeverStartedStopOnlySetsFlags) {
  FnThread t([](FnThread&) {});
  EXPECT_FALSE(t.is_running());
  EXPECT_FALSE(t.is_stopped());
  EXPECT_EQ(t.niceness(), -1);
  t.nice(5);
  EXPECT_EQ(t.niceness(), 5);
  t.stop();
  EXPECT_FALSE(t.is_running());
  EXPECT_TRUE(t.is_stopped());
  EXPECT_EQ(t.handle(), pthread_t(0));
}

TEST(Thread, RunReturningByItselfSetsFlagsAndStopReapsIt) {
  std::atomic<int> runs{0};
  FnThread t([&](FnThread&) { ++runs; });
  // Reaped threads give their stacks back; threads left unjoined would keep
  // one each (and the thread sanitizer reports them as leaks).
  for (int round = 1; round <= 50; ++round) {
    t.start();
    ASSERT_TRUE(quarn_test::eventually([&] { return !t.is_running() && t.is_stopped(); }));
    EXPECT_NE(t.handle(), pthread_t(0));  // handle kept until stop()
    t.stop();
    EXPECT_TRUE(t.is_stopped());
    EXPECT_EQ(t.handle(), pthread_t(0));
  }
  EXPECT_EQ(runs.load(), 50);
}

TEST(Thread, RestartAfterRunEndedWithoutStop) {
  std::atomic<int> runs{0};
  FnThread t([&](FnThread&) { ++runs; });
  for (int round = 1; round <= 3; ++round) {
    t.start();
    ASSERT_TRUE(quarn_test::eventually([&] { return runs.load() == round && t.is_stopped(); }));
  }
  // Destroyed without stop(): the finished thread is reaped all the same
  // (the thread sanitizer reports threads left unjoined).
}

TEST(Thread, StopEndsASleepingThreadWithoutItsEndOfRunUpdate) {
  std::atomic<bool> sleeping{false}, woke{false};
  FnThread t([&](FnThread&) {
    sleeping = true;
    Quarn::wait(300.0);
    woke = true;
  });
  t.start();
  EXPECT_TRUE(t.is_running());
  ASSERT_TRUE(quarn_test::eventually([&] { return sleeping.load(); }));
  auto t0 = Clock::now();
  t.stop();
  EXPECT_LT(secondsSince(t0), 60.0);
  EXPECT_FALSE(woke.load());
  EXPECT_FALSE(t.is_running());
  EXPECT_TRUE(t.is_stopped());
}

TEST(Thread, ExitLeavesFlagsAndStopStillReaps) {
  FnThread t([](FnThread& self) { self.exit(7); });
  t.start();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(t.is_running());  // exit() skips the end-of-run update
  EXPECT_FALSE(t.is_stopped());
  t.stop();
  EXPECT_FALSE(t.is_running());
  EXPECT_TRUE(t.is_stopped());
}

TEST(Thread, DisabledCancellationHoldsOffStopUntilReenabled) {
  std::atomic<bool> entered{false}, finished{false};
  FnThread t([&](FnThread& self) {
    {
      ThreadCancelState guard(&self);
      entered = true;
      Quarn::wait(0.3);  // a cancellation point, but cancellation is off
      finished = true;
    }
    for (;;) self.test_cancel();
  });
  t.start();
  ASSERT_TRUE(quarn_test::eventually([&] { return entered.load(); }));
  t.stop();
  EXPECT_TRUE(finished.load());
}

// Keeps its thread alive a little after run() has ended, by return or by
// cancellation, so that a join of it really has to wait.
struct SlowThreadExit {
  ~SlowThreadExit() { std::this_thread::sleep_for(200ms); }
};

// The owner is itself cancelled while it stops or reaps its worker: the
// join must not act on that, or the owner leaves the worker cancelled but
// never joined (stop) or unwinds out of a destructor, which ends the process.
TEST(Thread, OwnerBeingCancelledStillFinishesStoppingItsWorker) {
  struct Case {
    const char* what;
    bool workerSleeps;  // true: stop() a sleeping worker; false: destroy a finished one
  } cases[] = {{"stop", true}, {"destroy", false}};
  for (const Case& c : cases) {
    std::atomic<bool> finished{false}, pastCancel{false};
    FnThread owner([&](FnThread& self) {
      auto* worker = new FnThread([&](FnThread&) {
        thread_local SlowThreadExit slow;
        (void)slow;
        if (c.workerSleeps) Quarn::wait(300.0);
      });
      worker->start();
      if (!c.workerSleeps) quarn_test::eventually([&] { return worker->is_stopped(); });
      pthread_cancel(pthread_self());  // pending until the next cancellation point
      if (c.workerSleeps) {
        worker->stop();
        EXPECT_FALSE(worker->is_running()) << c.what;
        EXPECT_EQ(worker->handle(), pthread_t(0)) << c.what;
      }
      delete worker;
      finished = true;
      self.test_cancel();  // the owner's own cancellation still arrives
      pastCancel = true;
    });
    owner.start();
    EXPECT_TRUE(quarn_test::eventually([&] { return finished.load(); })) << c.what;
    owner.stop();
    EXPECT_FALSE(pastCancel.load()) << c.what;
  }
}

TEST(Thread, SetCancelChoosesStateAndType) {
  struct Case {
    Quarn::Thread::CancelType type;
    int state, kind;
  } cases[] = {
      {Quarn::Thread::disable, PTHREAD_CANCEL_DISABLE, PTHREAD_CANCEL_DEFERRED},
      {Quarn::Thread::asynchronous, PTHREAD_CANCEL_ENABLE, PTHREAD_CANCEL_ASYNCHRONOUS},
      {Quarn::Thread::deferred, PTHREAD_CANCEL_ENABLE, PTHREAD_CANCEL_DEFERRED},
  };
  for (const Case& c : cases) {
    int state = -1, kind = -1;
    FnThread t([&](FnThread& self) {
      self.set_cancel(Quarn::Thread::disable);
      self.set_cancel(Quarn::Thread::deferred);
      self.set_cancel(c.type);
      pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
      pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &kind);
    });
    t.start();
    ASSERT_TRUE(quarn_test::eventually([&] { return t.is_stopped(); }));
    t.stop();
    EXPECT_EQ(state, c.state) << c.type;
    EXPECT_EQ(kind, c.kind) << c.type;
  }
}

TEST(ThreadCancelState, NestedGuardPutsBackTheStateItFound) {
  auto state = [] {
    int s;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &s);
    pthread_setcancelstate(s, nullptr);
    return s;
  };
  ASSERT_EQ(state(), PTHREAD_CANCEL_ENABLE);
  {
    ThreadCancelState outer(nullptr);
    {
      ThreadCancelState inner(nullptr);
      EXPECT_EQ(state(), PTHREAD_CANCEL_DISABLE);
    }
    EXPECT_EQ(state(), PTHREAD_CANCEL_DISABLE);
  }
  EXPECT_EQ(state(), PTHREAD_CANCEL_ENABLE);
}

// ---- Condition -----------------------------------------------------------------

// A flag under the condition's lock, counting exec() calls.
class Flag : public Quarn::Condition {
 public:
  bool condition() override { return value; }
  void exec() override { ++execs; }
  void set() {
    acquire();
    value = true;
    notify_all();
    release();
  }
  bool value = false;
  int execs = 0;
};

TEST(Condition, PredicateAlreadyTrueRunsExecOnceForAnyTimeout) {
  for (int timeout : {0, -5, 1000000}) {
    Flag f;
    f.value = true;
    auto t0 = Clock::now();
    EXPECT_TRUE(f.wait(timeout)) << timeout;
    EXPECT_LT(secondsSince(t0), 5.0);
    EXPECT_EQ(f.execs, 1) << timeout;
    EXPECT_FALSE(f.busy());
  }
}

TEST(Condition, TimesOutWithoutExec) {
  Flag f;
  auto t0 = Clock::now();
  EXPECT_FALSE(f.wait(200000));
  double took = secondsSince(t0);
  EXPECT_GE(took, 0.19);
  EXPECT_LT(took, 10.0);
  EXPECT_EQ(f.execs, 0);
  EXPECT_FALSE(f.busy());
}

// The deadline must carry microseconds past a full second into the seconds;
// otherwise the timed wait is rejected at once.
TEST(Condition, DeadlineCarriesIntoTheNextSecond) {
  for (long startUsec : {300000L, 600000L, 999000L}) {
    struct timeval now;
    do gettimeofday(&now, nullptr);
    while (now.tv_usec < startUsec || now.tv_usec > startUsec + 50000);
    Flag f;
    auto t0 = Clock::now();
    EXPECT_FALSE(f.wait(500000));
    double took = secondsSince(t0);
    EXPECT_GE(took, 0.49) << startUsec;
    EXPECT_LT(took, 10.0) << startUsec;
  }
}

TEST(Condition, NotifyWakesWaiterBeforeDeadline) {
  for (int timeout : {0, 60 * 1000000}) {
    Flag f;
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = f.wait(timeout) ? 1 : 0; });
    std::this_thread::sleep_for(50ms);
    auto t0 = Clock::now();
    f.set();
    waiter.join();
    EXPECT_LT(secondsSince(t0), 30.0);
    EXPECT_EQ(result.load(), 1) << timeout;
    EXPECT_EQ(f.execs, 1);
    EXPECT_FALSE(f.busy());
  }
}

TEST(Condition, DebugTraceLines) {
  Flag f;
  f.value = true;
  f.set_debug(true);
  std::string a = hexAddress(static_cast<Quarn::Mutex*>(&f));
  quarn_test::CaptureFd out;
  EXPECT_TRUE(f.wait(0));
  f.set_debug(false);
  std::string text = out.release();
  std::string h = quarn_test::logHead("DEBUG   ");
  EXPECT_EQ(quarn_test::maskLogStamps(text), h + "Condition::wait - acquiring Mutex\n" + "Mutex::acquire (" + a +
                                                 ")\n" + h + "Condition::wait - ...done \n" + h +
                                                 "Condition::wait - releasing mutex \n" + "Mutex::release (" + a +
                                                 ") count: 0\n" + h + "Condition::wait - ...done \n");
}

// A thread waiting without limit on a condition that never holds.
class Waiter : public Quarn::Thread {
 public:
  explicit Waiter(Flag& f) : _f(f) {}
  void run() override {
    waiting = true;
    _f.wait(0);
  }
  std::atomic<bool> waiting{false};

 private:
  Flag& _f;
};

TEST(Condition, CancelledWaiterLeavesLockFreeForTheNext) {
  Flag f;
  for (int round = 0; round < 20; ++round) {
    Waiter w(f);
    w.start();
    ASSERT_TRUE(quarn_test::eventually([&] { return w.waiting.load(); }));
    // Give it time to reach the wait proper; earlier is fine too.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    w.stop();
    ASSERT_FALSE(f.busy()) << round;
    ASSERT_EQ(f.acquire(), 1) << round;  // bookkeeping reset as well
    ASSERT_EQ(f.release(), 0) << round;
  }
  // The next waiter is served normally.
  std::atomic<int> result{-1};
  std::thread next([&] { result = f.wait(0) ? 1 : 0; });
  std::this_thread::sleep_for(50ms);
  f.set();
  next.join();
  EXPECT_EQ(result.load(), 1);
}

TEST(Condition, WaiterStaysHolderForReentrantUseAfterWakeUp) {
  // After the wake-up the waiter is the holder again, even if another
  // thread took and released the lock while it slept, so a nested acquire
  // in exec() nests instead of blocking for ever.
  struct DepthInExecFlag : Flag {
    void exec() override {
      depthInExec = acquire();
      release();
    }
    int depthInExec = 0;
  } p;
  std::thread waiter([&] { p.wait(0); });
  std::this_thread::sleep_for(50ms);
  p.acquire();
  p.release();
  p.set();
  waiter.join();
  EXPECT_EQ(p.depthInExec, 2);
  EXPECT_FALSE(p.busy());
}

// ---- Semaphore -----------------------------------------------------------------

TEST(Semaphore, NonBlockingAndBlockingWaits) {
  Quarn::Semaphore s(0);
  EXPECT_EQ(s.wait(false), 1);
  EXPECT_EQ(s.count(), 0);
  s.post();
  EXPECT_EQ(s.count(), 1);
  EXPECT_EQ(s.wait(false), 0);
  EXPECT_EQ(s.count(), 0);

  std::atomic<bool> got{false};
  std::thread t([&] {
    EXPECT_EQ(s.wait(true), 0);
    got = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.load());
  s.post();
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(s.count(), 0);

  Quarn::Semaphore three(3);
  EXPECT_EQ(three.count(), 3);
  Quarn::Semaphore negative(-2);  // starts empty rather than broken
  EXPECT_EQ(negative.count(), 0);
  EXPECT_EQ(negative.wait(false), 1);
}

// ---- wait(double) --------------------------------------------------------------

TEST(Wait, SleepsTheGivenTime) {
  auto t0 = Clock::now();
  Quarn::wait(1.25);
  double took = secondsSince(t0);
  EXPECT_GE(took, 1.24);
  EXPECT_LT(took, 20.0);

  t0 = Clock::now();
  Quarn::wait(0);
  EXPECT_LT(secondsSince(t0), 5.0);
}

TEST(Wait, InvalidDurationLogsAnErrorAndReturnsAtOnce) {
  for (double secs : {-1.0, -0.5, -1e300, std::nan("")}) {
    quarn_test::CaptureFd out;
    auto t0 = Clock::now();
    Quarn::wait(secs);
    EXPECT_LT(secondsSince(t0), 5.0);
    EXPECT_EQ(quarn_test::maskLogStamps(out.release()),
              quarn_test::logHead("ERROR   ") + "Error in Quarn::wait: Invalid argument\n")
        << secs;
  }
}

}  // namespace
