// The served demo steered from outside, as an operator would: the demo runs
// as a process serving on a free loopback port (it picks one and prints it),
// and every step is the console, quarnctl, run as a process of its own. Each
// run's files must be sound gzip streams holding the events 0..n-1 once
// each, in order, n being the written count the service reported. While a
// run goes on, the status page is loaded in a headless Chromium.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DemoSupport.h"
#include "TestSupport.h"
#include "soap/PageSupport.h"

extern char** environ;

using nlohmann::json;
using quarn_test::eventually;
using quarn_test::TempDir;
namespace fs = std::filesystem;

namespace {

const char* const kDemo = QUARN_DAQ_SERVE_PATH;
const char* const kCtl = QUARNCTL_PATH;
const int kRecordBytes = 256;
const size_t kTextBytes = 64;  // the demo's header and trailer blocks

using demo_test::numberAfter;
using demo_test::slurp;

using Process = quarn_test::ChildProcess;

// One POST over a fresh connection, as a page's fetch sends it; status 0
// when the exchange failed.
quarn_test::Reply post(int port, const std::string& path, const std::string& soapAction, const std::string& body) {
  return quarn_test::http_exchange(port, "POST " + path +
                                             " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\n"
                                             "SOAPAction: \"" +
                                             soapAction + "\"\r\nContent-Length: " + std::to_string(body.size()) +
                                             "\r\n\r\n" + body);
}

// The settings page's setParameter request, as its script builds it.
std::string setEnvelope(const std::string& id, const std::string& name, const std::string& type, const std::string& xsd,
                        const std::string& value) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
         " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\""
         " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
         " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:ns1=\"http://localhost/quarn/\">"
         "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
         "<ns1:setParameter><param xsi:type=\"ns1:Parameter\">"
         "<daqid xsi:type=\"xsd:string\">" +
         id +
         "</daqid>"
         "<value xsi:type=\"ns1:ParameterValue\"><name xsi:type=\"xsd:string\">" +
         name +
         "</name>"
         "<type xsi:type=\"xsd:string\">" +
         type +
         "</type>"
         "<values xsi:type=\"ns1:valueType\"><item xsi:type=\"" +
         xsd + "\">" + value +
         "</item></values>"
         "</value></param></ns1:setParameter></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// What one console command did.
struct Ctl {
  int exit = -1;  // -1: did not end in time, or ended by a signal
  std::string out, err;
  json object() const { return json::parse(out, nullptr, false); }
};

// The demo serving from a scratch directory, and the console aimed at it.
class ServedDemo : public ::testing::Test {
 protected:
  void SetUp() override { launch(); }

  // The demo serving from the scratch directory, its output in files named
  // after the time it is started; once it said where.
  void launch() {
    ++_launches;
    _demo = std::make_unique<Process>(
        std::vector<std::string>{kDemo, "--serve", "127.0.0.1:0", "-n", "1000", "-b", std::to_string(kRecordBytes),
                                 "-m", "64", "-o", _dir.file("data")},
        outFile(), _dir.file("demo" + std::to_string(_launches) + ".err"));
    ASSERT_GT(_demo->pid(), 0) << "cannot start " << kDemo;
    ASSERT_TRUE(eventually(
        [&] {
          const long long port = numberAfter(slurp(outFile()), "serving on 127.0.0.1:");
          if (port <= 0) return false;
          _port = static_cast<int>(port);
          _url = "127.0.0.1:" + std::to_string(port);
          return true;
        },
        std::chrono::seconds(60)))
        << "the demo did not say where it serves within 60 s\n"
        << demoOutput();
  }

