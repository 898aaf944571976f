// The demo killed with SIGKILL at random moments (seeded, and the seed and
// moments printed): nothing can be finished then, so the last file open may
// be cut, but every file before it was finished before the next one was
// begun and must pass gzip -t and the demo's own reader (-c), once the cut
// one is set aside.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

using quarn_test::eventually;
using quarn_test::TempDir;
namespace fs = std::filesystem;

namespace {

const char* const kDemo = QUARN_DAQ_PATH;

std::string series(const TempDir& dir, int i) {
  char name[32];
  std::snprintf(name, sizeof name, "run_%03d.dat", i);
  return (dir.path() / "data" / name).string();
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

TEST(DemoKilled, EveryFinishedFileIsIntact) {
  const unsigned seed = 4711;
  std::mt19937 rng(seed);
  const int kKills = 5;
  for (int kill = 0; kill < kKills; ++kill) {
    // Killed once file `after` has begun, and a little later: at any point
    // of a file, a rotation included.
    const int after = std::uniform_int_distribution<int>(1, 4)(rng);
    const int delayMs = std::uniform_int_distribution<int>(0, 150)(rng);
    std::printf("seed %u, kill %d: after run_%03d.dat began, +%d ms\n", seed, kill, after, delayMs);
    std::fflush(stdout);
    TempDir dir;
    quarn_test::ChildProcess demo({kDemo, "-n", "400000000", "-m", "64", "-o", dir.file("data")},
                                  dir.file("demo.log"));
    ASSERT_GT(demo.pid(), 0) << "cannot start " << kDemo;
    ASSERT_TRUE(eventually([&] { return fs::exists(series(dir, after)); }, std::chrono::seconds(120)))
        << "kill " << kill << ": no run_" << after << " within 120 s";
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    ASSERT_EQ(::kill(demo.pid(), SIGKILL), 0);
    int status = 0;
    ASSERT_TRUE(demo.wait(status)) << "the demo did not end within 120 s of SIGKILL";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "kill " << kill;

    int files = 0;
    while (fs::exists(series(dir, files))) ++files;
    ASSERT_GE(files, after + 1) << "kill " << kill;
    for (int i = 0; i + 1 < files; ++i)
      EXPECT_EQ(sh("gzip -t '" + series(dir, i) + "'"), 0) << "kill " << kill << ": " << series(dir, i);
    // The reader checks the series up to the first number missing.
    fs::rename(series(dir, files - 1), dir.file("cut.dat"));
    EXPECT_EQ(sh(std::string(kDemo) + " -c -o '" + dir.file("data") + "' > /dev/null"), 0)
        << "kill " << kill << ": the demo's reader finds the finished files damaged";
  }
}
