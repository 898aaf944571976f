// The acquisition manager: the process-wide registry and its teardown at
// exit, followed by the acquisition loop.
#include <quarn/DAQmanager.h>

#include <quarn/Module.h>
#include <quarn/RunManager.h>
#include <quarn/RunState.h>
#include <quarn/logger.h>

#include "detail/Locks.h"
#include "detail/Loop.h"

#include <cstdlib>
#include <vector>

namespace Quarn {

using detail::MutexLock;

// ==== registry ==============================================================

// Order at start-up and exit: theManager is the one process-wide object whose
// destructor does work. What that teardown uses (status and level names,
// the logger, the message pool, the block record, the default trigger) is
// either a constant table or created on first use and never destroyed, so
// it is still there however the objects of the libraries are ordered.
DAQmanager DAQmanager::theManager;

namespace {
// Set once the manager has been torn down: a module or run manager that some
// later exit code destroys then finds no registry rather than a destroyed
// one. A plain flag, constant-initialised, never destroyed.
bool registry_closed = false;

// The helpers below work on one map of the registry; the caller holds the
// registry's lock, which guards both.
template <class Object>
Object* find_in(const std::map<std::string, Object*>& m, const DAQid& id) {
  typename std::map<std::string, Object*>::const_iterator it = m.find(id.str());
  return it == m.end() ? nullptr : it->second;
}

// Stores obj under its identifier text, replacing whatever was there. False
// when there is nothing to register (and so nothing to announce).
template <class Object>
bool enter(std::map<std::string, Object*>& m, Object* obj) {
  if (!obj || registry_closed) return false;
  m[obj->get_id().str()] = obj;
  return true;
}

// Erases obj's entry only when obj is what is registered there. False when
// there is nothing to remove (and so nothing to announce).
template <class Object>
bool leave(std::map<std::string, Object*>& m, Object* obj) {
  if (!obj || registry_closed) return false;
  typename std::map<std::string, Object*>::iterator it = m.find(obj->get_id().str());
  if (it != m.end() && it->second == obj) m.erase(it);
  return true;
}

// Takes out the first object in key order; null when the map is empty.
template <class Object>
Object* take_first(std::map<std::string, Object*>& m) {
  if (m.empty()) return nullptr;
  typename std::map<std::string, Object*>::iterator first = m.begin();
  Object* obj = first->second;
  m.erase(first);
  return obj;
}
}  // namespace

DAQmanager::DAQinternal::DAQinternal() : mngr(&DAQmanager::theManager) {}

DAQTrigger* DAQmanager::default_trigger() {
  static DAQTrigger* t = new DAQTrigger;
  return t;
}

DAQmanager::DAQmanager() : state(0), trigger(default_trigger()), closing(false) {}

DAQmanager::~DAQmanager() {
  // Nothing of the teardown is announced: at exit the observers may already
  // be destroyed. Muting comes before stopping the run, so a loop thread
  // that ends now stays silent too; the observers are dropped only once
  // that thread has been joined, so they are never changed under it.
  closing = true;
  StopRun();  // also waits for a loop still finishing and joins its thread
  deleteObservers();
  // Every object still registered goes, in key order. The map is read afresh
  // after each deletion, because a destructor may delete (and so unregister)
  // other registered objects too; the lock is not held across a deletion,
  // which unregisters through it.
  for (;;) {
    Module* m;
    {
      MutexLock hold(registry);
      m = take_first(mmap);
    }
    if (!m) break;
    delete m;
  }
  for (;;) {
    RunManager* r;
    {
      MutexLock hold(registry);
      r = take_first(runm);
    }
    if (!r) break;
    delete r;
  }
  if (this == &theManager) registry_closed = true;
}

DAQmanager* DAQmanager::theDAQmanager() { return &theManager; }

void DAQmanager::new_obj(msg tp, char* ptr) {
  if (closing) return;
  MessageArg arg(Message(tp, ptr), "");
  notifyObservers(&arg);
}

// The registry's lock is held for the map operation only: observers are told
// after it, so an observer may use the registry itself.

void DAQmanager::addModule(Module* m) {
  bool entered;
  {
    MutexLock hold(registry);
    entered = enter(mmap, m);
  }
  if (entered) new_obj(nwModule, reinterpret_cast<char*>(m));
}

Module* DAQmanager::deleteModule(Module* m) {
  bool left;
  {
    MutexLock hold(registry);
    left = leave(mmap, m);
  }
  if (left) new_obj(rmModule, reinterpret_cast<char*>(m));
  return m;
}

Module* DAQmanager::find_module(const DAQid& id) {
  MutexLock hold(registry);
  return find_in(mmap, id);
}

const DAQmanager::ModulesMap& DAQmanager::ModuleMap() { return mmap; }

DAQmanager::ModulesMap DAQmanager::copyModuleMap() {
  MutexLock hold(registry);
  return mmap;
}

int DAQmanager::countModules() {
  MutexLock hold(registry);
  return static_cast<int>(mmap.size());
}

void DAQmanager::addRunManager(RunManager* r) {
  bool entered;
  {
    MutexLock hold(registry);
    entered = enter(runm, r);
  }
  if (entered) new_obj(nwRunManager, reinterpret_cast<char*>(r));
}

RunManager* DAQmanager::deleteRunManager(RunManager* r) {
  bool left;
  {
    MutexLock hold(registry);
    left = leave(runm, r);
  }
  if (left) new_obj(rmRunManager, reinterpret_cast<char*>(r));
  return r;
}

int DAQmanager::countRunManager() {
  MutexLock hold(registry);
  return static_cast<int>(runm.size());
}

RunManager* DAQmanager::find_runmanager(const DAQid& id) {
  MutexLock hold(registry);
  return find_in(runm, id);
}

const DAQmanager::RunManagerMap& DAQmanager::RunMmap() { return runm; }

DAQmanager::RunManagerMap DAQmanager::copyRunMmap() {
  MutexLock hold(registry);
  return runm;
}

// ==== acquisition loop ======================================================

// The walk over the active set and the loop thread's life cycle are
// detail::ActiveWalk and detail::LoopLife (their protocol heads
// src/detail/Loop.h); what follows is the orchestration of a run.

namespace {
// How long StopRun lets the loop take to leave by itself, in microseconds.
const int kLeaveBound = 5000000;

using detail::CancelWindow;

// The loop's own state: created on first use, never destroyed, so that it
// outlives the manager's teardown at exit.
struct LoopPriv {
  detail::ActiveWalk<RunManager*> walk;
  detail::LoopLife life;
  // Run managers being started from another thread while a loop runs: kept
  // out of the set until their Start is over, they still belong to the run,
  // which therefore does not end meanwhile. Changed and read under the set's
  // mtx, together with the set's size.
  int starting = 0;
  // The default trigger, looked up once by the loop. Loop thread only.
  const DAQTrigger* defaultTrigger = nullptr;
  // Raised by whoever deactivates a run manager during a run (which leaves
  // it in the set for the loop to take out), after it cleared the run
  // manager's flag; taken down by the loop, which only then looks at who is
  // still active. Every raise is a read-modify-write (rare: once per
  // deactivation), so the raises since the loop last took the flag down
  // form one release sequence; the loop reads the flag once per
  // event and exchanges it only when it is up, so an event where nobody
  // left costs one load.
  std::atomic<bool> departures{false};
  // True once the flag was up: the acquire exchange reads the last raise,
  // and so synchronises with every deactivation's release raise before it
  // (a plain store would have cut the sequence): the loop sees the cleared
  // active flags of all those run managers. A raise that comes after the
  // exchange stays up for the next event.
  bool takeDepartures() {
    return __builtin_expect(departures.load(std::memory_order_relaxed), 0) &&
           departures.exchange(false, std::memory_order_acquire);
  }
  // A deactivation's raise: hands the loop the cleared active flag stored
  // before it.
  void raiseDeparture() { departures.exchange(true, std::memory_order_release); }

