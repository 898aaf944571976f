// Monitors: the queue (the deque and, in front of it, the lane of
// src/detail/EventLane.h, fed with events recycled through
// src/detail/SpareEvents.h) and the consumer thread. Events are Event.cpp's.
#include <quarn/Monitor.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>

#include <quarn/logger.h>

#include "detail/Barrier.h"
#include "detail/EventLane.h"
#include "detail/Locks.h"
#include "detail/SpareEvents.h"

namespace Quarn {
// ---- Monitor ----------------------------------------------------------------

// Fixed bit patterns that no allocation returns; never dereferenced.
Event* const Monitor::MonitorDie = reinterpret_cast<Event*>(static_cast<uintptr_t>(0xd1e00d1eu));
Event* const Monitor::MonitorTimeOut = reinterpret_cast<Event*>(static_cast<uintptr_t>(0xd1e00aaau));

namespace {
bool isRealEvent(Event* ev) { return ev && ev != Monitor::MonitorDie && ev != Monitor::MonitorTimeOut; }

// The lane in front of the queue holds as many entries as the bound allows,
// within limits: a bound beyond the lane sends the overflow to the queue.
size_t laneFor(unsigned long bound) {
  const unsigned long want = bound >= 4096 ? 4096 : bound + 1;
  return want < 16 ? 16 : static_cast<size_t>(want);
}

// Refused copies between two looks at the position of a consumer that is
// behind (see push_copy).
constexpr unsigned kFullLooks = 256;

// How long a consumer that has just had an event waits for the next one
// before it goes to sleep: longer than the gap between events of a busy
// loop, short against any time-out.
constexpr auto kSpin = std::chrono::microseconds(50);

// The pace of a waiting consumer's looks (see spin), for small copies and
// for large ones: short against what a monitor does with an event, long
// against a busy loop's gap.
constexpr auto kLook = std::chrono::microseconds(2);
constexpr auto kLookLarge = std::chrono::microseconds(10);

// From this size on, an event's copy costs far more than a cache line going
// from core to core: the consumer returns such events at once, so that few
// are in flight and the storage the producer reuses is in its cache.
constexpr int kLargeEvent = 4096;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace

using detail::EventLane;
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
      : asymmetric(detail::AsymmetricBarrier::available()), bound(bound), lane(laneFor(bound)) {}

  // Taken by the consumer for every event: on a line of its own, away from
  // what the producer reads on every copy.
  alignas(64) detail::PlainMutex mtx;  // the deque, mxsize, user_timeout; the lane's popping side

  // Read by the producer on every copy, written rarely.
  alignas(64) const bool asymmetric;     // the lane's copies pay a compiler barrier only
  std::atomic<unsigned long> bound;      // mxsize
  std::atomic<size_t> queuedInDeque{0};  // the deque's size, stored under mtx
  std::atomic<int> timeout{-1};          // user_timeout
  std::atomic<bool> sleepy{false};
  // Set while a consumer takes entries: from its start to the moment it
  // leaves its loop (or is joined). Without one, copies go to the deque.
  std::atomic<bool> consumerIn{false};
  // Set while the events are large (see spin and recycle_current). Told by
  // whoever queues them, so that the consumer never has to read an event
  // it does not use: the copies' sizes by the producer (which stores only a
  // change), those of push_event by its caller.
  std::atomic<bool> large{false};
  std::atomic<unsigned> outsideTakes{0};  // entries taken outside the consumer loop

  // The producer of push_copy (one thread at a time) owns the lane's pushing
  // side and the spares' producer side; the consumer the spares' other side.
  EventLane lane;
  unsigned fullSkips = 0;    // refused copies left before the next look
  unsigned outsideSeen = 0;  // outsideTakes at the last look
  bool largeCopies = false;  // what the producer last stored in `large`
  detail::SpareEvents spares;

  // Set while the consumer is getting events back to back; it then spins a
  // little before it sleeps.
  alignas(64) std::atomic<bool> streak{false};
  // The event the consumer is processing. Written by the consumer only; read
  // by its owner once the consumer has been joined, to free an event whose
  // processing a cancellation cut short.
  Event* current = nullptr;
  // Whether anything is queued: exact, every entry pushed; otherwise what
  // the producer has published, which is all a streaming consumer looks at.
  bool entries(bool exact) const {
    return queuedInDeque.load(std::memory_order_seq_cst) != 0 || lane.nonEmpty(exact);
  }

