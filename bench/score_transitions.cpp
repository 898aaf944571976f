// The score's transition rows: how long `quarnctl start` takes until the
// first event is written and `quarnctl stop` until the run managers are
// Ready, for one program and for set-ups of several (`quarnctl --setup`,
// builder first). The programs are quarn_bench_program processes on
// loopback, each with a trigger pacing its events as a detector would;
// every console is a quarnctl process, as an operator's would be.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "score.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace {

// The pace of each program's trigger: 10 k events a second, a light load
// however many programs run.
constexpr int kPaceUs = 100;

long long monotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// One program, its standard output read line by line.
class ProgramProcess {
 public:
  ProgramProcess() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    const std::string pace = std::to_string(kPaceUs);
    std::string path = QUARN_BENCH_PROGRAM;
    char* argv[] = {&path[0], const_cast<char*>(pace.c_str()), nullptr};
    if (posix_spawn(&_pid, path.c_str(), &fa, nullptr, argv, environ) != 0) _pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    _out = fds[0];
    std::string line;
    while (_pid > 0 && next(line, 10000))
      if (line.compare(0, 5, "port ") == 0) {
        _url = "127.0.0.1:" + line.substr(5);
        break;
      }
  }
  // Ends the program as an operator would, and for good should it not have
  // gone within 5 s.
  ~ProgramProcess() {
    if (_pid > 0) {
      ::kill(_pid, SIGTERM);
      int st = 0;
      const long long until = monotonicNs() + 5000000000LL;
      while (::waitpid(_pid, &st, WNOHANG) == 0) {
        if (monotonicNs() > until) {
          ::kill(_pid, SIGKILL);
          ::waitpid(_pid, &st, 0);
          break;
        }
        ::usleep(1000);
      }
    }
    if (_out >= 0) ::close(_out);
  }
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  const std::string& url() const { return _url; }

  // The time of the next "first" line, or -1 after timeoutMs.
  long long nextFirst(int timeoutMs) {
    std::string line;
    while (next(line, timeoutMs))
      if (line.compare(0, 6, "first ") == 0) return std::atoll(line.c_str() + 6);
    return -1;
  }

 private:
  // The next whole line, waiting up to timeoutMs for it.
  bool next(std::string& line, int timeoutMs) {
    const long long until = monotonicNs() + static_cast<long long>(timeoutMs) * 1000000;
    for (;;) {
      const size_t nl = _buf.find('\n');
      if (nl != std::string::npos) {
        line = _buf.substr(0, nl);
        _buf.erase(0, nl + 1);
        return true;
      }
      const long long left = (until - monotonicNs()) / 1000000;
      if (left < 0) return false;
      pollfd p{_out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left) + 1) <= 0) continue;
      char b[4096];
      const ssize_t n = ::read(_out, b, sizeof b);
      if (n <= 0) return false;
      _buf.append(b, static_cast<size_t>(n));
    }
  }

  pid_t _pid = -1;
  int _out = -1;
  std::string _url, _buf;
};

