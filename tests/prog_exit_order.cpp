// Leaves modules and a run manager alive at exit, with a loop still running
// in the manager's thread, for the manager to stop and delete. Checks that
// everything their destructors use (the block record, the logger, the status
// names, the exception message pool) is still there, that the manager's
// observers hear nothing during the teardown (not even the end of the run),
// that modules go before run managers, and that a module whose destructor
// deletes another registered module is not deleted twice.
// Exits with status 0 only when all of that holds.
#include <quarn/DAQmanager.h>
#include <quarn/Module.h>
#include <quarn/Parameter.h>
#include <quarn/RunManager.h>
#include <quarn/exception.h>
#include <quarn/logger.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "TestSupport.h"

using namespace Quarn;

namespace {

// Plain values only: they must stay readable after every destructor ran.
std::atomic<bool> exiting(false);  // read by the loop thread too
int modules_alive = 0;
int run_managers_alive = 0;
bool check_registered = false;

[[noreturn]] void fail(const char* why) { quarn_test::failExit("prog_exit_order", why); }

// Runs after the manager's teardown, having been registered during it.
void after_teardown() {
  if (modules_alive != 0) fail("a module left alive at exit was not deleted");
  if (run_managers_alive != 0) fail("a run manager left alive at exit was not deleted");
  if (Module::countBlocks() != 0) fail("a block was not returned");
  Quarn::ostream log;
  log << loglevel(Log::info) << "prog_exit_order: the logger outlives the manager" << std::endl;
}

struct Silent : Observer {
  std::atomic<bool> run_started{false};
  void update(Observable*, Argument* arg) override {
    if (exiting) fail("an observer of the manager was notified during the teardown");
    if ((*static_cast<DAQmanager::MessageArg*>(arg))().first == DAQmanager::startDAQ) run_started = true;
  }
} silent;

class LeftoverModule : public quarn_test::NullModule {
 public:
  explicit LeftoverModule(const DAQid& id, Module* child = nullptr) : NullModule(id), child(child) {
    ++modules_alive;
    block = allocate(64);
    std::memset(block, 0, 64);
    add_par("gain", new Par<double>(1.5));
    add_par("name", new Par<std::string>(std::string("probe")));
  }
  ~LeftoverModule() override {
    if (!check_registered && exiting) {
      check_registered = true;
      std::atexit(after_teardown);
    }
    delete child;  // a registered module owned by this one
    deallocate(block);
    Quarn::ostream log;
    log << loglevel(Log::info) << "module " << get_id() << " (" << RunState::status_str(get_status().get_status())
        << ", gain " << get_par("gain")->get_as_string() << ") goes: " << IOException("at exit").what() << std::endl;
    --modules_alive;
  }

 private:
  Module* child;
  char* block;
};

class LeftoverRunManager : public RunManager {
 public:
  explicit LeftoverRunManager(const DAQid& id) : RunManager(id, nullptr) { ++run_managers_alive; }
  ~LeftoverRunManager() override {
    if (modules_alive != 0) fail("a run manager was deleted before the modules");
    --run_managers_alive;
  }
};

}  // namespace

int main() {
  DAQmanager::theDAQmanager()->addObserver(silent);
  std::atexit([] { exiting = true; });  // runs before the manager's teardown

  new LeftoverModule(DAQid("1"), new LeftoverModule(DAQid("2")));  // deleted first: it deletes "2"
  auto* ready = new LeftoverModule(DAQid("3"));
  RunCommand rc;
  ready->RegisterDAQ(&rc);
  rc.send_command(RunCommand::getready);
  ready->UnRegisterDAQ(true);  // rc goes before the manager's teardown

  // Two modules on a run manager that takes part in a run still going on.
  auto* rm = new LeftoverRunManager(DAQid("rm"));
  rm->addModule(ready);
  rm->addModule(new LeftoverModule(DAQid("4")));
  rm->Activate();
  DAQmanager::theDAQmanager()->StartRun(DAQmanager::Loop);
  if (DAQmanager::theDAQmanager()->countModules() != 4) fail("modules not registered");
  // The loop thread announces the start of the run on its own time; only the
  // teardown must be silent.
  if (!quarn_test::eventually([] { return silent.run_started.load(); })) fail("the run did not start");
  return 0;
}
