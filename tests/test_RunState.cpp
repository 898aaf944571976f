/*
 * Tests the record of a run: its status, stopwatch, counters, byte total, rates, observers,
 * attached actions and printed status line. Most tests set the time and the counters by hand, so
 * that rates and efficiencies come out as exact numbers; the few that sleep use wide limits,
 * because a loaded machine can delay them. Status changes are followed through recording
 * observers. Lifetimes matter in the action tests: a run state deletes the actions it still holds,
 * and the counts these report to must outlive it.
 */
#include <quarn/RunCommand.h>
#include <quarn/RunState.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Quarn::DAQid;
using Quarn::RunCommand;
using Quarn::RunState;

namespace {

using Status = RunState::StatusType;

void sleepFor(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Records every status announced to it, with the code it came with.
struct StatusRecorder : Observer {
  void update(Observable* o, Argument* arg) override {
    from = o;
    codes.push_back(arg->get_code());
    // The cast is unchecked, so the recorder may only be attached to a sender of status payloads,
    // such as a RunState.
    heard.push_back(static_cast<Arg<Status>*>(arg)->get_value());
  }
  Observable* from = nullptr;
  std::vector<Status> heard;
  std::vector<std::string> codes;
};

std::string line(const RunState& s) {
  std::ostringstream out;
  out << s;
  return out.str();
}

TEST(RunState, NewRunStateIsEmptyAndStopped) {
  RunState s(DAQid("0x10"));
  // The identifier text is read as a number, hexadecimal included, and given back in decimal: 0x10
  // becomes 16.
  EXPECT_EQ(s.get_daqid().str(), "16");
  EXPECT_EQ(s.get_name(), "");
  EXPECT_EQ(s.get_status(), RunState::NotDefined);
  EXPECT_EQ(s.n_expected() + s.n_trigger() + s.n_written(), 0u);
  EXPECT_EQ(s.get_throughput(), 0.0);
  EXPECT_EQ(s.time(), 0.0);
  EXPECT_EQ(s.rate(false), 0.0);
  EXPECT_EQ(s.rate(true), 0.0);
  EXPECT_EQ(s.eff(), 0.0);
  EXPECT_FALSE(s.isRunning());
  // A pause is needed because a stopwatch that had been started by mistake could still read close
  // to 0 in the checks above.
  sleepFor(20);
  EXPECT_EQ(s.time(), 0.0) << "the stopwatch of a new run state must not run";

  EXPECT_EQ(RunState().get_daqid().str(), "0");
}

TEST(RunState, SetStatusReturnsTheOldStatusAndNotifiesOnlyOnChange) {
  RunState s;
  StatusRecorder rec;
  s.addObserver(rec);
  EXPECT_EQ(s.set_status(RunState::Ready), RunState::NotDefined);
  // Setting the same status again returns it but announces nothing, so three calls lead to two
  // notifications.
  EXPECT_EQ(s.set_status(RunState::Ready), RunState::Ready);
  EXPECT_EQ(s.set_status(RunState::Running), RunState::Ready);
  EXPECT_EQ(rec.heard, (std::vector<Status>{RunState::Ready, RunState::Running}));
  EXPECT_EQ(rec.codes, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(rec.from, &s);
  s.deleteObserver(rec);
}

// Calls back into the run state from its notification; with the lock still
// held this would deadlock.
struct QueryingObserver : Observer {
  void update(Observable* o, Argument*) override {
    // The observable is taken to be a RunState without a check, which holds because this observer
    // is attached to nothing else.
    RunState* s = static_cast<RunState*>(o);
    running = s->isRunning();
    seen = s->get_status();
  }
  bool running = false;
  Status seen = RunState::NotDefined;
};

TEST(RunState, ObserversMayQueryTheRunStateTheyAreNotifiedBy) {
  RunState s;
  QueryingObserver q;
  s.addObserver(q);
  s.set_status(RunState::Paused);
  EXPECT_TRUE(q.running);
  EXPECT_EQ(q.seen, RunState::Paused);
  s.deleteObserver(q);
}

// One row per status with the expected answer of each query. Paused also answers yes to isRunning,
// since a paused run is still a run, and several statuses answer no to all five.
struct QueryCase {
  Status status;
  bool running, ready, paused, notready, timeout;
  const char* name;
};

TEST(RunState, StatusQueriesAndNames) {
  const QueryCase cases[] = {
      {RunState::NotDefined, false, false, false, false, false, "NotDefined"},
      {RunState::NotReady, false, false, false, true, false, "NotReady"},
      {RunState::GettingReady, false, false, false, false, false, "GettingReady"},
      {RunState::Ready, false, true, false, false, false, "Ready"},
      {RunState::Starting, false, false, false, false, false, "Starting"},
      {RunState::Paused, true, false, true, false, false, "Paused"},
      {RunState::Running, true, false, false, false, false, "Running"},
      {RunState::Stopping, false, false, false, false, false, "Stopping"},
      {RunState::Stopped, false, false, false, false, false, "Stopped"},
      {RunState::TimeOut, false, false, false, false, true, "TimeOut"},
  };
  RunState s;
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.name);
    s.set_status(c.status);
    EXPECT_EQ(s.get_status(), c.status);
    EXPECT_EQ(s.isRunning(), c.running);
    EXPECT_EQ(s.isReady(), c.ready);
    EXPECT_EQ(s.isPaused(), c.paused);
    EXPECT_EQ(s.isNotReady(), c.notready);
    EXPECT_EQ(s.isTimeout(), c.timeout);
    EXPECT_EQ(RunState::status_str(c.status), c.name);
    // The table is indexed by the status value, so its names must stay in the order of the
    // enumeration.
    EXPECT_STREQ(RunState::str_state[c.status], c.name);
  }
  // last_state marks the end of the enumeration and is no status of its own. Together with -1 it
  // checks that values beyond either end do not index the table.
  EXPECT_EQ(RunState::status_str(RunState::last_state), "Unknown");
  EXPECT_EQ(RunState::status_str(static_cast<Status>(-1)), "Unknown");
}

TEST(RunState, StopwatchMeasuresWallClockTime) {
  RunState s;
  s.start();
  sleepFor(200);
  double running = s.time();
  // The limits are far from the 200 ms slept: half of it from below, and a full minute from above
  // for a slow machine.
  EXPECT_GE(running, 0.1);
  EXPECT_LT(running, 60.0);
  s.stop();
  double stopped = s.time();
  sleepFor(50);
  EXPECT_EQ(s.time(), stopped);
  s.reset();
  EXPECT_EQ(s.time(), 0.0);
}

TEST(GTimer, RunsFromConstructionAndResetKeepsItRunningOrStopped) {
  Quarn::GTimer t;
  EXPECT_TRUE(t.is_active());
  // Puts the reading at 100 s, so that a value under 50 s afterwards shows that reset took effect.
  t.set(100.0);
  t.reset();
  EXPECT_TRUE(t.is_active());
  EXPECT_LT(t(), 50.0);
  sleepFor(20);
  EXPECT_GT(t(), 0.0) << "still running after reset";

  t.stop();
  t.set(100.0);
  t.reset();
  // A reset must not start a stopped timer, and the reading is then exactly 0.
  EXPECT_FALSE(t.is_active());
  EXPECT_EQ(t(), 0.0);
}

TEST(RunState, EnteringStoppingFreezesTheStopwatchAtEachEntry) {
  RunState s;
  s.set_status(RunState::Running);
  s.start();
  s.set_status(RunState::Stopping);
  double first = s.time();
  sleepFor(50);
  EXPECT_EQ(s.time(), first);
  // The status does not change here, yet the stopwatch is stopped anew. It had been measuring from
  // its original start, so the second reading includes the 50 ms slept; half of that is required.
  s.set_status(RunState::Stopping);
  EXPECT_GE(s.time(), first + 0.025);
}

// Finite values are read back as given, negative ones included, up to a magnitude of 1e12.
// Anything larger, infinity too, is held at that limit with its sign, and NaN reads as 0.
TEST(RunState, SetTimeMakesTheStopwatchReadTheGivenTime) {
  // Times may arrive from a remote peer, so values no stopwatch can hold
  // must still give a defined reading.
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double given, reads;
  } cases[] = {
      {2.5, 2.5},          {-0.25, -0.25}, {-3.5, -3.5},  {0.0, 0.0},    {86400.75, 86400.75},
      {std::nan(""), 0.0}, {inf, 1e12},    {-inf, -1e12}, {1e300, 1e12}, {-1e300, -1e12},
  };
  RunState s;
  for (const auto& c : cases) {
    s.set_time(c.given);
    EXPECT_DOUBLE_EQ(s.time(), c.reads) << c.given;
  }

