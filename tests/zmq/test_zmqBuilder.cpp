// quarn-builder and three served demos sending to it, each a process of its
// own on loopback, steered by quarnctl: whole runs built exactly once, a
// front-end killed and restarted, started late, paused, or joined by a
// stray number; the builder stopped, or killed, and restarted while the
// front-ends send; every loss its own figure on the status pages.
#include <quarn/zmq/EventBuilder.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "LoopbackHttp.h"
#include "Pusher.h"
#include "TestSupport.h"
#include "daq/Record.h"

using namespace Quarn;
using nlohmann::json;
using quarn_test::ChildProcess;
using quarn_test::eventually;
using quarn_test::TempDir;

namespace {

const unsigned kSources = 3;
const int kRecordBytes = 64;

uint32_t eventsPerSource() {
  if (const char* e = std::getenv("QUARN_ZMQ_EVENTS")) return static_cast<uint32_t>(std::strtoul(e, nullptr, 10));
  return QUARN_ZMQ_EVENTS;
}

using quarn_test::slurp;

// The first line of the file that starts with head and holds part, once it
// is there; empty when it does not come within bound.
std::string waitForLine(const std::string& file, const std::string& head, const std::string& part = "",
                        std::chrono::seconds bound = std::chrono::seconds(60)) {
  std::string found;
  eventually(
      [&] {
        std::istringstream in(slurp(file));
        for (std::string line; std::getline(in, line);)
          if (line.compare(0, head.size(), head) == 0 && line.find(part, head.size()) != std::string::npos) {
            found = line;
            return true;
          }
        return false;
      },
      bound);
  return found;
}

// The word after text in the file's first line holding it ("serving on
// 127.0.0.1:4000;" gives "127.0.0.1:4000").
std::string waitForWord(const std::string& file, const std::string& text) {
  const std::string line = waitForLine(file, "", text);
  if (line.empty()) return "";
  const size_t at = line.find(text) + text.size();
  return line.substr(at, line.find_first_of("; ", at) - at);
}

// As eventually, for conditions read through the console: a look every
// 200 ms rather than every millisecond.
bool slowly(const std::function<bool()>& pred, std::chrono::seconds bound) {
  return eventually(
      [&] {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
      },
      bound);
}

struct Ctl {
  int status = -1;
  std::string out;
};

Ctl quarnctl(const TempDir& dir, std::vector<std::string> args) {
  static int calls = 0;
  const std::string out = dir.file("ctl" + std::to_string(++calls) + ".txt");
  args.insert(args.begin(), QUARNCTL_PATH);
  ChildProcess p(args, out);
  Ctl r;
  int st = 0;
  if (p.wait(st, std::chrono::seconds(120))) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = slurp(out);
  return r;
}

// Whether b is the demo's whole record of event: each record tells by
// itself whether it is intact.
bool recordIntact(const std::string& b, uint32_t event) {
  uint32_t number = 0;
  return b.size() == static_cast<size_t>(kRecordBytes) &&
         !quarn_daq::record_fault(b.data(), static_cast<int>(b.size()), &number) && number == event;
}

// One GET of path from a program's service at url ("127.0.0.1:PORT"); the
// body, empty when the exchange failed.
std::string httpGet(const std::string& url, const std::string& path) {
  return quarn_test::get(std::atoi(url.c_str() + url.rfind(':') + 1), path).body;
}

// The object of that id anywhere in /status.json (null when there is none).
json objectIn(const json& j, const std::string& id) {
  if (j.is_object()) {
    if (j.contains("id") && j["id"] == id) return j;
    for (const auto& kv : j.items()) {
      json f = objectIn(kv.value(), id);
      if (!f.is_null()) return f;
    }
  } else if (j.is_array()) {
    for (const json& e : j) {
      json f = objectIn(e, id);
      if (!f.is_null()) return f;
    }
  }
  return nullptr;
}

// The value of the sample of family name labelled id in /metrics; -1 when
// there is none.
double metric(const std::string& text, const std::string& name, const std::string& id) {
  std::istringstream in(text);
  const std::string head = name + "{id=\"" + id + "\"";
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, head.size(), head) == 0) return std::strtod(line.c_str() + line.rfind(' ') + 1, nullptr);
  return -1;
}

using quarn_test::Pusher;

// What the builder's files of one run hold: per (event, source) how often a
// block came, and the events by completeness.
struct Ledger {
  std::map<std::pair<uint32_t, uint32_t>, unsigned> blocks;
  std::map<uint32_t, unsigned> events;
  uint64_t incomplete = 0;
  uint64_t damaged = 0;
  std::string error;
};

