// Conversions from the remote-control wire classes to RunState and Par<T>.
#include <quarn/soap/clientParams.h>

#include "wire/wireConversions.h"

#include <cmath>
#include <cstdint>

using Quarn::Parameter;
using Quarn::RunState;

namespace {

// A byte total from the wire, truncated towards zero: negative values, not a
// number and infinities give 0, totals beyond 64 bits the largest count (a
// direct conversion of a value out of range would be undefined).
uint64_t byte_total(double x) {
  if (!std::isfinite(x) || x <= 0) return 0;
  if (x >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(x);
}

template <typename anyType>
bool all_of_class(const std::vector<xsd__anyType*>& values) {
  for (const xsd__anyType* v : values)
    if (!dynamic_cast<const anyType*>(v)) return false;
  return true;
}

// Refuses the whole parameter when a value is not of the first value's class:
// skipping a stranger would hand out a vector of another length, converting
// it would invent a value.
template <typename Type, typename anyType>
Parameter* convert(ns1__Parameter* P, const std::vector<xsd__anyType*>& values) {
  if (!all_of_class<anyType>(values)) return nullptr;
  if (values.size() == 1) return new Quarn::Par<Type>(get_par_value<Type, anyType>(P));
  return get_vector<Type, anyType>(P);
}

// The conversion of each kind, in the order of the value rows.
typedef Parameter* (*Convert)(ns1__Parameter*, const std::vector<xsd__anyType*>&);
#define QUARN_ROW(Type, anyType, builtin) &convert<Type, anyType>,
const Convert converts[] = {QUARN_CLIENT_VALUE_ROWS(QUARN_ROW)};
#undef QUARN_ROW

}  // namespace

void transform_state(RunState* dst, ns1__Status* st) {
  if (!dst || !st) return;
  dst->set_name(st->name);
  dst->set_status(quarn_wire::core_status(st->state));
  dst->set_expected(static_cast<unsigned>(st->nexpected));
  dst->set_total_throughput(byte_total(st->throughput));
  dst->set_ntrigger(static_cast<int>(st->ntrigger));
  dst->set_nwritten(st->nwritten);
  dst->set_time(st->time);
}

Parameter* get_parameter(ns1__Parameter* P) {
  std::vector<xsd__anyType*>* values = parameter_values(P);
  if (!values || values->empty()) return nullptr;
  // The row is found by the value's type code, which names either the
  // wrapper class or the item's built-in type.
  const int kind = values->front() ? quarn_wire::kind_of_code(values->front()->soap_type()) : -1;
  if (kind < 0) return nullptr;
  Parameter* par = converts[kind](P, *values);
  if (!par) return nullptr;
  par->set_id(Quarn::DAQid(P->daqid));
  par->set_name(P->value->name);
  return par;
}

template <typename Type, typename anyType>
void get_vpar_value(ns1__Parameter* P, std::vector<Type>& out) {
  out.clear();
  std::vector<xsd__anyType*>* values = parameter_values(P);
  if (!values) return;
  out.reserve(values->size());
  for (const xsd__anyType* v : *values)
    if (const anyType* a = dynamic_cast<const anyType*>(v)) out.push_back(static_cast<Type>(a->__item));
}

template <typename Type, typename anyType>
Parameter* get_vector(ns1__Parameter* P) {
  std::vector<Type> items;
  get_vpar_value<Type, anyType>(P, items);
  return new Quarn::Par<std::vector<Type>>(items);
}

#define QUARN_CLIENT_DEFINE_ROW(Type, anyType, builtin)                                          \
  template QUARN_EXPORT void get_vpar_value<Type, anyType>(ns1__Parameter*, std::vector<Type>&); \
  template QUARN_EXPORT Parameter* get_vector<Type, anyType>(ns1__Parameter*);
QUARN_CLIENT_VALUE_ROWS(QUARN_CLIENT_DEFINE_ROW)
#undef QUARN_CLIENT_DEFINE_ROW

// The core's summary line, with the figures the service computed.
std::ostream& operator<<(std::ostream& os, const ns1__Status& st) {
  return Quarn::write_status_line(os, st.ntrigger, st.time, st.rate, st.eff, st.throughput);
}
