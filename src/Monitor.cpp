#include <quarn/Monitor.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>

#include <quarn/logger.h>

#include "detail/Barrier.h"
#include "detail/Locks.h"
#include "detail/SpscRing.h"

namespace Quarn {

// ---- Event ------------------------------------------------------------------

std::allocator<Event> Event::event_allocator;
std::allocator<char> Event::data_allocator;

Event::Event(int size, const char* data) : _size(size), _data(nullptr), _cap(0) {
  if (data && size > 0) {
    _data = data_allocator.allocate(static_cast<size_t>(size));
    _cap = size;
    std::memcpy(_data, data, static_cast<size_t>(size));
  }
}

Event::Event(const Event& e) : _size(0), _data(nullptr), _cap(0) { cpy(e); }

Event& Event::operator=(const Event& e) {
  if (this != &e) cpy(e);
  return *this;
}

Event::~Event() { free_data(); }

void Event::cpy(const Event& e) {
  free_data();
  _size = e._size;
  if (e._data && e._size > 0) {
    _data = data_allocator.allocate(static_cast<size_t>(e._size));
    _cap = e._size;
    std::memcpy(_data, e._data, static_cast<size_t>(e._size));
  }
}

void Event::free_data() {
  if (_data) data_allocator.deallocate(_data, static_cast<size_t>(_cap));
  _data = nullptr;
  _cap = 0;
}

void Event::fill(int size, const char* data) {
  _size = size;
  if (!data || size <= 0) {
    free_data();  // such an event shows no bytes
    return;
  }
  if (_cap < size) {
    free_data();
    _data = data_allocator.allocate(static_cast<size_t>(size));
    _cap = size;
  }
  std::memcpy(_data, data, static_cast<size_t>(size));
}

void* Event::operator new(size_t) {
  // One Event at a time: the class is not meant as a base, so the size asked
  // for is always that of an Event.
  return event_allocator.allocate(1);
}

void Event::operator delete(void* p) {
  if (p) event_allocator.deallocate(static_cast<Event*>(p), 1);
}

// ---- Monitor ----------------------------------------------------------------

// Fixed bit patterns that no allocation returns; never dereferenced.
Event* const Monitor::MonitorDie = reinterpret_cast<Event*>(static_cast<uintptr_t>(0xd1e00d1eu));
Event* const Monitor::MonitorTimeOut = reinterpret_cast<Event*>(static_cast<uintptr_t>(0xd1e00aaau));

namespace {
bool isRealEvent(Event* ev) {
  return ev && ev != Monitor::MonitorDie && ev != Monitor::MonitorTimeOut;
}

// The lane in front of the queue holds as many entries as the bound allows,
// within limits: a bound beyond the lane sends the overflow to the queue.
size_t laneFor(unsigned long bound) {
  const unsigned long want = bound >= 4096 ? 4096 : bound + 1;
  return want < 16 ? 16 : static_cast<size_t>(want);
}

// Events the consumer has finished with, kept for the next copies. Few: with
// a consumer that keeps up, two or three circulate; more would only spread
// the copies over memory that has left the cache.
constexpr size_t kSpares = 16;

// Refused copies between two looks at the position of a consumer that is
// behind (see push_copy).
constexpr unsigned kFullLooks = 32;

// How long a consumer that has just had an event waits for the next one
// before it goes to sleep: longer than the gap between events of a busy
// loop, short against any time-out.
constexpr auto kSpin = std::chrono::microseconds(50);

// From this size on, an event's copy costs far more than a cache line going
// from core to core: the consumer then looks for entries more often and
// returns finished events at once.
constexpr int kLargeEvent = 4096;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace

using detail::MutexLock;
using detail::NoCancel;
using detail::PlainLock;

// Two ways into the queue. push_event and the markers take the queue lock and
// change the deque (the Monitor's base). push_copy, the acquisition loop's
// way, puts its copies into `lane`, a lock-free ring that the queue lock's
// holders empty from the front: the deque always holds the older entries, so
// the consumer takes from it first, and whoever appends to the deque moves
// the lane's entries over first. Entries in either count against the bound.
//
// The consumer is woken only when it said it goes to sleep: `sleepy` is
// stored before its last look at the queue, a producer stores its entry
// before it reads `sleepy`, with a barrier between store and load on both
// sides, so at least one of the two sees the other; a producer that sees the
// flag wakes it under the condition's lock, which the consumer holds from
// its look until it sleeps. The loop's copies pay only a compiler barrier
// for this: the consumer, which goes to sleep seldom, pays for a barrier on
// every thread of the process instead (AsymmetricBarrier). Without that
// kernel service both sides use sequentially consistent operations.
//
// Taking and releasing the queue lock is not a cancellation point, and the
// lock-free paths have none, so no cancelled thread leaves anything half done.
struct MonitorPriv {
  explicit MonitorPriv(unsigned long bound)
      : asymmetric(detail::AsymmetricBarrier::available()),
        bound(bound),
        lane(laneFor(bound)),
        spares(kSpares) {}

