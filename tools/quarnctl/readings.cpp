// quarnctl's readings: statuses and parameters copied out of replies, in
// their text and --json forms.
#include "console.h"

#include "wire/wireConversions.h"

#include <sstream>

namespace quarnctl {

// Turns the programs' replies into plain Status records and JSON. fetch_statuses and
// fetch_parameter make the calls and let proxy_ok judge each one before they look at the reply;
// copy_status then copies a status out while the reply still exists. Parameters are not copied:
// fetch_parameter returns a pointer into the reply, which parameter_text and parameter_json must
// read before the reply is released.
Status copy_status(const ns1__Status& st) {
  Status s;
  s.id = st.daqid;
  s.name = st.name;
  Quarn::RunState::StatusType core = quarn_wire::core_status(st.state);
  s.state = quarn_wire::status_name(st.state);
  s.busy = core == Quarn::RunState::GettingReady || core == Quarn::RunState::Starting ||
           core == Quarn::RunState::Running || core == Quarn::RunState::Paused || core == Quarn::RunState::Stopping;
  s.events = st.ntrigger;
  s.written = st.nwritten;
  s.expected = st.nexpected;
  s.rate = st.rate;
  s.eff = st.eff;
  s.bytes = st.throughput;
  s.time = st.time;
  std::ostringstream line;
  line << st;
  s.line = line.str();
  return s;
}

json status_json(const Status& s) {
  return {{"id", s.id},           {"name", s.name},         {"state", s.state}, {"events", s.events},
          {"written", s.written}, {"expected", s.expected}, {"rate", s.rate},   {"eff", s.eff},
          {"bytes", s.bytes},     {"time", s.time}};
}

// Appends to out without clearing it. When ids are given, true means that out has gained one
// status per id, in the order asked; the first failure ends the loop and leaves the statuses read
// before it in out.
bool fetch_statuses(Program& p, const std::vector<std::string>& ids, std::vector<Status>& out, Result& r) {
  quarnSOAPProxy* s = p.soap();
  if (ids.empty()) {
    Release release(s);
    ns1__sendUpdateResponse u;
    p.begin_call();
    s->sendUpdate(0, u);
    if (!proxy_ok(p, r)) return false;
    if (u.update && u.update->states)
      for (const ns1__Status* st : u.update->states->item)
        if (st) out.push_back(copy_status(*st));
    return true;
  }
  for (const std::string& id : ids) {
    ns1__getStatusResponse g;
    {
      // The inner block ends this Release before check_known makes calls of its own through the
      // same proxy.
      Release release(s);
      p.begin_call();
      s->getStatus(id, g);
      if (proxy_ok(p, r)) {
        if (!g.status) {
          r.fail(exitProtocol, "the reply carries no status for " + id);
          return false;
        }
        out.push_back(copy_status(*g.status));
        continue;
      }
    }
    check_known(p, id, r);
    return false;
  }
  return true;
}

namespace {

// A wire value as a JSON number or boolean; null for none of the kinds.
json value_json(const xsd__anyType* v) {
  json j;
  quarn_wire::visit_value(v, [&j](auto item) { j = json(item); });
  return j;
}

}  // namespace

ns1__Parameter* fetch_parameter(Program& p, const std::string& id, const std::string& name, Result& r) {
  ns1__ParameterID* pid = soap_new_ns1__ParameterID(p.soap());
  pid->daqid = id;
  pid->name = name;
  ns1__getParameterResponse g;
  p.begin_call();
  p.soap()->getParameter(pid, g);
  if (!proxy_ok(p, r)) return nullptr;
  if (!g.param || !g.param->value) {
    r.fail(exitProtocol, "the reply carries no parameter " + name);
    return nullptr;
  }
  return g.param;
}

std::string parameter_text(ns1__Parameter* P) {
  std::unique_ptr<Quarn::Parameter> par(get_parameter(P));
  if (par) return par->get_as_string();
  std::vector<xsd__anyType*>* values = parameter_values(P);
  return values && values->empty() ? "< >" : "(a value of a type this console cannot read)";
}

json parameter_json(ns1__Parameter* P) {
  json j = {{"id", P->daqid}, {"name", P->value ? P->value->name : ""}};
  std::vector<xsd__anyType*>* values = parameter_values(P);
  // The first value decides the type. Without one, the type name in the reply is looked up, and
  // passed on as it stands if kind_named does not know it.
  int kind = values && !values->empty() ? quarn_wire::kind_of(values->front()) : -1;
  if (kind < 0 && P->value) kind = quarn_wire::kind_named(P->value->type);
  j["type"] = kind >= 0 ? quarn_wire::kind_name(kind) : P->value ? P->value->type : "";
  json v = json::array();
  if (values)
    for (const xsd__anyType* x : *values) v.push_back(value_json(x));
  // A single value stands alone, otherwise the values form an array: one value 5 gives 5, two give
  // [5,7], none gives [].
  j["value"] = v.size() == 1 ? v[0] : v;
  return j;
}

}  // namespace quarnctl
