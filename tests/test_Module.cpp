// Modules: registration, the command dispatch and the record of data blocks.
#include <quarn/DAQmanager.h>
#include <quarn/Module.h>
#include <quarn/RunCommand.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

using Quarn::DAQid;
using Quarn::DAQmanager;
using Quarn::Module;
using Quarn::RunCommand;
using Quarn::RunState;

namespace {

// Records every hook call in order.
struct HookRecorder : Module {
  explicit HookRecorder(const DAQid& id) : Module(id) {}
  std::vector<std::string> calls;
  // When set, Start throws before it reaches note(), so the failed start leaves no entry in calls.
  bool throw_on_start = false;

  int PrepareForRun() override { return note("PrepareForRun"); }
  int Start(int a) override {
    if (throw_on_start) throw std::runtime_error("start failed");
    return note("Start(" + std::to_string(a) + ")");
  }
  int Stop(int a) override { return note("Stop(" + std::to_string(a) + ")"); }
  int Pause() override { return note("Pause"); }
  int Continue() override { return note("Continue"); }
  int Reset() override { return note("Reset"); }
  int GetReady() override { return note("GetReady"); }
  int Trigger() override { return note("Trigger"); }
  void flush() override {}
  bool hasData() override { return false; }
  // Reports no data in both ways a caller can look at: a size of 0 and a null pointer, in line
  // with hasData() returning false.
  char* getData(int& size) override {
    size = 0;
    return nullptr;
  }
  // The dispatch, as any observable would call it.
  void command(Observable* o, Argument* arg) { static_cast<Observer&>(*this).update(o, arg); }

