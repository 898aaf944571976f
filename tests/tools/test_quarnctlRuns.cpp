// The console's run catalogue commands (runs, run, comment) and the run
// number in its status, as a separate process against a real service in
// this process whose run records are held in memory.
#include <quarn/RunManager.h>
#include <quarn/soap/quarnService.h>

#include "../soap/FakeRunRecords.h"
#include "TestSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Each test turns a list of arguments into one console process and judges it by its exit status
// and the text of its two output streams. The fixture has the service listening before the test
// body starts, as() puts the service's address and a credential in front of the command, and run()
// spawns the program, waits for it to end and returns an Outcome. The service and the test share
// the same run records, so a comment sent through the console can be checked directly in them.
extern char** environ;

using nlohmann::json;

namespace {

struct Outcome {
  // Stays -1 when the spawn fails or a signal ends the program, so it matches none of the expected
  // statuses 0, 2, 5 and 6.
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& f) {
  std::ifstream in(f);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// quarnctl with args, its output in files; its exit status.
Outcome run(std::vector<std::string> args) {
  quarn_test::TempDir dir;
  args.insert(args.begin(), QUARNCTL_PATH);
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must not change until the spawn.
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const std::string out = dir.file("out"), err = dir.file("err");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Files, not pipes: a program with much to say cannot block on a full pipe while this process
  // sits in waitpid.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Outcome o;
  pid_t pid = -1;
  // The console reads these itself; the test says what it means.
  std::vector<std::string> env;
  // QUARN_X=1 would be left out, QUARNX=1 kept.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "QUARN_", 6) != 0) env.push_back(*e);
  std::vector<char*> envp;
  // Only once env is complete, since a growing vector moves its strings.
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // There is no child to wait for.
  if (rc != 0) return o;
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = read_file(out);
  o.err = read_file(err);
  return o;
}

class RunsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    rm = new quarn_test::Counting(Quarn::DAQid("daq"));
    rm->set_run_number(3);
    service.set_operator("shift", "s");
    service.set_observer("watch", "w");
    service.set_run_records(&records);
    ASSERT_TRUE(service.start()) << service.last_error();
  }
  // GoogleTest calls this even when SetUp failed. The service stops before the run manager goes.
  void TearDown() override {
    service.stop();
    delete rm;
  }
  // The console's options for the program with a credential.
  std::vector<std::string> as(const std::string& user, const std::string& password, std::vector<std::string> rest) {
    // The port is that of the started service, so as() is for test bodies only.
    std::vector<std::string> a = {"--url", "127.0.0.1:" + std::to_string(service.port())};
    // An empty user leaves out both options, which makes the case of a missing credential.
    if (!user.empty()) a.insert(a.end(), {"--user", user, "--password", password});
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
  }

  // Declared before the service, which is given its address, and so destroyed after it.
  quarn_test::FakeRunRecords records{3, "daq"};
  quarnService service;
  quarn_test::Counting* rm = nullptr;
};

TEST_F(RunsCommands, RunsRunAndComments) {
  Outcome o = run(as("watch", "w", {"runs", "--last", "2"}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("experiment exp\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("3   2027-01-04T11:03:00.000000Z -"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(" max-events "), std::string::npos) << o.out;
  // Of runs 1 to 3 the last two are 3 and 2; the newline ties the search to the start of a line.
  EXPECT_EQ(o.out.find("\n1 "), std::string::npos) << o.out;

  o = run(as("watch", "w", {"--json", "runs"}));
  ASSERT_EQ(o.status, 0) << o.err;
  json j = json::parse(o.out);
  EXPECT_EQ(j["experiment"], "exp");
  EXPECT_EQ(j["runs"].size(), 3u);

  o = run(as("watch", "w", {"run", "1"}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("end operator (shift)"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("parameter pipe gains = [1.5,2]\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("file run1.dat 6400 bytes 100 events\n"), std::string::npos) << o.out;

  // Two separate words, stored below as the one text "beam off".
  o = run(as("shift", "s", {"comment", "--run", "1", "beam", "off"}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "comment added to run 1\n");
  // Without --run the comment goes to run 3, the number set in SetUp.
  o = run(as("shift", "s", {"comment", "shift change"}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "comment added to run 3\n");
  Quarn::RunRecord rec;
  std::string why;
  ASSERT_TRUE(records.run(1, rec, why));
  // Exactly one: the second comment must not have landed in run 1.
  ASSERT_EQ(rec.comments.size(), 1u);
  EXPECT_EQ(rec.comments[0].text, "beam off");
  EXPECT_EQ(rec.comments[0].user, "shift");
  EXPECT_NE(run(as("watch", "w", {"run", "1"})).out.find("comment 2027-01-04T12:00:00.000000Z shift: beam off\n"),
            std::string::npos);

  // The run number beside each run manager's status.
  o = run(as("watch", "w", {"status"}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("  run 3\n"), std::string::npos) << o.out;
}

TEST_F(RunsCommands, RefusalsAndTheirExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    // 6 for a refused credential, 5 for a run that does not exist, 2 for wrong usage.
    int status;
    const char* err;  // a part of standard error
  } cases[] = {
      {as("", "", {"runs"}), 6, "wrong or missing credential"},
      {as("watch", "w", {"comment", "x"}), 6, "observer credential may not send commands"},
      {as("watch", "w", {"run", "99"}), 5, "no run 99 in experiment exp"},
      {as("shift", "s", {"comment", "--run", "42", "x"}), 5, "no run 42"},
      {as("watch", "w", {"run", "x"}), 2, "run: N must be a run number"},
      {as("watch", "w", {"runs", "--last", "0"}), 2, "--last takes a number of runs"},
      {as("shift", "s", {"comment"}), 2, "usage"},
  };
  for (const Case& c : cases) {
    Outcome o = run(c.args);
    // The last argument labels the case; three cases end in "x", and standard error tells those
    // apart.
    EXPECT_EQ(o.status, c.status) << c.args.back() << ": " << o.err;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << c.args.back() << ": " << o.err;
  }
}

}  // namespace
