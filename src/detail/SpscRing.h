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
  // The capacity is minCapacity rounded up to a power of two (at least 2).
  explicit SpscRing(size_t minCapacity) : _cap(ringCapacity(minCapacity)), _slots(new T[_cap]) {}
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  size_t capacity() const { return _cap; }

  // ---- pushing side ----
  // False when the ring is full. `publish` orders the new entry for the
  // popping side; a caller that then reads a flag the popping side sets
  // before it looks at the ring (see nonEmpty) passes seq_cst.
  bool push(T v, std::memory_order publish = std::memory_order_release) {
    const size_t t = _tail.load(std::memory_order_relaxed);
    if (t - _headSeen == _cap) {
      _headSeen = _head.load(std::memory_order_acquire);
      if (t - _headSeen == _cap) return false;
    }
    // The popping side read the line of this slot on the last lap: asking
    // for it a few lines ahead keeps that transfer out of the stores' way.
    if ((t & (kPerLine - 1)) == 0) __builtin_prefetch(&_slots[(t + kAhead) & (_cap - 1)], 1);
    _slots[t & (_cap - 1)] = v;
    _tail.store(t + 1, publish);
    return true;
  }
  // Entries as the pushing side last saw them: never fewer than there are.
  size_t pushedCount() const { return _tail.load(std::memory_order_relaxed) - _headSeen; }
  // Brings pushedCount() up to date with the popping side.
  void refresh() { _headSeen = _head.load(std::memory_order_acquire); }

  // ---- popping side ----
  bool pop(T& v) {
    const size_t h = _head.load(std::memory_order_relaxed);
    if (h == _tailSeen.load(std::memory_order_relaxed)) {
      _tailSeen.store(_tail.load(std::memory_order_acquire), std::memory_order_relaxed);
      if (h == _tailSeen.load(std::memory_order_relaxed)) return false;
    }
    v = _slots[h & (_cap - 1)];
    _head.store(h + 1, std::memory_order_release);
    return true;
  }
  // Up to max entries at once, oldest first, into out; the number taken.
  // The popping position moves once for all of them, so the pushing side
  // sees one change of that line per batch rather than one per entry.
  size_t popBatch(T* out, size_t max) {
    const size_t h = _head.load(std::memory_order_relaxed);
    size_t t = _tailSeen.load(std::memory_order_relaxed);
    if (h == t) {
      t = _tail.load(std::memory_order_acquire);
      _tailSeen.store(t, std::memory_order_relaxed);
    }
    const size_t n = t - h < max ? t - h : max;
    // The other side wrote these lines: ask for all of them before reading
    // any, so that their transfers overlap instead of following each other.
    for (size_t i = 0; i < n; i += kPerLine) __builtin_prefetch(&_slots[(h + i) & (_cap - 1)]);
    for (size_t i = 0; i < n; ++i) out[i] = _slots[(h + i) & (_cap - 1)];
    if (n) _head.store(h + n, std::memory_order_release);
    return n;
  }
  // True while entries the popping side has seen are still there; never
  // reads the pushing side's line.
  bool knownNonEmpty() const {
    return _tailSeen.load(std::memory_order_relaxed) != _head.load(std::memory_order_relaxed);
  }
  // Exact on the popping side; an estimate anywhere else.
  size_t count() const {
    const size_t h = _head.load(std::memory_order_acquire);
    return _tail.load(std::memory_order_acquire) - h;
  }

  // ---- any thread ----
  // True when the popping side's last look left entries behind; else the
  // pushed position is read, sequentially consistent: with a push published
  // seq_cst this pairs a "going to sleep" flag stored before the call with
  // the pusher's read of that flag after its push. A look from the popping
  // side's thread thus touches the pusher's line only once the entries it
  // knew of are gone; from elsewhere, an entry taken meanwhile may still be
  // reported.
  bool nonEmpty() const {
    const size_t h = _head.load(std::memory_order_relaxed);
    if (_tailSeen.load(std::memory_order_relaxed) != h) return true;
    return _tail.load(std::memory_order_seq_cst) != h;
  }

 private:
  static constexpr size_t kPerLine = 64 / sizeof(T) ? 64 / sizeof(T) : 1;
  static constexpr size_t kAhead = 4 * kPerLine;
  // A line read by both sides and written by neither, then one line per
  // side: what a side writes stays in its own core until the other asks.
  const size_t _cap;
  const std::unique_ptr<T[]> _slots;
  alignas(64) std::atomic<size_t> _tail{0};
  size_t _headSeen = 0;
  alignas(64) std::atomic<size_t> _head{0};
  std::atomic<size_t> _tailSeen{0};  // read by nonEmpty from any thread
};

}  // namespace detail
}  // namespace Quarn
