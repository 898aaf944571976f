// The status pages of a program with run managers and modules: the JSON and
// the metrics read back with parsers of their own, and the page itself in a
// headless Chromium while an acquisition runs in loop mode.
#include <quarn/Figure.h>
#include <quarn/soap/quarnService.h>
#include <quarn/soap/statusPages.h>

#include "PageSupport.h"
#include "TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Starts a real service on a port of its own around two run managers and three modules, then reads
// their figures back as JSON, metrics and a rendered page. Most checks put known figures into the
// run states first, so each page can be compared with exact numbers. The JSON and the metrics are
// parsed here rather than searched as text, and objects are looked up by identifier. The browser
// test drives a live loop run instead; its figures move, so it brackets the page between two JSON
// reads. The fixture takes down the service and the run before it deletes the objects they use.
extern char** environ;

using nlohmann::json;
using Quarn::DAQid;
using Quarn::DAQmanager;
using Quarn::RunState;
using quarn_test::cell;
using quarn_test::find_chromium;
using quarn_test::get;
using quarn_test::mgr;
using quarn_test::read_dom;
using quarn_test::Reply;
using quarn_test::run_chromium;
using quarn_test::Shown;
using quarn_test::shown_count;

namespace {

// The object of that id in a JSON array (null when there is none).
json by_id(const json& list, const std::string& id) {
  // at() throws when an entry has no id, so a malformed list ends the test instead of passing for
  // "not found".
  for (const json& o : list)
    if (o.at("id") == id) return o;
  // Indexing this null with a key yields another null: comparing it with a number fails, and
  // get<unsigned>() on it throws, so a missing object cannot go unnoticed.
  return nullptr;
}

json status_json(int port) {
  Reply r = get(port, "/status.json");
  // EXPECT, because ASSERT needs a function returning void. A body that is not JSON then makes
  // parse() throw.
  EXPECT_EQ(r.status, 200) << r.head;
  return json::parse(r.body);
}

// ---- the exposition format, read back --------------------------------------------

struct Sample {
  // Label values are stored with their escapes undone, so they compare directly with the
  // identifiers the objects were given.
  std::string name;
  std::map<std::string, std::string> labels;
  double value;
};

struct Exposition {
  // Family name to type word, filled from the TYPE lines as they are met.
  std::map<std::string, std::string> types;
  std::vector<Sample> samples;
  std::vector<std::string> faults;  // lines that break the format

  // The value of name for the object id (nullopt when there is none).
  std::optional<double> value(const std::string& name, const std::string& id) const {
    // The first match in page order wins. count() comes before at() so that a sample without an id
    // label is passed over instead of throwing.
    for (const Sample& s : samples)
      if (s.name == name && s.labels.count("id") && s.labels.at("id") == id) return s.value;
    return std::nullopt;
  }
};

Exposition parse_metrics(const std::string& text) {
  Exposition e;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::istringstream w(line);
      std::string hash, kind, name, rest;
      w >> hash >> kind >> name;
      std::getline(w, rest);
      if (kind == "TYPE") e.types[name] = rest.substr(rest.find_first_not_of(' '));
      continue;
    }
    Sample s;
    size_t i = 0;
    while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_' || line[i] == ':'))
      ++i;
    s.name = line.substr(0, i);
    bool ok = !s.name.empty();
    if (ok && i < line.size() && line[i] == '{') {
      ++i;
      while (ok && i < line.size() && line[i] != '}') {
        const size_t eq = line.find('=', i);
        ok = eq != std::string::npos && eq + 1 < line.size() && line[eq + 1] == '"';
        if (!ok) break;
        const std::string key = line.substr(i, eq - i);
        std::string val;
        for (i = eq + 2; ok && i < line.size() && line[i] != '"'; ++i) {
          if (line[i] != '\\') {
            val += line[i];
            continue;
          }
          const char c = ++i < line.size() ? line[i] : '\0';
          if (c == '\\')
            val += '\\';
          else if (c == '"')
            val += '"';
          else if (c == 'n')
            val += '\n';
          else
            ok = false;
        }
        ok = ok && i < line.size() && !s.labels.count(key);
        s.labels[key] = val;
        ++i;  // the closing quote
        if (ok && i < line.size() && line[i] == ',') ++i;
      }
      ok = ok && i < line.size() && line[i] == '}';
      ++i;
    }
    ok = ok && i < line.size() && line[i] == ' ';
    if (ok) {
      const std::string v = line.substr(i + 1);
      char* end = nullptr;
      s.value = std::strtod(v.c_str(), &end);
      ok = !v.empty() && *end == '\0';
    }
    // Every sample belongs to a family declared before it.
    ok = ok && e.types.count(s.name);
    if (ok)
      e.samples.push_back(s);
    else
      e.faults.push_back(line);
  }
  return e;
}