  // The deque's oldest entry, if any; mtx is held.
  // queuedInDeque is stored at every change but a take that leaves entries
  // behind: it is then above the true size for a while, which costs the
  // producer a copy at worst, and it turns 0 exactly when the deque empties.
  // So the producer reads a line that changes once per batch.
  //
  // The deque's oldest entry, if any. own: the entry is the taker's; an
  // entry the lane keeps stays the lane's unless forTaker (get_event). mtx
  // is held.
  bool takeFront(std::deque<Event*>& q, Event*& ev, bool& own, bool forTaker) QUARN_REQUIRES(mtx) {
    if (q.empty()) return false;
    ev = q.front();
    q.pop_front();
    own = !isRealEvent(ev) || lane.take(ev, forTaker) != EventLane::kept;
    if (q.empty()) queuedInDeque.store(0, std::memory_order_relaxed);
    return true;
  }
  // The next entry: once the deque has run out, everything the lane holds
  // moves over in one batch, so that the deque shows what is queued. The
  // lane gets its slots back first when mayRelease (nobody processes an
  // entry it keeps). What the producer published comes first; with exact,
  // when that is nothing, every entry pushed. mtx is held.
  bool takeNext(std::deque<Event*>& q, Event*& ev, bool& own, bool forTaker, bool mayRelease, bool exact)
      QUARN_REQUIRES(mtx) {
    if (q.empty()) {
      if (mayRelease) lane.release();
      if (lane.drainTo(q, false) || (exact && lane.drainTo(q, true)))
        queuedInDeque.store(q.size(), std::memory_order_relaxed);
    }
    return takeFront(q, ev, own, forTaker);
  }
};

Monitor::Monitor(int sz)
    : mxsize(sz < 0 ? ULONG_MAX : static_cast<unsigned long>(sz)), user_timeout(-1), _privm(new MonitorPriv(mxsize)) {}

Monitor::~Monitor() {
  // The consumer must not outlive the queue it reads.
  if (is_running()) {
    put_front(MonitorDie);
    Thread::stop();
  }
  _privm->consumerIn.store(false, std::memory_order_seq_cst);
  drop_current();
  clean();
  delete _privm;  // with the lane's kept events and the spares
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

void Monitor::push_event(Event* ev) {
  MonitorPriv& p = *_privm;
  {
    PlainLock lock(p.mtx);
    p.lane.drainTo(*this);
    if (size() > mxsize && ev != MonitorDie) {
      if (isRealEvent(ev)) delete ev;
      p.queuedInDeque.store(size(), std::memory_order_seq_cst);
      return;
    }
    push_back(ev);
    p.queuedInDeque.store(size(), std::memory_order_seq_cst);
    if (isRealEvent(ev)) {
      const bool big = ev->size() >= kLargeEvent;
      if (big != p.large.load(std::memory_order_relaxed)) p.large.store(big, std::memory_order_relaxed);
    }
  }
  signal();
}

void Monitor::to_deque(Event* ev) {
  MonitorPriv& p = *_privm;
  {
    PlainLock lock(p.mtx);
    p.lane.drainTo(*this);
    if (ev) push_back(ev);
    p.queuedInDeque.store(size(), std::memory_order_seq_cst);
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
  const bool large = size >= kLargeEvent;
  if (large != p.largeCopies) {
    p.largeCopies = large;
    p.large.store(large, std::memory_order_relaxed);
  }
  Event* ev;
  // Without a consumer the copy goes where size() and front() show it; with
  // every slot taken it waits in the deque, behind what the lane holds.
  if (!p.consumerIn.load(std::memory_order_relaxed) || p.lane.full()) {
    ev = p.spares.take(size);
    if (ev) {
      ev->fill(size, data);
    } else {
      ev = new Event(size, data);
    }
    to_deque(ev);
    return;
  }
  // A small copy goes into the event its slot keeps, which stays there; a
  // large one passes through once, in a spare event, and comes back through
  // the spares (a slot keeping one of those would keep it for good).
  if (large) {
    if (Event* k = p.lane.keptEvent()) p.spares.keep(k);
    ev = p.spares.take(size);
  } else {
    p.lane.prepareAhead();
    ev = p.lane.keptEvent();
    if (!ev) ev = p.spares.take(size);
  }
  if (ev) {
    ev->fill(size, data);
  } else {
    ev = new Event(size, data);
  }
  if (p.asymmetric) {
    p.lane.push(ev, !large, std::memory_order_release);
    detail::AsymmetricBarrier::light();
  } else {
    p.lane.push(ev, !large, std::memory_order_seq_cst);
  }
  // A consumer that left meanwhile may have moved the lane over before this
  // copy came in (see leave): then the copy is moved here.
  if (!p.consumerIn.load(std::memory_order_seq_cst)) {
    to_deque(nullptr);
    return;
  }
  // A consumer going to sleep gets the batch begun so far at once.
  if (p.sleepy.load(std::memory_order_seq_cst)) {
    p.lane.publish();
    if (p.sleepy.exchange(false)) wake();
  }
}

// One entry, for get_event: taken out of the queue for good. Without a
// consumer nobody processes an entry the lane keeps, so its slots go back.
bool Monitor::take(Event*& ev) {
  MonitorPriv& p = *_privm;
  PlainLock lock(p.mtx);
  bool own;
  return p.takeNext(*this, ev, own, true, !p.consumerIn.load(std::memory_order_relaxed), true);
}

// The consumer's pace while copies stream in. Each look at the lane pulls
// the producer's position into this core, and the producer's next copy
// waits for it to come back; a consumer spinning on it (or on the core
// beside the producer's) slows the producer more than the copies do. So it
// looks once every kLook for small copies, and every kLookLarge for large
// ones, and takes all there is at a time. What arrives meanwhile beyond the
// queue's bound is not copied, as with a consumer that is busy.
void Monitor::spin() {
  MonitorPriv& p = *_privm;
  if (p.lane.knownNonEmpty()) return;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + kSpin;
  auto look = start + kLook;
  for (unsigned i = 1;; ++i) {
    const bool large = p.large.load(std::memory_order_relaxed);
    for (int k = 0; k < 64; ++k) cpuRelax();
    const auto now = std::chrono::steady_clock::now();
    if (now < look) continue;
    look = now + (large ? kLookLarge : kLook);
    if (p.entries(false)) return;
    if (now > until) return;
    // Every few microseconds the core goes to whoever else waits for it,
    // the producer among them when both share one.
    if (!large || i % 16 == 0) sched_yield();
  }
}

// The consumer loop's way to its next event: the deque's oldest entry, and
// once the deque has run out, what the lane holds moves over first. The
// consumer is done with its previous event, so the lane may have its slots
// back. p.current is set to the event when it is the consumer's own (to be
// recycled or, after a cancellation, freed), and to null when the lane
// keeps it.
Event* Monitor::next_event(int tmout) {
  MonitorPriv& p = *_privm;
  Event* ev;
  bool own;
  // While the deque holds entries, no wait: taking the lock is not a
  // cancellation point, so there is no need to turn cancellation off.
  if (p.queuedInDeque.load(std::memory_order_relaxed) != 0) {
    bool got;
    {
      PlainLock lock(p.mtx);
      got = p.takeNext(*this, ev, own, false, true, false);
    }
    if (got) {
      p.current = own && isRealEvent(ev) ? ev : nullptr;
      return ev;
    }
  }
  NoCancel nocancel;
  // Done with every entry it took: the slots go back to the producer now,
  // not after the wait, so that copies made meanwhile find free slots.
  {
    PlainLock lock(p.mtx);
    if (empty()) p.lane.release();
  }
  // Only a consumer getting events back to back spins; the wait below then
  // still asks condition() and runs exec(), as every wait does.
  if (p.streak.load(std::memory_order_relaxed)) spin();
  if (!Condition::wait(tmout)) {
    p.streak.store(false, std::memory_order_relaxed);
    return MonitorTimeOut;
  }
  {
    PlainLock lock(p.mtx);
    if (!p.takeNext(*this, ev, own, false, true, true)) return MonitorTimeOut;  // emptied meanwhile by clean()
  }
  p.current = own && isRealEvent(ev) ? ev : nullptr;
  if (!p.streak.load(std::memory_order_relaxed)) p.streak.store(true, std::memory_order_relaxed);
  return ev;
}

Event* Monitor::get_event(int tmout) {
  NoCancel nocancel;
  Event* ev;
  if (!Condition::wait(tmout) || !take(ev)) return MonitorTimeOut;
  _privm->outsideTakes.fetch_add(1, std::memory_order_release);
  return ev;
}

bool Monitor::condition() {
  MonitorPriv& p = *_privm;
  // Before it sleeps the consumer looks at every entry pushed, published or
  // not: a batch the producer left unfinished when it stopped copying (a
  // trigger that waits, a run that ends) is never slept on.
  if (!p.entries(false)) {
    p.sleepy.store(true, std::memory_order_seq_cst);
    if (p.asymmetric) detail::AsymmetricBarrier::heavy();
    if (!p.entries(true)) return false;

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
  MonitorPriv& p = *_privm;
  PlainLock lock(p.mtx);
  p.lane.drainTo(*this);
  for (Event* ev : static_cast<std::deque<Event*>&>(*this))
    if (isRealEvent(ev) && !p.lane.keeps(ev)) delete ev;
  clear();
  // A running consumer gives the slots back itself, once it is done with
  // the event it processes.
  if (!p.consumerIn.load(std::memory_order_relaxed)) p.lane.release();
  p.queuedInDeque.store(0, std::memory_order_seq_cst);
  p.outsideTakes.fetch_add(1, std::memory_order_release);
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
  drop_current();  // what a consumer that ended by itself left behind
  clean();
  _privm->consumerIn.store(true, std::memory_order_seq_cst);
  Thread::start();
  if (!is_running()) leave();  // no consumer (the failure is logged): copies stay in the deque
  on_start();
}

void Monitor::stop_monitor() {
  put_front(MonitorDie);
  Thread::stop();
  leave();
  drop_current();
  clean();
  on_stop();
}

void Monitor::on_start() {}
void Monitor::on_stop() {}

bool Monitor::user_run(Event*) { return true; }

// From here on copies go to the deque. A producer that saw the consumer in
// and pushed into the lane reads the flag again after its push, so either
// it sees the flag down or the move below sees its copy.
void Monitor::leave() {
  MonitorPriv& p = *_privm;
  p.consumerIn.store(false, std::memory_order_seq_cst);
  if (p.asymmetric) detail::AsymmetricBarrier::heavy();
  PlainLock lock(p.mtx);
  if (p.lane.drainTo(*this)) p.queuedInDeque.store(size(), std::memory_order_seq_cst);
}

void Monitor::drop_current() {
  MonitorPriv& p = *_privm;
  delete p.current;
  p.current = nullptr;
  p.spares.dropFinished();
}

void Monitor::recycle_current() {
  MonitorPriv& p = *_privm;
  // Handed over when the batch is full, or when the consumer has taken
  // everything it knew of and is about to look again. Large events go back
  // at once: against copying them a line transfer costs nothing, and fewer
  // of them in flight means the copies the producer reuses are in cache.
  const bool more = p.queuedInDeque.load(std::memory_order_relaxed) != 0;
  p.spares.finished(p.current, !more || p.large.load(std::memory_order_relaxed));
  p.current = nullptr;
}

void Monitor::warn_timeouts() {
  NoCancel nocancel;
  Quarn::ostream os;
  os << loglevel(Log::warning) << "*** Repeated Monitor Timed out. Quitting the monitor ***" << std::endl;
}

// No object with a destructor lives across the cancellation points below, so
// a cancellation unwinds through here without clean-up code; the event being
// processed is recorded in _privm->current and freed by the owner.
void Monitor::run() {
  int timeouts = 0;
  for (;;) {
    Event* ev = next_event(get_user_timeout());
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
  {
    NoCancel nocancel;
    leave();
  }
  exit(0);
}

}  // namespace Quarn
