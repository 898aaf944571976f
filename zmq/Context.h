// The process's ZeroMQ context. Internal to libquarnzmq.
//
// ZeroMQ's waits are cancellation points in the C library; a cancellation
// there would unwind through ZeroMQ's own bookkeeping. Every call into
// ZeroMQ is made under a detail::NoCancel (detail/Locks.h); callers that
// wait look for a cancellation between their bounded waits.
#pragma once

namespace Quarn {
namespace detail {

// Made on first use and never terminated: terminating would wait for every
// socket of the process, and a socket closed at exit would find it gone.
void* zmqContext();

}  // namespace detail
}  // namespace Quarn