void readRun(const std::string& dir, unsigned run, Ledger& l) {
  for (int i = 0;; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%03d.dat", i);
    const std::string f = dir + "/run" + std::to_string(run) + "_" + number;
    if (!std::filesystem::exists(f)) break;
    BuiltEventReader r;
    ASSERT_TRUE(r.open(f)) << f;
    BuiltEvent ev;
    while (r.next(ev)) {
      ++l.events[ev.header.event];
      if (ev.header.flags & BuiltEventHeader::kIncomplete) ++l.incomplete;
      for (const auto& b : ev.blocks) {
        ++l.blocks[{ev.header.event, b.first}];
        if (!recordIntact(b.second, ev.header.event)) ++l.damaged;
      }
    }
    if (!r.error().empty()) l.error = f + ": " + r.error();
  }
}

// The builder and its front-ends, each source on an ipc endpoint of its own
// in the scratch directory (so a restarted builder is found where the first
// one was) except the first, on a TCP port of loopback.
class Distributed : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoints.push_back("tcp://127.0.0.1:*");
    for (unsigned i = 1; i < kSources; ++i) endpoints.push_back("ipc://" + dir.file("source" + std::to_string(i + 1)));
  }

  // Starts a builder writing into sub (of the scratch directory); the bound
  // endpoints replace the patterns. The time-out is generous where events
  // must come out complete, so a front-end held up by a busy machine is
  // waited for; short where a source is meant to go missing.
  void startBuilder(const std::string& sub, const char* timeout = "20", const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {QUARN_BUILDER_PATH, "--serve", "0", "-o", dir.file(sub), "--timeout", timeout};
    for (unsigned i = 0; i < kSources; ++i) {
      args.push_back("--source");
      args.push_back(std::to_string(i + 1) + "=" + endpoints[i]);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    builderLog = dir.file(sub + ".log");
    builder.reset(new ChildProcess(args, builderLog));
    builderUrl = waitForWord(builderLog, "serving on ");
    ASSERT_FALSE(builderUrl.empty()) << slurp(builderLog);
    const std::string tcp = waitForWord(builderLog, "source 1 at ");
    ASSERT_FALSE(tcp.empty());
    endpoints[0] = tcp;
  }

  // A front-end writes no files of its own unless given a directory.
  void startFrontEnd(unsigned i, uint32_t events, const std::string& data = "") {
    const std::string log = dir.file("frontend" + std::to_string(i + 1) + "-" + std::to_string(++started) + ".log");
    frontLogs[i] = log;
    std::vector<std::string> args = {QUARN_DAQ_SERVE_PATH,
                                     "--serve",
                                     "0",
                                     "-n",
                                     std::to_string(events),
                                     "-b",
                                     std::to_string(kRecordBytes),
                                     "--send",
                                     endpoints[i],
                                     "--source",
                                     std::to_string(i + 1),
                                     "-o",
                                     data.empty() ? dir.file("unused") : data};
    if (data.empty()) args.push_back("--no-files");
    fronts[i].reset(new ChildProcess(args, log));
    frontUrls[i] = waitForWord(log, "serving on ");
    ASSERT_FALSE(frontUrls[i].empty()) << slurp(log);
  }

  std::vector<std::string> urls(const std::vector<unsigned>& which) {
    std::vector<std::string> a;
    for (unsigned i : which) {
      a.push_back("--url");
      a.push_back(frontUrls[i]);
    }
    return a;
  }

  // A figure of an object of the builder, read through the console.
  long figure(const std::string& id, const char* field = "events") {
    Ctl c = quarnctl(dir, {"--url", builderUrl, "--json", "status", id});
    if (c.status != 0) return -1;
    json j = json::parse(c.out, nullptr, false);
    if (j.is_discarded() || !j.contains("objects") || j["objects"].empty()) return -1;
    const json& o = j["objects"][0];
    if (std::string(field) == "state") return o["state"] == "TimeOut" ? 1 : 0;
    return o[field].get<long>();
  }

  // Runs the builder's run and every front-end's: builder first, front-ends
  // stopped (here: at their maximum) before the builder.
  void startRun(const std::vector<unsigned>& which) {
    ASSERT_EQ(quarnctl(dir, {"--url", builderUrl, "start", "builder"}).status, 0);
    std::vector<std::string> a = urls(which);
    a.push_back("start");
    a.push_back("daq");
    Ctl c = quarnctl(dir, a);
    ASSERT_EQ(c.status, 0) << c.out;
  }

  void checkComplete(const std::string& sub, unsigned run, uint32_t n) {
    Ledger l;
    readRun(dir.file(sub), run, l);
    EXPECT_EQ(l.error, "");
    EXPECT_EQ(l.events.size(), n);
    EXPECT_EQ(l.incomplete, 0u);
    EXPECT_EQ(l.damaged, 0u);
    size_t twice = 0, missing = 0;
    for (uint32_t e = 0; e < n; ++e) {
      auto it = l.events.find(e);
      if (it == l.events.end()) {
        ++missing;
        continue;
      }
      if (it->second != 1) ++twice;
      for (unsigned s = 1; s <= kSources; ++s) {
        auto b = l.blocks.find({e, s});
        if (b == l.blocks.end() || b->second != 1) ++missing;
      }
    }
    EXPECT_EQ(twice, 0u);
    EXPECT_EQ(missing, 0u);
  }

  TempDir dir;
  std::vector<std::string> endpoints;
  std::unique_ptr<ChildProcess> builder;
  std::string builderUrl, builderLog;
  std::unique_ptr<ChildProcess> fronts[kSources];
  std::string frontUrls[kSources], frontLogs[kSources];
  int started = 0;
};

