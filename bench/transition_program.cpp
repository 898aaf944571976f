// A program of the score's transition rows: the remote-control service on
// loopback and the run manager "daq" with one module, whose events come at
// the pace of a trigger that waits for each as a detector's would. Each run
// says on standard output when its first event is written, as
// "first NANOSECONDS" of CLOCK_MONOTONIC, which every process shares.
//
//   quarn_bench_program PACE-MICROSECONDS
//
// Serves on 127.0.0.1, a free port, printed first as "port N"; ends on the
// stopServer operation or SIGTERM.
#include <quarn/DAQid.h>
#include <quarn/DAQmanager.h>
#include <quarn/RunManager.h>
#include <quarn/soap/quarnService.h>
#include <quarn/soap/servedProgram.h>

#include <time.h>
#include <unistd.h>

#include "../support/Doubles.h"
#include "score.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

// The remote-control libraries sleep through this when they wait.
void quarn_wait(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

using namespace Quarn;

namespace {

long long monotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Waits `pace` microseconds for each event.
class PacedTrigger : public DAQTrigger {
 public:
  explicit PacedTrigger(int pace) : _pace(pace) {}
  bool operator()() override {
    std::this_thread::sleep_for(std::chrono::microseconds(_pace));
    return true;
  }

 private:
  int _pace;
};

// Tells when the first event of each run is written.
class FirstEventRunManager : public RunManager {
 public:
  explicit FirstEventRunManager(const DAQid& id) : RunManager(id) {}
  void Start() override {
    _seen.store(false);
    RunManager::Start();
  }
  int writeData(int size, const char* data) override {
    if (!_seen.load(std::memory_order_relaxed) && !_seen.exchange(true)) {
      const std::string line = "first " + std::to_string(monotonicNs()) + "\n";
      if (::write(1, line.data(), line.size()) < 0) return -1;
    }
    return RunManager::writeData(size, data);
  }

 private:
  std::atomic<bool> _seen{false};
};

}  // namespace

int main(int argc, char** argv) {
  const int pace = argc > 1 ? std::atoi(argv[1]) : 100;
  ServedProgram served("quarn_bench_program");
  if (!served.set_address("127.0.0.1:0")) return 2;
  ScoreSource module(DAQid("source"), 64);
  FirstEventRunManager rm(DAQid("daq"));
  rm.addModule(&module);
  PacedTrigger trigger(pace < 1 ? 1 : pace);
  if (!served.start(&trigger)) return 1;
  const std::string line = "port " + std::to_string(served.port()) + "\n";
  if (::write(1, line.data(), line.size()) < 0) return 1;
  served.serve();
  served.stop(&rm);
  return served.ended();
}
