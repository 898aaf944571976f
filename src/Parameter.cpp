// Text forms of parameter values. Numbers go through a fresh default-formatted
// string stream each time, so no formatting state leaks from one call into
// the next: decimal integers, and %g-style floating point with 6 significant
// digits.
#include <quarn/Parameter.h>

#include <locale>
#include <sstream>

namespace Quarn {

namespace {

template <class T>
std::string number_text(T v) {
  std::ostringstream os;
  // The classic locale, not the global one: an application that sets a
  // locale with digit grouping or a decimal comma must not change the text
  // that remote peers read back.
  os.imbue(std::locale::classic());
  os << v;
  return os.str();
}

// The scalar form of each supported element type.
std::string scalar_text(bool v) { return v ? "1" : "0"; }
// A character is its own text: one byte, NUL included.
std::string scalar_text(char v) { return std::string(1, v); }
std::string scalar_text(unsigned char v) { return std::string(1, static_cast<char>(v)); }
std::string scalar_text(short v) { return number_text(v); }
std::string scalar_text(unsigned short v) { return number_text(v); }
std::string scalar_text(int v) { return number_text(v); }
std::string scalar_text(unsigned int v) { return number_text(v); }
std::string scalar_text(long v) { return number_text(v); }
std::string scalar_text(unsigned long v) { return number_text(v); }
// Widened first, so a float shows the digits of its double value (0.1f
// still reads "0.1" at 6 significant digits).
std::string scalar_text(float v) { return number_text(static_cast<double>(v)); }
std::string scalar_text(double v) { return number_text(v); }

}  // namespace

template <class Type>
std::string dump_vector(const std::vector<Type>& v) {
  std::string out("< ");
  for (typename std::vector<Type>::size_type i = 0; i < v.size(); ++i) {
    out += scalar_text(static_cast<Type>(v[i]));
    out += ' ';
  }
  out += '>';
  return out;
}

template <>
std::string Par<std::string>::get_as_string() {
  return value;
}

template <>
std::string Par<char>::get_as_string() {
  return scalar_text(value);
}

template <>
std::string Par<unsigned char>::get_as_string() {
  return scalar_text(value);
}

#define QUARN_PAR_TEXT(T)                            \
  template <>                                        \
  std::string Par<T>::get_as_string() {              \
    return scalar_text(value);                       \
  }                                                  \
  template <>                                        \
  std::string Par<std::vector<T>>::get_as_string() { \
    return dump_vector(value);                       \
  }                                                  \
  template QUARN_EXPORT std::string dump_vector<T>(const std::vector<T>&);
QUARN_PAR_ELEMENT_TYPES(QUARN_PAR_TEXT)
#undef QUARN_PAR_TEXT

}  // namespace Quarn
