// Locks: the re-entrant Mutex and the lock-guarded AtomicInt. Below logging:
// the one failure is reported by detail::rawReport, never by the logger.
#include <quarn/Mutex.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "detail/Locks.h"
#include "detail/MutexPriv.h"
#include "detail/RawReport.h"

namespace Quarn {

using detail::NoCancel;
using detail::PlainLock;
using detail::PlainMutex;

namespace {
// Two's-complement wrap-around without signed overflow.
inline int wrapAdd(int a, int b) { return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
}  // namespace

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

void detail::setAsyncCancel(bool on) { asyncCancel = on; }

}  // namespace Quarn
