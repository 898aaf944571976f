// Run managers: identifiers and registration, the module list, the order of
// the run-control broadcasts and statuses, and one event's acquisition
// (counts, bytes, the monitor copy, blocks handed back).
#include <quarn/DAQmanager.h>
#include <quarn/Module.h>
#include <quarn/Monitor.h>
#include <quarn/RunManager.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

using namespace Quarn;
using quarn_test::Counting;
using quarn_test::mgr;
using quarn_test::RecordingModule;

namespace {

// Shared record of what happened, in order, across objects.
struct Journal {
  std::mutex m;
  std::vector<std::string> lines;
  void add(const std::string& s) {
    std::lock_guard<std::mutex> g(m);
    lines.push_back(s);
  }
  // Returns a copy made under the lock, so a test compares a fixed snapshot even if another thread
  // is still adding lines.
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> g(m);
    return lines;
  }
};

// The hooks write to the journal and do not call the RecordingModule versions, so the order of
// calls is read from the journal and not from the module's own counts.
class JournalModule : public RecordingModule {
 public:
  JournalModule(const DAQid& id, Journal& j) : RecordingModule(id), _j(j) {}
  int PrepareForRun() override {
    _j.add(get_id().str() + " PrepareForRun");
    return 0;
  }
  int Start(int) override {
    _j.add(get_id().str() + " Start");
    return 0;
  }
  int Stop(int) override {
    _j.add(get_id().str() + " Stop");
    return 0;
  }

 private:
  Journal& _j;
};

class JournalRM : public Counting {
 public:
  JournalRM(const DAQid& id, Journal& j) : Counting(id), _j(j) {}
  void EndOfRun() override { _j.add("EndOfRun"); }

 private:
  Journal& _j;
};

class JournalMonitor : public Monitor {
 public:
  explicit JournalMonitor(Journal& j, int sz = 100) : Monitor(sz), _j(j) {}
  ~JournalMonitor() override {
    // The monitor has to stop here, while the object is still a JournalMonitor. Once this
    // destructor has finished, a virtual call would no longer reach the on_stop above, and _j
    // would be gone.
    if (is_running()) stop_monitor();
  }
  void on_start() override { _j.add("monitor start"); }
  void on_stop() override { _j.add("monitor stop"); }

 private:
  Journal& _j;
};

// Hears one run state's status changes.
class StatusWatch : public Observer {
 public:
  explicit StatusWatch(Journal& j) : _j(j) {}
  void update(Observable*, Argument* arg) override {
    // The cast is unchecked, so this observer belongs on a run state and on nothing that sends
    // another payload.
    _j.add(RunState::status_str(static_cast<Arg<RunState::StatusType>*>(arg)->get_value()));
  }

 private:
  Journal& _j;
};

// Hears the registry notices about run managers.
struct RegistryWatch : Observer {
  std::vector<std::pair<DAQmanager::msg, char*>> got;
  // Listens from construction to destruction, so the watch has to be created before the run
  // managers whose notices it should collect.
  RegistryWatch() { mgr().addObserver(*this); }
  ~RegistryWatch() override { mgr().deleteObserver(*this); }
  void update(Observable*, Argument* arg) override {
    // The notice carries the run manager's address as a char*. The tests compare it as an address
    // and never read through it.
    got.push_back(static_cast<DAQmanager::MessageArg*>(arg)->get_value());
  }
};

// Calling a run manager yields its command object, and modules are attached to that as observers.
// The list therefore shows the modules in broadcast order, together with any other observer
// attached there.
std::vector<Observer*> observersOf(RunManager& rm) { return rm()->Observers(); }

class RunManagerTest : public quarn_test::ManagerTest {};

}  // namespace

