// An asymmetric pair of memory barriers: a light one, a compiler barrier
// only, for the side that runs often, and a heavy one for the side that runs
// seldom. Between a store and a later load of another location, the pair
// orders as two full fences would: either the light side's load sees the
// heavy side's store, or the heavy side's load sees the light side's store.
// The heavy barrier makes every running thread of the process pass a full
// barrier (membarrier(2), private expedited). Where the kernel lacks it,
// available() is false and callers use sequentially consistent operations.
// Used by the acquisition loop's walk and by the monitor's hand-off.
#pragma once

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace Quarn {
namespace detail {

class AsymmetricBarrier {
 public:
  // Registers the process once; true when the heavy barrier works.
  static bool available() {
    static const bool ok = [] {
      const long cmds = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
      if (cmds < 0 || !(cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED)) return false;
      return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    }();
    return ok;
  }
  static void light() { std::atomic_signal_fence(std::memory_order_seq_cst); }
  // Not a cancellation point. Call only when available() is true. A child
  // of fork() may have lost the registration; it registers again. Should
  // the private barrier still be refused, the global one (slower, every
  // thread of the system) has the same effect.
  static void heavy() {
    if (syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) return;
    syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0);
    if (syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) return;
    syscall(__NR_membarrier, MEMBARRIER_CMD_GLOBAL, 0, 0);
  }
};

}  // namespace detail
}  // namespace Quarn