// ---- a program with run managers and modules ------------------------------------

// Identifiers that JSON, label values and markup each have to carry whole.
const std::string oddId = "odd \"quoted\" back\\slash\nnew line";
// Put into HTML unescaped, this would open elements and the tags would vanish from the text of the
// row.
const std::string markupId = "<i>mod</i> & <b>";

class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service runs before any object exists, so the pages have to find objects created later.
    // A failed start returns here, and TearDown still follows.
    ASSERT_TRUE(service.start()) << service.last_error();
    rm = new quarn_test::Counting(DAQid("rm-α"));
    idle = new quarn_test::Counting(DAQid("rm-idle"));
    det = new quarn_test::RecordingModule(DAQid("détecteur"));
    odd = new quarn_test::RecordingModule(DAQid(oddId.c_str()));
    spare = new quarn_test::NullModule(DAQid("spare"));
    det->record = false;
    odd->record = false;
    // The order of these two calls is the order expected in the JSON; spare is left out on
    // purpose, to be listed as unattached.
    rm->addModule(det);
    rm->addModule(odd);
  }
  void TearDown() override {
    // The service goes first so that no request can reach an object being deleted. The run ends
    // next, and only then is the trigger taken away from the manager.
    service.stop();
    if (mgr().isRunning()) mgr().StopRun();
    mgr().set_trigger(nullptr);
    delete rm;
    delete idle;
    delete det;
    delete odd;
    delete spare;
  }
  // Fixed figures on a stopped stopwatch of 10 s.
  static void fill(RunState& s, RunState::StatusType st, int trig, int written, unsigned expected, int64_t bytes) {
    s.stop();
    // With 42 triggered, 40 written, 50 expected and 4096 bytes, 10 s give a rate of 4.2, an
    // efficiency of 40 / 50 = 80 % and a throughput of 409.6 bytes per second.
    s.set_time(10.0);
    s.set_ntrigger(trig);
    s.set_nwritten(written);
    s.set_expected(expected);
    s.add_throughput(bytes);
    s.set_status(st);
  }

  quarnService service;
  // Null until SetUp creates them, so that TearDown can delete them all even when SetUp gave up
  // early.
  quarn_test::Counting* rm = nullptr;
  quarn_test::Counting* idle = nullptr;
  quarn_test::RecordingModule* det = nullptr;
  quarn_test::RecordingModule* odd = nullptr;
  quarn_test::NullModule* spare = nullptr;
};