// Every event of every source built once, with every block intact; and a
// second run in the same processes.
TEST_F(Distributed, RunsBuiltExactlyOnceTwice) {
  const uint32_t n = eventsPerSource();
  startBuilder("built");
  for (unsigned i = 0; i < kSources; ++i) startFrontEnd(i, n);
  for (unsigned run = 1; run <= 2; ++run) {
    startRun({0, 1, 2});
    for (unsigned i = 0; i < kSources; ++i)
      ASSERT_FALSE(
          waitForLine(frontLogs[i], "run " + std::to_string(run) + ": monitor", "", std::chrono::seconds(600)).empty())
          << slurp(frontLogs[i]);
    ASSERT_TRUE(slowly([&] { return figure("builder") == static_cast<long>(n); }, std::chrono::seconds(300)))
        << figure("builder");
    ASSERT_EQ(quarnctl(dir, {"--url", builderUrl, "stop", "builder"}).status, 0);
    ASSERT_FALSE(waitForLine(builderLog, "run " + std::to_string(run) + ": ", " events out").empty());
    checkComplete("built", run, n);
    for (const char* id : {"incomplete", "duplicates", "stale"}) EXPECT_EQ(figure(id), 0) << id;
  }
}

// The rows the sqlite3 command prints for sql, each a vector of its columns.
std::vector<std::vector<std::string>> sqlite(const std::string& db, const std::string& sql) {
  return quarn_test::sqlite_rows(SQLITE3_PATH, db, sql);
}

// With a run catalogue the builder's files take the catalogue's numbers,
// not the directory's (which holds a run 5 of an earlier builder, left as
// it is), and each run's record names the front-ends' run it built (41
// and 42: the front-ends go on from the run 40 their directories hold).
TEST_F(Distributed, CatalogueNumbersTheFilesAndRecordsTheFrontEndsRun) {
  if (std::string(SQLITE3_PATH).empty()) GTEST_SKIP() << "no sqlite3 command, or a builder without the catalogue";
  const uint32_t n = std::min<uint32_t>(eventsPerSource(), 20000);
  const std::string db = dir.file("runs.db");
  std::filesystem::create_directories(dir.file("built"));
  { std::ofstream(dir.file("built/run5_000.dat")) << "an earlier builder's"; }
  startBuilder("built", "20", {"--catalog", "sqlite:" + db, "--experiment", "zmq"});
  for (unsigned i = 0; i < kSources; ++i) {
    const std::string data = dir.file("front" + std::to_string(i + 1));
    std::filesystem::create_directories(data);
    { std::ofstream(data + "/run40_000.dat") << "an earlier run"; }
    startFrontEnd(i, n, data);
  }
  for (unsigned run = 1; run <= 2; ++run) {
    startRun({0, 1, 2});
    for (unsigned i = 0; i < kSources; ++i)
      ASSERT_FALSE(
          waitForLine(frontLogs[i], "run " + std::to_string(40 + run) + ": monitor", "", std::chrono::seconds(300))
              .empty())
          << slurp(frontLogs[i]);
    ASSERT_TRUE(slowly([&] { return figure("builder") == static_cast<long>(n); }, std::chrono::seconds(300)));
    ASSERT_EQ(quarnctl(dir, {"--url", builderUrl, "stop", "builder"}).status, 0);
    ASSERT_FALSE(waitForLine(builderLog, "run " + std::to_string(run) + ": ", " events out").empty())
        << slurp(builderLog);
    checkComplete("built", run, n);
  }
  // Its end writes what the catalogue still holds.
  ASSERT_EQ(quarnctl(dir, {"--url", builderUrl, "stop-server"}).status, 0);
  int st = 0;
  ASSERT_TRUE(builder->wait(st));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << slurp(builderLog);
  EXPECT_EQ(slurp(dir.file("built/run5_000.dat")), "an earlier builder's");
  EXPECT_FALSE(std::filesystem::exists(dir.file("built/run6_000.dat")));

  using Rows = std::vector<std::vector<std::string>>;
  EXPECT_EQ(sqlite(db, "SELECT run, run_manager, written FROM runs WHERE experiment = 'zmq' ORDER BY run"),
            (Rows{{"1", "builder", std::to_string(n)}, {"2", "builder", std::to_string(n)}}));
  for (unsigned run = 1; run <= 2; ++run) {
    const auto files = sqlite(db, "SELECT name FROM run_files WHERE run = " + std::to_string(run));
    ASSERT_FALSE(files.empty()) << "run " << run;
    for (const auto& f : files)
      EXPECT_EQ(f.at(0).rfind(dir.file("built/run" + std::to_string(run) + "_"), 0), 0u) << f.at(0);
  }
  Rows sourceRuns;
  for (unsigned run = 1; run <= 2; ++run)
    for (unsigned s = 1; s <= kSources; ++s)
      sourceRuns.push_back(
          {std::to_string(run), "source" + std::to_string(s), "unsigned int", std::to_string(40 + run)});
  EXPECT_EQ(sqlite(db, "SELECT run, object, type, value FROM run_parameters WHERE name = 'run' ORDER BY run, object"),
            sourceRuns);
}