  s.start();
  s.set_time(2.5);
  sleepFor(50);
  // 2.5 s were set and 50 ms slept, so about 2.55 s is expected; half of the sleep is allowed as
  // slack.
  EXPECT_GE(s.time(), 2.525) << "a running stopwatch keeps running after set_time";
}

TEST(RunState, CountersAreUnsigned32BitAndReset) {
  RunState s;
  s.set_status(RunState::Running);
  // -1 converts to the largest 32-bit value, 4294967295, and one more trigger wraps the counter
  // round to 0.
  s.set_ntrigger(-1);
  EXPECT_EQ(s.n_trigger(), 4294967295u);
  s.new_trigger();
  EXPECT_EQ(s.n_trigger(), 0u);
  s.set_nwritten(41);
  s.new_written();
  s.set_expected(10);
  s.increase_expected(5);
  EXPECT_EQ(s.n_written(), 42u);
  EXPECT_EQ(s.n_expected(), 15u);

  // Despite its name, set_throughput adds: twice 100 gives 200, and 4294967295 more gives
  // 4294967495. Only reset_throughput or reset brings the total back to 0.
  s.set_throughput(100);
  s.set_throughput(100);
  EXPECT_EQ(s.get_throughput(), 200.0);
  s.set_throughput(4294967295u);
  EXPECT_EQ(s.get_throughput(), 4294967495.0) << "the byte total goes on past 32 bits";
  s.reset_throughput();
  EXPECT_EQ(s.get_throughput(), 0.0);

  s.set_throughput(7);
  s.set_time(3.0);
  // reset clears the counters, the bytes and the time but leaves the status alone, so a run state
  // in Running stays there.
  s.reset();
  EXPECT_EQ(s.n_expected() + s.n_trigger() + s.n_written(), 0u);
  EXPECT_EQ(s.get_throughput(), 0.0);
  EXPECT_EQ(s.time(), 0.0);
  EXPECT_EQ(s.get_status(), RunState::Running);
}

