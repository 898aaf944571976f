// Run state: a module's or run manager's status (under a private lock,
// announced on every change), event and byte counters, stopwatch, rate,
// efficiency and one-line summary. Counters and stopwatch have one writer and
// may be read from any thread. Applications derive RunStateAction (execute).
#pragma once

#include <quarn/DAQid.h>
#include <quarn/Export.h>
#include <quarn/ObserverModel.h>

#include <atomic>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>

namespace Quarn {

// Stopwatch on the wall clock, microsecond resolution. No lock: one thread
// starts and stops it, any thread may read it.
class QUARN_EXPORT GTimer {
 public:
  // Starts running at once.
  GTimer();
  GTimer(const GTimer& o);
  GTimer& operator=(const GTimer& o);

  void start();
  void stop();
  // Zero elapsed time from now; leaves the stopwatch running or stopped.
  void reset();
  // Elapsed seconds: up to now while running, up to the stop otherwise.
  double operator()() const;
  bool is_active() const { return active.load(std::memory_order_relaxed); }
  // Makes the elapsed time read t seconds now (t may be negative); running
  // or stopped as before. Not-a-number reads as 0; |t| is capped at 1e12 s.
  // Times from remote peers thus never make the microsecond arithmetic undefined.
  void set(double t);

 private:
  friend class RunState;
  static int64_t now();  // microseconds of the time of day
  // Both ends of the interval, in microseconds of the time of day.
  std::atomic<int64_t> _start;
  std::atomic<int64_t> _end;
  std::atomic<bool> active;
};

// A user action attached to a run state; owned by the run state it is added to.
class QUARN_EXPORT RunStateAction {
 public:
  virtual ~RunStateAction() {}
  virtual void execute() = 0;
};

struct MutexPriv_t;

class QUARN_EXPORT RunState : public Observable, public Observer {
 public:
  enum StatusType {
    NotDefined = 0,
    NotReady = 1,
    GettingReady = 2,
    Ready = 3,
    Starting = 4,
    Paused = 5,
    Running = 6,
    Stopping = 7,
    Stopped = 8,
    TimeOut = 9,
    last_state = 10  // end marker, not a status
  };

  // Names of NotDefined..TimeOut, indexed by status. Constant texts, usable
  // until the very end of the process.
  static const char* const str_state[last_state];

  // Ordered by address, no duplicates; the actions are owned.
  typedef std::set<RunStateAction*> ActionList;

  // Calls execute() on the action it is given (null is skipped).
  struct executeAction {
    void operator()(RunStateAction* a) const {
      if (a) a->execute();
    }
  };

  // Identifier from the empty text.
  RunState();
  // NotDefined, counters 0, stopwatch stopped at 0, no actions.
  RunState(const DAQid& id);
  // Takes identity, name, counters, status and stopwatch times; the copy's
  // stopwatch is stopped (a running original is frozen at the moment of
  // copying). Gets its own lock, no observers, no actions, no rate reference.
  RunState(const RunState& r);
  // As the copy, keeping this object's lock, observers and actions; observers
  // are not notified of the copied status.
  RunState& operator=(const RunState& r);
  // Deletes the attached actions.
  ~RunState() override;

  const DAQid& get_daqid() const { return daqid; }
  const std::string& get_name() const { return name; }
  void set_name(const std::string& n) { name = n; }

  // Stopwatch. reset() also zeroes the four counters.
  void start();
  void stop();
  void reset();
  double time() const { return timer(); }
  // As GTimer::set.
  void set_time(double seconds);