TEST_F(RunManagerTest, GeneratedIdentifiersAndRegistration) {
  RegistryWatch watch;
  // cntr holds the last number handed out, so it is read before anything is constructed: a gets
  // first and b gets first + 1. A null argument asks for a generated identifier just as no
  // argument does.
  const unsigned long first = RunManager::cntr + 1;
  auto* a = new RunManager;
  auto* b = new RunManager(nullptr);
  EXPECT_EQ(a->get_id().str(), DAQid(first).str());
  EXPECT_EQ(b->get_id().str(), DAQid(first + 1).str());
  EXPECT_EQ(a->get_status().get_name(), a->get_id().str());
  EXPECT_EQ(mgr().find_runmanager(a->get_id()), a);
  EXPECT_EQ(mgr().RunMmap().count(b->get_id().str()), 1u);
  ASSERT_EQ(watch.got.size(), 2u);
  EXPECT_EQ(watch.got[0], std::make_pair(DAQmanager::nwRunManager, reinterpret_cast<char*>(a)));
  EXPECT_EQ(watch.got[1], std::make_pair(DAQmanager::nwRunManager, reinterpret_cast<char*>(b)));
  EXPECT_NE((*a)(), nullptr);
  EXPECT_EQ(a->countModules(), 0);
  delete a;
  EXPECT_EQ(watch.got.back(), std::make_pair(DAQmanager::rmRunManager, reinterpret_cast<char*>(a)));
  EXPECT_EQ(mgr().find_runmanager(DAQid(first)), nullptr);
  delete b;
}

TEST_F(RunManagerTest, ModuleListAttachDetachAndMove) {
  RunManager a(DAQid("mlA")), b(DAQid("mlB"));
  RecordingModule m1(DAQid("ml1")), m2(DAQid("ml2")), m3(DAQid("ml3"));
  a.addModule(&m1);
  a.addModule(&m1);  // once only
  a.addModule(&m2);
  b.addModule(&m3);
  EXPECT_EQ(a.countModules(), 2);
  // A module's command pointer names the run manager it belongs to, and it becomes null when the
  // module is detached.
  EXPECT_EQ(m1.get_command(), a());

  a.deleteModule(&m1);
  EXPECT_EQ(m1.get_command(), nullptr);
  a.GetReady();
  EXPECT_EQ(m1.count("GetReady"), 0);  // no longer reached
  EXPECT_EQ(m2.count("GetReady"), 1);

  a.addModule(&m1);  // now m2, m1
  // Moving replaces the target's list and does not append to it: m3 is detached, and m2 and m1
  // arrive in the order they had in a.
  RunManager::moveModules(&a, &b);
  EXPECT_EQ(a.countModules(), 0);
  EXPECT_EQ(observersOf(b), (std::vector<Observer*>{&m2, &m1}));
  EXPECT_EQ(m3.get_command(), nullptr);
  b.GetReady();
  EXPECT_EQ(m3.count("GetReady"), 0);
  // One call, not two: m1 was detached during a's GetReady and heard only b's.
  EXPECT_EQ(m1.count("GetReady"), 1);

  // With source and target the same, the modules are detached and nothing is put back, so the list
  // ends up empty.
  RunManager::moveModules(&b, &b);
  EXPECT_EQ(b.countModules(), 0);
  EXPECT_EQ(m1.get_command(), nullptr);
}

TEST_F(RunManagerTest, DeleteModulesKeepsOtherObservers) {
  RunManager rm(DAQid("dmo"));
  RecordingModule m(DAQid("dmo1"));
  Journal j;
  StatusWatch other(j);
  rm.addModule(&m);
  rm()->addObserver(other);
  rm.deleteModules();
  EXPECT_EQ(observersOf(rm), std::vector<Observer*>{&other});
  // other is destroyed before rm because it was declared later, so it is detached by hand while
  // both still exist.
  rm()->deleteObserver(other);
}

TEST_F(RunManagerTest, StartAndStopBroadcastInOrder) {
  Journal j;
  JournalRM rm(DAQid("order"), j);
  JournalModule m1(DAQid("o1"), j), m2(DAQid("o2"), j);
  rm.addModule(&m1);
  rm.addModule(&m2);
  // The run manager takes ownership of the monitor and deletes it, so the test keeps no pointer to
  // it.
  rm.set_monitor(new JournalMonitor(j));
  StatusWatch sw(j);
  rm.get_status().addObserver(sw);
  // A leftover count of 9 shows that Start really clears the counters.
  rm.get_status().set_ntrigger(9);

  rm.Start();
  EXPECT_EQ(rm.get_status().n_trigger(), 0u);
  const double t0 = rm.get_status().time();
  EXPECT_TRUE(quarn_test::eventually([&] { return rm.get_status().time() > t0; }));  // it runs
  rm.Stop();
  // The watch is detached before the journal is compared, and before it is destroyed ahead of rm.
  rm.get_status().deleteObserver(sw);

  // On the way up, all modules are prepared before Starting is announced, and Running follows only
  // when all have started; the monitor comes last. On the way down, the modules stop between
  // Stopping and EndOfRun, and the monitor goes after Stopped.
  EXPECT_EQ(j.get(), (std::vector<std::string>{"o1 PrepareForRun", "o2 PrepareForRun", "Starting", "o1 Start",
                                               "o2 Start", "Running", "monitor start", "Stopping", "o1 Stop", "o2 Stop",
                                               "EndOfRun", "Stopped", "monitor stop"}));
  // A stopped module goes back to Ready, although the run manager itself ends in Stopped.
  EXPECT_EQ(m1.get_status().get_status(), RunState::Ready);
}