// The byte total of a run is kept whole far beyond 4 GiB: added in steps,
// lowered by negative counts (never below 0), or replaced by a total.
TEST(RunState, ByteTotalNeverWraps) {
  RunState s;
  // Three times 4000000000 is 12000000000, well past the 32-bit limit. Each single step still has
  // to fit into an unsigned int.
  for (int i = 0; i < 3; ++i) s.set_throughput(4000000000u);
  EXPECT_EQ(s.get_throughput(), 12000000000.0);
  s.add_throughput(-2000000000);
  EXPECT_EQ(s.get_throughput(), 10000000000.0);
  s.add_throughput(int64_t(1) << 40);
  EXPECT_EQ(s.get_throughput(), 10000000000.0 + 1099511627776.0);
  // Unlike set_throughput, this replaces the total. Taking 10 from the 5 then stops at 0, as the
  // total is unsigned and must not wrap.
  s.set_total_throughput(5);
  EXPECT_EQ(s.get_throughput(), 5.0);
  s.add_throughput(-10);
  EXPECT_EQ(s.get_throughput(), 0.0) << "a total stops at 0";
  // INT64_MIN has no positive counterpart in 64 bits, so code that simply negates the argument
  // would overflow here.
  s.add_throughput(INT64_MIN);
  EXPECT_EQ(s.get_throughput(), 0.0);
  // Up to 2^53 a double holds every whole number, so the total can be compared exactly after the
  // conversion.
  s.set_total_throughput(uint64_t(1) << 53);
  RunState copy(s);
  EXPECT_EQ(copy.get_throughput(), 9007199254740992.0);
  s.reset();
  EXPECT_EQ(s.get_throughput(), 0.0);
}

