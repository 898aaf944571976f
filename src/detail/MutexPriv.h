// The re-entrant Mutex's bookkeeping, shared by the lock unit (Mutex.cpp)
// and Condition (Thread.cpp), the one class that waits on the raw lock; and
// the switch of the calling thread's asynchronous-cancellation flag, which
// Thread::set_cancel turns for the lock's sake. Internal to the library.
#pragma once

#include <pthread.h>

#include <atomic>
#include <type_traits>

namespace Quarn {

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

  // While a thread sleeps in a condition variable the lock is not really
  // held, so the bookkeeping says so; on wake-up the waiter is the holder
  // again, as deep as before.
  void markFree() {
    _owner.store(kNoThread, std::memory_order_relaxed);
    _count.store(0, std::memory_order_relaxed);
  }
  void markHeld(int depth) {
    _owner.store(pthread_self(), std::memory_order_relaxed);
    _count.store(depth, std::memory_order_relaxed);
  }
};

namespace detail {
// Raised by Thread::set_cancel before the calling thread's cancel type turns
// asynchronous, lowered once it is deferred again: while it is up, the
// thread's Mutex operations run as sections of deferred cancellation.
// Acts on the calling thread only.
void setAsyncCancel(bool on);
}  // namespace detail

}  // namespace Quarn
