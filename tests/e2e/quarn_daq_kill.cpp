// The demo killed with SIGKILL at random moments (seeded, and the seed and
// moments printed): nothing can be finished then, so the last file open is
// cut, but every event the demo had reported on disk (its progress line's
// "N on disk") must be readable, every file before the last was finished
// before the next one was begun and passes gzip -t, and the demo's reader
// (-c) reads the series to the cut, names the cut file and says "cut, N
// events readable" with its own exit status (or finds the series whole, when
// the kill fell between two files).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DemoSupport.h"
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

TEST(DemoKilled, EveryEventReportedOnDiskIsReadable) {
  const unsigned seed = 4711;
  std::mt19937 rng(seed);
  const int kKills = 5;
  for (int kill = 0; kill < kKills; ++kill) {
    // Killed once it has reported events on disk and file `after` has
    // begun, and a little later: at any point of a file, a rotation and a
    // flush included.
    const int after = std::uniform_int_distribution<int>(1, 4)(rng);
    const int delayMs = std::uniform_int_distribution<int>(0, 400)(rng);
    std::printf("seed %u, kill %d: after run_%03d.dat began and events were on disk, +%d ms\n", seed, kill, after,
                delayMs);
    std::fflush(stdout);
    TempDir dir;
    const std::string log = dir.file("demo.log");
    quarn_test::ChildProcess demo({kDemo, "-n", "400000000", "-m", "64", "-o", dir.file("data")}, log);
    ASSERT_GT(demo.pid(), 0) << "cannot start " << kDemo;
    ASSERT_TRUE(eventually([&] { return fs::exists(series(dir, after)) && demo_test::lastOnDisk(log) > 0; },
                           std::chrono::seconds(120)))
        << "kill " << kill << ": no run_" << after << " and no events on disk within 120 s\n"
        << demo_test::slurp(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    ASSERT_EQ(::kill(demo.pid(), SIGKILL), 0);
    int status = 0;
    ASSERT_TRUE(demo.wait(status)) << "the demo did not end within 120 s of SIGKILL";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "kill " << kill;
    // What it had said before it died.
    const long long reported = demo_test::lastOnDisk(log);

    int files = 0;
    while (fs::exists(series(dir, files))) ++files;
    ASSERT_GE(files, after + 1) << "kill " << kill;
    for (int i = 0; i + 1 < files; ++i)
      EXPECT_EQ(sh("gzip -t '" + series(dir, i) + "'"), 0) << "kill " << kill << ": " << series(dir, i);
    // Cut, unless the kill fell between one file's end and the next one's
    // beginning: then the series is whole.
    const demo_test::Check c = demo_test::check(kDemo, {"-c", "-o", dir.file("data")}, dir);
    long long readable = -1;
    if (c.exit == 0) {
      readable = demo_test::numberAfter(c.out, "verified ");
    } else {
      EXPECT_EQ(c.exit, demo_test::kExitCut) << "kill " << kill << ":\n" << c.out;
      EXPECT_NE(c.out.find(series(dir, files - 1)), std::string::npos) << "the cut file is not named:\n" << c.out;
      readable = demo_test::numberAfter(c.out, "cut, ");
    }
    EXPECT_GE(readable, reported) << "kill " << kill << ": events reported on disk are lost\n" << c.out;
  }
}