// The efficiency is written events over expected ones. With nothing written, the triggers take
// their place on top; with nothing expected, they take their place below. So 50 of 200 gives 25 %,
// no written but 100 triggers of 200 gives 50 %, and 50 written of 100 triggers gives 50 %.
TEST(RunState, EfficiencyFallsBackToTriggers) {
  struct {
    unsigned expected;
    int trig, written;
    double eff;
  } const cases[] = {
      {200, 100, 50, 25.0}, {200, 100, 0, 50.0}, {0, 100, 50, 50.0},
      {0, 100, 0, 100.0},   {0, 0, 0, 0.0},      {10, 0, 0, 0.0},
  };
  for (const auto& c : cases) {
    RunState s;
    s.set_expected(c.expected);
    s.set_ntrigger(c.trig);
    s.set_nwritten(c.written);
    EXPECT_DOUBLE_EQ(s.eff(), c.eff) << c.expected << " " << c.trig << " " << c.written;
  }
  RunState none_triggered;
  none_triggered.set_nwritten(5);
  // Written events without triggers divide 5 by 0, which is left as infinity, while 0 over 0 is
  // reported as 0.
  EXPECT_TRUE(std::isinf(none_triggered.eff()));
}

// The status says "in a run" while the stopwatch stays under the test's
// control, so the rates are exact.
TEST(RunState, RateIsSinceThePreviousReadingDuringARunAndTheAverageOtherwise) {
  RunState s;
  s.set_status(RunState::Running);
  s.set_time(10.0);
  s.set_ntrigger(1000);
  // The reference starts at time 0 and count 0, so the first reading covers the whole run: 1000 /
  // 10 = 100. It then moves the reference to this point, and the next gives (1500 - 1000) / (11 -
  // 10) = 500.
  EXPECT_DOUBLE_EQ(s.rate(false), 100.0);
  s.set_time(11.0);
  s.set_ntrigger(1500);
  EXPECT_DOUBLE_EQ(s.rate(false), 500.0);
  EXPECT_DOUBLE_EQ(s.rate(false), 0.0) << "no time passed since the previous reading";

  s.set_time(12.0);
  s.set_ntrigger(1800);
  // true asks for the average over the whole run, 1800 / 12 = 150, instead of the rate since the
  // last reading.
  EXPECT_DOUBLE_EQ(s.rate(true), 150.0);
  s.set_time(14.0);
  s.set_ntrigger(2000);
  // (2000 - 1800) / (14 - 12) = 100. Had the average reading left the reference at 11 s and 1500
  // triggers, this would give about 167.
  EXPECT_DOUBLE_EQ(s.rate(false), 100.0) << "the average reading moves the reference too";

  s.set_status(RunState::Paused);
  s.set_time(15.0);
  s.set_ntrigger(2100);
  EXPECT_DOUBLE_EQ(s.rate(false), 100.0);

  s.set_status(RunState::Ready);
  // Outside a run the average is returned even when false is passed: 2100 / 15 = 140.
  EXPECT_DOUBLE_EQ(s.rate(false), 2100.0 / 15.0);
}

TEST(RunState, RateOfARealRun) {
  RunState s;
  s.set_status(RunState::Running);
  s.start();
  // This reading is thrown away; it places the reference near the start, before the pause and the
  // triggers.
  s.rate(false);
  sleepFor(100);
  for (int i = 0; i < 100; ++i) s.new_trigger();
  double r = s.rate(false);
  // The limits stand for 100 triggers within a minute at the slowest and within 50 ms at the
  // fastest, half of the time slept.
  EXPECT_GT(r, 100.0 / 60.0);
  EXPECT_LE(r, 100.0 / 0.05);
}

