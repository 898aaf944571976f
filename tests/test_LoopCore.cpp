// The loop's machinery on its own: the walk over a set (snapshot, version,
// retirement wait, the park around a trigger), the loop thread's life
// cycle (presence, grace then cancel) and the departure flag. Every wait here is bounded: a step of
// the protocol that goes missing makes a case fail with a message, never
// hang.
#include "detail/Loop.h"
#include "TestSupport.h"

#include <quarn/Thread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

using Quarn::Condition;
using Quarn::Mutex;
using Quarn::detail::ActiveWalk;
using Quarn::detail::CancelWindow;
using Quarn::detail::Departures;
using Quarn::detail::LoopLife;
using Quarn::detail::MutexLock;

namespace {

using quarn_test::finishesWithin;

// A set as the manager keeps one: contents under a Quarn lock.
struct Set {
  Mutex mtx;
  std::set<int*> items;
  ActiveWalk<int*> walk;
  void insert(int* p) {
    MutexLock hold(mtx);
    items.insert(p);
    walk.changed();
  }
  void erase(int* p) {
    MutexLock hold(mtx);
    items.erase(p);
    walk.changed();
  }
  void refresh() { walk.refresh(mtx, items); }
  void narrow() { walk.narrow(mtx, items); }
};

int a = 1, b = 2, c = 3;

const long kShort = 200 * 1000;       // a wait that must time out, µs
const long kGenerous = 20 * 1000000;  // a wait that must succeed, µs

TEST(ActiveWalk, ACopyIsTakenAgainOnlyAfterAChange) {
  Set s;
  s.insert(&a);
  s.refresh();
  EXPECT_EQ(s.walk.walk(), (std::vector<int*>{&a}));
  s.items.insert(&b);  // a change nobody announced: the copy stays
  s.refresh();
  EXPECT_EQ(s.walk.walk(), (std::vector<int*>{&a}));
  s.insert(&c);
  s.refresh();
  EXPECT_EQ(s.walk.walk().size(), 3u);
}

TEST(ActiveWalk, ARetirerWaitsExactlyWhileTheLoopWalksAnOlderCopy) {
  Set s;
  s.insert(&a);
  EXPECT_TRUE(s.walk.waitPastNow(kShort)) << "no walk yet: nothing to wait for";
  s.refresh();  // the loop now walks a copy holding a
  s.erase(&a);
  EXPECT_FALSE(s.walk.waitPastNow(kShort)) << "returned while the loop still walks a copy holding a";
  s.refresh();
  EXPECT_TRUE(s.walk.waitPastNow(kGenerous));
  EXPECT_TRUE(s.walk.walk().empty());

  // Parked (resting, or waiting in the trigger): no wait at all.
  s.insert(&b);
  s.refresh();
  s.walk.park();
  s.erase(&b);
  EXPECT_TRUE(s.walk.waitPastNow(kShort));
  // Back from the park with nothing changed, the loop walks its old copy
  // again and must say so, or a removal made now would not wait for it.
  s.insert(&c);
  s.refresh();
  EXPECT_EQ(s.walk.walk(), (std::vector<int*>{&c}));
  s.walk.park();
  s.refresh();
  s.erase(&c);
  EXPECT_FALSE(s.walk.waitPastNow(kShort)) << "the loop walks c again, unannounced";
  s.walk.park();
  s.narrow();
  s.insert(&a);
  EXPECT_FALSE(s.walk.waitPastNow(kShort)) << "narrow did not announce the walk";
}

TEST(ActiveWalk, NarrowDropsWhatLeftAndAddsNothing) {
  Set s;
  s.insert(&a);
  s.insert(&b);
  s.refresh();
  s.walk.park();  // the trigger
  s.erase(&a);
  s.insert(&c);
  s.narrow();
  const std::vector<int*>& w = s.walk.walk();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(std::count(w.begin(), w.end(), &a), 0) << "a left, yet the event still holds it";
  EXPECT_EQ(std::count(w.begin(), w.end(), &b), 1);
  EXPECT_EQ(std::count(w.begin(), w.end(), &c), 0) << "a newcomer joined the event half-way";
  EXPECT_TRUE(s.walk.waitPastNow(kShort)) << "the loop no longer holds a";
  s.refresh();  // the next event sees the newcomer
  EXPECT_EQ(s.walk.walk().size(), 2u);
  s.walk.forget(&b);  // a removal from inside the loop
  for (int* p : s.walk.walk()) EXPECT_NE(p, &b);
}

// A loop walks and checks that every member it holds is alive, while another
// thread takes members out, waits, marks them dead, and brings them back.
TEST(ActiveWalk, NoMemberIsUsedAfterItsRetirementReturned) {
  Set s;
  const int n = 8;
  std::vector<int> items(n, 1);  // 1: alive
  for (int& i : items) s.insert(&i);
  std::atomic<bool> stop{false};
  std::atomic<long> violations{0}, events{0};
  std::thread loop([&] {
    while (!stop) {
      s.refresh();
      for (int* p : s.walk.walk())
        if (p && __atomic_load_n(p, __ATOMIC_ACQUIRE) == 0) ++violations;
      s.walk.park();
      s.narrow();
      for (int* p : s.walk.walk())
        if (p && __atomic_load_n(p, __ATOMIC_ACQUIRE) == 0) ++violations;
      ++events;
    }
    s.walk.park();
  });
  // The rounds below race the loop only once it walks.
  finishesWithin(60, "loop start", [&] {
    while (events.load() == 0) std::this_thread::yield();
  });
  finishesWithin(60, "retirement", [&] {
    for (int round = 0; round < 2000; ++round) {
      int* p = &items[static_cast<size_t>(round % n)];
      s.erase(p);
      if (!s.walk.waitPastNow(kGenerous)) {
        ++violations;
        break;
      }
      __atomic_store_n(p, 0, __ATOMIC_RELEASE);
      __atomic_store_n(p, 1, __ATOMIC_RELEASE);
      s.insert(p);
    }
  });
  stop = true;
  loop.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_GT(events.load(), 0);
}

// A loop thread as the manager runs one: cancellation off except in its
// windows; `hook` is work outside any window, `trigger` a wait inside one.
struct LoopThread : Quarn::Thread {
  LoopLife& life;
  std::atomic<int> hookMs{0};
  std::atomic<bool> inHook{false}, hookDone{false}, inTrigger{false}, leave{false};
  struct Never : Condition {
    bool condition() override { return false; }
  } never;
  explicit LoopThread(LoopLife& l) : life(l) {}
  void run() override {
    ThreadCancelState nocancel(this);
    LoopLife::Scope scope(life);
    while (!leave) {
      if (hookMs) {
        inHook = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(hookMs.load()));
        hookDone = true;
        hookMs = 0;
      }
      CancelWindow window(true);
      inTrigger = true;
      never.wait(10000);  // a trigger that waits and never sees an event
    }
    scope.finished();
  }
};