 private:
  // Appends the hook's name and hands back 0, which becomes the return value of the hook that
  // called it.
  int note(const std::string& s) {
    calls.push_back(s);
    return 0;
  }
};

// Statuses announced by a run state.
struct StatusLog : Observer {
  std::vector<RunState::StatusType> seen;
  // The cast is unchecked: this observer may be added only to a source whose argument is an Arg of
  // StatusType, such as a module's run state.
  void update(Observable*, Argument* arg) override {
    seen.push_back((*static_cast<Arg<RunState::StatusType>*>(arg))());
  }
};

using quarn_test::ManagerLog;

// A module on a command, with its statuses watched.
class ModuleOnCommand : public ::testing::Test {
 protected:
  ModuleOnCommand() : m(DAQid("mod")) {
    m.RegisterDAQ(&rc);
    m.get_status().addObserver(statuses);
  }
  // The log comes off the status first, because statuses is declared last and so is destroyed
  // before m, whose run state would otherwise still point at it.
  ~ModuleOnCommand() override { m.get_status().deleteObserver(statuses); }
  // Declared before m so that it outlives it: members are destroyed in reverse order, and a
  // registered module still has to leave its command when it dies.
  RunCommand rc;
  HookRecorder m;
  StatusLog statuses;
};

TEST(Module, NewModuleIsRegisteredAndAnnounced) {
  ManagerLog log;
  DAQmanager* mgr = DAQmanager::theDAQmanager();
  mgr->addObserver(log);
  // Counts are compared with this starting value, since the manager is shared by the whole process
  // and may already hold modules.
  int before = mgr->countModules();
  // The id is given as hexadecimal text: 0x2a is 2 * 16 + 10 = 42, so the status is named "42" and
  // the number 42 finds the same module.
  Module* m = new HookRecorder(DAQid("0x2a"));
  EXPECT_EQ(m->get_status().get_status(), RunState::NotDefined);
  EXPECT_EQ(m->get_status().get_name(), "42");
  EXPECT_EQ(mgr->find_module(DAQid(42)), m);
  EXPECT_EQ(mgr->countModules(), before + 1);
  EXPECT_FALSE(m->is_global());
  EXPECT_FALSE(m->is_local());
  // Saved while the module is alive, because the removal message carries the same address and is
  // compared after the delete.
  char* address = reinterpret_cast<char*>(m);
  delete m;
  EXPECT_EQ(mgr->find_module(DAQid(42)), nullptr);
  mgr->deleteObserver(log);
  EXPECT_EQ(log.seen,
            (std::vector<DAQmanager::Message>{{DAQmanager::nwModule, address}, {DAQmanager::rmModule, address}}));
}

TEST_F(ModuleOnCommand, FullSequenceRunsHooksAndStatusesInOrder) {
  for (RunCommand::CommandType c : {RunCommand::getready, RunCommand::initrun, RunCommand::run, RunCommand::pauserun,
                                    RunCommand::resume, RunCommand::stop})
    rc.send_command(c);
  EXPECT_EQ(m.calls,
            (std::vector<std::string>{"GetReady", "PrepareForRun", "Start(0)", "Pause", "Continue", "Stop(0)"}));
  // Six commands give six changes, starting from NotDefined. Running appears twice because Paused
  // lies between the two.
  EXPECT_EQ(statuses.seen, (std::vector<RunState::StatusType>{RunState::Ready, RunState::Starting, RunState::Running,
                                                              RunState::Paused, RunState::Running, RunState::Ready}));
  EXPECT_EQ(m.get_status().get_status(), RunState::Ready);
}

struct CommandCase {
  const char* label;
  // A plain int, so that a row can also hold 9 and 15, the numbers the table labels unknown; the
  // test casts it just before sending.
  int command;
  RunState::StatusType before;
  const char* hook;  // null: no hook runs
  RunState::StatusType after;
};

class SingleCommand : public ModuleOnCommand, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(SingleCommand, RunsItsHookAndSetsItsStatus) {
  const CommandCase& c = GetParam();
  // Setting the starting status is itself announced to the watcher, so the log is emptied
  // afterwards and holds just what the command causes.
  m.get_status().set_status(c.before);
  statuses.seen.clear();
  rc.send_command(static_cast<RunCommand::CommandType>(c.command));
  EXPECT_EQ(m.calls, c.hook ? std::vector<std::string>{c.hook} : std::vector<std::string>{});
  EXPECT_EQ(m.get_status().get_status(), c.after);
  // Watchers hear of real changes only.
  EXPECT_EQ(statuses.seen,
            c.after == c.before ? std::vector<RunState::StatusType>{} : std::vector<RunState::StatusType>{c.after});
}

// Example: the reset row starts from Running, expects the single call "Reset" and ends in
// NotReady, so one status is announced. The trigger rows end where they began and expect an empty
// status log.
const CommandCase kCommandCases[] = {
    {"trigger_keeps_running", RunCommand::trigger, RunState::Running, "Trigger", RunState::Running},
    {"trigger_keeps_paused", RunCommand::trigger, RunState::Paused, "Trigger", RunState::Paused},
    {"gettingready_no_hook", RunCommand::gettingready, RunState::NotReady, nullptr, RunState::GettingReady},
    {"reset", RunCommand::send_reset, RunState::Running, "Reset", RunState::NotReady},
    {"unknown_nine", 9, RunState::Ready, nullptr, RunState::NotDefined},
    {"unknown_fifteen", 15, RunState::Running, nullptr, RunState::NotDefined},
};

// The label becomes part of the test's name, so labels must be unique and keep to letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Commands, SingleCommand, ::testing::ValuesIn(kCommandCases),
                         [](const ::testing::TestParamInfo<CommandCase>& i) { return i.param.label; });

