// Events: a byte count and an owned copy of the bytes, from the class-wide
// allocators; a reused event keeps storage larger than its count.
#include <quarn/Monitor.h>

#include <cstring>

namespace Quarn {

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

}  // namespace Quarn