// A front-end killed mid-run: the builder goes on, says which source is
// missing and counts the incomplete events; the console names the program
// that went away; a restarted front-end joins the next run.
TEST_F(Distributed, FrontEndKilledThenBackForTheNextRun) {
  startBuilder("built", "2");
  for (unsigned i = 0; i < kSources; ++i) startFrontEnd(i, 0);
  startRun({0, 1, 2});
  ASSERT_TRUE(slowly([&] { return figure("builder") > 2000; }, std::chrono::seconds(120)));
  ::kill(fronts[1]->pid(), SIGKILL);
  int st = 0;
  ASSERT_TRUE(fronts[1]->wait(st));
  ASSERT_TRUE(slowly([&] { return figure("source2", "state") == 1; }, std::chrono::seconds(120)))
      << "source 2 is not reported missing";
  const long before = figure("incomplete");
  ASSERT_TRUE(slowly([&] { return figure("incomplete") > before + 1000; }, std::chrono::seconds(120)))
      << "the builder does not go on without it";
  Ctl gone = quarnctl(dir, {"--url", frontUrls[0], "--url", frontUrls[1], "--url", frontUrls[2], "status"});
  EXPECT_EQ(gone.status, 3);
  EXPECT_NE(gone.out.find(frontUrls[1] + ": "), std::string::npos) << gone.out;
  std::vector<std::string> stop = urls({0, 2});
  stop.push_back("stop");
  stop.push_back("daq");
  ASSERT_EQ(quarnctl(dir, stop).status, 0);
  ASSERT_EQ(quarnctl(dir, {"--url", builderUrl, "stop", "builder"}).status, 0);
  const std::string report = waitForLine(builderLog, "run 1: ", " events out");
  EXPECT_NE(report.find("2:"), std::string::npos);
  EXPECT_NE(report.find("(missing)"), std::string::npos) << report;
  EXPECT_EQ(report.find(" 0 incomplete"), std::string::npos) << report;

  // The next run, with the front-end back: whole again.
  const uint32_t n = std::min<uint32_t>(eventsPerSource(), 100000);
  startFrontEnd(1, n);
  for (unsigned i : {0u, 2u})
    ASSERT_EQ(quarnctl(dir, {"--url", frontUrls[i], "max-events", "daq", std::to_string(n)}).status, 0);
  startRun({0, 1, 2});
  const unsigned frontRun[kSources] = {2, 1, 2};
  for (unsigned i = 0; i < kSources; ++i)
    ASSERT_FALSE(
        waitForLine(frontLogs[i], "run " + std::to_string(frontRun[i]) + ": monitor", "", std::chrono::seconds(600))
            .empty());
  ASSERT_TRUE(slowly([&] { return figure("builder") == static_cast<long>(n); }, std::chrono::seconds(300)));
  ASSERT_EQ(quarnctl(dir, {"--url", builderUrl, "stop", "builder"}).status, 0);
  ASSERT_FALSE(waitForLine(builderLog, "run 2: ", " events out").empty());
  checkComplete("built", 2, n);
}