TEST_F(ModuleOnCommand, CommandsRestartStopAndClearCountersAndStopwatch) {
  RunState& s = m.get_status();
  // Non-zero values everywhere, so that a counter or stopwatch the command failed to clear shows
  // up.
  auto dirty = [&s] {
    s.set_ntrigger(5);
    s.set_nwritten(4);
    s.set_expected(9);
    s.set_throughput(100);
    s.set_time(1000.0);
  };
  auto expect_counters_cleared = [&s] {
    EXPECT_EQ(s.n_trigger(), 0u);
    EXPECT_EQ(s.n_written(), 0u);
    EXPECT_EQ(s.n_expected(), 0u);
    EXPECT_EQ(s.get_throughput(), 0.0);
  };
  dirty();
  rc.send_command(RunCommand::getready);
  expect_counters_cleared();
  EXPECT_EQ(s.time(), 0.0);

  dirty();
  rc.send_command(RunCommand::run);
  expect_counters_cleared();
  // The upper bound tells a restarted stopwatch from one that carried on: dirty() left it at 1000,
  // far above 100.
  double t0 = s.time();
  EXPECT_GE(t0, 0.0);
  EXPECT_LT(t0, 100.0);
  EXPECT_TRUE(quarn_test::eventually([&] { return s.time() > t0; }));  // it runs

  rc.send_command(RunCommand::stop);
  double frozen = s.time();
  // Gives a stopwatch that was still running time to move away from the frozen reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(s.time(), frozen);

  rc.send_command(RunCommand::send_reset);
  EXPECT_EQ(s.time(), 0.0);
  EXPECT_EQ(s.get_status(), RunState::NotReady);
}

TEST_F(ModuleOnCommand, NullSourceOrArgumentChangesNothing) {
  // Carries a real run command, which with a valid source would call Start(0) and change the
  // status.
  Arg<RunCommand::CommandType> arg(RunCommand::run, "");
  m.command(nullptr, &arg);
  m.command(&rc, nullptr);
  EXPECT_TRUE(m.calls.empty());
  EXPECT_TRUE(statuses.seen.empty());
  EXPECT_EQ(m.get_status().get_status(), RunState::NotDefined);
}

TEST_F(ModuleOnCommand, ThrowingHookLeavesStatusAndLaterObserversAlone) {
  // Registered after m, which the fixture attached first, so the exception from m leaves
  // send_command before this module is told of the run.
  HookRecorder later(DAQid("later"));
  later.RegisterDAQ(&rc);
  rc.send_command(RunCommand::initrun);
  m.throw_on_start = true;
  EXPECT_THROW(rc.send_command(RunCommand::run), std::runtime_error);
  // Starting dates from initrun: the hook threw before the dispatch could set Running.
  EXPECT_EQ(m.get_status().get_status(), RunState::Starting);
  EXPECT_EQ(later.calls, std::vector<std::string>{"PrepareForRun"});
}

TEST(Module, FollowsOneCommandAtATime) {
  RunCommand a, b;
  HookRecorder m(DAQid("m"));
  m.RegisterDAQ(&a);
  // Registering again with the same command must not add a second observer, or each command would
  // run its hooks twice.
  m.RegisterDAQ(&a);
  EXPECT_EQ(a.countObservers(), 1);
  m.RegisterDAQ(&b);
  EXPECT_EQ(a.countObservers(), 0);
  EXPECT_EQ(b.countObservers(), 1);
  EXPECT_EQ(m.get_command(), &b);
  a.send_command(RunCommand::getready);
  EXPECT_TRUE(m.calls.empty());

  EXPECT_TRUE(m.is_global());
  m.UnRegisterDAQ(false);  // leaves, but remembers
  EXPECT_EQ(b.countObservers(), 0);
  // A non-null command is therefore no proof of being attached; is_global() tells the two apart.
  EXPECT_EQ(m.get_command(), &b);
  EXPECT_FALSE(m.is_global());  // it follows nothing now
  m.UnRegisterDAQ(true);
  EXPECT_EQ(m.get_command(), nullptr);
}

TEST(Module, DestructionLeavesTheCommand) {
  RunCommand rc;
  HookRecorder stays(DAQid("stays"));
  stays.RegisterDAQ(&rc);
  auto* goes = new HookRecorder(DAQid("goes"));
  goes->RegisterDAQ(&rc);
  delete goes;
  EXPECT_EQ(rc.countObservers(), 1);
  rc.send_command(RunCommand::getready);  // must not reach the deleted module
  EXPECT_EQ(stays.calls, std::vector<std::string>{"GetReady"});
}

