// The acquisition manager: the process-wide registry and its teardown at
// exit, followed by the acquisition loop.
#include <quarn/DAQmanager.h>

#include <quarn/Module.h>
#include <quarn/RunManager.h>
#include <quarn/RunState.h>
#include <quarn/logger.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace Quarn {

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

// Deletes every object still registered, in key order. The map is read
// afresh after each deletion, because a destructor may delete (and so
// unregister) other registered objects too.
template <class Object>
void delete_all(std::map<std::string, Object*>& m) {
  while (!m.empty()) {
    typename std::map<std::string, Object*>::iterator first = m.begin();
    Object* obj = first->second;
    m.erase(first);
    delete obj;
  }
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
  delete_all(mmap);
  delete_all(runm);
  if (this == &theManager) registry_closed = true;
}

DAQmanager* DAQmanager::theDAQmanager() { return &theManager; }

void DAQmanager::new_obj(msg tp, char* ptr) {
  if (closing) return;
  MessageArg arg(Message(tp, ptr), "");
  notifyObservers(&arg);
}

void DAQmanager::addModule(Module* m) {
  if (enter(mmap, m)) new_obj(nwModule, reinterpret_cast<char*>(m));
}

Module* DAQmanager::deleteModule(Module* m) {
  if (leave(mmap, m)) new_obj(rmModule, reinterpret_cast<char*>(m));
  return m;
}

Module* DAQmanager::find_module(const DAQid& id) { return find_in(mmap, id); }

const DAQmanager::ModulesMap& DAQmanager::ModuleMap() { return mmap; }

int DAQmanager::countModules() { return static_cast<int>(mmap.size()); }

void DAQmanager::addRunManager(RunManager* r) {
  if (enter(runm, r)) new_obj(nwRunManager, reinterpret_cast<char*>(r));
}

RunManager* DAQmanager::deleteRunManager(RunManager* r) {
  if (leave(runm, r)) new_obj(rmRunManager, reinterpret_cast<char*>(r));
  return r;
}

int DAQmanager::countRunManager() { return static_cast<int>(runm.size()); }

RunManager* DAQmanager::find_runmanager(const DAQid& id) { return find_in(runm, id); }

const DAQmanager::RunManagerMap& DAQmanager::RunMmap() { return runm; }

// ==== acquisition loop ======================================================

// The loop walks its own copy of the active set, taken under mtx and taken
// again only when a change of the set has been announced (a version number
// bumped under mtx), so that an event never walks a set another thread is
// changing and costs no copy or lock while the set stays the same. A thread
// that takes a run manager out of the set waits until the loop no longer
// walks a copy that holds it (retireRunManager), which makes it safe to stop,
// restart or destroy a run manager while the loop runs.
//
// In the manager's thread, cancellation is off except at the two points where
// the loop expects to end: after an event and in the loop-mode wait. StopRun
// lets the loop leave by itself, so stopDAQ is always announced, and falls
// back on cancellation only when the loop has not left within a bound.

namespace {

// Set while this thread runs a loop (from startDAQ to stopDAQ), so that calls
// made from hooks never wait for the loop they are part of.
thread_local bool tl_in_loop = false;

// How long StopRun lets the loop take to leave by itself, in microseconds.
const int kLeaveBound = 5000000;

// Lets a cancellation of the loop thread take effect for the span of a scope.
class CancelWindow {
 public:
  explicit CancelWindow(bool open) : _open(open) {
    if (_open) pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  }
  ~CancelWindow() {
    if (_open) pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  }
  CancelWindow(const CancelWindow&) = delete;
  CancelWindow& operator=(const CancelWindow&) = delete;

 private:
  bool _open;
};

// Holds a plain lock for a scope with cancellation off, so that a cancelled
// thread never leaves it held.
class PlainLock {
 public:
  explicit PlainLock(pthread_mutex_t* m) : _nocancel(nullptr), _m(m) { pthread_mutex_lock(_m); }
  ~PlainLock() { pthread_mutex_unlock(_m); }
  PlainLock(const PlainLock&) = delete;
  PlainLock& operator=(const PlainLock&) = delete;

