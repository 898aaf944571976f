// The process's one ZeroMQ context.
#include <zmq.h>

#include <stdexcept>
#include <string>

#include "Context.h"

namespace Quarn {
namespace detail {

void* zmqContext() {
  static void* ctx = [] {
    void* c = zmq_ctx_new();
    if (!c) throw std::runtime_error(std::string("cannot make a ZeroMQ context: ") + zmq_strerror(zmq_errno()));
    return c;
  }();
  return ctx;
}

}  // namespace detail
}  // namespace Quarn
