// The served demo with a run catalogue in an SQLite file, steered by the
// console: two runs, a restart of the demo, a third run; then the sqlite3
// command shows the three runs numbered on across the restart, with their
// files (as big as they are on disk, their events adding up to the run's
// written count) and the parameters each run was taken with.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "DemoSupport.h"
#include "TestSupport.h"

using nlohmann::json;
using quarn_test::eventually;
using quarn_test::TempDir;

namespace {

const char* const kDemo = QUARN_DAQ_SERVE_PATH;
const char* const kCtl = QUARNCTL_PATH;
const char* const kSqlite = SQLITE3_PATH;

using demo_test::numberAfter;
using demo_test::slurp;
using Process = quarn_test::ChildProcess;

class CatalogDemo : public ::testing::Test {
 protected:
  void launch() {
    ++_launches;
    _demo = std::make_unique<Process>(
        std::vector<std::string>{kDemo, "--serve", "127.0.0.1:0", "-n", "0", "-b", "256", "-m", "64", "-o",
                                 _dir.file("data"), "--catalog", "sqlite:" + db(), "--experiment", "e2e"},
        out(), _dir.file("demo" + std::to_string(_launches) + ".err"));
    ASSERT_TRUE(eventually([&] { return numberAfter(slurp(out()), "serving on 127.0.0.1:") > 0; },
                           std::chrono::seconds(60)))
        << slurp(out()) << slurp(_dir.file("demo" + std::to_string(_launches) + ".err"));
    _url = "127.0.0.1:" + std::to_string(numberAfter(slurp(out()), "serving on 127.0.0.1:"));
  }

  int ctl(std::vector<std::string> args, std::string* text = nullptr) {
    args.insert(args.begin(), {kCtl, "--url", _url});
    int status = 0;
    {
      Process p(args, _dir.file("ctl.out"));
      if (!p.wait(status) || !WIFEXITED(status)) return -1;
    }
    if (text) *text = slurp(_dir.file("ctl.out"));
    return WEXITSTATUS(status);
  }

  long long events() {
    std::string text;
    if (ctl({"--json", "status", "daq"}, &text) != 0) return -1;
    const json j = json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("objects") || j["objects"].empty()) return -1;
    return j["objects"][0].value("events", -1LL);
  }

  // One run started and stopped by the console once it has taken events.
  void oneRun() {
    ASSERT_EQ(ctl({"start", "daq"}), 0);
    ASSERT_TRUE(eventually([&] { return events() > 500; }, std::chrono::seconds(120))) << slurp(out());
    ASSERT_EQ(ctl({"stop", "daq"}), 0);
  }

  void stopServer() {
    ASSERT_EQ(ctl({"stop-server"}), 0);
    int status = 0;
    ASSERT_TRUE(_demo->wait(status)) << slurp(out());
    ASSERT_TRUE(WIFEXITED(status)) << slurp(out());
    EXPECT_EQ(WEXITSTATUS(status), 0) << slurp(out());
  }

  // The rows sqlite3 prints for sql, each a vector of its columns.
  std::vector<std::vector<std::string>> query(const std::string& sql) {
    const std::string cmd = std::string(kSqlite) + " -batch -separator '|' '" + db() + "' \"" + sql + "\"";
    std::vector<std::vector<std::string>> rows;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return rows;
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << cmd;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> cols;
      std::istringstream in(line);
      for (std::string c; std::getline(in, c, '|');) cols.push_back(c);
      rows.push_back(cols);
    }
    return rows;
  }

  std::string db() const { return _dir.file("runs.db"); }
  std::string out() const { return _dir.file("demo" + std::to_string(_launches) + ".out"); }

  TempDir _dir;
  std::unique_ptr<Process> _demo;
  std::string _url;
  int _launches = 0;
};

TEST_F(CatalogDemo, RunsNumberedAndRecordedAcrossARestart) {
  launch();
  oneRun();
  ASSERT_EQ(ctl({"set", "pipe", "record_bytes", "512"}), 0);
  oneRun();
  stopServer();
  launch();
  oneRun();
  stopServer();
  EXPECT_NE(slurp(out()).find("run 3: started"), std::string::npos) << slurp(out());

  const auto runs = query("SELECT run, experiment, program, run_manager, end_reason, triggered, written, bytes,"
                          " ended_at > started_at FROM runs ORDER BY run");
  ASSERT_EQ(runs.size(), 3u);
  for (unsigned i = 0; i < 3; ++i) {
    const auto& r = runs[i];
    ASSERT_EQ(r.size(), 9u);
    EXPECT_EQ(r[0], std::to_string(i + 1));
    EXPECT_EQ(r[1], "e2e");
    EXPECT_EQ(r[2], "quarn_daq_serve");
    EXPECT_EQ(r[3], "daq");
    // A stop from the console: the operator's, where the service names its
    // causes, else the program's own.
    EXPECT_TRUE(r[4] == "operator" || r[4] == "program") << r[4];
    EXPECT_GT(std::stoll(r[5]), 500);
    EXPECT_EQ(r[5], r[6]);
    EXPECT_EQ(r[8], "1");

    // Its files: each on disk as big as recorded, their events the run's.
    const auto files = query("SELECT name, bytes, events, cut FROM run_files WHERE run = " + std::to_string(i + 1) +
                             " ORDER BY name");
    ASSERT_FALSE(files.empty()) << "run " << i + 1;
    long long events = 0;
    for (const auto& f : files) {
      ASSERT_EQ(f.size(), 4u);
      struct stat st;
      ASSERT_EQ(::stat(f[0].c_str(), &st), 0) << f[0];
      EXPECT_EQ(std::to_string(st.st_size), f[1]) << f[0];
      EXPECT_EQ(f[3], "0") << f[0];
      EXPECT_NE(f[0].find("/run" + std::to_string(i + 1) + "_"), std::string::npos) << f[0];
      events += std::stoll(f[2]);
    }
    EXPECT_EQ(std::to_string(events), r[6]) << "run " << i + 1;
  }

  // The parameters each run was taken with.
  std::map<std::string, std::string> bytes;
  for (const auto& p : query("SELECT run, type, value FROM run_parameters WHERE object = 'pipe' AND"
                             " name = 'record_bytes' ORDER BY run"))
    if (p.size() == 3) bytes[p[0]] = p[1] + " " + p[2];
  const std::map<std::string, std::string> want = {{"1", "int 256"}, {"2", "int 512"}, {"3", "int 256"}};
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(query("SELECT count(DISTINCT object) FROM run_parameters WHERE run = 1"),
            (std::vector<std::vector<std::string>>{{"2"}}));
}

}  // namespace
