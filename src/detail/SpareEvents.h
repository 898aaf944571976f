// The monitor's spare events: events the consumer has finished with, kept
// for the producer's next copies, so that copies are made into events rather
// than allocations. One producing thread at a time takes and keeps spares
// (the thread of push_copy); one consumer thread at a time hands finished
// events back (the consumer loop, or its owner once it has been joined).
// The two sides meet in a lock-free ring (SpscRing) and nowhere else.
//
// The producer keeps a stack of its own, newest on top: the events it wrote
// last are the ones still in its cache, so it reuses those. It looks at the
// ring only once its stack is empty, and then takes all there is at once,
// up to about kSpareBytes of events of the size it copies (kMinSpares at
// least): each look pulls the consumer's lines over, and one look serves
// many copies. The consumer hands its finished events over in batches of
// kDone, or at once when asked (it has taken all it knew of, or the events
// are large); whatever does not fit, on either side, is freed.
#pragma once

#include <quarn/Monitor.h>

#include "SpscRing.h"

#include <algorithm>
#include <cstddef>

namespace Quarn {
namespace detail {

class SpareEvents {
 public:
  // The most spares either side keeps, the fewest the producer takes from
  // the ring at once, and the bytes of spares it aims to hold.
  static constexpr size_t kSpares = 1024;
  static constexpr size_t kMinSpares = 16;
  static constexpr size_t kSpareBytes = size_t(1) << 20;
  // Finished events the consumer hands back in one step.
  static constexpr size_t kDone = 64;

  SpareEvents() : _ring(kSpares) {}
  // Frees every event held on either side; both sides must be quiet.
  ~SpareEvents() {
    for (size_t i = 0; i < _nstack; ++i) delete _stack[i];
    Event* rest[kSpares];
    while (size_t n = _ring.popBatch(rest, kSpares))
      for (size_t i = 0; i < n; ++i) delete rest[i];
    dropFinished();
  }
  SpareEvents(const SpareEvents&) = delete;
  SpareEvents& operator=(const SpareEvents&) = delete;

  // ---- producer side ----
  // An event for a copy of size bytes, or null when none is spare; the
  // event is the caller's.
  Event* take(int size) {
    if (_nstack) return _stack[--_nstack];
    const size_t keep =
        std::max(kMinSpares, std::min(kSpares, kSpareBytes / std::max<size_t>(64, static_cast<size_t>(size))));
    _nstack = _ring.popBatch(_stack, keep);
    return _nstack ? _stack[--_nstack] : nullptr;
  }
  // Keeps ev (owned from now on) for a later copy, or frees it when the
  // stack is full.
  void keep(Event* ev) {
    if (_nstack < kSpares) {
      _stack[_nstack++] = ev;
    } else {
      delete ev;
    }
  }

  // ---- consumer side ----
  // The consumer is done with ev (owned from now on; null: nothing new).
  // The batch goes to the producer once it is full, or at once when now.
  void finished(Event* ev, bool now) {
    if (ev) _done[_ndone++] = ev;
    if (_ndone < kDone && !now) return;
    for (size_t i = 0; i < _ndone; ++i)
      if (!_ring.push(_done[i])) delete _done[i];
    _ndone = 0;
  }
  // Frees the batch not yet handed over: for the consumer's owner, once the
  // consumer is gone (a cancellation may have cut it short with a batch).
  void dropFinished() {
    for (size_t i = 0; i < _ndone; ++i) delete _done[i];
    _ndone = 0;
  }

 private:
  // Pushed by the consumer, popped by the producer.
  SpscRing<Event*> _ring;
  // Producer only.
  Event* _stack[kSpares] = {};
  size_t _nstack = 0;
  // Consumer only, on a line of its own.
  alignas(64) Event* _done[kDone] = {};
  size_t _ndone = 0;
};

}  // namespace detail
}  // namespace Quarn
