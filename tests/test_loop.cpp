// The acquisition loop: whole runs in the caller's thread, in the manager's
// thread and in loop mode; stopping, waiting, the trigger; run managers
// started, stopped and destroyed while the loop runs; and a stress test of
// many runs with random stops.
#include <quarn/DAQmanager.h>
#include <quarn/Fifo.h>
#include <quarn/IOhandler.h>
#include <quarn/Module.h>
#include <quarn/Monitor.h>
#include <quarn/RunManager.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

using namespace Quarn;
using quarn_test::CaptureFd;
using quarn_test::Counting;
using quarn_test::eventually;
using quarn_test::LoopWatch;
using quarn_test::mgr;
using quarn_test::RecordingModule;

namespace {

class LoopTest : public quarn_test::ManagerTest {};

// A run manager with one module, activated.
struct Rig {
  RecordingModule mod;  // declared first, so that the run manager goes first
  Counting rm;
  explicit Rig(const std::string& name, unsigned maxEvents = 0) : mod(DAQid(name + ".m")), rm(DAQid(name)) {
    rm.addModule(&mod);
    rm.set_max_events(maxEvents);
    mod.record = false;
    rm.Activate();
  }
};

// A module whose Start takes a while; records any use by the loop while its
// Start is still running.
struct SlowStart : RecordingModule {
  explicit SlowStart(const std::string& name) : RecordingModule(DAQid(name)) { record = false; }
  // The sleep holds open the window in which a loop in another thread could wrongly use the
  // module. The flag is cleared before the base Start, so only calls made during the sleep count
  // as violations.
  int Start(int) override {
    starting = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    starting = false;
    return RecordingModule::Start(0);
  }
  // Runs in the loop's thread while Start may be running in the test's, which is why both the flag
  // and the counter are atomic. A violation is only counted here; the test checks the total
  // afterwards.
  int Trigger() override {
    if (starting) ++violations;
    return RecordingModule::Trigger();
  }
  bool hasData() override {
    if (starting) ++violations;
    return RecordingModule::hasData();
  }
  std::atomic<bool> starting{false};
  std::atomic<int> violations{0};
};

// The statuses a run state goes through, and how many module starts had
// happened when the manager announced startDAQ.
struct RunJournal : Observer {
  // Registers one observer with two subjects, the run state and the manager, and update tells them
  // apart by address. Both must outlive the journal, as its destructor calls deleteObserver on
  // each of them.
  RunJournal(RunState& st, RecordingModule& m) : _st(st), _m(m) {
    _st.addObserver(*this);
    mgr().addObserver(*this);
  }
  ~RunJournal() override {
    _st.deleteObserver(*this);
    mgr().deleteObserver(*this);
  }
  void update(Observable* o, Argument* arg) override {
    // In a threaded run this is called from the loop's thread while the test may read through
    // got(), so both take the lock.
    std::lock_guard<std::mutex> g(_lock);
    // The static_cast checks nothing: the sender's address alone decides which argument type is
    // assumed. Observing a third subject would need its own branch, or its argument would be read
    // as a manager message.
    if (o == &_st)
      statuses.push_back(static_cast<Arg<RunState::StatusType>*>(arg)->get_value());
    else if (static_cast<DAQmanager::MessageArg*>(arg)->get_value().first == DAQmanager::startDAQ)
      startsAtStartDAQ = _m.starts.load();
  }
  std::vector<RunState::StatusType> got() {
    std::lock_guard<std::mutex> g(_lock);
    return statuses;
  }
  // Being optional keeps "never announced" apart from "announced before any module had started",
  // which would be 0.
  quarn_test::Guarded<std::optional<int>> startsAtStartDAQ;  // unset until announced