// The builder stopped and another started on the same endpoints while the
// front-ends send, waiting for room: every block the front-ends accepted
// is in the files of one builder or the other.
TEST_F(Distributed, BuilderRestartedWhileFrontEndsSend) {
  const uint32_t n = std::min<uint32_t>(eventsPerSource(), 300000);
  // A short time-out: events the second builder cannot complete go out
  // soon, so its figures settle within the wait below.
  startBuilder("first", "2");
  for (unsigned i = 0; i < kSources; ++i) startFrontEnd(i, n);
  startRun({0, 1, 2});
  ASSERT_TRUE(slowly([&] { return figure("builder") > static_cast<long>(n / 5); }, std::chrono::seconds(300)));
  ::kill(builder->pid(), SIGTERM);
  int st = 0;
  ASSERT_TRUE(builder->wait(st));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 128 + SIGTERM) << slurp(builderLog);
  startBuilder("second", "2");  // where the first one was, its TCP port too
  ASSERT_EQ(quarnctl(dir, {"--url", builderUrl, "start", "builder"}).status, 0);
  for (unsigned i = 0; i < kSources; ++i)
    ASSERT_FALSE(waitForLine(frontLogs[i], "run 1: monitor", "", std::chrono::seconds(600)).empty())
        << slurp(frontLogs[i]);
  // Once the front-ends are done, the second builder takes what is left.
  long last = -2;
  ASSERT_TRUE(slowly(
      [&] {
        const long now = figure("builder");
        const bool still = now == last;
        last = now;
        if (!still) std::this_thread::sleep_for(std::chrono::seconds(3));
        return still;
      },
      std::chrono::seconds(300)));
  ASSERT_EQ(quarnctl(dir, {"--url", builderUrl, "stop", "builder"}).status, 0);
  ASSERT_FALSE(waitForLine(builderLog, "run 1: ", " events out").empty());
  Ledger l;
  readRun(dir.file("first"), 1, l);
  readRun(dir.file("second"), 1, l);
  EXPECT_EQ(l.error, "");
  EXPECT_EQ(l.damaged, 0u);
  size_t missing = 0;
  for (uint32_t e = 0; e < n; ++e)
    for (unsigned s = 1; s <= kSources; ++s)
      if (!l.blocks.count({e, s})) ++missing;
  EXPECT_EQ(missing, 0u) << slurp(builderLog);
}

// The second and third front-ends begin their run four time-outs after
// the first: the builder waits for a source that has not begun, pushing
// back on the first, and every event comes out complete, once.
TEST_F(Distributed, LateStartBySeveralTimeOuts) {
  const uint32_t n = std::min<uint32_t>(eventsPerSource(), 200000);
  startBuilder("built", "1");
  for (unsigned i = 0; i < kSources; ++i) startFrontEnd(i, n);
  ASSERT_EQ(quarnctl(dir, {"--url", builderUrl, "start", "builder"}).status, 0);
  ASSERT_EQ(quarnctl(dir, {"--url", frontUrls[0], "start", "daq"}).status, 0);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  Ctl late = quarnctl(dir, {"--url", frontUrls[1], "--url", frontUrls[2], "start", "daq"});
  ASSERT_EQ(late.status, 0) << late.out;
  for (unsigned i = 0; i < kSources; ++i)
    ASSERT_FALSE(waitForLine(frontLogs[i], "run 1: monitor", "", std::chrono::seconds(600)).empty())
        << slurp(frontLogs[i]);
  ASSERT_TRUE(slowly([&] { return figure("builder") == static_cast<long>(n); }, std::chrono::seconds(300)))
      << figure("builder") << " events out; " << figure("stale") << " stale";
  ASSERT_EQ(quarnctl(dir, {"--url", builderUrl, "stop", "builder"}).status, 0);
  ASSERT_FALSE(waitForLine(builderLog, "run 1: ", " events out").empty());
  checkComplete("built", 1, n);
  for (const char* id : {"incomplete", "stale", "stray"}) EXPECT_EQ(figure(id), 0) << id;
}