TEST_F(RunManagerTest, OtherRunControlOperations) {
  RunManager rm(DAQid("ops"));
  RecordingModule m(DAQid("ops1"));
  rm.addModule(&m);
  // The steps run one after another on the same run manager, so each starts from the status the
  // previous one left. That is why Trigger is expected to show Running, set by Continue.
  struct Step {
    void (RunManager::*op)();
    const char* hook;
    RunState::StatusType status;
  } steps[] = {{&RunManager::GetReady, "GetReady", RunState::Ready},
               {&RunManager::Pause, "Pause", RunState::Paused},
               {&RunManager::Continue, "Continue", RunState::Running},
               {&RunManager::Trigger, "Trigger", RunState::Running},  // status unchanged
               {&RunManager::Reset, "Reset", RunState::NotReady}};
  for (const Step& s : steps) {
    (rm.*s.op)();
    EXPECT_EQ(m.count(s.hook), 1) << s.hook;
    EXPECT_EQ(rm.get_status().get_status(), s.status) << s.hook;
  }
  rm.PrepareToStop(true);
  rm.GetReady();
  // GetReady withdraws a stop request that was still pending, so a new run does not end at once.
  EXPECT_FALSE(rm.HaveToStop());
}

// One Acquire() in a given situation, with two modules.
struct AcquireCase {
  const char* name;
  bool activate;
  void (*prepare)(RunManager&);  // brings the run manager to the status wanted
  bool data1, data2;
  // Expected counts after the one Acquire: events of the run manager, then blocks of each module.
  // Two blocks in the same round still make one event.
  unsigned rmEvents, m1Blocks, m2Blocks;
};

void started(RunManager& rm) { rm.Start(); }
void paused(RunManager& rm) {
  rm.Start();
  rm.Pause();
}
void ready(RunManager& rm) { rm.GetReady(); }
void stopped(RunManager& rm) {
  rm.Start();
  rm.Stop();
}

class AcquireTable : public RunManagerTest, public ::testing::WithParamInterface<AcquireCase> {};

TEST_P(AcquireTable, CountsWhatModulesDeliver) {
  const AcquireCase c = GetParam();
  Counting rm(DAQid("acq"));
  RecordingModule m1(DAQid("acq1")), m2(DAQid("acq2"));
  rm.addModule(&m1);
  rm.addModule(&m2);
  m1.data = c.data1;
  m2.data = c.data2;
  if (c.activate) rm.Activate();
  c.prepare(rm);
  // Read before Acquire, because it decides whether the modules may be asked at all. A paused run
  // counts as running here.
  const bool running = rm.get_status().isRunning();
  rm.Acquire();
  EXPECT_EQ(rm.get_status().n_trigger(), c.rmEvents);
  EXPECT_EQ(m1.get_status().n_trigger(), c.m1Blocks);
  EXPECT_EQ(m2.get_status().n_trigger(), c.m2Blocks);
  EXPECT_EQ(rm.events, static_cast<int>(c.rmEvents));  // EndOfEvent only for an event
  // Each block a module delivered has to be handed back to it, so the two counts must agree, also
  // when both are 0.
  EXPECT_EQ(m1.returned, m1.delivered);
  if (!c.activate || !running) {
    EXPECT_EQ(m1.asked + m2.asked, 0);  // nobody was asked
  }
  rm.deActivate();
}

// Acquire needs both activation and a running or paused status. One module with data is enough for
// an event, and a round without data counts nothing, although the modules were asked.
INSTANTIATE_TEST_SUITE_P(Cases, AcquireTable,
                         ::testing::Values(AcquireCase{"both", true, started, true, true, 1, 1, 1},
                                           AcquireCase{"oneOfTwo", true, started, true, false, 1, 1, 0},
                                           AcquireCase{"none", true, started, false, false, 0, 0, 0},
                                           AcquireCase{"paused", true, paused, true, true, 1, 1, 1},
                                           AcquireCase{"inactive", false, started, true, true, 0, 0, 0},
                                           AcquireCase{"ready", true, ready, true, true, 0, 0, 0},
                                           AcquireCase{"stopped", true, stopped, true, true, 0, 0, 0}),
                         [](const ::testing::TestParamInfo<AcquireCase>& i) { return std::string(i.param.name); });

