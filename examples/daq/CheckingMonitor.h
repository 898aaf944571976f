// The demo's monitor: checks each copy of an event it gets, in its own
// thread. The acquisition never waits for it: when its queue is full, copies
// are not made, so event numbers may skip, but they never repeat or go
// backwards. Its counts may be read, and cleared, from any thread while it
// runs (the remote-control service shows them).
#pragma once

#include <quarn/Monitor.h>

#include <atomic>
#include <cstdint>

#include "Record.h"

namespace quarn_daq {

class CheckingMonitor : public Quarn::Monitor {
 public:
  explicit CheckingMonitor(int queue) : Monitor(queue) {}
  // user_run uses this class's members: stop the consumer while they exist.
  ~CheckingMonitor() override {
    if (is_running()) stop_monitor();
  }

  bool user_run(Quarn::Event* ev) override {
    uint32_t number = 0;
    const bool first = !_have_last;
    if (record_fault(ev->data(), ev->size(), &number) || (!first && number <= _last)) {
      ++_faults;
    } else {
      _skipped += number - (first ? 0 : uint64_t(_last) + 1);
      _last = number;
      _have_last = true;
      ++_seen;
    }
    return true;
  }

  // For a new series of events 0, 1, ...; while the consumer is stopped.
  void reset() {
    clear_counts();
    _last = 0;
    _have_last = false;
  }
  // What the console's reset-monitor asks: the counts start again from 0,
  // from any thread and while the consumer runs; the order check goes on
  // from the last event seen, so no skip is made up across the reset.
  void clear_counts() { _seen = _skipped = _faults = 0; }

  uint64_t seen() const { return _seen; }
  uint64_t skipped() const { return _skipped; }
  uint64_t faults() const { return _faults; }
  uint32_t last() const { return _last; }

 private:
  std::atomic<uint64_t> _seen{0}, _skipped{0}, _faults{0};
  std::atomic<uint32_t> _last{0};
  std::atomic<bool> _have_last{false};
};

}  // namespace quarn_daq
