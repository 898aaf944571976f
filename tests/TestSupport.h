// Shared fixtures of the test programs: capture of what the code writes on
// standard output or standard error, scratch directories, polling with
// generous bounds (tests wait for conditions, never for exact durations),
// log lines with their time stamps masked, names for tables of cases,
// recording observers and the run-control fixture. The stand-in modules and
// run managers live in support/Doubles.h, which the benchmarks share.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <quarn/DAQmanager.h>
#include <quarn/Module.h>
#include <quarn/Monitor.h>
#include <quarn/ObserverModel.h>
#include <quarn/RunManager.h>

#include <gtest/gtest.h>

#include "../support/Doubles.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quarn_test {

// Redirects a file descriptor (1 or 2) into a temporary file for its
// lifetime; text() returns everything written so far. C and C++ streams are
// flushed at both ends so buffered text lands on the right side.
class CaptureFd {
 public:
  explicit CaptureFd(int fd = STDOUT_FILENO) : _fd(fd) {
    flushAll();
    char path[] = "/tmp/quarn-capture-XXXXXX";
    _file = ::mkstemp(path);
    if (_file < 0) throw std::runtime_error("mkstemp failed");
    ::unlink(path);
    _saved = ::dup(_fd);
    ::dup2(_file, _fd);
  }
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;
  ~CaptureFd() { release(); }

  // Everything written to the descriptor since the capture began.
  std::string text() {
    flushAll();
    std::string out;
    char buf[4096];
    off_t pos = 0;
    for (;;) {
      ssize_t n = ::pread(_file, buf, sizeof buf, pos);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      pos += n;
    }
    return out;
  }

  // Ends the capture early and returns what was captured.
  std::string release() {
    if (_saved < 0) return _last;
    _last = text();
    ::dup2(_saved, _fd);
    ::close(_saved);
    ::close(_file);
    _saved = -1;
    return _last;
  }

 private:
  static void flushAll() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
  }
  int _fd;
  int _file = -1;
  int _saved = -1;
  std::string _last;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quarn-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    _path = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
  }
  const std::filesystem::path& path() const { return _path; }
  std::string file(const std::string& name) const { return (_path / name).string(); }

 private:
  std::filesystem::path _path;
};

// For the plain programs that check start-up and exit: says why on standard
// error and ends the process at once with status 1. No destructor runs, since
// the teardown being checked may be what is broken.
[[noreturn]] inline void failExit(const char* prog, const char* why) {
  std::fprintf(stderr, "%s: %s\n", prog, why);
  std::fflush(stderr);
  _exit(1);
}

// The whole of a file (empty when it cannot be read), bytes as they are.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The rows the sqlite3 command (at sqlite3) prints for sql on db, each a
// vector of its columns; a failing command fails the calling test.
inline std::vector<std::vector<std::string>> sqlite_rows(const std::string& sqlite3, const std::string& db,
                                                         const std::string& sql) {
  const std::string cmd = sqlite3 + " -batch -separator '|' '" + db + "' \"" + sql + "\"";
  std::vector<std::vector<std::string>> rows;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << cmd;
    return rows;
  }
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

// Polls pred every millisecond until it holds or the (generous) bound passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The threads of this process, as the kernel lists them. The first call
// starts and joins a thread first: ThreadSanitizer makes its own background
// thread with the process's first thread, which would otherwise appear
// between two readings when a test's thread is the first.
inline size_t threadCount() {
  static const bool helpersStarted = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)helpersStarted;
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// ---- log lines -----------------------------------------------------------

// Log lines carry the time of their flush; tests compare them after
// replacing each time stamp with a fixed text of the same length, so the
// indentation of continuation lines is kept.

// "[17/12/09 14:03:27 - " becomes "[dd/mm/yy HH:MM:SS - " wherever it occurs.
inline std::string maskLogStamps(std::string text) {
  static const char shape[] = "[00/00/00 00:00:00 - ";  // 0: a digit
  static const char masked[] = "[dd/mm/yy HH:MM:SS - ";
  const size_t n = sizeof shape - 1;
  for (size_t i = 0; i + n <= text.size(); ++i) {
    size_t k = 0;
    while (k < n &&
           (shape[k] == '0' ? std::isdigit(static_cast<unsigned char>(text[i + k])) != 0 : text[i + k] == shape[k]))
      ++k;
    if (k == n) text.replace(i, n, masked);
  }
  return text;
}

