// The status pages: one snapshot of every run manager and module, read
// through the service's pinned access, rendered as JSON, as Prometheus text
// or fetched by the page's own script.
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
  double throughput() const { return elapsed > 0 ? bytes / elapsed : 0.0; }
};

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
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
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

// ---- the page -------------------------------------------------------------------

// Identifiers reach the page only through textContent and attributes set by
// the script: never as markup.
const char page[] = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quarn status</title>
<style>
:root { color-scheme: light dark; --fg: #1b1f24; --bg: #f4f5f7; --card: #fff; --line: #d9dde3; --muted: #5c6670; }
@media (prefers-color-scheme: dark) {
  :root { --fg: #e6e8eb; --bg: #15181c; --card: #1e2227; --line: #343a42; --muted: #9aa3ad; }
}
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.4 system-ui, sans-serif; background: var(--bg); color: var(--fg); }
header { display: flex; flex-wrap: wrap; gap: .3em 1em; align-items: baseline; padding: .8em 1em;
         border-bottom: 1px solid var(--line); }
h1 { font-size: 1.2em; margin: 0; }
#state { color: var(--muted); }
#state.lost { color: #c0392b; font-weight: 600; }
main { padding: 1em; display: grid; gap: 1em; }
section { background: var(--card); border: 1px solid var(--line); border-radius: 6px; overflow-x: auto; }
h2 { font-size: 1em; margin: 0; padding: .6em .8em; border-bottom: 1px solid var(--line); overflow-wrap: anywhere; }
table { border-collapse: collapse; width: 100%; }
th, td { padding: .35em .8em; text-align: right; white-space: nowrap; border-bottom: 1px solid var(--line);
         font-variant-numeric: tabular-nums; }
th { color: var(--muted); font-weight: 500; }
th:first-child, td:first-child { text-align: left; white-space: normal; overflow-wrap: anywhere; }
tr:last-child td { border-bottom: 0; }
tr.rm td { font-weight: 600; }
tr.mod td:first-child { padding-left: 1.8em; }
.badge { display: inline-block; padding: 0 .55em; border-radius: 1em; font-size: .85em; color: #fff; background: #6b7280; }
.s-Running { background: #2e8540; } .s-Paused { background: #b7791f; } .s-Ready, .s-Stopped { background: #2b6cb0; }
.s-Starting, .s-Stopping, .s-GettingReady { background: #6b46c1; } .s-TimeOut, .s-NotDefined { background: #c0392b; }
.empty { color: var(--muted); padding: 1em; }
@media (max-width: 640px) {
  thead { display: none; }
  table, tbody, tr, td { display: block; width: auto; }
  tr { border-bottom: 1px solid var(--line); padding: .3em 0; }
  tr:last-child { border-bottom: 0; }
  td { border: 0; display: flex; justify-content: space-between; gap: 1em; padding: .1em .8em; white-space: normal; }
  td::before { content: attr(data-label); color: var(--muted); font-weight: 400; }
  td:first-child::before { content: none; }
  tr.mod td:first-child { padding-left: .8em; }
  tr.mod td:first-child::after { content: "module"; color: var(--muted); font-weight: 400; }
}
</style>
</head>
<body data-refreshes="0">
<header><h1>Quarn status</h1><span id="state">loading…</span></header>
<noscript><p class="empty">This page needs JavaScript; the same figures are in <a href="status.json">status.json</a>.</p></noscript>
<main id="main"></main>
<script>
"use strict";
(function () {
  var columns = [
    ["status", "Status"], ["triggered", "Triggered"], ["written", "Written"], ["expected", "Expected"],
    ["rate", "Rate"], ["efficiency", "Efficiency"], ["throughput", "Throughput"], ["elapsed", "Elapsed"]
  ];
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function bytes(v) {
    var units = ["B/s", "kB/s", "MB/s", "GB/s"], i = 0;
    while (v >= 1024 && i < units.length - 1) { v /= 1024; ++i; }
    return v.toFixed(1) + " " + units[i];
  }
  function elapsed(t) {
    if (t < 60) return t.toFixed(1) + " s";
    var s = Math.floor(t), h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60;
    s %= 60;
    return (h ? h + ":" + (m < 10 ? "0" : "") : "") + m + ":" + (s < 10 ? "0" : "") + s;
  }
  function shown(o, key, isRm) {
    switch (key) {
      case "expected":
        var n = o.expected || (isRm ? o.maxEvents : 0);
        return n ? String(n) : "–";
      case "rate": return o.rate.toFixed(1) + " Hz";
      case "efficiency": return o.efficiency.toFixed(1) + " %";
      case "throughput": return bytes(o.throughput);
      case "elapsed": return elapsed(o.elapsed);
      default: return String(o[key]);
    }
  }
  function row(o, isRm) {
    var tr = el("tr", isRm ? "rm" : "mod");
    var name = el("td", "", o.id);
    name.dataset.field = "id";
    name.dataset.id = o.id;
    tr.appendChild(name);
    columns.forEach(function (c) {
      var td = el("td");
      td.dataset.label = c[1];
      td.dataset.field = c[0];
      td.dataset.id = o.id;
      if (c[0] === "status") td.appendChild(el("span", "badge s-" + o.status, o.status));
      else td.textContent = shown(o, c[0], isRm);
      tr.appendChild(td);
    });
    return tr;
  }
  function table(rm, modules) {
    var t = el("table"), head = el("thead"), hr = el("tr"), body = el("tbody");
    hr.appendChild(el("th", "", "Object"));
    columns.forEach(function (c) { hr.appendChild(el("th", "", c[1])); });
    head.appendChild(hr);
    t.appendChild(head);
    if (rm) body.appendChild(row(rm, true));
    modules.forEach(function (m) { body.appendChild(row(m, false)); });
    t.appendChild(body);
    return t;
  }
  function render(data) {
    var parts = [];
    data.runManagers.forEach(function (rm) {
      var s = el("section");
      s.appendChild(el("h2", "", "Run manager " + rm.id + (rm.active ? " (active)" : "")));
      s.appendChild(table(rm, rm.modules));
      parts.push(s);
    });
    if (data.unattached.length) {
      var s = el("section");
      s.appendChild(el("h2", "", "Modules under no run manager"));
      s.appendChild(table(null, data.unattached));
      parts.push(s);
    }
    if (!parts.length) parts.push(el("p", "empty", "No run managers or modules yet."));
    document.getElementById("main").replaceChildren.apply(document.getElementById("main"), parts);
    var st = document.getElementById("state");
    st.className = "";
    st.textContent = "updated " + new Date().toLocaleTimeString();
    document.body.dataset.refreshes = String(Number(document.body.dataset.refreshes) + 1);
  }
  function lost(why) {
    var st = document.getElementById("state");
    st.className = "lost";
    st.textContent = "no answer from the program (" + why + "), retrying";
  }
  function tick() {
    fetch("status.json", { cache: "no-store" })
      .then(function (r) { if (!r.ok) throw new Error("HTTP " + r.status); return r.json(); })
      .then(render)
      .catch(function (e) { lost(e.message || String(e)); })
      .then(function () { setTimeout(tick, 1000); });
  }
  tick();
})();
</script>
</body>
</html>
)HTML";

}  // namespace

std::string statusJson() { return dump(snapshot_json(take())); }

std::string statusMetrics() { return metrics_text(take()); }

const std::string& statusPageHtml() {
  static const std::string* html = new std::string(page);
  return *html;
}

quarnService::PageHandler statusPages() {
  return [](const std::string& path, quarnService::Page& out) {
    const std::string p = route(path);
    if (p == "/" || p == "/index.html") {
      out.type = "text/html; charset=utf-8";
      out.body = statusPageHtml();
    } else if (p == "/status.json") {
      out.type = "application/json";
      out.body = statusJson();
    } else if (p == "/metrics") {
      out.type = "text/plain; version=0.0.4; charset=utf-8";
      out.body = statusMetrics();
    } else {
      return false;
    }
    return true;
  };
}

}  // namespace Quarn
