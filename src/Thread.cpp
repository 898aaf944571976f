// Worker threads, conditions, semaphores and the sleep function; the locks
// they stand on are Mutex.cpp's.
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
#include <cstdint>
#include <cstring>

#include <quarn/logger.h>

#include "detail/Locks.h"
#include "detail/MutexPriv.h"

namespace {

// Bookkeeping and output that must never stop half-way run with
// cancellation off.
using Quarn::detail::CancelWindow;
using Quarn::detail::MutexLock;
using Quarn::detail::NoCancel;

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

}  // namespace

namespace Quarn {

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
      detail::setAsyncCancel(false);
      CancelWindow::on();
      break;
    case asynchronous:
      // Up before the type changes: a cancellation pending may act at once.
      detail::setAsyncCancel(true);
      pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
      CancelWindow::on();
      break;
    case disable: NoCancel::off(); break;
  }
}

void Thread::exit(int val) { pthread_exit(reinterpret_cast<void*>(static_cast<intptr_t>(val))); }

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
      _priv->markFree();
      int rc = timed ? pthread_cond_timedwait(&_cond, &_mtx, &deadline) : pthread_cond_wait(&_cond, &_mtx);
      _priv->markHeld(depth);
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
