// The acquisition loop: its walk over the active set once per event, the
// set's changes that tell the walk, the end-of-run condition and the loop
// thread. What starts and stops a run is DAQmanager.cpp's; the protocol the
// walk follows heads Loop.h.
#include "Loop.h"

#include <quarn/DAQmanager.h>
#include <quarn/RunManager.h>
#include <quarn/RunRecords.h>
#include <quarn/RunState.h>

#include "Locks.h"

#include <atomic>

namespace Quarn {

using detail::CancelWindow;
using detail::LoopPriv;
using detail::MutexLock;

namespace {
std::atomic<bool> s_loopPrivMade{false};
}

LoopPriv& detail::loopPriv() {
  static LoopPriv* lp = [] {
    LoopPriv* made = new LoopPriv;
    s_loopPrivMade.store(true, std::memory_order_release);
    return made;
  }();
  return *lp;
}

bool detail::loopPrivMade() { return s_loopPrivMade.load(std::memory_order_acquire); }

void detail::loopLetGo() {
  LoopPriv& lp = loopPriv();
  if (LoopLife::inLoop() || !lp.life.present()) return;
  // No change of the set, only a fresh copy: the version alone moves.
  lp.walk.changed();
  lp.walk.waitPastNow();
}

// ---- active set -------------------------------------------------------------

DAQmanager::RunManagerSet::RunManagerSet() {}
DAQmanager::RunManagerSet::~RunManagerSet() {}

bool DAQmanager::RunManagerSet::condition() {
  MutexLock hold(mtx);
  return !mngr->isRunning() || !Base::empty();
}

void DAQmanager::RunManagerSet::changed() { detail::loopPriv().walk.changed(); }

namespace {
// One change of the active set: the condition's lock, then mtx; the waiters
// are woken while both are still held (members go after the body), so none
// misses it.
class SetChange {
 public:
  explicit SetChange(DAQmanager::RunManagerSet& s) : _s(s), _cond(s), _set(s.mtx) {}
  ~SetChange() { _s.notify_all(); }
  SetChange(const SetChange&) = delete;
  SetChange& operator=(const SetChange&) = delete;

