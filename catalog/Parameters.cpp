// The parameters of a run manager and its modules, typed.
#include "Parameters.h"

#include <quarn/Module.h>
#include <quarn/Parameter.h>
#include <quarn/RunManager.h>

#include <nlohmann/json.hpp>
#include <string>

namespace Quarn {
namespace catalog {

namespace {

// Only declared, never defined in general: using typed() with a type that has no specialization
// below stops the build instead of recording a wrong name.
template <class T>
struct TypeName;
// The text of T itself becomes the recorded type, so QUARN_TYPE_NAME(int) yields "int" and a
// vector of it "vector<int>".
#define QUARN_TYPE_NAME(T)                             \
  template <>                                          \
  struct TypeName<T> {                                 \
    static const char* name() { return #T; }           \
  };
QUARN_TYPE_NAME(bool)
QUARN_TYPE_NAME(char)
QUARN_TYPE_NAME(short)
QUARN_TYPE_NAME(int)
QUARN_TYPE_NAME(long)
QUARN_TYPE_NAME(float)
QUARN_TYPE_NAME(double)
template <>
struct TypeName<unsigned char> {
  static const char* name() { return "unsigned char"; }
};
template <>
struct TypeName<unsigned short> {
  static const char* name() { return "unsigned short"; }
};
template <>
struct TypeName<unsigned int> {
  static const char* name() { return "unsigned int"; }
};
template <>
struct TypeName<unsigned long> {
  static const char* name() { return "unsigned long"; }
};
// Spelled by hand because #T would give "std::string"; a vector of these reads "vector<string>".
template <>
struct TypeName<std::string> {
  static const char* name() { return "string"; }
};
#undef QUARN_TYPE_NAME

// One element as JSON: numbers as numbers (floating ones in their shortest
// exact form), truth values as such.
template <class T>
nlohmann::json element(const T& v) {
  return v;
}
// Without this overload JSON would take a char as an integer, 'A' as 65; here it becomes "A".
nlohmann::json element(char v) { return std::string(1, v); }
nlohmann::json element(unsigned char v) { return static_cast<unsigned>(v); }

// Goes through JSON, so true gives "true" and 42 gives "42". Strings and chars have the overloads
// below, since dump() would put quotes around them.
template <class T>
std::string scalarText(const T& v) {
  return element(v).dump();
}
std::string scalarText(const std::string& v) { return v; }
std::string scalarText(char v) { return std::string(1, v); }

// Tries p as a single T, then as a vector of T. out is written only on a match, so after false the
// caller can try the next type on the same record.
template <class T>
bool typed(Parameter* p, RunRecord::Parameter& out) {
  if (auto* s = dynamic_cast<Par<T>*>(p)) {
    out.type = TypeName<T>::name();
    out.value = scalarText(s->get_value());
    return true;
  }
  if (auto* v = dynamic_cast<Par<std::vector<T>>*>(p)) {
    out.type = std::string("vector<") + TypeName<T>::name() + ">";
    nlohmann::json a = nlohmann::json::array();
    for (const T& e : v->get_value()) a.push_back(element(e));
    // Compact form, such as [1,2]. With the default handler dump() throws on text that is not
    // valid UTF-8; replace puts a substitute character there instead.
    out.value = a.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return true;
  }
  return false;
}

void add(const std::string& object, ParameterHolder& h, std::vector<RunRecord::Parameter>& out) {
  for (auto& kv : h) {
    Parameter* p = kv.second;
    if (!p) continue;
    RunRecord::Parameter r;
    r.object = object;
    r.name = kv.first;
    // The chain stops at the first type that matches, with r's type and value already filled in by
    // that call.
    if (!(typed<bool>(p, r) || typed<char>(p, r) || typed<unsigned char>(p, r) || typed<short>(p, r) ||
          typed<unsigned short>(p, r) || typed<int>(p, r) || typed<unsigned int>(p, r) || typed<long>(p, r) ||
          typed<unsigned long>(p, r) || typed<float>(p, r) || typed<double>(p, r) || typed<std::string>(p, r))) {
      // A type of the application's own: its text form, as it gives it.
      r.type = "other";
      r.value = p->get_as_string();
    }
    out.push_back(std::move(r));
  }
}

}  // namespace

std::vector<RunRecord::Parameter> parametersOf(RunManager& rm) {
  std::vector<RunRecord::Parameter> out;
  add(rm.get_id().str(), rm, out);
  // The run manager's own parameters come first, then those of its modules in observer order; an
  // observer that is no Module fails the cast and is skipped.
  for (Observer* o : rm()->Observers())
    if (Module* m = dynamic_cast<Module*>(o)) add(m->get_id().str(), *m, out);
  return out;
}

}  // namespace catalog
}  // namespace Quarn
