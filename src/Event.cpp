// Events: a byte count and an owned copy of the bytes, from the class-wide
// allocators; a reused event keeps storage larger than its count.
#include <quarn/Monitor.h>

#include <cstdint>
#include <cstring>

namespace Quarn {

std::allocator<Event> Event::event_allocator;
std::allocator<char> Event::data_allocator;

namespace {
// The bytes of an event, from the class-wide allocator, on cache lines of
// their own: a monitor's producer rewrites the bytes of reused events while
// its consumer reads other events, and a block sharing a line with another
// event's header or bytes would move that line between their cores on
// every copy. The block starts at the first line boundary past its
// allocation's start, whose distance is kept in the byte before it, and
// takes whole lines.
constexpr size_t kLine = 64;

size_t blockBytes(int n) { return (static_cast<size_t>(n) + kLine - 1) / kLine * kLine + kLine; }

char* allocateBytes(int n) {
  char* base = Event::data_allocator.allocate(blockBytes(n));
  const size_t skip = kLine - reinterpret_cast<uintptr_t>(base) % kLine;  // 1 to 64
  char* data = base + skip;
  data[-1] = static_cast<char>(skip - 1);
  return data;
}

void freeBytes(char* data, int n) {
  char* base = data - (static_cast<unsigned char>(data[-1]) + 1);
  Event::data_allocator.deallocate(base, blockBytes(n));
}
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
  if (_data) freeBytes(_data, _cap);
  _data = nullptr;
  _cap = 0;
}

void Event::fill(int size, const char* data) {
  // A reused event's header was last read by the consumer: left unwritten
  // when it stays the same, its line is not taken back from that core.
  if (_size != size) _size = size;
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

}  // namespace Quarn
