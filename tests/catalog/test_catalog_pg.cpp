// The run catalogue on a real PostgreSQL server (the fixture's; skipped
// where none is installed): four processes numbering at once, a run whose
// process was killed found crashed at the next start, and a run through a
// stop and start of the server recorded in full, and a program started
// while the server is down refusing runs until it is back.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <quarn/catalog/Catalog.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "CatalogSupport.h"
#include "TestSupport.h"

using namespace Quarn;
using quarn_test::ChildProcess;
using quarn_test::eventually;
using quarn_test::TempDir;

namespace {

// Tests the catalogue against a live server by pairing child processes, whose output goes to files
// in a scratch directory, with catalogues opened in the test process itself. The fixture takes the
// server's URL from a state file, and a script halts and resumes the server for the outage tests.
// Each test has its own experiment name, because runs are numbered per experiment. The expected
// numbers therefore hold only if those experiments have no runs when the tests begin.
const char* const kChild = CATALOG_CHILD_PATH;
const char* const kScript = QUARN_PG_SCRIPT;
const char* const kState = QUARN_PG_STATE;

using quarn_test::slurp;

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state file holds two words, a directory and then the URL; an empty file, or "none" as
    // the first word, skips the test.
    std::istringstream state(slurp(kState));
    std::string dir;
    state >> dir >> url;
    if (dir.empty() || dir == "none") GTEST_SKIP() << "no PostgreSQL server: Debian's postgresql is not installed";
  }
  // A failed ASSERT_EQ returns from this helper only, so the calling test carries on.
  void server(const std::string& what) {
    const std::string cmd = std::string(kScript) + " " + what + " " + kState;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  std::unique_ptr<Catalog> open(const std::string& experiment) {
    CatalogOptions o;
    o.experiment = experiment;
    o.program = "catalog_child";  // the children's program: its next start
    o.spool_dir = dir.path().string();
    std::string error;
    // On failure the pointer is null and EXPECT_TRUE does not stop the test, so a caller that may
    // meet a failure has to check it.
    auto c = Catalog::open(url, o, error);
    EXPECT_TRUE(c) << error;
    return c;
  }
  std::string out(const std::string& name) { return (dir.path() / name).string(); }

  std::string url;
  TempDir dir;
};

TEST_F(PostgresTest, FourProcessesNumberAtOnce) {
  std::vector<std::unique_ptr<ChildProcess>> kids;
  // All four are started before any is waited for, so that their runs compete for numbers.
  for (int i = 0; i < 4; ++i)
    kids.emplace_back(new ChildProcess({kChild, "number", url, "numbering", "5"}, out("n" + std::to_string(i))));
  std::vector<unsigned> numbers;
  for (int i = 0; i < 4; ++i) {
    int status = -1;
    ASSERT_TRUE(kids[i]->wait(status, std::chrono::seconds(240)));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(out("n" + std::to_string(i)));
    std::istringstream lines(slurp(out("n" + std::to_string(i))));
    std::vector<unsigned> mine;
    // Only lines that begin with a digit are run numbers; other output of the child is passed
    // over.
    for (std::string l; std::getline(lines, l);)
      if (!l.empty() && std::isdigit(static_cast<unsigned char>(l[0]))) mine.push_back(std::stoul(l));
    ASSERT_EQ(mine.size(), 5u);
    // One child's numbers rise but may have gaps, such as 1, 4, 6, where the others took the ones
    // between.
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    numbers.insert(numbers.end(), mine.begin(), mine.end());
  }
  std::sort(numbers.begin(), numbers.end());
  // Four children with five runs each must give exactly 1 to 20, so a number given twice or left
  // out fails the comparison.
  std::vector<unsigned> want(20);
  for (unsigned i = 0; i < 20; ++i) want[i] = i + 1;
  EXPECT_EQ(numbers, want);
  auto cat = open("numbering");
  std::vector<RunRecord> runs;
  std::string error;
  ASSERT_TRUE(cat->runs(0, runs, error)) << error;
  EXPECT_EQ(runs.size(), 20u);
  for (const RunRecord& r : runs) EXPECT_EQ(r.end_reason, EndReason::max_events) << r.run;
}

