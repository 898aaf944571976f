// The status pages: one snapshot of every run manager and module, read
// through the service's pinned access, rendered as JSON or as Prometheus
// text, and the console page served at /.
#include <quarn/soap/statusPages.h>

#include <quarn/DAQObject.h>
#include <quarn/Figure.h>
#include <quarn/Module.h>
#include <quarn/RunManager.h>
#include <quarn/RunRecords.h>
#include <quarn/RunState.h>

#include <nlohmann/json.hpp>

#include "api/servingRecords.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

// The console page, soap/console/ embedded at build time.
extern const char quarnConsolePage[];

namespace Quarn {

namespace {

using nlohmann::json;

struct Figures {
  std::string id;
  std::string status;
  unsigned triggered = 0, written = 0, expected = 0, maxEvents = 0;
  double bytes = 0, elapsed = 0, efficiency = 0;
  bool active = false;
  unsigned run = 0;                  // a run manager's run number (0: none yet)
  std::string startedAt;             // its run's start, from the run records (empty: none)
  std::vector<std::string> modules;  // of a run manager, in the order added
  // A figure's count, its metric's stem and description (kind empty: no figure).
  uint64_t value = 0;
  std::string kind, help;

  // Over the whole timed interval: the run state's own rate reading moves a
  // reference the program's status lines rely on.
  double rate() const { return elapsed > 0 ? triggered / elapsed : 0.0; }
  // Average over the same interval as rate(): 5000000 bytes in 2.5 s give 2000000 bytes per
  // second. With no time elapsed the result is 0 rather than a division by zero.
  double throughput() const { return elapsed > 0 ? bytes / elapsed : 0.0; }
};

// Filled by take() and only read afterwards, so the renderers can hold pointers and references
// into it. The modules list has every module visited, attached or not; a run manager names its own
// by identifier in Figures::modules.
struct Snapshot {
  std::vector<Figures> runManagers;
  std::vector<Figures> modules;
};

Figures figures_of(DAQObject& obj) {
  RunState& rs = obj.get_status();
  Figures f;
  f.id = obj.get_id().str();
  // Stopped is shown as it is: a page is no wire and has room for it.
  f.status = RunState::status_str(rs.get_status());
  f.triggered = rs.n_trigger();
  f.written = rs.n_written();
  f.expected = rs.n_expected();
  f.bytes = rs.get_throughput();
  f.elapsed = rs.time();
  f.efficiency = rs.eff();
  if (Figure* fig = dynamic_cast<Figure*>(&obj)) {
    f.value = fig->value();
    f.kind = fig->kind();
    f.help = fig->help();
  }
  return f;
}

Snapshot take() {
  Snapshot s;
  RunRecords* records = quarn_api::serving_records();
  quarnService::visit_objects([&s](DAQObject& obj, bool isRunManager) {
    Figures f = figures_of(obj);
    if (isRunManager) {
      RunManager& rm = static_cast<RunManager&>(obj);
      f.maxEvents = rm.get_max_events();
      f.active = rm.isActive();
      f.run = rm.get_run_number();
      for (Observer* o : rm()->Observers())
        if (Module* m = dynamic_cast<Module*>(o)) f.modules.push_back(m->get_id().str());
      s.runManagers.push_back(std::move(f));
    } else {
      s.modules.push_back(std::move(f));
    }
  });
  // Outside the objects' gate: the records may wait for their database.
  if (records)
    for (Figures& f : s.runManagers) {
      uint32_t run = 0;
      if (!records->current(f.id, run, f.startedAt)) f.startedAt.clear();
    }
  return s;
}

// Not-a-number and infinities have no JSON form; they read as 0.
double finite(double v) { return std::isfinite(v) ? v : 0.0; }

json figures_json(const Figures& f) {
  json j{{"id", f.id},
         {"status", f.status},
         {"triggered", f.triggered},
         {"written", f.written},
         {"expected", f.expected},
         {"rate", finite(f.rate())},
         {"efficiency", finite(f.efficiency)},
         {"bytes", finite(f.bytes)},
         {"throughput", finite(f.throughput())},
         {"elapsed", finite(f.elapsed)}};
  if (!f.kind.empty()) {
    j["figure"] = f.kind;
    j["value"] = f.value;
  }
  return j;
}

json snapshot_json(const Snapshot& s) {
  std::map<std::string, const Figures*> byId;
  for (const Figures& m : s.modules) byId[m.id] = &m;
  json rms = json::array();
  for (const Figures& rm : s.runManagers) {
    json j = figures_json(rm);
    j["run"] = rm.run;
    if (!rm.startedAt.empty()) j["startedAt"] = rm.startedAt;
    j["maxEvents"] = rm.maxEvents;
    j["active"] = rm.active;
    json mods = json::array();
    for (const std::string& id : rm.modules) {
      auto it = byId.find(id);
      if (it == byId.end()) continue;
      mods.push_back(figures_json(*it->second));
      byId.erase(it);
    }
    j["modules"] = std::move(mods);
    rms.push_back(std::move(j));
  }
  json rest = json::array();
  for (const Figures& m : s.modules)
    if (byId.count(m.id)) rest.push_back(figures_json(m));
  return json{{"runManagers", std::move(rms)}, {"unattached", std::move(rest)}};
}

// Identifiers are bytes; JSON and the exposition format want UTF-8.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
// A round trip through JSON: dump() puts U+FFFD in place of invalid bytes, and parsing takes off
// the quotes and escapes that dumping added. Valid text comes back as it was.
std::string valid_utf8(const std::string& s) { return json::parse(dump(json(s))).get<std::string>(); }

// ---- the exposition format -------------------------------------------------------

std::string label_value(const std::string& raw) {
  std::string out;
  for (char c : valid_utf8(raw)) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string number(double v) {
  // The format has its own spellings for these values, while printf would write nan and inf.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  // Seventeen significant digits let a double be read back exactly, so 0.1 appears as
  // 0.10000000000000001. The longest result, such as -1.7976931348623157e+308, has 24 characters
  // and fits the buffer with its terminator.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

class Exposition {
 public:
  explicit Exposition(const Snapshot& s) : _s(s) {}

  template <class Get>
  void family(const char* name, const char* type, const char* help, Get get, bool modulesToo = true) {
    _out += std::string("# HELP ") + name + " " + help + "\n";
    _out += std::string("# TYPE ") + name + " " + type + "\n";
    for (const Figures& f : _s.runManagers) sample(name, f, "run_manager", get(f));
    if (modulesToo)
      for (const Figures& f : _s.modules) sample(name, f, "module", get(f));
  }
  void states() {
    _out += "# HELP quarn_status The object's status, as its state label (value 1).\n";
    _out += "# TYPE quarn_status gauge\n";
    for (const Figures& f : _s.runManagers) state(f, "run_manager");
    for (const Figures& f : _s.modules) state(f, "module");
  }
  // Each kind of figure is a counter family of its own, quarn_<kind>_total,
  // with one sample per figure of that kind, labelled with its owner.
  void figures() {
    std::map<std::string, std::vector<const Figures*>> byKind;
    for (const Figures& f : _s.modules)
      if (!f.kind.empty()) byKind[f.kind].push_back(&f);
    for (const auto& k : byKind) {
      const std::string name = "quarn_" + k.first + "_total";
      _out += "# HELP " + name + " " + help_text(k.second.front()->help) + "\n";
      _out += "# TYPE " + name + " counter\n";
      for (const Figures* f : k.second) {
        _out += name;
        labels(*f, "figure");
        _out += ",owner=\"" + label_value(owner(f->id)) + "\"} " + number(double(f->value)) + "\n";
      }
    }
  }
  const std::string& text() const { return _out; }

 private:
  void labels(const Figures& f, const char* kind) { _out += "{id=\"" + label_value(f.id) + "\",kind=\"" + kind + "\""; }
  void sample(const char* name, const Figures& f, const char* kind, double v) {
    _out += name;
    labels(f, kind);
    _out += "} " + number(v) + "\n";
  }
  void state(const Figures& f, const char* kind) {
    _out += "quarn_status";
    labels(f, kind);
    _out += ",state=\"" + label_value(f.status) + "\"} 1\n";
  }

  // The run manager a module belongs to; empty when it is unattached.
  std::string owner(const std::string& module) const {
    for (const Figures& rm : _s.runManagers)
      for (const std::string& m : rm.modules)
        if (m == module) return rm.id;
    return std::string();
  }
  // HELP text escapes backslashes and ends at the line.
  static std::string help_text(const std::string& raw) {
    std::string out;
    for (char c : valid_utf8(raw)) {
      if (c == '\\')
        out += "\\\\";
      else if (c == '\n')
        out += "\\n";
      else
        out += c;
    }
    return out.empty() ? std::string("A count of the program's.") : out;
  }

  const Snapshot& _s;
  std::string _out;
};

std::string metrics_text(const Snapshot& s) {
  Exposition e(s);
  e.family("quarn_events_triggered_total", "counter", "Events triggered in the current run.",
           [](const Figures& f) { return double(f.triggered); });
  e.family("quarn_events_written_total", "counter", "Events written in the current run.",
           [](const Figures& f) { return double(f.written); });
  e.family("quarn_written_bytes_total", "counter", "Bytes written in the current run.",
           [](const Figures& f) { return f.bytes; });
  e.family("quarn_events_expected", "gauge", "Events the current run expects (0: not set).",
           [](const Figures& f) { return double(f.expected); });
  e.family(
      "quarn_max_events", "gauge", "Events after which the run manager ends its run (0: no limit).",
      [](const Figures& f) { return double(f.maxEvents); }, false);
  e.family(
      "quarn_run_number", "gauge", "The run manager's current or last run number (0: none yet).",
      [](const Figures& f) { return double(f.run); }, false);
  e.family(
      "quarn_active", "gauge", "1 while the run manager is in the active set.",
      [](const Figures& f) { return f.active ? 1.0 : 0.0; }, false);
  e.family("quarn_event_rate_hertz", "gauge", "Events per second over the run's timed interval.",
           [](const Figures& f) { return f.rate(); });
  // A ratio from 0 to 1, as the exposition format's conventions have it; the
  // JSON and the page keep the percentage people read.
  e.family("quarn_efficiency_ratio", "gauge", "Written (else triggered) over expected (else triggered) events, 0 to 1.",
           [](const Figures& f) { return f.efficiency / 100; });
  e.family("quarn_throughput_bytes_per_second", "gauge", "Bytes written per second over the run's timed interval.",
           [](const Figures& f) { return f.throughput(); });
  e.family("quarn_elapsed_seconds", "gauge", "Timed length of the current or last run.",
           [](const Figures& f) { return f.elapsed; });
  e.states();
  e.figures();
  return e.text();
}

// Path without its query.
std::string route(const std::string& path) { return path.substr(0, path.find('?')); }

}  // namespace

// Each call takes a fresh snapshot, so two requests may show different figures.
std::string statusJson() { return dump(snapshot_json(take())); }

std::string statusMetrics() { return metrics_text(take()); }

const std::string& statusPageHtml() {
  static const std::string* html = new std::string(quarnConsolePage);
  return *html;
}

// The handler captures nothing, so it may be copied and called for as long as the caller likes.
// True means that out has been filled.
quarnService::PageHandler statusPages() {
  return [](const std::string& path, quarnService::Page& out) {
    // The query is dropped before matching, so /metrics?x=1 is served as /metrics. Without a
    // question mark find() gives npos and substr keeps the whole path.
    const std::string p = route(path);
    if (p == "/" || p == "/index.html") {
      out.type = "text/html; charset=utf-8";
      // The page holds no figures itself: its script fetches status.json by relative address, so
      // it works from either path, and asks again one second after each answer or failure.
      out.body = statusPageHtml();
    } else if (p == "/status.json") {
      out.type = "application/json";
      out.body = statusJson();
    } else if (p == "/metrics") {
      // The version parameter belongs to the Prometheus text format's content type and tells the
      // scraper how to read the body.
      out.type = "text/plain; version=0.0.4; charset=utf-8";
      out.body = statusMetrics();
    } else {
      // Not one of these paths: out is left untouched and the caller learns that nothing was
      // served.
      return false;
    }
    return true;
  };
}

}  // namespace Quarn
