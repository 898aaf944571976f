// quarnctl's commands: one handler per command, each run on one program,
// the start fired on every program at once, and the table of commands.
#include "console.h"

#include "wire/wireConversions.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

namespace quarnctl {

namespace {

// Both lists are fetched before anything is written to the result, so a failure of the second call
// leaves no half-filled listing. begin_call goes before each request, not once for the pair.
void do_list(Program& p, const Args&, const Options&, Result& r) {
  quarnClient::NameList rms, mods;
  p.begin_call();
  p.getRunManagerList(rms);
  if (!facade_ok(p, r)) return;
  p.begin_call();
  p.getModuleList(mods);
  if (!facade_ok(p, r)) return;
  for (const std::string& id : rms) r.lines.push_back("runmanager " + id);
  for (const std::string& id : mods) r.lines.push_back("module " + id);
  r.doc["runmanagers"] = rms;
  r.doc["modules"] = mods;
}

// Serves two commands: commands() binds the last argument, true to ask for a run manager's modules
// and false for an object's parameter names. The names are printed in the order the program
// returned them.
void do_names(Program& p, const Args& a, const Options&, Result& r, bool modules) {
  quarnClient::NameList names;
  p.begin_call();
  if (modules)
    p.getRunManagerModules(a[0], names);
  else
    p.getParametersList(a[0], names);
  // The id is looked into only after the call has failed, so a successful call costs no extra
  // request. The flag also picks the check, since modules belong to run managers while parameters
  // may belong to either kind of object.
  if (!facade_ok(p, r)) return modules ? check_run_manager(p, a[0], r) : check_known(p, a[0], r);
  r.lines = names;
  r.doc["id"] = a[0];
  r.doc[modules ? "modules" : "parameters"] = names;
}

void do_get(Program& p, const Args& a, const Options&, Result& r) {
  // Carries the outcome out of the inner block, so that the Release there has ended before
  // check_known_parameter uses the same program again. P is not to be used past that block, which
  // is why its text and JSON are taken inside.
  bool failed = false;
  {
    Release release(p.soap());
    if (ns1__Parameter* P = fetch_parameter(p, a[0], a[1], r)) {
      r.lines.push_back(parameter_text(P));
      r.doc = parameter_json(P);
    } else {
      failed = true;
    }
  }
  if (failed) check_known_parameter(p, a[0], a[1], r);
}

// Reads the parameter first to learn its type, converts the arguments to that type, then sends the
// same object back with its values replaced. The type is never taken from the command line.
void do_set(Program& p, const Args& a, const Options&, Result& r) {
  Release release(p.soap());
  ns1__Parameter* P = fetch_parameter(p, a[0], a[1], r);
  if (!P) {
    // Release is still in scope on this path, so the proxy's data are freed by hand before the
    // follow-up check. P is null here, so nothing still needed is lost.
    p.soap()->destroy();
    return check_known_parameter(p, a[0], a[1], r);
  }
  std::vector<xsd__anyType*>* values = parameter_values(P);
  // The first current value tells the type. A parameter with no values, such as an empty vector,
  // has none to look at, so the declared type name is used instead; a negative kind means that
  // neither could be recognised.
  int kind = values && !values->empty() ? quarn_wire::kind_of(values->front()) : quarn_wire::kind_named(P->value->type);
  if (kind < 0) return r.fail(exitProtocol, "cannot tell the value type of " + a[1]);
  ns1__valueType* list = soap_new_ns1__valueType(p.soap());
  // Values begin at index 2, after the id and the name: "set ID NAME 1 2 3" has five arguments and
  // puts three items in the list. Every value is converted before anything is sent, so one bad
  // value leaves the program's parameter as it was.
  for (size_t i = 2; i < a.size(); ++i) {
    xsd__anyType* v = quarn_wire::value_from_text(p.soap(), kind, a[i]);
    if (!v) return r.fail(exitUsage, "\"" + a[i] + "\" is not a value of type " + quarn_wire::kind_name(kind));
    list->item.push_back(v);
  }
  P->daqid = a[0];
  P->value->name = a[1];
  // The new list takes the place of the old one rather than being added to it, so the number of
  // values sent is the number typed.
  P->value->values = list;
  // Starts at a value other than 1, so a reply that never fills it in cannot pass for success.
  int code = -1;
  p.begin_call();
  p.soap()->setParameter(P, code);
  if (!proxy_ok(p, r)) return;
  if (code != 1) return r.fail(exitRefused, "the program refused (reply code " + std::to_string(code) + ")");
  // The text shown is that of the object just sent; the parameter is not read back from the
  // program.
  std::string text = parameter_text(P);
  r.lines.push_back(a[0] + " " + a[1] + " = " + text);
  r.doc = parameter_json(P);
}

// The run numbers of the program's run managers from its JSON API; none
// from a program without one.
std::map<std::string, unsigned> run_numbers(Program& p) {
  std::map<std::string, unsigned> out;
  json objects;
  // Takes any error of this extra request and is then dropped, so a program without the JSON API
  // still gets its status lines, only without run numbers.
  Result quiet;
  if (!api_call(p, "GET", "/api/objects", nullptr, objects, quiet) || !objects.is_object() ||
      !objects.contains("runManagers") || !objects["runManagers"].is_array())
    return out;
  // Entries lacking a string id or an unsigned run are skipped, so a negative or fractional run is
  // ignored. If an id appears twice, the later entry wins.
  for (const json& rm : objects["runManagers"])
    if (rm.is_object() && rm.contains("id") && rm["id"].is_string() && rm.contains("run") &&
        rm["run"].is_number_unsigned())
      out[rm["id"].get<std::string>()] = rm["run"].get<unsigned>();
  return out;
}

// Joins two sources: the statuses and, where the program offers them, run numbers matched by id.
// Rows are made from whatever st holds even when the fetch failed, but then no run numbers are
// asked for.
void do_status(Program& p, const Args& a, const Options&, Result& r) {
  std::vector<Status> st;
  const bool fetched = fetch_statuses(p, a, st, r);
  const std::map<std::string, unsigned> runs = fetched ? run_numbers(p) : std::map<std::string, unsigned>();
  // These are the least column widths; the loop widens them to the longest entry. With ids "ab"
  // and "module1" idw becomes 7, and "ab" is followed by 7 + 1 - 2 = 6 spaces. As no id is longer
  // than idw, the unsigned subtraction below cannot wrap; the same holds for the states.
  size_t idw = 2, statew = 5;
  for (const Status& s : st) idw = std::max(idw, s.id.size()), statew = std::max(statew, s.state.size());
  json objects = json::array();
  for (const Status& s : st) {
    std::string line = s.id + std::string(idw + 1 - s.id.size(), ' ') + s.state +
                       std::string(statew + 1 - s.state.size(), ' ') + s.line;
    json j = status_json(s);
    const auto run = runs.find(s.id);
    // An object without a run number gets neither the text nor the JSON key. A run number of 0 is
    // still shown, because the test is for presence and not for value.
    if (run != runs.end()) {
      line += "  run " + std::to_string(run->second);
      j["run"] = run->second;
    }
    r.lines.push_back(line);
    objects.push_back(j);
  }
  r.doc["objects"] = objects;
}

}  // namespace

// A run-control command: the service's reply code 1 means carried out.
void finish_command(Program& p, const std::string& id, int code, const std::string& done, Result& r, bool direct,
                    bool runManager) {
  // direct tells which check fits the call just made: proxy_ok for one made on p.soap(), facade_ok
  // for one made through the Program's own methods. An empty id means the command names no object,
  // so there is nothing to look up after a failure.
  if (!(direct ? proxy_ok(p, r) : facade_ok(p, r))) {
    if (!id.empty()) runManager ? check_run_manager(p, id, r) : check_known(p, id, r);
    return;
  }
  if (code != 1) return r.fail(exitRefused, "the program refused (reply code " + std::to_string(code) + ")");
  r.lines.push_back(id.empty() ? done : id + ": " + done);
  if (!id.empty()) r.doc["id"] = id;
  r.doc["result"] = code;
}

// runManager: the command takes a run manager only.

namespace {

// Makes a handler from any client method that takes an id and returns a reply code. done is kept
// as a pointer, so it must outlive the handler, as the string literals in the table do.
Handler facade_command(int (quarnClient::*op)(const std::string&), const char* done, bool runManager = false) {
  return [op, done, runManager](Program& p, const Args& a, const Options&, Result& r) {
    p.begin_call();
    int code = (p.*op)(a[0]);
    finish_command(p, a[0], code, done, r, false, runManager);
  };
}

void do_max_events(Program& p, const Args& a, const Options&, Result& r) {
  int n = 0;
  quarn_wire::parse_text(a[1], n);  // checked before any program is asked
  p.begin_call();
  int code = p.setMaxEvents(a[0], n);
  finish_command(p, a[0], code, "max events " + std::to_string(n), r);
  // Written only once the program has accepted the number, so the JSON of a refused request does
  // not show it as set.
  if (!r.failed()) r.doc["max_events"] = n;
}

void do_activate(Program& p, const Args& a, const Options&, Result& r) {
  int code = -1;
  {
    // The block limits Release to the call itself, so it has ended before check_run_manager can
    // send another request. The reply code is a plain int and outlives it.
    Release release(p.soap());
    p.begin_call();
    p.soap()->activateRunManager(a[0], code);
    if (!proxy_ok(p, r)) code = -1;
  }
  if (r.failed()) return check_run_manager(p, a[0], r);
  finish_command(p, a[0], code, "activated", r, true, true);
}

void do_stop_server(Program& p, const Args&, const Options&, Result& r) {
  p.begin_call();
  int code = p.stopServer();
  // The empty id makes finish_command print the text without an "ID: " prefix and skip the id
  // check.
  finish_command(p, "", code, "service stopped", r);
}

// The data go to one of three places: a file if one is given, base64 text in the JSON, or the raw
// bytes on the result.
void do_monitor(Program& p, const Args& a, const Options& o, Result& r) {
  p.begin_call();
  p.getMonitorData(a[0]);
  if (!facade_ok(p, r)) return check_known(p, a[0], r);
  r.doc["id"] = a[0];
  r.doc["bytes"] = p.data.size();
  std::string file = a.size() > 1 ? a[1] : "";
  // With several programs the host is added, so that they do not all write to one file. Colons and
  // slashes become underscores: file "mon.dat" and host "pc1:5000/x" give "mon.dat.pc1_5000_x".
  if (!file.empty() && o.urls.size() > 1) {
    std::string h = p.host;
    std::replace(h.begin(), h.end(), ':', '_');
    std::replace(h.begin(), h.end(), '/', '_');
    file += "." + h;
  }
  if (file.empty()) {
    if (o.json) {
      // Base64 turns each started group of 3 bytes into 4 characters, and one more is needed for
      // the terminating null: 10 bytes need (12 / 3) * 4 + 1 = 17.
      std::vector<char> text(((p.data.size() + 2) / 3) * 4 + 1);
      soap_s2base64(p.soap(), reinterpret_cast<const unsigned char*>(p.data.data()), text.data(),
                    static_cast<int>(p.data.size()));
      r.doc["data"] = std::string(text.data());
    } else {
      r.raw = p.data;
    }
    return;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(p.data.data(), static_cast<std::streamsize>(p.data.size()));
  // Closed before the test because buffered data may be written only now, and a full disk would
  // show up here. The one test also covers a failed open, since the stream stays in its failed
  // state.
  out.close();
  if (!out) return r.fail(exitLocal, "cannot write " + file + ": " + std::strerror(errno));
  r.doc["file"] = file;
  r.lines.push_back(std::to_string(p.data.size()) + " bytes of " + a[0] + " written to " + file);
}

void do_update(Program& p, const Args&, const Options&, Result& r) {
  Release release(p.soap());
  // What u points to belongs to the proxy's context, so everything is copied into lines and JSON
  // before release ends at the return.
  ns1__sendUpdateResponse u;
  p.begin_call();
  p.soap()->sendUpdate(0, u);
  if (!proxy_ok(p, r)) return;
  json states = json::array(), params = json::array();
  // A reply without an update, or without one of its two lists, is not an error; the matching JSON
  // array just stays empty.
  if (u.update && u.update->states)
    for (const ns1__Status* st : u.update->states->item) {
      if (!st) continue;
      Status s = copy_status(*st);
      r.lines.push_back("status " + s.id + " " + s.state + " " + s.line);
      states.push_back(status_json(s));
    }
  if (u.update && u.update->params)
    for (ns1__Parameter* P : u.update->params->item) {
      // An entry without a value is skipped, because its name is read from the value too.
      if (!P || !P->value) continue;
      r.lines.push_back("parameter " + P->daqid + " " + P->value->name + " = " + parameter_text(P));
      params.push_back(parameter_json(P));
    }
  r.doc["states"] = states;
  r.doc["parameters"] = params;
}

}  // namespace

// program is first asked for its run managers (on a connection kept open
// where it allows), which checks that it answers, takes the credential and
// has the run manager; only when all do are the starts fired, all at once.
int do_start(std::vector<std::unique_ptr<Program>>& programs, const Args& a, const Options& o) {
  std::vector<Result> results;
  on_all(programs, results, [&](Program& p, Result& r) {
    p.keep_alive();
    quarnClient::NameList rms;
    p.begin_call();
    p.getRunManagerList(rms);
    if (!facade_ok(p, r)) return;
    if (std::find(rms.begin(), rms.end(), a[0]) == rms.end()) r.fail(exitUnknownId, unknown_run_manager(p, a[0]));
  });
  // e is taken before the loop marks the programs that passed, so the exit status comes from the
  // failed check and not from the exitRefused given to the others.
  if (int e = first_failure(results)) {
    for (Result& r : results)
      if (!r.failed()) r.fail(exitRefused, "not started: another program cannot start " + a[0]);
    print(o, programs, results, "start");
    return e;
  }
  // Sized to the number of programs, so every one must reach wait() before any goes on. Nothing
  // that can return early may be put ahead of that wait, or the other programs would be held there
  // for good.
  Barrier together(programs.size());
  on_all(programs, results, [&](Program& p, Result& r) {
    together.wait();
    p.begin_call();
    int code = p.StartRunManager(a[0]);
    finish_command(p, a[0], code, "started", r);
  });
  print(o, programs, results, "start");
  return first_failure(results);
}

std::vector<Command> commands() {
  using namespace std::placeholders;
  // Each entry gives name, arguments, least and greatest argument count, summary, help text and
  // handler. Handlers index their arguments without checking, so the least count must cover what
  // they read: do_set needs 3. A null handler marks a command that is not run program by program,
  // such as start, which do_start runs over all of them.
  std::vector<Command> table = {
      {"list", "", 0, 0, "the run managers and modules",
       "Prints \"runmanager ID\" and \"module ID\" lines, run managers first.", do_list},
      {"modules", "RM", 1, 1, "the modules of a run manager",
       "Prints the modules of run manager RM, one per line, in the order they were added.",
       std::bind(do_names, _1, _2, _3, _4, true)},
      {"params", "ID", 1, 1, "the parameter names of an object",
       "Prints the names of the parameters of module or run manager ID, one per line.",
       std::bind(do_names, _1, _2, _3, _4, false)},
      {"get", "ID NAME", 2, 2, "a parameter's value",
       "Prints the value of parameter NAME of ID in its text form (vectors as \"< a b c >\").\n"
       "With --json: its type and its value as a JSON number, boolean or array.",
       do_get},
      {"set", "ID NAME VALUE...", 3, many, "sets a parameter",
       "Sets parameter NAME of ID. The values are read as the parameter's own type\n"
       "(booleans as true/false, 1/0, yes/no, on/off; integers in decimal, 0x hexadecimal or 0 octal);\n"
       "several values set a vector. The program refuses a value of the wrong length.",
       do_set},
      {"status", "[ID...]", 0, many, "one status line per object",
       "Prints \"ID STATE\" and the status line of each object named, or of every\n"
       "object when none is.",
       do_status},
      {"ready", "ID", 1, 1, "gets a run manager or module ready", "Sends GetReady to ID.",
       facade_command(&quarnClient::GetReady, "ready")},
      {"start", "RM", 1, 1, "starts a run manager",
       "Starts run manager RM. With several --url, every program is checked first (it\n"
       "answers, takes the credential, has RM) and none is started unless all pass; then\n"
       "the starts are sent to all programs at the same moment. With --setup, builders\n"
       "first (\"quarnctl help setup\").",
       nullptr},
      {"stop", "RM", 1, 1, "stops a run manager",
       "Stops run manager RM. With --setup, front-ends first\n"
       "(\"quarnctl help setup\").",
       facade_command(&quarnClient::StopRunManager, "stopped", true)},
      {"pause", "ID", 1, 1, "pauses a run", "Sends Pause to ID.", facade_command(&quarnClient::Pause, "paused")},
      {"continue", "ID", 1, 1, "continues a paused run", "Sends Continue to ID.",
       facade_command(&quarnClient::Continue, "continued")},
      {"reset", "ID", 1, 1, "resets an object", "Sends Reset to ID.", facade_command(&quarnClient::Reset, "reset")},
      {"max-events", "RM N", 2, 2, "sets the events a run takes",
       "Sets the maximum number of events of run manager RM to N.", do_max_events},
      {"activate", "RM", 1, 1, "activates a run manager", "Puts run manager RM into the program's active set.",
       do_activate},
      {"monitor", "ID [-o FILE]", 1, 1, "fetches monitoring data",
       "Writes the monitoring data of ID to standard output as they are, or to FILE.\n"
       "With several --url, -o is needed and each program's data go to FILE.HOST.\n"
       "With --json and no FILE, the data come base64-encoded in \"data\".",
       do_monitor},
      {"reset-monitor", "ID", 1, 1, "clears monitoring data", "Resets the monitoring data of ID.",
       facade_command(&quarnClient::resetMonitorData, "monitor data reset")},
      {"update", "", 0, 0, "every status and parameter",
       "Prints \"status ID STATE ...\" lines, then \"parameter ID NAME = VALUE\" lines.", do_update},
      {"watch", "[--until-idle] [--interval S] [ID...]", 0, many, "a live table of the objects",
       "Redraws a table of the objects named, or of every object, each second (or every S\n"
       "seconds) until Ctrl-C or SIGTERM, or until every program has gone away; with\n"
       "--until-idle also once no watched object is in a run. Ends with status 0 then.\n"
       "Without a terminal each table is printed in turn; with --json each poll is one\n"
       "JSON line per program.",
       nullptr},
      {"stop-server", "", 0, 0, "ends the remote-control service", "Asks the program's remote-control service to end.",
       do_stop_server},
  };
  const std::vector<Command> runs = run_commands();
  table.insert(table.end(), runs.begin(), runs.end());
  return table;
}

}  // namespace quarnctl
