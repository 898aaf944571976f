// The generated proxy quarnSOAPProxy and the wire classes, for programs that
// call the remote-control service directly. Include this rather than the
// generated header: the wire classes' type information then stays one with
// the library's even in programs built with hidden symbols.
// A proxy serves one call at a time; each call blocks until its reply.
#pragma once

#pragma GCC visibility push(default)
#include "soapquarnSOAPProxy.h"
#pragma GCC visibility pop

// The modes both ends of the wire run in; a proxy made directly takes them
// with quarnSOAPProxy(quarnWireMode), a service with soap_set_mode.
// SOAP_C_UTFSTRING: strings are UTF-8 text, sent as such and decoded into
// UTF-8 (otherwise each byte travels as one Latin-1 character).
// SOAP_XML_TREE: messages are plain trees; no id/href is resolved on input
// or written on output. The interface has no multi-reference values, and
// resolving them lets a hostile peer corrupt memory.
constexpr soap_mode quarnWireMode = SOAP_C_UTFSTRING | SOAP_XML_TREE;
