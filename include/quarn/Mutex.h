// Locks: the re-entrant Mutex (a lock to clang's thread-safety analysis) and
// the lock-guarded AtomicInt, safe to share between threads. They stand
// below logging and threads: nothing here logs or starts a thread. Condition
// (Thread.h) derives from Mutex; nothing else is meant to.
#pragma once

#include <pthread.h>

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

}  // namespace Quarn
