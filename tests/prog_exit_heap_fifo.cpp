// Returns from main while a threaded run's trigger waits on a FIFO on the
// heap, owned by a smart pointer at namespace scope that deletes it at exit:
// the loop must be stopped before that owner goes, and the process must
// exit with status 0. An alarm turns a hang into a failure.
#include <quarn/DAQmanager.h>
#include <quarn/Fifo.h>
#include <quarn/RunManager.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace Quarn;

namespace {

void onAlarm(int) {
  const char text[] = "FAILED: the process did not exit while its trigger waited on a FIFO on the heap\n";
  (void)!::write(STDERR_FILENO, text, sizeof text - 1);
  ::_exit(1);
}

std::unique_ptr<Fifo> fifo;
std::atomic<int> calls{0};

struct Waiting : DAQTrigger {
  bool operator()() override {
    ++calls;
    fifo->wait_for_data(0);
    return false;
  }
};
std::unique_ptr<Waiting> trigger;

}  // namespace

int main() {
  ::signal(SIGALRM, onAlarm);
  ::alarm(60);
  fifo.reset(new Fifo(64));
  trigger.reset(new Waiting);
  auto* rm = new RunManager(DAQid("exit.heap"));  // deleted by the teardown
  rm->Activate();
  DAQmanager::theDAQmanager()->set_trigger(trigger.get());
  DAQmanager::theDAQmanager()->StartRun(DAQmanager::Threaded);
  while (calls == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}
