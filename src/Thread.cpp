// Locks, atomic integers, worker threads, conditions and semaphores.
#include <quarn/Thread.h>

#include <errno.h>
#include <sched.h>
#include <sys/select.h>
#include <sys/time.h>
#include <time.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include <quarn/logger.h>

#include "detail/Locks.h"
#include "detail/RawReport.h"

namespace {

// Bookkeeping and output that must never stop half-way run with
// cancellation off.
using Quarn::detail::CancelWindow;
using Quarn::detail::MutexLock;
using Quarn::detail::NoCancel;
using Quarn::detail::PlainLock;
using Quarn::detail::PlainMutex;

// A cancellation unwinds the thread's frames from inside a system call, so
// the address sanitizer never sees them return and keeps their red zones
// poisoned; the thread's own clean-up after the unwind then reuses that
// stack and trips over them. Clearing the stack below the current frame
// tells it those frames are gone. Without the sanitizer this is a no-op.
#if defined(__SANITIZE_ADDRESS__)
void __attribute__((noinline)) forgetUnwoundFrames() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  char here;
  char* bottom = static_cast<char*>(low);
  if (bottom < &here) __asan_unpoison_memory_region(bottom, static_cast<size_t>(&here - bottom));
}
#else
inline void forgetUnwoundFrames() {}
#endif

