// The demo stopped by a signal, from outside, as an operator would: started
// as a process writing into a scratch directory, signalled mid-run, then
// every file is checked with gzip -t and with the demo's own reader (-c),
// which wants whole events 0, 1, ... and a trailer that counts them.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

extern char** environ;

using quarn_test::eventually;
using quarn_test::TempDir;
namespace fs = std::filesystem;

namespace {

const char* const kDemo = QUARN_DAQ_PATH;

// The demo's process, its output in a file of the scratch directory.
class Demo : public quarn_test::ChildProcess {
 public:
  Demo(const TempDir& dir, std::vector<std::string> args)
      : ChildProcess(withDemo(std::move(args)), dir.file("demo.log")), _log(dir.file("demo.log")) {}

  std::string output() const {
    std::ifstream in(_log);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  static std::vector<std::string> withDemo(std::vector<std::string> args) {
    args.insert(args.begin(), kDemo);
    return args;
  }
  std::string _log;
};

// A run far too long to end by itself while the test looks, in small files.
std::vector<std::string> longRun(const TempDir& dir) { return {"-n", "400000000", "-m", "64", "-o", dir.file("data")}; }

std::string series(const TempDir& dir, int i) {
  char name[32];
  std::snprintf(name, sizeof name, "run_%03d.dat", i);
  return (dir.path() / "data" / name).string();
}

// Mid-run: a few files are finished and the run goes on.
bool midRun(const TempDir& dir) {
  return eventually([&] { return fs::exists(series(dir, 3)); }, std::chrono::seconds(120));
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

using quarn_test::SignalCase;

class DemoStopped : public ::testing::TestWithParam<SignalCase> {};

INSTANTIATE_TEST_SUITE_P(Signals, DemoStopped, ::testing::ValuesIn(quarn_test::stopSignals),
                         quarn_test::caseName<::testing::TestParamInfo<SignalCase>>);

}  // namespace

TEST_P(DemoStopped, EveryFileIsCompleteAndHoldsWholeEvents) {
  TempDir dir;
  Demo demo(dir, longRun(dir));
  ASSERT_GT(demo.pid(), 0) << "cannot start " << kDemo;
  ASSERT_TRUE(midRun(dir)) << "no fourth file within 120 s\n" << demo.output();
  ASSERT_EQ(::kill(demo.pid(), GetParam().sig), 0);
  int status = 0;
  ASSERT_TRUE(demo.wait(status)) << "the demo did not end within 120 s of the signal";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << demo.output();
  EXPECT_EQ(WEXITSTATUS(status), 128 + GetParam().sig) << demo.output();

  int files = 0;
  for (; fs::exists(series(dir, files)); ++files)
    EXPECT_EQ(sh("gzip -t '" + series(dir, files) + "'"), 0) << series(dir, files);
  EXPECT_GE(files, 4);
  EXPECT_EQ(sh(std::string(kDemo) + " -c -o '" + dir.file("data") + "' > /dev/null"), 0)
      << "the demo's reader finds the files damaged";
}

// Two signals at once, while the demo is held still: the second ends it
// at once, by that signal, and the files finished before stay intact.
TEST(DemoSecondSignal, EndsItAtOnce) {
  TempDir dir;
  Demo demo(dir, longRun(dir));
  ASSERT_GT(demo.pid(), 0) << "cannot start " << kDemo;
  ASSERT_TRUE(midRun(dir)) << "no fourth file within 120 s\n" << demo.output();
  ASSERT_EQ(::kill(demo.pid(), SIGSTOP), 0);
  // Held still before both signals are sent, so neither is handled alone.
  ASSERT_TRUE(eventually([&] {
    int status = 0;
    return ::waitpid(demo.pid(), &status, WUNTRACED | WNOHANG) == demo.pid() && WIFSTOPPED(status);
  }));
  ASSERT_EQ(::kill(demo.pid(), SIGINT), 0);
  ASSERT_EQ(::kill(demo.pid(), SIGTERM), 0);
  ASSERT_EQ(::kill(demo.pid(), SIGCONT), 0);
  int status = 0;
  ASSERT_TRUE(demo.wait(status)) << "the demo did not end within 120 s of the signals";
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status) << "\n" << demo.output();
  EXPECT_TRUE(WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGTERM) << WTERMSIG(status);

  // Its last file may be cut; the ones before are finished.
  int files = 0;
  while (fs::exists(series(dir, files))) ++files;
  ASSERT_GE(files, 4);
  for (int i = 0; i + 1 < files; ++i) EXPECT_EQ(sh("gzip -t '" + series(dir, i) + "'"), 0) << series(dir, i);
}
