// Run managers: a group of modules driven through runs by one run command,
// with the run's counters, an optional monitor and the per-event acquisition.
// Not locked: operations run in the calling thread, the per-event ones in the
// loop's. Applications override writeData, CheckEndOfRun and the run hooks.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include <quarn/DAQObject.h>
#include <quarn/Export.h>
#include <quarn/ObserverModel.h>
#include <quarn/RunCommand.h>
#include <quarn/Thread.h>

namespace Quarn {

class Module;
class Monitor;

class QUARN_EXPORT RunManager : public DAQObject {
 public:
  // Takes ownership of rc (a new command when null) and registers with the
  // acquisition manager.
  RunManager(const DAQid& id, RunCommand* rc = nullptr);
  // As above under a generated identifier: "1", "2", ...
  RunManager(RunCommand* rc = nullptr);
  // Safe during a run: the run manager first leaves the loop (blocking until
  // the event in progress is over), then stops and deletes its monitor. A
  // derived class whose overrides the loop may be calling leaves first in its
  // own destructor, with DAQmanager::retireRunManager(this).
  ~RunManager() override;

  RunCommand* operator()() { return cmd; }
  Monitor* get_monitor() { return monitor.load(); }
  // Takes ownership of m. Safe during a run, from any thread: the loop sees
  // either monitor, and the previous one is stopped and deleted once the
  // loop no longer holds it (blocks until the event in progress is over,
  // at once while the loop waits in the trigger). When the previous one was
  // running, m takes over: it is started unless it runs already.
  void set_monitor(Monitor* m);
  unsigned get_max_events() const { return max_events.load(std::memory_order_relaxed); }
  void set_max_events(unsigned n) { max_events.store(n, std::memory_order_relaxed); }
  unsigned get_run_number() const { return run_number; }
  void set_run_number(unsigned n) { run_number = n; }
  unsigned get_event_number() const { return event_number; }
  bool isActive() const { return active.load(std::memory_order_acquire); }
  void PrepareToStop(bool b) { has_to_stop = b ? 1 : 0; }
  bool HaveToStop() const { return has_to_stop.load() != 0; }
  int countModules();

  // Attaches m to this run manager's command (once).
  void addModule(Module* m);
  // Detaches m from whichever command it listens to.
  void deleteModule(Module* m);
  void deleteModules();
  // Leaves to with exactly from's modules, in from's order, and from with none.
  static void moveModules(RunManager* from, RunManager* to);

  // Membership of the acquisition manager's active set.
  void Activate();
  void deActivate();

  virtual void PrepareForRun();
  virtual void EndOfRun();
  // True once max_events (0: no limit) events have been acquired.
  virtual bool CheckEndOfRun();
  virtual void GetReady();
  virtual void Start();
  // Blocks until the monitor's consumer has ended.
  virtual void Stop();
  virtual void Pause();
  virtual void Continue();
  virtual void Trigger();
  virtual void EndOfEvent();
  virtual void Reset();
  // One event: a block from each module that has one, copied to the monitor
  // unless it is full, passed to writeData and given back to its module.
  virtual void Acquire();
  // Writes one block, which belongs to its module and must not be kept.
  // Returns the bytes written; the default counts the block as written.
  virtual int writeData(int size, const char* data);

  static unsigned long cntr;

 protected:
  RunCommand* cmd;                // owned, never null
  std::atomic<Monitor*> monitor;  // owned, may be null; read by the loop
  // Written by any thread, read by the loop.
  std::atomic<bool> active;
  AtomicInt has_to_stop;
  std::atomic<uint32_t> max_events;
  Mutex theCondition;  // for subclasses; the framework never takes it
  uint32_t run_number;
  uint32_t event_number;

 private:
  // The command's observers cast to modules (null: not one), entry by entry,
  // valid for an entry while it and Module::lifetimes() stay as they were;
  // renewed at the first entry of a walk they do not cover. Loop only.
  // Out of line: the per-event path keeps only the check.
  __attribute__((noinline)) void renewCasts();
  struct Cast {
    Observer* from;
    Module* to;
  };
  std::vector<Cast> casts;
  unsigned long castLifetimes = 0;
  // Held while a monitor is started or stopped and while set_monitor swaps
  // it, so a swap never meets a Start or Stop half-way: a monitor is started
  // once and stopped before it is deleted. Never held while waiting for the
  // loop.
  Mutex monitorSwitch;

  RunManager(const RunManager&) = delete;
  RunManager& operator=(const RunManager&) = delete;
};

// Applied to each observer of a run manager's command during Acquire.
class QUARN_EXPORT ModuleAcquire {
 public:
  ModuleAcquire(RunManager* r) : rm(r), ndata(0) {}
  void operator()(Observer* o);
  // The same for an observer already known to be the module m.
  void take(Module* m);

  RunManager* rm;
  int ndata;  // modules that delivered a block
};

}  // namespace Quarn
