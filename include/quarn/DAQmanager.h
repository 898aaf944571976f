// The process-wide acquisition manager: registry of modules and run managers
// by identifier text, notices of objects coming and going, and the loop.
// Registry, run bits, active set and end of run: any thread (see each
// section). Applications derive DAQTrigger.
#pragma once

#include <quarn/DAQid.h>
#include <quarn/Export.h>
#include <quarn/ObserverModel.h>
#include <quarn/Thread.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace Quarn {

class Module;
class RunManager;

// Says whether an event is there. The default always says yes; an override
// may block until the hardware has an event (pacing belongs here, the loop
// itself never sleeps), and a stop may cancel it there (see set_trigger).
// Not owned by the manager.
class QUARN_EXPORT DAQTrigger {
 public:
  virtual ~DAQTrigger() {}
  virtual bool operator()() { return true; }
};

class QUARN_EXPORT DAQmanager : public Observable {
 public:
  // Keys are DAQid::str() texts, in ascending byte order ("10" before "9").
  typedef std::map<std::string, Module*> ModulesMap;
  typedef std::map<std::string, RunManager*> RunManagerMap;

  // What the manager's observers hear. The payload is a MessageArg whose
  // second member is the Module*, RunManager* or DAQmanager* concerned,
  // converted to char*; its code is empty and it lives only for the call.
  enum msg {
    startDAQ = 0,      // the loop starts (the manager)
    stopDAQ = 1,       // the loop has ended (the manager)
    nwModule = 2,      // a module was registered
    nwRunManager = 3,  // a run manager was registered
    rmModule = 4,      // a module was removed
    rmRunManager = 5,  // a run manager was removed
    acRunManager = 6,  // for applications; the framework never sends it
    dcRunManager = 7   // for applications; the framework never sends it
  };
  typedef std::pair<msg, char*> Message;
  typedef Arg<Message> MessageArg;

  // Bits of the run state word.
  enum DAQstatus {
    Running = 1,   // a run is in progress
    Threaded = 2,  // the loop runs in the manager's own thread
    Loop = 4,      // the run does not end when the active set empties
    Public = 6     // the bits a caller of StartRun may choose
  };

  // Common base of the manager's internal parts: mngr is always &theManager.
  class QUARN_EXPORT DAQinternal {
   public:
    DAQinternal();
    DAQmanager* mngr;
  };

  // The run managers taking part in acquisition, ordered by address. Every
  // change takes the condition's lock, then mtx, and wakes the waiters. The
  // condition holds while the set is not empty and the manager runs, and
  // also once the manager has stopped running, so that a loop resting on it
  // leaves by itself when the run is stopped.
  class QUARN_EXPORT RunManagerSet : public std::set<RunManager*>, public Condition, public DAQinternal {
   public:
    typedef std::set<RunManager*> Base;
    RunManagerSet();
    ~RunManagerSet() override;
    bool condition() QUARN_REQUIRES(this) override;

    std::pair<iterator, bool> insert(RunManager* const& r);
    iterator insert(iterator hint, RunManager* const& r);
    void erase(iterator pos);
    size_type erase(RunManager* const& r);
    void erase(iterator first, iterator last);
    void clear();

    Mutex mtx;  // guards the set's contents

   private:
    void changed();  // under mtx: tells the loop its copy is out of date
  };

  // Holds when the run is over: the manager is not running, or it is not in
  // loop mode, its active set is empty and no run manager is being started
  // into it from another thread.
  class QUARN_EXPORT RunCondition : public DAQinternal, public Condition {
   public:
    RunCondition();
    ~RunCondition() override;
    bool condition() QUARN_REQUIRES(this) override;
  };

  // The loop thread: announces startDAQ, runs the loop, announces stopDAQ.
  // Its destructor neither stops nor joins it.
  class QUARN_EXPORT DAQthread : public DAQinternal, public Thread {
   public:
    DAQthread();
    ~DAQthread() override;
    void run() override;
    bool launch();  // starts the thread; false when it could not be created
  };

  // The one manager of the process. Built before any application code runs;
  // its destructor, at exit, is the one place that deletes modules and run
  // managers still registered.
  static DAQmanager theManager;
  static DAQmanager* theDAQmanager();

  // Silent from the start (no observer hears anything of the teardown):
  // stops a run still in progress (blocks until its loop thread has ended),
  // drops every observer, deletes the registered modules in key order, then
  // the registered run managers in key order.
  ~DAQmanager() override;

  // ---- registry ----
  // Every registry call may be made from any thread: the maps are guarded by
  // one lock, and observers are told outside it, in the calling thread. The
  // references that ModuleMap() and RunMmap() return are the live maps, for
  // the thread that creates and destroys the objects; other threads take a
  // copy (copyModuleMap(), copyRunMmap()). An object found through the
  // registry lives as long as its owner lets it: the registry keeps nothing
  // alive.

  // Stores m under its identifier text, replacing (not deleting) whatever
  // was there, and announces nwModule. m is not owned until process exit.
  void addModule(Module* m);
  // Erases m's entry when it is m that is registered there (a module
  // displaced under the same identifier never removes its successor), and
  // announces rmModule in every case. Returns m.
  Module* deleteModule(Module* m);
  // The module registered under id.str(), or null.
  Module* find_module(const DAQid& id);
  const ModulesMap& ModuleMap();
  ModulesMap copyModuleMap();  // a copy taken under the registry's lock
  int countModules();