TEST(Module, LocalModeTakesTheModuleOffItsCommand) {
  RunCommand rc;
  HookRecorder m(DAQid("m"));
  m.in_global(&rc);
  EXPECT_TRUE(m.is_global());
  EXPECT_FALSE(m.is_local());

  m.in_local();
  EXPECT_TRUE(m.is_local());
  EXPECT_FALSE(m.is_global());
  // Unlike UnRegisterDAQ(false), going local also forgets the command.
  EXPECT_EQ(m.get_command(), nullptr);
  rc.send_command(RunCommand::getready);
  EXPECT_TRUE(m.calls.empty());
  // Driven by the application itself.
  Arg<RunCommand::CommandType> arg(RunCommand::getready, "");
  // The dispatch acts on a direct call even though the module observes nothing now.
  m.command(&rc, &arg);
  EXPECT_EQ(m.get_status().get_status(), RunState::Ready);

  m.RegisterDAQ(&rc);  // attaching ends local mode
  EXPECT_TRUE(m.is_global());
  EXPECT_FALSE(m.is_local());
}

TEST(ModuleBlocks, EachBlockIsReturnedOnce) {
  HookRecorder m(DAQid("blocks"));
  int before = Module::countBlocks();
  char* a = m.allocate(100);
  // A block of size zero still gets a non-null address, counts as a block and has to be returned.
  char* b = m.allocate(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  a[0] = a[99] = 'x';
  EXPECT_EQ(Module::countBlocks(), before + 2);

  m.deallocate(a);
  EXPECT_EQ(Module::countBlocks(), before + 1);
  m.deallocate(a);  // a second return is ignored, not a second release
  // An address the record has never held: returning it must neither release it nor change the
  // count.
  char foreign[16];
  m.deallocate(foreign);
  m.deallocate(nullptr);
  EXPECT_EQ(Module::countBlocks(), before + 1);
  m.deallocate(b);
  EXPECT_EQ(Module::countBlocks(), before);

  // A negative size is refused with null and leaves no record behind.
  EXPECT_EQ(m.allocate(-1), nullptr);
  EXPECT_EQ(Module::countBlocks(), before);
}

// Records of returned blocks serve the next blocks: each must carry its new
// block's address and size (a stale size shows as a sized-release mismatch
// under the address sanitizer), and a block returned earlier stays unknown
// even when its record now describes another block.
TEST(ModuleBlocks, ReusedRecordsDescribeTheirNewBlocks) {
  int before = Module::countBlocks();
  std::vector<char*> wave;
  for (int i = 0; i < 100; ++i) wave.push_back(Module::allocate_real(1 + i));
  for (char* p : wave) Module::deallocate_real(p);
  EXPECT_EQ(Module::countBlocks(), before);
  std::vector<char*> next;
  for (int i = 0; i < 100; ++i) {
    // Sizes run from 300 down to 201, clear of the first wave's 1 to 100, so a size left over in a
    // reused record cannot match by chance. The write below touches the last byte: index 299 of
    // 300, finally 200 of 201.
    next.push_back(Module::allocate_real(300 - i));
    ASSERT_NE(next.back(), nullptr);
    next.back()[299 - i] = 'x';
  }
  EXPECT_EQ(Module::countBlocks(), before + 100);
  char* kept = next.front();
  Module::deallocate_real(kept);
  Module::deallocate_real(kept);
  EXPECT_EQ(Module::countBlocks(), before + 99);
  // Starts at 1 because next[0] is kept, which has already been returned.
  for (size_t i = 1; i < next.size(); ++i) Module::deallocate_real(next[i]);
  EXPECT_EQ(Module::countBlocks(), before);
}

TEST(ModuleBlocks, ModulesInTheirOwnThreadsShareTheRecord) {
  int before = Module::countBlocks();
  std::vector<std::thread> threads;
  // Four threads make 2000 pairs of calls each, with sizes 16 to 19; a lost update to the shared
  // record would leave the final count off its start.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        char* p = Module::allocate_real(16 + t);
        p[0] = static_cast<char>(i);
        Module::deallocate_real(p);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(Module::countBlocks(), before);
}

}  // namespace
