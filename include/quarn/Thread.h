// Worker threads, conditions and semaphores, with the locks they build on
// (Mutex, AtomicInt: Mutex.h, included here). Condition and Semaphore are
// safe to share between threads; a Thread object belongs to its owner, which
// starts and stops it. Derived classes override Thread::run() and
// Condition::condition()/exec().
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>

#include <quarn/Export.h>
#include <quarn/Mutex.h>
#include <quarn/ThreadSafety.h>

namespace Quarn {

// A POSIX thread run by an object: a subclass puts its work in run(). The
// owner stops it with stop() (cancellation, then join); the destructor never
// stops a running thread.
class QUARN_EXPORT Thread {
 public:
  enum CancelType { deferred = 0, asynchronous = 1, disable = 2 };

  Thread();
  virtual ~Thread();  // reaps a thread whose run() returned; never stops one
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts a new thread that calls run(). Starting a running object is a
  // caller error. A thread that cannot be created is logged; the flags then read stopped.
  virtual void start();
  // Cancels the thread and blocks until it has ended (a thread whose run()
  // already returned is only joined). Not a cancellation point for the
  // caller, so it always completes.
  virtual void stop();
  virtual void run() = 0;

  static void* _run(void* data);

  // Records a niceness value; it is not applied to the thread's scheduling
  // (that needs the kernel thread id and privileges, and nothing relies on it).
  void nice(int n);
  // The following three act on the calling thread, whichever object they
  // are called on.
  void test_cancel();  // a cancellation point
  // A thread that wants asynchronous cancellation asks for it here, never
  // with pthread_setcanceltype: the thread's Mutex operations then turn it
  // into deferred cancellation while they update their bookkeeping.
  void set_cancel(CancelType ct);
  void exit(int val);  // ends the calling thread; flags untouched

  bool is_running();
  bool is_stopped();

 protected:
  pthread_t _thread;  // 0 when no thread
  std::atomic<bool> _started;
  std::atomic<bool> _stopped;
  int _nice;
};

// A condition variable bound to its own lock (it is a Mutex), with a
// predicate condition() and an action exec() run when the predicate held.
// Both run with the lock held and must not acquire it again. A notifier
// changes the predicate's state under acquire()/release() of this object,
// then calls notify() or notify_all().
class QUARN_EXPORT Condition : public Mutex {
 public:
  Condition();
  virtual ~Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  virtual bool condition() QUARN_REQUIRES(this) = 0;
  virtual void exec() QUARN_REQUIRES(this);

  // Blocks until condition() holds or timeout microseconds have passed
  // (0 or less: no limit). True when the predicate held and exec() ran,
  // false on time-out. A cancellation point; a cancelled waiter leaves the
  // lock free. Must be called without holding this object's lock.
  bool wait(int timeout) QUARN_EXCLUDES(this);
  void notify();      // wakes one waiter; does not take the lock
  void notify_all();  // wakes all waiters; does not take the lock

 private:
  pthread_cond_t _cond;
};

// Counting semaphore private to the process.
class QUARN_EXPORT Semaphore {
 public:
  Semaphore(int ival);  // a negative ival starts at 0, where sem_init would fail
  ~Semaphore();         // retries while a thread is still blocked on it
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // block true: blocks until it can decrement, 0 or -1 on failure (such as
  // a signal). block false: 0 when decremented, 1 when the value was 0,
  // -1 on any other failure.
  int wait(bool block);  // block true: a cancellation point, taking nothing when cancelled
  void post();
  int count();

 private:
  sem_t _sem;
};

// Sleeps secs seconds (blocks; a cancellation point). Returns early and
// silently on a signal; logs an error for an invalid duration (NaN). The
// duration is capped at ±1e8 s, so its conversion to time_t stays defined.
QUARN_EXPORT void wait(double secs);

}  // namespace Quarn

// Scope guard: cancellation of the calling thread is off from construction
// to destruction, so the code in between is never cancelled half-way. The
// destructor puts back the state found at construction.
class QUARN_EXPORT ThreadCancelState {
 public:
  ThreadCancelState(Quarn::Thread* t);  // t is not used: the guard acts on the calling thread
  ~ThreadCancelState();
  ThreadCancelState(const ThreadCancelState&) = delete;
  ThreadCancelState& operator=(const ThreadCancelState&) = delete;

 private:
  int _old;
};