TEST_F(PagesTest, JsonGroupsModulesUnderTheirRunManagers) {
  fill(rm->get_status(), RunState::Stopped, 42, 40, 50, 4096);
  fill(det->get_status(), RunState::Running, 7, 0, 0, 0);
  rm->set_max_events(100);
  // Makes the run manager active without any run; the metrics test leaves this call out and
  // expects quarn_active to be 0.
  rm->Activate();

  const json j = json::parse(Quarn::statusJson());
  // In the order of their identifiers' bytes, as the registry keeps them.
  ASSERT_EQ(j.at("runManagers").size(), 2u) << j.dump(1);
  // rm-idle comes before rm-α although it was created later: after "rm-", the byte of i (0x69) is
  // below the first byte of α (0xCE).
  const json& a = j["runManagers"][1];
  EXPECT_EQ(a["id"], "rm-α");
  EXPECT_EQ(a["status"], "Stopped");  // the page shows what the wire cannot
  EXPECT_EQ(a["triggered"], 42);
  EXPECT_EQ(a["written"], 40);
  EXPECT_EQ(a["expected"], 50);
  EXPECT_EQ(a["maxEvents"], 100);
  EXPECT_EQ(a["active"], true);
  EXPECT_DOUBLE_EQ(a["elapsed"].get<double>(), 10.0);
  EXPECT_DOUBLE_EQ(a["rate"].get<double>(), 42 / 10.0);
  EXPECT_DOUBLE_EQ(a["efficiency"].get<double>(), 80.0);
  EXPECT_DOUBLE_EQ(a["bytes"].get<double>(), 4096.0);
  EXPECT_NEAR(a["throughput"].get<double>(), 409.6, 1e-9);
  // Modules in the order they were added, each with its own figures.
  ASSERT_EQ(a["modules"].size(), 2u);
  EXPECT_EQ(a["modules"][0]["id"], "détecteur");
  EXPECT_EQ(a["modules"][0]["status"], "Running");
  EXPECT_EQ(a["modules"][0]["triggered"], 7);
  EXPECT_EQ(a["modules"][1]["id"], oddId);
  EXPECT_FALSE(a["modules"][0].contains("maxEvents"));
  const json& b = j["runManagers"][0];
  EXPECT_EQ(b["id"], "rm-idle");
  EXPECT_EQ(b["active"], false);
  EXPECT_TRUE(b["modules"].empty());
  ASSERT_EQ(j.at("unattached").size(), 1u);
  EXPECT_EQ(j["unattached"][0]["id"], "spare");
  EXPECT_EQ(j["unattached"][0]["rate"], 0.0);  // nothing timed: no division by zero

  // The same over the port, and an object gone is gone from the page.
  delete spare;
  // Keeps TearDown from deleting the module a second time.
  spare = nullptr;
  const json over = status_json(service.port());
  EXPECT_EQ(by_id(over["runManagers"], "rm-α")["triggered"], 42);
  EXPECT_TRUE(over["unattached"].empty());
}

TEST_F(PagesTest, ThePortServesEachPageWithItsType) {
  struct Case {
    const char* path;
    int status;
    const char* type;
  };
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html?x=1", 200, "text/html; charset=utf-8"},
      {"/status.json?t=123", 200, "application/json"},
      {"/metrics", 200, "text/plain; version=0.0.4"},
      {"/?wsdl", 200, "text/xml"},
      {"/nothing", 404, nullptr},
      {"/status.json/x", 404, nullptr},
  };
  for (const Case& c : cases) {
    const Reply r = get(service.port(), c.path);
    EXPECT_EQ(r.status, c.status) << c.path << "\n" << r.head;
    if (c.type) {
      EXPECT_NE(r.head.find(std::string("Content-Type: ") + c.type), std::string::npos) << c.path << "\n" << r.head;
    }
  }
  // Self-contained: nothing fetched from elsewhere.
  const std::string html = get(service.port(), "/").body;
  EXPECT_EQ(html, Quarn::statusPageHtml());
  for (const char* external : {"src=", "http:", "https:", "@import", "url(", "<link"})
    EXPECT_EQ(html.find(external), std::string::npos) << external;
  // One document: the style and script it is built from are inside it.
  EXPECT_EQ(html.find("@inline"), std::string::npos);
  EXPECT_NE(html.find("api/objects"), std::string::npos);

  // A program's own handler replaces the pages; an empty one leaves the WSDL.
  service.stop();
  auto pages = Quarn::statusPages();
  service.set_page_handler([pages](const std::string& path, quarnService::Page& p) {
    if (path == "/hello") {
      p.body = "hi";
      return true;
    }
    return pages(path, p);
  });
  ASSERT_TRUE(service.start()) << service.last_error();
  EXPECT_EQ(get(service.port(), "/hello").body, "hi");
  EXPECT_EQ(get(service.port(), "/metrics").status, 200);
  service.stop();
  service.set_page_handler(nullptr);
  ASSERT_TRUE(service.start()) << service.last_error();
  EXPECT_EQ(get(service.port(), "/").status, 404);
  EXPECT_EQ(get(service.port(), "/?wsdl").status, 200);
}