TEST(RunState, ARunStateMirrorsAnotherAndAnnouncesInTurn) {
  RunState source, mirror;
  StatusRecorder rec;
  // A RunState is an observer as well as an observable, so it can follow another one and pass the
  // changes on to its own observers.
  source.addObserver(mirror);
  mirror.addObserver(rec);
  source.set_status(RunState::GettingReady);
  source.set_status(RunState::Running);
  source.set_status(RunState::Running);
  EXPECT_EQ(mirror.get_status(), RunState::Running);
  EXPECT_EQ(rec.heard, (std::vector<Status>{RunState::GettingReady, RunState::Running}));
  EXPECT_EQ(rec.from, &mirror);

  // Payloads that carry no status leave the mirror alone.
  RunCommand cmd;
  cmd.addObserver(mirror);
  // The payload is a command and not a status. The mirror has to tell the two types apart and must
  // not take the command's number for a status.
  cmd.send_command(RunCommand::getready);
  mirror.update(&source, nullptr);
  EXPECT_EQ(mirror.get_status(), RunState::Running);
  EXPECT_EQ(rec.heard.size(), 2u);
}

class RunStateCopy : public ::testing::Test {
 protected:
  // Fills every part that a copy could take over or leave out. The recorder is attached before the
  // status is set, so it has heard exactly one change when a test begins.
  void SetUp() override {
    original.set_name("adc");
    original.set_expected(10);
    original.set_ntrigger(7);
    original.set_nwritten(6);
    original.set_throughput(500);
    original.addObserver(rec);
    original.set_status(RunState::Running);
    original.addAction(new NoAction);
  }
  void expectSameRecord(const RunState& copy) {
    EXPECT_EQ(copy.get_daqid().str(), "5");
    EXPECT_EQ(copy.get_name(), "adc");
    EXPECT_EQ(copy.n_expected(), 10u);
    EXPECT_EQ(copy.n_trigger(), 7u);
    EXPECT_EQ(copy.n_written(), 6u);
    EXPECT_EQ(copy.get_throughput(), 500.0);
    EXPECT_EQ(copy.get_status(), RunState::Running);
  }
  struct NoAction : Quarn::RunStateAction {
    void execute() override {}
  };
  // Declared before original and therefore destroyed after it, so the run state never outlives the
  // observer it still has attached.
  StatusRecorder rec;
  RunState original{DAQid(5)};
};

TEST_F(RunStateCopy, ACopyOfARunningRunStateIsFrozenAtTheMomentOfCopying) {
  original.start();
  sleepFor(50);
  // The copy keeps the status Running, but its stopwatch is stopped at the reading it had when it
  // was copied. The status of a copy therefore does not tell whether its time advances.
  RunState copy(original);
  expectSameRecord(copy);
  double frozen = copy.time();
  EXPECT_GE(frozen, 0.025);
  sleepFor(50);
  EXPECT_EQ(copy.time(), frozen);
  EXPECT_TRUE(copy.isRunning());
  EXPECT_GE(original.time(), frozen + 0.025) << "the original keeps running";
}

TEST_F(RunStateCopy, ACopyOfAStoppedRunStateReadsTheSameTime) {
  original.set_time(5.0);
  sleepFor(50);
  RunState copy(original);
  EXPECT_DOUBLE_EQ(copy.time(), 5.0);
  EXPECT_DOUBLE_EQ(original.time(), 5.0);
}

TEST_F(RunStateCopy, ACopyHasNoObserversActionsOrRateReference) {
  original.set_time(1.0);
  // Moves the original's rate reference to 1 s and 7 triggers. If the copy inherited it, the
  // copy's first reading would be 0 and not 7.
  original.rate(false);
  RunState copy(original);
  EXPECT_EQ(copy.countObservers(), 0);
  copy.executeActionList();  // nothing attached, nothing shared
  // Since the reference is zero the first rate reading covers everything.
  EXPECT_DOUBLE_EQ(copy.rate(false), 7.0);
  copy.set_status(RunState::Stopped);
  // The one entry is the Running set in SetUp.
  EXPECT_EQ(rec.heard.size(), 1u) << "only the original's status change was heard";
  EXPECT_EQ(original.get_status(), RunState::Running);
}

