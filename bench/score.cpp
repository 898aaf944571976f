// The score: each figure the framework is judged by, measured in one run
// against a hand-written baseline fed the same inputs. Every pairing runs
// once on each side as a warm-up, then alternates framework and baseline
// for a number of repetitions; the table shows the medians' ratio
// (framework throughput over baseline throughput) and the lowest of the
// repetitions' ratios beside its target (a steady row must meet it with
// both), lines a row adds under the table, and
// the program exits 1 when a target is missed, and 2 when --filter matches
// no figure (it then lists the figures there are).
//
//   quarn_bench_score [--reps N] [--demo PATH-TO-quarn_daq] [--filter TEXT]
#include <quarn/DAQmanager.h>
#include <quarn/Fifo.h>
#include <quarn/FileIOManager.h>
#include <quarn/Module.h>
#include <quarn/Monitor.h>
#include <quarn/RunManager.h>
#include <quarn/logger.h>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <zlib.h>

#ifdef QUARN_BENCH_SPDLOG
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

#include "../support/Doubles.h"
#include "score.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace Quarn;

// ---- stand-ins ---------------------------------------------------------------------
// Outside any anonymous namespace, so the compiler cannot see the whole
// class hierarchy and the baselines' virtual calls stay virtual calls.

// A monitor whose consumer does nothing with the copies it gets.
class IdleMonitor : public Monitor {
 public:
  IdleMonitor() : Monitor(1024) {}
  ~IdleMonitor() override {
    if (is_running()) stop_monitor();
  }
};

// A monitor whose consumer keeps up and looks at each copy: it counts it
// and reads its first byte, as a histogramming consumer would at least do.
class KeepingUpMonitor : public Monitor {
 public:
  KeepingUpMonitor() : Monitor(1024) {}
  ~KeepingUpMonitor() override {
    if (is_running()) stop_monitor();
  }
  bool user_run(Event* ev) override {
    seen.fetch_add(1, std::memory_order_relaxed);
    if (ev->size() > 0) firstBytes += static_cast<unsigned char>(ev->data()[0]);
    return true;
  }
  std::atomic<uint64_t> seen{0};
  uint64_t firstBytes = 0;  // the consumer's only
};

namespace {

// ---- the detector-like data ------------------------------------------------------
// 16-bit samples around a pedestal with a little noise and, rarely, a pulse
// with a fast rise and an exponential tail: it compresses as readout does,
// unlike random bytes (which do not) or zeros (which vanish).
const std::vector<char>& detectorData() {
  static const std::vector<char> data = [] {
    const size_t samples = 8u << 20;  // 16 MB, far beyond deflate's window
    std::mt19937 gen(7);
    std::normal_distribution<double> noise(0.0, 3.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<uint16_t> v(samples);
    double pulse = 0.0;
    for (auto& s : v) {
      if (pulse < 1.0 && u(gen) < 1e-3) pulse = 500.0 + 3000.0 * u(gen);
      double x = 1000.0 + noise(gen) + pulse;
      pulse *= 0.85;
      s = static_cast<uint16_t>(std::clamp(x, 0.0, 65535.0));
    }
    const char* p = reinterpret_cast<const char*>(v.data());
    return std::vector<char>(p, p + v.size() * 2);
  }();
  return data;
}

// A scratch directory removed again at exit.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quarn-score-XXXXXX").string();
    if (mkdtemp(tmpl.data())) _dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    if (!_dir.empty()) std::filesystem::remove_all(_dir, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& dir() const { return _dir; }
  void clean() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(_dir, ec)) std::filesystem::remove_all(e.path(), ec);
  }