TEST_F(PagesTest, MetricsInTheExpositionFormat) {
  fill(rm->get_status(), RunState::Running, 42, 40, 50, 4096);
  fill(odd->get_status(), RunState::Paused, 9, 8, 0, 100);
  rm->set_max_events(100);

  const std::string text = get(service.port(), "/metrics").body;
  const Exposition e = parse_metrics(text);
  EXPECT_TRUE(e.faults.empty()) << "bad line: " << e.faults.front();
  for (const auto& kv : e.types) {
    const bool total = kv.first.size() > 6 && kv.first.compare(kv.first.size() - 6, 6, "_total") == 0;
    EXPECT_EQ(kv.second == "counter", total) << kv.first << " is a " << kv.second;
    EXPECT_NE(text.find("# HELP " + kv.first + " "), std::string::npos) << kv.first;
  }
  struct Want {
    const char* name;
    std::string id;
    double value;
  };
  const Want wants[] = {
      {"quarn_events_triggered_total", "rm-α", 42},
      {"quarn_events_written_total", "rm-α", 40},
      {"quarn_written_bytes_total", "rm-α", 4096},
      {"quarn_events_expected", "rm-α", 50},
      {"quarn_max_events", "rm-α", 100},
      {"quarn_event_rate_hertz", "rm-α", 42 / 10.0},
      {"quarn_efficiency_ratio", "rm-α", 0.8},
      {"quarn_throughput_bytes_per_second", "rm-α", 4096 / 10.0},
      {"quarn_elapsed_seconds", "rm-α", 10},
      {"quarn_active", "rm-α", 0},
      {"quarn_events_triggered_total", oddId, 9},
      {"quarn_written_bytes_total", oddId, 100},
      {"quarn_events_triggered_total", "détecteur", 0},
      {"quarn_events_triggered_total", "spare", 0},
  };
  for (const Want& w : wants) {
    const std::optional<double> v = e.value(w.name, w.id);
    ASSERT_TRUE(v) << w.name << " of " << w.id << " missing in\n" << text;
    EXPECT_DOUBLE_EQ(*v, w.value) << w.name << " of " << w.id;
  }
  // Run-manager figures only on run managers.
  EXPECT_FALSE(e.value("quarn_max_events", "spare"));
  // One status sample per object, its state as a label.
  std::map<std::string, std::string> states;
  for (const Sample& s : e.samples)
    if (s.name == "quarn_status") {
      EXPECT_EQ(s.value, 1);
      states[s.labels.at("id")] = s.labels.at("state") + "/" + s.labels.at("kind");
    }
  EXPECT_EQ(states["rm-α"], "Running/run_manager");
  EXPECT_EQ(states[oddId], "Paused/module");
  EXPECT_EQ(states.size(), 5u);
}