  Ctl ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {kCtl, "--url", _url});
    Ctl r;
    {
      Process p(args, _dir.file("ctl.out"), _dir.file("ctl.err"));
      int status = 0;
      if (p.wait(status) && WIFEXITED(status)) r.exit = WEXITSTATUS(status);
    }
    r.out = slurp(_dir.file("ctl.out"));
    r.err = slurp(_dir.file("ctl.err"));
    return r;
  }

  // The run manager's status as the service gives it.
  json status() {
    const Ctl c = ctl({"--json", "status", "daq"});
    const json j = c.object();
    if (c.exit != 0 || !j.is_object() || !j.contains("objects") || j["objects"].size() != 1) {
      ADD_FAILURE() << "status: exit " << c.exit << "\n" << c.out << c.err;
      return json::object();
    }
    return j["objects"][0];
  }

  // The run manager's entry in /status.json, read over a plain GET.
  json pageFigures() {
    const quarn_test::Reply r = quarn_test::get(_port, "/status.json");
    // The program's own output says why, should it have gone away.
    EXPECT_EQ(r.status, 200) << r.head << demoOutput();
    const json j = json::parse(r.body, nullptr, false);
    if (j.is_object() && j.contains("runManagers"))
      for (const json& o : j["runManagers"])
        if (o.value("id", "") == "daq") return o;
    ADD_FAILURE() << "no run manager daq in /status.json:\n" << r.body;
    return json::object();
  }

  // The status page as a browser shows it while a run goes on: the run
  // manager and its module have their rows, and the count shown lies between
  // the figures read before and after the browser loaded the page.
  void checkPageWhileRunning() {
    const std::string chromium = quarn_test::find_chromium();
    if (chromium.empty()) {
      std::cout << "[   NOTE   ] no chromium on PATH and QUARN_CHROMIUM unset: the status page is not tried in a "
                   "browser\n";
      return;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(_port) + "/";
    std::string why;
    const json before = pageFigures();
    const std::optional<std::string> dom =
        quarn_test::run_chromium(chromium, _dir, {"--virtual-time-budget=3000", "--dump-dom"}, url, why);
    ASSERT_TRUE(dom) << why;
    const json after = pageFigures();
    const quarn_test::Shown shown = quarn_test::read_dom(*dom);
    EXPECT_GE(shown.refreshes, 1) << *dom;
    EXPECT_EQ(quarn_test::cell(shown, "daq", "id"), "daq") << *dom;
    EXPECT_EQ(quarn_test::cell(shown, "pipe", "id"), "pipe") << *dom;
    EXPECT_EQ(quarn_test::cell(shown, "daq", "status"), "Running") << *dom;
    const unsigned triggered = quarn_test::shown_count(shown, "daq", "triggered");
    EXPECT_GE(triggered, before.value("triggered", ~0u)) << *dom;
    EXPECT_LE(triggered, after.value("triggered", 0u)) << *dom;
    EXPECT_LT(before.value("triggered", ~0u), after.value("triggered", 0u)) << "the run took no events meanwhile";
  }

  std::string outFile() const { return _dir.file("demo" + std::to_string(_launches) + ".out"); }
  std::string demoOutput() const {
    return slurp(outFile()) + slurp(_dir.file("demo" + std::to_string(_launches) + ".err"));
  }

  // A figure's count, as the console reads it.
  long long figure(const std::string& id) {
    const Ctl c = ctl({"--json", "status", id});
    const json j = c.object();
    if (c.exit != 0 || !j.is_object() || !j.contains("objects") || j["objects"].size() != 1) return -1;
    return j["objects"][0].value("events", -1LL);
  }

  // The state of run manager daq, waited for.
  bool becomes(const std::string& state) {
    return eventually([&] { return status().value("state", "") == state; }, std::chrono::seconds(60));
  }

  // The files of served run k, in their order.
  std::vector<std::string> series(unsigned run) const {
    std::vector<std::string> files;
    for (int i = 0;; ++i) {
      char name[48];
      std::snprintf(name, sizeof name, "run%u_%03d.dat", run, i);
      const std::string f = (_dir.path() / "data" / name).string();
      if (!fs::exists(f)) return files;
      files.push_back(f);
    }
  }

  // Every file of run k is a whole gzip stream (gzip -t, and zlib to the
  // end) of a header, records of the events from where the last file ended,
  // and a trailer; together they hold 0..events-1, each once. Returns a
  // fault, or empty.
  std::string checkRun(unsigned run, uint64_t events, size_t recordBytes = kRecordBytes) const {
    const std::vector<std::string> files = series(run);
    if (files.empty()) return "no file of run " + std::to_string(run);
    uint64_t next = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string& f = files[i];
      if (std::system(("gzip -t '" + f + "'").c_str()) != 0) return f + ": gzip -t finds it damaged";
      gzFile in = gzopen(f.c_str(), "rb");
      if (!in) return f + ": cannot be opened";
      std::string bytes;
      char buf[1 << 16];
      int n = 0;
      while ((n = gzread(in, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
      const bool direct = gzdirect(in);
      if (gzclose(in) != Z_OK || n < 0) return f + ": the gzip stream is cut or damaged";
      if (direct) return f + ": not gzip";
      const std::string head = "quarn_daq run " + std::to_string(run) + " file " + std::to_string(i);
      if (bytes.size() < 2 * kTextBytes || bytes.compare(0, head.size(), head) != 0)
        return f + ": no header of its run and number";
      const size_t body = bytes.size() - 2 * kTextBytes;
      if (body % recordBytes != 0) return f + ": a part of a record";
      for (size_t at = kTextBytes; at < kTextBytes + body; at += recordBytes) {
        uint32_t number = 0, length = 0;
        std::memcpy(&number, bytes.data() + at, 4);
        std::memcpy(&length, bytes.data() + at + 4, 4);
        if (length != recordBytes || number != next)
          return f + ": event " + std::to_string(number) + " where " + std::to_string(next) + " was due";
        ++next;
      }
      const std::string tail = "end of file " + std::to_string(i) + ": " + std::to_string(body / recordBytes) + " ";
      if (bytes.compare(kTextBytes + body, tail.size(), tail) != 0) return f + ": its trailer miscounts";
    }
    if (next != events)
      return "run " + std::to_string(run) + " holds " + std::to_string(next) + " events, the service said " +
             std::to_string(events);
    return "";
  }

  // Ends serving by the console; the demo must end by itself and say it
  // verified every run.
  void stopServer() {
    const Ctl c = ctl({"stop-server"});
    EXPECT_EQ(c.exit, 0) << c.out << c.err;
    int status = 0;
    ASSERT_TRUE(_demo->wait(status)) << "the demo did not end within 120 s of stop-server\n" << demoOutput();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << demoOutput();
    EXPECT_EQ(WEXITSTATUS(status), 0) << demoOutput();
  }

  TempDir _dir;
  std::unique_ptr<Process> _demo;
  std::string _url;
  int _port = 0;
  int _launches = 0;
};

}  // namespace

TEST_F(ServedDemo, RunsAsSteeredAndEveryRunIsOnDiskOnce) {
  // Nothing runs by itself: the demo waits for a command.
  Ctl c = ctl({"list"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  EXPECT_NE(c.out.find("runmanager daq"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("module pipe"), std::string::npos) << c.out;
  c = ctl({"status"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  EXPECT_NE(c.out.find("daq"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("pipe"), std::string::npos) << c.out;
  EXPECT_EQ(status().value("events", -1), 0);
  EXPECT_TRUE(series(1).empty());

  // A run of its maximum, watched until it is over.
  c = ctl({"max-events", "daq", "20000"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  c = ctl({"start", "daq"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  c = ctl({"watch", "--until-idle", "daq"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  json st = status();
  EXPECT_EQ(st.value("state", ""), "Ready");
  EXPECT_EQ(st.value("events", 0), 20000);
  EXPECT_EQ(st.value("written", 0), 20000);
  EXPECT_EQ(checkRun(1, st.value("written", 0u)), "");
  // Its files finished, every event written is known to be on disk.
  EXPECT_TRUE(eventually([&] { return figure("on-disk") == 20000; }, std::chrono::seconds(60)))
      << "on disk: " << figure("on-disk");

  c = ctl({"monitor", "daq"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  EXPECT_NE(c.out.find("run 1: "), std::string::npos) << c.out;
  EXPECT_NE(c.out.find(" 0 faults"), std::string::npos) << c.out;

  // A second run with no limit, stopped while it goes on: what it wrote up
  // to the stop is on disk, whole.
  c = ctl({"max-events", "daq", "0"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  c = ctl({"start", "daq"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  ASSERT_TRUE(eventually([&] { return status().value("events", 0) > 1000; }, std::chrono::seconds(120)))
      << "the second run took no events within 120 s\n"
      << demoOutput();
  checkPageWhileRunning();
  c = ctl({"stop", "daq"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  st = status();
  EXPECT_EQ(st.value("state", ""), "Ready");
  EXPECT_GT(st.value("written", 0), 1000);
  EXPECT_EQ(st.value("written", 0), st.value("events", -1));
  EXPECT_EQ(checkRun(2, st.value("written", 0u)), "");
  EXPECT_EQ(checkRun(1, 20000), "") << "the second run touched the first one's files";

  stopServer();
  const std::string out = demoOutput();
  EXPECT_NE(out.find("run 1: verified 20000 events"), std::string::npos) << out;
  EXPECT_NE(out.find("run 2: verified " + std::to_string(st.value("written", 0)) + " events"), std::string::npos)
      << out;
}

// Ctrl-C in the middle of a run: the run is stopped, its files finished and
// checked, and the demo ends with 128 + SIGINT.
TEST_F(ServedDemo, SignalEndsItWithTheRunClosed) {
  Ctl c = ctl({"max-events", "daq", "0"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  c = ctl({"start", "daq"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  ASSERT_TRUE(eventually([&] { return series(1).size() >= 3; }, std::chrono::seconds(120)))
      << "no third file within 120 s\n"
      << demoOutput();
  ASSERT_EQ(::kill(_demo->pid(), SIGINT), 0);
  int status = 0;
  ASSERT_TRUE(_demo->wait(status)) << "the demo did not end within 120 s of SIGINT\n" << demoOutput();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << demoOutput();
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT) << demoOutput();
  const std::string out = demoOutput();
  const long long verified = numberAfter(out, "run 1: verified ");
  ASSERT_GT(verified, 0) << out;
  EXPECT_EQ(checkRun(1, static_cast<uint64_t>(verified)), "");
}

// Paused, the run takes no events and its files stay whole; continued, it
// goes on where it was. The monitor's figures are cleared by reset-monitor.
TEST_F(ServedDemo, PauseTakesNoEventsAndResetMonitorClearsWhatItShows) {
  Ctl c = ctl({"max-events", "daq", "0"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  c = ctl({"start", "daq"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  ASSERT_TRUE(eventually([&] { return status().value("events", 0) > 1000; }, std::chrono::seconds(120)))
      << demoOutput();
  c = ctl({"pause", "daq"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  ASSERT_TRUE(becomes("Paused")) << status().dump();
  // Once the pause is answered no event comes; a while later still none.
  const unsigned paused = status().value("events", 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(status().value("events", 0u), paused) << "the paused run took events";
  EXPECT_EQ(status().value("state", ""), "Paused");

  c = ctl({"continue", "daq"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  EXPECT_TRUE(eventually([&] { return status().value("events", 0u) > paused + 1000; }, std::chrono::seconds(120)))
      << "the continued run takes no events\n"
      << demoOutput();
  c = ctl({"stop", "daq"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  const json st = status();
  EXPECT_EQ(st.value("written", 0), st.value("events", -1));
  EXPECT_EQ(checkRun(1, st.value("written", 0u)), "");

  c = ctl({"monitor", "daq"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  EXPECT_GT(numberAfter(c.out, "run 1: "), 0) << c.out;
  c = ctl({"reset-monitor", "daq"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  c = ctl({"monitor", "daq"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  EXPECT_NE(c.out.find("run 1: 0 events checked"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find(" 0 skipped while it was busy, 0 faults"), std::string::npos) << c.out;
  stopServer();
}

// The demo's settings are parameters of its objects: read, set between
// runs (and refused during one, or out of range), and the next run goes by
// them.
TEST_F(ServedDemo, SettingsAreParametersTheNextRunGoesBy) {
  Ctl c = ctl({"params", "daq"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  for (const char* name : {"compressors", "max_events", "max_file_kb"})
    EXPECT_NE(c.out.find(name), std::string::npos) << name << "\n" << c.out;
  c = ctl({"get", "pipe", "record_bytes"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  EXPECT_EQ(c.out, std::to_string(kRecordBytes) + "\n");
  c = ctl({"get", "daq", "max_file_kb"});
  EXPECT_EQ(c.out, "64\n") << c.err;

  // Out of range: put back.
  struct Refused {
    const char *id, *name, *value, *kept;
  };
  for (const Refused& r :
       {Refused{"pipe", "record_bytes", "3", "256"}, Refused{"pipe", "record_bytes", "2000000", "256"},
        Refused{"daq", "compressors", "65", nullptr}, Refused{"daq", "max_file_kb", "4194305", "64"}}) {
    const std::string before = ctl({"get", r.id, r.name}).out;
    ctl({"set", r.id, r.name, r.value});
    c = ctl({"get", r.id, r.name});
    EXPECT_EQ(c.out, r.kept ? std::string(r.kept) + "\n" : before) << r.name << " " << r.value;
  }

  struct Setting {
    const char *id, *name, *value;
  };
  for (const Setting& set : {Setting{"pipe", "record_bytes", "128"}, Setting{"daq", "max_file_kb", "16"},
                             Setting{"daq", "compressors", "1"}, Setting{"daq", "max_events", "3000"}}) {
    c = ctl({"set", set.id, set.name, set.value});
    EXPECT_EQ(c.exit, 0) << set.name << ": " << c.out << c.err;
    EXPECT_EQ(ctl({"get", set.id, set.name}).out, std::string(set.value) + "\n") << set.name;
  }
  c = ctl({"start", "daq"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  c = ctl({"watch", "--until-idle", "daq"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  EXPECT_EQ(status().value("written", 0), 3000);
  EXPECT_EQ(checkRun(1, 3000, 128), "");
  // The demo's checker takes the record size from the records.
  const demo_test::Check k = demo_test::check(kDemo, {"-c", "-r", "1", "-o", _dir.file("data")}, _dir);
  EXPECT_EQ(k.exit, 0) << k.out;
  EXPECT_NE(k.out.find("verified 3000 events"), std::string::npos) << k.out;
  EXPECT_NE(demoOutput().find("run 1: started for 3000 events of 128 bytes"), std::string::npos) << demoOutput();
  EXPECT_NE(demoOutput().find("of at most 16 kB, compressed by "), std::string::npos) << demoOutput();
  EXPECT_NE(demoOutput().find(" with 1 compressor thread"), std::string::npos) << demoOutput();

  // The max-events command and the parameter set one limit.
  c = ctl({"max-events", "daq", "0"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  c = ctl({"start", "daq"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  EXPECT_EQ(ctl({"get", "daq", "max_events"}).out, "0\n");
  c = ctl({"set", "daq", "max_file_kb", "32"});
  EXPECT_NE(c.exit, 0) << "set during a run: " << c.out << c.err;
  c = ctl({"stop", "daq"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  EXPECT_EQ(ctl({"get", "daq", "max_file_kb"}).out, "16\n");
  EXPECT_EQ(checkRun(2, status().value("written", 0u), 128), "");
  stopServer();
}

// Killed during a run, nothing can be finished: the last file is cut, but
// every event the figure on-disk had shown is readable, and the checker
// says so with its cut status.
TEST_F(ServedDemo, KilledItKeepsEveryEventItShowedOnDisk) {
  Ctl c = ctl({"max-events", "daq", "0"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  c = ctl({"start", "daq"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  long long shown = 0;
  ASSERT_TRUE(eventually([&] { return (shown = figure("on-disk")) > 20000 && series(1).size() >= 3; },
                         std::chrono::seconds(120)))
      << "on disk: " << shown << "\n"
      << demoOutput();
  // The page and the metrics carry it too.
  const quarn_test::Reply m = quarn_test::get(_port, "/metrics");
  EXPECT_NE(m.body.find("quarn_events_on_disk_total"), std::string::npos) << m.body;
  shown = figure("on-disk");
  ASSERT_GT(shown, 0);
  ASSERT_EQ(::kill(_demo->pid(), SIGKILL), 0);
  int status = 0;
  ASSERT_TRUE(_demo->wait(status));
  ASSERT_TRUE(WIFSIGNALED(status)) << demoOutput();

  const std::vector<std::string> files = series(1);
  const demo_test::Check k =
      demo_test::check(kDemo, {"-c", "-r", "1", "-b", std::to_string(kRecordBytes), "-o", _dir.file("data")}, _dir);
  // Cut, unless the kill fell between one file's end and the next one's
  // beginning.
  if (k.exit == 0) {
    EXPECT_GE(numberAfter(k.out, "verified "), shown) << k.out;
  } else {
    EXPECT_EQ(k.exit, demo_test::kExitCut) << k.out;
    EXPECT_NE(k.out.find(files.back()), std::string::npos) << k.out;
    EXPECT_GE(numberAfter(k.out, "cut, "), shown) << k.out;
  }

  // Started again on the same files, it numbers its runs on after them.
  launch();
  EXPECT_NE(demoOutput().find("holds the files of run 1; the runs go on from run 2"), std::string::npos)
      << demoOutput();
  c = ctl({"max-events", "daq", "2000"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  c = ctl({"start", "daq"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  c = ctl({"watch", "--until-idle", "daq"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  EXPECT_EQ(checkRun(2, 2000), "");
  EXPECT_EQ(series(1), files) << "the restart touched run 1's files";
  EXPECT_EQ(
      demo_test::check(kDemo, {"-c", "-r", "1", "-b", std::to_string(kRecordBytes), "-o", _dir.file("data")}, _dir).out,
      k.out);
  stopServer();
}

// The settings page lists the settings and sets them as the console does:
// a value set through the page's request is the next run's, and the page's
// rules are the service's (refused during a run).
TEST_F(ServedDemo, SettingsPageShowsAndSetsThem) {
  quarn_test::Reply r = quarn_test::get(_port, "/settings.json");
  ASSERT_EQ(r.status, 200) << r.head;
  json list = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(list.is_array() && list.size() == 4) << r.body;
  auto entry = [&](const json& l, const std::string& name) {
    for (const json& e : l)
      if (e.value("name", "") == name) return e;
    return json::object();
  };
  EXPECT_EQ(entry(list, "record_bytes").value("value", 0), kRecordBytes) << r.body;
  EXPECT_EQ(entry(list, "max_file_kb").value("value", 0), 64) << r.body;
  EXPECT_EQ(entry(list, "max_events").value("value", 0), 1000) << r.body;

  // Through the page's request, each as its entry says it is typed.
  for (const auto& [name, value] :
       {std::pair<std::string, std::string>{"record_bytes", "64"}, {"max_events", "1500"}}) {
    const json e = entry(list, name);
    r = post(_port, "/", "http://localhost/quarn/setParameter",
             setEnvelope(e.value("id", ""), name, e.value("type", ""), e.value("xsd", ""), value));
    EXPECT_EQ(r.status, 200) << name << "\n" << r.body;
    EXPECT_NE(r.body.find(">1</setParameterResponse>"), std::string::npos) << r.body;
  }
  list = json::parse(quarn_test::get(_port, "/settings.json").body, nullptr, false);
  EXPECT_EQ(entry(list, "record_bytes").value("value", 0), 64);
  EXPECT_EQ(ctl({"get", "daq", "max_events"}).out, "1500\n");

  Ctl c = ctl({"start", "daq"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  c = ctl({"watch", "--until-idle", "daq"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  EXPECT_EQ(checkRun(1, 1500, 64), "");

  // During a run (one with no limit, so it is still going) the service
  // refuses it, as it refuses the console.
  c = ctl({"max-events", "daq", "0"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  c = ctl({"start", "daq"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  r = post(_port, "/", "http://localhost/quarn/setParameter",
           setEnvelope("daq", "max_file_kb", "unsigned int", "xsd:unsignedInt", "32"));
  EXPECT_NE(r.body.find("while"), std::string::npos) << "set during a run: " << r.body;
  c = ctl({"stop", "daq"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  EXPECT_EQ(ctl({"get", "daq", "max_file_kb"}).out, "64\n");

  // And a browser shows them.
  const std::string chromium = quarn_test::find_chromium();
  if (chromium.empty()) {
    std::cout << "[   NOTE   ] no chromium: the settings page is not tried in a browser\n";
  } else {
    std::string why;
    const std::optional<std::string> dom = quarn_test::run_chromium(
        chromium, _dir, {"--virtual-time-budget=3000", "--dump-dom"}, "http://" + _url + "/settings", why);
    ASSERT_TRUE(dom) << why;
    for (const char* row : {"pipe.record_bytes", "daq.max_file_kb", "daq.compressors", "daq.max_events"})
      EXPECT_NE(dom->find(std::string("id=\"") + row + "\""), std::string::npos) << row << "\n" << *dom;
    const size_t at = dom->find("id=\"pipe.record_bytes\"");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(dom->find("<td data-field=\"value\">64</td>", at), std::string::npos) << *dom;
  }
  stopServer();
}

// Run after run stopped while the stream goes on: the loop's trigger keeps
// collecting after each stop, and must not find the stream it left cut in
// the middle of a record (a run reported as lost, the demo ending with 1).
TEST_F(ServedDemo, StoppedRunsLeaveNoStreamCut) {
  Ctl c = ctl({"max-events", "daq", "0"});
  ASSERT_EQ(c.exit, 0) << c.out << c.err;
  for (unsigned run = 1; run <= 5; ++run) {
    c = ctl({"start", "daq"});
    ASSERT_EQ(c.exit, 0) << c.out << c.err;
    ASSERT_TRUE(eventually([&] { return status().value("events", 0) > 1000; }, std::chrono::seconds(120)))
        << demoOutput();
    c = ctl({"stop", "daq"});
    ASSERT_EQ(c.exit, 0) << c.out << c.err;
    EXPECT_EQ(checkRun(run, status().value("written", 0u)), "") << "run " << run;
  }
  stopServer();
  EXPECT_EQ(demoOutput().find("stream was lost"), std::string::npos) << demoOutput();
}
