// The process's ZeroMQ context and the cancellation guard around calls into
// ZeroMQ. Internal to libquarnzmq.
#pragma once

#include <pthread.h>

namespace Quarn {
namespace detail {

// Made on first use and never terminated: terminating would wait for every
// socket of the process, and a socket closed at exit would find it gone.
void* zmqContext();

// ZeroMQ's waits are cancellation points in the C library; a cancellation
// there would unwind through ZeroMQ's own bookkeeping. Every call is made
// with cancellation off; callers that wait look for a cancellation between
// their bounded waits.
class ZmqNoCancel {
 public:
  ZmqNoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &_old); }
  ~ZmqNoCancel() { pthread_setcancelstate(_old, nullptr); }
  ZmqNoCancel(const ZmqNoCancel&) = delete;
  ZmqNoCancel& operator=(const ZmqNoCancel&) = delete;

 private:
  int _old = PTHREAD_CANCEL_ENABLE;
};

// 32-bit little-endian fields of the stream and the files.
inline void put32(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}
inline unsigned get32(const unsigned char* p) {
  return static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8 | static_cast<unsigned>(p[2]) << 16 |
         static_cast<unsigned>(p[3]) << 24;
}
inline void put16(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline unsigned get16(const unsigned char* p) { return static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8; }

}  // namespace detail
}  // namespace Quarn