// Two's-complement wrap-around without signed overflow.
inline int wrapAdd(int a, int b) {
  return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

namespace Quarn {

// ---- AtomicInt ---------------------------------------------------------------

AtomicInt::AtomicInt(int i) : _mtx(new PlainMutex), _mi(i) {}

AtomicInt::~AtomicInt() { delete _mtx; }

// Every update reads and stores under the lock, so no two interleave, and
// its relaxed read sees the last update (the lock orders them); the value is
// stored sequentially consistent for the lock-free loads.

void AtomicInt::store(const int& i) {
  PlainLock l(*_mtx);
  _mi.store(i);
}

int AtomicInt::operator=(const int& i) {
  store(i);
  return i;
}

int AtomicInt::fetch_add(int v) {
  PlainLock l(*_mtx);
  const int before = _mi.load(std::memory_order_relaxed);
  _mi.store(wrapAdd(before, v));
  return before;
}

int AtomicInt::fetch_sub(int v) {
  PlainLock l(*_mtx);
  const int before = _mi.load(std::memory_order_relaxed);
  _mi.store(static_cast<int>(static_cast<uint32_t>(before) - static_cast<uint32_t>(v)));
  return before;
}

int AtomicInt::operator++(int) { return fetch_add(1); }
int AtomicInt::operator--(int) { return fetch_sub(1); }
int AtomicInt::operator++() { return wrapAdd(fetch_add(1), 1); }
int AtomicInt::operator--() { return wrapAdd(fetch_sub(1), -1); }

int AtomicInt::operator|=(int x) {
  PlainLock l(*_mtx);
  _mi.store(_mi.load(std::memory_order_relaxed) | x);
  return x;
}

int AtomicInt::operator&=(int x) {
  PlainLock l(*_mtx);
  _mi.store(_mi.load(std::memory_order_relaxed) & x);
  return x;
}

// ---- Mutex -------------------------------------------------------------------

// glibc's thread handles are addresses of thread descriptors, never 0, so 0
// is free to mean "no thread".
static_assert(std::is_integral<pthread_t>::value, "pthread_t must be an integer handle");
constexpr pthread_t kNoThread = 0;

struct MutexPriv {
  // Read without the lock by threads comparing themselves with the holder.
  std::atomic<pthread_t> _owner{kNoThread};
  // The nesting depth. Written only by the holder (or by the thread that has
  // just taken the underlying lock), so the lock orders every write and a
  // relaxed load and store make an update; other threads may read it at any
  // time and see some whole value. No bus lock and no private lock.
  std::atomic<int> _count{0};
};

Mutex::Mutex() : debug(false), _priv(new MutexPriv) { pthread_mutex_init(&_mtx, nullptr); }

Mutex::~Mutex() {
  pthread_mutex_destroy(&_mtx);
  delete _priv;
}

void Mutex::set_debug(bool d) { debug = d; }

namespace {
unsigned long addr(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

// Set while the calling thread has (or is about to have) asynchronous
// cancellation: Thread::set_cancel raises it before it switches the type to
// asynchronous and lowers it only after it has switched back to deferred.
// Initial-exec, as the logger's kept buffer: one load, no call.
#if defined(__GNUC__)
__attribute__((tls_model("initial-exec")))
#endif
thread_local bool asyncCancel = false;

// Turns the calling thread's asynchronous cancellation into deferred, and
// returns the type to put back. Not the cancel state: glibc (2.36) acts on a
// cancellation signal that arrives after the state was disabled, as long as
// the type is asynchronous, so only the type keeps the signal off.
int deferCancel() {
  int old = PTHREAD_CANCEL_ASYNCHRONOUS;
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &old);
  return old;
}

// A trace line, which printf may write out: a cancellation point, so it runs
// with cancellation off, and the lock and its bookkeeping are never left
// half-way by it. Out of line, so that the lock's own functions build no
// object with a destructor (see Mutex::acquire).
__attribute__((noinline, format(printf, 1, 2))) void trace(const char* format, ...) {
  NoCancel nc;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}
}  // namespace

// Cancellation and the lock's bookkeeping. Under deferred cancellation (the
// framework's way of stopping a thread) a cancellation can act only at a
// cancellation point. pthread_mutex_lock, _trylock and _unlock are none, nor
// are the loads and stores of the bookkeeping, nor detail::rawReport (a raw
// system call); the trace lines are, and trace() holds cancellation off
// around each. So under deferred cancellation nothing here can stop half-way,
// and the common path toggles nothing.
// Asynchronous cancellation can act at any instruction: between taking the
// lock and recording the owner, or between handing back the count and the
// unlock, which would leave the lock held by a dead thread. A thread asks for
// it through Thread::set_cancel, which raises asyncCancel first, so such a
// thread runs the whole of acquire(), release() and busy() with deferred
// cancellation, which then has no point to act at; putting the type back
// acts on a cancellation that came meanwhile, with the lock's state whole.
// The flag is the calling thread's own, so reading it needs no ordering. The
// switches are plain calls rather than a guard object: these functions then
// carry no clean-up for an unwind to find, and an asynchronous unwind that
// starts outside the deferred section passes through them. A thread that
// switches to asynchronous cancellation behind the framework's back, with
// pthread_setcanceltype, gets none of this.

int Mutex::acquire() {
  const bool async = asyncCancel;
  const int old = async ? deferCancel() : PTHREAD_CANCEL_ASYNCHRONOUS;
  int n;
  const pthread_t self = pthread_self();
  if (_priv->_owner.load(std::memory_order_relaxed) == self) {
    n = wrapAdd(_priv->_count.load(std::memory_order_relaxed), 1);
    _priv->_count.store(n, std::memory_order_relaxed);
    if (debug) trace("Mutex::acquire (%lx) count: %d\n", addr(this), n);
  } else if (int rc = pthread_mutex_lock(&_mtx); rc != 0) {
    // The lock layer stands below logging (the logger's sink list is a
    // Mutex), so its one failure goes straight to standard error.
    detail::rawReport("Mutex::acquire should not return 0: ", rc);
    n = 0;
  } else {
    _priv->_owner.store(self, std::memory_order_relaxed);
    _priv->_count.store(1, std::memory_order_relaxed);
    if (debug) trace("Mutex::acquire (%lx)\n", addr(this));
    n = 1;
  }
  if (async) pthread_setcanceltype(old, nullptr);
  return n;
}

int Mutex::release() {
  const bool async = asyncCancel;
  const int old = async ? deferCancel() : PTHREAD_CANCEL_ASYNCHRONOUS;
  const int n = wrapAdd(_priv->_count.load(std::memory_order_relaxed), -1);
  _priv->_count.store(n, std::memory_order_relaxed);
  if (debug) trace("Mutex::release (%lx) count: %d\n", addr(this), n);
  if (n <= 0) {
    _priv->_owner.store(kNoThread, std::memory_order_relaxed);
    if (n != 0) _priv->_count.store(0, std::memory_order_relaxed);  // after unbalanced releases
    pthread_mutex_unlock(&_mtx);
  }
  if (async) pthread_setcanceltype(old, nullptr);
  return n;
}

// The try takes the raw lock, which release() then hands back: a pair the
// analysis cannot pair up, since only release() is annotated. With
// asynchronous cancellation the pair is one deferred section.
bool Mutex::busy() QUARN_NO_THREAD_SAFETY_ANALYSIS {
  const bool async = asyncCancel;
  const int old = async ? deferCancel() : PTHREAD_CANCEL_ASYNCHRONOUS;
  const bool held = pthread_mutex_trylock(&_mtx) != 0;
  if (!held) release();
  if (async) pthread_setcanceltype(old, nullptr);
  return held;
}

// ---- Thread ------------------------------------------------------------------

Thread::Thread() : _thread(0), _started(false), _stopped(false), _nice(-1) {}

// The joins below are cancellation points, and the owner may itself be a
// cancellable thread: they run with cancellation off, so a cancellation
// never leaves a thread cancelled but unreaped, and never unwinds out of the
// destructor (which would end the process).

Thread::~Thread() {
  // A thread whose run() returned by itself has finished its work but still
  // needs reaping; anything else is the owner's to stop.
  if (_thread != 0 && _stopped.load()) {
    if (pthread_equal(_thread, pthread_self())) {
      pthread_detach(_thread);
    } else {
      NoCancel nc;
      pthread_join(_thread, nullptr);
    }
  }
}

void Thread::start() {
  // Reap the previous run of a restarted object whose run() ended by itself.
  if (_thread != 0 && _stopped.load()) {
    NoCancel nc;
    pthread_join(_thread, nullptr);
  }
  _started = true;
  _stopped = false;
  pthread_t t;
  int rc = pthread_create(&t, nullptr, &Thread::_run, this);
  if (rc == 0) {
    _thread = t;
    return;
  }
  // No thread: say so, rather than report a run that never happens.
  _thread = 0;
  _started = false;
  _stopped = true;
  Quarn::ostream os;
  os << loglevel(Log::error) << "Thread::start - cannot create thread: " << std::strerror(rc) << std::endl;
}

void Thread::stop() {
  NoCancel nc;
  if (_thread != 0) {
    // run() may have returned by itself meanwhile; then only reap the thread.
    if (!_stopped.exchange(true)) pthread_cancel(_thread);
    pthread_join(_thread, nullptr);
  }
  _started = false;
  _stopped = true;
  _thread = 0;
}

void* Thread::_run(void* data) {
  Thread* self = static_cast<Thread*>(data);
  try {
    self->run();
  } catch (...) {  // a cancellation: tidy up, then let the unwind go on
    forgetUnwoundFrames();
    throw;
  }
  self->_stopped = true;
  self->_started = false;
  return nullptr;
}

void Thread::nice(int n) { _nice = n; }

void Thread::test_cancel() { pthread_testcancel(); }

void Thread::set_cancel(CancelType ct) {
  switch (ct) {
    case deferred:
      // The lock's flag goes down only once the type is deferred again.
      pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
      asyncCancel = false;
      CancelWindow::on();
      break;
    case asynchronous:
      // Up before the type changes: a cancellation pending may act at once.
      asyncCancel = true;
      pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
      CancelWindow::on();
      break;
    case disable:
      NoCancel::off();
      break;
  }
}

void Thread::exit(int val) {
  pthread_exit(reinterpret_cast<void*>(static_cast<intptr_t>(val)));
}

bool Thread::is_running() { return _started.load(); }
bool Thread::is_stopped() { return _stopped.load(); }

// ---- Condition ---------------------------------------------------------------

Condition::Condition() { pthread_cond_init(&_cond, nullptr); }

Condition::~Condition() { pthread_cond_destroy(&_cond); }

void Condition::exec() {}

namespace {
void traceWait(const char* text) {
  Quarn::ostream os;
  os << loglevel(Log::debug) << text << std::endl;
}

// While a thread sleeps in the condition variable the lock is not really
// held, so the bookkeeping says so; on wake-up the waiter is the holder
// again, as deep as before.
void markFree(MutexPriv* p) {
  p->_owner.store(kNoThread, std::memory_order_relaxed);
  p->_count.store(0, std::memory_order_relaxed);
}

void markHeld(MutexPriv* p, int depth) {
  p->_owner.store(pthread_self(), std::memory_order_relaxed);
  p->_count.store(depth, std::memory_order_relaxed);
}
}  // namespace

// The lock is one scope. A waiter cancelled while it has the lock (in the
// wait, which re-takes it before the unwind, or in condition()/exec())
// leaves through that scope, whose release() finds the bookkeeping free or
// held at depth 1 and hands the lock back, so the next waiter finds it free.
bool Condition::wait(int timeout) {
  if (debug) traceWait("Condition::wait - acquiring Mutex");
  bool result = false;
  {
    MutexLock hold(*this);
    const int depth = _priv->_count.load(std::memory_order_relaxed);
    if (debug) traceWait("Condition::wait - ...done ");
    const bool timed = timeout > 0;
    struct timespec deadline {};
    if (timed) {
      struct timeval now;
      gettimeofday(&now, nullptr);
      long usec = now.tv_usec + static_cast<long>(timeout % 1000000);
      deadline.tv_sec = now.tv_sec + timeout / 1000000 + usec / 1000000;
      deadline.tv_nsec = (usec % 1000000) * 1000;
    }
    // Without a time limit only the predicate ends the wait.
    while (!(result = condition())) {
      markFree(_priv);
      int rc = timed ? pthread_cond_timedwait(&_cond, &_mtx, &deadline) : pthread_cond_wait(&_cond, &_mtx);
      markHeld(_priv, depth);
      if (timed && rc != 0) break;
    }
    if (result) exec();
    if (debug) traceWait("Condition::wait - releasing mutex ");
  }
  if (debug) traceWait("Condition::wait - ...done ");
  return result;
}

void Condition::notify() { pthread_cond_signal(&_cond); }
void Condition::notify_all() { pthread_cond_broadcast(&_cond); }

// ---- Semaphore ---------------------------------------------------------------

// A negative start value would make sem_init fail and leave the semaphore
// unusable; it starts at 0 instead.
Semaphore::Semaphore(int ival) { sem_init(&_sem, 0, ival < 0 ? 0u : static_cast<unsigned int>(ival)); }

Semaphore::~Semaphore() {
  while (sem_destroy(&_sem) != 0 && errno == EBUSY) sched_yield();
}

namespace {
// One slice of a blocking wait, with cancellation off: 0 when the value was
// taken, else the error (ETIMEDOUT at the end of the slice). Kept out of
// line, so that the frame a cancellation later unwinds holds no stack
// objects of its own.
__attribute__((noinline)) int waitSlice(sem_t* sem) {
  NoCancel nc;
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_nsec += 100 * 1000 * 1000;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    ++deadline.tv_sec;
  }
  return sem_timedwait(sem, &deadline) == 0 ? 0 : errno;
}
}  // namespace

// A blocking wait sleeps in slices and offers a cancellation point between
// them, when nothing has been taken: a stop never lands inside the system's
// wait, where a sanitizer's bookkeeping of the call would be cut short by the
// unwind. A post still ends a slice at once.
int Semaphore::wait(bool block) {
  if (block) {
    for (;;) {
      const int err = waitSlice(&_sem);
      if (err == 0) return 0;
      if (err != ETIMEDOUT) return -1;  // a signal, as an unsliced wait reports it
      pthread_testcancel();
    }
  }
  if (sem_trywait(&_sem) == 0) return 0;
  return errno == EAGAIN ? 1 : -1;
}

void Semaphore::post() { sem_post(&_sem); }

int Semaphore::count() {
  int v = 0;
  sem_getvalue(&_sem, &v);
  return v;
}

// ---- wait --------------------------------------------------------------------

void wait(double secs) {
  int err = 0;
  if (std::isnan(secs)) {
    err = EINVAL;
  } else {
    // Keeps the conversion to time_t defined; select() rejects the negative
    // ones and nobody sleeps three years.
    const double cap = 100000000.0;
    double s = secs > cap ? cap : (secs < -cap ? -cap : secs);
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(std::floor(s));
    tv.tv_usec = static_cast<suseconds_t>(std::fmod(s, 1.0) * 1000000.0);
    if (select(0, nullptr, nullptr, nullptr, &tv) < 0) err = errno;
  }
  if (err == 0 || err == EINTR) return;
  Quarn::ostream os;
  os << loglevel(Log::error) << "Error in Quarn::wait: " << std::strerror(err) << std::endl;
}

}  // namespace Quarn

// ---- ThreadCancelState -------------------------------------------------------

// The public form of detail::NoCancel, whose state lives in the guard.
ThreadCancelState::ThreadCancelState(Quarn::Thread*) : _old(Quarn::detail::NoCancel::off()) {}

ThreadCancelState::~ThreadCancelState() { Quarn::detail::NoCancel::restore(_old); }
