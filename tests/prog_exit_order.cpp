// Leaves modules alive at exit for the manager to delete, and checks that
// everything their destructors use (the block record, the logger, the status
// names, the exception message pool) is still there, that the manager's
// observers hear nothing during the teardown, and that a module whose
// destructor deletes another registered module is not deleted twice.
// Exits with status 0 only when all of that holds.
#include <quarn/DAQmanager.h>
#include <quarn/Module.h>
#include <quarn/Parameter.h>
#include <quarn/exception.h>
#include <quarn/logger.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

using namespace Quarn;

namespace {

// Plain values only: they must stay readable after every destructor ran.
bool exiting = false;
int modules_alive = 0;
bool check_registered = false;

void fail(const char* why) {
  std::fprintf(stderr, "prog_exit_order: %s\n", why);
  std::fflush(stderr);
  _exit(1);
}

// Runs after the manager's teardown, having been registered during it.
void after_teardown() {
  if (modules_alive != 0) fail("a module left alive at exit was not deleted");
  if (Module::countBlocks() != 0) fail("a block was not returned");
  Quarn::ostream log;
  log << loglevel(Log::info) << "prog_exit_order: the logger outlives the manager" << std::endl;
}

struct Silent : Observer {
  void update(Observable*, Argument*) override {
    if (exiting) fail("an observer of the manager was notified during the teardown");
  }
} silent;

class Probe : public Module {
 public:
  explicit Probe(const DAQid& id, Module* child = nullptr) : Module(id), child(child) {
    ++modules_alive;
    block = allocate(64);
    std::memset(block, 0, 64);
    add_par("gain", new Par<double>(1.5));
    add_par("name", new Par<std::string>(std::string("probe")));
  }
  ~Probe() override {
    if (!check_registered && exiting) {
      check_registered = true;
      std::atexit(after_teardown);
    }
    delete child;  // a registered module owned by this one
    deallocate(block);
    Quarn::ostream log;
    log << loglevel(Log::info) << "module " << get_id() << " ("
        << RunState::status_str(get_status().get_status()) << ", gain "
        << get_par("gain")->get_as_string() << ") goes: " << IOException("at exit").what() << std::endl;
    --modules_alive;
  }
  int PrepareForRun() override { return 0; }
  int Start(int) override { return 0; }
  int Stop(int) override { return 0; }
  int Pause() override { return 0; }
  int Continue() override { return 0; }
  int Reset() override { return 0; }
  int GetReady() override { return 0; }
  int Trigger() override { return 0; }
  void flush() override {}
  bool hasData() override { return false; }
  char* getData(int& size) override {
    size = 0;
    return nullptr;
  }

 private:
  Module* child;
  char* block;
};

}  // namespace

int main() {
  DAQmanager::theDAQmanager()->addObserver(silent);
  std::atexit([] { exiting = true; });  // runs before the manager's teardown

  new Probe(DAQid("1"), new Probe(DAQid("2")));  // deleted first: it deletes "2"
  auto* ready = new Probe(DAQid("3"));
  RunCommand rc;
  ready->RegisterDAQ(&rc);
  rc.send_command(RunCommand::getready);
  ready->UnRegisterDAQ(true);  // rc goes before the manager's teardown
  new Probe(DAQid("4"));
  if (DAQmanager::theDAQmanager()->countModules() != 4) fail("modules not registered");
  return 0;
}
