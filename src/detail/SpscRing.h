// A bounded ring of trivially copyable values between one pushing side and
// one popping side, with no lock: each side owns one position and keeps a
// cached copy of the other's, so a side reads the other's cache line only
// when its copy says the ring is full (or empty). "One side" means one thread
// at a time: callers serialise each side with a lock or a flag of their own.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace Quarn {
namespace detail {

// A ring's capacity: minCapacity rounded up to a power of two, at least 2,
// so that positions map to slots with a mask.
inline size_t ringCapacity(size_t minCapacity) {
  size_t c = 2;
  while (c < minCapacity) c <<= 1;
  return c;
}

template <class T>
class alignas(64) SpscRing {
 public:
  explicit SpscRing(size_t minCapacity) : _cap(ringCapacity(minCapacity)), _slots(new T[_cap]) {}
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  // ---- pushing side ----
  // False when the ring is full.
  bool push(T v) {
    const size_t t = _tail.load(std::memory_order_relaxed);
    if (t - _headSeen == _cap) {
      _headSeen = _head.load(std::memory_order_acquire);
      if (t - _headSeen == _cap) return false;
    }
    _slots[t & (_cap - 1)] = v;
    _tail.store(t + 1, std::memory_order_release);
    return true;
  }

  // ---- popping side ----
  // Up to max entries at once, oldest first, into out; the number taken.
  // The popping position moves once for all of them, so the pushing side
  // sees one change of that line per batch rather than one per entry.
  size_t popBatch(T* out, size_t max) {
    const size_t h = _head.load(std::memory_order_relaxed);
    if (h == _tailSeen) _tailSeen = _tail.load(std::memory_order_acquire);
    const size_t n = _tailSeen - h < max ? _tailSeen - h : max;
    for (size_t i = 0; i < n; ++i) out[i] = _slots[(h + i) & (_cap - 1)];
    if (n) _head.store(h + n, std::memory_order_release);
    return n;
  }

 private:
  // A line read by both sides and written by neither, then one line per
  // side: what a side writes stays in its own core until the other asks.
  const size_t _cap;
  const std::unique_ptr<T[]> _slots;
  alignas(64) std::atomic<size_t> _tail{0};
  size_t _headSeen = 0;
  alignas(64) std::atomic<size_t> _head{0};
  size_t _tailSeen = 0;
};

}  // namespace detail
}  // namespace Quarn
