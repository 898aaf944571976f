// The served demo with a run catalogue in an SQLite file, steered by the
// console: two runs, a restart of the demo, a third run; then the sqlite3
// command shows the three runs numbered on across the restart, with their
// files (as big as they are on disk, their events adding up to the run's
// written count), the parameters each run was taken with and the operator
// who stopped each; and the console's runs, run and comment read and add
// to the same records.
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

const char* const kUser = "shift";
const char* const kPassword = "secret";

class CatalogDemo : public ::testing::Test {
 protected:
  // With credential, the demo takes an operator's credential (through env,
  // as the child's environment is cleared of the console's variables) and
  // the console sends it.
  void launch(bool credential = false) {
    ++_launches;
    _credential = credential;
    std::vector<std::string> args;
    if (credential)
      args = {"/usr/bin/env", std::string("QUARN_USER=") + kUser, std::string("QUARN_PASSWORD=") + kPassword};
    for (const std::string& a :
         {std::string(kDemo), std::string("--serve"), std::string("127.0.0.1:0"), std::string("-n"), std::string("0"),
          std::string("-b"), std::string("256"), std::string("-m"), std::string("64"), std::string("-o"),
          _dir.file("data"), std::string("--catalog"), "sqlite:" + db(), std::string("--experiment"),
          std::string("e2e")})
      args.push_back(a);
    _demo = std::make_unique<Process>(args, out(), _dir.file("demo" + std::to_string(_launches) + ".err"));
    ASSERT_TRUE(
        eventually([&] { return numberAfter(slurp(out()), "serving on 127.0.0.1:") > 0; }, std::chrono::seconds(60)))
        << slurp(out()) << slurp(_dir.file("demo" + std::to_string(_launches) + ".err"));
    _url = "127.0.0.1:" + std::to_string(numberAfter(slurp(out()), "serving on 127.0.0.1:"));
  }

  int ctl(std::vector<std::string> args, std::string* text = nullptr) {
    if (_credential) args.insert(args.begin(), {"--user", kUser, "--password", kPassword});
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
    return quarn_test::sqlite_rows(kSqlite, db(), sql);
  }

  std::string db() const { return _dir.file("runs.db"); }
  std::string out() const { return _dir.file("demo" + std::to_string(_launches) + ".out"); }

  TempDir _dir;
  std::unique_ptr<Process> _demo;
  std::string _url;
  int _launches = 0;
  bool _credential = false;
};

