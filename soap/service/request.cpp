// The service's reading of a request before a worker serves it: HTTP
// framing, the Basic credential, the Host field and a count of XML tags.
#include "request.h"

#include <cctype>
#include <cstring>

namespace quarn_service {

namespace {

// Lengths are compared first, so a prefix such as "Content" does not match "Content-Length" and
// one index serves both strings. The unsigned char casts keep bytes above 0x7f from reaching
// tolower as negative values, which it does not accept.
bool iequal(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Narrows the half-open range [b, e), so a string of blanks ends with b == e and gives an empty
// result. A carriage return is dropped at the end only, which lets chunks() hand over a size line
// with its CR still on.
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// Strict base64 (padding optional); false on any other character.
bool base64_decode(const std::string& in, std::string& out) {
  out.clear();
  // acc takes six bits per character, bits counts those not yet written, and a byte leaves once
  // eight are there. "TWE=" goes 6 bits, then 12 (writes 'M', keeps 4), then 10 (writes 'a', keeps
  // 2). Old high bits stay in acc until they shift out; the 0xff mask hides them.
  unsigned acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char ch : in) {
    int v;
    if (ch >= 'A' && ch <= 'Z')
      v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z')
      v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9')
      v = ch - '0' + 52;
    else if (ch == '+')
      v = 62;
    else if (ch == '/')
      v = 63;
    else if (ch == '=') {
      ++pad;
      continue;
    } else
      return false;
    if (pad) return false;  // data after padding
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return pad <= 2;
}

// The cap on the digit count is what keeps v from overflowing: the callers pass 12 and 5. On
// false, v may be unset or half built, so the result must be tested before v is read.
bool digits(const std::string& s, size_t max, unsigned long long& v) {
  if (s.empty() || s.size() > max) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

Framing refuse(int st, const char* text, int& status, std::string& why) {
  status = st;
  why = text;
  return Framing::refused;
}

// Frames a chunked body that starts at pos, its data gathered in
// r.chunkedBody.
Framing chunks(const std::string& in, size_t pos, const RequestLimits& l, Request& r, int& status, std::string& why) {
  // Nothing is kept between calls: after an incomplete result, the next call gathers the chunks
  // again from the first one.
  r.chunkedBody.clear();
  for (;;) {
    const size_t eol = in.find('\n', pos);
    if (eol == std::string::npos) {
      // Without this cap, a sender that never ends its size line would be waited for indefinitely.
      if (in.size() - pos > 64) return refuse(400, "a chunk size line is too long", status, why);
      return Framing::incomplete;
    }
    std::string line = in.substr(pos, eol - pos);
    // Whatever follows a semicolon is a chunk extension and is ignored: "1a;x=1" becomes "1a",
    // which is 1 * 16 + 10 = 26 bytes.
    const size_t semi = line.find(';');
    if (semi != std::string::npos) line.resize(semi);
    line = trim(line);
    // At most eight hex digits keep n within 0xffffffff, so with a 64-bit size_t the sums below
    // cannot wrap.
    if (line.empty() || line.size() > 8) return refuse(400, "a chunk size is not a number", status, why);
    size_t n = 0;
    for (char c : line) {
      if (!std::isxdigit(static_cast<unsigned char>(c)))
        return refuse(400, "a chunk size is not a number", status, why);
      n = n * 16 +
          static_cast<size_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
    }
    pos = eol + 1;
    if (n == 0) {
      // Trailer fields, then a blank line.
      for (;;) {
        const size_t e = in.find('\n', pos);
        if (e == std::string::npos) {
          if (in.size() - pos > l.maxHead) return refuse(431, "the trailer is too long", status, why);
          return Framing::incomplete;
        }
        const bool blank = e == pos || (e == pos + 1 && in[pos] == '\r');
        pos = e + 1;
        if (blank) {
          r.end = pos;
          return Framing::complete;
        }
      }
    }
    // Tested on the announced size, before the data is waited for or copied.
    if (r.chunkedBody.size() + n > l.maxBody) return refuse(413, "the request is too large", status, why);
    if (in.size() < pos + n) {
      // chunkedBody counts data only. This bounds the raw bytes after the head, framing included,
      // while a chunk is still arriving.
      if (in.size() - r.headEnd > l.maxBody + l.maxHead) return refuse(413, "the request is too large", status, why);
      return Framing::incomplete;
    }
    r.chunkedBody.append(in, pos, n);
    pos += n;
    // The data's line end.
    if (in.size() < pos + 1) return Framing::incomplete;
    // Either CR LF or a lone LF may close the data. A CR at the very end of the buffer cannot be
    // judged until the next byte is there.
    if (in[pos] == '\r') {
      if (in.size() < pos + 2) return Framing::incomplete;
      ++pos;
    }
    if (in[pos] != '\n') return refuse(400, "a chunk does not end its line", status, why);
    ++pos;
  }
}

}  // namespace

// Finds the blank line first, then reads the fields, then works out where the body ends. r is
// rebuilt on each call, so after incomplete the same bytes can be passed again with more behind
// them. Fields of r may be filled even when the result is not complete.
Framing frame(const std::string& in, const RequestLimits& l, Request& r, int& status, std::string& why) {
  r = Request();
  // A lone line feed ends a line as well, as the runtime reads it.
  size_t end = std::string::npos, headEnd = 0;
  for (size_t i = in.find('\n'); i != std::string::npos; i = in.find('\n', i + 1)) {
    // end is the line feed that closes the last line of the head, and headEnd the first byte after
    // the blank line. For "GET / HTTP/1.1\r\n\r\n" they are 15 and 18.
    if (i + 1 < in.size() && in[i + 1] == '\n') {
      end = i;
      headEnd = i + 2;
      break;
    }
    if (i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') {
      end = i;
      headEnd = i + 3;
      break;
    }
  }
  if (end == std::string::npos) {
    if (in.size() > l.maxHead) return refuse(431, "the request head is too long", status, why);
    return Framing::incomplete;
  }
  // The test above covers only a head still without its blank line; one that arrives whole is
  // measured here.
  if (headEnd > l.maxHead) return refuse(431, "the request head is too long", status, why);
  r.headEnd = headEnd;

  bool haveLength = false;
  unsigned long long length = 0;
  size_t pos = 0;
  bool first = true;
  while (pos <= end) {
    size_t eol = in.find('\n', pos);
    if (eol == std::string::npos || eol > end) eol = end;
    std::string line = in.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t lineStart = pos;
    pos = eol + 1;
    if (first) {
      first = false;
      // In "GET /a HTTP/1.1" the spaces are at a = 3 and b = 6, so the version starts at b + 6 =
      // 12, just past "HTTP/".
      const size_t a = line.find(' ');
      const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
      if (a == std::string::npos || b == std::string::npos || line.compare(b + 1, 5, "HTTP/") != 0)
        return refuse(400, "not an HTTP request", status, why);
      r.method = line.substr(0, a);
      r.target = line.substr(a + 1, b - a - 1);
      r.version = line.substr(b + 6);
      for (char c : r.method)
        if (!std::isupper(static_cast<unsigned char>(c))) return refuse(400, "not an HTTP request", status, why);
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return refuse(400, "a header field without a colon", status, why);
    const std::string name = line.substr(0, colon);
    const std::string value = trim(line.substr(colon + 1));
    if (iequal(name, "Content-Length")) {
      unsigned long long v;
      // A repeated field passes only when it gives the same number, since two lengths would put
      // the request's end in two places.
      if (!digits(value, 12, v) || (haveLength && v != length)) return refuse(400, "a bad Content-Length", status, why);
      haveLength = true;
      length = v;
    } else if (iequal(name, "Transfer-Encoding")) {
      // The whole value is compared, so a list such as "gzip, chunked" is refused too.
      if (!iequal(value, "chunked")) return refuse(501, "a transfer coding other than chunked", status, why);
      r.chunked = true;
    } else if (iequal(name, "Content-Encoding")) {
      // A compressed body would hide its XML from the bounds.
      if (!value.empty() && !iequal(value, "identity")) return refuse(415, "a compressed request body", status, why);
    } else if (iequal(name, "Host")) {
      r.host = value;
    } else if (iequal(name, "Content-Type")) {
      r.contentType = value;
    } else if (iequal(name, "Origin")) {
      r.hasOrigin = true;
      r.origin = value;
    } else if (iequal(name, "Connection")) {
      r.connection = value;
    } else if (iequal(name, "Authorization")) {
      const size_t sp = value.find(' ');
      if (sp != std::string::npos && iequal(value.substr(0, sp), "Basic")) {
        std::string cred;
        if (base64_decode(trim(value.substr(sp + 1)), cred)) {
          // The first colon splits, so a password may hold colons itself: "ann:x:y" gives "ann"
          // and "x:y". A credential that does not decode or has no colon is not refused here;
          // hasCredential just stays false.
          const size_t c = cred.find(':');
          if (c != std::string::npos) {
            r.hasCredential = true;
            r.user = cred.substr(0, c);
            r.password = cred.substr(c + 1);
          }
        }
      }
    } else if (iequal(name, "Expect") && iequal(value, "100-continue")) {
      // An offset into in and a length that counts the line end, as pos is already at the next
      // line.
      r.expectLine = lineStart;
      r.expectLength = pos - lineStart;
    }
  }
  if (r.chunked && haveLength) return refuse(400, "both a length and a chunked body", status, why);
  if (r.chunked) return chunks(in, headEnd, l, r, status, why);
  if (length > l.maxBody) return refuse(413, "the request is too large", status, why);
  // Without a length and a chunked coding a request has no body.
  r.end = headEnd + static_cast<size_t>(length);
  return in.size() >= r.end ? Framing::complete : Framing::incomplete;
}

bool well_formed_host(const std::string& h) {
  if (h.empty() || h.size() > 255) return false;
  size_t i = 0;
  if (h[0] == '[') {
    const size_t close = h.find(']');
    // At least two characters must stand between the brackets; "[::]", with close = 3, is the
    // shortest that passes.
    if (close == std::string::npos || close < 3) return false;
    for (i = 1; i < close; ++i)
      if (!std::isxdigit(static_cast<unsigned char>(h[i])) && h[i] != ':' && h[i] != '.') return false;
    i = close + 1;
  } else {
    for (; i < h.size() && h[i] != ':'; ++i) {
      const unsigned char c = static_cast<unsigned char>(h[i]);
      if (!std::isalnum(c) && c != '-' && c != '.') return false;
    }
    // i == 0 means that the value starts with its colon, as ":80" does, and names no host.
    if (i == 0 || h[0] == '-' || h[0] == '.') return false;
  }
  if (i == h.size()) return true;
  if (h[i] != ':') return false;
  unsigned long long port;
  // Five digits still allow 99999, hence the second bound. A colon with nothing after it fails,
  // because digits() refuses an empty string.
  return digits(h.substr(i + 1), 5, port) && port <= 65535;
}

bool xml_within(const char* p, size_t n, size_t maxElements, size_t maxAttributes, std::string& why) {
  size_t elements = 0;
  size_t i = 0;
  // Leaves i just past the mark, or at n when the mark is missing, which ends the scan.
  auto skipPast = [&](const char* mark) {
    const size_t m = std::strlen(mark);
    for (; i + m <= n; ++i)
      if (std::memcmp(p + i, mark, m) == 0) {
        i += m;
        return;
      }
    i = n;
  };
  while (i < n) {
    const void* lt = std::memchr(p + i, '<', n - i);
    if (!lt) break;
    i = static_cast<size_t>(static_cast<const char*>(lt) - p) + 1;
    if (i >= n) break;
    // The bytes after '<' tell the kind of markup. Comments and CDATA are tested before the
    // general '!' case because a '>' inside them would end that skip too early.
    if (p[i] == '?') {
      skipPast("?>");
    } else if (n - i >= 3 && std::memcmp(p + i, "!--", 3) == 0) {
      skipPast("-->");
    } else if (n - i >= 8 && std::memcmp(p + i, "![CDATA[", 8) == 0) {
      skipPast("]]>");
    } else if (p[i] == '!' || p[i] == '/') {
      skipPast(">");
    } else {
      // End tags took the branch above, so "<a></a>" and "<a/>" count as one element each.
      if (++elements > maxElements) {
        why = "the request has more than " + std::to_string(maxElements) + " XML elements";
        return false;
      }
      // Attributes: one '=' outside quoted values each.
      size_t attributes = 0;
      char quote = 0;
      for (; i < n; ++i) {
        const char c = p[i];
        // Inside quotes only the matching quote matters: the tag <a b="x=1>2" c='y'> counts two
        // attributes and ends at its last character.
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '=') {
          if (++attributes > maxAttributes) {
            why = "an XML element of the request has more than " + std::to_string(maxAttributes) + " attributes";
            return false;
          }
        } else if (c == '>') {
          ++i;
          break;
        }
      }
    }
  }
  return true;
}

bool same_secret(const std::string& a, const std::string& b) {
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  // Unequal lengths must mark diff from the start: missing bytes are read as 0 below, so "ab" and
  // "ab" plus a NUL would otherwise compare equal.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Differences are gathered with OR, so a later matching byte cannot clear an earlier mismatch
    // and the loop needs no early exit.
    diff |= static_cast<unsigned char>(x ^ y);
  }
  // Read through a volatile so the loop is not cut short at the first
  // difference.
  volatile unsigned char result = diff;
  return result == 0;
}

}  // namespace quarn_service