  const bool asymmetric;  // the lane's copies pay a compiler barrier only

  detail::PlainMutex mtx;  // the deque, mxsize, user_timeout; the lane's popping side

  // Read by the producer on every copy, written rarely.
  alignas(64) std::atomic<unsigned long> bound;  // mxsize
  std::atomic<size_t> queuedInDeque{0};           // the deque's size, stored under mtx
  std::atomic<int> timeout{-1};                   // user_timeout
  std::atomic<bool> sleepy{false};
  std::atomic<unsigned> outsideTakes{0};  // entries taken outside the consumer loop

  // The producer of push_copy (one thread at a time) owns the lane's pushing
  // side and the spares' popping side.
  detail::SpscRing<Event*> lane;
  unsigned fullSkips = 0;    // refused copies left before the next look
  unsigned outsideSeen = 0;  // outsideTakes at the last look
  // Pushed by the consumer thread only, popped by the producer.
  detail::SpscRing<Event*> spares;
  // The producer's own stack of spares, newest on top: the events it wrote
  // last are the ones still in its cache, so it reuses those, and the
  // oldest ones go when there are too many.
  Event* stack[kSpares] = {};
  size_t nstack = 0;

  Event* spare() {
    Event* ev;
    while (spares.pop(ev)) {
      if (nstack == kSpares) {
        delete stack[0];
        std::memmove(stack, stack + 1, (kSpares - 1) * sizeof stack[0]);
        --nstack;
      }
      stack[nstack++] = ev;
    }
    return nstack ? stack[--nstack] : nullptr;
  }

  // Set while the consumer is getting events back to back; it then spins a
  // little before it sleeps.
  alignas(64) std::atomic<bool> streak{false};
  // Set while the events are large (see spin and recycle_current).
  std::atomic<bool> large{false};
  // The event the consumer is processing. Written by the consumer only; read
  // by its owner once the consumer has been joined, to free an event whose
  // processing a cancellation cut short.
  Event* current = nullptr;
  // Events the consumer has finished with, handed to `spares` together so
  // that the producer fetches them with one look at the consumer's lines.
  // Consumer only, and freed by the owner after a join, as `current`.
  Event* done[kSpares] = {};
  size_t ndone = 0;