 private:
  DAQmanager::RunManagerSet& _s;
  MutexLock _cond;
  MutexLock _set;
};
}  // namespace

std::pair<DAQmanager::RunManagerSet::iterator, bool> DAQmanager::RunManagerSet::insert(RunManager* const& r) {
  SetChange change(*this);
  std::pair<iterator, bool> res = Base::insert(r);
  if (res.second) changed();
  return res;
}

DAQmanager::RunManagerSet::iterator DAQmanager::RunManagerSet::insert(iterator hint, RunManager* const& r) {
  SetChange change(*this);
  const size_type before = Base::size();
  iterator res = Base::insert(hint, r);
  if (Base::size() != before) changed();
  return res;
}

void DAQmanager::RunManagerSet::erase(iterator pos) {
  SetChange change(*this);
  Base::erase(pos);
  changed();
}

DAQmanager::RunManagerSet::size_type DAQmanager::RunManagerSet::erase(RunManager* const& r) {
  SetChange change(*this);
  const size_type n = Base::erase(r);
  if (n) changed();
  return n;
}

void DAQmanager::RunManagerSet::erase(iterator first, iterator last) {
  SetChange change(*this);
  Base::erase(first, last);
  changed();
}

void DAQmanager::RunManagerSet::clear() {
  SetChange change(*this);
  Base::clear();
  changed();
}

// ---- end-of-run condition and loop thread ------------------------------------

DAQmanager::RunCondition::RunCondition() {}
DAQmanager::RunCondition::~RunCondition() {}

bool DAQmanager::RunCondition::condition() {
  if (!mngr->isRunning()) return true;
  if (mngr->isLooping()) return false;
  RunManagerSet& set = mngr->active;
  MutexLock hold(set.mtx);
  return set.Base::empty() && detail::loopPriv().starting == 0;
}

DAQmanager::DAQthread::DAQthread() {}
DAQmanager::DAQthread::~DAQthread() {}

bool DAQmanager::DAQthread::launch() {
  return detail::loopPriv().life.launch([this] {
    start();
    return _thread != 0;
  });
}

void DAQmanager::DAQthread::run() {
  detail::NoCancel nocancel;  // open only inside the loop's windows
  detail::LoopLife::Scope scope(detail::loopPriv().life);
  mngr->new_obj(startDAQ, reinterpret_cast<char*>(mngr));
  mngr->Acquire();
  mngr->new_obj(stopDAQ, reinterpret_cast<char*>(mngr));
  scope.finished();
}

// ---- the loop ---------------------------------------------------------------

namespace {
// One member's part of an event once the trigger fired, as RunAcquire does
// it; internal, so the walk calls it without going through the library's
// exported symbols.
// A run's end found by the loop: its maximum events, unless a stop was asked.
__attribute__((noinline, cold)) void endOne(DAQmanager* mngr, RunManager* rm) {
  if (rm->HaveToStop()) {
    mngr->stopRunManager(rm);
    return;
  }
  StopCause cause(EndReason::max_events);
  mngr->stopRunManager(rm);
}

inline void acquireOne(DAQmanager* mngr, RunManager* rm) {
  if (__builtin_expect(!rm || !rm->get_status().isRunning(), 0)) return;
  rm->Acquire();
  if (__builtin_expect(rm->CheckEndOfRun() || rm->HaveToStop(), 0)) endOne(mngr, rm);
}
}  // namespace

void DAQmanager::Acquire() {
  // The mode bits do not change while a loop is present (StartRun waits for
  // it): each mode has its own copy of the loop, with its tests decided.
  const int mode = state.load();
  const bool threaded = (mode & Threaded) != 0;
  if (mode & Loop) {
    if (threaded)
      walkLoop<true, true>();
    else
      walkLoop<true, false>();
  } else if (threaded) {
    walkLoop<false, true>();
  } else {
    walkLoop<false, false>();
  }
}

template <bool looping, bool threaded>
void DAQmanager::walkLoop() {
  LoopPriv& lp = detail::loopPriv();
  LoopPriv::WalkScope walkScope(lp);
  lp.defaultTrigger = default_trigger();
  lp.walk.refresh(active.mtx, active);
  // A fresh copy may hold members deactivated before they came into it,
  // whose departure the loop could not act on then: after every fresh copy
  // the loop looks at who is still active at the end of the next pass. (A
  // departure flag raised meanwhile stays up until the loop takes it down,
  // so a look made for this reason alone is made again once it does.)
  bool freshCopy = true;
  for (;;) {
    if (__builtin_expect(!(state & Running), 0)) return;
    if (looping && __builtin_expect(lp.walk.walk().empty(), 0)) {
      lp.walk.park();
      {
        CancelWindow window(threaded);
        active.wait(0);
      }
      if (!(state & Running)) return;
      freshCopy |= lp.walk.refresh(active.mtx, active);
    }
    // The event pass.
    for (RunManager* rm : lp.walk.walk())
      if (__builtin_expect(rm != nullptr, 1)) rm->Trigger();
    bool fired = true;
    DAQTrigger* const t = trigger;
    if (__builtin_expect(t != lp.defaultTrigger, 0)) {
      // While the trigger waits the loop holds no run manager, so one may be
      // taken out (or its monitor replaced) without waiting for the trigger;
      // in the manager's thread a stop may cancel the loop there. Then
      // whoever left meanwhile is dropped from the copy. The default trigger
      // says yes at once and never waits: it needs neither the call, nor the
      // window, nor the announcements (a waiter that came meanwhile waits
      // for the end of the event, as it would during the hooks).
      lp.walk.park();
      {
        CancelWindow window(threaded);
        fired = (*t)();
      }
      lp.walk.narrow(active.mtx, active);
    }
    if (__builtin_expect(fired, 1)) {
      for (RunManager* rm : lp.walk.walk()) acquireOne(this, rm);
    }
    // Run managers whose run ended in this event leave the set now that the
    // walk is over; removals requested meanwhile were left to this step.
    // Only a deactivation leaves an inactive member in the set, and each
    // raises the departure flag: without it up, every member of a copy the
    // loop has looked at once is still active. (The flag is taken down
    // whatever the copy.)
    const bool departed = lp.departures.take();
    if (__builtin_expect(departed || freshCopy, 0)) {
      freshCopy = false;
      for (RunManager* rm : lp.walk.walk())
        if (rm && !rm->isActive()) active.erase(rm);
    }
    // The copy for the next pass, taken once per pass: also what tells a
    // run that can end whether its set has emptied.
    freshCopy |= lp.walk.refresh(active.mtx, active);
    if (!looping && __builtin_expect(lp.walk.walk().empty(), 0)) {
      MutexLock hold(daq_cond);
      if (daq_cond.condition()) {
        state &= ~Running;
        daq_cond.notify_all();
      }
    }
    // Only a stop cancels the loop thread, and it says so first: until then
    // no cancellation can be pending, and the window would only cost.
    if (threaded && __builtin_expect(lp.life.cancelling(), 0)) {
      CancelWindow window(true);
      thread.test_cancel();
    }
  }
}

RunAcquire::RunAcquire() : mngr(DAQmanager::theDAQmanager()) {}

void RunAcquire::operator()(RunManager* rm) { acquireOne(mngr, rm); }

}  // namespace Quarn