// A front-end stopped (SIGSTOP) for four time-outs mid-run, connected all
// along: waited for, and every event of every source built exactly once.
// With a stray number on the first source meanwhile (300000 in one run,
// 4294967295 in the next, neither an event of the run): dropped and counted
// on its own, every event around it still complete.
TEST_F(Distributed, PausedFrontEndAndStrayNumbers) {
  const uint32_t n = std::min<uint32_t>(eventsPerSource(), 200000);
  const std::vector<uint32_t> strays = {0, 300000, 4294967295u};  // 0: none, the pause alone
  startBuilder("built", "1");
  for (unsigned i = 0; i < kSources; ++i) startFrontEnd(i, n);
  for (unsigned run = 1; run <= strays.size(); ++run) {
    const uint32_t stray = strays[run - 1];
    SCOPED_TRACE("run " + std::to_string(run) + ", stray " + std::to_string(stray));
    startRun({0, 1, 2});
    ASSERT_TRUE(slowly([&] { return figure("builder") > 1000; }, std::chrono::seconds(120)));
    ASSERT_EQ(::kill(fronts[1]->pid(), SIGSTOP), 0);
    std::unique_ptr<Pusher> bad;
    if (stray) {
      bad.reset(new Pusher(endpoints[0]));
      bad->send(ZmqBlockHeader::Data, 1, run, stray, std::string(kRecordBytes, 's'));
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(figure("source2", "state"), 0) << "a paused front-end is not missing";
    ASSERT_EQ(::kill(fronts[1]->pid(), SIGCONT), 0);
    for (unsigned i = 0; i < kSources; ++i)
      ASSERT_FALSE(
          waitForLine(frontLogs[i], "run " + std::to_string(run) + ": monitor", "", std::chrono::seconds(600)).empty())
          << slurp(frontLogs[i]);
    ASSERT_TRUE(slowly([&] { return figure("builder") == static_cast<long>(n); }, std::chrono::seconds(300)))
        << figure("builder") << " events out";
    EXPECT_EQ(figure("stray"), stray ? 1 : 0);
    ASSERT_EQ(quarnctl(dir, {"--url", builderUrl, "stop", "builder"}).status, 0);
    ASSERT_FALSE(waitForLine(builderLog, "run " + std::to_string(run) + ": ", " events out").empty());
    checkComplete("built", run, n);
    for (const char* id : {"incomplete", "stale", "duplicates"}) EXPECT_EQ(figure(id), 0) << id;
  }
}

// The builder killed (SIGKILL) while the front-ends send: the events it
// last reported on disk are all read back (--check says the last file is
// cut, with its own status), and a builder started again in the same
// directory goes on with the next run number, leaving the files alone.
TEST_F(Distributed, KilledBuilderLeavesWhatItReportedAndItsFiles) {
  startBuilder("built", "2");
  for (unsigned i = 0; i < kSources; ++i) startFrontEnd(i, 0);
  startRun({0, 1, 2});
  ASSERT_TRUE(slowly([&] { return figure("builder") > 50000; }, std::chrono::seconds(300)));
  long onDisk = -1;
  // Past a flush interval: some of it must be on disk by now.
  ASSERT_TRUE(slowly([&] { return (onDisk = figure("on-disk")) > 0; }, std::chrono::seconds(60))) << onDisk;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  onDisk = figure("on-disk");
  ASSERT_EQ(::kill(builder->pid(), SIGKILL), 0);
  int st = 0;
  ASSERT_TRUE(builder->wait(st));

  const std::string out = dir.file("check.txt");
  ChildProcess check({QUARN_BUILDER_PATH, "--check", "-o", dir.file("built"), "-r", "1", "--sources", "1,2,3",
                      "--allow-incomplete", "--records"},
                     out);
  ASSERT_TRUE(check.wait(st, std::chrono::seconds(300)));
  const std::string said = slurp(out);
  ASSERT_TRUE(WIFEXITED(st)) << said;
  EXPECT_EQ(WEXITSTATUS(st), 3) << said;
  const size_t at = said.find("cut, ");
  ASSERT_NE(at, std::string::npos) << said;
  const long readable = std::atol(said.c_str() + at + 5);
  EXPECT_GE(readable, onDisk) << said;
  std::cout << "killed: " << onDisk << " reported on disk, " << readable << " readable" << std::endl;

  // What run 1 left, byte for byte, before another builder comes.
  std::map<std::string, std::string> before;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("built")))
    before[e.path().string()] = slurp(e.path().string());
  ASSERT_FALSE(before.empty());

  // The new builder's first run takes the rest of the front-ends' run (they
  // wait for room meanwhile); its second, a whole new one.
  startBuilder("built", "2");
  ASSERT_EQ(quarnctl(dir, {"--url", builderUrl, "start", "builder"}).status, 0);
  EXPECT_FALSE(waitForLine(builderLog, "run 2: started").empty()) << slurp(builderLog);
  std::vector<std::string> stop = urls({0, 1, 2});
  stop.push_back("stop");
  stop.push_back("daq");
  Ctl stopped = quarnctl(dir, stop);
  ASSERT_EQ(stopped.status, 0) << stopped.out;
  for (unsigned i = 0; i < kSources; ++i)
    ASSERT_FALSE(waitForLine(frontLogs[i], "run 1: monitor", "", std::chrono::seconds(600)).empty())
        << slurp(frontLogs[i]);
  ASSERT_EQ(quarnctl(dir, {"--url", builderUrl, "stop", "builder"}).status, 0);
  ASSERT_FALSE(waitForLine(builderLog, "run 2: ", " events out").empty());

  const uint32_t n = std::min<uint32_t>(eventsPerSource(), 100000);
  for (unsigned i = 0; i < kSources; ++i)
    ASSERT_EQ(quarnctl(dir, {"--url", frontUrls[i], "max-events", "daq", std::to_string(n)}).status, 0);
  startRun({0, 1, 2});
  for (unsigned i = 0; i < kSources; ++i)
    ASSERT_FALSE(waitForLine(frontLogs[i], "run 2: monitor", "", std::chrono::seconds(600)).empty())
        << slurp(frontLogs[i]);
  ASSERT_TRUE(slowly([&] { return figure("builder") == static_cast<long>(n); }, std::chrono::seconds(300)));
  ASSERT_EQ(quarnctl(dir, {"--url", builderUrl, "stop", "builder"}).status, 0);
  ASSERT_FALSE(waitForLine(builderLog, "run 3: ", " events out").empty());
  checkComplete("built", 3, n);
  for (const auto& f : before) EXPECT_TRUE(slurp(f.first) == f.second) << f.first << " changed";
}

