// The progress line: its text segment by segment, the terminal width, the
// stopwatch, the memory reading and the refreshing thread.
#include <quarn/Progress.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "TestSupport.h"

using Quarn::Progress;

namespace {

// Sets COLUMNS for the length of a test and puts back what was there.
class Columns {
 public:
  Columns() {
    // The text is copied into a string because a later setenv or unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* c = getenv("COLUMNS")) _saved = c;
  }
  ~Columns() {
    if (_saved)
      setenv("COLUMNS", _saved->c_str(), 1);
    else
      unsetenv("COLUMNS");
  }
  // A null text removes the variable, so a test can ask for the unset state as well as for a set
  // but empty one.
  void set(const char* text) {
    if (text)
      setenv("COLUMNS", text, 1);
    else
      unsetenv("COLUMNS");
  }

 private:
  // Empty means that COLUMNS did not exist; the destructor must then unset it, since setting it to
  // "" would leave a different environment behind.
  std::optional<std::string> _saved;
};

// Builds the expected bar: marks signs padded with blanks to width, inside brackets with a space
// on either side. bar(16, 64) has 16 signs and 48 blanks. marks must lie between 0 and width,
// because a negative count would turn into a huge string length.
std::string bar(int marks, int width) {
  return " [" + std::string(marks, '#') + std::string(width - marks, ' ') + "] ";
}

// A time exactly on a unit boundary keeps the smaller unit: 1 s prints as 1000.00 ms and 86400 s
// as 24.00 h, while 2 s and three days have moved on to the larger one.
TEST(ProgressTest, PrintTimeAppliesTheUnitRule) {
  const struct {
    double t;
    const char* text;
  } cases[] = {
      {0, "0.00 ns"},        {5e-7, "500.00 ns"}, {0.000001, "1000.00 ns"}, {0.0005, "500.00 us"},
      {0.001, "1000.00 us"}, {0.5, "500.00 ms"},  {1, "1000.00 ms"},        {2, "2.00 s"},
      {90, "1.50 m"},        {3600.5, "1.00 h"},  {86400, "24.00 h"},       {86400 * 3, "3.00 d"},
  };
  for (const auto& c : cases) EXPECT_EQ(Progress::print_time(c.t), c.text) << c.t;
}

TEST(ProgressTest, RangeIsOrderedAndCopiesShowNothing) {
  // The ends are passed in reverse, and the constructor has to sort them into 0 and 10.
  Progress p(10, 0, Progress::show_status);
  EXPECT_EQ(p.Vmin(), 0);
  EXPECT_EQ(p.Vmax(), 10);
  EXPECT_EQ(p.Value(), 0);
  p.update(4);
  // update sets the value and increment adds to it, so 4 and then 1 give 5, which is half of the
  // range.
  p.increment(1);
  EXPECT_EQ(p.Value(), 5);
  EXPECT_DOUBLE_EQ(p.Percent(), 0.5);

  // A copy takes over the range but starts again at value 0, and it prints nothing although the
  // original has show_status set.
  Progress copy(p);
  EXPECT_EQ(copy.Vmin(), 0);
  EXPECT_EQ(copy.Vmax(), 10);
  EXPECT_EQ(copy.Value(), 0);
  quarn_test::CaptureFd out;
  copy.show();
  Progress silent(0, 1, Progress::show_nothing);
  silent.show();
  EXPECT_EQ(out.release(), "");
}

struct LineCase {
  const char* name;
  const char* columns;  // null: unset
  unsigned int options;
  double lo, hi, value;
  std::string expected;
};

class ProgressLine : public ::testing::TestWithParam<LineCase> {
 protected:
  // As a fixture member it is built and destroyed with each case, so no case sees the COLUMNS
  // value of the one before.
  Columns columns;
};

// The timer never runs here, so every time shown is 0 and the lines are
// exact.
TEST_P(ProgressLine, Text) {
  const LineCase& c = GetParam();
  columns.set(c.columns);
  // The options are kept unsigned so that flags can be joined with |, and are cast because the
  // constructor is given an int here.
  Progress p(c.lo, c.hi, static_cast<int>(c.options));
  p.update(c.value);
  EXPECT_EQ(p.str(), c.expected);
}

const unsigned int kStatus = Progress::show_status;

// The bar is 16 columns narrower than the terminal when only the status is shown: COLUMNS=100
// gives 84, and an unset or unreadable value gives 64, as 80 would. Time and Left take 14
// characters each, which leaves 64 - 28 = 36, and a quarter of that is 9 marks. Outside the range
// the marks stop at 0 or at the full width, while the percentage is printed as it is. An empty
// range counts as 100 %.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressLine,
    ::testing::Values(
        LineCase{"Unset", nullptr, kStatus, 0, 100, 50, "\r" + bar(32, 64) + " 50.0 % "},
        LineCase{"Wider", "100", kStatus, 0, 100, 50, "\r" + bar(42, 84) + " 50.0 % "},
        LineCase{"NotANumber", "wide", kStatus, 0, 100, 50, "\r" + bar(32, 64) + " 50.0 % "},
        LineCase{"Empty", "", kStatus, 0, 100, 50, "\r" + bar(32, 64) + " 50.0 % "},
        LineCase{"TooNarrow", "10", kStatus, 0, 100, 50, "\r [] " + std::string(" 50.0 % ")},
        LineCase{"LeadingNumber", "100cols", kStatus, 0, 100, 50, "\r" + bar(42, 84) + " 50.0 % "},
        LineCase{"Negative", "-5", kStatus, 0, 100, 50, "\r [] " + std::string(" 50.0 % ")},
        LineCase{"HugeNegative", "-99999999999999999999999", kStatus, 0, 100, 50, "\r [] " + std::string(" 50.0 % ")},
        LineCase{"BelowRange", nullptr, kStatus, 0, 100, -10, "\r" + bar(0, 64) + "-10.0 % "},
        LineCase{"AboveRange", nullptr, kStatus, 0, 100, 150, "\r" + bar(64, 64) + "150.0 % "},
        LineCase{"NarrowAndBelowRange", "10", kStatus, 0, 100, -50, "\r [] -50.0 % "},
        LineCase{"EmptyRange", nullptr, kStatus, 5, 5, 5, "\r" + bar(64, 64) + "100.0 % "},
        LineCase{"Value", nullptr, kStatus | Progress::show_value, 0, 20, 5, "\r" + bar(16, 64) + "     5.0"},
        LineCase{"LeftAtStart", nullptr, Progress::show_left, 0, 100, 0, "\rLeft:   0.0ns "},
        // The bar is what the segments before it leave of the width.
        LineCase{"AfterTimeAndLeft", nullptr, kStatus | Progress::show_time | Progress::show_left, 0, 100, 25,
                 "\rTime: 0.00 ns Left:   0.0ns " + bar(9, 36) + " 25.0 % "},
        LineCase{"Average", nullptr, Progress::show_average, 0, 100, 25, "\r 0.00 ns/upd "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProgressTest, HugeColumnsAreCapped) {
  Columns columns;
  columns.set("99999999999999");
  Progress p(0, 100, Progress::show_status);
  // The bound is on the whole line, so an absurd COLUMNS value must not turn into an equally long
  // string.
  EXPECT_LE(p.str().size(), 4096u);
}

TEST(ProgressTest, StopwatchFreezesWhenStoppedAndResetsToZero) {
  Progress p(0, 100, Progress::show_time);
  EXPECT_EQ(p.time(), 0);
  p.timer_start();
  ASSERT_TRUE(quarn_test::eventually([&] { return p.time() > 0.01; }));
  p.timer_stop();
  const double frozen = p.time();
  EXPECT_GT(frozen, 0.01);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Exact equality is right here: a stopped stopwatch returns the same stored reading however much
  // time passes.
  EXPECT_EQ(p.time(), frozen);
  EXPECT_EQ(p.str(), "\rTime: " + Progress::print_time(frozen) + " ");
  p.timer_reset();
  EXPECT_EQ(p.time(), 0);

  p.timer_start();
  // Waiting until the reading is past 0.05 s makes the check after the reset meaningful, since
  // without a reset the time could not be below that again.
  ASSERT_TRUE(quarn_test::eventually([&] { return p.time() > 0.05; }));
  p.timer_reset();  // a running timer starts again from now
  EXPECT_LT(p.time(), 0.05);
}

TEST(ProgressTest, LeftAndAverageScaleTheElapsedTime) {
  Progress p(0, 100, Progress::show_average | Progress::show_left);
  p.timer_start();
  // 0.4 s fixes both units: at that point the average is 0.4 / 25 = 16 ms and the time left is 3 *
  // 0.4 = 1.2 s. A shorter wait could bring the time left under one second and change its unit.
  ASSERT_TRUE(quarn_test::eventually([&] { return p.time() > 0.4; }));
  p.timer_stop();
  const double elapsed = p.time();
  p.update(25);
  // A quarter done: each unit took elapsed/25 (milliseconds here), and three
  // times the elapsed time is left (seconds here).
  const std::string line = p.str();
  double average = 0, left = 0;
  char unitA[8] = "", unitL[8] = "";
  int end = 0;
  // %n is not counted in the result, so 4 means that both numbers and both units were read. end is
  // set only if the text up to that point matched, and comparing it with the line length shows
  // that nothing follows.
  ASSERT_EQ(std::sscanf(line.c_str(), "\r%lf %7[a-z]/upd Left: %lf%7[a-z] %n", &average, unitA, &left, unitL, &end), 4)
      << line;
  EXPECT_EQ(static_cast<size_t>(end), line.size()) << line;
  EXPECT_STREQ(unitA, "ms");
  EXPECT_NEAR(average, elapsed / 25 * 1000, 0.01);
  EXPECT_STREQ(unitL, "s");
  // The time left is printed with one decimal and the average with two, hence the tolerances 0.1
  // and 0.01.
  EXPECT_NEAR(left, 3 * elapsed, 0.1);
}

// VmSize in /proc/self/status, in kilobytes; unset when it is not there.
std::optional<double> statusSize() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmSize:") {
      double kb = 0;
      in >> kb;
      return kb;
    }
  }
  return std::nullopt;
}

