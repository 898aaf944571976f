#include <quarn/StopSignal.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "TestSupport.h"

using Quarn::StopSignal;
using quarn_test::CaptureFd;
using quarn_test::eventually;

namespace {

// Records where and how often stop() ran.
class CountingStop : public StopSignal {
 public:
  void stop() override {
    ++calls;
    thread = std::this_thread::get_id();
  }
  std::atomic<int> calls{0};
  std::thread::id thread;
};

using quarn_test::SignalCase;

class EachSignal : public ::testing::TestWithParam<SignalCase> {};

INSTANTIATE_TEST_SUITE_P(Signals, EachSignal, ::testing::ValuesIn(quarn_test::stopSignals),
                         quarn_test::caseName<::testing::TestParamInfo<SignalCase>>);

// Fails the test, rather than hanging, when the child does not end.
int waitChild(pid_t pid) {
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the child did not end within 60 s";
  }
  return status;
}

}  // namespace

// The signal runs stop() once, in the watcher thread, and wakes wait(); the
// previous actions are back after remove().
TEST_P(EachSignal, RunsStopOnceOutsideTheHandler) {
  struct sigaction before;
  ASSERT_EQ(sigaction(GetParam().sig, nullptr, &before), 0);
  {
    CountingStop s;
    EXPECT_EQ(s.signal(), 0);
    EXPECT_FALSE(s.wait(1000));
    ASSERT_TRUE(s.install());
    EXPECT_TRUE(s.installed());
    ASSERT_EQ(::raise(GetParam().sig), 0);
    EXPECT_EQ(s.signal(), GetParam().sig);  // set in the handler itself
    ASSERT_TRUE(s.wait(20000000)) << "stop() did not run within 20 s";
    EXPECT_EQ(s.calls.load(), 1);
    EXPECT_NE(s.thread, std::this_thread::get_id());
    s.remove();
    EXPECT_FALSE(s.installed());
    EXPECT_EQ(s.signal(), GetParam().sig);
  }
  struct sigaction after;
  ASSERT_EQ(sigaction(GetParam().sig, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// By default the signal stops the manager's run: a looping run, which only
// StopRun ends, is over and WaitForEndOfRun returns.
TEST(StopSignal, DefaultStopEndsTheRun) {
  Quarn::DAQmanager& m = *Quarn::DAQmanager::theDAQmanager();
  StopSignal s;
  ASSERT_TRUE(s.install());
  m.StartRun(Quarn::DAQmanager::Loop);
  ASSERT_TRUE(m.isRunning());
  ASSERT_EQ(::raise(SIGTERM), 0);
  m.WaitForEndOfRun(20000000);
  EXPECT_FALSE(m.isRunning()) << "the run was not stopped within 20 s";
  EXPECT_TRUE(s.wait(20000000));
  s.remove();
  m.StopRun();
}

TEST(StopSignal, OneInstalledAtATime) {
  StopSignal a, b;
  ASSERT_TRUE(a.install());
  CaptureFd out;
  EXPECT_FALSE(b.install());
  EXPECT_FALSE(a.install());
  std::string text = out.release();
  EXPECT_NE(text.find("another StopSignal is installed"), std::string::npos) << text;
  EXPECT_NE(text.find("already installed"), std::string::npos) << text;
  a.remove();
  ASSERT_TRUE(b.install());
  EXPECT_EQ(b.signal(), 0);  // a fresh start
  b.remove();
}

namespace {

// A stop that never ends, as a program stuck while stopping.
class StuckStop : public StopSignal {
 public:
  void stop() override {
    entered = true;
    for (;;) ::pause();
  }
  std::atomic<bool> entered{false};
};

}  // namespace

// A second signal while stop() runs ends the process at once, by that
// signal, whichever of the two comes first.
TEST_P(EachSignal, SecondSignalWhileStoppingEndsTheProcess) {
  const int second = GetParam().sig == SIGINT ? SIGTERM : SIGINT;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    StuckStop s;
    if (!s.install()) _exit(10);
    ::raise(GetParam().sig);
    for (int i = 0; i < 60000 && !s.entered; ++i) ::usleep(1000);
    if (!s.entered) _exit(11);
    ::raise(second);
    for (int i = 0; i < 60000; ++i) ::usleep(1000);
    _exit(12);
  }
  const int status = waitChild(pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status)
                                   << " (10: install failed, 11: no stop, 12: not ended)";
  EXPECT_EQ(WTERMSIG(status), second);
}
