// Locks, atomic integers, worker threads, conditions and semaphores.
// Mutex, AtomicInt, Condition and Semaphore are safe to share between
// threads; a Thread object belongs to its owner, which starts and stops it.
// Derived classes override Thread::run() and Condition::condition()/exec().
// Mutex (and so Condition) is a lock to clang's thread-safety analysis.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>

#include <quarn/Export.h>
#include <quarn/ThreadSafety.h>

namespace Quarn {

namespace detail {
class QUARN_CAPABILITY("mutex") PlainMutex;
}

// An int whose every update happens under a private lock, so each
// operation is one indivisible step. Reads take no lock: each is one
// sequentially consistent load of a value only ever stored whole under the
// lock, so they order as reads under the lock would and cost no bus lock
// (flags read once per event stay cheap). Arithmetic wraps as 32-bit two's
// complement. Never copied.
class QUARN_EXPORT AtomicInt {
 public:
  AtomicInt(int i);
  ~AtomicInt();
  AtomicInt() = delete;
  AtomicInt(const AtomicInt&) = delete;
  AtomicInt& operator=(const AtomicInt&) = delete;

  int load() const { return _mi.load(); }
  int operator()() const { return load(); }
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
  int operator|(int x) const { return load() | x; }  // value unchanged
  int operator&(int x) const { return load() & x; }  // value unchanged

 private:
  detail::PlainMutex* const _mtx;  // owned; a private POSIX mutex
  // Stored under *_mtx only (so updates never interleave); loaded without it.
  std::atomic<int> _mi;
};

struct MutexPriv;

// Re-entrant lock: the holder may acquire it again, and it is handed back
// when the releases match the acquisitions. Built on a plain POSIX mutex
// with owner and nesting-count bookkeeping, which only the holder writes: a
// nested acquire or release takes no bus lock. acquire(), release() and
// busy() never stop half-way when their thread is cancelled, deferred or
// asynchronously (see Thread::set_cancel). Not copyable.
class QUARN_EXPORT QUARN_CAPABILITY("mutex") Mutex {
 public:
  Mutex();
  ~Mutex();  // the lock must be free
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void set_debug(bool d);
  // Blocks until the lock is the caller's. Returns the caller's nesting
  // depth (1 on first acquisition), 0 when the underlying lock failed.
  // Re-entrant.
  int acquire() QUARN_ACQUIRE();
  // Returns the nesting depth left; 0 or less means the lock was handed back.
  // Only the holder may call it; that is not checked.
  int release() QUARN_RELEASE();
  // True when any thread holds the lock, the caller included. Never blocks.
  bool busy();

 protected:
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
  ~Semaphore();  // retries while a thread is still blocked on it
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
