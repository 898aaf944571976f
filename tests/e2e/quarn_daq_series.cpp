// The demo's series on disk, as a user meets them: its checker (-c) on a
// series whose files were cut or damaged afterwards, which must tell a
// series cut by a kill (only its last file ends short: "cut, N events
// readable", status 3) from a damaged one (status 1, the file named); and a
// second run into a directory that holds a series, which must not touch it
// unless --overwrite says so.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DemoSupport.h"
#include "TestSupport.h"

using quarn_test::TempDir;
namespace fs = std::filesystem;

namespace {

const char* const kDemo = QUARN_DAQ_PATH;
const int kEvents = 20000;

std::string series(const TempDir& dir, int i) {
  char name[32];
  std::snprintf(name, sizeof name, "run_%03d.dat", i);
  return (dir.path() / "data" / name).string();
}

int countFiles(const TempDir& dir) {
  int files = 0;
  while (fs::exists(series(dir, files))) ++files;
  return files;
}

// A whole series of kEvents records in 64 kB files.
void writeSeries(const TempDir& dir) {
  const demo_test::Check c =
      demo_test::check(kDemo, {"-n", std::to_string(kEvents), "-m", "64", "-o", dir.file("data")}, dir);
  ASSERT_EQ(c.exit, 0) << c.out;
  ASSERT_GE(countFiles(dir), 3) << c.out;
}

// The events the files before the series' last one hold, as the demo's own
// reader counts them with the last file set aside; -1 when it cannot.
long long eventsBeforeLast(const TempDir& dir, int files) {
  const std::string last = series(dir, files - 1), aside = dir.file("aside.dat");
  fs::rename(last, aside);
  const demo_test::Check c = demo_test::check(kDemo, {"-c", "-o", dir.file("data")}, dir);
  fs::rename(aside, last);
  return c.exit == 0 ? demo_test::numberAfter(c.out, "verified ") : -1;
}

void truncateTo(const std::string& file, uintmax_t size) { fs::resize_file(file, size); }

// Sixteen bytes in the middle of the file turned over: more than a gzip
// member's header holds, whose time stamp and system bytes no reader checks,
// so the damage always reaches what a reader does check.
void flipByte(const std::string& file) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  const auto at = static_cast<std::streamoff>(fs::file_size(file) / 2);
  char bytes[16] = {};
  f.seekg(at);
  f.read(bytes, sizeof bytes);
  const std::streamsize got = f.gcount();
  f.clear();
  for (std::streamsize i = 0; i < got; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
  f.seekp(at);
  f.write(bytes, got);
}

struct Damage {
  const char* name;
  bool last;  // the last file, else the second
  void (*apply)(const std::string& file);
  int exit;  // the checker's status
};

const Damage kDamages[] = {
    {"LastFileCutInHalf", true, [](const std::string& f) { truncateTo(f, fs::file_size(f) / 2); }, demo_test::kExitCut},
    {"LastFileEmpty", true, [](const std::string& f) { truncateTo(f, 0); }, demo_test::kExitCut},
    {"LastFileCutInItsHeader", true, [](const std::string& f) { truncateTo(f, 12); }, demo_test::kExitCut},
    {"LastFileFlipped", true, flipByte, 1},
    {"MiddleFileCutInHalf", false, [](const std::string& f) { truncateTo(f, fs::file_size(f) / 2); }, 1},
    {"MiddleFileFlipped", false, flipByte, 1},
};

class DemoChecker : public ::testing::TestWithParam<Damage> {};

INSTANTIATE_TEST_SUITE_P(Series, DemoChecker, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& i) { return std::string(i.param.name); });

}  // namespace

TEST_P(DemoChecker, TellsACutSeriesFromADamagedOne) {
  TempDir dir;
  writeSeries(dir);
  if (HasFatalFailure()) return;
  const int files = countFiles(dir);
  const std::string victim = series(dir, GetParam().last ? files - 1 : 1);
  // A rotation may fall after the run's last event, leaving a last file of
  // no records: what a cut may take is what the last file holds.
  const long long before = eventsBeforeLast(dir, files);
  ASSERT_GT(before, 0);
  GetParam().apply(victim);

  const demo_test::Check c = demo_test::check(kDemo, {"-c", "-o", dir.file("data")}, dir);
  EXPECT_EQ(c.exit, GetParam().exit) << c.out;
  EXPECT_NE(c.out.find(victim), std::string::npos) << "the file is not named:\n" << c.out;
  if (GetParam().exit == demo_test::kExitCut) {
    // Every event of the whole files is read, and those of the cut one up
    // to the cut, never more than were written.
    const long long readable = demo_test::numberAfter(c.out, "cut, ");
    EXPECT_GE(readable, before) << c.out;
    EXPECT_LE(readable, kEvents) << c.out;
  }
}

// A second run meets the series of the first: refused, naming the file,
// with every file as it was; --overwrite replaces the series as a whole.
TEST(DemoSeries, IsNeverOverwrittenUnlessAsked) {
  TempDir dir;
  writeSeries(dir);
  if (HasFatalFailure()) return;
  const int files = countFiles(dir);
  std::vector<uintmax_t> sizes;
  for (int i = 0; i < files; ++i) sizes.push_back(fs::file_size(series(dir, i)));

  demo_test::Check c = demo_test::check(kDemo, {"-n", "1000", "-o", dir.file("data")}, dir);
  EXPECT_EQ(c.exit, 1) << c.out;
  EXPECT_NE(c.out.find(series(dir, 0) + " exists"), std::string::npos) << c.out;
  ASSERT_EQ(countFiles(dir), files);
  for (int i = 0; i < files; ++i) EXPECT_EQ(fs::file_size(series(dir, i)), sizes[static_cast<size_t>(i)]) << i;
  c = demo_test::check(kDemo, {"-c", "-o", dir.file("data")}, dir);
  EXPECT_EQ(c.exit, 0) << c.out;
  EXPECT_NE(c.out.find("verified " + std::to_string(kEvents) + " events"), std::string::npos) << c.out;

  // Replaced: one file of 1000 events, no file of the old series left over.
  c = demo_test::check(kDemo, {"-n", "1000", "--overwrite", "-o", dir.file("data")}, dir);
  EXPECT_EQ(c.exit, 0) << c.out;
  EXPECT_EQ(countFiles(dir), 1);
  EXPECT_FALSE(fs::exists(series(dir, files - 1)));
  c = demo_test::check(kDemo, {"-c", "-o", dir.file("data")}, dir);
  EXPECT_EQ(c.exit, 0) << c.out;
  EXPECT_NE(c.out.find("verified 1000 events in 1 files"), std::string::npos) << c.out;
}
