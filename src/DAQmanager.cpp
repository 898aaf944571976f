// The acquisition manager: the process-wide registry and its teardown at
// exit, then the orchestration of a run (starting and stopping runs and
// single run managers). The loop itself is src/detail/Loop.cpp.
#include <quarn/DAQmanager.h>

#include <quarn/Module.h>
#include <quarn/RunManager.h>
#include <quarn/RunRecords.h>
#include <quarn/RunState.h>
#include <quarn/logger.h>

#include "detail/Locks.h"
#include "detail/Loop.h"

#include <cstdlib>
#include <vector>

namespace Quarn {

using detail::LoopPriv;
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

// ==== run control ===========================================================
// The loop, its walk over the active set and the loop thread's life cycle
// are src/detail/Loop.*; what follows is the orchestration of a run.

namespace {
// How long StopRun lets the loop take to leave by itself, in microseconds.
const int kLeaveBound = 5000000;

bool inLoop() { return detail::LoopLife::inLoop(); }
}  // namespace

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
    detail::loopPriv().departures.raise();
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
  LoopPriv& lp = detail::loopPriv();
  active.erase(rm);
  if (inLoop()) {
    // From a hook: the loop is further up this very thread; it skips the
    // run manager for the rest of the event.
    lp.walk.forget(rm);
    return;
  }
  if (lp.life.present()) lp.walk.waitPastNow();
}

void DAQmanager::runApart(RunManager* rm, const std::function<void()>& op) {
  if (!rm) return;
  LoopPriv& lp = detail::loopPriv();
  if (inLoop() || !lp.life.present() || !rm->isActive()) {
    op();
    return;
  }
  // Counted before rm leaves the set, so the loop never sees the run empty
  // and uncounted at once.
  LoopPriv::Starting pending(lp, active.mtx);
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
  LoopPriv& lp = detail::loopPriv();
  // The previous run's loop may still be finishing its last event; once it
  // is gone, stop() only joins its thread.
  lp.life.waitGone(0);
  lp.life.reap(thread);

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

  lp.life.enter();
  if (st & Threaded) {
    if (!thread.launch()) {
      // No loop will run (the failure is logged): the run is over at once.
      lp.life.leave();
      clearRunning();
    }
    return;
  }
  detail::LoopLife::Scope scope(lp.life);
  new_obj(startDAQ, reinterpret_cast<char*>(this));
  Acquire();
  new_obj(stopDAQ, reinterpret_cast<char*>(this));
}

void DAQmanager::startOne(RunManager* rm, bool joinAfterStart) {
  // A watcher (a run catalogue) numbers the run first, or refuses it.
  std::string why;
  if (!RunWatcher::starting(*rm, why)) {
    rm->deActivate();
    Quarn::ostream os;
    os << loglevel(Log::error) << "RunManager " << rm->get_id().str() << ": the run does not start: " << why
       << std::endl;
    return;
  }
  rm->PrepareToStop(false);
  rm->PrepareForRun();
  rm->GetReady();
  if (!joinAfterStart && !rm->isActive()) rm->Activate();
  rm->Start();
  RunWatcher::started(*rm);
  if (joinAfterStart) rm->Activate();
}

void DAQmanager::startRunManager(RunManager* rm) {
  if (!rm) return;
  if (inLoop() || !detail::loopPriv().life.present()) {
    startOne(rm, false);
    return;
  }
  // A loop runs in another thread: keep rm out of it until Start is over.
  LoopPriv::Starting pending(detail::loopPriv(), active.mtx);
  retireRunManager(rm);
  rm->deActivate();
  startOne(rm, true);
}

void DAQmanager::stopRunManager(RunManager* rm) {
  if (!rm) return;
  // From another thread while a loop runs: out of the loop before it stops.
  if (!inLoop() && detail::loopPriv().life.present()) retireRunManager(rm);
  rm->get_status().set_status(RunState::Stopping);
  rm->Stop();
  RunWatcher::stopped(*rm);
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
  // No loop was ever started here (a console's stop at exit): none to wait for.
  if (!detail::loopPrivMade()) return;
  LoopPriv& lp = detail::loopPriv();
  if (!isThreaded()) {
    lp.life.waitGone(kLeaveBound);
    return;
  }
  // Joins a loop thread that has left by itself; cancels one that has not,
  // and then says for it that the loop has ended.
  if (!lp.life.stopThread(thread, kLeaveBound)) new_obj(stopDAQ, reinterpret_cast<char*>(this));
}

void DAQmanager::WaitForEndOfRun(int timeout) { daq_cond.wait(timeout); }

}  // namespace Quarn