TEST_F(RunManagerTest, EndOfRunAfterMaxEvents) {
  Counting rm(DAQid("eor"));
  RecordingModule m(DAQid("eor1"));
  rm.addModule(&m);
  rm.Activate();
  rm.Start();
  rm.set_max_events(3);
  for (int i = 1; i <= 3; ++i) {
    // The check comes before each acquisition, at 0, 1 and 2 events; it turns true only once the
    // third has been counted.
    EXPECT_FALSE(rm.CheckEndOfRun()) << i;
    rm.Acquire();
  }
  EXPECT_TRUE(rm.CheckEndOfRun());
  // A maximum of 0 means no limit: after five more events the count is 8 and the run still goes
  // on.
  rm.set_max_events(0);
  for (int i = 0; i < 5; ++i) rm.Acquire();
  EXPECT_FALSE(rm.CheckEndOfRun());
  rm.Stop();
  rm.deActivate();
}

// What writeData answers, and the byte count before: the count after and
// whether the event counts as written.
struct WriteCase {
  std::optional<int> ret;  // unset: the block size (100)
  unsigned before;
  double after;
  unsigned written;
};

class WriteTable : public RunManagerTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteTable, BytesAndWrittenEvents) {
  const WriteCase c = GetParam();
  Counting rm(DAQid("wr"));
  RecordingModule m(DAQid("wr1"), 100, 'q');
  rm.addModule(&m);
  rm.Activate();
  rm.Start();
  rm.ret = c.ret;
  // set_throughput adds to the total. It is called after Start, when the total is 0, so the call
  // puts the starting count in place.
  rm.get_status().set_throughput(c.before);
  rm.Acquire();
  EXPECT_EQ(rm.get_status().get_throughput(), c.after);
  EXPECT_EQ(rm.get_status().n_written(), c.written);
  EXPECT_EQ(rm.get_status().n_trigger(), 1u);
  EXPECT_EQ(rm.last, 'q');  // writeData saw the module's bytes
  EXPECT_EQ(m.returned, 1);
  rm.Stop();
  rm.deActivate();
}

// The answer of writeData is added to the byte count, and the event counts as written only if the
// answer is positive. So -10 takes 50 down to 40 with no event written, and 4294967290 + 100 goes
// past the 32-bit limit without wrapping.
INSTANTIATE_TEST_SUITE_P(Cases, WriteTable,
                         ::testing::Values(WriteCase{std::nullopt, 0, 100, 1}, WriteCase{0, 0, 0, 0},
                                           WriteCase{-10, 50, 40, 0},
                                           // past 4 GiB: no wrap, still written
                                           WriteCase{std::nullopt, 4294967290u, 4294967390.0, 1}));

// Notes, at each writeData, how many copies its monitor holds.
class MonitorProbeRM : public Counting {
 public:
  explicit MonitorProbeRM(const DAQid& id) : Counting(id) {}
  int writeData(int size, const char* data) override {
    // The queue length is taken before the base class writes, so it shows whether the monitor's
    // copy was queued ahead of the write.
    queuedAtWrite.push_back(get_monitor()->queued());
    return Counting::writeData(size, data);
  }
  std::vector<size_t> queuedAtWrite;
};

// A monitor whose consumer is stuck in user_run until released.
class StuckMonitor : public Monitor {
 public:
  explicit StuckMonitor(int sz) : Monitor(sz) {}
  ~StuckMonitor() override {
    // release must be set before stopping: the consumer may be looping in user_run and would not
    // leave it otherwise.
    release = true;
    if (is_running()) stop_monitor();
  }
  bool user_run(Event* ev) override {
    std::string bytes(ev->data(), static_cast<size_t>(ev->size()));
    {
      // The lock covers only the push. If it were held during the wait below, the test could not
      // read seen while the consumer is stuck.
      std::lock_guard<std::mutex> g(m);
      seen.push_back(bytes);
    }
    ThreadCancelState nocancel(this);
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }
  std::atomic<bool> release{false};
  std::mutex m;
  std::vector<std::string> seen;
};

