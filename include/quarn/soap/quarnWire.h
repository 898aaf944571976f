// The generated proxy quarnSOAPProxy and the wire classes, for programs that
// call the remote-control service directly. Include this rather than the
// generated header: the wire classes' type information then stays one with
// the library's even in programs built with hidden symbols.
// A proxy serves one call at a time; each call blocks until its reply.
#pragma once

#pragma GCC visibility push(default)
#include "soapquarnSOAPProxy.h"
#pragma GCC visibility pop