TEST_F(RunStateCopy, AssignmentCopiesTheRecordAndKeepsTheTargetsObservers) {
  RunState target(DAQid("other"));
  StatusRecorder target_rec;
  target.addObserver(target_rec);
  original.start();
  target = original;
  expectSameRecord(target);
  double frozen = target.time();
  sleepFor(20);
  EXPECT_EQ(target.time(), frozen);
  EXPECT_EQ(target.countObservers(), 1);
  // Assignment changes the target's status from NotDefined to Running without telling its
  // observers; only set_status announces.
  EXPECT_TRUE(target_rec.heard.empty());
  target.set_status(RunState::Stopped);
  EXPECT_EQ(target_rec.heard, (std::vector<Status>{RunState::Stopped}));

  RunState& self = target;  // an alias, so the compiler lets the self-assignment be
  target = self;
  // Assigning a run state to itself has to leave the record as it was.
  EXPECT_EQ(target.get_daqid().str(), "5");
}

// Counts executions and destructions in shared records the test can read
// after the action is gone.
struct CountingAction : Quarn::RunStateAction {
  CountingAction(std::vector<const void*>& runs, int& deaths) : runs(runs), deaths(deaths) {}
  ~CountingAction() override { ++deaths; }
  void execute() override { runs.push_back(this); }
  std::vector<const void*>& runs;
  int& deaths;
};

TEST(RunStateActions, ActionsRunOnceEachInAddressOrderAndAreOwned) {
  std::vector<const void*> runs;
  int deaths = 0;
  {
    RunState s;
    std::vector<CountingAction*> actions;
    for (int i = 0; i < 4; ++i) actions.push_back(new CountingAction(runs, deaths));
    for (int i = 3; i >= 0; --i) s.addAction(actions[i]);
    // Adding an action twice has no effect: it runs once, and it is also deleted only once.
    s.addAction(actions[0]);
    s.executeActionList();
    // The expected order comes from a std::set, which sorts the pointers by address, so it does
    // not depend on the order in which the actions were added.
    std::set<const void*> sorted(actions.begin(), actions.end());
    EXPECT_EQ(runs, std::vector<const void*>(sorted.begin(), sorted.end()));

    s.deleteAction(actions[2]);
    s.clearActionList();
    // The detached action is no longer in the list, so clearing deletes three of the four and the
    // test still owns the fourth.
    EXPECT_EQ(deaths, 3);
    s.executeActionList();
    EXPECT_EQ(runs.size(), 4u);

    // Handing the detached action back makes the run state its owner again. With the new one, two
    // more are deleted at the end of the scope: 3 + 2 = 5.
    s.addAction(actions[2]);
    s.addAction(new CountingAction(runs, deaths));
  }
  EXPECT_EQ(deaths, 5) << "the run state deletes what it still holds";

  std::vector<const void*> more;
  // This action lives on the stack, so it must be detached before the run state is destroyed,
  // which would otherwise delete it.
  CountingAction kept(more, deaths);
  {
    RunState s;
    s.addAction(&kept);
    s.deleteAction(&kept);
  }
  EXPECT_EQ(deaths, 5) << "a detached action is the caller's again";
}

// Runs once: detaches itself from its run state and deletes itself.
struct OneShotAction : Quarn::RunStateAction {
  OneShotAction(RunState& s, int& runs) : owner(s), runs(runs) {}
  void execute() override {
    ++runs;
    // Detaching has to come first, as the list would otherwise keep a pointer to a deleted action.
    // After the delete no member may be used.
    owner.deleteAction(this);
    delete this;
  }
  RunState& owner;
  int& runs;
};

TEST(RunStateActions, AnActionMayDetachItselfWhileTheListRuns) {
  std::vector<const void*> runs;
  int deaths = 0, shots = 0;
  RunState s;
  // The list runs in address order, so where the one-shot actions fall among the others is up to
  // the allocator. Whatever the order, each of the sixteen must run once, although eight leave the
  // list on the way.
  for (int i = 0; i < 8; ++i) {
    s.addAction(new OneShotAction(s, shots));
    s.addAction(new CountingAction(runs, deaths));
  }
  s.executeActionList();
  EXPECT_EQ(shots, 8);
  EXPECT_EQ(runs.size(), 8u);
  s.executeActionList();
  EXPECT_EQ(shots, 8) << "the one-shot actions left the list";
  EXPECT_EQ(runs.size(), 16u);
  s.clearActionList();
  EXPECT_EQ(deaths, 8);
}