// A figure of a run manager is a module in the object list and in the JSON,
// with its whole count, and a counter family of its kind in the metrics.
TEST_F(PagesTest, FiguresCarryTheirCountEverywhere) {
  Quarn::Figure dropped(DAQid("rm-dropped"), "dropped_blocks", "Blocks dropped for want of room.");
  Quarn::Figure stale(DAQid("rm-stale"), "Stale Blocks!", "");
  rm->addModule(&dropped);
  rm->addModule(&stale);
  const uint64_t big = (uint64_t(1) << 32) + 7;  // beyond what an event count holds
  dropped.set(big);
  stale.set(3);
  EXPECT_EQ(dropped.get_status().n_trigger(), 7u);  // the console's count wraps as event counts do

  const json j = json::parse(Quarn::statusJson());
  const json mods = by_id(j["runManagers"], "rm-α")["modules"];
  const json d = by_id(mods, "rm-dropped");
  ASSERT_FALSE(d.is_null()) << j.dump(1);
  EXPECT_EQ(d["figure"], "dropped_blocks");
  EXPECT_EQ(d["value"].get<uint64_t>(), big);
  EXPECT_EQ(by_id(mods, "rm-stale")["figure"], "stale_blocks_");
  EXPECT_FALSE(by_id(mods, "détecteur").contains("figure"));

  const Exposition e = parse_metrics(get(service.port(), "/metrics").body);
  EXPECT_TRUE(e.faults.empty()) << "bad line: " << e.faults.front();
  EXPECT_EQ(e.types.at("quarn_dropped_blocks_total"), "counter");
  EXPECT_DOUBLE_EQ(e.value("quarn_dropped_blocks_total", "rm-dropped").value_or(-1), double(big));
  EXPECT_DOUBLE_EQ(e.value("quarn_stale_blocks__total", "rm-stale").value_or(-1), 3);
  for (const Sample& s : e.samples)
    if (s.name == "quarn_dropped_blocks_total") {
      EXPECT_EQ(s.labels.at("owner"), "rm-α");
      EXPECT_EQ(s.labels.at("kind"), "figure");
    }
  rm->deleteModule(&dropped);
  rm->deleteModule(&stale);
}

// Every family's name, type and unit as Prometheus's own linter judges them,
// over objects of each kind, a run manager's figure among them.
TEST_F(PagesTest, PromtoolAcceptsTheMetrics) {
  const std::string promtool = quarn_test::find_on_path("promtool");
  if (promtool.empty()) GTEST_SKIP() << "no promtool on PATH (Debian: prometheus): the metrics are not linted";
  fill(rm->get_status(), RunState::Running, 42, 40, 50, 4096);
  fill(odd->get_status(), RunState::Paused, 9, 8, 0, 100);
  Quarn::Figure dropped(DAQid("rm-dropped"), "dropped_blocks", "Blocks dropped for want of room.");
  rm->addModule(&dropped);
  dropped.set(5);
  const std::string text = get(service.port(), "/metrics").body;
  std::string said;
  const int rc = quarn_test::run_with_input({promtool, "check", "metrics"}, text, said);
  EXPECT_EQ(rc, 0) << said << "\n" << text;
  EXPECT_EQ(said, "") << text;
  rm->deleteModule(&dropped);
}

TEST_F(PagesTest, IdentifiersThatAreNotUtf8) {
  // The byte 0xff occurs nowhere in UTF-8. Both pages are expected to show U+FFFD in its place,
  // the bytes ef bf bd, because a strict JSON parser would reject the raw byte.
  const std::string bad = std::string("bad") + char(0xff) + "id";
  quarn_test::NullModule m(DAQid(bad.c_str()));
  const Reply r = get(service.port(), "/status.json");
  ASSERT_EQ(r.status, 200);
  const json j = json::parse(r.body);
  bool seen = false;
  for (const json& o : j["unattached"]) seen = seen || o["id"] == "bad\xef\xbf\xbdid";
  EXPECT_TRUE(seen) << r.body;
  const Exposition e = parse_metrics(get(service.port(), "/metrics").body);
  EXPECT_TRUE(e.faults.empty());
  EXPECT_TRUE(e.value("quarn_events_triggered_total", "bad\xef\xbf\xbdid"));
  // m lives on the stack, so the manager is told to let go of it before it is destroyed.
  mgr().deleteModule(&m);
}

// ---- the page in a browser --------------------------------------------------------

// Paces the loop, as hardware would, so that a run lasts.
struct Paced : Quarn::DAQTrigger {
  bool operator()() override {
    // Limits the loop to at most 500 calls a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return true;
  }
};

