// Parameter values between the wire and the core, both ways, by the nine
// value kinds: a core parameter's wire form, a core parameter set exactly
// from wire values, and wire values read from text.
#include "wireConversions.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <type_traits>

using Quarn::Parameter;

namespace quarn_wire {

namespace {

// The wire wrapper of each value type, with its name and constructor.
template <class T>
struct Wire;
// #Type turns the row's type into its name text, and ## pastes the wrapper's name onto soap_new_.
// A type without a row has no definition of Wire, so using it fails at compile time.
#define QUARN_WIRE_ROW(Type, anyType, builtin)                      \
  template <>                                                       \
  struct Wire<Type> {                                               \
    typedef anyType W;                                              \
    static const char* name() { return #Type; }                     \
    static anyType* make(soap* s) { return soap_new_##anyType(s); } \
  };
QUARN_CLIENT_VALUE_ROWS(QUARN_WIRE_ROW)
#undef QUARN_WIRE_ROW

template <class T>
void put(soap* s, std::vector<xsd__anyType*>& out, T v) {
  // The wrapper belongs to the soap context s; out holds only the pointer, so it must not outlive
  // that context's objects.
  typename Wire<T>::W* w = Wire<T>::make(s);
  w->__item = v;
  out.push_back(w);
}

// Writes p's type name and values when p is a Par<T> or Par<vector<T>>.
template <class T>
bool read_as(soap* s, Parameter* p, ns1__ParameterValue* pv) {
  if (Quarn::Par<T>* sc = dynamic_cast<Quarn::Par<T>*>(p)) {
    pv->type = Wire<T>::name();
    put<T>(s, pv->values->item, sc->get_value());
    return true;
  }
  // An empty vector still gets its type name, with no items. The loop copies into a T because the
  // elements of a vector<bool> are proxies, not bools.
  if (Quarn::Par<std::vector<T>>* vc = dynamic_cast<Quarn::Par<std::vector<T>>*>(p)) {
    pv->type = std::string("vector<") + Wire<T>::name() + ">";
    for (T v : vc->get_value()) put<T>(s, pv->values->item, v);
    return true;
  }
  return false;
}

// A wire value read as a number, of whichever of the wire's types it came.
struct WireNumber {
  // The kind tells which field holds the value: u for a boolean and for an unsigned integral, i
  // for a signed integral, f for a floating value. A boolean leaves isUnsigned false, so code that
  // reads u must test the kind as well.
  enum Kind { none, boolean, integral, floating } kind = none;
  bool isUnsigned = false;
  long long i = 0;
  unsigned long long u = 0;
  long double f = 0;
};

// Returns false and leaves n untouched when v is not a W. The branches are ordinary ifs, so they
// compile for any T, which is why the values are cast explicitly.
template <class W>
bool as_number(const xsd__anyType* v, WireNumber& n) {
  const W* w = dynamic_cast<const W*>(v);
  if (!w) return false;
  typedef decltype(w->__item) T;
  // The bool test must come before the unsigned one, since std::is_unsigned is true for bool too
  // and a truth value would then pass as an integer.
  if (std::is_same<T, bool>::value) {
    n.kind = WireNumber::boolean;
    n.u = w->__item ? 1 : 0;
  } else if (std::is_floating_point<T>::value) {
    n.kind = WireNumber::floating;
    n.f = static_cast<long double>(w->__item);
  } else if (std::is_unsigned<T>::value) {
    n.kind = WireNumber::integral;
    n.isUnsigned = true;
    n.u = static_cast<unsigned long long>(w->__item);
  } else {
    n.kind = WireNumber::integral;
    n.i = static_cast<long long>(w->__item);
  }
  return true;
}

// Tries the rows in turn until one sets the kind. A null v, or an object of a type outside the
// rows, leaves the kind at none, which exactly() refuses.
WireNumber number_of(const xsd__anyType* v) {
  WireNumber n;
#define QUARN_WIRE_NUMBER(Type, anyType, builtin) \
  if (n.kind == WireNumber::none && v) as_number<anyType>(v, n);
  QUARN_CLIENT_VALUE_ROWS(QUARN_WIRE_NUMBER)
#undef QUARN_WIRE_NUMBER
  return n;
}

std::string text_of(const WireNumber& n) {
  if (n.kind == WireNumber::boolean) return n.u ? "true" : "false";
  if (n.kind == WireNumber::floating) {
    std::ostringstream os;
    // 17 significant digits tell any two doubles apart, so a refusal shows the value as it came: a
    // double sent as 0.1 prints as 0.10000000000000001.
    os.precision(17);
    os << static_cast<double>(n.f);
    return os.str();
  }
  return n.isUnsigned ? std::to_string(n.u) : std::to_string(n.i);
}

// n as a T when T holds its value exactly; else false with the reason.
template <class T>
bool exactly(const WireNumber& n, T& out, std::string& why) {
  typedef std::numeric_limits<T> L;
  if (n.kind == WireNumber::none) {
    why = "the value sent is not a number";
    return false;
  }
  // A negative i becomes a huge unsigned number in the cast, so the single test against 1 refuses
  // it as well. A floating 1.0 is refused too, with the text "1 is not a truth value".
  if (std::is_same<T, bool>::value) {
    // A truth value, or the integer 0 or 1.
    if (n.kind == WireNumber::boolean ||
        (n.kind == WireNumber::integral && (n.isUnsigned ? n.u : static_cast<unsigned long long>(n.i)) <= 1)) {
      out = static_cast<T>(n.isUnsigned || n.kind == WireNumber::boolean ? n.u != 0 : n.i != 0);
      return true;
    }
    why = text_of(n) + " is not a truth value";
    return false;
  }
  if (n.kind == WireNumber::boolean) {
    why = "a truth value is not a number";
    return false;
  }
  if (L::is_integer) {
    if (n.kind == WireNumber::floating) {
      // Whole floating values may enter an integer parameter: 3.0 is taken, 3.5 is refused. NaN
      // and the infinities are refused here, before the range test.
      if (!std::isfinite(n.f) || n.f != std::trunc(n.f)) {
        why = text_of(n) + " is not a whole number";
        return false;
      }
      // This test has to precede the cast below, because converting a floating value that the
      // integer type cannot hold is undefined.
      if (n.f < static_cast<long double>(L::lowest()) || n.f > static_cast<long double>(L::max())) {
        why = text_of(n) + " is out of its range";
        return false;
      }
      // Negative values go through long long; the rest go through unsigned long long, so that
      // values above the long long maximum can still reach an unsigned 64-bit T.
      out =
          n.f < 0 ? static_cast<T>(static_cast<long long>(n.f)) : static_cast<T>(static_cast<unsigned long long>(n.f));
      return true;
    }
    // The sides are compared in one signedness at a time, so no negative number is mistaken for a
    // large one. With an unsigned T, -1 fails against the lowest value 0; with a 32-bit signed T,
    // an unsigned 3000000000 fails against 2147483647.
    const bool fits =
        n.isUnsigned
            ? n.u <= static_cast<unsigned long long>(L::max())
            : n.i >= static_cast<long long>(L::lowest()) &&
                  (n.i < 0 || static_cast<unsigned long long>(n.i) <= static_cast<unsigned long long>(L::max()));
    if (!fits) {
      why = text_of(n) + " is out of its range";
      return false;
    }
    out = n.isUnsigned ? static_cast<T>(n.u) : static_cast<T>(n.i);
    return true;
  }
  // A floating-point parameter: the value must survive the way there and back.
  if (n.kind == WireNumber::floating) {
    // These pass through unchecked because the test below would refuse them: NaN is unequal to
    // itself, and an infinity exceeds max().
    if (std::isnan(n.f) || std::isinf(n.f)) {
      out = static_cast<T>(n.f);
      return true;
    }
    // The magnitude is tested first so that the narrowing cast runs only on values within T's
    // range. For a float T, 0.5 survives the round trip, while a double 0.1 changes and is
    // refused.
    if (std::fabs(n.f) > static_cast<long double>(L::max()) || static_cast<long double>(static_cast<T>(n.f)) != n.f) {
      why = text_of(n) + " is not held exactly";
      return false;
    }
    out = static_cast<T>(n.f);
    return true;
  }
  // Large integers can lose their low digits: 16777217 becomes 16777216 in a 32-bit float, so the
  // comparison fails and the value is refused.
  const T v = n.isUnsigned ? static_cast<T>(n.u) : static_cast<T>(n.i);
  const bool same = n.isUnsigned ? static_cast<long double>(v) == static_cast<long double>(n.u)
                                 : static_cast<long double>(v) == static_cast<long double>(n.i);
  if (!same) {
    why = text_of(n) + " is not held exactly";
    return false;
  }
  out = v;
  return true;
}

// Sets p from wire values as a T: other when p is no parameter of T.
template <class T>
SetResult write_as(Parameter* p, const std::vector<xsd__anyType*>& vals, std::string& why) {
  // The answer other means that p is not of this type and the next one may be tried; refused means
  // that the type matched but the values did not, and why says so.
  if (Quarn::Par<T>* sc = dynamic_cast<Quarn::Par<T>*>(p)) {
    T v{};
    if (vals.size() != 1) {
      why = std::string("takes one ") + Wire<T>::name() + ", not " + std::to_string(vals.size()) + " values";
      return SetResult::refused;
    }
    if (!exactly<T>(number_of(vals.front()), v, why)) {
      why = std::string("takes one ") + Wire<T>::name() + ": " + why;
      return SetResult::refused;
    }
    sc->set_value(v, true);
    return SetResult::done;
  }
  if (Quarn::Par<std::vector<T>>* vc = dynamic_cast<Quarn::Par<std::vector<T>>*>(p)) {
    const size_t n = vc->get_value().size();
    const std::string takes = "takes " + std::to_string(n) + " " + Wire<T>::name() + " value" + (n == 1 ? "" : "s");
    // A vector keeps the length the program gave it.
    if (vals.size() != n) {
      why = takes + ", not " + std::to_string(vals.size());
      return SetResult::refused;
    }
    // The new values are gathered in next and stored only after the last one has passed, so a
    // refusal in the middle leaves the parameter as it was.
    std::vector<T> next(n);
    for (size_t i = 0; i < n; ++i) {
      // The value goes through a local T because exactly() needs a T&, which an element of a
      // vector<bool> cannot give.
      T v{};
      if (!exactly<T>(number_of(vals[i]), v, why)) {
        why = takes + ": value " + std::to_string(i + 1) + ": " + why;
        return SetResult::refused;
      }
      next[i] = v;
    }
    vc->set_value(next, true);
    return SetResult::done;
  }
  return SetResult::other;
}

// The kinds' names, in the order of QUARN_CLIENT_VALUE_ROWS.
const char* const kindNames[] = {
#define QUARN_WIRE_NAME(Type, anyType, builtin) #Type,
    QUARN_CLIENT_VALUE_ROWS(QUARN_WIRE_NAME)
#undef QUARN_WIRE_NAME
};
// kind_name checks its index against nKinds alone, so a table of another length must stop the
// build.
static_assert(sizeof kindNames / sizeof kindNames[0] == nKinds, "one kind per value row");

// The words match in lower case only, so "True" is refused; v is left unchanged on failure.
bool parse_bool(const std::string& t, bool& v) {
  static const char* const yes[] = {"1", "true", "yes", "on"};
  static const char* const no[] = {"0", "false", "no", "off"};
  for (const char* y : yes)
    if (t == y) return v = true, true;
  for (const char* n : no)
    if (t == n) return v = false, true;
  return false;
}

template <typename T>
bool parse_number(const std::string& t, T& v) {
  // The strto functions skip leading blanks, which would let " 5" through. An empty text has to be
  // caught here too, since its end pointer stands on the terminating NUL and looks like a full
  // parse.
  if (t.empty() || std::isspace(static_cast<unsigned char>(t[0]))) return false;
  char* end = nullptr;
  // A successful strto call does not reset errno, so an old ERANGE would otherwise look like an
  // overflow.
  errno = 0;
  if constexpr (std::is_floating_point<T>::value) {
    // Unlike exactly(), this rounds the number to T without asking that it be held exactly.
    long double d = std::strtold(t.c_str(), &end);
    if (*end || errno == ERANGE || d > std::numeric_limits<T>::max() || d < std::numeric_limits<T>::lowest())
      return false;
    v = static_cast<T>(d);
  } else if constexpr (std::is_signed<T>::value) {
    // Base 0 takes the base from the prefix: "0x1F" is 31 and "010" is 8.
    long long n = std::strtoll(t.c_str(), &end, 0);
    if (*end || errno == ERANGE || n > std::numeric_limits<T>::max() || n < std::numeric_limits<T>::min()) return false;
    v = static_cast<T>(n);
  } else {
    // strtoull accepts a minus sign and wraps, turning "-1" into its largest value. Looking at the
    // first character is enough, as leading blanks are already refused.
    if (t[0] == '-') return false;
    unsigned long long n = std::strtoull(t.c_str(), &end, 0);
    if (*end || errno == ERANGE || n > std::numeric_limits<T>::max()) return false;
    v = static_cast<T>(n);
  }
  return true;
}

}  // namespace

// With if constexpr, parse_number is never instantiated for bool.
template <class T>
bool parse_text(const std::string& text, T& v) {
  if constexpr (std::is_same<T, bool>::value)
    return parse_bool(text, v);
  else
    return parse_number(text, v);
}
// The template's body is in this source file, so other units can link only to the instantiations
// made here, one per row.
#define QUARN_WIRE_DEFINE_PARSE(Type, anyType, builtin) \
  template QUARN_EXPORT bool parse_text<Type>(const std::string&, Type&);
QUARN_CLIENT_VALUE_ROWS(QUARN_WIRE_DEFINE_PARSE)
#undef QUARN_WIRE_DEFINE_PARSE

const char* kind_name(int kind) { return kind >= 0 && kind < nKinds ? kindNames[kind] : nullptr; }

// The result is the row's position, the same index that kindNames and value_from_text use. Null or
// a foreign type gives -1.
int kind_of(const xsd__anyType* v) {
  int i = 0;
#define QUARN_WIRE_KIND(Type, anyType, builtin)  \
  if (dynamic_cast<const anyType*>(v)) return i; \
  ++i;
  QUARN_CLIENT_VALUE_ROWS(QUARN_WIRE_KIND)
#undef QUARN_WIRE_KIND
  return -1;
}

// A kind answers to two codes, that of its wrapper class and that of the row's builtin type.
int kind_of_code(long code) {
  int i = 0;
#define QUARN_WIRE_CODE(Type, anyType, builtin)                 \
  if (code == SOAP_TYPE_##anyType || code == builtin) return i; \
  ++i;
  QUARN_CLIENT_VALUE_ROWS(QUARN_WIRE_CODE)
#undef QUARN_WIRE_CODE
  return -1;
}

// Spelling is levelled before the comparison: "std::vector<unsigned int>" and "xsd:unsignedInt"
// both become "unsignedint". A vector therefore yields the kind of its elements.
int kind_named(const std::string& text) {
  std::string s;
  for (char c : text)
    if (c != ' ' && c != '_') s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* strip : {"std::", "xsd:", "vector<", ">"}) {
    std::string::size_type at;
    while ((at = s.find(strip)) != std::string::npos) s.erase(at, std::strlen(strip));
  }
  if (s == "boolean") s = "bool";
  // Only spaces are removed from the table's names, so a row whose name has capitals or
  // underscores would never match the levelled text.
  for (int i = 0; i < nKinds; ++i) {
    std::string n;
    for (const char* c = kindNames[i]; *c; ++c)
      if (*c != ' ') n += *c;
    if (s == n) return i;
  }
  return -1;
}

// Counts through the rows until i reaches kind. Null means either text that does not parse or a
// kind outside the rows, such as the -1 of kind_named; parsing comes first, so bad text allocates
// nothing.
xsd__anyType* value_from_text(soap* s, int kind, const std::string& text) {
  int i = 0;
#define QUARN_WIRE_MAKE(Type, anyType, builtin)     \
  if (kind == i++) {                                \
    Type v{};                                       \
    if (!parse_text<Type>(text, v)) return nullptr; \
    anyType* w = soap_new_##anyType(s);             \
    w->__item = v;                                  \
    return w;                                       \
  }
  QUARN_CLIENT_VALUE_ROWS(QUARN_WIRE_MAKE)
#undef QUARN_WIRE_MAKE
  return nullptr;
}

ns1__Parameter* wire_parameter(soap* s, const std::string& owner, Parameter* p) {
  ns1__Parameter* wp = soap_new_ns1__Parameter(s);
  wp->daqid = owner;
  wp->value = soap_new_ns1__ParameterValue(s);
  wp->value->name = p->get_name();
  // The value list must exist before read_as runs, because that appends to it.
  wp->value->values = soap_new_ns1__valueType(s);
#define QUARN_WIRE_READ(Type, anyType, builtin) \
  if (read_as<Type>(s, p, wp->value)) return wp;
  QUARN_CLIENT_VALUE_ROWS(QUARN_WIRE_READ)
#undef QUARN_WIRE_READ
  return nullptr;
}

// The rows are tried only while the answer is other, so a refusal ends the search and keeps its
// reason in why. If no row matches, other is returned and why is untouched.
SetResult set_parameter(Parameter* p, const std::vector<xsd__anyType*>& vals, std::string& why) {
  SetResult done = SetResult::other;
#define QUARN_WIRE_WRITE(Type, anyType, builtin) \
  if (done == SetResult::other) done = write_as<Type>(p, vals, why);
  QUARN_CLIENT_VALUE_ROWS(QUARN_WIRE_WRITE)
#undef QUARN_WIRE_WRITE
  return done;
}

}  // namespace quarn_wire