// Detaches itself when destroyed, whoever destroys it.
struct SelfDetachingAction : Quarn::RunStateAction {
  SelfDetachingAction(RunState& s, int& deaths) : owner(s), deaths(deaths) {}
  ~SelfDetachingAction() override {
    // When the run state is the one deleting, this call comes back into it from the middle of its
    // own clean-up. It must cope with that and must not delete the action a second time.
    owner.deleteAction(this);
    ++deaths;
  }
  void execute() override {}
  RunState& owner;
  int& deaths;
};

TEST(RunStateActions, AnActionMayDetachItselfWhileBeingDeleted) {
  int deaths = 0;
  {
    RunState s;
    for (int i = 0; i < 8; ++i) s.addAction(new SelfDetachingAction(s, deaths));
    s.clearActionList();
    EXPECT_EQ(deaths, 8);
    s.executeActionList();
    // The first eight are deleted by clearing the list, and these by the destructor of the run
    // state, so both ways are covered and the total is 16.
    for (int i = 0; i < 8; ++i) s.addAction(new SelfDetachingAction(s, deaths));
  }
  EXPECT_EQ(deaths, 16);
}

// Input and expected text of one printed status line. The time is given in seconds and put in
// place with set_time, so the rates do not depend on the clock.
struct LineCase {
  int trig;
  int written;
  unsigned expected;
  uint64_t bytes;
  double seconds;
  const char* line;
};

class StatusLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(StatusLine, PrintsFieldsAndUnits) {
  const LineCase& c = GetParam();
  RunState s;
  s.set_ntrigger(c.trig);
  s.set_nwritten(c.written);
  s.set_expected(c.expected);
  // In 32-bit steps, as a run adds its blocks.
  for (uint64_t left = c.bytes; left > 0;) {
    // set_throughput takes an unsigned int, so a larger total has to go in piecewise: 5120000000
    // is added as 4000000000 and then 1120000000.
    unsigned step = static_cast<unsigned>(std::min<uint64_t>(left, 4000000000u));
    s.set_throughput(step);
    left -= step;
  }
  s.set_time(c.seconds);
  EXPECT_EQ(line(s), c.line);
}

// Unit thresholds are strict: a value exactly at a threshold keeps the lower unit.
const LineCase kLines[] = {
    {1500, 1500, 0, 3000000, 10.0, "Evts    1500 time   10.0 rate    150.0 Hz eff 100.0 -   293.0 kb/s"},
    {2500000, 0, 0, 0, 1.0, "Evts 2500000 time    1.0 rate      2.5MHz eff 100.0 -     0.0  mb/s"},
    {1000000, 0, 0, 1048576, 1.0, "Evts 1000000 time    1.0 rate   1000.0kHz eff 100.0 -  1024.0 kb/s"},
    {1001, 0, 0, 2048, 1.0, "Evts    1001 time    1.0 rate      1.0kHz eff 100.0 -     2.0 kb/s"},
    {1000, 0, 0, 1024, 1.0, "Evts    1000 time    1.0 rate   1000.0 Hz eff 100.0 -  1024.0 b/s"},
    {1, 0, 0, 1048577, 1.0, "Evts       1 time    1.0 rate      1.0 Hz eff 100.0 -     1.0 Mb/s"},
    {0, 0, 0, 2, 1.0, "Evts       0 time    1.0 rate      0.0 Hz eff   0.0 -     2.0 b/s"},
    {0, 0, 0, 1, 1.0, "Evts       0 time    1.0 rate      0.0 Hz eff   0.0 -  1024.0  mb/s"},
    {0, 0, 0, 1, 2.0, "Evts       0 time    2.0 rate      0.0 Hz eff   0.0 -   512.0  mb/s"},
    {100, 50, 200, 0, 4.0, "Evts     100 time    4.0 rate     25.0 Hz eff  25.0 -     0.0  mb/s"},
    {0, 5, 0, 0, 1.0, "Evts       0 time    1.0 rate      0.0 Hz eff   inf -     0.0  mb/s"},
    // ten million 512-byte events: a total beyond 4 GiB
    {10000000, 10000000, 0, 5120000000u, 111.0, "Evts 10000000 time  111.0 rate     90.1kHz eff 100.0 -    44.0 Mb/s"},
};