 private:
  ThreadCancelState _nocancel;
  pthread_mutex_t* _m;
};

}  // namespace

struct DAQmanager::LoopPriv {
  // Holds when no loop is in progress.
  struct Presence : public Condition {
    std::atomic<int> loops{0};
    bool condition() override { return loops.load() == 0; }
  };

  std::atomic<uint64_t> version{1};  // bumped under mtx by every change of the set
  // Version of the copy the loop walks; 0 while it walks none (outside the
  // loop, or resting in the loop-mode wait).
  std::atomic<uint64_t> walking{0};
  std::vector<RunManager*> walk;  // the copy; the loop thread's own
  uint64_t walkVersion = 0;
  Presence presence;
  // Run managers being started from another thread while a loop runs: kept
  // out of the set until their Start is over, they still belong to the run,
  // which therefore does not end meanwhile. Changed and read under the set's
  // mtx, together with the set's size.
  int starting = 0;
  // Serialises starting and joining the loop thread (StopRun and StartRun
  // may be called from several threads at once). Never destroyed.
  pthread_mutex_t joinLock = PTHREAD_MUTEX_INITIALIZER;

  // Brings the copy up to date when the set has changed. Announcing the walk
  // before reading the version pairs with retire(): one of the two sees the
  // other's write.
  void refresh(RunManagerSet& set) {
    if (walking.load() == 0) walking.store(walkVersion ? walkVersion : 1);
    if (version.load() == walkVersion) return;
    set.mtx.acquire();
    walk.assign(set.begin(), set.end());
    walkVersion = version.load();
    set.mtx.release();
    walking.store(walkVersion);
  }

  // Blocks until the loop walks no copy older than v (polled: a rare path).
  void quiesce(uint64_t v) {
    for (int spins = 0;; ++spins) {
      uint64_t w = walking.load();
      if (w == 0 || w >= v) return;
      if (spins < 100)
        sched_yield();
      else
        usleep(200);
    }
  }

  // Counted by whoever starts a loop, before it starts; ended by the loop.
  void enter() {
    presence.acquire();
    presence.loops.fetch_add(1);
    presence.release();
  }
  void leave() {
    presence.acquire();
    presence.loops.fetch_sub(1);
    presence.notify_all();
    presence.release();
  }
  bool present() { return presence.loops.load() != 0; }

  // One loop in this thread, from startDAQ to stopDAQ, however it ends.
  struct Scope {
    LoopPriv& lp;
    explicit Scope(LoopPriv& l) : lp(l) { tl_in_loop = true; }
    ~Scope() {
      tl_in_loop = false;
      lp.leave();
    }
  };
  // A start from another thread, however it ends.
  struct Starting {
    LoopPriv& lp;
    Mutex& mtx;
    Starting(LoopPriv& l, Mutex& m) : lp(l), mtx(m) { add(1); }
    ~Starting() { add(-1); }
    void add(int n) {
      mtx.acquire();
      lp.starting += n;
      mtx.release();
    }
  };
  // The walk of the loop, however Acquire is left.
  struct WalkScope {
    LoopPriv& lp;
    explicit WalkScope(LoopPriv& l) : lp(l) {}
    ~WalkScope() { lp.walking.store(0); }
  };
};

DAQmanager::LoopPriv* DAQmanager::loop_priv() {
  static LoopPriv* lp = new LoopPriv;
  return lp;
}

// ---- active set -------------------------------------------------------------

DAQmanager::RunManagerSet::RunManagerSet() {}
DAQmanager::RunManagerSet::~RunManagerSet() {}

bool DAQmanager::RunManagerSet::condition() {
  mtx.acquire();
  const bool running = mngr->isRunning();
  const bool result = !running || !Base::empty();
  mtx.release();
  return result;
}

