// quarn-builder and three served demos sending to it, each a process of its
// own on loopback, steered by quarnctl: whole runs built exactly once, a
// front-end killed and restarted, the builder stopped and restarted while
// the front-ends send.
#include <quarn/zmq/EventBuilder.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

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

std::string slurp(const std::string& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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

// Word k of the payload of the demo's record of event n (the demo's own
// formula): each record tells by itself whether it is intact.
uint32_t payloadWord(uint32_t n, uint32_t k) {
  uint32_t x = n * 0x9E3779B1u + k * 0x85EBCA77u + 1;
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  x ^= x >> 12;
  x *= 0x297A2D39u;
  x ^= x >> 15;
  return x & 0x0F0F0F0Fu;
}

bool recordIntact(const std::string& b, uint32_t event) {
  if (b.size() != static_cast<size_t>(kRecordBytes)) return false;
  uint32_t head[2];
  std::memcpy(head, b.data(), 8);
  if (head[0] != event || head[1] != b.size()) return false;
  for (uint32_t i = 8, k = 0; i < b.size(); i += 4, ++k) {
    const uint32_t w = payloadWord(event, k);
    if (std::memcmp(b.data() + i, &w, std::min<size_t>(4, b.size() - i)) != 0) return false;
  }
  return true;
}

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

  void startFrontEnd(unsigned i, uint32_t events) {
    const std::string log = dir.file("frontend" + std::to_string(i + 1) + "-" + std::to_string(++started) + ".log");
    frontLogs[i] = log;
    fronts[i].reset(new ChildProcess({QUARN_DAQ_SERVE_PATH, "--serve", "0", "-n", std::to_string(events), "-b",
                                      std::to_string(kRecordBytes), "--no-files", "--send", endpoints[i],
                                      "--source", std::to_string(i + 1), "-o", dir.file("unused")},
                                     log));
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
      ASSERT_FALSE(waitForLine(frontLogs[i], "run " + std::to_string(run) + ": monitor", "", std::chrono::seconds(600)).empty())
          << slurp(frontLogs[i]);
    ASSERT_TRUE(slowly([&] { return figure("builder") == static_cast<long>(n); }, std::chrono::seconds(300)))
        << figure("builder");
    ASSERT_EQ(quarnctl(dir, {"--url", builderUrl, "stop", "builder"}).status, 0);
    ASSERT_FALSE(waitForLine(builderLog, "run " + std::to_string(run) + ": ", " events out").empty());
    checkComplete("built", run, n);
    for (const char* id : {"incomplete", "duplicates", "stale"}) EXPECT_EQ(figure(id), 0) << id;
  }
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
  for (unsigned i : {0u, 2u}) ASSERT_EQ(quarnctl(dir, {"--url", frontUrls[i], "max-events", "daq", std::to_string(n)}).status, 0);
  startRun({0, 1, 2});
  const unsigned frontRun[kSources] = {2, 1, 2};
  for (unsigned i = 0; i < kSources; ++i)
    ASSERT_FALSE(waitForLine(frontLogs[i], "run " + std::to_string(frontRun[i]) + ": monitor", "", std::chrono::seconds(600)).empty());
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
    ASSERT_FALSE(waitForLine(frontLogs[i], "run 1: monitor", "", std::chrono::seconds(600)).empty()) << slurp(frontLogs[i]);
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

}  // namespace
