// Conversions from the remote-control wire classes to the core classes: a
// wire status into a RunState, a wire parameter into a new Par<T>, and the
// one-line summary of a wire status. Stateless, no locks; safe to call from
// any thread on objects that thread alone uses.
#pragma once

#include <quarn/Export.h>
#include <quarn/Parameter.h>
#include <quarn/RunState.h>

#include <ostream>
#include <vector>

// The generated wire classes are shared with the proxy and the application:
// their type information must be one across libraries.
#pragma GCC visibility push(default)
#include "soapStub.h"
#pragma GCC visibility pop

// Fills dst from st: name, status (observers of dst hear a change), expected
// events, byte total (replacing dst's, so polling into one run state keeps
// reading the remote total), trigger and written counts, elapsed time. dst's identifier, eff and rate are its own.
// Nothing when either is null.
QUARN_EXPORT void transform_state(Quarn::RunState* dst, ns1__Status* st);

// A new parameter of the values' class, named and stamped from P, or null
// when the values cannot be converted: no list, an empty list, a value that
// is none of the nine wrappers, or values not all of the first one's class.
// One value gives a scalar parameter, two or more a vector. Caller owns it.
QUARN_EXPORT Quarn::Parameter* get_parameter(ns1__Parameter* P);

// P's value list, or null when P, its value or its list is missing.
inline std::vector<xsd__anyType*>* parameter_values(ns1__Parameter* P) {
  if (!P || !P->value || !P->value->values) return nullptr;
  return &P->value->values->item;
}

// The item of P's first value read as an anyType; a value-initialised Type
// when there is none or it is not an anyType (nothing beyond its class is read).
template <typename Type, typename anyType>
inline Type get_par_value(ns1__Parameter* P) {
  std::vector<xsd__anyType*>* values = parameter_values(P);
  if (!values || values->empty()) return Type();
  const anyType* v = dynamic_cast<const anyType*>(values->front());
  return v ? static_cast<Type>(v->__item) : Type();
}

// Empties out, then appends the item of every value of P that is an anyType,
// in list order; values of another class are skipped, never reinterpreted.
template <typename Type, typename anyType>
QUARN_EXPORT void get_vpar_value(ns1__Parameter* P, std::vector<Type>& out);

// A new Par<std::vector<Type>> holding what get_vpar_value collects, with the
// name and identifier of a default parameter. Caller owns it.
template <typename Type, typename anyType>
QUARN_EXPORT Quarn::Parameter* get_vector(ns1__Parameter* P);

// The nine value rows: item type, wire wrapper, code of the built-in type.
#define QUARN_CLIENT_VALUE_ROWS(X)                               \
  X(bool, xsd__boolean, SOAP_TYPE_bool)                          \
  X(short, xsd__short, SOAP_TYPE_short)                          \
  X(unsigned short, xsd__unsignedShort, SOAP_TYPE_unsignedShort) \
  X(int, xsd__int, SOAP_TYPE_int)                                \
  X(unsigned int, xsd__unsignedInt, SOAP_TYPE_unsignedInt)       \
  X(long, xsd__long, SOAP_TYPE_long)                             \
  X(unsigned long, xsd__unsignedLong, SOAP_TYPE_unsignedLong)    \
  X(float, xsd__float, SOAP_TYPE_float)                          \
  X(double, xsd__double, SOAP_TYPE_double)

#define QUARN_CLIENT_DECLARE_ROW(Type, anyType, builtin)                                                \
  extern template QUARN_EXPORT void get_vpar_value<Type, anyType>(ns1__Parameter*, std::vector<Type>&); \
  extern template QUARN_EXPORT Quarn::Parameter* get_vector<Type, anyType>(ns1__Parameter*);
QUARN_CLIENT_VALUE_ROWS(QUARN_CLIENT_DECLARE_ROW)
#undef QUARN_CLIENT_DECLARE_ROW

// The run-state summary line with the figures of st (events, time, rate,
// efficiency, throughput over time). No end of line; leaves the stream in
// fixed, right-aligned notation with precision 1, and flushes it.
QUARN_EXPORT std::ostream& operator<<(std::ostream& os, const ns1__Status& st);
