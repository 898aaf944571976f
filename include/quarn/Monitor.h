// Monitors: a consumer thread fed with copies of event data (Event) through
// a bounded queue, so that acquisition never waits for analysis. The queue is
// shared under a private lock, with a lock-free lane in front of it for the
// acquisition loop's copies; start_monitor/stop_monitor belong to one thread.
// Applications override user_run (and on_start/on_stop).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>

#include <quarn/Export.h>
#include <quarn/Thread.h>

namespace Quarn {

// One block of event data: a byte count and an owned copy of the bytes, in
// storage that may be larger than the count when the event is a reused one.
// Copying an Event copies the bytes.
class QUARN_EXPORT Event {
 public:
  // Copies size bytes from data; with a null data (or a size below 1) the
  // event holds no bytes and data() is null, while size() still reports size.
  Event(int size, const char* data);
  Event(const Event& e);
  Event& operator=(const Event& e);
  ~Event();

  int size() const { return _size; }
  const char* data() const { return _data; }

  static void* operator new(size_t sz);
  static void operator delete(void* p);

 private:
  friend class Monitor;
  void cpy(const Event& e);
  void free_data();
  // Takes size bytes from data as the constructor does, in the storage it
  // has when that is large enough.
  void fill(int size, const char* data);

  int _size;
  char* _data;
  int _cap;  // bytes allocated at _data

 public:
  static std::allocator<Event> event_allocator;
  static std::allocator<char> data_allocator;
};

struct MonitorPriv;

// A consumer thread with a queue of events (front = oldest). The queue takes
// an entry while it holds at most mxsize entries, so it reaches mxsize + 1.
// The deque base is the queue: size() and front(), read from user_run or
// while no consumer runs, show every queued entry; entries are taken only
// through get_event (or by the consumer).
// Lock order: the condition's own lock, then the queue lock; the queue is
// changed under the queue lock and the consumer woken under the condition's,
// and only when it said it was going to sleep.
class QUARN_EXPORT Monitor : public std::deque<Event*>, public Thread, public Condition {
 public:
  // A negative sz is a bound no queue reaches.
  Monitor(int sz);
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  // Stops a consumer that is still running, then deletes the queued events.
  // A derived class whose user_run uses its own members stops the monitor in
  // its own destructor, before those members go.
  ~Monitor() override;

  // Takes ownership of ev in every case; a full queue deletes it at once.
  // Never blocks on the consumer. MonitorDie is always queued.
  void push_event(Event* ev);
  // Queues a copy of size bytes at data unless full() holds, in an event the
  // consumer has finished with where there is one; without a running
  // consumer, straight into the deque. Never blocks, and takes no lock while
  // the consumer keeps up. Not re-entrant: one producer at a time (the run
  // manager's acquisition); other threads use push_event.
  void push_copy(int size, const char* data);
  // Blocks up to tmout microseconds (below 1: no limit) for an entry and
  // returns it, owned by the caller, or MonitorTimeOut. Never cancelled.
  Event* get_event(int tmout);

  bool condition() QUARN_REQUIRES(this) override;  // the queue is not empty

  void set_max_size(unsigned long sz);
  unsigned long get_max_size() const;
  bool full();
  size_t queued();  // the number of entries, read under the queue lock
  void clean();     // deletes every queued event

  // Starts the consumer; restarts it (with a warning) when it is running.
  void start_monitor();
  // Stops the consumer (blocks until it has ended) and deletes what is left.
  void stop_monitor();
  virtual void on_start();
  virtual void on_stop();

  void run() override;  // the consumer loop

  int get_user_timeout() const;
  void set_user_timeout(int t);
  // Processes one event, which the monitor deletes right after; returning
  // false ends the consumer.
  virtual bool user_run(Event* ev);

  static Event* const MonitorDie;
  static Event* const MonitorTimeOut;

 private:
  void put_front(Event* ev);  // queues ahead of everything and wakes the consumer
  void to_deque(Event* ev);   // moves the lane over, then appends ev (if any)
  void leave();               // the consumer is gone: copies go to the deque
  void wake();
  void signal();                 // wakes the consumer if it said it was going to sleep
  bool take(Event*& ev);         // the oldest entry, if any
  Event* next_event(int tmout);  // get_event for the consumer loop
  void spin();                   // waits a little for an entry without sleeping
  void drop_current();           // frees the event the consumer was processing
  void recycle_current();        // keeps it for a later copy, or frees it
  void warn_timeouts();

  unsigned long mxsize;
  int user_timeout;
  // The producer reads this pointer on every copy: it has a cache line of
  // its own, away from the condition the consumer waits on and from the
  // members a derived class adds, which its consumer writes.
  alignas(64) MonitorPriv* _privm;  // owned
  [[maybe_unused]] char _ownLine[64 - sizeof(MonitorPriv*)];
};

}  // namespace Quarn
