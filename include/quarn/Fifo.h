// Fifo: a circular byte buffer between producers and one consumer, fed by
// write() or by a reader thread attached to a file descriptor.
// Thread-safe: positions change under the Fifo's own (re-entrant) lock, but
// the reader thread's read(2) runs without it; read() and read_available()
// are meant for a single consuming thread. Not meant to be derived from.
#pragma once

#include <atomic>

#include <quarn/Export.h>
#include <quarn/Thread.h>

struct iovec;

namespace Quarn {

class Fifo;
struct FifoPriv;

// Predicate "data is available" that read() waits on.
class QUARN_EXPORT DataCondition : public Condition {
 public:
  explicit DataCondition(Fifo* f) : fifo(f) {}
  bool condition() QUARN_REQUIRES(this) override;

  Fifo* fifo;
};

// The reader thread: polls the attached descriptor and moves what it holds
// into the buffer, one transfer per wake-up.
class QUARN_EXPORT FifoThread : public Thread {
 public:
  explicit FifoThread(Fifo* f) : fifo(f) {}
  void run() override;

  Fifo* fifo;
};

class QUARN_EXPORT Fifo : public Mutex {
 public:
  // Capacity: the smallest power of two that is at least sz (1 for 0 or 1),
  // at most 2^30 bytes. Exits the process with status 1 when memory runs out.
  explicit Fifo(unsigned int sz);
  // Detaches (stops the reader thread) and frees the storage.
  ~Fifo();

  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  unsigned int size() const { return bfsiz.load(); }
  // Grows to hold at least sz bytes of capacity; never shrinks. Like write()
  // and reset(), it waits for a transfer of the reader thread under way.
  void resize(unsigned int sz);
  bool empty();

  // Blocks without limit until data is available, then copies up to count
  // bytes; returns the number copied (fewer than count is logged as a
  // warning). A count of 0 or less returns 0 at once.
  int read(char* data, int count);
  // Never blocks: copies up to count bytes of what is held, in one locked
  // step, and returns the number copied (0 when empty or count <= 0). A
  // short result is the normal case here and is not logged.
  int read_available(char* data, int count);
  // Appends count bytes, or nothing: returns count, or 0 when there is no
  // room (force false) or no room even after growing to the ceiling (force
  // true, logged as an error).
  int write(const char* data, int count, bool force = false);
  // Drops every held byte: both positions go back to the start of the
  // storage, so the whole capacity is contiguous again. Bytes still pending
  // in an attached descriptor are not touched.
  void reset();
  int space_left();
  int data_available();
  // Blocks up to timeout microseconds (0 or less: no limit) for data; returns
  // the number of bytes available when it returns, 0 on time-out.
  int wait_for_data(int timeout);

  // Starts the reader thread on fildes (detaching a previous one first) and
  // blocks until it runs. Returns 0, or -1 when the thread did not start
  // within a few seconds. The descriptor is never opened or closed here.
  int attach(int fildes);
  // Stops the reader thread: cancels it and blocks until it has ended. Safe
  // when not attached.
  void detach();
  // The reader thread has entered its loop since the last attach (stays true
  // after the thread has ended).
  bool running() const;
  bool endpoll() const;
  void endpoll(bool x);

  // Ceiling of growth, in bytes.
  static constexpr unsigned int max_capacity = 524288;

 private:
  friend class DataCondition;
  friend class FifoThread;

  // Lock held. Grows the capacity by at least count bytes unless that passes
  // the ceiling; exits the process with status 1 when memory runs out.
  void grow(int count) QUARN_REQUIRES(this);
  // read() once data is there, lock held.
  int take(char* data, int count) QUARN_REQUIRES(this);
  // One transfer from fd into the buffer; returns the bytes moved. Its
  // read(2) runs without the Fifo lock, holding the fill lock instead. When
  // nothing moved because the buffer, at its ceiling, lacks room, *wanted
  // is the free space to wait for (else 0).
  int read_from_channel(int* wanted) QUARN_EXCLUDES(this);
  // The reader thread's next transfer of up to `pending` bytes, with the
  // fill lock held: the pieces of the free space to fill (1 or 2), the write
  // position and the ring's bounds; 0 when there is no room, or (unless
  // partial) less room than pending. The storage and wrptr change only with
  // the fill lock held too, so it needs no Fifo lock; the consumer may move
  // rdptr meanwhile, which only makes the room found smaller than it is.
  int plan_transfer(int pending, bool partial, ::iovec* piece, char** w, char** ring_start,
                    char** ring_end) QUARN_NO_THREAD_SAFETY_ANALYSIS;
  // The reader thread sleeps until the consumer has freed `wanted` bytes;
  // false when detach() ended the wait.
  bool wait_for_room(int wanted) QUARN_EXCLUDES(this);
  // Lock held, after bytes were taken or the buffer emptied or grown: true
  // when this call satisfied the reader thread's wait for room, which the
  // caller then wakes with notify_channel() once the lock is released.
  bool room_made() QUARN_REQUIRES(this);
  void notify_channel();
  // Wakes the consumer; called with the Fifo lock released.
  void notify_reader();
  // Copies count bytes between the ring, from pos and wrapping at end, and
  // the flat buffer; returns the ring position after them (lock held).
  char* ring_copy(char* pos, char* flat, int count, bool into_ring) QUARN_REQUIRES(this);
  // space_left() and data_available() for callers that hold the lock.
  int free_space() const QUARN_REQUIRES(this);
  int held() const QUARN_REQUIRES(this);

  DataCondition condition;
  FifoThread thread;
  int fd;
  FifoPriv* _priv;
  // Atomic so that size() needs no lock while the reader thread grows the
  // buffer; it is only changed with the lock held.
  std::atomic<unsigned int> bfsiz;
  char* buff QUARN_GUARDED_BY(this);
  // Atomic because the condition's predicate compares them without the
  // Fifo lock. rdptr is only changed with the lock held; wrptr with the lock
  // or, by the reader thread after a read(2), with the fill lock alone.
  std::atomic<char*> rdptr;
  std::atomic<char*> wrptr;
  char* end QUARN_GUARDED_BY(this);
  // Set by a waiter before it tests the predicate, cleared by the writer
  // that wakes it: writes skip the wake-up while nobody waits.
  std::atomic<bool> _waiting;
  // Free bytes the reader thread waits for (0: it does not wait); cleared
  // by whoever finds them there first.
  std::atomic<int> _room_wanted;
};

}  // namespace Quarn