// The rate changes unit by thousands and the byte rate by 1024: 3000000 bytes in 10 s are 300000
// per second, or 293.0 kb/s. 1048576 per second still prints as 1024.0 kb/s, and one byte more
// makes it 1.0 Mb/s. A byte rate of 1 or less is multiplied by 1024 and shown in mb/s.
INSTANTIATE_TEST_SUITE_P(Units, StatusLine, ::testing::ValuesIn(kLines));

TEST(StatusLineStream, LeavesFixedRightAlignedPrecisionOneAndNoNewline) {
  RunState s;
  s.set_ntrigger(1500);
  s.set_throughput(3000000);
  s.set_time(10.0);
  std::ostringstream out;
  // The stream starts with the opposite settings, so the checks below show that printing sets its
  // own format and leaves it in place for whatever is written next.
  out.setf(std::ios::scientific, std::ios::floatfield);
  out.setf(std::ios::left, std::ios::adjustfield);
  out.precision(6);
  out << s;
  EXPECT_EQ(out.str(), "Evts    1500 time   10.0 rate    150.0 Hz eff 100.0 -   293.0 kb/s");
  EXPECT_EQ(out.flags() & std::ios::floatfield, std::ios::fixed);
  EXPECT_EQ(out.flags() & std::ios::adjustfield, std::ios::right);
  EXPECT_EQ(out.precision(), 1);
  out << 2.25;
  // 2.25 is exact in binary and lies halfway between 2.2 and 2.3; the tie goes to the even digit.
  EXPECT_EQ(out.str().substr(out.str().size() - 3), "2.2");
}

TEST(StatusLineStream, EmptyRunStatePrintsNotANumberThroughput) {
  RunState s;
  std::string text = line(s);
  // rfind with position 0 can match only at the start, so this tests the beginning of the line.
  // Rate and efficiency print 0.0 here, whereas the byte rate is a bare 0 / 0.
  EXPECT_EQ(text.rfind("Evts       0 time    0.0 rate      0.0 Hz eff   0.0 - ", 0), 0u) << text;
  // Only the end is searched for, because a NaN may be printed with a minus sign and the padding
  // would then differ.
  EXPECT_NE(text.find("nan  mb/s"), std::string::npos) << text;
}

TEST(StatusLineStream, EachLineMovesTheRateReference) {
  RunState s;
  s.set_status(RunState::Running);
  s.set_time(10.0);
  s.set_ntrigger(1000);
  EXPECT_NE(line(s).find("rate    100.0 Hz"), std::string::npos);
  s.set_time(11.0);
  s.set_ntrigger(1500);
  // Printing takes a rate reading and so moves the reference, even though line receives the run
  // state as const. The second line therefore shows 500 / 1 and not the average 1500 / 11.
  EXPECT_NE(line(s).find("rate    500.0 Hz"), std::string::npos);
}

// One thread counts and changes status while another reads, as the
// acquisition thread and a remote-control reader do.
TEST(RunStateThreads, ReadersSeeWholeCountersWhileOneThreadWrites) {
  RunState s;
  s.set_status(RunState::Running);
  s.start();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 100000; ++i) {
      s.new_trigger();
      s.new_written();
      s.set_throughput(10);
      // Every thousandth round switches the status: Running at 0, Paused at 1000, Running at 2000.
      // Both count as in a run.
      if (i % 1000 == 0) s.set_status(i % 2000 ? RunState::Paused : RunState::Running);
    }
    s.set_status(RunState::Stopping);
    done = true;
  });
  unsigned last = 0;
  while (!done) {
    unsigned n = s.n_trigger();
    // Only the writer counts, and it stays far below the 32-bit limit, so a value lower than the
    // last one would mean a torn or stale reading.
    EXPECT_GE(n, last);
    last = n;
    (void)s.isRunning();
    (void)s.time();
    (void)s.get_status();
    (void)s.get_throughput();
  }
  // After the join no more writes can come, and the totals must be complete: 100000 rounds of 10
  // bytes make 1000000.
  writer.join();
  EXPECT_EQ(s.n_trigger(), 100000u);
  EXPECT_EQ(s.n_written(), 100000u);
  EXPECT_EQ(s.get_throughput(), 1000000.0);
}

}  // namespace