// Runs quarnctl with args; true when it exited 0.
bool quarnctl(const std::vector<std::string>& args) {
  std::vector<std::string> a{QUARN_BENCH_QUARNCTL};
  a.insert(a.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : a) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int e = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (e != 0) return false;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// A set-up of n programs, the first a builder, kept for the whole score.
class SetupRig {
 public:
  explicit SetupRig(int n) {
    for (int i = 0; i < n; ++i) _programs.push_back(std::make_unique<ProgramProcess>());
    char tmpl[] = "/tmp/quarn-score-setup-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) return;
    ::close(fd);
    _file = tmpl;
    std::ofstream f(_file);
    for (int i = 0; i < n; ++i) {
      if (_programs[static_cast<size_t>(i)]->url().empty()) return;
      f << (i == 0 ? "builder eb " : "frontend fe" + std::to_string(i) + " ")
        << _programs[static_cast<size_t>(i)]->url() << "\n";
    }
    _ok = static_cast<bool>(f);
  }
  ~SetupRig() {
    if (!_file.empty()) ::unlink(_file.c_str());
  }
  SetupRig(const SetupRig&) = delete;
  SetupRig& operator=(const SetupRig&) = delete;

  // One start and one stop: milliseconds from the start command to the
  // last program's first event, and from the stop command to its end
  // (every run manager Ready). False when anything failed.
  bool cycle(bool setup, double& startMs, double& stopMs) {
    if (!_ok) return false;
    const std::vector<std::string> head =
        setup ? std::vector<std::string>{"--setup", _file} : std::vector<std::string>{"--url", _programs[0]->url()};
    std::vector<std::string> start = head, stop = head;
    start.push_back("start");
    stop.push_back("stop");
    if (!setup) {
      start.push_back("daq");
      stop.push_back("daq");
    }
    const long long t0 = monotonicNs();
    if (!quarnctl(start)) return false;
    long long last = 0;
    for (auto& p : _programs) {
      const long long f = p->nextFirst(5000);
      if (f < 0) return false;
      last = std::max(last, f);
    }
    startMs = static_cast<double>(last - t0) / 1e6;
    const long long t1 = monotonicNs();
    if (!quarnctl(stop)) return false;
    stopMs = static_cast<double>(monotonicNs() - t1) / 1e6;
    return true;
  }

 private:
  std::vector<std::unique_ptr<ProgramProcess>> _programs;
  std::string _file;
  bool _ok = false;
};

SetupRig& rig(int n) {
  static std::map<int, std::unique_ptr<SetupRig>> rigs;
  std::unique_ptr<SetupRig>& r = rigs[n];
  if (!r) r = std::make_unique<SetupRig>(n);
  return *r;
}

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

char* fmt(char* b, size_t n, const char* f, double x, double y) {
  std::snprintf(b, n, f, x, y);
  return b;
}

// One program, `cycles` starts and stops; the figure is how far inside its
// bounds the worse of median and worst stays: 1 / max(median / 5 ms,
// worst / 20 ms), so that it meets 1.0 exactly when both bounds are kept.
double oneProgram(bool start, int cycles) {
  std::vector<double> starts, stops;
  for (int i = 0; i < cycles; ++i) {
    double a = 0, b = 0;
    if (!rig(1).cycle(false, a, b)) return 0;
    starts.push_back(a);
    stops.push_back(b);
  }
  const std::vector<double>& v = start ? starts : stops;
  const double med = medianOf(v), worst = *std::max_element(v.begin(), v.end());
  char line[160];
  setScoreNote(start ? "transition 1a" : "transition 1b",
               fmt(line, sizeof line,
                   start ? "transition, 1 program, quarnctl start to first event written: median %.2f ms, worst %.2f ms"
                         : "transition, 1 program, quarnctl stop to Ready: median %.2f ms, worst %.2f ms",
                   med, worst));
  return 1.0 / std::max(med / 5.0, worst / 20.0);
}

std::map<int, std::pair<double, double>>& setupMedians() {
  static std::map<int, std::pair<double, double>> m;  // programs: start, stop medians
  return m;
}

// A set-up of n programs, `cycles` starts and stops; transitions per second
// (the inverse of the median).
double setupOf(int n, bool start, int cycles) {
  std::vector<double> starts, stops;
  for (int i = 0; i < cycles; ++i) {
    double a = 0, b = 0;
    if (!rig(n).cycle(true, a, b)) return 0;
    starts.push_back(a);
    stops.push_back(b);
  }
  const double med = medianOf(start ? starts : stops);
  auto& m = setupMedians();
  (start ? m[n].first : m[n].second) = med;
  // The cost per program beyond the first, from the set-ups measured so far.
  if (m.count(1) && n > 1) {
    const double one = start ? m[1].first : m[1].second;
    char line[200];
    std::snprintf(line, sizeof line, "set-up of %d programs, %s: median %.2f ms, %.3f ms per program beyond the first", n,
                  start ? "start to every first event" : "stop to every Ready", med, (med - one) / (n - 1));
    setScoreNote("transition set-up " + std::string(start ? "a" : "b") + std::to_string(100 + n), line);
  }
  return 1000.0 / med;
}

}  // namespace

void addTransitionPairings(std::vector<Pairing>& table) {
  for (bool start : {true, false}) {
    Pairing p{start ? "transition, 1 program: quarnctl start to first event written"
                    : "transition, 1 program: quarnctl stop to Ready",
              "median 5 ms, worst of 100 20 ms",
              [start] { return oneProgram(start, 100); },
              [] { return 1.0; },
              1.0,
              ">= 1.0 (both bounds kept)",
              "x"};
    p.reps = 3;
    table.push_back(p);
  }
  for (int n : {1, 8, 32})
    for (bool start : {true, false}) {
      Pairing p{"transition, set-up of " + std::to_string(n) + (n == 1 ? " program: " : " programs: ") +
                    (start ? "start to every first event" : "stop to every Ready"),
                "50 ms",
                [n, start] { return setupOf(n, start, 10); },
                [] { return 20.0; },
                n == 32 ? 1.0 : none,
                n == 32 ? ">= 1.0 (median <= 50 ms)" : "-",
                "per s"};
      p.reps = 3;
      table.push_back(p);
    }
}
