// What the service's poller learns of a request before any worker sees it:
// where its head and body end, its credential, its Host, and whether its
// XML stays within the bounds of elements and attributes.
// Pure functions of their arguments: safe from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace quarn_service {

struct RequestLimits {
  size_t maxHead = 32 * 1024;  // bytes of the request line and header fields
  size_t maxBody = 1 << 20;    // bytes of the body as sent
  size_t maxElements = 20000;  // XML elements of the body
  size_t maxAttributes = 64;   // XML attributes of one element
};

struct Request {
  std::string method, target, host;
  std::string version;  // "1.1" of "HTTP/1.1"
  std::string contentType, origin, connection;
  bool hasOrigin = false;                   // an Origin field, even an empty one
  bool hasCredential = false;               // a Basic credential, decoded
  std::string user, password;               // whole, NUL bytes included
  size_t expectLine = 0, expectLength = 0;  // an "Expect: 100-continue" line (length 0: none)
  size_t headEnd = 0;                       // bytes of the head, blank line included
  size_t end = 0;                           // bytes of the whole request (complete only)
  std::string chunkedBody;                  // a chunked body without its framing (complete only)
  bool chunked = false;
};

enum class Framing { incomplete, complete, refused };

// Frames the request at the start of in. refused: status is the HTTP
// status to answer and why says what was wrong.
Framing frame(const std::string& in, const RequestLimits& l, Request& r, int& status, std::string& why);

// A Host field value the service may write back into a URL: a name, an
// IPv4 address or a bracketed IPv6 address, with an optional port.
bool well_formed_host(const std::string& host);

// False, with why, when the XML text holds more elements, or one element
// more attributes, than the bounds allow. Counts tags only; it parses
// nothing else.
bool xml_within(const char* p, size_t n, size_t maxElements, size_t maxAttributes, std::string& why);

// Compares two secrets in time that depends on their lengths only.
bool same_secret(const std::string& a, const std::string& b);

}  // namespace quarn_service
