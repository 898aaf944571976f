#include <quarn/Fifo.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <quarn/logger.h>

#include "detail/Locks.h"

namespace Quarn {

using detail::MutexLock;
using detail::NoCancel;

struct FifoPriv {
  FifoPriv() : _in_loop(0), _end_poll(0) {}
  AtomicInt _in_loop;
  AtomicInt _end_poll;
  // Held by the reader thread while read(2) fills the free space without
  // the Fifo lock; every other change of the write position, the storage or
  // a reset takes it after the Fifo lock, so none lands in the middle.
  detail::PlainMutex fill;
  // The reader thread sleeps on `room` while the buffer, grown to its
  // ceiling, has too little free space for a worthwhile transfer; `room_m`
  // orders that sleep against the consumer's wake-up and detach().
  detail::PlainMutex room_m;
  detail::PlainCondition room;
};

namespace {

// Smallest power of two that is at least n (1 for 0 or 1); values past the
// 32-bit range come back as something larger than any allowed capacity.
unsigned long long round_up_pow2(unsigned long long n) {
  unsigned long long p = 1;
  while (p < n) p <<= 1;
  return p;
}

// Largest capacity a constructor gives: space_left() must be able to report
// the capacity of an empty buffer as an int, and larger requests would not
// even have a power of two in an unsigned int.
const unsigned int max_initial_capacity = 1u << 30;

// How long attach() waits for the reader thread to enter its loop before it
// decides the thread could not be started. A healthy thread takes far less.
const std::chrono::seconds attach_bound(5);

// Pause of the reader thread after a wake-up that moved nothing (end of
// input, a descriptor without FIONREAD), so that it does not spin at full
// speed on a descriptor that stays ready. A buffer full at its ceiling is
// waited out on the consumer's wake-up instead.
const int idle_pause_ms = 1;

// Share of the capacity that must be free again, once the buffer is full at
// its ceiling, before the reader thread moves bytes again (or all that is
// pending, when less): one large transfer per wake-up instead of a record's
// worth at a time while the consumer frees the buffer piece by piece.
const int room_share = 4;

// Low-level failures go straight to standard output, naming the function
// and source line, with the system's text for err unless it is 0.
void print_error(const char* func, int line, int err, const char* what) {
  if (err)
    std::printf("***Error [%s:%d %s] %s\n", func, line, std::strerror(err), what);
  else
    std::printf("***Error [%s:%d] %s\n", func, line, what);
  std::fflush(stdout);
}

[[noreturn]] void out_of_memory(const char* func, int line) {
  print_error(func, line, errno, "Ran out of memory");
  std::exit(1);
}

}  // namespace

bool DataCondition::condition() {
  if (fifo->rdptr.load() != fifo->wrptr.load()) return true;
  // Announce the waiter, then look again: a writer stores its position
  // before it looks at the flag, so one of the two always sees the other.
  fifo->_waiting.store(true);
  return fifo->rdptr.load() != fifo->wrptr.load();
}

Fifo::Fifo(unsigned int sz)
    : condition(this),
      thread(this),
      fd(-1),
      _priv(new FifoPriv),
      bfsiz(1),
      buff(nullptr),
      rdptr(nullptr),
      wrptr(nullptr),
      end(nullptr),
      _waiting(false),
      _room_wanted(0) {
  if (sz > max_initial_capacity) sz = max_initial_capacity;
  bfsiz = static_cast<unsigned int>(round_up_pow2(sz));
  buff = static_cast<char*>(std::malloc(bfsiz.load()));
  if (!buff) out_of_memory(__PRETTY_FUNCTION__, __LINE__ - 1);
  rdptr = buff;
  wrptr = buff;
  end = buff + bfsiz;
}

Fifo::~Fifo() {
  detach();
  std::free(buff);
  delete _priv;
}

void Fifo::resize(unsigned int sz) {
  bool wake;
  {
    MutexLock lock(*this);
    detail::PlainLock filling(_priv->fill);
    if (sz > bfsiz) {
      unsigned int more = sz - bfsiz;
      grow(more > static_cast<unsigned int>(INT_MAX) ? INT_MAX : static_cast<int>(more));
    }
    wake = room_made();
  }
  if (wake) notify_channel();
}

bool Fifo::empty() {
  MutexLock lock(*this);
  return rdptr.load() == wrptr.load();
}

int Fifo::free_space() const {
  char* r = rdptr;
  char* w = wrptr;
  long cap = bfsiz.load();
  return r == w ? static_cast<int>(cap) : static_cast<int>((static_cast<long>(r - w) + cap) % cap);
}

int Fifo::held() const {
  char* r = rdptr;
  char* w = wrptr;
  return w >= r ? static_cast<int>(w - r) : static_cast<int>((end - r) + (w - buff));
}

int Fifo::space_left() {
  MutexLock lock(*this);
  return free_space();
}

int Fifo::data_available() {
  MutexLock lock(*this);
  return held();
}

void Fifo::reset() {
  bool wake;
  {
    MutexLock lock(*this);
    detail::PlainLock filling(_priv->fill);
    rdptr = buff;
    wrptr = buff;
    wake = room_made();
  }
  if (wake) notify_channel();
}

bool Fifo::room_made() {
  // The reader thread stores what it waits for before it looks at the free
  // space, and the consumer moves rdptr before it looks here: one of the two
  // sees the other. Only the one that clears the request wakes the thread.
  const int wanted = _room_wanted.load();
  if (wanted <= 0 || free_space() - 1 < wanted) return false;
  return _room_wanted.exchange(0) > 0;
}

void Fifo::notify_channel() {
  detail::PlainLock l(_priv->room_m);
  _priv->room.notify_all();
}

bool Fifo::wait_for_room(int wanted) {
  {
    MutexLock lock(*this);
    _room_wanted.store(wanted);
    // Freed meanwhile: no sleep.
    if (free_space() - 1 >= wanted) {
      _room_wanted.store(0);
      return !endpoll();
    }
  }
  // Not a cancellation point: detach() sets endpoll first and then wakes
  // this wait under the same lock, so the thread leaves by itself.
  NoCancel guard;
  detail::PlainLock l(_priv->room_m);
  while (_room_wanted.load() > 0 && !endpoll()) _priv->room.wait(_priv->room_m);
  _room_wanted.store(0);
  return !endpoll();
}

void Fifo::grow(int count) {
  if (count <= 0) return;
  unsigned long long target = static_cast<unsigned long long>(bfsiz) + static_cast<unsigned>(count);
  unsigned long long cap = round_up_pow2(target);
  if (cap > max_capacity) return;
  unsigned int ncap = static_cast<unsigned int>(cap);

  char* r = rdptr;
  char* w = wrptr;
  char* nbuf;
  int line;
  if (w > r) {
    // Contiguous data: the block can be resized in place.
    long roff = r - buff, woff = w - buff;
    line = __LINE__ + 1;
    nbuf = static_cast<char*>(std::realloc(buff, ncap));
    if (nbuf) {
      rdptr = nbuf + roff;
      wrptr = nbuf + woff;
    }
  } else {
    // Wrapped (or empty): unroll into a fresh block, oldest byte first.
    line = __LINE__ + 1;
    nbuf = static_cast<char*>(std::malloc(ncap));
    if (nbuf) {
      long tail = w == r ? 0 : end - r;
      long head = w == r ? 0 : w - buff;
      std::memcpy(nbuf, r, static_cast<size_t>(tail));
      std::memcpy(nbuf + tail, buff, static_cast<size_t>(head));
      std::free(buff);
      rdptr = nbuf;
      wrptr = nbuf + tail + head;
    }
  }
  if (!nbuf) out_of_memory(__PRETTY_FUNCTION__, line);
  buff = nbuf;
  end = nbuf + ncap;
  bfsiz = ncap;
}

void Fifo::notify_reader() {
  // Only a thread that found the buffer empty can be asleep. Signalling
  // under the condition's own lock closes the window between that test of
  // the predicate and its going to sleep; all waiters are woken because the
  // flag cannot tell how many there are.
  if (!_waiting.exchange(false)) return;
  MutexLock lock(condition);
  condition.notify_all();
}

int Fifo::write(const char* data, int count, bool force) {
  if (count <= 0) return 0;
  int result = 0;
  {
    MutexLock lock(*this);
    detail::PlainLock filling(_priv->fill);
    int room = free_space();
    if (room <= count) {
      if (!force) return 0;
      grow(count);
      room = free_space();
    }
    if (room <= count) {
      Quarn::ostream os;
      os << loglevel(Log::error) << "Fifo::write refused to write past the read pointer" << std::endl;
    } else {
      wrptr.store(ring_copy(wrptr, const_cast<char*>(data), count, true));
      result = count;
    }
  }
  notify_reader();
  return result;
}

char* Fifo::ring_copy(char* pos, char* flat, int count, bool into_ring) {
  long first = end - pos;
  if (first > count) first = count;
  char* ring[2] = {pos, buff};
  long part[2] = {first, count - first};
  for (int i = 0; i < 2; ++i) {
    if (into_ring)
      std::memcpy(ring[i], flat, static_cast<size_t>(part[i]));
    else
      std::memcpy(flat, ring[i], static_cast<size_t>(part[i]));
    flat += part[i];
  }
  char* after = pos + first;
  return after == end ? buff + part[1] : after;
}

int Fifo::read(char* data, int count) {
  if (count <= 0) return 0;
  // Wait only when the buffer is empty; it can be emptied again (reset)
  // between the wake-up and the lock, so test once more under the lock.
  for (;;) {
    int n = -1;
    bool wake = false;
    {
      MutexLock lock(*this);
      if (rdptr.load() != wrptr.load()) {
        n = take(data, count);
        wake = room_made();
      }
    }
    if (wake) notify_channel();
    if (n >= 0) return n;
    condition.wait(-1);
  }
}

int Fifo::read_available(char* data, int count) {
  if (count <= 0) return 0;
  bool wake = false;
  int n;
  {
    MutexLock lock(*this);
    n = held();
    if (n > count) n = count;
    if (n > 0) {
      rdptr.store(ring_copy(rdptr, data, n, false));
      wake = room_made();
    }
  }
  if (wake) notify_channel();
  return n;
}

int Fifo::take(char* data, int count) {
  char* r = rdptr;
  char* w = wrptr;
  int available = held();
  int n = count;
  int type = 0;
  if (count > available) {
    n = available;
    type = w > r ? 2 : 5;
  }
  rdptr.store(ring_copy(rdptr, data, n, false));
  if (type) {
    Quarn::ostream os;
    os << loglevel(Log::warning) << "***** Fifo::read (type " << type << ") - expect problems " << n << " != " << count
       << std::endl;
  }
  return n;
}

int Fifo::wait_for_data(int timeout) {
  condition.wait(timeout);
  return data_available();
}

int Fifo::read_from_channel(int* wanted) {
  *wanted = 0;
  int pending = 0;
  if (::ioctl(fd, FIONREAD, &pending) < 0 || pending <= 0) return 0;

  // A cancellation (detach) must not land between the read and the advance
  // of wrptr, nor leave a lock held: it waits for the next poll.
  NoCancel guard;
  struct iovec piece[2];
  int pieces = 0;
  char* w = nullptr;
  char* ring_start = nullptr;
  char* ring_end = nullptr;
  // Most transfers fit the free space as it is: they are sized under the
  // fill lock alone, so the reader thread and the consumer never queue on
  // the Fifo lock for them.
  _priv->fill.lock();
  pieces = plan_transfer(pending, false, piece, &w, &ring_start, &ring_end);
  if (pieces == 0) {
    _priv->fill.unlock();
    // Growth, or a buffer too full: the Fifo lock, then the fill lock.
    MutexLock lock(*this);
    if (free_space() <= pending) grow(pending);
    if (free_space() - 1 <= 0) {
      // Full at the ceiling, the consumer behind: wait until it has freed a
      // good part of the buffer rather than move a sliver per wake-up.
      *wanted = std::max(1, std::min(pending, static_cast<int>(bfsiz.load() / room_share)));
      return 0;
    }
    _priv->fill.lock();
    pieces = plan_transfer(pending, true, piece, &w, &ring_start, &ring_end);
  }
  // The free space is the reader thread's alone while it holds the fill
  // lock, and the consumer takes only bytes before wrptr: the one copy out
  // of the descriptor runs beside the consumer's reads. Storing wrptr
  // publishes the bytes; the storage cannot move before the fill lock goes.
  ssize_t got = ::readv(fd, piece, pieces);
  int moved = 0;
  if (got > 0) {
    w += got;
    if (w >= ring_end) w = ring_start + (w - ring_end);
    wrptr.store(w);
    moved = static_cast<int>(got);
  }
  _priv->fill.unlock();
  if (moved) notify_reader();
  return moved;
}

int Fifo::plan_transfer(int pending, bool partial, ::iovec* piece, char** w, char** ring_start, char** ring_end) {
  // free_space() without the Fifo lock: wrptr cannot move (the fill lock is
  // held), and a consumer moving rdptr only makes the room found smaller.
  char* at = wrptr.load();
  const int room = free_space() - 1;
  if (room < pending && !partial) return 0;
  const int want = room < pending ? room : pending;
  if (want <= 0) return 0;
  *w = at;
  *ring_start = buff;
  *ring_end = end;
  long first = end - at;
  if (first > want) first = want;
  piece[0].iov_base = at;
  piece[0].iov_len = static_cast<size_t>(first);
  if (want == first) return 1;
  piece[1].iov_base = buff;
  piece[1].iov_len = static_cast<size_t>(want - first);
  return 2;
}

void FifoThread::run() {
  struct pollfd pfd;
  pfd.fd = fifo->fd;
  pfd.events = POLLIN | POLLPRI | POLLERR;
  pfd.revents = 0;
  fifo->endpoll(false);
  // Only attach() clears the flag, and only while no reader thread runs.
  fifo->_priv->_in_loop = 1;
  for (;;) {
    int rc = ::poll(&pfd, 1, 1000);
    if (rc > 0) {
      int wanted = 0;
      if (fifo->read_from_channel(&wanted) == 0) {
        if (wanted > 0) {
          if (!fifo->wait_for_room(wanted)) return;
        } else {
          ::poll(nullptr, 0, idle_pause_ms);
        }
      }
      continue;
    }
    if (rc == 0 || errno == EINTR) {
      if (fifo->endpoll()) return;
      continue;
    }
    print_error(__PRETTY_FUNCTION__, __LINE__, errno, "error polling for data");
    return;
  }
}

int Fifo::attach(int fildes) {
  detach();
  fd = fildes;
  _priv->_in_loop = 0;
  thread.start();
  auto until = std::chrono::steady_clock::now() + attach_bound;
  while (_priv->_in_loop.load() == 0) {
    // A thread that could not be created is reported stopped at once; the
    // time bound covers any other way of never reaching the loop.
    if (thread.is_stopped() || std::chrono::steady_clock::now() > until) {
      Quarn::ostream os;
      os << loglevel(Log::error) << "Fifo::attach could not start the reader thread" << std::endl;
      detach();
      return -1;
    }
    Quarn::wait(0.00001);
  }
  return 0;
}

void Fifo::detach() {
  endpoll(true);
  notify_channel();
  thread.stop();
}

bool Fifo::running() const { return _priv->_in_loop.load() != 0; }

bool Fifo::endpoll() const { return _priv->_end_poll.load() != 0; }

void Fifo::endpoll(bool x) { _priv->_end_poll = x ? 1 : 0; }

}  // namespace Quarn
