// Parameters in the JSON API: each one's type and value as JSON, and a new
// value set through the same exact conversions as the SOAP setParameter
// (JSON numbers become wire values, which the wire's rules check).
#include "api.h"

#include <quarn/Parameter.h>

#include "wire/wireConversions.h"

#include <cmath>
#include <limits>

using Quarn::Par;
using Quarn::Parameter;
using quarn_wire::SetResult;

namespace quarn_api {

namespace {

template <class T>
struct Name;
#define QUARN_API_NAME(Type, text)            \
  template <>                                 \
  struct Name<Type> {                         \
    static const char* get() { return text; } \
  };
QUARN_API_NAME(bool, "bool")
QUARN_API_NAME(short, "short")
QUARN_API_NAME(unsigned short, "ushort")
QUARN_API_NAME(int, "int")
QUARN_API_NAME(unsigned int, "uint")
QUARN_API_NAME(long, "long")
QUARN_API_NAME(unsigned long, "ulong")
QUARN_API_NAME(float, "float")
QUARN_API_NAME(double, "double")
#undef QUARN_API_NAME

template <class T>
bool read_as(Parameter* p, json& j) {
  if (Par<T>* sc = dynamic_cast<Par<T>*>(p)) {
    j["type"] = Name<T>::get();
    j["value"] = sc->get_value();
    return true;
  }
  if (Par<std::vector<T>>* vc = dynamic_cast<Par<std::vector<T>>*>(p)) {
    j["type"] = std::string("vector<") + Name<T>::get() + ">";
    json a = json::array();
    for (T v : vc->get_value()) a.push_back(v);
    j["value"] = std::move(a);
    return true;
  }
  return false;
}

// Whether p holds floats, whose JSON numbers are taken at the nearest float.
bool holds_floats(Parameter* p) { return dynamic_cast<Par<float>*>(p) || dynamic_cast<Par<std::vector<float>>*>(p); }

// One JSON value as a wire value, allocated in s; null for what is no
// number or truth value (the wire's rules then say so).
xsd__anyType* wire_value(struct soap* s, const json& v, bool floats) {
  if (v.is_boolean()) {
    xsd__boolean* w = soap_new_xsd__boolean(s);
    w->__item = v.get<bool>();
    return w;
  }
  if (v.is_number_unsigned()) {
    xsd__unsignedLong* w = soap_new_xsd__unsignedLong(s);
    w->__item = v.get<unsigned long long>();
    return w;
  }
  if (v.is_number_integer()) {
    xsd__long* w = soap_new_xsd__long(s);
    w->__item = v.get<long long>();
    return w;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // A decimal text means the float nearest to it; one beyond the float's
    // range stays a double, which the wire's rules refuse.
    if (floats && std::isfinite(d) && std::fabs(d) <= std::numeric_limits<float>::max()) {
      xsd__float* w = soap_new_xsd__float(s);
      w->__item = static_cast<float>(d);
      return w;
    }
    xsd__double* w = soap_new_xsd__double(s);
    w->__item = d;
    return w;
  }
  return nullptr;
}

// The parameter's kinds outside the wire's nine: strings, characters and a
// type of the application's own (set from its text form).
SetResult set_textual(Parameter* p, const json& v, std::string& why) {
  if (Par<std::string>* s = dynamic_cast<Par<std::string>*>(p)) {
    if (!v.is_string()) return why = "takes a string", SetResult::refused;
    s->set_value(v.get<std::string>(), true);
    return SetResult::done;
  }
  if (Par<char>* c = dynamic_cast<Par<char>*>(p)) {
    if (!v.is_string() || v.get<std::string>().size() != 1) return why = "takes one character", SetResult::refused;
    c->set_value(v.get<std::string>()[0], true);
    return SetResult::done;
  }
  if (!v.is_string()) return why = "takes its text form, a string", SetResult::refused;
  p->set_from_string(v.get<std::string>(), true);
  return SetResult::done;
}

bool is_wire_kind(Parameter* p) {
  bool found = false;
#define QUARN_API_KIND(Type, anyType, builtin) \
  found = found || dynamic_cast<Par<Type>*>(p) || dynamic_cast<Par<std::vector<Type>>*>(p);
  QUARN_CLIENT_VALUE_ROWS(QUARN_API_KIND)
#undef QUARN_API_KIND
  return found;
}

}  // namespace

json parameter_json(Parameter* p) {
  json j{{"name", p->get_name()}};
#define QUARN_API_READ(Type, anyType, builtin) \
  if (read_as<Type>(p, j)) return j;
  QUARN_CLIENT_VALUE_ROWS(QUARN_API_READ)
#undef QUARN_API_READ
  if (Par<std::string>* s = dynamic_cast<Par<std::string>*>(p)) {
    j["type"] = "string";
    j["value"] = s->get_value();
  } else if (Par<char>* c = dynamic_cast<Par<char>*>(p)) {
    j["type"] = "char";
    j["value"] = std::string(1, c->get_value());
  } else {
    j["type"] = "text";
    j["value"] = p->get_as_string();
  }
  return j;
}

Reply put_parameter(const std::string& id, const std::string& name, const json& body, const Context& cx) {
  if (!body.is_object() || !body.contains("value")) return error(400, "the body must be {\"value\": V}");
  const json& v = body.at("value");
  json after;
  const quarn_service::Outcome done = quarn_service::change_parameter(id, name, [&](Parameter* p, std::string& why) {
    SetResult r;
    if (is_wire_kind(p)) {
      const bool floats = holds_floats(p);
      std::vector<xsd__anyType*> vals;
      if (v.is_array())
        for (const json& e : v) vals.push_back(wire_value(cx.wire, e, floats));
      else
        vals.push_back(wire_value(cx.wire, v, floats));
      r = quarn_wire::set_parameter(p, vals, why);
    } else {
      r = set_textual(p, v, why);
    }
    if (r == SetResult::done) after = parameter_json(p);
    return r;
  });
  if (!done.ok()) return refusal(done);
  return reply(200, after);
}

}  // namespace quarn_api