// Every kind of loss and refusal, made on purpose by raw senders, is a
// number of its own in /status.json and /metrics: the builder's, and a
// dropping front-end's with no builder there.
TEST_F(Distributed, EachLossIsItsOwnFigure) {
  startBuilder("built", "1");
  ASSERT_EQ(quarnctl(dir, {"--url", builderUrl, "start", "builder"}).status, 0);
  const std::string rec(kRecordBytes, 'r');
  Pusher s1(endpoints[0]), s2(endpoints[1]), s3(endpoints[2]);
  s2.send(ZmqBlockHeader::Data, 2, 1, 0, rec);  // before its begin marker: stale
  for (Pusher* p : {&s1, &s2, &s3}) p->send(ZmqBlockHeader::BeginOfRun, p == &s1 ? 1 : p == &s2 ? 2 : 3, 1, 0);
  s1.send(ZmqBlockHeader::Data, 1, 1, 0, rec);
  s1.send(ZmqBlockHeader::Data, 99, 1, 1, rec);              // another source's header: malformed
  s1.send(ZmqBlockHeader::Data, 1, 1, 1, rec, 0xFFFFFFFFu);  // a length not its frame's: malformed
  s1.send(ZmqBlockHeader::Data, 1, 1, 0, rec);               // again: a duplicate
  s1.send(ZmqBlockHeader::Data, 1, 1, 300000, rec);          // far ahead, not followed: stray
  s1.send(ZmqBlockHeader::Data, 1, 1, 1, rec);
  s2.send(ZmqBlockHeader::Data, 2, 1, 0, rec);
  s2.send(ZmqBlockHeader::Data, 2, 1, 1, rec);
  s3.send(ZmqBlockHeader::Data, 3, 1, 0, rec);
  ASSERT_TRUE(slowly([&] { return figure("builder") >= 1; }, std::chrono::seconds(60)));
  s3.close();  // gone and silent: event 1 goes out without it
  ASSERT_TRUE(slowly([&] { return figure("builder") == 2; }, std::chrono::seconds(60))) << figure("builder");
  ASSERT_EQ(quarnctl(dir, {"--url", builderUrl, "stop", "builder"}).status, 0);
  ASSERT_FALSE(waitForLine(builderLog, "run 1: ", " events out").empty());

  const std::map<std::string, std::pair<std::string, double>> expect = {
      {"incomplete", {"quarn_events_incomplete_total", 1}},
      {"dropped", {"quarn_events_dropped_total", 0}},
      {"duplicates", {"quarn_blocks_duplicate_total", 1}},
      {"stale", {"quarn_blocks_stale_total", 1}},
      {"stray", {"quarn_blocks_stray_total", 1}},
      {"on-disk", {"quarn_events_on_disk_total", 2}},
      {"malformed1", {"quarn_messages_malformed_total", 2}},
      {"malformed2", {"quarn_messages_malformed_total", 0}},
      {"incomplete3", {"quarn_events_lacking_source_total", 1}},
      {"incomplete1", {"quarn_events_lacking_source_total", 0}},
  };
  const json status = json::parse(httpGet(builderUrl, "/status.json"), nullptr, false);
  ASSERT_FALSE(status.is_discarded());
  const std::string metrics = httpGet(builderUrl, "/metrics");
  for (const auto& e : expect) {
    const json o = objectIn(status, e.first);
    ASSERT_FALSE(o.is_null()) << e.first << " is not in /status.json";
    EXPECT_EQ(o.value("figure", ""), e.second.first.substr(6, e.second.first.size() - 12)) << e.first;
    EXPECT_EQ(o.value("value", -1.0), e.second.second) << e.first;
    EXPECT_EQ(metric(metrics, e.second.first, e.first), e.second.second) << e.first << "\n" << metrics;
  }

  // A dropping front-end whose builder is not there: its drops and its lost
  // end marker, each a figure named after its sink.
  const std::string log = dir.file("dropping.log");
  ChildProcess front(
      {QUARN_DAQ_SERVE_PATH, "--serve", "0", "-n", "5000", "-b", std::to_string(kRecordBytes), "--no-files", "--drop",
       "--send", "ipc://" + dir.file("nobody"), "--source", "9", "-o", dir.file("unused")},
      log);
  const std::string url = waitForWord(log, "serving on ");
  ASSERT_FALSE(url.empty()) << slurp(log);
  ASSERT_EQ(quarnctl(dir, {"--url", url, "start", "daq"}).status, 0);
  ASSERT_FALSE(waitForLine(log, "run 1: monitor", "", std::chrono::seconds(300)).empty()) << slurp(log);
  const json fs = json::parse(httpGet(url, "/status.json"), nullptr, false);
  ASSERT_FALSE(fs.is_discarded());
  const json sink = objectIn(fs, "sink"), dropped = objectIn(fs, "sink-dropped"),
             lost = objectIn(fs, "sink-markers-lost");
  ASSERT_FALSE(sink.is_null() || dropped.is_null() || lost.is_null()) << fs.dump(1);
  const double drops = sink["triggered"].get<double>() - sink["written"].get<double>();
  EXPECT_GT(drops, 0);
  EXPECT_EQ(dropped["value"].get<double>(), drops);
  EXPECT_EQ(lost["value"].get<double>(), 1);
  const std::string fm = httpGet(url, "/metrics");
  EXPECT_EQ(metric(fm, "quarn_blocks_dropped_total", "sink-dropped"), drops) << fm;
  EXPECT_EQ(metric(fm, "quarn_markers_lost_total", "sink-markers-lost"), 1) << fm;
}

