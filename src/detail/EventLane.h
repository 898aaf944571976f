// The monitor's lane: a lock-free ring of slots between one pushing side
// (the producer of copies) and one popping side (the queue's takers, who move
// its entries into the monitor's deque). Only one thread at a time pushes:
// the monitor's push_copy is not re-entrant. The popping side's calls are
// made under the monitor's queue lock, which serialises its takers; calls
// marked "any thread" may come from either side.
//
// A slot keeps the event that last went through it, so that while copies
// stream neither side writes a line the other reads but the positions: the
// producer fills the event its slot keeps and leaves the slot as it is, and
// the consumer, done with it, leaves it there. An event that leaves the lane
// for good (taken by get_event, deleted by clean, or a large copy, which goes
// back through the spares) leaves its slot empty, and the producer puts
// another event there when it comes round.
//
// Positions: entries not moved yet are [claim, tail); [head, claim) are
// entries moved into the deque, and slots before head are the producer's
// again. The deque keeps the lane's entries in their order, so a taker
// tells one of them from the deque's other entries by comparing the entry
// with the slot at the cursor `at` (see take). The slots go back (head =
// claim) only once the deque holds none of them and no consumer is
// processing one. The producer reads claim, for the bound, and head, for a
// free slot, only when its own view of them says there is no room. A slot
// changes hands only through a position stored with release and read with
// acquire.
#pragma once

#include <quarn/Monitor.h>

#include "SpscRing.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace Quarn {
namespace detail {

class EventLane {
 public:
  enum Origin { other, kept, once };

  explicit EventLane(size_t minCapacity)
      : _cap(ringCapacity(minCapacity)), _batch(batchFor(_cap)), _slots(new uintptr_t[_cap]()) {}
  // Deletes what the slots hold: the events they keep, and entries nobody
  // took.
  ~EventLane() {
    for (size_t i = 0; i < _cap; ++i)
      if (_slots[i]) delete toEvent(_slots[i]);
  }
  EventLane(const EventLane&) = delete;
  EventLane& operator=(const EventLane&) = delete;

  // ---- pushing side ----
  // Entries not taken yet as the producer last saw them: never fewer than
  // there are.
  size_t pushedCount() const { return _pushed - _claimSeen; }
  // Brings pushedCount() up to date with the popping side.
  void refresh() { _claimSeen = _claim.load(std::memory_order_acquire); }
  // No slot is the producer's: entries and those in the deque fill them.
  bool full() {
    if (_pushed - _headSeen < _cap) return false;
    _headSeen = _head.load(std::memory_order_acquire);
    return _pushed - _headSeen == _cap;
  }
  // The event the next slot keeps, or null; the slot is the producer's.
  Event* keptEvent() const { return toEvent(_slots[_pushed & (_cap - 1)]); }
  // Queues ev in the next slot (not full()). keep: ev is the slot's from now
  // on (the event keptEvent() gave, or one for the empty slot); otherwise ev
  // goes to whoever takes it, and whatever the slot kept was taken out before.
  // The exact position moves with every entry; the one the consumer looks at
  // while it streams moves once per batch (or at publish()).
  void push(Event* ev, bool keep, std::memory_order order) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(ev) | (keep ? 0 : kOnce);
    uintptr_t& slot = _slots[_pushed & (_cap - 1)];
    if (slot != v) slot = v;
    _exact.store(++_pushed, order);
    if (_pushed - _published >= _batch) publish();
  }
  // Asks for the bytes of the event a slot further on keeps, for writing:
  // the consumer read them when it last had that event, and the copy into
  // them would otherwise wait at each copy for the line to come back. Only
  // slots that are the producer's are looked at.
  void prepareAhead() const {
    const size_t at = _pushed + kAhead;
    if (at - _headSeen >= _cap) return;
    const uintptr_t v = _slots[at & (_cap - 1)];
    if (!v || (v & kOnce)) return;
    if (const char* d = toEvent(v)->data()) prefetchForWrite(d);
  }
  // Shows every entry pushed so far to the consumer's looks.
  void publish() {
    if (_published == _pushed) return;
    _published = _pushed;
    _tail.store(_pushed, std::memory_order_release);
  }