  bool entries() const {
    return queuedInDeque.load(std::memory_order_seq_cst) != 0 || lane.nonEmpty();
  }
};

Monitor::Monitor(int sz)
    : mxsize(sz < 0 ? ULONG_MAX : static_cast<unsigned long>(sz)),
      user_timeout(-1),
      _privm(new MonitorPriv(mxsize)) {}

Monitor::~Monitor() {
  // The consumer must not outlive the queue it reads.
  if (is_running()) {
    put_front(MonitorDie);
    Thread::stop();
  }
  drop_current();
  clean();
  while (Event* ev = _privm->spare()) delete ev;
  delete _privm;
}

void Monitor::wake() {
  // Taking the condition's lock orders this wake-up after a consumer's
  // emptiness test, or before it: the consumer cannot miss it.
  MutexLock lock(*this);
  notify_all();
}

void Monitor::signal() {
  if (_privm->sleepy.load(std::memory_order_seq_cst) && _privm->sleepy.exchange(false)) wake();
}

void Monitor::put_front(Event* ev) {
  {
    PlainLock lock(_privm->mtx);
    push_front(ev);
    _privm->queuedInDeque.store(size(), std::memory_order_seq_cst);
  }
  wake();
}

namespace {
// Moves the lane's entries behind those of the deque; the queue lock is held.
void drainLane(std::deque<Event*>& q, detail::SpscRing<Event*>& lane) {
  Event* ev;
  while (lane.pop(ev)) q.push_back(ev);
}
}  // namespace

void Monitor::push_event(Event* ev) {
  {
    PlainLock lock(_privm->mtx);
    drainLane(*this, _privm->lane);
    if (size() > mxsize && ev != MonitorDie) {
      if (isRealEvent(ev)) delete ev;
      _privm->queuedInDeque.store(size(), std::memory_order_seq_cst);
      return;
    }
    push_back(ev);
    _privm->queuedInDeque.store(size(), std::memory_order_seq_cst);
  }
  signal();
}

void Monitor::push_copy(int size, const char* data) {
  MonitorPriv& p = *_privm;
  // The count seen here is never below the true one: the consumer only
  // takes entries away, and the popping position is read again before a
  // copy is refused.
  const unsigned long bound = p.bound.load(std::memory_order_relaxed);
  size_t n = p.queuedInDeque.load(std::memory_order_relaxed) + p.lane.pushedCount();
  if (n > bound) {
    // A consumer that has fallen behind frees one entry at a time; asking
    // for its position at every copy would pull its line over each time and
    // slow it down further. While it stays full the position is asked again
    // only every kFullLooks refused copies, or at once after entries were
    // taken by anyone but the consumer thread (get_event, clean).
    const unsigned outside = p.outsideTakes.load(std::memory_order_acquire);
    if (p.fullSkips != 0 && outside == p.outsideSeen) {
      --p.fullSkips;
      return;
    }
    p.outsideSeen = outside;
    p.lane.refresh();
    n = p.queuedInDeque.load(std::memory_order_acquire) + p.lane.pushedCount();
    if (n > bound) {
      p.fullSkips = kFullLooks;
      return;
    }
  }
  p.fullSkips = 0;
  Event* ev = p.spare();
  if (ev) {
    ev->fill(size, data);
  } else {
    ev = new Event(size, data);
  }
  bool queued;
  if (p.asymmetric) {
    queued = p.lane.push(ev, std::memory_order_release);
    detail::AsymmetricBarrier::light();
  } else {
    queued = p.lane.push(ev, std::memory_order_seq_cst);
  }
  if (!queued) {
    // The bound is beyond the lane: the rest waits in the deque.
    PlainLock lock(p.mtx);
    drainLane(*this, p.lane);
    push_back(ev);
    p.queuedInDeque.store(this->size(), std::memory_order_seq_cst);
  }
  signal();
}

bool Monitor::take(Event*& ev) {
  PlainLock lock(_privm->mtx);
  if (!empty()) {
    ev = front();
    pop_front();
    _privm->queuedInDeque.store(size(), std::memory_order_relaxed);
    return true;
  }
  return _privm->lane.pop(ev);
}

// Looks at the queue only every few pauses, and pauses first: each look
// pulls the producer's position and slots into this core, and the producer
// then pays for taking them back on its next copy. Looking seldom lets
// entries gather, so that one such transfer serves several of them.
void Monitor::spin() {
  MonitorPriv& p = *_privm;
  if (p.lane.knownNonEmpty()) return;
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (unsigned i = 1;; ++i) {
    const bool large = p.large.load(std::memory_order_relaxed);
    for (int k = 0, pauses = large ? 8 : 128; k < pauses; ++k) cpuRelax();
    if (p.entries()) return;
    if (std::chrono::steady_clock::now() > until) return;
    // Every few microseconds the core goes to whoever else waits for it,
    // the producer among them when both share one.
    if (!large || i % 16 == 0) sched_yield();
  }
}

Event* Monitor::next_event(int tmout) {
  NoCancel nocancel;
  // Only a consumer getting events back to back spins; the wait below then
  // still asks condition() and runs exec(), as every wait does.
  if (_privm->streak.load(std::memory_order_relaxed)) spin();
  if (!Condition::wait(tmout)) {
    _privm->streak.store(false, std::memory_order_relaxed);
    return MonitorTimeOut;
  }
  Event* ev;
  if (!take(ev)) return MonitorTimeOut;  // emptied meanwhile by clean()
  _privm->streak.store(true, std::memory_order_relaxed);
  return ev;
}

Event* Monitor::get_event(int tmout) {
  Event* ev = next_event(tmout);
  if (ev != MonitorTimeOut) _privm->outsideTakes.fetch_add(1, std::memory_order_release);
  return ev;
}

bool Monitor::condition() {
  MonitorPriv& p = *_privm;
  if (!p.entries()) {
    p.sleepy.store(true, std::memory_order_seq_cst);
    if (p.asymmetric) detail::AsymmetricBarrier::heavy();
    if (!p.entries()) return false;
  }
  if (p.sleepy.load(std::memory_order_relaxed)) p.sleepy.store(false, std::memory_order_relaxed);
  return true;
}

void Monitor::set_max_size(unsigned long sz) {
  PlainLock lock(_privm->mtx);
  mxsize = sz;
  _privm->bound.store(sz, std::memory_order_relaxed);
}

unsigned long Monitor::get_max_size() const {
  PlainLock lock(_privm->mtx);
  return mxsize;
}

bool Monitor::full() {
  PlainLock lock(_privm->mtx);
  return size() + _privm->lane.count() > mxsize;
}

size_t Monitor::queued() {
  PlainLock lock(_privm->mtx);
  return size() + _privm->lane.count();
}

void Monitor::clean() {
  PlainLock lock(_privm->mtx);
  drainLane(*this, _privm->lane);
  for (Event* ev : static_cast<std::deque<Event*>&>(*this))
    if (isRealEvent(ev)) delete ev;
  clear();
  _privm->queuedInDeque.store(0, std::memory_order_seq_cst);
  _privm->outsideTakes.fetch_add(1, std::memory_order_release);
}

int Monitor::get_user_timeout() const { return _privm->timeout.load(std::memory_order_relaxed); }

void Monitor::set_user_timeout(int t) {
  PlainLock lock(_privm->mtx);
  user_timeout = t;
  _privm->timeout.store(t, std::memory_order_relaxed);
}

void Monitor::start_monitor() {
  if (is_running()) {
    {
      NoCancel nocancel;
      Quarn::ostream os;
      os << loglevel(Log::warning) << "Monitor::start_monitor - "
         << "there is already an instance of this monitor running\n"
         << "Trying to stop and start." << std::endl;
    }
    stop_monitor();
  }
  clean();
  Thread::start();
  on_start();
}

void Monitor::stop_monitor() {
  put_front(MonitorDie);
  Thread::stop();
  drop_current();
  clean();
  on_stop();
}

void Monitor::on_start() {}
void Monitor::on_stop() {}

bool Monitor::user_run(Event*) { return true; }

void Monitor::drop_current() {
  MonitorPriv& p = *_privm;
  delete p.current;
  p.current = nullptr;
  for (size_t i = 0; i < p.ndone; ++i) delete p.done[i];
  p.ndone = 0;
}

void Monitor::recycle_current() {
  MonitorPriv& p = *_privm;
  if (p.current) p.done[p.ndone++] = p.current;
  p.current = nullptr;
  // Handed over when the batch is full, or when the consumer has taken
  // everything it knew of and is about to look again. Large events go back
  // at once: against copying them a line transfer costs nothing, and fewer
  // of them in flight means the copies the producer reuses are in cache.
  if (p.ndone < kSpares && p.lane.knownNonEmpty() && !p.large.load(std::memory_order_relaxed)) return;
  for (size_t i = 0; i < p.ndone; ++i)
    if (!p.spares.push(p.done[i])) delete p.done[i];
  p.ndone = 0;
}

void Monitor::warn_timeouts() {
  NoCancel nocancel;
  Quarn::ostream os;
  os << loglevel(Log::warning) << "*** Repeated Monitor Timed out. Quitting the monitor ***"
     << std::endl;
}

// No object with a destructor lives across the cancellation points below, so
// a cancellation unwinds through here without clean-up code; the event being
// processed is recorded in _privm->current and freed by the owner.
void Monitor::run() {
  int timeouts = 0;
  for (;;) {
    Event* ev = next_event(get_user_timeout());
    if (isRealEvent(ev)) {
      _privm->current = ev;
      const bool large = ev->size() >= kLargeEvent;
      if (large != _privm->large.load(std::memory_order_relaxed))
        _privm->large.store(large, std::memory_order_relaxed);
    }
    test_cancel();
    if (ev == MonitorTimeOut) {
      if (++timeouts <= 25) continue;
      warn_timeouts();
      put_front(MonitorDie);
      continue;
    }
    if (ev == MonitorDie) break;
    timeouts = 0;
    if (!ev) continue;
    const bool more = user_run(ev);
    recycle_current();
    if (!more) break;
  }
  exit(0);
}

}  // namespace Quarn