// The header of a line at a level whose padded name is given.
inline std::string logHead(const std::string& paddedName) { return "[dd/mm/yy HH:MM:SS - " + paddedName + "] "; }

// ---- tables of cases -------------------------------------------------------

template <typename Info>
std::string caseName(const Info& info) {
  std::string n;
  for (const char* c = info.param.what; *c; ++c)
    if (std::isalnum(static_cast<unsigned char>(*c))) n += *c;
  return n;
}

// ---- observers -----------------------------------------------------------------

// Every update, in order: the source and the very argument passed.
struct Recorder : Observer {
  struct Call {
    Observable* source;
    Argument* arg;
  };
  std::vector<Call> calls;
  void update(Observable* o, Argument* arg) override { calls.push_back({o, arg}); }
};

// Every message of an acquisition manager, as (kind, pointer).
struct ManagerLog : Observer {
  std::vector<Quarn::DAQmanager::Message> seen;
  void update(Observable*, Argument* arg) override {
    seen.push_back((*static_cast<Quarn::DAQmanager::MessageArg*>(arg))());
  }
};

// ---- the loop ------------------------------------------------------------------

// Hears the manager's loop notices.
class LoopWatch : public Observer {
 public:
  LoopWatch() { mgr().addObserver(*this); }
  ~LoopWatch() override { mgr().deleteObserver(*this); }
  void update(Observable*, Argument* arg) override {
    auto* a = static_cast<DAQmanager::MessageArg*>(arg);
    if (a->get_value().first == DAQmanager::startDAQ) ++starts;
    if (a->get_value().first == DAQmanager::stopDAQ) ++stops;
  }
  std::atomic<int> starts{0}, stops{0};
};

// Every test leaves the manager idle, with the default trigger, no active
// run manager and no block outstanding.
class ManagerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    mgr().StopRun();
    mgr().set_trigger(nullptr);
    for (auto& kv : DAQmanager::RunManagerMap(mgr().RunMmap()))
      if (kv.second->isActive()) mgr().stopRunManager(kv.second);
    EXPECT_EQ(mgr().countActiveRunManager(), 0);
    EXPECT_EQ(Quarn::Module::countBlocks(), 0);
  }
};

// Runs fn in a thread and gives it `seconds`; a call still blocked then is
// a blocking fault: report it and end the process, since a thread stuck in a
// join cannot be taken back.
template <class Fn>
void finishesWithin(int seconds, const char* what, Fn fn) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    fn();
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!done) {
    ADD_FAILURE() << what << " still blocked after " << seconds << " s";
    std::fprintf(stderr, "FAILED: %s still blocked after %d s\n", what, seconds);
    std::fflush(nullptr);
    std::_Exit(1);
  }
  t.join();
}

// A program run as a child process, its standard output and error in files
// (err empty: both in out) and without the QUARN_ variables of the test's own
// environment, so no default of whoever runs the test leaks in. Killed and
// reaped if the test leaves it running.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> args, const std::string& out, const std::string& err = "") {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err.empty())
      posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    else
      posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "QUARN_", 6) != 0) env.push_back(*e);
    env.push_back(nullptr);
    if (posix_spawn(&_pid, argv[0], &fa, nullptr, argv.data(), env.data()) != 0) _pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ChildProcess() {
    if (_pid > 0 && !_reaped) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return _pid; }
  // Blocks until the process has ended or bound has passed: its wait status,
  // or false when it has not ended.
  bool wait(int& status, std::chrono::seconds bound = std::chrono::seconds(120)) {
    if (_pid <= 0) return false;
    _reaped = eventually([&] { return ::waitpid(_pid, &status, WNOHANG) == _pid; }, bound);
    return _reaped;
  }

 private:
  pid_t _pid = -1;
  bool _reaped = false;
};

// SIGINT and SIGTERM, the signals a program stops on, as a table of cases.
struct SignalCase {
  const char* what;
  int sig;
};
inline const SignalCase stopSignals[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}};

}  // namespace quarn_test
