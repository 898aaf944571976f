// Identifier texts against a model of their readings written here from the
// rules alone: a hand-written numeric-literal parser with 64-bit arithmetic
// and explicit saturation, no C library conversion. The input is the text
// given to the std::string constructor (embedded NULs included), whose text
// ends at the first NUL as the const char* constructor's does; its first
// bytes are also read as integers for the integer constructors.
#include <quarn/DAQid.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

using Quarn::DAQid;

namespace {

// Reading of a text in numeric-literal notation: blanks, a sign, then "0x"
// hexadecimal, leading-zero octal or decimal digits.
struct Reading {
  bool whole = false;  // every byte of the text was consumed
  bool negative = false;
  uint64_t magnitude = 0;  // saturated at kBig
};

// Any magnitude above 32 bits saturates every reading alike.
constexpr uint64_t kBig = uint64_t(1) << 40;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

Reading read_text(const std::string& s) {
  Reading r;
  size_t i = 0, n = s.size();
  while (i < n && blank(s[i])) ++i;
  if (i < n && (s[i] == '+' || s[i] == '-')) r.negative = s[i++] == '-';
  unsigned base = 10;
  if (i < n && s[i] == '0') {
    if (i + 2 < n && (s[i + 1] == 'x' || s[i + 1] == 'X') && digit_value(s[i + 2]) < 16) {
      base = 16;
      i += 2;
    } else {
      base = 8;
    }
  }
  size_t first = i;
  while (i < n && digit_value(s[i]) < static_cast<int>(base)) {
    r.magnitude = r.magnitude * base + static_cast<unsigned>(digit_value(s[i]));
    if (r.magnitude > kBig) r.magnitude = kBig;
    ++i;
  }
  // No digit at all converts nothing: only the empty text is then whole.
  r.whole = i > first ? i == n : n == 0;
  if (i == first) r.negative = false, r.magnitude = 0;
  return r;
}

// The unsigned long reading of a 32-bit target: saturates, "-n" wraps.
uint32_t ulong32(const Reading& r) {
  if (r.magnitude > 0xffffffffu) return 0xffffffffu;
  uint32_t m = static_cast<uint32_t>(r.magnitude);
  return r.negative ? uint32_t(0) - m : m;
}

// The signed long reading of a 32-bit target: saturates at both limits.
int32_t long32(const Reading& r) {
  if (r.negative)
    return r.magnitude > 0x80000000u ? INT32_MIN : static_cast<int32_t>(-static_cast<int64_t>(r.magnitude));
  return r.magnitude > 0x7fffffffu ? INT32_MAX : static_cast<int32_t>(r.magnitude);
}

std::string decimal(int64_t v) {
  bool neg = v < 0;
  uint64_t m = neg ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + m % 10));
    m /= 10;
  } while (m);
  return neg ? "-" + out : out;
}

std::string canonical(const std::string& s) {
  Reading r = read_text(s);
  return r.whole ? decimal(ulong32(r)) : s;
}

// Bytes outside printable ASCII as \xNN, so NULs and blanks show.
std::string shown(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

[[noreturn]] void mismatch(const char* what, const std::string& given, const std::string& got,
                           const std::string& want) {
  std::fprintf(stderr, "%s of \"%s\": got \"%s\", expected \"%s\"\n", what, shown(given).c_str(), shown(got).c_str(),
               shown(want).c_str());
  std::abort();
}

void check_text(const char* what, const std::string& given, const DAQid& id, const std::string& want) {
  if (id.str() != want) mismatch(what, given, id.str(), want);
  if (std::string(static_cast<const char*>(id)) != want.c_str()) mismatch("const char* view", given, id.str(), want);
}

// Every numeric reading of id against the model's reading of its text.
void check_readings(const std::string& given, const DAQid& id) {
  Reading r = read_text(id.str());
  int64_t want_int = r.whole ? long32(r) : 0;
  uint64_t want_uint = r.whole ? static_cast<uint32_t>(long32(r)) : 0;
  uint64_t want_ulong = r.whole ? ulong32(r) : 0;
  uint64_t want_ushort = r.whole ? (ulong32(r) & 0xffffu) : 0;
  if (int(id) != want_int) mismatch("int reading", given, decimal(int(id)), decimal(want_int));
  if (static_cast<unsigned int>(id) != want_uint)
    mismatch("unsigned int reading", given, decimal(static_cast<unsigned int>(id)), decimal(int64_t(want_uint)));
  if (static_cast<unsigned long>(id) != want_ulong)
    mismatch("unsigned long reading", given, decimal(int64_t(static_cast<unsigned long>(id))),
             decimal(int64_t(want_ulong)));
  if (static_cast<unsigned short>(id) != want_ushort)
    mismatch("unsigned short reading", given, decimal(static_cast<unsigned short>(id)), decimal(int64_t(want_ushort)));
}

template <class T>
T take(const uint8_t* data, size_t size) {
  T v{};
  std::memcpy(&v, data, size < sizeof v ? size : sizeof v);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string c_text(text.c_str());

  DAQid from_string(text);
  check_text("std::string constructor", text, from_string, canonical(c_text));
  check_readings(text, from_string);

  DAQid from_c(c_text.c_str());
  check_text("const char* constructor", c_text, from_c, canonical(c_text));
  check_readings(c_text, from_c);

  // Copies, assignment and insertion keep the text whole.
  DAQid copy(from_string);
  check_text("copy", text, copy, from_string.str());
  copy = from_c;
  check_text("assignment", c_text, copy, from_c.str());
  std::ostringstream os;
  os << from_string;
  if (os.str() != from_string.str()) mismatch("insertion", text, os.str(), from_string.str());

  // The integer constructors write their own type in decimal; unsigned long
  // saturates at 32 bits as the same number given as text does.
  const int i = take<int>(data, size);
  const short sh = take<short>(data, size);
  const unsigned int ui = take<unsigned int>(data, size);
  const unsigned short us = take<unsigned short>(data, size);
  const unsigned long ul = take<unsigned long>(data, size);
  check_text("int constructor", text, DAQid(i), decimal(i));
  check_text("short constructor", text, DAQid(sh), decimal(sh));
  check_text("unsigned int constructor", text, DAQid(ui), decimal(ui));
  check_text("unsigned short constructor", text, DAQid(us), decimal(us));
  check_text("unsigned long constructor", text, DAQid(ul), decimal(ul > 0xffffffffu ? 0xffffffffu : int64_t(ul)));
  check_readings(text, DAQid(i));
  check_readings(text, DAQid(ul));
  return 0;
}