 private:
  RunState& _st;
  RecordingModule& _m;
  std::mutex _lock;
  std::vector<RunState::StatusType> statuses;
};

// Counts overlapping matches too, since each search resumes one character after the last hit: "aa"
// in "aaa" is found at 0 and at 1 and gives 2.
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

class EmptyRun : public LoopTest, public ::testing::WithParamInterface<int> {};

// No run manager is activated here, so the active set is empty, and without loop mode an empty set
// ends the run. StartRun does not return before that, so the counts can be checked without
// waiting.
TEST_P(EmptyRun, EndsAfterOneEventInTheCallersThread) {
  LoopWatch watch;
  mgr().StartRun(GetParam());  // bits outside Threaded and Loop are ignored
  EXPECT_EQ(watch.starts, 1);
  EXPECT_EQ(watch.stops, 1);
  EXPECT_FALSE(mgr().isRunning());
  EXPECT_FALSE(mgr().isThreaded());
}

INSTANTIATE_TEST_SUITE_P(Flags, EmptyRun, ::testing::Values(0, 1, 8));

class MaxEventsRun : public LoopTest, public ::testing::WithParamInterface<int> {};

TEST_P(MaxEventsRun, EndsByItselfAfterFiveEvents) {
  const bool threaded = GetParam() == DAQmanager::Threaded;
  LoopWatch watch;
  Counting rm(DAQid("five"));
  RecordingModule m(DAQid("five.m"));
  rm.addModule(&m);
  rm.set_max_events(5);
  rm.Activate();
  RunJournal journal(rm.get_status(), m);
  mgr().StartRun(GetParam());
  if (threaded) {
    mgr().WaitForEndOfRun(0);
    ASSERT_TRUE(eventually([&] { return watch.stops == 1; }));
  }
  EXPECT_EQ(m.log(), (std::vector<std::string>{"GetReady", "PrepareForRun", "Start", "Trigger", "Trigger", "Trigger",
                                               "Trigger", "Trigger", "Stop"}));
  EXPECT_EQ(rm.get_status().n_trigger(), 5u);
  EXPECT_EQ(journal.got(), (std::vector<RunState::StatusType>{RunState::Ready, RunState::Starting, RunState::Running,
                                                              RunState::Stopping, RunState::Stopped, RunState::Ready}));
  EXPECT_EQ(journal.startsAtStartDAQ.load(), 1);  // announced once the run managers have started
  EXPECT_FALSE(rm.isActive());
  EXPECT_EQ(mgr().countActiveRunManager(), 0);
  EXPECT_EQ(watch.starts, 1);
  EXPECT_EQ(watch.stops, 1);
  EXPECT_FALSE(mgr().isRunning());
  EXPECT_EQ(mgr().isThreaded(), threaded);
  mgr().StopRun();  // after a run that ended by itself: changes nothing
  EXPECT_EQ(watch.stops, 1);
  EXPECT_EQ(rm.get_status().get_status(), RunState::Ready);
}

INSTANTIATE_TEST_SUITE_P(Modes, MaxEventsRun, ::testing::Values(0, int(DAQmanager::Threaded)));

TEST_F(LoopTest, LoopModeRunsUntilStopRunAndTakesRunManagersInAndOut) {
  LoopWatch watch;
  mgr().StartRun(DAQmanager::Loop);  // returns at once
  EXPECT_TRUE(mgr().isRunning());
  EXPECT_TRUE(mgr().isThreaded());
  EXPECT_TRUE(mgr().isLooping());
  // The time is in microseconds, as the timed wait in WaitForEndOfRunTimesOutOrWakesOnStop shows,
  // so this gives the loop 0.2 s in which it could wrongly end.
  mgr().WaitForEndOfRun(200000);
  EXPECT_TRUE(mgr().isRunning());  // an empty set does not end it

  Counting rm(DAQid("inout"));
  RecordingModule m(DAQid("inout.m"));
  m.record = false;
  rm.addModule(&m);
  rm.set_max_events(20);
  for (int round = 1; round <= 2; ++round) {
    mgr().startRunManager(&rm);
    ASSERT_TRUE(eventually([&] { return !rm.isActive(); })) << round;
    // Polled separately from isActive, because the loop may take the run manager out of the set a
    // moment after it has become inactive.
    ASSERT_TRUE(eventually([&] { return mgr().countActiveRunManager() == 0; }));
    // Starting again resets the count: the second round ends at 20 as well, not at 40, while the
    // module's starts add up over the rounds.
    EXPECT_EQ(rm.get_status().n_trigger(), 20u);
    EXPECT_EQ(rm.get_status().get_status(), RunState::Ready);
    EXPECT_EQ(m.starts, round);
    EXPECT_TRUE(mgr().isRunning());
  }
  mgr().StopRun();
  EXPECT_FALSE(mgr().isRunning());
  EXPECT_EQ(watch.starts, 1);
  EXPECT_EQ(watch.stops, 1);  // the loop left by itself and said so
}

TEST_F(LoopTest, SecondStartRunOnlyLogsAnError) {
  Rig r("twice");
  mgr().StartRun(DAQmanager::Threaded);
  // Capturing begins only after the first StartRun, so the text holds what was written from the
  // refused call on.
  CaptureFd out;
  mgr().StartRun(0);
  const std::string text = out.release();
  EXPECT_EQ(countOf(text, "DAQmanager::StartRun - There is already an instance running\n"), 1u);
  EXPECT_NE(text.find("ERROR   ] DAQmanager::StartRun"), std::string::npos);
  // A single start shows that the refused call did not start the run manager a second time.
  EXPECT_EQ(r.mod.starts, 1);
  EXPECT_TRUE(mgr().isThreaded());
  mgr().StopRun();
}

TEST_F(LoopTest, FalseTriggerTriggersEveryPassButNeverAcquires) {
  struct Never : DAQTrigger {
    std::atomic<int> calls{0};
    bool operator()() override {
      ++calls;
      return false;
    }
  } never;
  Rig a("neverA"), b("neverB");
  mgr().set_trigger(&never);
  mgr().StartRun(DAQmanager::Threaded);
  ASSERT_TRUE(eventually([&] { return never.calls > 50; }));
  mgr().StopRun();
  // Exact equality can be asked for only because StopRun has returned and the loop no longer moves
  // either counter.
  EXPECT_EQ(a.mod.triggers, never.calls);
  EXPECT_EQ(b.mod.triggers, never.calls);
  EXPECT_EQ(a.mod.asked + b.mod.asked, 0);
  EXPECT_EQ(a.rm.get_status().n_trigger(), 0u);

  mgr().set_trigger(nullptr);  // the default again; never is not deleted
  // StopRun can leave run managers active. If b stayed in the set, having no limit, the
  // StartRun(0) below would never return; a has to be taken out before it is activated again with
  // a limit of 2.
  mgr().stopRunManager(&a.rm);
  mgr().stopRunManager(&b.rm);
  a.rm.set_max_events(2);
  a.rm.Activate();
  mgr().StartRun(0);
  EXPECT_EQ(a.rm.get_status().n_trigger(), 2u);
}

TEST_F(LoopTest, WaitForEndOfRunTimesOutOrWakesOnStop) {
  Rig r("wait");
  mgr().StartRun(DAQmanager::Threaded);
  const auto t0 = std::chrono::steady_clock::now();
  mgr().WaitForEndOfRun(1000000);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The bound lies a little under the requested second to allow for timer tolerance. There is no
  // upper bound, since a busy machine may wake the thread late.
  EXPECT_GE(waited, 0.9);
  EXPECT_TRUE(mgr().isRunning());

  std::atomic<bool> woke{false};
  // The waiter may reach its wait before or after the run has ended. Both orders must pass: it is
  // either woken by the stop or returns because nothing is running.
  std::thread waiter([&] {
    mgr().WaitForEndOfRun(0);
    woke = !mgr().isRunning();
  });
  mgr().StopRun();
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST_F(LoopTest, StopRunLeavesStatusesAndRaisesTheStopRequest) {
  // After ten events, parks the loop inside the trigger until released and
  // then lets no run manager acquire: the stop lands between acquisitions.
  struct Gate : DAQTrigger {
    std::atomic<int> calls{0};
    std::atomic<bool> parked{false}, open{false};
    bool operator()() override {
      // Calls 1 to 10 return true and give ten acquisitions; call 11 is the one that parks, hence
      // the n_trigger of 10 expected below.
      if (++calls <= 10) return true;
      parked = true;
      while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return false;
    }
  } gate;
  LoopWatch watch;
  Rig r("between");
  mgr().set_trigger(&gate);
  mgr().StartRun(DAQmanager::Threaded);
  ASSERT_TRUE(eventually([&] { return gate.parked.load(); }));
  // StopRun needs a thread of its own: it waits for the loop, and the loop stays parked until this
  // thread opens the gate.
  std::thread stopper([] { mgr().StopRun(); });
  // The gate may open only once the request is visible. Opened earlier, the loop could go round
  // again before the stop had reached the run manager.
  ASSERT_TRUE(eventually([&] { return r.rm.HaveToStop(); }));
  gate.open = true;
  stopper.join();
  EXPECT_EQ(watch.stops, 1);
  EXPECT_EQ(r.rm.get_status().n_trigger(), 10u);
  // The status is still Running because the trigger returned false after the request, so no
  // acquisition followed in which the run manager could have acted on it. stopRunManager below
  // completes the stop.
  EXPECT_EQ(r.rm.get_status().get_status(), RunState::Running);
  EXPECT_TRUE(r.rm.HaveToStop());
  EXPECT_TRUE(r.rm.isActive());
  mgr().stopRunManager(&r.rm);
  EXPECT_EQ(r.rm.get_status().get_status(), RunState::Ready);
  EXPECT_FALSE(r.rm.isActive());
  EXPECT_FALSE(r.rm.HaveToStop());
  EXPECT_EQ(r.mod.delivered, r.mod.returned);
  // With one module there is one write per event, so ten events make ten writes.
  EXPECT_EQ(r.rm.writes, static_cast<int>(r.rm.get_status().n_trigger()));
}

TEST_F(LoopTest, RemovalWhileRunningIsLeftToTheLoop) {
  Rig r("kept");
  mgr().StartRun(DAQmanager::Threaded);
  mgr().removeActiveRunManager(&r.rm);
  EXPECT_EQ(mgr().countActiveRunManager(), 1);
  // The count alone could be right for a run manager that is no longer served, so the test also
  // waits for more than ten further events.
  const unsigned n = r.rm.get_status().n_trigger();
  EXPECT_TRUE(eventually([&] { return r.rm.get_status().n_trigger() > n + 10; }));
  mgr().StopRun();
}

// The loop looks for members that have left only when told one has, or when
// its copy holds members it has not looked at yet: a deactivation it misses
// leaves an inactive member in the set, and a run that ends when its set
// empties then never ends.
TEST_F(LoopTest, AMemberDeactivatedDuringARunLeavesTheSet) {
  // From another thread, while the loop walks the member.
  {
    Rig r("leaves");
    mgr().StartRun(DAQmanager::Threaded);
    EXPECT_TRUE(eventually([&] { return r.rm.get_status().n_trigger() > 10; }));
    r.rm.deActivate();
    EXPECT_TRUE(eventually([&] { return !mgr().isRunning(); })) << "the inactive member stayed in the set";
    EXPECT_EQ(mgr().countActiveRunManager(), 0);
    mgr().StopRun();
  }
  // From a hook, for a member that joined and left before the loop's copy
  // held it: the departure is announced while the loop cannot find it. It
  // is in one event's walk at most, so its module hears one trigger at most
  // (and not one per event until the next departure, the run's own end).
  {
    Rig late("late");
    late.rm.deActivate();
    struct Joiner : Counting {
      explicit Joiner(RunManager& o) : Counting(DAQid("joiner")), other(o) {}
      void EndOfEvent() override {
        if (++events == 1) {
          other.Activate();
          other.deActivate();
        }
      }
      RunManager& other;
    } rm(late.rm);
    RecordingModule m(DAQid("joiner.m"));
    m.record = false;
    rm.addModule(&m);
    rm.set_max_events(5);
    rm.Activate();
    quarn_test::finishesWithin(60, "a run whose last member left before the loop saw it", [] { mgr().StartRun(0); });
    EXPECT_FALSE(mgr().isRunning());
    EXPECT_EQ(mgr().countActiveRunManager(), 0);
    EXPECT_EQ(rm.get_status().n_trigger(), 5u);
    EXPECT_LE(late.mod.triggers.load(), 1) << "the inactive member stayed in the walk";
  }
}

TEST_F(LoopTest, AHookMayStopTheRunInTheCallersThread) {
  struct Stopper : Counting {
    Stopper() : Counting(DAQid("hookstop")) {}
    void EndOfEvent() override {
      // This runs inside the loop, in the thread that called StartRun. StopRun must therefore not
      // wait for the loop to end here, as it would be waiting for itself.
      if (++events == 3) mgr().StopRun();
    }
  } rm;
  RecordingModule m(DAQid("hookstop.m"));
  rm.addModule(&m);
  rm.Activate();
  LoopWatch watch;
  mgr().StartRun(0);
  EXPECT_FALSE(mgr().isRunning());
  EXPECT_EQ(watch.stops, 1);
  EXPECT_EQ(rm.get_status().n_trigger(), 3u);
  // The stop request reached the run manager within the same event.
  EXPECT_EQ(rm.get_status().get_status(), RunState::Ready);
  EXPECT_FALSE(rm.isActive());
}

TEST_F(LoopTest, DestroyingARunManagerDuringARun) {
  mgr().StartRun(DAQmanager::Loop);
  auto doomed = std::make_unique<Rig>("doomed");
  Rig stays("stays");
  doomed->rm.set_monitor(new Monitor(4));
  stays.rm.set_monitor(new Monitor(4));
  mgr().startRunManager(&doomed->rm);
  mgr().startRunManager(&stays.rm);
  ASSERT_TRUE(
      eventually([&] { return doomed->rm.get_status().n_trigger() > 10 && stays.rm.get_status().n_trigger() > 10; }));
  doomed.reset();  // its monitor is running and the loop is using it
  EXPECT_EQ(mgr().countActiveRunManager(), 1);
  const unsigned n = stays.rm.get_status().n_trigger();
  EXPECT_TRUE(eventually([&] { return stays.rm.get_status().n_trigger() > n + 10; }));
  mgr().StopRun();
}

TEST_F(LoopTest, RunManagerStartedFromAnotherThreadJoinsTheLoopOnlyWhenStarted) {
  SlowStart slowMod("slow.m");
  Counting slow(DAQid("slow"));
  slow.addModule(&slowMod);
  slow.set_max_events(10);
  Rig busy("busy");  // keeps the loop turning meanwhile
  mgr().StartRun(DAQmanager::Loop);
  mgr().startRunManager(&busy.rm);
  for (int round = 1; round <= 5; ++round) {
    // Start runs for at least 20 ms while busy keeps the loop passing. Had slow joined the set
    // before its Start ended, those passes would call Trigger or hasData on slowMod and raise
    // violations.
    mgr().startRunManager(&slow);
    ASSERT_TRUE(eventually([&] { return !slow.isActive(); })) << round;
    EXPECT_EQ(slow.get_status().n_trigger(), 10u);
  }
  EXPECT_EQ(slowMod.violations, 0);
  mgr().StopRun();
}

TEST_F(LoopTest, ARestartFromAnotherThreadKeepsAThreadedRunGoing) {
  SlowStart mod("again.m");
  Counting rm(DAQid("again"));
  rm.addModule(&mod);
  rm.Activate();
  LoopWatch watch;
  mgr().StartRun(DAQmanager::Threaded);
  ASSERT_TRUE(eventually([&] { return rm.get_status().n_trigger() > 10; }));
  // The only member leaves the set while it starts again: the run goes on.
  mgr().startRunManager(&rm);
  EXPECT_TRUE(mgr().isRunning());
  // No stop announced means the loop did not take the briefly empty set for the end of the run.
  EXPECT_EQ(watch.stops, 0);
  EXPECT_EQ(mod.starts, 2);
  // The count begins anew with the second start, so passing ten again shows events acquired after
  // the restart.
  EXPECT_TRUE(eventually([&] { return rm.get_status().n_trigger() > 10; }));
  EXPECT_EQ(mod.violations, 0);
  mgr().StopRun();
  EXPECT_EQ(watch.stops, 1);
}

TEST_F(LoopTest, StopRunFromSeveralThreadsAtOnce) {
  Rig r("stops");
  LoopWatch watch;
  for (int round = 1; round <= 20; ++round) {
    // A stop can either land within an event, which deactivates the run manager, or between
    // events, which leaves it active. The loop below handles both by activating only when needed
    // here and calling stopRunManager at the end of the round.
    if (!r.rm.isActive()) r.rm.Activate();
    mgr().StartRun(DAQmanager::Threaded);
    std::thread a([] { mgr().StopRun(); }), b([] { mgr().StopRun(); });
    mgr().StopRun();
    a.join();
    b.join();
    EXPECT_FALSE(mgr().isRunning());
    // Three calls to StopRun end one run, so the stop is announced once per round, whichever call
    // gets there first.
    EXPECT_EQ(watch.stops, round);
    mgr().stopRunManager(&r.rm);
  }
}

// Many runs in each mode with several run managers, ending by themselves or
// stopped at random moments from another thread: no deadlock, every event
// counted once on every side, every block returned.
TEST_F(LoopTest, StressManyRunsWithRandomStops) {
  const int kRunsPerMode = 300;
  const int kManagers = 3;
  // The fixed seed repeats the same limits and delays on each execution with the same library; how
  // the threads interleave still varies.
  std::mt19937 rng(12345);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  struct Unit {
    std::unique_ptr<Counting> rm;
    std::unique_ptr<RecordingModule> m1, m2;
    explicit Unit(int i) { build(i); }
    void build(int i) {
      const std::string name = "stress" + std::to_string(i);
      // The run manager goes first: it leaves the loop and frees its modules.
      rm.reset();
      m1.reset();
      m2.reset();
      rm = std::make_unique<Counting>(DAQid(name));
      m1 = std::make_unique<RecordingModule>(DAQid(name + ".a"), 32, 'a');
      m2 = std::make_unique<RecordingModule>(DAQid(name + ".b"), 8, 'b');
      m1->record = false;
      m2->record = false;
      rm->addModule(m1.get());
      rm->addModule(m2.get());
      rm->set_monitor(new Monitor(3));
    }
  };
  std::vector<std::unique_ptr<Unit>> units;
  for (int i = 0; i < kManagers; ++i) units.push_back(std::make_unique<Unit>(i));
  LoopWatch watch;

  // Must be called when no run is going, as it compares plain totals. An ASSERT in a lambda leaves
  // only the lambda, so each caller has to test HasFatalFailure itself to end the test.
  auto check = [&](const char* mode, int run) {
    for (auto& u : units) {
      Counting& rm = *u->rm;
      const unsigned n = rm.get_status().n_trigger();
      // Each event writes one block per module, and the blocks are 32 and 8 bytes. Seven events
      // thus make 14 writes, 7 ends of event and a throughput of 280.
      ASSERT_EQ(rm.writes, static_cast<int>(2 * n)) << mode << " run " << run;
      ASSERT_EQ(rm.events, static_cast<int>(n)) << mode << " run " << run;
      ASSERT_EQ(u->m1->get_status().n_trigger(), n) << mode << " run " << run;
      ASSERT_EQ(u->m2->get_status().n_trigger(), n) << mode << " run " << run;
      ASSERT_EQ(rm.get_status().get_throughput(), 40.0 * n) << mode << " run " << run;
      const unsigned mx = rm.get_max_events();
      ASSERT_TRUE(mx == 0 || n <= mx) << mode << " run " << run;
      ASSERT_EQ(u->m1->delivered, u->m1->returned);
    }
    ASSERT_EQ(watch.starts, watch.stops) << mode << " run " << run;
  };
  // Stops what a stop request left running, clears the counts, and sets new
  // limits; true when every run manager has one.
  auto limits = [&] {
    bool bounded = true;
    for (auto& u : units) {
      // Has to come before the counters are cleared, since a run manager left active by StopRun
      // still belongs to the previous run.
      if (u->rm->isActive()) mgr().stopRunManager(u->rm.get());
      u->rm->writes = 0;
      u->rm->events = 0;
      // The first draw is 0 in one case out of four and then sets no limit; otherwise the limit is
      // 1 to 40.
      const unsigned mx = pick(0, 3) ? static_cast<unsigned>(pick(1, 40)) : 0u;
      u->rm->set_max_events(mx);
      bounded = bounded && mx;
    }
    return bounded;
  };

  const auto t0 = std::chrono::steady_clock::now();
  for (int run = 0; run < kRunsPerMode; ++run) {  // the caller's thread
    limits();
    for (auto& u : units) u->rm->Activate();
    // A short run may be over before the stopper ever sees it running. Without this flag the
    // stopper would then spin for ever and join would hang.
    std::atomic<bool> finished{false};
    const int delay = pick(0, 300);
    std::thread stopper([&] {
      while (!mgr().isRunning() && !finished) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
      mgr().StopRun();
    });
    mgr().StartRun(0);
    finished = true;
    stopper.join();
    check("caller", run);
    if (HasFatalFailure()) return;
  }
  for (int run = 0; run < kRunsPerMode; ++run) {  // the manager's thread
    const bool bounded = limits();
    for (auto& u : units) u->rm->Activate();
    mgr().StartRun(DAQmanager::Threaded);
    // Waiting without a limit is allowed only if every run manager has one: a single unbounded one
    // keeps the run going. About half of the bounded runs are still stopped at random instead.
    if (bounded && pick(0, 1)) {
      mgr().WaitForEndOfRun(0);
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(pick(0, 300)));
    }
    mgr().StopRun();
    check("threaded", run);
    if (HasFatalFailure()) return;
  }
  for (int run = 0; run < kRunsPerMode; ++run) {  // loop mode
    limits();
    mgr().StartRun(DAQmanager::Loop);
    // The first run manager is started from a second thread while this one starts the others, so
    // that starts overlap with each other as well as with the loop.
    std::thread starter([&] { mgr().startRunManager(units[0]->rm.get()); });
    for (int i = 1; i < kManagers; ++i) mgr().startRunManager(units[i]->rm.get());
    starter.join();
    std::this_thread::sleep_for(std::chrono::microseconds(pick(0, 300)));
    // True for runs 7, 27, 47 and so on up to 287, which is 15 of the 300. The rebuilt unit is not
    // started again in that run, so check finds zero on all its counts.
    if (run % 20 == 7) {
      units[1]->build(1);  // destroyed while the loop may be using it
      units[1]->rm->set_max_events(0);
    }
    mgr().StopRun();
    check("loop", run);
    if (HasFatalFailure()) return;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("stress: %d runs in %.2f s\n", 3 * kRunsPerMode, secs);
}

// ---- a trigger that waits, and changes made meanwhile ----------------------

namespace {

using quarn_test::finishesWithin;

// The framework's waits a trigger may sit in, each on a source gone quiet.
enum class Wait { fifo, notifier, condition, semaphore };

struct Quiet : Condition {
  bool ready = false;  // under the lock
  bool condition() override { return ready; }
};

struct QuietSources {
  Fifo fifo{64};
  IOhandler notifier{SIGUSR1};
  Quiet quiet;
  Semaphore sem{0};
};

// Waits without limit in the chosen wait, and never sees an event.
struct WaitingTrigger : DAQTrigger {
  QuietSources& src;
  Wait how;
  std::atomic<int> calls{0};
  WaitingTrigger(QuietSources& s, Wait w) : src(s), how(w) {}
  bool operator()() override {
    // Counted before the wait, so a count above 0 tells the test that the loop has entered the
    // trigger, not that it is already blocked.
    ++calls;
    switch (how) {
      case Wait::fifo: src.fifo.wait_for_data(0); break;
      case Wait::notifier: src.notifier.WaitForData(); break;
      case Wait::condition: src.quiet.wait(0); break;
      case Wait::semaphore: src.sem.wait(true); break;
    }
    return false;
  }
};

// GoogleTest builds the test names from these strings, so they must be unique and hold only
// letters, digits and underscores.
const char* waitName(const ::testing::TestParamInfo<Wait>& info) {
  switch (info.param) {
    case Wait::fifo: return "Fifo";
    case Wait::notifier: return "Notifier";
    case Wait::condition: return "Condition";
    case Wait::semaphore: return "Semaphore";
  }
  return "unknown";
}

}  // namespace

class WaitingTriggerStop : public LoopTest, public ::testing::WithParamInterface<Wait> {};

TEST_P(WaitingTriggerStop, StopRunEndsTheRunAndLeavesTheWaitWhole) {
  QuietSources src;
  // Only the notifier needs setting up before it can be waited on. This must precede StartRun, as
  // the loop may enter the wait at once.
  if (GetParam() == Wait::notifier) {
    ASSERT_EQ(src.notifier.Register(), 0);
    ASSERT_EQ(src.notifier.PrepareForData(), 0);
  }
  WaitingTrigger trig(src, GetParam());
  Rig r("waiting");
  LoopWatch watch;
  mgr().set_trigger(&trig);
  mgr().StartRun(DAQmanager::Threaded);
  ASSERT_TRUE(eventually([&] { return trig.calls > 0; }));
  // The trigger never returns by itself, so StopRun has to break the wait. The time limit turns a
  // hang into a reported failure.
  finishesWithin(60, "StopRun with the trigger waiting", [] { mgr().StopRun(); });
  EXPECT_FALSE(mgr().isRunning());
  EXPECT_EQ(watch.stops, 1) << "stopDAQ is announced for a loop that had to be cancelled";
  // trig would block again in the StartRun(0) at the end, this time in the test's own thread with
  // nobody to stop it.
  mgr().set_trigger(nullptr);

  // The wait the loop was cancelled in left its lock free and took nothing.
  finishesWithin(30, "the wait after the stop", [&] {
    switch (GetParam()) {
      case Wait::fifo:
        EXPECT_FALSE(src.fifo.busy());
        EXPECT_EQ(src.fifo.write("abc", 3), 3);
        // All three bytes come back, so the cancelled wait left nothing behind that would swallow
        // later data.
        EXPECT_EQ(src.fifo.wait_for_data(0), 3);
        break;
      case Wait::notifier:
        // raise returns only after the handler has run in this thread, so the signal is already
        // there when WaitForData is called, and exactly one is counted.
        raise(SIGUSR1);
        EXPECT_EQ(src.notifier.WaitForData(), 0);
        EXPECT_EQ(src.notifier.GetNtrg(), 1.0);
        src.notifier.Unregister();
        break;
      case Wait::condition: {
        EXPECT_FALSE(src.quiet.busy());
        // The setter may run before or after the wait below begins. Since ready changes under the
        // lock, the wait either finds it true at once or is woken by notify_all.
        std::thread setter([&] {
          src.quiet.acquire();
          src.quiet.ready = true;
          src.quiet.notify_all();
          src.quiet.release();
        });
        EXPECT_TRUE(src.quiet.wait(0));
        setter.join();
        break;
      }
      case Wait::semaphore:
        src.sem.post();
        // post brings the count from 0 to 1 and this wait, which does not block, takes it back to
        // 0. A cancelled waiter still queued could have taken that unit first.
        EXPECT_EQ(src.sem.wait(false), 0);
        EXPECT_EQ(src.sem.count(), 0);
        break;
    }
  });

  // And the next run goes as any other.
  mgr().stopRunManager(&r.rm);
  r.rm.set_max_events(3);
  r.rm.Activate();
  mgr().StartRun(0);
  EXPECT_EQ(r.rm.get_status().n_trigger(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Waits, WaitingTriggerStop,
                         ::testing::Values(Wait::fifo, Wait::notifier, Wait::condition, Wait::semaphore), waitName);

// A trigger that waits for each event until it is let through.
struct GateTrigger : DAQTrigger {
  Semaphore gate{0};
  std::atomic<int> calls{0};
  // Each post lets one event through. calls rises on entry, so a higher count after a post means
  // that the loop has finished that event and is back for the next one.
  bool operator()() override {
    ++calls;
    gate.wait(true);
    return true;
  }
};

TEST_F(LoopTest, ChangesWhileTheTriggerWaitsDoNotWaitForIt) {
  GateTrigger trig;
  auto doomed = std::make_unique<Rig>("gate.doomed");
  Rig out("gate.out"), swapped("gate.swap");
  swapped.rm.set_monitor(new Monitor(4));
  mgr().set_trigger(&trig);
  mgr().StartRun(DAQmanager::Loop);
  for (RunManager* rm : {&doomed->rm, &out.rm, &swapped.rm}) mgr().startRunManager(rm);
  // Let events through until all three have been acquired; each time the
  // loop is back in the trigger before anything is looked at.
  for (int i = 0; i < 10 && (doomed->rm.get_status().n_trigger() == 0 || out.rm.get_status().n_trigger() == 0 ||
                             swapped.rm.get_status().n_trigger() == 0);
       ++i) {
    const int before = trig.calls;
    trig.gate.post();
    ASSERT_TRUE(eventually([&] { return trig.calls > before; }));
  }
  const unsigned outEvents = out.rm.get_status().n_trigger();
  const unsigned swappedEvents = swapped.rm.get_status().n_trigger();
  ASSERT_GT(outEvents * swappedEvents, 0u);

  finishesWithin(30, "stopRunManager while the trigger waits", [&] { mgr().stopRunManager(&out.rm); });
  finishesWithin(30, "a run manager's destruction while the trigger waits", [&] { doomed.reset(); });
  finishesWithin(30, "set_monitor while the trigger waits", [&] { swapped.rm.set_monitor(new Monitor(4)); });
  EXPECT_TRUE(swapped.rm.get_monitor()->is_running()) << "the new monitor takes over";
  finishesWithin(30, "the last run manager taken out while the trigger waits",
                 [&] { mgr().stopRunManager(&swapped.rm); });

  // The waiting event acquires nothing of what left, and the trigger is not
  // asked again for an empty set: the loop rests.
  const int calls = trig.calls;
  trig.gate.post();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(trig.calls, calls);
  EXPECT_EQ(out.rm.get_status().n_trigger(), outEvents);
  EXPECT_EQ(swapped.rm.get_status().n_trigger(), swappedEvents);
  EXPECT_EQ(mgr().countActiveRunManager(), 0);
  mgr().StopRun();
}

TEST_F(LoopTest, AMonitorReplacedDuringARunIsFreedOnlyOnceTheLoopLetsGo) {
  Rig r("swapping");
  r.rm.set_monitor(new Monitor(4));
  mgr().StartRun(DAQmanager::Loop);
  mgr().startRunManager(&r.rm);
  std::thread swapper([&] {
    // Each replacement retires a Monitor that the loop may be using at that moment, and 300 in a
    // row make it likely that some fall within an event.
    for (int i = 0; i < 300; ++i) r.rm.set_monitor(new Monitor(4));
  });
  swapper.join();
  const unsigned n = r.rm.get_status().n_trigger();
  EXPECT_TRUE(eventually([&] { return r.rm.get_status().n_trigger() > n + 10; }));
  EXPECT_TRUE(r.rm.get_monitor()->is_running());
  mgr().StopRun();
  // StopRun can leave the run manager active, so the monitor is expected to be at rest only after
  // this call.
  mgr().stopRunManager(&r.rm);
  EXPECT_FALSE(r.rm.get_monitor()->is_running());
}

TEST_F(LoopTest, StopRunAndLookupsWhileAnotherThreadDestroysRunManagers) {
  for (int round = 0; round < 20; ++round) {
    std::vector<std::unique_ptr<Rig>> rigs;
    for (int i = 0; i < 10; ++i) rigs.push_back(std::make_unique<Rig>("doom" + std::to_string(i)));
    mgr().StartRun(DAQmanager::Loop);
    for (auto& rig : rigs) mgr().startRunManager(&rig->rm);
    std::thread killer([&] { rigs.clear(); });
    std::thread reader([&] {
      for (int i = 0; i < 200; ++i) {
        // Only the key of each copied entry is used: the killer thread may have destroyed the run
        // manager behind it by now.
        for (auto& kv : mgr().copyRunMmap()) EXPECT_FALSE(kv.first.empty());
        (void)mgr().find_runmanager(DAQid("doom3"));
        // The number falls while the killer works, so no exact value can be expected here.
        EXPECT_GE(mgr().countRunManager(), 0);
      }
    });
    mgr().StopRun();
    killer.join();
    reader.join();
    // Once killer has been joined, all ten are destroyed, and a lookup must give null instead of a
    // pointer to a dead run manager.
    EXPECT_EQ(mgr().find_runmanager(DAQid("doom3")), nullptr);
  }
}