bool eventually(const std::atomic<bool>& flag) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!flag && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return flag;
}

TEST(LoopLife, AStopJoinsALoopThatLeavesWithinTheGrace) {
  LoopLife life;
  LoopThread t(life);
  life.enter();
  ASSERT_TRUE(life.launch([&] {
    t.start();
    return true;
  }));
  ASSERT_TRUE(eventually(t.inTrigger));
  EXPECT_TRUE(life.present());
  EXPECT_FALSE(life.waitGone(100000)) << "gone while the loop is still there";
  t.leave = true;
  bool left = false;
  finishesWithin(30, "stop of a leaving loop", [&] { left = life.stopThread(t, kGenerous); });
  EXPECT_TRUE(left);
  EXPECT_FALSE(life.present());
}

TEST(LoopLife, AStopCancelsALoopStillInItsTriggerAfterTheGrace) {
  LoopLife life;
  LoopThread t(life);
  life.enter();
  ASSERT_TRUE(life.launch([&] {
    t.start();
    return true;
  }));
  ASSERT_TRUE(eventually(t.inTrigger));
  bool left = true;
  finishesWithin(30, "stop of a loop waiting in its trigger", [&] { left = life.stopThread(t, 100000); });
  EXPECT_FALSE(left) << "the loop was cancelled, it did not leave";
  EXPECT_FALSE(life.present()) << "a cancelled loop still counts as present";
  EXPECT_FALSE(t.never.busy()) << "the cancelled wait kept its lock";
}

