// The one home of the mappings between the remote-control wire classes and
// the core: statuses both ways, and parameter values both ways by the nine
// value kinds. The client, the service and the console use them; the status
// pages read the core and name statuses as the console does.
// Stateless, no locks: safe from any thread on objects that thread alone uses.
// Compiled into libsoapquarnClient and exported for the libraries and tools
// built with it; the header is not installed.
#pragma once

#include <quarn/Export.h>
#include <quarn/Parameter.h>
#include <quarn/RunState.h>
// The wire classes and QUARN_CLIENT_VALUE_ROWS, the nine value rows whose
// order numbers the kinds below.
#include <quarn/soap/clientParams.h>
#include <quarn/soap/quarnWire.h>

#include <string>
#include <vector>

namespace Quarn {
class DAQObject;
}

namespace quarn_wire {

// Releases what a proxy call decoded once the caller has copied its results,
// so a long-lived proxy does not grow with the calls it makes.
class Release {
 public:
  explicit Release(quarnSOAPProxy* p) : _p(p) {}
  ~Release() { _p->destroy(); }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

 private:
  quarnSOAPProxy* _p;
};

// ---- statuses ----

// The core status of a wire status; values outside the wire's give
// NotDefined, and none gives Stopped.
QUARN_EXPORT Quarn::RunState::StatusType core_status(int wire);
// The wire status of a core one. Stopped (a run that ended) has no wire
// value: it reads as Ready, which is what the acquisition manager leaves a
// stopped run manager in.
QUARN_EXPORT ns1__StatusType wire_status(Quarn::RunState::StatusType s);
// The name a wire status is shown by: that of its core status.
QUARN_EXPORT const std::string& status_name(int wire);
// A new wire status of obj, allocated in s: its identifier, name, status
// and the figures its run state computes.
QUARN_EXPORT ns1__Status* status_of(soap* s, Quarn::DAQObject& obj);

// ---- value kinds ----

// The kinds, numbered in the order of QUARN_CLIENT_VALUE_ROWS.
constexpr int nKinds = 9;
// Reads text as a T of the nine item types, by the rules of value_from_text;
// false, with v unchanged, when it is none.
template <class T>
bool parse_text(const std::string& text, T& v);
#define QUARN_WIRE_DECLARE_PARSE(Type, anyType, builtin) \
  extern template QUARN_EXPORT bool parse_text<Type>(const std::string&, Type&);
QUARN_CLIENT_VALUE_ROWS(QUARN_WIRE_DECLARE_PARSE)
#undef QUARN_WIRE_DECLARE_PARSE
// The item type's name ("unsigned short"); null outside 0..nKinds-1.
QUARN_EXPORT const char* kind_name(int kind);
// The kind of a wire value by its class; -1 for none of the nine.
QUARN_EXPORT int kind_of(const xsd__anyType* v);
// The kind of a wire value by its soap_type() code, which names either the
// wrapper class or the item's built-in type; -1 for neither.
QUARN_EXPORT int kind_of_code(long code);
// The kind named by a type text ("int", "vector<unsigned short>",
// "xsd:double", "unsignedLong"...), -1 when it names none.
QUARN_EXPORT int kind_named(const std::string& text);
// A new wire value of kind read from text ("true"/"1"/"yes"/"on" and their
// opposites; integers in decimal, 0x hexadecimal or 0 octal, within the
// kind's range; floating point within it), allocated in s; null when the
// text is not a value of that kind.
QUARN_EXPORT xsd__anyType* value_from_text(soap* s, int kind, const std::string& text);

// ---- parameters ----

// The wire form of p owned by owner, allocated in s, with its type name
// ("int", "vector<double>"); null when its value type has no wire form.
QUARN_EXPORT ns1__Parameter* wire_parameter(soap* s, const std::string& owner, Quarn::Parameter* p);

// Outcome of setting a parameter from wire values: not a parameter of the
// nine kinds, set, or refused with the reason.
enum class SetResult { other, done, refused };
// Sets p from vals, each read exactly as p's item type: a scalar takes one
// value, a vector as many as it holds; a value the type cannot hold exactly
// is refused. Observers of p hear the change.
QUARN_EXPORT SetResult set_parameter(Quarn::Parameter* p, const std::vector<xsd__anyType*>& vals, std::string& why);

// Calls f(item) with the value's item in its own type when v is one of the
// nine wrappers; false otherwise.
template <class F>
bool visit_value(const xsd__anyType* v, F&& f) {
#define QUARN_WIRE_VISIT(Type, anyType, builtin)            \
  if (const anyType* w = dynamic_cast<const anyType*>(v)) { \
    f(static_cast<Type>(w->__item));                        \
    return true;                                            \
  }
  QUARN_CLIENT_VALUE_ROWS(QUARN_WIRE_VISIT)
#undef QUARN_WIRE_VISIT
  return false;
}

}  // namespace quarn_wire
