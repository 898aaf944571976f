#include <quarn/Monitor.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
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

namespace {
// The bytes of an event, from the class-wide allocator.
char* allocateBytes(int n) { return Event::data_allocator.allocate(static_cast<size_t>(n)); }
}  // namespace

Event::Event(int size, const char* data) : _size(size), _data(nullptr), _cap(0) {
  if (data && size > 0) {
    _cap = size;
    _data = allocateBytes(_cap);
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
    _cap = e._size;
    _data = allocateBytes(_cap);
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
    _cap = size;
    _data = allocateBytes(_cap);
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

// Events the consumer has finished with, kept for the next copies: as many
// as circulate between a producer and a consumer that takes them in
// batches, so that copies are made into events rather than allocations, yet
// never more than about kSpareBytes of them, so that large ones do not pile
// up beyond the cache.
constexpr size_t kSpares = 1024;
constexpr size_t kMinSpares = 16;
constexpr size_t kSpareBytes = size_t(1) << 20;

// Finished events the consumer hands back in one step.
constexpr size_t kDone = 64;

// Refused copies between two looks at the position of a consumer that is
// behind (see push_copy).
constexpr unsigned kFullLooks = 32;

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

// The lane of push_copy: a ring of slots between the producer (the pushing
// side, one thread at a time) and the queue's takers (the popping side, under
// the queue lock), who move its entries into the deque. A slot keeps the
// event that last went through it, so that while copies stream neither side
// writes a line the other reads but the positions: the producer fills the
// event its slot keeps and leaves the slot as it is, and the consumer, done
// with it, leaves it there. An event that leaves the lane for good (taken by
// get_event, deleted by clean, or a large copy, which goes back through the
// spares) leaves its slot empty, and the producer puts another event there
// when it comes round.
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
class EventLane {
 public:
  enum Origin { other, kept, once };

  explicit EventLane(size_t minCapacity)
      : _cap(detail::ringCapacity(minCapacity)), _slots(new uintptr_t[_cap]()) {}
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
  void push(Event* ev, bool keep, std::memory_order publish) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(ev) | (keep ? 0 : kOnce);
    uintptr_t& slot = _slots[_pushed & (_cap - 1)];
    if (slot != v) slot = v;
    _tail.store(++_pushed, publish);
  }

  // ---- popping side: under the queue lock ----
  // Moves every entry there is behind those of q; the number moved. One
  // look at the pushed position serves all of them.
  size_t drainTo(std::deque<Event*>& q) {
    const size_t c = _claim.load(std::memory_order_relaxed);
    const size_t t = _tail.load(std::memory_order_acquire);
    for (size_t i = c; i != t; ++i) q.push_back(toEvent(_slots[i & (_cap - 1)]));
    _tailSeen.store(t, std::memory_order_relaxed);
    if (t != c) _claim.store(t, std::memory_order_relaxed);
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
  size_t count() const {
    return _tail.load(std::memory_order_acquire) - _claim.load(std::memory_order_acquire);
  }
  // In the consumer: true while entries it has seen are still there, without
  // reading the producer's line.
  bool knownNonEmpty() const {
    return _tailSeen.load(std::memory_order_relaxed) != _claim.load(std::memory_order_relaxed);
  }
  // True when the popping side's last look left entries behind; else the
  // pushed position is read, sequentially consistent: with a push published
  // seq_cst this pairs a "going to sleep" flag stored before the call with
  // the producer's read of that flag after its push.
  bool nonEmpty() const {
    const size_t c = _claim.load(std::memory_order_relaxed);
    if (_tailSeen.load(std::memory_order_relaxed) != c) return true;
    return _tail.load(std::memory_order_seq_cst) != c;
  }

 private:
  static constexpr uintptr_t kOnce = 1;  // events are aligned: the low bit is free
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
  const std::unique_ptr<uintptr_t[]> _slots;
  // The pushed position, and the producer's own copy of it on a line of its
  // own with its other fields: the popping side reads the shared one on every
  // look, and the producer's loads would wait for that line to come back.
  alignas(64) std::atomic<size_t> _tail{0};
  alignas(64) size_t _pushed = 0;
  size_t _headSeen = 0;
  size_t _claimSeen = 0;
  alignas(64) std::atomic<size_t> _head{0};
  std::atomic<size_t> _claim{0};     // stored under the queue lock
  std::atomic<size_t> _tailSeen{0};  // likewise
  size_t _at = 0;                    // likewise
};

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

  // Taken by the consumer for every event: on a line of its own, away from
  // what the producer reads on every copy.
  alignas(64) detail::PlainMutex mtx;  // the deque, mxsize, user_timeout; the lane's popping side

  // Read by the producer on every copy, written rarely.
  alignas(64) const bool asymmetric;  // the lane's copies pay a compiler barrier only
  std::atomic<unsigned long> bound;  // mxsize
  std::atomic<size_t> queuedInDeque{0};           // the deque's size, stored under mtx
  std::atomic<int> timeout{-1};                   // user_timeout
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
  // side and the spares' popping side.
  EventLane lane;
  unsigned fullSkips = 0;    // refused copies left before the next look
  unsigned outsideSeen = 0;  // outsideTakes at the last look
  bool largeCopies = false;  // what the producer last stored in `large`
  // Pushed by the consumer thread only, popped by the producer.
  detail::SpscRing<Event*> spares;
  // The producer's own stack of spares, newest on top: the events it wrote
  // last are the ones still in its cache, so it reuses those; what does not
  // fit is freed.
  Event* stack[kSpares] = {};
  size_t nstack = 0;

  // An event for a copy of size bytes, if one is spare. The ring is looked
  // at only once the stack is empty: each look pulls the consumer's lines
  // over, and taking everything there at once makes one look serve many
  // copies.
  Event* spare(int size) {
    if (nstack) return stack[--nstack];
    const size_t keep =
        std::max(kMinSpares, std::min(kSpares, kSpareBytes / std::max<size_t>(64, static_cast<size_t>(size))));
    nstack = spares.popBatch(stack, keep);
    return nstack ? stack[--nstack] : nullptr;
  }

  // Set while the consumer is getting events back to back; it then spins a
  // little before it sleeps.
  alignas(64) std::atomic<bool> streak{false};
  // The event the consumer is processing. Written by the consumer only; read
  // by its owner once the consumer has been joined, to free an event whose
  // processing a cancellation cut short.
  Event* current = nullptr;
  // Events the consumer has finished with, handed to `spares` together so
  // that the producer fetches them with one look at the consumer's lines.
  // Consumer only, and freed by the owner after a join, as `current`.
  Event* done[kDone] = {};
  size_t ndone = 0;
  bool entries() const {
    return queuedInDeque.load(std::memory_order_seq_cst) != 0 || lane.nonEmpty();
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
  // entry it keeps). mtx is held.
  bool takeNext(std::deque<Event*>& q, Event*& ev, bool& own, bool forTaker, bool mayRelease)
      QUARN_REQUIRES(mtx) {
    if (q.empty()) {
      if (mayRelease) lane.release();
      if (lane.drainTo(q)) queuedInDeque.store(q.size(), std::memory_order_relaxed);
    }
    return takeFront(q, ev, own, forTaker);
  }
  // Keeps ev among the producer's spares, or frees it when there are enough.
  void keepSpare(Event* ev) {
    if (nstack < kSpares) {
      stack[nstack++] = ev;
    } else {
      delete ev;
    }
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
  _privm->consumerIn.store(false, std::memory_order_seq_cst);
  drop_current();
  clean();
  while (Event* ev = _privm->spare(0)) delete ev;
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
    ev = p.spare(size);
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
    if (Event* k = p.lane.keptEvent()) p.keepSpare(k);
    ev = p.spare(size);
  } else {
    ev = p.lane.keptEvent();
    if (!ev) ev = p.spare(size);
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
  signal();
}

// One entry, for get_event: taken out of the queue for good. Without a
// consumer nobody processes an entry the lane keeps, so its slots go back.
bool Monitor::take(Event*& ev) {
  MonitorPriv& p = *_privm;
  PlainLock lock(p.mtx);
  bool own;
  return p.takeNext(*this, ev, own, true, !p.consumerIn.load(std::memory_order_relaxed));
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
    if (p.entries()) return;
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
      got = p.takeNext(*this, ev, own, false, true);
    }
    if (got) {
      p.current = own && isRealEvent(ev) ? ev : nullptr;
      return ev;
    }
  }
  NoCancel nocancel;
  // Only a consumer getting events back to back spins; the wait below then
  // still asks condition() and runs exec(), as every wait does.
  if (p.streak.load(std::memory_order_relaxed)) spin();
  if (!Condition::wait(tmout)) {
    p.streak.store(false, std::memory_order_relaxed);
    return MonitorTimeOut;
  }
  {
    PlainLock lock(p.mtx);
    if (!p.takeNext(*this, ev, own, false, true)) return MonitorTimeOut;  // emptied meanwhile by clean()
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
  const bool more = p.queuedInDeque.load(std::memory_order_relaxed) != 0;
  if (p.ndone < kDone && more && !p.large.load(std::memory_order_relaxed)) return;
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