TEST_F(CatalogDemo, RunsNumberedAndRecordedAcrossARestart) {
  launch(true);
  oneRun();
  ASSERT_EQ(ctl({"set", "pipe", "record_bytes", "512"}), 0);
  oneRun();
  stopServer();
  launch(false);
  oneRun();
  stopServer();
  EXPECT_NE(slurp(out()).find("run 3: started"), std::string::npos) << slurp(out());

  const auto runs = query(
      "SELECT run, experiment, program, run_manager, end_reason, triggered, written, bytes,"
      " ended_at > started_at, coalesce(end_user, '-') FROM runs ORDER BY run");
  ASSERT_EQ(runs.size(), 3u);
  for (unsigned i = 0; i < 3; ++i) {
    const auto& r = runs[i];
    ASSERT_EQ(r.size(), 10u) << "run " << i + 1;
    EXPECT_EQ(r[0], std::to_string(i + 1));
    EXPECT_EQ(r[1], "e2e");
    EXPECT_EQ(r[2], "quarn_daq_serve");
    EXPECT_EQ(r[3], "daq");
    // A stop from the console is the operator's, with the credential's
    // user where there is one (the first launch).
    EXPECT_EQ(r[4], "operator");
    EXPECT_EQ(r[9], i < 2 ? kUser : "-") << "run " << i + 1;
    EXPECT_GT(std::stoll(r[5]), 500);
    EXPECT_EQ(r[5], r[6]);
    EXPECT_EQ(r[8], "1");

    // Its files: each on disk as big as recorded, their events the run's.
    const auto files =
        query("SELECT name, bytes, events, cut FROM run_files WHERE run = " + std::to_string(i + 1) + " ORDER BY name");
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

// The console's catalogue commands against the demo: runs newest first
// with how each ended, one run with its files and parameters, and comments
// (to a named run, and to the last one) that the database then holds with
// the operator's user.
TEST_F(CatalogDemo, ConsoleListsRunsShowsOneAndComments) {
  launch(true);
  oneRun();
  // The second ends by itself at its maximum.
  ASSERT_EQ(ctl({"max-events", "daq", "300"}), 0);
  ASSERT_EQ(ctl({"start", "daq"}), 0);
  ASSERT_TRUE(eventually(
      [&] {
        return query("SELECT end_reason FROM runs WHERE run = 2").size() == 1 &&
               query("SELECT end_reason FROM runs WHERE run = 2")[0] == std::vector<std::string>{"max-events"};
      },
      std::chrono::seconds(120)))
      << slurp(out());

  std::string text;
  ASSERT_EQ(ctl({"--json", "runs"}, &text), 0) << text;
  json j = json::parse(text, nullptr, false);
  ASSERT_TRUE(j.is_object()) << text;
  // quarnctl's document of one program: its runs where the program's are.
  const json& list = j.contains("runs") ? j["runs"] : j["programs"][0]["runs"];
  ASSERT_EQ(list.size(), 2u) << text;
  EXPECT_EQ(list[0]["run"], 2);
  EXPECT_EQ(list[0]["endReason"], "max-events");
  EXPECT_EQ(list[0]["written"], 300);
  EXPECT_EQ(list[1]["run"], 1);
  EXPECT_EQ(list[1]["endReason"], "operator");
  EXPECT_EQ(list[1]["endUser"], kUser);
  ASSERT_EQ(ctl({"runs", "--last", "1"}, &text), 0) << text;
  EXPECT_NE(text.find("max-events"), std::string::npos) << text;
  EXPECT_EQ(text.find("operator (" + std::string(kUser) + ")"), std::string::npos) << "one run asked for:\n" << text;
  ASSERT_EQ(ctl({"runs"}, &text), 0) << text;
  EXPECT_LT(text.find("max-events"), text.find("operator (" + std::string(kUser) + ")")) << "newest first:\n" << text;

  ASSERT_EQ(ctl({"run", "1"}, &text), 0) << text;
  EXPECT_NE(text.find("run 1 of e2e"), std::string::npos) << text;
  EXPECT_NE(text.find("end operator (" + std::string(kUser) + ")"), std::string::npos) << text;
  EXPECT_NE(text.find("parameter pipe record_bytes = 256"), std::string::npos) << text;
  const auto files = query("SELECT name, bytes FROM run_files WHERE run = 1");
  ASSERT_FALSE(files.empty());
  for (const auto& f : files)
    EXPECT_NE(text.find("file " + f.at(0) + " " + f.at(1) + " bytes"), std::string::npos) << text;
  EXPECT_NE(ctl({"run", "99"}, &text), 0) << text;

  ASSERT_EQ(ctl({"comment", "--run", "1", "beam", "off"}, &text), 0) << text;
  EXPECT_NE(text.find("comment added to run 1"), std::string::npos) << text;
  ASSERT_EQ(ctl({"comment", "magnet at 1.5 T"}, &text), 0) << text;
  EXPECT_NE(text.find("comment added to run 2"), std::string::npos) << text;
  const std::vector<std::vector<std::string>> want = {{"1", kUser, "beam off"}, {"2", kUser, "magnet at 1.5 T"}};
  EXPECT_TRUE(eventually([&] { return query("SELECT run, user, text FROM run_comments ORDER BY run") == want; },
                         std::chrono::seconds(60)))
      << text;
  ASSERT_EQ(ctl({"run", "1"}, &text), 0) << text;
  EXPECT_NE(text.find(std::string(kUser) + ": beam off"), std::string::npos) << text;
  stopServer();
}

}  // namespace