// Shows the page in a frame 400 px wide and, once the page has drawn its
// figures, writes what it finds into #verdict: "ok", or one fault a line —
// anything wider than the frame (the page, a section, a table, a row), and
// any cell of a row that is not wholly inside the frame, is clipped, or is
// empty. Same origin as the page, so it can look inside the frame.
const char narrowCheck[] = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8">
<style>body { margin: 0; } iframe { border: 0; width: 400px; height: 4000px; display: block; }</style>
</head><body>
<iframe id="page" src="/"></iframe>
<pre id="verdict">pending</pre>
<script>
"use strict";
(function () {
  var frame = document.getElementById("page"), tries = 0;
  function done(faults) {
    document.getElementById("verdict").textContent = faults.length ? faults.join("\n") : "ok";
  }
  function check() {
    var d = frame.contentDocument, w = frame.contentWindow;
    if (!d || !d.body || Number(d.body.dataset.refreshes || 0) < 1) {
      if (++tries < 100) setTimeout(check, 50);
      else done(["the page never showed its figures"]);
      return;
    }
    var faults = [], width = w.innerWidth;
    if (d.documentElement.scrollWidth > width)
      faults.push("the page is " + d.documentElement.scrollWidth + " px wide in " + width);
    d.querySelectorAll("section, table, tbody tr").forEach(function (e) {
      if (e.scrollWidth > e.clientWidth + 1)
        faults.push(e.tagName.toLowerCase() + " overflows: " + e.scrollWidth + " > " + e.clientWidth);
    });
    var rows = d.querySelectorAll("tbody tr");
    if (!rows.length) faults.push("no rows");
    rows.forEach(function (tr) {
      tr.querySelectorAll("td").forEach(function (td) {
        var r = td.getBoundingClientRect(), what = td.dataset.id + " / " + td.dataset.field;
        if (r.width <= 0 || r.height <= 0) faults.push(what + ": not shown");
        else if (r.left < 0 || r.right > width + 0.5) faults.push(what + ": outside the window");
        if (td.scrollWidth > td.clientWidth + 1) faults.push(what + ": clipped");
        if (!td.textContent.trim()) faults.push(what + ": empty");
      });
    });
    done(faults);
  }
  frame.addEventListener("load", function () { setTimeout(check, 0); });
})();
</script>
</body></html>
)HTML";

// The harness's verdict in the DOM Chromium dumped.
std::string narrow_verdict(const std::string& dom) {
  const std::string open = "<pre id=\"verdict\">";
  const size_t at = dom.find(open);
  if (at == std::string::npos) return "no verdict in:\n" + dom;
  const size_t end = dom.find("</pre>", at);
  std::string v = dom.substr(at + open.size(), end == std::string::npos ? std::string::npos : end - at - open.size());
  for (const auto& e : {std::make_pair("&gt;", ">"), std::make_pair("&lt;", "<"), std::make_pair("&quot;", "\""),
                        std::make_pair("&amp;", "&")})
    for (size_t p = v.find(e.first); p != std::string::npos; p = v.find(e.first, p + 1))
      v.replace(p, std::strlen(e.first), e.second);
  return v;
}

