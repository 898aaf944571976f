// Locks, atomic integers, worker threads, conditions and semaphores.
// Mutex, AtomicInt, Condition and Semaphore are safe to share between
// threads; a Thread object belongs to its owner, which starts and stops it.
// Derived classes override Thread::run() and Condition::condition()/exec().
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>

#include <quarn/Export.h>

namespace Quarn {

// An int whose every read and update happens under a private lock, so each
// operation is one indivisible step. Arithmetic wraps as 32-bit two's
// complement. Never copied.
class QUARN_EXPORT AtomicInt {
 public:
  AtomicInt(int i);
  ~AtomicInt();

  int load() const;
  int operator()() const;
  void store(const int& i);
  int operator=(const int& i);  // returns i
  int fetch_add(int v);         // returns the value before
  int fetch_sub(int v);         // returns the value before
  int operator++(int);          // returns the value before
  int operator--(int);          // returns the value before
  int operator++();             // returns the value after
  int operator--();             // returns the value after
  // The compound bitwise assignments return their argument x, not the new
  // value: callers use them to set or clear flags and test x afterwards.
  int operator|=(int x);
  int operator&=(int x);
  int operator|(int x) const;  // value | x, value unchanged
  int operator&(int x) const;  // value & x, value unchanged

 private:
  AtomicInt();
  AtomicInt(const AtomicInt&);
  AtomicInt& operator=(const AtomicInt&);

  int _mi;
  pthread_mutex_t* _mtx;  // owned
};

struct MutexPriv;

// Re-entrant lock: the holder may acquire it again, and it is handed back
// when the releases match the acquisitions. Built on a plain POSIX mutex
// with owner and nesting-count bookkeeping. Not copyable.
class QUARN_EXPORT Mutex {
 public:
  Mutex();
  ~Mutex();  // the lock must be free

  void set_debug(bool d);
  // Blocks until the lock is the caller's. Returns the caller's nesting
  // depth (1 on first acquisition), 0 when the underlying lock failed.
  // Re-entrant.
  int acquire();
  // Returns the nesting depth left; 0 or less means the lock was handed back.
  // Only the holder may call it; that is not checked.
  int release();
  // True when any thread holds the lock, the caller included. Never blocks.
  bool busy();

 protected:
  Mutex(const Mutex&);
  Mutex& operator=(const Mutex&);

  bool debug;  // trace every acquire and release on standard output
  pthread_mutex_t _mtx;
  MutexPriv* _priv;  // owned

  friend class Condition;
};

// A POSIX thread run by an object: a subclass puts its work in run(). The
// owner stops it with stop() (cancellation, then join); the destructor never
// stops a running thread.
class QUARN_EXPORT Thread {
 public:
  enum CancelType { deferred = 0, asynchronous = 1, disable = 2 };

  Thread();
  virtual ~Thread();  // reaps a thread whose run() returned; never stops one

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
  void set_cancel(CancelType ct);
  void exit(int val);  // ends the calling thread; flags untouched

  bool is_running();
  bool is_stopped();

 protected:
  pthread_t _thread;  // 0 when no thread
  std::atomic<bool> _started;
  std::atomic<bool> _stopped;
  int _nice;

 private:
  Thread(const Thread&);
  Thread& operator=(const Thread&);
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

  virtual bool condition() = 0;
  virtual void exec();

  // Blocks until condition() holds or timeout microseconds have passed
  // (0 or less: no limit). True when the predicate held and exec() ran,
  // false on time-out. A cancellation point; a cancelled waiter leaves the
  // lock free. Must be called without holding this object's lock.
  bool wait(int timeout);
  void notify();      // wakes one waiter; does not take the lock
  void notify_all();  // wakes all waiters; does not take the lock

 private:
  Condition(const Condition&);
  Condition& operator=(const Condition&);

  pthread_cond_t _cond;
};

// Counting semaphore private to the process.
class QUARN_EXPORT Semaphore {
 public:
  Semaphore(int ival);  // a negative ival starts at 0, where sem_init would fail
  ~Semaphore();  // retries while a thread is still blocked on it

  // block true: blocks until it can decrement, 0 or -1 on failure (such as
  // a signal). block false: 0 when decremented, 1 when the value was 0,
  // -1 on any other failure.
  int wait(bool block);  // block true: a cancellation point, taking nothing when cancelled
  void post();
  int count();

 private:
  Semaphore(const Semaphore&);
  Semaphore& operator=(const Semaphore&);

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

 private:
  ThreadCancelState(const ThreadCancelState&);
  ThreadCancelState& operator=(const ThreadCancelState&);

  int _old;
};
