// The acquisition loop's machinery, internal to the library: the walk over
// the active set, the life cycle of the thread that runs the loop, the
// departure flag, and the loop's own state that holds them (LoopPriv). The
// protocol below is header-only, so that the library and its tests each
// compile their own copy and nothing of it has to be exported; the loop
// itself, the active set's changes and the loop thread are Loop.cpp.
//
// The walk protocol (ActiveWalk):
//  1. Every change of the set is made under the set's lock and bumps the
//     version (changed()), also under that lock.
//  2. The loop walks its own copy of the set. Before it uses the copy it
//     announces the version of the copy it walks (walking), then reads the
//     version; when they differ it takes a fresh copy under the set's lock
//     and announces that (refresh()). A loop that touches no member (resting,
//     or waiting in the trigger) announces 0 (park()).
//  3. A thread that takes a member out of the set, or that must know the loop
//     no longer holds something reached through a member, changes the set or
//     bumps the version, then waits until the loop walks nothing or a copy at
//     least that new (waitPast()).
// Steps 2 and 3 each write one atomic and then read the other's, with a
// full barrier in between, so at least one side sees the other: either the
// loop takes the new copy, or the waiter sees the old copy announced and
// waits for the loop to move on. The loop announces on every event and the
// waiters are rare, so the barrier is asymmetric (AsymmetricBarrier): the
// loop pays a compiler barrier, the waiters membarrier(2); where the kernel
// refuses it, both sides pay a sequentially consistent read-modify-write.
// The loop itself never waits for anyone; while the set stays the same an
// event costs it two plain stores and a few loads, no locked instruction.
//
// The loop's life cycle (LoopLife): whoever starts a loop counts it (enter())
// before it starts, the loop uncounts itself however it ends (Scope), and a
// stop waits for the count to drop within a grace period before it cancels
// the loop thread (stopThread()). In the loop thread cancellation is off
// except inside CancelWindow scopes (Locks.h): after an event once a stop has come
// (cancelling()), in the loop-mode rest and around the application's trigger.
#pragma once

#include <quarn/Thread.h>

#include "Barrier.h"
#include "Locks.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

namespace Quarn {

class DAQTrigger;
class RunManager;

namespace detail {

// The loop's copy of a set of T (pointers), with the protocol above. The
// copy itself belongs to the loop thread; the other members are safe to call
// from any thread.
template <class T>
class ActiveWalk {
 public:
  ActiveWalk() : _asymmetric(AsymmetricBarrier::available()) {}

  // Step 1: call under the set's lock after every change of the set. Also
  // usable without a change, to make the loop take a fresh copy.
  void changed() { _version.fetch_add(1); }
  uint64_t version() const { return _version.load(); }

  // Step 2, in the loop thread. lock guards set; set is any container of T.
  // True when a fresh copy was taken. Inline up to the version check, which
  // is all it does on an event while the set stays the same; the copy is
  // taken out of line.
  template <class Set>
  bool refresh(Mutex& lock, const Set& set) QUARN_EXCLUDES(lock) {
    // _steady is the copy's version while that copy is what is announced,
    // else 0, which no version is: one comparison stands for "announced,
    // and the set unchanged since the copy". The version is read as the
    // full check reads it, after the announcement.
    if (__builtin_expect(_version.load() == _steady, 1)) return false;
    return refreshSlow(lock, set);
  }
  // In the loop thread: from now until the next refresh() or narrow() the
  // loop touches no member. The loop is the one writer of the announcement;
  // the release store hands what it did with the members to a waiter that
  // reads the 0. No barrier: a waiter that reads an older announcement only
  // waits a little longer.
  void park() {
    _announced = 0;
    _steady = 0;
    _walking.store(0, std::memory_order_release);
  }
  // Step 2 for the rest of an event, in the loop thread: members that have
  // left the set since the copy was taken are dropped from it (set to T()),
  // none is added, so an event acquires only what it triggered. The copy is
  // still taken afresh by the next refresh().
  template <class Set>
  void narrow(Mutex& lock, const Set& set) QUARN_EXCLUDES(lock) {
    if (_announced == 0) announce(_walkVersion ? _walkVersion : 1);
    if (_version.load() == _walkVersion) return;
    uint64_t v;
    {
      MutexLock hold(lock);
      for (T& e : _walk)
        if (e != T() && set.find(e) == set.end()) e = T();
      v = _version.load();
    }
    announce(v);
  }
  // In the loop thread, from a call the loop itself made: x is skipped for
  // the rest of the walk (the loop is further up the stack; waiting would be
  // waiting for oneself).
  void forget(T x) {
    for (T& e : _walk)
      if (e == x) e = T();
  }
  const std::vector<T>& walk() const { return _walk; }
  bool walking() const { return _walking.load(std::memory_order_acquire) != 0; }