void DAQmanager::RunManagerSet::changed() { loop_priv()->version.fetch_add(1); }

namespace {
// One change of the active set: the condition's lock, then mtx; the waiters
// are woken while the condition's lock is still held, so none misses it.
class SetChange {
 public:
  explicit SetChange(DAQmanager::RunManagerSet& s) : _s(s) {
    _s.acquire();
    _s.mtx.acquire();
  }
  ~SetChange() {
    _s.mtx.release();
    _s.notify_all();
    _s.release();
  }
  SetChange(const SetChange&) = delete;
  SetChange& operator=(const SetChange&) = delete;

 private:
  DAQmanager::RunManagerSet& _s;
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
  set.mtx.acquire();
  const bool none = set.Base::empty() && loop_priv()->starting == 0;
  set.mtx.release();
  return none;
}

DAQmanager::DAQthread::DAQthread() {}
DAQmanager::DAQthread::~DAQthread() {}

bool DAQmanager::DAQthread::launch() {
  PlainLock lock(&loop_priv()->joinLock);  // a StopRun joins only a thread fully started
  start();
  return _thread != 0;
}

void DAQmanager::DAQthread::run() {
  ThreadCancelState nocancel(this);  // open only at the loop's two points
  LoopPriv::Scope scope(*loop_priv());
  mngr->new_obj(startDAQ, reinterpret_cast<char*>(mngr));
  mngr->Acquire();
  mngr->new_obj(stopDAQ, reinterpret_cast<char*>(mngr));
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
  if (registry_closed || isRunning()) return;
  active.erase(rm);
}

int DAQmanager::countActiveRunManager() {
  active.mtx.acquire();
  const int n = static_cast<int>(active.Base::size());
  active.mtx.release();
  return n;
}

void DAQmanager::retireRunManager(RunManager* rm) {
  if (registry_closed || !rm) return;
  LoopPriv* lp = loop_priv();
  active.erase(rm);
  if (tl_in_loop) {
    // From a hook: the loop is further up this very thread; it skips the
    // run manager for the rest of the event.
    for (RunManager*& r : lp->walk)
      if (r == rm) r = nullptr;
    return;
  }
  if (lp->present()) lp->quiesce(lp->version.load());
}

void DAQmanager::clearRunning() {
  daq_cond.acquire();
  state &= ~Running;
  daq_cond.notify_all();
  daq_cond.release();
}

void DAQmanager::wakeActiveSet() {
  active.acquire();
  active.notify_all();
  active.release();
}

void DAQmanager::waitLoopGone(int timeout) { loop_priv()->presence.wait(timeout); }

void DAQmanager::reapThread() {
  PlainLock lock(&loop_priv()->joinLock);
  thread.stop();
}

void DAQmanager::StartRun(int flags) {
  if (isRunning() || tl_in_loop) {
    Quarn::ostream os;
    os << loglevel(Log::error) << "DAQmanager::StartRun - "
       << "There is already an instance running" << std::endl;
    return;
  }
  // The previous run's loop may still be finishing its last event; once it
  // is gone, stop() only joins its thread.
  waitLoopGone(0);
  reapThread();

  int st = (flags & Public) | Running;
  if (st & Loop) st |= Threaded;
  state = st;

  // Hooks may change the set while the run managers start: walk a copy.
  active.mtx.acquire();
  std::vector<RunManager*> members(active.begin(), active.end());
  active.mtx.release();
  for (RunManager* rm : members) startOne(rm);

  LoopPriv* lp = loop_priv();
  lp->enter();
  if (st & Threaded) {
    if (!thread.launch()) {
      // No loop will run (the failure is logged): the run is over at once.
      lp->leave();
      clearRunning();
    }
    return;
  }
  LoopPriv::Scope scope(*lp);
  new_obj(startDAQ, reinterpret_cast<char*>(this));
  Acquire();
  new_obj(stopDAQ, reinterpret_cast<char*>(this));
}

void DAQmanager::startOne(RunManager* rm) {
  rm->PrepareToStop(false);
  rm->PrepareForRun();
  rm->GetReady();
  if (!rm->isActive()) rm->Activate();
  rm->Start();
}

void DAQmanager::startRunManager(RunManager* rm) {
  if (!rm) return;
  if (tl_in_loop || !loop_priv()->present()) {
    startOne(rm);
    return;
  }
  // A loop runs in another thread: keep rm out of it until Start is over.
  LoopPriv::Starting pending(*loop_priv(), active.mtx);
  retireRunManager(rm);
  rm->deActivate();
  rm->PrepareToStop(false);
  rm->PrepareForRun();
  rm->GetReady();
  rm->Start();
  rm->Activate();
}

void DAQmanager::stopRunManager(RunManager* rm) {
  if (!rm) return;
  // From another thread while a loop runs: out of the loop before it stops.
  if (!tl_in_loop && loop_priv()->present()) retireRunManager(rm);
  rm->get_status().set_status(RunState::Stopping);
  rm->Stop();
  rm->deActivate();
  rm->get_status().set_status(RunState::Ready);
  rm->PrepareToStop(false);
}

void DAQmanager::StopRun() {
  clearRunning();
  wakeActiveSet();
  for (RunManagerMap::iterator it = runm.begin(); it != runm.end(); ++it) {
    RunManager* rm = it->second;
    if (rm && rm->isActive() && rm->get_status().isRunning()) rm->PrepareToStop(true);
  }
  WaitForEndOfRun(0);
  wakeActiveSet();
  if (tl_in_loop) return;  // from a hook: the loop leaves by itself
  waitLoopGone(kLeaveBound);
  // Joins a loop thread that has left by itself; cancels one that has not.
  if (isThreaded()) reapThread();
}

void DAQmanager::WaitForEndOfRun(int timeout) { daq_cond.wait(timeout); }

void DAQmanager::Acquire() {
  LoopPriv& lp = *loop_priv();
  LoopPriv::WalkScope walkScope(lp);
  // The mode bits do not change while a loop is present (StartRun waits for it).
  const int mode = state.load();
  const bool threaded = (mode & Threaded) != 0;
  const bool looping = (mode & Loop) != 0;
  lp.refresh(active);
  for (;;) {
    if (!isRunning()) return;
    if (looping && lp.walk.empty()) {
      lp.walking.store(0);
      {
        CancelWindow window(threaded);
        active.wait(0);
      }
      if (!isRunning()) return;
      lp.refresh(active);
    }
    processTheEvent();
    if (!looping && lp.walk.empty()) {
      daq_cond.acquire();
      if (daq_cond.condition()) {
        state &= ~Running;
        daq_cond.notify_all();
      }
      daq_cond.release();
    }
    if (threaded) {
      CancelWindow window(true);
      thread.test_cancel();
    }
  }
}

void DAQmanager::processTheEvent() {
  LoopPriv& lp = *loop_priv();
  lp.refresh(active);
  for (RunManager* rm : lp.walk)
    if (rm) rm->Trigger();
  if ((*trigger)()) {
    RunAcquire acq;
    for (RunManager* rm : lp.walk) acq(rm);
  }
  // Run managers whose run ended in this event leave the set now that the
  // walk is over; removals requested meanwhile were left to this step.
  bool left = false;
  for (RunManager* rm : lp.walk)
    if (rm && !rm->isActive()) {
      active.erase(rm);
      left = true;
    }
  if (left) lp.refresh(active);
}

RunAcquire::RunAcquire() : mngr(DAQmanager::theDAQmanager()) {}

void RunAcquire::operator()(RunManager* rm) {
  if (!rm || !rm->get_status().isRunning()) return;
  rm->Acquire();
  if (rm->CheckEndOfRun() || rm->HaveToStop()) mngr->stopRunManager(rm);
}


}  // namespace Quarn
