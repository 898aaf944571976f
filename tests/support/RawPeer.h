// What the tests of the service and the client need to play a peer by hand:
// a raw loopback connection, and a body gzip-compressed as HTTP carries it.
// Compiled once, in quarn_test_support.
#pragma once

#include <string>

namespace quarn_test {

// A connection to port on 127.0.0.1, close-on-exec; -1 when refused.
int connect_to(int port);

// text as one gzip stream.
std::string gzipped(const std::string& text);

}  // namespace quarn_test
