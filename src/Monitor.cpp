#include <quarn/Monitor.h>

#include <pthread.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include <quarn/logger.h>

#include "detail/Locks.h"

namespace Quarn {

// ---- Event ------------------------------------------------------------------

std::allocator<Event> Event::event_allocator;
std::allocator<char> Event::data_allocator;

Event::Event(int size, const char* data) : _size(size), _data(nullptr) {
  if (data && size > 0) {
    _data = data_allocator.allocate(static_cast<size_t>(size));
    std::memcpy(_data, data, static_cast<size_t>(size));
  }
}

Event::Event(const Event& e) : _size(0), _data(nullptr) { cpy(e); }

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
    std::memcpy(_data, e._data, static_cast<size_t>(e._size));
  }
}

void Event::free_data() {
  if (_data) data_allocator.deallocate(_data, static_cast<size_t>(_size));
  _data = nullptr;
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
}  // namespace

using detail::MutexLock;
using detail::NoCancel;
using detail::PlainLock;

// The queue lock guards the queue (the Monitor's deque base), mxsize and
// user_timeout as well as sleepy. Taking and releasing it is not a
// cancellation point, so no cancelled thread leaves it held.
struct MonitorPriv {
  detail::PlainMutex mtx;
  // Set by a waiter that found the queue empty and is going to sleep; a
  // producer only pays for a wake-up when it is set.
  bool sleepy QUARN_GUARDED_BY(mtx) = false;
  // The event the consumer is processing. Written by the consumer only; read
  // by its owner once the consumer has been joined, to free an event whose
  // processing a cancellation cut short.
  Event* current = nullptr;
};

Monitor::Monitor(int sz)
    : mxsize(sz < 0 ? ULONG_MAX : static_cast<unsigned long>(sz)),
      user_timeout(-1),
      _privm(new MonitorPriv) {}

Monitor::~Monitor() {
  // The consumer must not outlive the queue it reads.
  if (is_running()) {
    put_front(MonitorDie);
    Thread::stop();
  }
  drop_current();
  clean();
  delete _privm;
}

void Monitor::wake() {
  // Taking the condition's lock orders this wake-up after a consumer's
  // emptiness test, or before it: the consumer cannot miss it.
  MutexLock lock(*this);
  notify_all();
}

void Monitor::put_front(Event* ev) {
  {
    PlainLock lock(_privm->mtx);
    push_front(ev);
  }
  wake();
}

void Monitor::push_event(Event* ev) {
  bool sleepy;
  {
    PlainLock lock(_privm->mtx);
    if (size() > mxsize && ev != MonitorDie) {
      if (isRealEvent(ev)) delete ev;
      return;
    }
    push_back(ev);
    // A waiter sets the flag under this lock, holding the condition's lock
    // until it sleeps: if it is clear here, nobody can be about to sleep on
    // an empty queue, and the wake-up can be saved.
    sleepy = _privm->sleepy;
    _privm->sleepy = false;
  }
  if (sleepy) wake();
}

Event* Monitor::get_event(int tmout) {
  NoCancel nocancel;
  if (!Condition::wait(tmout)) return MonitorTimeOut;
  PlainLock lock(_privm->mtx);
  if (empty()) return MonitorTimeOut;  // emptied meanwhile by clean()
  Event* ev = front();
  pop_front();
  return ev;
}

bool Monitor::condition() {
  PlainLock lock(_privm->mtx);
  const bool ready = !empty();
  _privm->sleepy = !ready;
  return ready;
}

void Monitor::set_max_size(unsigned long sz) {
  PlainLock lock(_privm->mtx);
  mxsize = sz;
}

unsigned long Monitor::get_max_size() const {
  PlainLock lock(_privm->mtx);
  return mxsize;
}

bool Monitor::full() {
  PlainLock lock(_privm->mtx);
  return size() > mxsize;
}

size_t Monitor::queued() {
  PlainLock lock(_privm->mtx);
  return size();
}

void Monitor::clean() {
  PlainLock lock(_privm->mtx);
  for (Event* ev : static_cast<std::deque<Event*>&>(*this))
    if (isRealEvent(ev)) delete ev;
  clear();
}

int Monitor::get_user_timeout() const {
  PlainLock lock(_privm->mtx);
  return user_timeout;
}

void Monitor::set_user_timeout(int t) {
  PlainLock lock(_privm->mtx);
  user_timeout = t;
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
  delete _privm->current;
  _privm->current = nullptr;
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
    Event* ev = get_event(get_user_timeout());
    if (isRealEvent(ev)) _privm->current = ev;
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
    drop_current();
    if (!more) break;
  }
  exit(0);
}

}  // namespace Quarn