 private:
  std::string _dir;
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---- the acquisition loop ----------------------------------------------------------

enum class Watch { none, idle, keepingUp };

struct LoopSetup {
  std::vector<std::unique_ptr<ScoreSource>> modules;
  std::unique_ptr<RunManager> rm;
  LoopSetup(int nmodules, int bytes, Watch monitor) {
    rm = std::make_unique<RunManager>(DAQid("score"));
    for (int m = 0; m < nmodules; ++m) {
      modules.push_back(std::make_unique<ScoreSource>(DAQid("score." + std::to_string(m)), bytes));
      rm->addModule(modules.back().get());
    }
    if (monitor == Watch::idle) rm->set_monitor(new IdleMonitor);
    if (monitor == Watch::keepingUp) rm->set_monitor(new KeepingUpMonitor);
  }
  ~LoopSetup() { rm.reset(); }  // the run manager first: it detaches the modules
  LoopSetup(const LoopSetup&) = delete;
  LoopSetup& operator=(const LoopSetup&) = delete;
};

// Module-events per second through whole runs of the framework's loop.
double frameworkLoop(int nmodules, int bytes, Watch monitor, unsigned events) {
  LoopSetup s(nmodules, bytes, monitor);
  s.rm->set_max_events(events);
  s.rm->Activate();
  const auto t0 = Clock::now();
  DAQmanager::theDAQmanager()->StartRun(0);
  const double t = seconds(t0);
  return static_cast<double>(events) * nmodules / t;
}

// The same hooks per event, called by hand through the base classes: every
// module's Trigger, then for each its hasData, getData, the run manager's
// writeData and the module's deallocate, and the run manager's EndOfEvent.
// With `copy`, each block is copied once into a reused buffer, standing in
// for a monitor's copy.
double handLoop(int nmodules, int bytes, bool copy, unsigned events) {
  LoopSetup s(nmodules, bytes, Watch::none);
  std::vector<Module*> mods;
  for (auto& m : s.modules) mods.push_back(m.get());
  RunManager* rm = s.rm.get();
  benchmark::DoNotOptimize(mods.data());
  benchmark::DoNotOptimize(rm);
  std::vector<char> copyBuffer(static_cast<size_t>(bytes));
  uint64_t written = 0;
  const auto t0 = Clock::now();
  for (unsigned e = 0; e < events; ++e) {
    for (Module* m : mods) m->Trigger();
    int got = 0;
    for (Module* m : mods) {
      if (!m->hasData()) continue;
      int size = 0;
      char* data = m->getData(size);
      if (!data) continue;
      if (copy) {
        std::memcpy(copyBuffer.data(), data, static_cast<size_t>(size));
        benchmark::ClobberMemory();
      }
      written += static_cast<uint64_t>(rm->writeData(size, data));
      m->deallocate(data);
      ++got;
    }
    if (got) rm->EndOfEvent();
  }
  const double t = seconds(t0);
  benchmark::DoNotOptimize(written);
  return static_cast<double>(events) * nmodules / t;
}

// ---- the FIFO fed from a pipe --------------------------------------------------------

constexpr size_t pipeTotal = 128u << 20;
constexpr int pipeRead = 65536;

// Feeds pipeTotal bytes into the pipe in 64 KiB writes, then closes it.
std::thread pipeWriter(int fd) {
  return std::thread([fd] {
    std::vector<char> chunk(65536, 'p');
    size_t done = 0;
    while (done < pipeTotal) {
      ssize_t n = ::write(fd, chunk.data(), std::min(chunk.size(), pipeTotal - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  });
}

double frameworkFifo() {
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  std::vector<char> out(pipeRead);
  double rate = 0;
  {
    Fifo f(4 * pipeRead);
    if (f.attach(fds[0]) == 0) {
      const auto t0 = Clock::now();
      std::thread w = pipeWriter(fds[1]);
      size_t got = 0;
      while (got < pipeTotal) {
        int avail = f.data_available();
        int want = avail > 0 ? std::min(avail, pipeRead) : 1;
        got += static_cast<size_t>(f.read(out.data(), want));
      }
      rate = static_cast<double>(pipeTotal) / seconds(t0);
      w.join();
      f.detach();
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return rate;
}

double pollFifo() {
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  std::vector<char> out(pipeRead);
  const auto t0 = Clock::now();
  std::thread w = pipeWriter(fds[1]);
  size_t got = 0;
  pollfd p{fds[0], POLLIN, 0};
  while (got < pipeTotal) {
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    int avail = 0;
    if (::ioctl(fds[0], FIONREAD, &avail) != 0 || avail <= 0) avail = 1;
    ssize_t n = ::read(fds[0], out.data(), static_cast<size_t>(std::min(avail, pipeRead)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const double rate = static_cast<double>(got) / seconds(t0);
  w.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return rate;
}

// ---- the logger -----------------------------------------------------------------------

constexpr int logLines = 200000;

// Runs `body(thread, lines)` in `threads` threads sharing logLines; lines per second.
double inThreads(int threads, const std::function<void(int)>& body) {
  std::vector<std::thread> ts;
  const auto t0 = Clock::now();
  for (int t = 0; t < threads; ++t) ts.emplace_back(body, logLines / threads);
  for (auto& t : ts) t.join();
  return static_cast<double>(logLines / threads * threads) / seconds(t0);
}

// The logger with one file sink in place of its standard-output sink.
double frameworkLog(int threads) {
  scratch().clean();
  StreamList* l = Logger::instance().streams();
  l->acquire();
  for (StreamItem* s : *l) delete s;  // the standard-output sink is left open
  l->clear();
  l->release();
  Logger::instance().add_stream(IOStreamItem::create((scratch().dir() + "/quarn.log").c_str(), 255));
  const double rate = inThreads(threads, [](int lines) {
    for (int i = 0; i < lines; ++i) {
      Quarn::ostream os;
      os << loglevel(Log::error) << "event " << i << " lost" << std::endl;
    }
  });
  l->acquire();
  for (StreamItem* s : *l) {
    s->close();
    delete s;
  }
  l->clear();
  l->release();
  return rate;
}

#ifdef QUARN_BENCH_SPDLOG
// spdlog's synchronous file sink, flushed after every message, with the
// logger's header: "[dd/mm/yy hh:mm:ss - error   ] ".
double spdlogLog(int threads) {
  scratch().clean();
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(scratch().dir() + "/spdlog.log", true);
  spdlog::logger lg("score", sink);
  lg.set_pattern("[%d/%m/%y %T - %-8l] %v");
  lg.flush_on(spdlog::level::trace);
  return inThreads(threads, [&lg](int lines) {
    for (int i = 0; i < lines; ++i) lg.error("event {} lost", i);
  });
}
#endif

// fwrite + fflush under one lock, with the same header formatted per line.
double stdioLog(int threads) {
  scratch().clean();
  FILE* f = std::fopen((scratch().dir() + "/stdio.log").c_str(), "w");
  if (!f) return 0;
  std::mutex m;
  const double rate = inThreads(threads, [f, &m](int lines) {
    char line[160];
    for (int i = 0; i < lines; ++i) {
      time_t now = time(nullptr);
      struct tm tmv;
      localtime_r(&now, &tmv);
      size_t n = strftime(line, sizeof line, "[%d/%m/%y %T - error   ] ", &tmv);
      n += static_cast<size_t>(std::snprintf(line + n, sizeof line - n, "event %d lost\n", i));
      std::lock_guard<std::mutex> g(m);
      std::fwrite(line, 1, n, f);
      std::fflush(f);
    }
  });
  std::fclose(f);
  return rate;
}

// ---- output files -----------------------------------------------------------------------

constexpr size_t fileBlock = 65536;
constexpr unsigned long fileLimit = 32ul << 20;

// The fastest deflate the library was built with.
FileIOManager::Engine fastestEngine() {
  for (FileIOManager::Engine e : {FileIOManager::Engine::isal, FileIOManager::Engine::libdeflate})
    if (FileIOManager::has_engine(e)) return e;
  return FileIOManager::Engine::zlib;
}

// Bytes in the files of the scratch directory.
double diskBytes() {
  std::error_code ec;
  uintmax_t sum = 0;
  for (const auto& e : std::filesystem::directory_iterator(scratch().dir(), ec))
    if (e.is_regular_file(ec)) sum += e.file_size(ec);
  return static_cast<double>(sum);
}

// Bytes per second of detector data through a rotating series of `total`
// bytes; compressed with `threads` compressor threads of the fastest engine
// (none: the classic zlib stream).
double frameworkFiles(bool gzip, size_t total, int threads = 0) {
  scratch().clean();
  const std::vector<char>& data = detectorData();
  double rate = 0;
  {
    FileIOManager m(gzip, fileLimit);
    if (threads > 0) m.set_compression(fastestEngine(), threads);
    if (m.open(scratch().dir() + "/fw.dat") != 0) return 0;
    const auto t0 = Clock::now();
    size_t at = 0;
    for (size_t done = 0; done < total; done += fileBlock) {
      if (m.write(data.data() + at, fileBlock) != static_cast<int>(fileBlock)) return 0;
      at = at + 2 * fileBlock > data.size() ? 0 : at + fileBlock;
    }
    m.close();
    rate = static_cast<double>(total) / seconds(t0);
  }
  return rate;
}

// write(2) into a series rotated by size on disk, as the framework does.
double rawLoop(size_t total) {
  scratch().clean();
  const std::vector<char>& data = detectorData();
  int file = 0;
  auto next = [&file] {
    std::string name = scratch().dir() + "/raw_" + std::to_string(file++) + ".dat";
    return ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  };
  const auto t0 = Clock::now();
  int fd = next();
  size_t inFile = 0, at = 0;
  for (size_t done = 0; done < total; done += fileBlock) {
    if (inFile >= fileLimit) {
      ::close(fd);
      fd = next();
      inFile = 0;
    }
    size_t off = 0;
    while (off < fileBlock) {
      ssize_t n = ::write(fd, data.data() + at + off, fileBlock - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return 0;
      }
      off += static_cast<size_t>(n);
    }
    inFile += fileBlock;
    at = at + 2 * fileBlock > data.size() ? 0 : at + fileBlock;
  }
  ::close(fd);
  return static_cast<double>(total) / seconds(t0);
}

// gzwrite with "wb2", rotated once the compressed file on disk is beyond the limit.
double gzLoop(size_t total) {
  scratch().clean();
  const std::vector<char>& data = detectorData();
  int file = 0;
  auto next = [&file] {
    std::string name = scratch().dir() + "/gz_" + std::to_string(file++) + ".dat.gz";
    return gzopen(name.c_str(), "wb2");
  };
  const auto t0 = Clock::now();
  gzFile gz = next();
  size_t at = 0;
  for (size_t done = 0; done < total; done += fileBlock) {
    if (static_cast<unsigned long>(gzoffset(gz)) >= fileLimit) {
      gzclose(gz);
      gz = next();
    }
    if (gzwrite(gz, data.data() + at, static_cast<unsigned>(fileBlock)) != static_cast<int>(fileBlock)) {
      gzclose(gz);
      return 0;
    }
    at = at + 2 * fileBlock > data.size() ? 0 : at + fileBlock;
  }
  gzclose(gz);
  return static_cast<double>(total) / seconds(t0);
}

// ---- the demo, end to end ---------------------------------------------------------------

std::string demoProgram;

// Events per second of one demo run, from the rate on its own status line
// 0 when it cannot be run or read.
double demoRate() {
  scratch().clean();
  const std::string cmd = "'" + demoProgram + "' -n 400000 -b 512 -z " + FileIOManager::engine_name(fastestEngine()) +
                          ":4 -o '" + scratch().dir() + "/demo' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (pclose(p) != 0) return 0;
  // The last status line wins: "... rate     77.5kHz ...".
  double best = 0;
  for (size_t at = out.find("rate "); at != std::string::npos; at = out.find("rate ", at + 1)) {
    char unit[8] = {};
    double v = 0;
    if (std::sscanf(out.c_str() + at, "rate %lf%7[kMGHz]", &v, unit) != 2) continue;
    const std::string u = unit;
    best = u == "kHz" ? v * 1e3 : u == "MHz" ? v * 1e6 : u == "GHz" ? v * 1e9 : v;
  }
  return best;
}

// ---- the table --------------------------------------------------------------------------

// The framework's per module-event rate at one size of the loop against
// another: judged two-sided, within a factor of `target` either way.
struct Derived {
  std::string figure, baseline, targetText;
  std::string over, under;  // names of the pairings whose framework medians are compared
  double target;
};

std::vector<Pairing> pairings() {
  std::vector<Pairing> p;
  const unsigned loopWork = 2000000;  // module-events per measurement
  for (int n : {1, 4, 16, 64}) {
    const unsigned events = loopWork / static_cast<unsigned>(n);
    const double target = n == 1 ? 1 / 1.5 : 1 / 1.25;
    p.push_back({"loop, " + std::to_string(n) + (n == 1 ? " module" : " modules") + ", per module-event",
                 "hand-written loop, same virtual hooks",
                 [n, events] { return frameworkLoop(n, 64, Watch::none, events); },
                 [n, events] { return handLoop(n, 64, false, events); }, target,
                 n == 1 ? ">= 0.667 (<= 1.5x slower), steady" : ">= 0.8 (<= 1.25x slower), steady", "mod-ev/s",
                 true});
  }
  // 5 M events: long enough for a consumer that keeps up to settle into
  // its pace beside the producer.
  const unsigned watched = 5000000;
  p.push_back({"idle monitor, 64 B blocks", "the same loop without monitor",
               [] { return frameworkLoop(1, 64, Watch::idle, watched); },
               [] { return frameworkLoop(1, 64, Watch::none, watched); }, 0.6, ">= 0.6, steady", "ev/s", true});
  p.push_back({"monitor keeping up, 64 B blocks", "the same loop without monitor",
               [] { return frameworkLoop(1, 64, Watch::keepingUp, watched); },
               [] { return frameworkLoop(1, 64, Watch::none, watched); }, 0.6, ">= 0.6, steady", "ev/s", true});
  p.push_back({"idle monitor, 64 KiB blocks", "hand-written loop copying each block once",
               [] { return frameworkLoop(1, 65536, Watch::idle, 50000); },
               [] { return handLoop(1, 65536, true, 50000); }, 0.8, ">= 0.8", "ev/s"});
  p.push_back({"FIFO fed from a pipe, 64 KiB reads", "poll + FIONREAD + read", frameworkFifo, pollFifo, 0.85,
               ">= 0.85, steady", "B/s", true});
#ifdef QUARN_BENCH_SPDLOG
  for (int t : {1, 4})
    p.push_back({"logger file sink, " + std::to_string(t) + (t == 1 ? " thread" : " threads"),
                 "spdlog file sink, flush every message", [t] { return frameworkLog(t); }, [t] { return spdlogLog(t); },
                 1.0, ">= 1.0, steady", "lines/s", true});
#endif
  p.push_back({"logger file sink, 1 thread", "fwrite + fflush, same header", [] { return frameworkLog(1); },
               [] { return stdioLog(1); }, none, "-", "lines/s"});
  p.push_back({"raw output files", "write(2) loop, same rotation", [] { return frameworkFiles(false, 512u << 20); },
               [] { return rawLoop(512u << 20); }, 0.9, ">= 0.9", "B/s"});
  p.push_back({"gzip output files", "gzwrite \"wb2\" loop, same rotation",
               [] { return frameworkFiles(true, 96u << 20, 4); }, [] { return gzLoop(96u << 20); }, 3.0,
               std::string(">= 3.0 (4 ") + FileIOManager::engine_name(fastestEngine()) + " threads)", "B/s"});
  // The same files' compression: data bytes per byte on disk, within 2%.
  p.push_back({"gzip output files, compression (data / disk bytes)", "gzwrite \"wb2\" loop, same data",
               [] { return frameworkFiles(true, 32u << 20, 4) > 0 ? (32u << 20) / diskBytes() : 0; },
               [] { return gzLoop(32u << 20) > 0 ? (32u << 20) / diskBytes() : 0; }, 0.98, ">= 0.98 (within 2%)", "x"});
#ifdef QUARN_BENCH_SERVICE
  addServicePairings(p);
#endif
#ifdef QUARN_BENCH_ZMQ
  addZmqPairings(p);
#endif
#ifdef QUARN_BENCH_TRANSITIONS
  addTransitionPairings(p);
#endif
  if (!demoProgram.empty())
    p.push_back({"the demo, end to end (512-byte events, gzip files)", "94k ev/s, as first measured", demoRate,
                 [] { return 94000.0; }, 4.0, ">= 4.0", "ev/s"});
  return p;
}

// Collects each run's throughput under its benchmark's name; prints nothing.
class Collector : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("rate");
      if (it != r.counters.end()) rates[r.run_name.function_name].push_back(it->second.value);
    }
  }
  std::map<std::string, std::vector<double>> rates;
};

double median(std::vector<double> v) {
  if (v.empty()) return none;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string human(double v) {
  char b[32];
  const char* suffix[] = {"", "k", "M", "G"};
  int i = 0;
  // 999.5 and up would print as "1e+03" at three digits.
  while (std::fabs(v) >= 999.5 && i < 3) {
    v /= 1000;
    ++i;
  }
  std::snprintf(b, sizeof b, "%.3g%s", v, suffix[i]);
  return b;
}

void registerRun(const std::string& name, std::function<double()> measure) {
  benchmark::RegisterBenchmark(name.c_str(),
                               [measure](benchmark::State& st) {
                                 double rate = 0;
                                 for (auto _ : st) rate = measure();
                                 if (rate <= 0) st.SkipWithError("the measurement failed");
                                 st.counters["rate"] = rate;
                               })
      ->Iterations(1)
      ->UseRealTime();
}

std::map<std::string, std::string>& notes() {
  static std::map<std::string, std::string> n;
  return n;
}

}  // namespace

std::vector<std::string> scoreNotes() {
  std::vector<std::string> v;
  for (const auto& kv : notes()) v.push_back(kv.second);
  return v;
}

void setScoreNote(const std::string& key, const std::string& line) { notes()[key] = line; }

int main(int argc, char** argv) {
  int reps = 7;
  std::string filter;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--demo" && i + 1 < argc) {
      demoProgram = argv[++i];
    } else if (a == "--filter" && i + 1 < argc) {
      filter = argv[++i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  int bargc = static_cast<int>(rest.size());
  benchmark::Initialize(&bargc, rest.data());
  if (scratch().dir().empty()) {
    std::fprintf(stderr, "quarn_bench_score: no scratch directory\n");
    return 2;
  }
#ifndef QUARN_BENCH_SPDLOG
  std::printf("spdlog not found at build time (Debian: libspdlog-dev): the logger pairings against it are skipped\n");
#endif

  std::vector<Pairing> all = pairings();
  const std::vector<Derived> derived = {{"loop, 64 against 1 module, per module-event", "the framework at 1 module",
                                         "0.67 - 1.5 (flat within 1.5x)", "loop, 64 modules, per module-event",
                                         "loop, 1 module, per module-event", 1.5}};
  // A filter picks figures by a part of their names; a derived figure it
  // picks brings the pairings it is computed from.
  auto picked = [&filter](const std::string& figure) {
    return filter.empty() || figure.find(filter) != std::string::npos;
  };
  std::set<std::string> sources;
  for (const Derived& d : derived)
    if (picked(d.figure)) sources.insert({d.over, d.under});
  std::vector<std::string> names;
  std::vector<Pairing> table;
  for (Pairing& p : all) {
    names.push_back(p.figure);
    if (picked(p.figure) || sources.count(p.figure)) table.push_back(std::move(p));
  }
  if (table.empty()) {
    // Measuring nothing is not a pass.
    std::fprintf(stderr, "quarn_bench_score: no figure's name contains \"%s\". The figures are:\n", filter.c_str());
    std::set<std::string> listed;
    for (const std::string& n : names)
      if (listed.insert(n).second) std::fprintf(stderr, "  %s\n", n.c_str());
    for (const Derived& d : derived) std::fprintf(stderr, "  %s\n", d.figure.c_str());
    return 2;
  }

  // Warm-up on both sides first, then framework and baseline in turn.
  for (size_t i = 0; i < table.size(); ++i) {
    registerRun("warmup/" + std::to_string(i) + "/framework", table[i].framework);
    registerRun("warmup/" + std::to_string(i) + "/baseline", table[i].base);
    for (int r = 0; r < (table[i].reps > 0 ? std::min(table[i].reps, reps) : reps); ++r) {
      registerRun("score/" + std::to_string(i) + "/framework", table[i].framework);
      registerRun("score/" + std::to_string(i) + "/baseline", table[i].base);
    }
  }
  Collector collect;
  const auto t0 = Clock::now();
  benchmark::RunSpecifiedBenchmarks(&collect);
  benchmark::Shutdown();

  std::printf("\n%-52s %-44s %9s %9s %-12s %7s %7s  %-36s %s\n", "figure", "baseline", "framework", "baseline", "",
              "ratio", "lowest", "target", "verdict");
  bool missed = false;
  std::map<std::string, double> fwMedian;
  // `lowest`: the least of the repetitions' own ratios; a steady row is
  // judged on it as well as on the medians' ratio.
  auto row = [&missed](const std::string& fig, const std::string& base, double fw, double bl, double lowest,
                       double target, const std::string& ttext, const std::string& unit, bool steady,
                       const std::string& note, bool twoSided = false) {
    const double ratio = fw / bl;
    std::string verdict = "-";
    if (!std::isnan(target)) {
      auto meets = [&](double r) {
        return !std::isnan(r) && (twoSided ? r * target >= 1 && r <= target : r >= target);
      };
      const bool ok = meets(ratio) && (!steady || meets(lowest));
      verdict = ok ? "met" : meets(ratio) ? "MISSED (lowest)" : "MISSED";
      missed = missed || !ok;
    }
    char low[16] = "-";
    if (!std::isnan(lowest)) std::snprintf(low, sizeof low, "%.3f", lowest);
    std::printf("%-52s %-44s %9s %9s %-12s %7.3f %7s  %-36s %s%s\n", fig.c_str(), base.c_str(), human(fw).c_str(),
                human(bl).c_str(), unit.c_str(), ratio, low, ttext.c_str(), verdict.c_str(), note.c_str());
  };
  for (size_t i = 0; i < table.size(); ++i) {
    const std::vector<double>& f = collect.rates["score/" + std::to_string(i) + "/framework"];
    const std::vector<double>& b = collect.rates["score/" + std::to_string(i) + "/baseline"];
    const double fm = median(f), bm = median(b);
    fwMedian[table[i].figure] = fm;
    // Each framework run against the baseline run right after it: the
    // machine's state moves both alike.
    double lowest = none;
    for (size_t r = 0; r < f.size() && r < b.size(); ++r)
      if (std::isnan(lowest) || f[r] / b[r] < lowest) lowest = f[r] / b[r];
    std::string note;
    if (!f.empty()) {
      char s[64];
      std::snprintf(s, sizeof s, "  (framework spread %.2f-%.2f)", *std::min_element(f.begin(), f.end()) / bm,
                    *std::max_element(f.begin(), f.end()) / bm);
      note = s;
    }
    row(table[i].figure, table[i].baseline, fm, bm, lowest, table[i].target, table[i].targetText, table[i].unit,
        table[i].steady, note);
  }
  for (const Derived& d : derived) {
    if (!fwMedian.count(d.over) || !fwMedian.count(d.under)) continue;
    row(d.figure, d.baseline, fwMedian[d.over], fwMedian[d.under], none, d.target, d.targetText, "mod-ev/s", false,
        "", true);
  }
  for (const std::string& line : scoreNotes()) std::printf("%s\n", line.c_str());
  std::printf("\n%d repetitions per side after a warm-up, medians; %.0f s in all. %s\n", reps, seconds(t0),
              missed ? "Targets missed." : "Every target met.");
  return missed ? 1 : 0;
}
