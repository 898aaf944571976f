// Returns from main while a threaded run's trigger waits on a FIFO at
// namespace scope that never gets data: the loop must be stopped before the
// program's own statics are destroyed, and the process must exit with
// status 0. An alarm turns a hang into a failure.
#include <quarn/DAQmanager.h>
#include <quarn/Fifo.h>
#include <quarn/RunManager.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace Quarn;

namespace {

void onAlarm(int) {
  const char text[] = "FAILED: the process did not exit while its trigger waited on a global FIFO\n";
  (void)!::write(STDERR_FILENO, text, sizeof text - 1);
  ::_exit(1);
}

Fifo fifo(64);
std::atomic<int> calls{0};

struct Waiting : DAQTrigger {
  bool operator()() override {
    ++calls;
    fifo.wait_for_data(0);
    return false;
  }
};
Waiting trigger;  // a static of the program as well

}  // namespace

int main() {
  ::signal(SIGALRM, onAlarm);
  ::alarm(60);
  auto* rm = new RunManager(DAQid("exit.global"));  // deleted by the teardown
  rm->Activate();
  DAQmanager::theDAQmanager()->set_trigger(&trigger);
  DAQmanager::theDAQmanager()->StartRun(DAQmanager::Threaded);
  while (calls == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}