// The builder's directory on an 8 MB tmpfs that fills mid-run (flushing
// every 0.1 s, so some of it is known to be on disk by then): the run
// stops, and the events it reports on disk are all read back; --check says
// the last file is cut. Needs root to mount; skipped otherwise.
TEST_F(Distributed, FullDiskLeavesWhatItReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::string where = dir.file("small");
  std::filesystem::create_directory(where);
  if (::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=8388608,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{where};
  startBuilder("small", "2", {"--flush", "0.1"});
  for (unsigned i = 0; i < kSources; ++i) startFrontEnd(i, 0);
  startRun({0, 1, 2});
  const std::string report = waitForLine(builderLog, "run 1: ", " events out", std::chrono::seconds(300));
  ASSERT_FALSE(report.empty()) << slurp(builderLog);
  EXPECT_NE(report.find("the files could not be written"), std::string::npos) << report;
  const size_t at = report.find(" on disk");
  ASSERT_NE(at, std::string::npos) << report;
  const long onDisk = std::atol(report.c_str() + report.rfind(' ', at - 1) + 1);
  EXPECT_GT(onDisk, 0) << report;

  const std::string out = dir.file("check.txt");
  ChildProcess check(
      {QUARN_BUILDER_PATH, "--check", "-o", where, "-r", "1", "--sources", "1,2,3", "--allow-incomplete", "--records"},
      out);
  int st = 0;
  ASSERT_TRUE(check.wait(st, std::chrono::seconds(300)));
  const std::string said = slurp(out);
  ASSERT_TRUE(WIFEXITED(st)) << said;
  EXPECT_EQ(WEXITSTATUS(st), 3) << said;
  const size_t cut = said.find("cut, ");
  ASSERT_NE(cut, std::string::npos) << said;
  EXPECT_GE(std::atol(said.c_str() + cut + 5), onDisk) << said << report;
  std::cout << "full disk: " << report << "\n" << said << std::flush;
}

}  // namespace