TEST_F(RunManagerTest, MonitorGetsACopyBeforeWriteAndAFullOneNeverBlocks) {
  MonitorProbeRM rm(DAQid("mon"));
  RecordingModule m(DAQid("mon1"), 8, 'm');
  rm.addModule(&m);
  auto* mon = new StuckMonitor(1);  // holds two copies at most
  rm.set_monitor(mon);
  rm.Activate();
  rm.Start();
  rm.Acquire();
  // Waits until the consumer has taken the first copy and is stuck with it. From then on nothing
  // leaves the queue, so its length can be predicted.
  ASSERT_TRUE(quarn_test::eventually([&] {
    std::lock_guard<std::mutex> g(mon->m);
    return mon->seen.size() == 1;
  }));
  {
    std::lock_guard<std::mutex> g(mon->m);
    EXPECT_EQ(mon->seen[0], std::string(8, 'm'));  // the copy holds the bytes
  }
  // The first two of these copies fill the queue and the other 998 find it full. The events are
  // still counted, written and handed back, which makes 1001 with the first one.
  for (int i = 0; i < 1000; ++i) rm.Acquire();  // the consumer is stuck: the queue fills
  EXPECT_EQ(rm.get_status().n_trigger(), 1001u);
  EXPECT_EQ(rm.writes, 1001);
  EXPECT_EQ(m.returned, 1001);
  EXPECT_EQ(mon->queued(), 2u);
  // The copy was queued before writeData ran (the first copy was being taken).
  ASSERT_GE(rm.queuedAtWrite.size(), 3u);
  // Entry 0 is left out because the consumer may or may not have taken that copy yet. For the next
  // two events the queue holds 1 and then 2 copies, which includes their own.
  EXPECT_EQ(rm.queuedAtWrite[1], 1u);
  EXPECT_EQ(rm.queuedAtWrite[2], 2u);
  mon->release = true;
  rm.Stop();
  rm.deActivate();
}

TEST_F(RunManagerTest, SetMonitorReplacesAndDestructionCleansUp) {
  auto* rm = new RunManager(DAQid("own"));
  RecordingModule m(DAQid("own1"));
  rm->addModule(&m);
  rm->set_monitor(new Monitor(5));
  rm->Activate();
  rm->Start();                      // the monitor runs
  // The new monitor does not take over the running state; it runs only after the Start below.
  rm->set_monitor(new Monitor(5));  // the running one is stopped and deleted
  rm->Start();
  EXPECT_TRUE(rm->get_monitor()->is_running());
  delete rm;  // stops and deletes the monitor, leaves the set, frees the module
  EXPECT_EQ(m.get_command(), nullptr);
  // The run manager was still active when it was deleted, so its destructor has to take it out of
  // the active set.
  EXPECT_EQ(mgr().countActiveRunManager(), 0);
}

// Monitors swapped from one thread while another starts and stops the run
// manager: every monitor is started at most once at a time and stopped
// before it goes, so no consumer thread outlives its monitor.
TEST_F(RunManagerTest, MonitorSwapsMeetStartsAndStopsWhole) {
  // Taken before the run manager exists; the inner scope ends its life, and that of its last
  // monitor, before the threads are counted again.
  const size_t threadsBefore = quarn_test::threadCount();
  {
    RunManager rm(DAQid("swap"));
    rm.set_monitor(new Monitor(5));
    std::atomic<bool> done{false};
    quarn_test::finishesWithin(60, "monitor swaps beside starts and stops", [&] {
      std::thread swapper([&] {
        for (int i = 0; i < 300; ++i) rm.set_monitor(new Monitor(5));
        done = true;
      });
      // Starts and stops go on for as long as the swaps do, so that swaps can fall before, between
      // and during them.
      while (!done) {
        rm.Start();
        rm.Stop();
      }
      swapper.join();
      // With the swapper joined no further swap can happen, so this Stop meets the monitor that
      // stays in place and the check below is settled.
      rm.Stop();
    });
    EXPECT_FALSE(rm.get_monitor()->is_running()) << "the monitor in place outlived the last Stop";
  }
  EXPECT_TRUE(quarn_test::eventually([&] { return quarn_test::threadCount() <= threadsBefore; }))
      << "a monitor's consumer thread outlived its monitor";
}
