// The library's locking vocabulary: one scope guard per kind of lock, and
// one that holds cancellation off. Every guard is annotated, so clang's
// -Wthread-safety checks what each lock guards.
//
// Layering: this file, Quarn::Mutex and AtomicInt stand below logging. They
// report their own failures through detail::rawReport (write(2) on standard
// error), never through the logger, whose sink list is itself a Mutex.
//
//   MutexLock  - the re-entrant Quarn::Mutex (and so a Condition's lock)
//   PlainLock  - a PlainMutex: non-re-entrant, for short private sections
//   PlainCondition - a condition variable waited on with a PlainMutex held
//   NoCancel   - cancellation of the calling thread off for the scope
//   CancelWindow - its inverse: cancellation on for the scope, inside a
//                stretch that runs with it off
//
// Taking or releasing either lock is not a cancellation point; a section
// that holds one across a cancellation point is left by the unwind, whose
// destructors hand the lock back. Sections that must not stop half-way
// (log flushes, rotations, bookkeeping) add a NoCancel ahead of the lock.
// NoCancel and CancelWindow are the library's only switches of the cancel
// state; the public form of the first is ThreadCancelState.
#pragma once

#include <pthread.h>

#include <quarn/Mutex.h>
#include <quarn/ThreadSafety.h>

namespace Quarn {
namespace detail {

// A plain POSIX mutex with default attributes. Statically initialised and
// trivially destroyed, so a lock at namespace scope works from the first
// static constructor to the last static destructor.
class QUARN_CAPABILITY("mutex") PlainMutex {
 public:
  constexpr PlainMutex() noexcept = default;
  PlainMutex(const PlainMutex&) = delete;
  PlainMutex& operator=(const PlainMutex&) = delete;

  // The primitive itself: the analysis cannot see into pthread calls.
  void lock() QUARN_ACQUIRE() QUARN_NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_lock(&_m); }
  void unlock() QUARN_RELEASE() QUARN_NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_unlock(&_m); }

 private:
  friend class PlainCondition;
  pthread_mutex_t _m = PTHREAD_MUTEX_INITIALIZER;
};

// Holds a PlainMutex for one scope.
class QUARN_SCOPED_CAPABILITY PlainLock {
 public:
  explicit PlainLock(PlainMutex& m) QUARN_ACQUIRE(m) : _m(m) { _m.lock(); }
  ~PlainLock() QUARN_RELEASE() { _m.unlock(); }
  PlainLock(const PlainLock&) = delete;
  PlainLock& operator=(const PlainLock&) = delete;

 private:
  PlainMutex& _m;
};

// A condition variable for state guarded by a PlainMutex; every wait on one
// condition names the same mutex. Statically initialised and trivially
// destroyed, as PlainMutex. wait() is a cancellation point, as
// pthread_cond_wait is: a caller whose bookkeeping must not stop half-way
// holds a NoCancel around it. Waiters loop on their predicate, so a spurious
// wake-up is harmless.
class PlainCondition {
 public:
  constexpr PlainCondition() noexcept = default;
  PlainCondition(const PlainCondition&) = delete;
  PlainCondition& operator=(const PlainCondition&) = delete;

  // Blocks until notified; m is held on entry and again on return.
  void wait(PlainMutex& m) QUARN_REQUIRES(m) QUARN_NO_THREAD_SAFETY_ANALYSIS { pthread_cond_wait(&_c, &m._m); }
  // Call with the waiters' mutex held, after changing their state.
  void notify_all() { pthread_cond_broadcast(&_c); }

 private:
  pthread_cond_t _c = PTHREAD_COND_INITIALIZER;
};

// Holds a Quarn::Mutex (or a Condition's own lock) for one scope. Re-entrant
// as the Mutex is, but the analysis treats every lock as plain: a scope
// never takes a lock that its function is declared to need.
class QUARN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) QUARN_ACQUIRE(m) : _m(m) { _m.acquire(); }
  ~MutexLock() QUARN_RELEASE() { _m.release(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& _m;
};

// Cancellation of the calling thread is off from construction to
// destruction; the destructor puts back the state it found, so guards nest.
class NoCancel {
 public:
  NoCancel() noexcept : _old(off()) {}
  ~NoCancel() { restore(_old); }
  NoCancel(const NoCancel&) = delete;
  NoCancel& operator=(const NoCancel&) = delete;

  // The two halves, for a guard whose state lives elsewhere (the public
  // ThreadCancelState) and for a thread that stays uncancellable for good:
  // off() returns the state that restore() puts back.
  static int off() noexcept {
    int old = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    return old;
  }
  static void restore(int old) noexcept { pthread_setcancelstate(old, nullptr); }

 private:
  const int _old;
};

// The inverse of NoCancel: a cancellation of the calling thread may take
// effect inside the scope (at its cancellation points, and at once when one
// is pending and the type is asynchronous); the destructor puts back the
// state it found. When `open` is false it does nothing, so a caller decides
// at run time whether to pay for the two switches.
class CancelWindow {
 public:
  explicit CancelWindow(bool open) noexcept : _open(open), _old(open ? on() : PTHREAD_CANCEL_DISABLE) {}
  ~CancelWindow() {
    if (_open) NoCancel::restore(_old);
  }
  CancelWindow(const CancelWindow&) = delete;
  CancelWindow& operator=(const CancelWindow&) = delete;

  // Cancellation on for the calling thread; returns the state found.
  static int on() noexcept {
    int old = PTHREAD_CANCEL_DISABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
    return old;
  }

 private:
  const bool _open;
  const int _old;
};

}  // namespace detail
}  // namespace Quarn