TEST_F(PagesTest, TheLivePageInAHeadlessBrowser) {
  const std::string chromium = find_chromium();
  if (chromium.empty())
    GTEST_SKIP() << "no chromium on PATH and QUARN_CHROMIUM unset: the page is not tried in a browser";
  // The status pages, and the harness that judges the page at 400 px.
  service.stop();
  auto pages = Quarn::statusPages();
  service.set_page_handler([pages](const std::string& path, quarnService::Page& p) {
    if (path != "/narrow-check.html") return pages(path, p);
    p.type = "text/html; charset=utf-8";
    p.body = narrowCheck;
    return true;
  });
  ASSERT_TRUE(service.start()) << service.last_error();
  quarn_test::RecordingModule markup(DAQid(markupId.c_str()));
  markup.record = false;
  rm->addModule(&markup);
  quarn_test::TempDir dir;
  const int port = service.port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  const std::vector<std::string> dump = {"--virtual-time-budget=3000", "--dump-dom"};
  std::string why;

  static Paced paced;  // outlives the loop, whatever ends the test
  mgr().set_trigger(&paced);
  mgr().StartRun(DAQmanager::Loop);
  mgr().startRunManager(rm);
  ASSERT_TRUE(quarn_test::eventually([&] { return rm->events.load() > 20; }));

  // While the run goes on: every figure the page shows lies between the
  // JSON read before and after it, and the numbers move.
  const json before = status_json(port);
  std::optional<std::string> dom = run_chromium(chromium, dir, dump, url, why);
  ASSERT_TRUE(dom) << why;
  const json after = status_json(port);
  const Shown first = read_dom(*dom);
  EXPECT_GE(first.refreshes, 1) << *dom;
  for (const char* field : {"triggered", "written"}) {
    const unsigned v = shown_count(first, "rm-α", field);
    EXPECT_GE(v, by_id(before["runManagers"], "rm-α")[field].get<unsigned>()) << field;
    EXPECT_LE(v, by_id(after["runManagers"], "rm-α")[field].get<unsigned>()) << field;
  }
  EXPECT_EQ(cell(first, "rm-α", "status"), "Running");
  for (const std::string& id :
       {std::string("rm-idle"), std::string("détecteur"), oddId, markupId, std::string("spare")})
    EXPECT_EQ(cell(first, id, "id"), id) << "row of " << id;
  EXPECT_EQ(first.markupElements, 0) << "an identifier was taken as markup";

  const unsigned seen = shown_count(first, "rm-α", "triggered");
  ASSERT_TRUE(quarn_test::eventually([&] { return rm->get_status().n_trigger() > seen + 50; }));
  dom = run_chromium(chromium, dir, dump, url, why);
  ASSERT_TRUE(dom) << why;
  EXPECT_GT(shown_count(read_dom(*dom), "rm-α", "triggered"), seen);

  // A window 400 px wide, judged inside the browser: the page in a frame of
  // that width, measured by the harness once it has shown the figures.
  dom = run_chromium(chromium, dir, {"--virtual-time-budget=5000", "--window-size=400,900", "--dump-dom"},
                     url + "narrow-check.html", why);
  ASSERT_TRUE(dom) << why;
  const std::string verdict = narrow_verdict(*dom);
  EXPECT_EQ(verdict, "ok") << "at 400 px:\n" << verdict;

  // Once the run manager has stopped, the page and the JSON agree exactly.
  mgr().stopRunManager(rm);
  const json still = status_json(port);
  dom = run_chromium(chromium, dir, dump, url, why);
  ASSERT_TRUE(dom) << why;
  const Shown last = read_dom(*dom);
  const json r = by_id(still["runManagers"], "rm-α");
  ASSERT_TRUE(r.is_object()) << still.dump(1);
  EXPECT_EQ(cell(last, "rm-α", "status"), r["status"].get<std::string>());
  EXPECT_EQ(shown_count(last, "rm-α", "triggered"), r["triggered"].get<unsigned>());
  EXPECT_EQ(shown_count(last, "rm-α", "written"), r["written"].get<unsigned>());
  EXPECT_NEAR(std::atof(cell(last, "rm-α", "elapsed").c_str()), r["elapsed"].get<double>(), 0.051);
  const auto rate = quarn_test::shown_scaled(last, "rm-α", "rate", "Hz");
  ASSERT_TRUE(rate) << "rate shown as " << cell(last, "rm-α", "rate");
  EXPECT_NEAR(rate->first, r["rate"].get<double>(), rate->second) << cell(last, "rm-α", "rate");
  for (const json& m : r["modules"])
    EXPECT_EQ(shown_count(last, m["id"], "triggered"), m["triggered"].get<unsigned>()) << m["id"];

  mgr().StopRun();
  mgr().set_trigger(nullptr);
  {
    quarnService::Exclusive hold;
    rm->deleteModule(&markup);
  }
}

}  // namespace