  // Counters: no lock, no notification.
  unsigned n_expected() const { return nexpected.load(std::memory_order_relaxed); }
  unsigned n_trigger() const { return ntrig.load(std::memory_order_relaxed); }
  unsigned n_written() const { return nwritten.load(std::memory_order_relaxed); }
  void set_expected(unsigned val);
  void increase_expected(unsigned val);
  void set_ntrigger(int val);
  void set_nwritten(int val);
  // One writer (the thread acquiring): a relaxed load and store add up as a
  // read-modify-write would, without its bus lock on every event.
  void new_trigger() { ntrig.store(ntrig.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  void new_written() { nwritten.store(nwritten.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  // Bytes written since the last reset: a 64-bit total that never wraps,
  // read exactly up to 2^53 bytes.
  double get_throughput() const { return static_cast<double>(throughput.load(std::memory_order_relaxed)); }
  void reset_throughput();
  // Adds x bytes.
  void set_throughput(unsigned x);
  // Adds n bytes; a negative n lowers the total, which stops at 0. One
  // writer, as new_trigger.
  void add_throughput(int64_t n) {
    if (__builtin_expect(n < 0, 0)) {
      lower_throughput(n);
      return;
    }
    throughput.store(throughput.load(std::memory_order_relaxed) + static_cast<uint64_t>(n), std::memory_order_relaxed);
  }
  // Makes the total read bytes, for a total that arrives whole (a remote
  // status), so filling the same run state again does not add it up.
  void set_total_throughput(uint64_t bytes);
  // The total as the whole number it is.
  uint64_t get_total_throughput() const { return throughput.load(std::memory_order_relaxed); }

  // Per cent of written (else triggered) over expected (else triggered) events.
  double eff() const;
  // Events per second: since the previous rate reading while Running or
  // Paused and average is false, else over the whole timed interval. Moves
  // the rate reference, so one thread at a time calls it.
  double rate(bool average) const;

  // Reads the status without the lock.
  StatusType get_status() const { return status.load(std::memory_order_relaxed); }
  // Stores st under the lock (Stopping also stops the stopwatch) and, if it
  // differs from the old status, notifies the observers after releasing the
  // lock, in the calling thread. Returns the old status. Re-entrant: an
  // observer may call back into this run state.
  StatusType set_status(StatusType st);
  // Without the lock, seeing all the writer did before storing the status.
  // isRunning() holds for Running and Paused.
  bool isRunning() const { return statusIs(Running, Paused); }
  bool isReady() const { return statusIs(Ready, Ready); }
  bool isPaused() const { return statusIs(Paused, Paused); }
  bool isNotReady() const { return statusIs(NotReady, NotReady); }
  bool isTimeout() const { return statusIs(TimeOut, TimeOut); }
  // Name of s; "Unknown" for values outside NotDefined..TimeOut.
  static const std::string& status_str(StatusType s);

  // Mirrors another run state: takes over the status carried by an
  // Arg<StatusType> and announces it in turn. Other payloads (null included)
  // are ignored, so a run state watching the wrong observable keeps its status.
  void update(Observable* o, Argument* arg) override;

  // Actions. Not locked: one thread at a time.
  // Takes ownership; a pointer already attached is kept once.
  void addAction(RunStateAction* a);
  // Detaches a without deleting it; ownership returns to the caller.
  void deleteAction(RunStateAction* a);
  // Deletes every attached action. The list is emptied first, so an action
  // whose destructor detaches itself finds nothing left to erase.
  void clearActionList();
  // Runs the actions in ascending address order, stepping by key to the next
  // address after the action just run. An action may detach
  // itself or others while it runs; those not yet reached are then skipped.
  void executeActionList();

 private:
  void cpy(const RunState& r);
  // Asked several times per event: one acquire load pairs with set_status's
  // release store and sees what the writer did before it, as the lock would.
  bool statusIs(StatusType a, StatusType b) const {
    const StatusType s = status.load(std::memory_order_acquire);
    return s == a || s == b;
  }
  void lower_throughput(int64_t n);

  std::string name;
  DAQid daqid;
  std::atomic<uint32_t> nexpected;
  std::atomic<uint32_t> ntrig;
  std::atomic<uint32_t> nwritten;
  std::atomic<uint64_t> throughput;
  std::atomic<StatusType> status;
  GTimer timer;
  mutable std::atomic<uint32_t> ntrg0;
  mutable std::atomic<double> tim0;
  MutexPriv_t* _priv;
  ActionList action_list;
};

// The one-line summary: events, time, rate, efficiency and throughput, e.g.
// "Evts    1500 time   10.0 rate    150.0 Hz eff 100.0 -   293.0 kb/s".
// Leaves fixed notation, right alignment and precision 1 set on os; writes no
// end of line; flushes. Moves the rate reference of s.
QUARN_EXPORT std::ostream& operator<<(std::ostream& os, const RunState& s);

// The summary line from its figures, for statuses that arrive as plain
// numbers (the remote-control client prints its wire statuses with it):
// events, seconds, events per second, per cent, bytes. Same stream effects.
// Over no interval (seconds zero, negative or not a number) the rate and the
// throughput print as 0, as does a rate that is not finite.
QUARN_EXPORT std::ostream& write_status_line(std::ostream& os, unsigned n, double time, double rate, double eff,
                                             double bytes);

}  // namespace Quarn