TEST(ProgressTest, MemoryIsTheProcessSizeInKilobytes) {
  Progress p(0, 1, Progress::show_memory);
  // The size can change between the readings; retry until it held still.
  bool compared = false;
  for (int tries = 0; tries < 100 && !compared; ++tries) {
    const std::optional<double> before = statusSize();
    const double got = p.mem();
    const std::optional<double> after = statusSize();
    // Equal readings on both sides suggest that the size held still while mem() ran; otherwise the
    // comparison would prove nothing and the round is repeated.
    if (before != after) continue;
    EXPECT_EQ(got, before);
    compared = true;
  }
  EXPECT_TRUE(compared);
  const std::string line = p.str();
  double mb = -1;
  int end = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "\rMem.: %lf Mb %n", &mb, &end), 1) << line;
  EXPECT_EQ(static_cast<size_t>(end), line.size()) << line;
  const double kb = statusSize().value_or(0);
  // The allowance is 0.1 for the printed rounding plus 1 % for growth between the two readings:
  // 102400 kB is 100 Mb, give or take 1.1.
  EXPECT_NEAR(mb, kb / 1024, 0.1 + kb / 1024 / 100);
}

TEST(ProgressTest, RefreshesOncePerPeriodUntilStopped) {
  Columns columns;
  columns.set(nullptr);
  Progress p(0, 100, Progress::show_status);
  p.set_update(200000);
  p.update(50);
  quarn_test::CaptureFd out;
  const auto began = std::chrono::steady_clock::now();
  p.start();
  p.start();  // a second start keeps the one display thread
  const bool refreshed = quarn_test::eventually([&] {
    const std::string text = out.text();
    return std::count(text.begin(), text.end(), '\r') >= 5;
  });
  // The thread is stopped before the output is collected, so the count below covers the whole
  // output and elapsed spans all refreshes.
  p.stop();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const std::string text = out.release();
  EXPECT_TRUE(refreshed);

  // Each refresh comes a full period after the one before.
  const auto refreshes = std::count(text.begin(), text.end(), '\r');
  // The period of 200000 is in microseconds, that is 0.2 s. The first refresh comes at once, hence
  // the + 1: five refreshes need at least 0.8 s.
  EXPECT_LE(refreshes, elapsed / 0.2 + 1);
  const std::string line = "\r" + bar(32, 64) + " 50.0 % ";
  std::string expected;
  for (long i = 0; i < refreshes; ++i) expected += line;
  // Stopping ends the line with a single newline; the refreshes themselves only return to the
  // start of the line.
  EXPECT_EQ(text, expected + "\n");
}

}  // namespace
