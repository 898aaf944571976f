// The objects of the JSON API: every run manager with its modules, one
// object, the run-control commands and maximum events, the monitor's data;
// read pinned inside the gate, changed through the checks the SOAP
// operations use (control.h).
#include "api.h"

#include <quarn/Figure.h>
#include <quarn/Module.h>
#include <quarn/RunManager.h>
#include <quarn/RunState.h>

#include "control.h"
#include "objectIndex.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>

using Quarn::DAQObject;
using Quarn::Module;
using Quarn::RunManager;
using Quarn::RunState;
using quarn_service::Index;
using quarn_service::Outcome;
using quarn_service::Pinned;
using quarn_service::Refusal;
using quarn_service::Role;
using quarn_service::SharedGate;
using quarn_service::Target;

namespace quarn_api {

namespace {

// The library is loaded with the program: its start is the program's.
const std::chrono::steady_clock::time_point loaded = std::chrono::steady_clock::now();

// Not-a-number and infinities have no JSON form; they read as 0.
double finite(double v) { return std::isfinite(v) ? v : 0.0; }

// Reads a live object, so the caller keeps it pinned for the whole call. Rates are averages since
// the timed interval began: 500 triggers in 20 s read as 25, and an elapsed time of 0 gives 0 and
// no division.
json figures(DAQObject& obj, const char* kind) {
  RunState& rs = obj.get_status();
  const double elapsed = rs.time(), triggered = rs.n_trigger(), bytes = rs.get_throughput();
  json j{{"id", obj.get_id().str()},
         {"kind", kind},
         {"status", RunState::status_str(rs.get_status())},
         {"triggered", rs.n_trigger()},
         {"written", rs.n_written()},
         {"expected", rs.n_expected()},
         // Over the whole timed interval, as the status pages have it.
         {"rate", finite(elapsed > 0 ? triggered / elapsed : 0.0)},
         {"efficiency", finite(rs.eff())},
         {"bytes", finite(bytes)},
         {"throughput", finite(elapsed > 0 ? bytes / elapsed : 0.0)},
         {"elapsed", finite(elapsed)}};
  // Only a Figure gets these two keys, so a client must not expect them in every object.
  if (Quarn::Figure* fig = dynamic_cast<Quarn::Figure*>(&obj)) {
    j["figure"] = fig->kind();
    j["value"] = fig->value();
  }
  json pars = json::array();
  for (const auto& kv : obj) pars.push_back(parameter_json(kv.second));
  j["parameters"] = std::move(pars);
  return j;
}

// Hands out ids and not pointers: module_json pins each module anew by its id, so one that goes
// away in between is noticed.
std::vector<std::string> module_ids(RunManager& rm) {
  std::vector<std::string> out;
  for (Observer* o : rm()->Observers())
    if (Module* m = dynamic_cast<Module*>(o)) out.push_back(m->get_id().str());
  return out;
}

// A run manager without its modules.
json run_manager_json(RunManager& rm) {
  json j = figures(rm, "run_manager");
  j["maxEvents"] = rm.get_max_events();
  j["active"] = rm.isActive();
  j["run"] = rm.get_run_number();
  json commands = json::array();
  for (quarn_service::Command c : quarn_service::allowed_commands(&rm)) commands.push_back(command_name(c));
  j["commands"] = std::move(commands);
  return j;
}

// Its run's start from the records, outside the objects' gate: the records
// may wait for their database.
void add_started(json& rm, Quarn::RunRecords* records) {
  uint32_t run = 0;
  std::string startedAt;
  // The key is left out, not set to null, when there are no records or they give no current run
  // for this id.
  if (records && records->current(rm.at("id").get<std::string>(), run, startedAt)) rm["startedAt"] = startedAt;
}

// The module of that id pinned and shown; null when it has gone.
json module_json(const std::string& id) {
  Pinned<Module> m(id);
  return m ? figures(*m.get(), "module") : json(nullptr);
}

// Inside the gate: the run manager with its modules.
json whole_run_manager(RunManager& rm) {
  json j = run_manager_json(rm);
  json mods = json::array();
  for (const std::string& id : module_ids(rm)) {
    json m = module_json(id);
    // A module that went after its id was listed is skipped, so the array holds no nulls.
    if (!m.is_null()) mods.push_back(std::move(m));
  }
  j["modules"] = std::move(mods);
  return j;
}

std::string host_name() {
  char h[256] = "";
  // The last byte of the zeroed buffer is never offered to gethostname, so the text stays
  // terminated even if a long name is cut without a terminator.
  if (::gethostname(h, sizeof h - 1) != 0) return std::string();
  return h;
}

// There is no default label, so a compiler can warn when a new Refusal has no case; the return
// after the switch serves values outside the enumerators.
int status_of(Refusal r) {
  switch (r) {
    case Refusal::none: return 200;
    case Refusal::unknown:
    case Refusal::notRunManager:
    case Refusal::noParameter: return 404;
    case Refusal::state: return 409;
    case Refusal::value:
    case Refusal::notCarried: return 400;
  }
  return 400;
}

// Takes the monitor lock itself, so a caller must have released it. The text is copied while the
// lock is held, because data points at memory the object handed out. Null data or a negative size
// gives an empty text, and has tells whether the object reported a monitor.
json monitor_json(DAQObject& obj, bool& has) {
  Quarn::detail::PlainLock hold(Index::get().monitor);
  int size = 0;
  char* data = nullptr;
  has = obj.get_monitor_data(size, &data);
  if (!data || size < 0) size = 0;
  return json{{"text", std::string(data ? data : "", static_cast<size_t>(size))}, {"bytes", size}};
}

}  // namespace

Reply refusal(const Outcome& o) { return error(status_of(o.refusal), o.text); }

Reply get_objects(const Request& r, const Context& cx) {
  Quarn::RunRecords* records = cx.settings.runRecords;
  json j;
  j["program"] = program_invocation_short_name;
  j["host"] = host_name();
  j["address"] = r.address;
  j["uptime"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - loaded).count();
  // Without configured credentials the answer is "open", whatever role the request carries. With
  // them, any role but op reads as "observer".
  j["role"] = !cx.settings.credentials() ? "open" : r.role == Role::op ? "operator" : "observer";
  j["run"] = nullptr;
  json rms = json::array(), rest = json::array();
  {
    // The gate covers only the reading of live objects; the block ends before the records are
    // asked, since they may wait for their database.
    SharedGate gate;
    // Collects the ids of modules that hang on some run manager, so that the second loop lists
    // only the others and no module shows up both under a run manager and as unattached.
    std::map<std::string, bool> attached;
    for (const std::string& id : Index::get().runManagerIds()) {
      Pinned<RunManager> rm(id);
      if (!rm) continue;
      for (const std::string& m : module_ids(*rm.get())) attached[m] = true;
      rms.push_back(whole_run_manager(*rm.get()));
    }
    for (const std::string& id : Index::get().moduleIds()) {
      if (attached.count(id)) continue;
      json m = module_json(id);
      if (!m.is_null()) rest.push_back(std::move(m));
    }
  }
  for (json& rm : rms) add_started(rm, records);
  if (records && !rms.empty()) {
    uint32_t run = 0;
    std::string startedAt;
    // The top-level run is that of the first run manager listed. It stays null when there is no
    // run manager, no records or no current run.
    if (records->current(rms.front().at("id").get<std::string>(), run, startedAt))
      j["run"] = json{{"number", run}, {"startedAt", startedAt}};
  }
  j["runManagers"] = std::move(rms);
  j["unattached"] = std::move(rest);
  return reply(200, j);
}

Reply get_object(const std::string& id, const Context& cx) {
  json j;
  bool isRunManager = false;
  {
    SharedGate gate;
    // The id is tried as a run manager first and as a module only when that pin fails; j is null
    // when neither exists, which becomes the 404 below.
    Pinned<RunManager> rm(id);
    if (rm) {
      j = whole_run_manager(*rm.get());
      isRunManager = true;
    } else {
      j = module_json(id);
    }
  }
  if (j.is_null()) return refusal(quarn_service::unknown_object(id));
  if (isRunManager) add_started(j, cx.settings.runRecords);
  return reply(200, j);
}

// The router asks this before it builds the POST route. The names must match those post_object
// handles: a name known only here would pass the router and be answered with an empty 200 reply.
bool object_command_known(const std::string& what) {
  quarn_service::Command c;
  return quarn_service::command_named(what, c) || what == "maxevents" || what == "resetmonitor";
}

bool post_object(const std::string& id, const std::string& what, const Request& r, const json& body, const Context& cx,
                 Reply& out) {
  quarn_service::Command c;
  if (quarn_service::command_named(what, c)) {
    // No gate is held here: get_object enters it by itself once the command is over. The reply
    // therefore shows the object as it is after the command, and another thread may have changed
    // it in between.
    const Outcome done = quarn_service::run_command(c, id, r.user);
    out = done.ok() ? get_object(id, cx) : refusal(done);
    return true;
  }
  if (what == "maxevents") {
    // An empty request body arrives as null, which is not an object, and so ends in the 400 below.
    const json* v = body.is_object() && body.contains("value") ? &body.at("value") : nullptr;
    // Takes 1000 and also 1e3, which the parser reads as a float; refuses 2.5, "1000" and 1e18.
    // The bound on floats keeps the later cast to long long within its range.
    if (!v || !(v->is_number_integer() ||
                (v->is_number_float() && std::isfinite(v->get<double>()) &&
                 v->get<double>() == std::trunc(v->get<double>()) && std::fabs(v->get<double>()) < 1e18))) {
      out = error(400, "bad input: the body must be {\"value\": N} with N a whole number of events");
      return true;
    }
    // An unsigned value above INT64_MAX is held at INT64_MAX; converted directly,
    // 18446744073709551615 would become -1. Negative numbers pass through to set_max_events, whose
    // outcome decides the reply.
    long long n;
    if (v->is_number_unsigned())
      n = v->get<unsigned long long>() > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX : v->get<long long>();
    else if (v->is_number_integer())
      n = v->get<long long>();
    else
      n = static_cast<long long>(v->get<double>());
    const Outcome done = quarn_service::set_max_events(id, n);
    out = done.ok() ? get_object(id, cx) : refusal(done);
    return true;
  }
  if (what == "resetmonitor") {
    SharedGate gate;
    Target t(id);
    if (!t.object()) {
      out = refusal(quarn_service::unknown_object(id));
      return true;
    }
    {
      // The lock has a block of its own because monitor_json takes the same lock again right
      // after.
      Quarn::detail::PlainLock hold(Index::get().monitor);
      t.object()->reset_monitor_data();
    }
    bool has = false;
    out = reply(200, monitor_json(*t.object(), has));
    return true;
  }
  // Reached only when no name matched; out has not been touched.
  return false;
}

Reply get_monitor(const std::string& id) {
  SharedGate gate;
  Target t(id);
  if (!t.object()) return refusal(quarn_service::unknown_object(id));
  bool has = false;
  json j = monitor_json(*t.object(), has);
  // An object without a monitor is a 404 here, while one that has an empty monitor gets a 200 with
  // bytes 0.
  if (!has) return error(404, quarn_service::quote(id) + " has no monitor");
  return reply(200, j);
}

}  // namespace quarn_api
