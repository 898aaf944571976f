// Leaves run managers (one with a running monitor) alive and a loop-mode run
// in progress when main returns. The manager's teardown must stop the loop
// before it deletes anything: no module is asked for data once the deletions
// have begun, every module, run manager and monitor is deleted, every block
// is returned. Exits with status 0 only when all of that holds.
#include <quarn/DAQmanager.h>
#include <quarn/Module.h>
#include <quarn/Monitor.h>
#include <quarn/RunManager.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "TestSupport.h"

using namespace Quarn;

namespace {

// Plain values only: they must stay readable after every destructor ran.
std::atomic<bool> tearing_down{false};
std::atomic<int> modules_alive{0};
std::atomic<int> managers_alive{0};
std::atomic<int> monitors_alive{0};
std::atomic<int> delivered{0};

[[noreturn]] void fail(const char* why) { quarn_test::failExit("prog_exit_running", why); }

void after_teardown() {
  if (modules_alive != 0) fail("a module left alive at exit was not deleted");
  if (managers_alive != 0) fail("a run manager left alive at exit was not deleted");
  if (monitors_alive != 0) fail("a monitor was not deleted");
  if (Module::countBlocks() != 0) fail("a block was not returned");
}

class Source : public quarn_test::NullModule {
 public:
  explicit Source(const DAQid& id) : NullModule(id) { ++modules_alive; }
  ~Source() override {
    if (!tearing_down.exchange(true)) std::atexit(after_teardown);
    --modules_alive;
  }
  bool hasData() override {
    if (tearing_down) fail("the loop asked a module for data during the teardown");
    return true;
  }
  char* getData(int& size) override {
    char* b = allocate(24);
    std::memset(b, 7, 24);
    size = 24;
    ++delivered;
    return b;
  }
};

class Keeper : public RunManager {
 public:
  explicit Keeper(const DAQid& id) : RunManager(id) { ++managers_alive; }
  ~Keeper() override { --managers_alive; }
};

class Watcher : public Monitor {
 public:
  Watcher() : Monitor(16) { ++monitors_alive; }
  ~Watcher() override {
    if (is_running()) stop_monitor();
    --monitors_alive;
  }
};

}  // namespace

int main() {
  DAQmanager* mgr = DAQmanager::theDAQmanager();
  auto* running = new Keeper(DAQid("running"));
  running->addModule(new Source(DAQid("running.a")));
  running->addModule(new Source(DAQid("running.b")));
  running->set_monitor(new Watcher);
  auto* other = new Keeper(DAQid("other"));
  other->addModule(new Source(DAQid("other.a")));
  other->Activate();  // started by StartRun

  mgr->StartRun(DAQmanager::Loop);
  mgr->startRunManager(running);
  for (int i = 0; i < 20000 && delivered < 1000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (delivered < 1000) fail("the run did not get going");
  if (!mgr->isRunning()) fail("the run ended too early");
  return 0;  // the run is still in progress
}