  // Step 3: blocks until the loop walks nothing or a copy of version v or
  // newer. timeout_us 0 or less: no limit. False on time-out. Polls, with a
  // short spin first: the loop moves on within one event, and this is a
  // rare path.
  bool waitPast(uint64_t v, long timeout_us = 0) {
    if (_asymmetric) AsymmetricBarrier::heavy();  // else the exchanges suffice
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout_us);
    for (int spins = 0;; ++spins) {
      // Pairs with the loop's release of each announcement: whatever the
      // loop did with a member before it comes before the waiter's next step.
      const uint64_t w = _walking.load();
      if (w == 0 || w >= v) return true;
      if (timeout_us > 0 && std::chrono::steady_clock::now() >= until) return false;
      if (spins < 100) {
        sched_yield();
      } else {
        const struct timespec pause = {0, 200 * 1000};
        nanosleep(&pause, nullptr);
      }
    }
  }
  // Changes made so far are out of the loop's hands once this returns.
  bool waitPastNow(long timeout_us = 0) { return waitPast(version(), timeout_us); }

 private:
  // refresh() after a park, a narrow() or a change of the set.
  template <class Set>
  __attribute__((noinline)) bool refreshSlow(Mutex& lock, const Set& set) QUARN_EXCLUDES(lock) {
    if (_announced == 0) announce(_walkVersion ? _walkVersion : 1);
    if (_version.load() == _walkVersion) return false;
    {
      MutexLock hold(lock);
      _walk.assign(set.begin(), set.end());
      _walkVersion = _version.load();
    }
    announce(_walkVersion);
    return true;
  }

  // The loop says which copy it walks, then reads the version (the caller
  // does, right after). Without the waiters' barrier the store is an
  // exchange, whose full fence keeps the read behind it; with it, a compiler
  // fence does, and the waiters' membarrier makes the store seen in time.
  void announce(uint64_t v) {
    _announced = v;
    _steady = v == _walkVersion ? v : 0;
    if (_asymmetric) {
      _walking.store(v, std::memory_order_release);
      AsymmetricBarrier::light();
    } else {
      _walking.exchange(v);
    }
  }

  std::atomic<uint64_t> _version{1};
  std::atomic<uint64_t> _walking{0};  // version of the copy walked; 0: none
  // Loop thread only: the last announcement, so the loop never reads back
  // its own store.
  uint64_t _announced = 0;
  // Loop thread only: see refresh().
  uint64_t _steady = 0;
  std::vector<T> _walk;
  uint64_t _walkVersion = 0;
  const bool _asymmetric;
};

// Presence of a loop and the stop of the thread that runs it.
class LoopLife {
 public:
  LoopLife() = default;
  LoopLife(const LoopLife&) = delete;
  LoopLife& operator=(const LoopLife&) = delete;

  // Counted by whoever starts a loop, before it starts.
  void enter() {
    MutexLock hold(_presence);
    _finished.store(false);
    _presence.loops.fetch_add(1);
  }
  // By the loop, however it ends (Scope does it).
  void leave() {
    MutexLock hold(_presence);
    _presence.loops.fetch_sub(1);
    _presence.notify_all();
  }
  bool present() const { return _presence.loops.load() != 0; }
  // Blocks until no loop is present or timeout microseconds have passed (0
  // or less: no limit); true when none is.
  bool waitGone(int timeout) { return _presence.wait(timeout); }

  // True in the thread running a loop, from its start to its end.
  static bool& inLoop() {
    static thread_local bool in = false;
    return in;
  }
  // One loop in this thread, however it ends.
  class Scope {
   public:
    explicit Scope(LoopLife& l) : _l(l) { inLoop() = true; }
    ~Scope() {
      inLoop() = false;
      _l.leave();
    }
    // The loop has done all it does at its end (said so to its observers);
    // a scope left without this call was cut short by a cancellation.
    void finished() { _l._finished.store(true); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    LoopLife& _l;
  };

