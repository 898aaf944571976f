// Returns from main while a threaded run's trigger waits without limit on a
// FIFO that never gets data: the manager's teardown must stop the loop and
// the process must exit with status 0. An alarm turns a hang into a failure.
#include <quarn/DAQmanager.h>
#include <quarn/Fifo.h>
#include <quarn/Module.h>
#include <quarn/RunManager.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace Quarn;

namespace {

void onAlarm(int) {
  const char text[] = "FAILED: the process did not exit while its trigger waited\n";
  (void)!::write(STDERR_FILENO, text, sizeof text - 1);
  ::_exit(1);
}

// Both outlive the manager's teardown, which runs after the program's own
// statics are gone: never destroyed, reachable to the end.
Fifo* quiet = new Fifo(64);
std::atomic<int> calls{0};

struct Waiting : DAQTrigger {
  bool operator()() override {
    ++calls;
    quiet->wait_for_data(0);
    return false;
  }
};

}  // namespace

int main() {
  ::signal(SIGALRM, onAlarm);
  ::alarm(60);
  static Waiting* trig = new Waiting;
  auto* rm = new RunManager(DAQid("exit.waiting"));  // deleted by the teardown
  rm->Activate();
  DAQmanager::theDAQmanager()->set_trigger(trig);
  DAQmanager::theDAQmanager()->StartRun(DAQmanager::Threaded);
  while (calls == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}