  // A start from another thread, however it ends.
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
  // The walk of the loop, however Acquire is left.
  struct WalkScope {
    LoopPriv& lp;
    explicit WalkScope(LoopPriv& l) : lp(l) {}
    ~WalkScope() { lp.walk.park(); }
    WalkScope(const WalkScope&) = delete;
    WalkScope& operator=(const WalkScope&) = delete;
  };
};

inline LoopPriv* loop_priv() {
  static LoopPriv* lp = new LoopPriv;
  return lp;
}

bool inLoop() { return detail::LoopLife::inLoop(); }
}  // namespace

// ---- active set -------------------------------------------------------------

DAQmanager::RunManagerSet::RunManagerSet() {}
DAQmanager::RunManagerSet::~RunManagerSet() {}

bool DAQmanager::RunManagerSet::condition() {
  MutexLock hold(mtx);
  return !mngr->isRunning() || !Base::empty();
}

void DAQmanager::RunManagerSet::changed() { loop_priv()->walk.changed(); }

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

std::pair<DAQmanager::RunManagerSet::iterator, bool> DAQmanager::RunManagerSet::insert(
    RunManager* const& r) {
  SetChange change(*this);
  std::pair<iterator, bool> res = Base::insert(r);
  if (res.second) changed();
  return res;
}

DAQmanager::RunManagerSet::iterator DAQmanager::RunManagerSet::insert(iterator hint,
                                                                     RunManager* const& r) {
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
  return set.Base::empty() && loop_priv()->starting == 0;
}

DAQmanager::DAQthread::DAQthread() {}
DAQmanager::DAQthread::~DAQthread() {}

bool DAQmanager::DAQthread::launch() {
  return loop_priv()->life.launch([this] {
    start();
    return _thread != 0;
  });
}

void DAQmanager::DAQthread::run() {
  detail::NoCancel nocancel;  // open only inside the loop's windows
  detail::LoopLife::Scope scope(loop_priv()->life);
  mngr->new_obj(startDAQ, reinterpret_cast<char*>(mngr));
  mngr->Acquire();
  mngr->new_obj(stopDAQ, reinterpret_cast<char*>(mngr));
  scope.finished();
}

// ---- run control ------------------------------------------------------------

bool DAQmanager::isRunning() { return (state & Running) != 0; }
bool DAQmanager::isThreaded() { return (state & Threaded) != 0; }
bool DAQmanager::isLooping() { return (state & Loop) != 0; }

void DAQmanager::set_trigger(DAQTrigger* t) { trigger = t ? t : default_trigger(); }

void DAQmanager::addActiveRunManager(RunManager* rm) {
  if (registry_closed) return;
  active.insert(rm);
}

void DAQmanager::removeActiveRunManager(RunManager* rm) {
  if (registry_closed) return;
  if (isRunning()) {
    // The loop takes rm out at the end of its event; the release hands it
    // the cleared active flag that deActivate stored before calling here.
    loop_priv()->raiseDeparture();
    return;
  }
  active.erase(rm);
}

int DAQmanager::countActiveRunManager() {
  MutexLock hold(active.mtx);
  return static_cast<int>(active.Base::size());
}

void DAQmanager::retireRunManager(RunManager* rm) {
  if (registry_closed || !rm) return;
  LoopPriv* lp = loop_priv();
  active.erase(rm);
  if (inLoop()) {
    // From a hook: the loop is further up this very thread; it skips the
    // run manager for the rest of the event.
    lp->walk.forget(rm);
    return;
  }
  if (lp->life.present()) lp->walk.waitPastNow();
}

void DAQmanager::runApart(RunManager* rm, const std::function<void()>& op) {
  if (!rm) return;
  LoopPriv* lp = loop_priv();
  if (inLoop() || !lp->life.present() || !rm->isActive()) {
    op();
    return;
  }
  // Counted before rm leaves the set, so the loop never sees the run empty
  // and uncounted at once.
  LoopPriv::Starting pending(*lp, active.mtx);
  retireRunManager(rm);
  // Back into the set before the count drops, however op ends.
  struct Rejoin {
    RunManager* rm;
    explicit Rejoin(RunManager* r) : rm(r) {}
    ~Rejoin() {
      rm->deActivate();
      rm->Activate();
    }
    Rejoin(const Rejoin&) = delete;
    Rejoin& operator=(const Rejoin&) = delete;
  } rejoin(rm);
  op();
}

void detail::loopLetGo() {
  LoopPriv* lp = loop_priv();
  if (inLoop() || !lp->life.present()) return;
  // No change of the set, only a fresh copy: the version alone moves.
  lp->walk.changed();
  lp->walk.waitPastNow();
}

void DAQmanager::clearRunning() {
  MutexLock hold(daq_cond);
  state &= ~Running;
  daq_cond.notify_all();
}

void DAQmanager::wakeActiveSet() {
  MutexLock hold(active);
  active.notify_all();
}

namespace {
// A run still going when the program ends is stopped by this handler, which
// the first StartRun registers: exit runs it before the destructors of every
// static object made before that call (a FIFO or trigger the loop waits on,
// say), and the manager, made before any of them, is still whole.
void stopRunAtExit() { DAQmanager::theDAQmanager()->StopRun(); }
}  // namespace

void DAQmanager::StartRun(int flags) {
  if (isRunning() || inLoop()) {
    Quarn::ostream os;
    os << loglevel(Log::error) << "DAQmanager::StartRun - "
       << "There is already an instance running" << std::endl;
    return;
  }
  static const bool stopsAtExit = std::atexit(stopRunAtExit) == 0;
  (void)stopsAtExit;
  LoopPriv* lp = loop_priv();
  // The previous run's loop may still be finishing its last event; once it
  // is gone, stop() only joins its thread.
  lp->life.waitGone(0);
  lp->life.reap(thread);

  int st = (flags & Public) | Running;
  if (st & Loop) st |= Threaded;
  state = st;

  // Hooks may change the set while the run managers start: walk a copy.
  std::vector<RunManager*> members;
  {
    MutexLock hold(active.mtx);
    members.assign(active.begin(), active.end());
  }
  for (RunManager* rm : members) startOne(rm, false);

  lp->life.enter();
  if (st & Threaded) {
    if (!thread.launch()) {
      // No loop will run (the failure is logged): the run is over at once.
      lp->life.leave();
      clearRunning();
    }
    return;
  }
  detail::LoopLife::Scope scope(lp->life);
  new_obj(startDAQ, reinterpret_cast<char*>(this));
  Acquire();
  new_obj(stopDAQ, reinterpret_cast<char*>(this));
}

void DAQmanager::startOne(RunManager* rm, bool joinAfterStart) {
  rm->PrepareToStop(false);
  rm->PrepareForRun();
  rm->GetReady();
  if (!joinAfterStart && !rm->isActive()) rm->Activate();
  rm->Start();
  if (joinAfterStart) rm->Activate();
}

void DAQmanager::startRunManager(RunManager* rm) {
  if (!rm) return;
  if (inLoop() || !loop_priv()->life.present()) {
    startOne(rm, false);
    return;
  }
  // A loop runs in another thread: keep rm out of it until Start is over.
  LoopPriv::Starting pending(*loop_priv(), active.mtx);
  retireRunManager(rm);
  rm->deActivate();
  startOne(rm, true);
}

void DAQmanager::stopRunManager(RunManager* rm) {
  if (!rm) return;
  // From another thread while a loop runs: out of the loop before it stops.
  if (!inLoop() && loop_priv()->life.present()) retireRunManager(rm);
  rm->get_status().set_status(RunState::Stopping);
  rm->Stop();
  rm->deActivate();
  rm->get_status().set_status(RunState::Ready);
  rm->PrepareToStop(false);
}

void DAQmanager::StopRun() {
  clearRunning();
  wakeActiveSet();
  {
    // Under the registry's lock, so that no run manager is destroyed (which
    // unregisters it) while it is looked at; nothing here blocks.
    MutexLock hold(registry);
    for (RunManagerMap::iterator it = runm.begin(); it != runm.end(); ++it) {
      RunManager* rm = it->second;
      if (rm && rm->isActive() && rm->get_status().isRunning()) rm->PrepareToStop(true);
    }
  }
  WaitForEndOfRun(0);
  wakeActiveSet();
  if (inLoop()) return;  // from a hook: the loop leaves by itself
  LoopPriv* lp = loop_priv();
  if (!isThreaded()) {
    lp->life.waitGone(kLeaveBound);
    return;
  }
  // Joins a loop thread that has left by itself; cancels one that has not,
  // and then says for it that the loop has ended.
  if (!lp->life.stopThread(thread, kLeaveBound)) new_obj(stopDAQ, reinterpret_cast<char*>(this));
}

void DAQmanager::WaitForEndOfRun(int timeout) { daq_cond.wait(timeout); }

namespace {
// One member's part of an event once the trigger fired, as RunAcquire does
// it; internal, so the walk calls it without going through the library's
// exported symbols.
inline void acquireOne(DAQmanager* mngr, RunManager* rm) {
  if (__builtin_expect(!rm || !rm->get_status().isRunning(), 0)) return;
  rm->Acquire();
  if (__builtin_expect(rm->CheckEndOfRun() || rm->HaveToStop(), 0)) mngr->stopRunManager(rm);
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
  LoopPriv& lp = *loop_priv();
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
    const bool departed = lp.takeDepartures();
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
