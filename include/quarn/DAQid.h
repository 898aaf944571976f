// Identifiers of modules, run managers, run states and parameter owners: a
// text value in which numbers are kept in one canonical decimal form, so that
// registries keyed on str() find the same object for 16, "16", "0x10", "020".
// A DAQid is a plain value: no locking, safe to share read-only between threads.
#pragma once

#include <quarn/Export.h>

#include <ostream>
#include <string>

namespace Quarn {

class QUARN_EXPORT DAQid {
 public:
  // Text in numeric-literal notation (decimal, 0x hexadecimal, leading-zero
  // octal, optional sign and leading blanks) is stored as its decimal value
  // read as an unsigned 32-bit number (saturating at 4294967295, "-n" wraps);
  // any other text is stored unchanged. The text ends at its first NUL, from
  // a std::string as from a const char*. A null pointer is a caller error:
  // std::logic_error, as the string construction throws, never a read of address 0.
  DAQid(const std::string& s);
  DAQid(const char* s);
  DAQid(int v);
  DAQid(short v);
  DAQid(unsigned int v);
  // Values beyond 32 bits saturate at 4294967295, as the same number given as text does.
  DAQid(unsigned long v);
  DAQid(unsigned short v);
  DAQid(const DAQid& o);
  DAQid& operator=(const DAQid& o);

  const std::string& str() const { return _str; }
  const std::string& operator()() const { return _str; }
  // Valid while this identifier lives and is not assigned to.
  operator const char*() const { return _str.c_str(); }
  operator std::string() const { return _str; }

  // Numeric readings of the text; 0 unless the whole text is a number.
  // int saturates at the 32-bit limits; unsigned int is the int reading
  // converted (so it tops out at 2147483647); unsigned long saturates at
  // 4294967295; unsigned short keeps the low 16 bits of the unsigned reading.
  operator int() const;
  operator unsigned int() const;
  operator unsigned long() const;
  operator unsigned short() const;

 private:
  std::string _str;
};

}  // namespace Quarn

// Writes the text as a string insertion does (width and fill apply).
QUARN_EXPORT std::ostream& operator<<(std::ostream& os, const Quarn::DAQid& id);

namespace Quarn {
// Lets argument-dependent lookup find the insertion above from any namespace,
// even where another operator<< would hide the global one.
using ::operator<<;
}  // namespace Quarn
