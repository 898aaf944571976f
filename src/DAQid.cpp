// Identifiers: canonical text and numeric readings with the results of a
// 32-bit target (long and unsigned long of 32 bits), computed here with
// 64-bit parsing and explicit saturation.
#include <quarn/DAQid.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace {

// Decimal text of v: no padding, no grouping whatever the global locale,
// "-" only for negative values.
template <class T>
std::string get_string(T v) {
  return std::to_string(v);
}

// Result of parsing a text with automatic base, as the C library does.
struct Parsed {
  bool whole;     // the parse consumed the entire text
  bool negative;  // a "-" preceded the digits
  bool overflow;  // the magnitude exceeds 64 bits
  uint64_t magnitude;
};

// The stored text never holds a NUL (it ends at the first one), so the C
// library's parse sees all of it.
Parsed parse(const std::string& text) {
  const char* s = text.c_str();
  Parsed p{false, false, false, 0};
  char* end = nullptr;
  int saved = errno;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 0);
  p.overflow = errno == ERANGE;
  errno = saved;
  p.whole = end == s + text.size();
  const char* c = s;
  while (std::isspace(static_cast<unsigned char>(*c))) ++c;
  p.negative = *c == '-';
  // strtoull negates in unsigned arithmetic; undo that to get the magnitude.
  p.magnitude = p.negative ? uint64_t(0) - v : v;
  return p;
}

// strtoul(s, 0) of a 32-bit target: saturates at 4294967295, "-n" wraps.
uint32_t as_ulong32(const Parsed& p) {
  if (p.overflow || p.magnitude > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  uint32_t m = static_cast<uint32_t>(p.magnitude);
  return p.negative ? uint32_t(0) - m : m;
}

// strtol(s, 0) of a 32-bit target: saturates at the 32-bit signed limits.
int32_t as_long32(const Parsed& p) {
  const uint64_t limit = p.negative ? uint64_t(1) << 31 : (uint64_t(1) << 31) - 1;
  if (p.overflow || p.magnitude > limit)
    return p.negative ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
  return p.negative ? static_cast<int32_t>(-static_cast<int64_t>(p.magnitude)) : static_cast<int32_t>(p.magnitude);
}

std::string convert_hex(const std::string& s) {
  Parsed p = parse(s);
  if (!p.whole) return s;
  return get_string<unsigned int>(as_ulong32(p));
}

}  // namespace

namespace Quarn {

// The text ends at the first NUL, as it does from a const char*: a string
// with one inside would otherwise hold bytes that its C view hides.
DAQid::DAQid(const std::string& s) : _str(convert_hex(std::string(s.c_str()))) {}
// A null s throws from the string construction: a caller error.
DAQid::DAQid(const char* s) : _str(convert_hex(std::string(s))) {}
DAQid::DAQid(int v) : _str(get_string<int>(v)) {}
DAQid::DAQid(short v) : _str(get_string<short>(v)) {}
DAQid::DAQid(unsigned int v) : _str(get_string<unsigned int>(v)) {}
DAQid::DAQid(unsigned long v)
    : _str(get_string<unsigned long>(v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                              : v)) {}
DAQid::DAQid(unsigned short v) : _str(get_string<unsigned short>(v)) {}
DAQid::DAQid(const DAQid&) = default;
DAQid& DAQid::operator=(const DAQid&) = default;

DAQid::operator int() const {
  Parsed p = parse(_str);
  return p.whole ? as_long32(p) : 0;
}

DAQid::operator unsigned int() const {
  Parsed p = parse(_str);
  return p.whole ? static_cast<unsigned int>(as_long32(p)) : 0u;
}

DAQid::operator unsigned long() const {
  Parsed p = parse(_str);
  return p.whole ? as_ulong32(p) : 0ul;
}

DAQid::operator unsigned short() const {
  Parsed p = parse(_str);
  return p.whole ? static_cast<unsigned short>(as_ulong32(p) & 0xffffu) : 0;
}

}  // namespace Quarn

std::ostream& operator<<(std::ostream& os, const Quarn::DAQid& id) { return os << id.str(); }