  // Runs start (which starts the loop thread and says whether it could) so
  // that no stop joins a thread half started.
  template <class Start>
  bool launch(Start start) {
    NoCancel nocancel;
    PlainLock lock(_joinLock);
    _cancelling.store(false, std::memory_order_relaxed);
    return start();
  }
  // Joins t once its loop has gone (a thread that ended by itself).
  void reap(Thread& t) {
    NoCancel nocancel;
    PlainLock lock(_joinLock);
    _cancelling.store(true, std::memory_order_relaxed);
    t.stop();
  }
  // True once a stop may have cancelled the loop thread, until the next
  // launch: the loop opens its window after an event only then, rather than
  // paying for one on every event. Relaxed: written under the join lock by
  // the stopping thread, read by the loop, and it only decides when the loop
  // looks; a cancellation stays pending until it does, and the loop sees the
  // flag within an event or so.
  bool cancelling() const { return _cancelling.load(std::memory_order_relaxed); }
  // Grace, then cancel: waits up to grace microseconds for the loop to leave
  // by itself, then stops t (cancel and join). True when the loop finished
  // by itself (Scope::finished), also just after the grace; false when it
  // was cancelled. Never from the loop's thread.
  bool stopThread(Thread& t, int grace) {
    waitGone(grace);
    reap(t);
    return _finished.load();
  }

 private:
  struct Presence : public Condition {
    std::atomic<int> loops{0};
    bool condition() QUARN_REQUIRES(this) override { return loops.load() == 0; }
  };
  mutable Presence _presence;
  std::atomic<bool> _finished{false};
  std::atomic<bool> _cancelling{false};
  // Serialises starting and joining the loop thread (stops and starts may
  // come from several threads at once); held with cancellation off, so a
  // cancelled caller never leaves it held.
  PlainMutex _joinLock;
};

// The departure flag. Raised by whoever deactivates a run manager during a
// run (which leaves it in the set for the loop to take out), after it
// cleared the run manager's own flag; taken down by the loop, which only
// then looks at who is still active. Every raise is a read-modify-write
// (rare: once per deactivation), so the raises since the loop last took
// the flag down form one release sequence; the loop reads the flag once per
// event and exchanges it only when it is up, so an event where nobody left
// costs one load. Any number of raisers; one taker (the loop thread).
class Departures {
 public:
  // A deactivation's raise: hands the taker what the raiser stored before.
  void raise() { _up.exchange(true, std::memory_order_release); }
  // True once the flag was up. The acquire exchange reads the last raise,
  // and so synchronises with every release raise before it (a plain store
  // would have cut the sequence): the taker sees what all those raisers
  // stored. A raise that comes after the exchange stays up for the next take.
  bool take() {
    return __builtin_expect(_up.load(std::memory_order_relaxed), 0) && _up.exchange(false, std::memory_order_acquire);
  }

 private:
  std::atomic<bool> _up{false};
};

// The loop's own state, one per process (loopPriv()).
struct LoopPriv {
  ActiveWalk<RunManager*> walk;
  LoopLife life;
  // Run managers being started from another thread while a loop runs: kept
  // out of the set until their Start is over, they still belong to the run,
  // which therefore does not end meanwhile. Changed and read under the set's
  // mtx, together with the set's size.
  int starting = 0;
  // The default trigger, looked up once by the loop. Loop thread only.
  const DAQTrigger* defaultTrigger = nullptr;
  Departures departures;

  // A start from another thread, however it ends; mtx is the set's.
  struct Starting {
    LoopPriv& lp;
    Mutex& mtx;
    Starting(LoopPriv& l, Mutex& m) : lp(l), mtx(m) { add(1); }
    ~Starting() { add(-1); }
    Starting(const Starting&) = delete;
    Starting& operator=(const Starting&) = delete;
    void add(int n) {
      MutexLock hold(mtx);
      lp.starting += n;
    }
  };
  // The walk of the loop, however the loop is left.
  struct WalkScope {
    LoopPriv& lp;
    explicit WalkScope(LoopPriv& l) : lp(l) {}
    ~WalkScope() { lp.walk.park(); }
    WalkScope(const WalkScope&) = delete;
    WalkScope& operator=(const WalkScope&) = delete;
  };
};

// The process's loop state: created on first use, never destroyed, so that
// it outlives the manager's teardown at exit. Defined in Loop.cpp.
LoopPriv& loopPriv();
// Whether loopPriv() was ever called: a program that never ran a loop has
// none to stop, and making the state would register the process for the
// heavy barrier, which can take milliseconds (see AsymmetricBarrier).
bool loopPrivMade();

// For the run managers: returns once the process's loop holds nothing it
// reached through a member before the call (at once when no loop runs, or
// when called from inside the loop). Defined in Loop.cpp.
void loopLetGo();

}  // namespace detail
}  // namespace Quarn