  // ---- popping side: under the queue lock ----
  // Moves the entries there are behind those of q; the number moved. One
  // look at the pushed position serves all of them: exact, every entry
  // pushed; otherwise those published, which leaves the producer's line
  // where it is while copies stream.
  size_t drainTo(std::deque<Event*>& q, bool exact = true) {
    const size_t c = _claim.load(std::memory_order_relaxed);
    const size_t t = (exact ? _exact : _tail).load(std::memory_order_acquire);
    // An exact drain may have claimed beyond what is published.
    if (static_cast<std::ptrdiff_t>(t - c) <= 0) return 0;
    for (size_t i = c; i != t; ++i) q.push_back(toEvent(_slots[i & (_cap - 1)]));
    _tailSeen.store(t, std::memory_order_relaxed);
    _claim.store(t, std::memory_order_relaxed);
    return t - c;
  }
  // Where ev, just taken from the deque's front, comes from. A lane entry the
  // lane keeps stays in its slot (forTaker: it becomes the taker's, and the
  // slot empties); one that goes once is the taker's, and its slot empties.
  Origin take(Event* ev, bool forTaker) {
    uintptr_t* slot = next();
    if (!slot || toEvent(*slot) != ev) return other;
    const Origin o = (*slot & kOnce) || forTaker ? once : kept;
    if (o == once) *slot = 0;
    ++_at;
    return o;
  }
  // Whether ev, an entry clean() is deleting, is kept by the lane; an entry
  // that goes once leaves its slot. Called for the deque's entries in order.
  bool keeps(Event* ev) { return take(ev, false) == kept; }
  // The deque holds none of the lane's entries and nobody processes one:
  // their slots are the producer's again.
  void release() {
    const size_t c = _claim.load(std::memory_order_relaxed);
    _at = c;
    if (_head.load(std::memory_order_relaxed) != c) _head.store(c, std::memory_order_release);
  }

  // ---- any thread ----
  // Entries not yet moved; exact under the queue lock, an estimate elsewhere.
  size_t count() const { return _exact.load(std::memory_order_acquire) - _claim.load(std::memory_order_acquire); }
  // In the consumer: true while entries it has seen are still there, without
  // reading the producer's line.
  bool knownNonEmpty() const {
    return _tailSeen.load(std::memory_order_relaxed) != _claim.load(std::memory_order_relaxed);
  }
  // True when the popping side's last look left entries behind; else the
  // published position is read (exact: the exact one, sequentially
  // consistent: with a push stored seq_cst this pairs a "going to sleep" flag
  // stored before the call with the producer's read of that flag after its
  // push).
  bool nonEmpty(bool exact) const {
    const size_t c = _claim.load(std::memory_order_relaxed);
    if (_tailSeen.load(std::memory_order_relaxed) != c) return true;
    if (exact) return _exact.load(std::memory_order_seq_cst) != c;
    return static_cast<std::ptrdiff_t>(_tail.load(std::memory_order_acquire) - c) > 0;
  }

 private:
  static constexpr uintptr_t kOnce = 1;  // events are aligned: the low bit is free
  // How far ahead prepareAhead looks: a line's way back from another core
  // takes as long as dozens of copies.
  static constexpr size_t kAhead = 48;
  static void prefetchForWrite(const char* p) {
#if defined(__x86_64__) || defined(__i386__)
    // PREFETCHW: a NOP on the processors that lack it.
    asm volatile("prefetchw %0" : : "m"(*p));
#else
    __builtin_prefetch(p, 1, 3);
#endif
  }
  // Entries per published batch: a line move per batch instead of per
  // entry, in batches small against the ring.
  static size_t batchFor(size_t cap) { return cap >= 256 ? 32 : cap / 8 > 0 ? cap / 8 : 1; }
  static Event* toEvent(uintptr_t v) { return reinterpret_cast<Event*>(v & ~kOnce); }
  // The slot of the oldest lane entry still in the deque, if any: entries
  // taken by get_event or deleted by clean left their slots empty.
  uintptr_t* next() {
    const size_t c = _claim.load(std::memory_order_relaxed);
    for (; _at != c; ++_at) {
      uintptr_t& slot = _slots[_at & (_cap - 1)];
      if (slot) return &slot;
    }
    return nullptr;
  }

  const size_t _cap;
  const size_t _batch;
  const std::unique_ptr<uintptr_t[]> _slots;
  // The published position, on a line of its own: the popping side reads it
  // on every look, and it changes once per batch.
  alignas(64) std::atomic<size_t> _tail{0};
  // The producer's own copy of the pushed position with its other fields,
  // and the exact position, which it stores with every entry and the
  // popping side reads only when the published one shows nothing more
  // (before its consumer sleeps) or outside the stream of copies.
  alignas(64) size_t _pushed = 0;
  size_t _published = 0;
  size_t _headSeen = 0;
  size_t _claimSeen = 0;
  std::atomic<size_t> _exact{0};
  alignas(64) std::atomic<size_t> _head{0};
  std::atomic<size_t> _claim{0};     // stored under the queue lock
  std::atomic<size_t> _tailSeen{0};  // likewise
  size_t _at = 0;                    // likewise
};

}  // namespace detail
}  // namespace Quarn