  // As for modules, with nwRunManager / rmRunManager.
  void addRunManager(RunManager* r);
  RunManager* deleteRunManager(RunManager* r);
  int countRunManager();
  RunManager* find_runmanager(const DAQid& id);
  const RunManagerMap& RunMmap();
  RunManagerMap copyRunMmap();  // a copy taken under the registry's lock

  // ---- acquisition loop ----
  // Starts every active run manager and runs the loop: in the caller's
  // thread (blocks until the run is over) or, with Threaded or Loop in
  // flags, in the manager's thread (returns at once). Bits outside Public
  // are ignored; a second call while running only logs an error. Blocks
  // first while the previous run's loop finishes its last event.
  void StartRun(int flags = 0);
  // Ends the run in progress and wakes every waiter; may be called from any
  // thread. From outside the loop it blocks until the loop has left by
  // itself (stopDAQ announced by the loop) and its thread is joined; a loop
  // thread still busy after a grace period of a few seconds is cancelled at
  // its next cancellation point after an event, in the loop-mode rest or
  // inside the trigger, and stopDAQ is then announced here. A loop in the
  // caller's thread cannot be cancelled: StopRun returns after the grace
  // period, and that loop leaves once its trigger returns. From a hook it
  // returns at once and the loop leaves after the current event.
  void StopRun();
  // Blocks until the run is over or timeout microseconds have passed (below
  // 1: no limit); isRunning() tells which.
  void WaitForEndOfRun(int timeout = 0);
  // Both may be called from any thread. While a loop runs in another
  // thread, the run manager is kept out of the loop during the change: it
  // joins the active set only once its Start has finished, and the run does
  // not end meanwhile. Block until the loop no longer uses the run manager:
  // at once when the loop waits in the trigger or rests, else until the
  // event in progress is over.
  void startRunManager(RunManager* rm);
  void stopRunManager(RunManager* rm);
  // Takes rm out of the active set at once, even during a run, and returns
  // once the loop no longer uses it (blocks as the two above, unless called
  // from inside the loop). ~RunManager calls it; a derived run manager
  // destroyed during a run calls it first.
  void retireRunManager(RunManager* rm);
  // Runs op with rm kept out of the loop meanwhile, for a change the loop
  // must not see half made (a pause, a reset): when a loop runs in another
  // thread and rm is active, rm leaves the active set (blocking as
  // retireRunManager does), op runs, and rm joins the set again; the run
  // counts rm as being taken in throughout, so it does not end meanwhile even
  // when rm was its only member. Otherwise (no loop, rm inactive, or from
  // a hook inside the loop) op just runs.
  void runApart(RunManager* rm, const std::function<void()>& op);
  void addActiveRunManager(RunManager* rm);
  // While running, the loop takes inactive run managers out itself.
  void removeActiveRunManager(RunManager* rm);
  int countActiveRunManager();
  bool isRunning();
  bool isThreaded();
  bool isLooping();
  // t is not owned; null restores the default trigger. In the manager's
  // thread the trigger is the one place inside an event where a stop may
  // cancel the loop: a trigger that waits is ended by StopRun at its
  // cancellation points (the framework's own waits leave their locks free);
  // a trigger that holds its own resources across one switches cancellation
  // off there (ThreadCancelState). It touches no run manager meanwhile.
  void set_trigger(DAQTrigger* t);

 protected:
  // The only instance is theManager.
  DAQmanager();
  DAQmanager(const DAQmanager&) = delete;
  DAQmanager& operator=(const DAQmanager&) = delete;

 private:
  friend class RunAcquire;

  // Announces tp with ptr to every observer, synchronously.
  void new_obj(msg tp, char* ptr);

  void Acquire();
  // The loop of Acquire for one mode (Loop, Threaded bits).
  template <bool looping, bool threaded>
  void walkLoop();
  // The trigger used when none is set: created on first use, never
  // destroyed, so it stays valid to the very end of the process.
  static DAQTrigger* default_trigger();

  // The start of one run manager. joinAfterStart: it joins the active set
  // only once its Start is over (a loop runs in another thread).
  void startOne(RunManager* rm, bool joinAfterStart);
  void clearRunning();   // end of a run: under daq_cond's lock, waking its waiters
  void wakeActiveSet();  // wakes the loop-mode wait

  Mutex registry;  // guards runm and mmap
  RunManagerMap runm QUARN_GUARDED_BY(registry);
  RunManagerSet active;
  ModulesMap mmap QUARN_GUARDED_BY(registry);
  AtomicInt state;  // DAQstatus bits
  RunCondition daq_cond;
  DAQthread thread;
  DAQTrigger* trigger;  // not owned
  // Set when the teardown begins: from then on nothing is announced, in
  // whatever thread.
  std::atomic<bool> closing;
};

// Applied to each member of the active set when the trigger fires: acquires
// one event from a running run manager and takes it out of the run when its
// run is over.
class QUARN_EXPORT RunAcquire {
 public:
  RunAcquire();
  void operator()(RunManager* rm);
  DAQmanager* mngr;
};

}  // namespace Quarn