TEST(LoopLife, ACancellationNeverCutsWorkOutsideTheWindows) {
  LoopLife life;
  LoopThread t(life);
  t.hookMs = 300;
  life.enter();
  ASSERT_TRUE(life.launch([&] {
    t.start();
    return true;
  }));
  ASSERT_TRUE(eventually(t.inHook));
  finishesWithin(30, "stop during a hook", [&] { life.stopThread(t, 1000); });
  EXPECT_TRUE(t.hookDone) << "the hook was cancelled half-way";
}

// A loop as the manager's runs between events: busy outside any window, it
// opens the window after an event only once cancelling() says a stop may
// cancel it. The stop's grace runs out, so the cancellation must find it.
struct BusyLoop : Quarn::Thread {
  LoopLife& life;
  std::atomic<bool> running{false}, flagBeforeStop{true};
  explicit BusyLoop(LoopLife& l) : life(l) {}
  void run() override {
    ThreadCancelState nocancel(this);
    LoopLife::Scope scope(life);
    flagBeforeStop = life.cancelling();
    running = true;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // an event
      if (life.cancelling()) {
        CancelWindow window(true);
        pthread_testcancel();
      }
    }
  }
};

TEST(LoopLife, AStopCancelsABusyLoopAtTheWindowItOpensOnlyOnceAStopSaysSo) {
  LoopLife life;
  for (int run = 0; run < 2; ++run) {  // the flag is cleared for the next loop
    BusyLoop t(life);
    life.enter();
    ASSERT_TRUE(life.launch([&] {
      t.start();
      return true;
    }));
    ASSERT_TRUE(eventually(t.running));
    EXPECT_FALSE(t.flagBeforeStop) << "a new loop was told a stop is coming, run " << run;
    EXPECT_FALSE(life.cancelling());
    bool left = true;
    finishesWithin(30, "stop of a busy loop", [&] { left = life.stopThread(t, 50000); });
    EXPECT_FALSE(left) << "the loop never leaves by itself: it was cancelled";
    EXPECT_FALSE(life.present());
  }
}

TEST(Departures, ATakeSeesTheRaisesBeforeItOnceAndALaterRaiseStaysUp) {
  Departures d;
  EXPECT_FALSE(d.take());  // nobody left
  d.raise();
  d.raise();
  EXPECT_TRUE(d.take());  // two raises, one take
  EXPECT_FALSE(d.take());
  d.raise();
  EXPECT_TRUE(d.take());
}

// Two deactivations raise the flag one after the other and the loop takes
// it down once: it must see what both stored before their raises. Each
// raiser writes plain data, as deActivate clears a run manager's flag before
// raising; the taker reads both after one take. Should a raise cut the
// release sequence (a plain store instead of an exchange), the thread
// sanitizer reports the first raiser's write as a race.
TEST(Departures, OneTakeSynchronisesWithEveryRaiseBeforeIt) {
  for (int round = 0; round < 200; ++round) {
    Departures d;
    int left[2] = {0, 0};
    std::atomic<int> raised{0};  // relaxed: tells the taker when, orders nothing
    std::vector<std::thread> raisers;
    for (int i = 0; i < 2; ++i)
      raisers.emplace_back([&, i] {
        left[i] = round + 1;
        d.raise();
        raised.fetch_add(1, std::memory_order_relaxed);
      });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (raised.load(std::memory_order_relaxed) != 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    ASSERT_EQ(raised.load(std::memory_order_relaxed), 2);
    ASSERT_TRUE(d.take());
    EXPECT_EQ(left[0], round + 1);
    EXPECT_EQ(left[1], round + 1);
    for (std::thread& t : raisers) t.join();
  }
}

}  // namespace