TEST_F(PostgresTest, AKilledProgramsRunIsFoundCrashed) {
  ChildProcess kid({kChild, "hold", url, "crash", dir.path().string()}, out("hold"));
  // The child prints this after its flush succeeds, so the record can be looked up from here.
  ASSERT_TRUE(
      eventually([&] { return slurp(out("hold")).find("started 1") != std::string::npos; }, std::chrono::seconds(120)))
      << slurp(out("hold"));
  {
    auto look = open("crash");  // the child lives: its run stays open
    RunRecord r;
    std::string error;
    ASSERT_TRUE(look->run(1, r, error)) << error;
    EXPECT_EQ(r.end_reason, EndReason::none);
    EXPECT_EQ(r.parameters.size(), 5u);
  }
  ::kill(kid.pid(), SIGKILL);
  int status = 0;
  // The child must be gone before the next catalogue opens, since opening is what closes abandoned
  // runs.
  ASSERT_TRUE(kid.wait(status));
  auto next = open("crash");
  RunRecord r;
  std::string error;
  ASSERT_TRUE(next->run(1, r, error)) << error;
  EXPECT_EQ(r.end_reason, EndReason::crashed);
  EXPECT_FALSE(r.ended_at.empty());
  EXPECT_EQ(r.program, "catalog_child");
}

TEST_F(PostgresTest, ARunThroughAServerRestartIsRecordedInFull) {
  ChildProcess kid({kChild, "outage", url, "outage", dir.path().string()}, out("outage"));
  ASSERT_TRUE(eventually([&] { return slurp(out("outage")).find("started 1") != std::string::npos; },
                         std::chrono::seconds(120)))
      << slurp(out("outage"));
  // The halt comes before the stop file, so the run ends while the server is down.
  server("halt");
  std::ofstream(out("stop")).close();
  // Kept rather than asserted at once, so that the server is resumed even when the child never
  // spooled.
  const bool spooled =
      eventually([&] { return slurp(out("outage")).find("spooled") != std::string::npos; }, std::chrono::seconds(120));
  server("resume");
  ASSERT_TRUE(spooled) << slurp(out("outage"));
  int status = -1;
  ASSERT_TRUE(kid.wait(status, std::chrono::seconds(240)));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(out("outage"));

  auto cat = open("outage");
  RunRecord r;
  std::string error;
  ASSERT_TRUE(cat->run(1, r, error)) << error;
  EXPECT_EQ(r.end_reason, EndReason::operator_);
  EXPECT_EQ(r.end_user, "night-shift");
  EXPECT_FALSE(r.ended_at.empty());
  EXPECT_GT(r.triggered, 100u);
  EXPECT_EQ(r.written, r.triggered);
  // The module's blocks are 16 bytes, so 101 events make 1616.
  EXPECT_EQ(r.bytes, r.written * 16);
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].events, r.written);
  EXPECT_EQ(r.parameters.size(), 5u);
  std::vector<RunRecord> runs;
  ASSERT_TRUE(cat->runs(0, runs, error)) << error;
  EXPECT_EQ(runs.size(), 1u);  // recorded once
}

}  // namespace

namespace {

TEST_F(PostgresTest, StartedWhileTheServerIsDown) {
  server("halt");
  auto cat = open("late");
  // The server is resumed before leaving, or later tests would find it halted.
  if (!cat) {
    server("resume");
    return;
  }
  EXPECT_NE(cat->trouble().find("out of reach"), std::string::npos) << cat->trouble();
  catalog_test::Rig rig(dir.path().string());
  cat->follow(rig.rm.get());
  rig.runTo(5);
  EXPECT_EQ(rig.rm->get_status().n_trigger(), 0u) << "a run without a number started";
  server("resume");
  // The same catalogue object is used again, without reopening it.
  rig.runTo(5);
  EXPECT_EQ(rig.rm->get_status().n_trigger(), 5u);
  // The refused attempt used up no number.
  EXPECT_EQ(rig.rm->get_run_number(), 1u);
  ASSERT_TRUE(cat->flush());
  RunRecord r;
  std::string error;
  ASSERT_TRUE(cat->run(1, r, error)) << error;
  EXPECT_EQ(r.end_reason, EndReason::max_events);
  EXPECT_EQ(r.triggered, 5u);
}

}  // namespace
