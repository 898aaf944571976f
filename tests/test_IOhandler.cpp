// The input notifier with real signals. Every signal is sent to a chosen
// thread (pthread_kill) or, across processes, to a single-threaded child,
// so delivery never depends on which thread the system would pick.
#include <quarn/IOhandler.h>
#include <quarn/Thread.h>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "TestSupport.h"

using Quarn::IOhandler;
using quarn_test::eventually;

namespace {

constexpr int kOurs = SIGUSR1;
constexpr int kOther = SIGUSR2;

std::atomic<int> earlierHandlerRuns{0};
std::atomic<int> otherHandlerRuns{0};
void earlierHandler(int) { earlierHandlerRuns.fetch_add(1); }
void otherHandler(int) { otherHandlerRuns.fetch_add(1); }

void (*currentHandler(int sig))(int) {
  struct sigaction now;
  sigaction(sig, nullptr, &now);
  return now.sa_handler;
}

// SIGUSR1 starts with a counting handler of the application's own, so that
// the tests can see whether it is put back; SIGUSR2 counts unrelated signals.
class IOhandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    earlierHandlerRuns = 0;
    otherHandlerRuns = 0;
    install(kOurs, earlierHandler, &savedOurs);
    install(kOther, otherHandler, &savedOther);
  }
  void TearDown() override {
    sigaction(kOurs, &savedOurs, nullptr);
    sigaction(kOther, &savedOther, nullptr);
  }
  static void install(int sig, void (*fn)(int), struct sigaction* saved) {
    struct sigaction act {};
    act.sa_handler = fn;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, saved);
  }
  struct sigaction savedOurs {
  }, savedOther{};
};

bool isSemaphoreCall(long nr) {
  for (long call : {
#ifdef SYS_semop
           static_cast<long>(SYS_semop),
#endif
#ifdef SYS_semtimedop
           static_cast<long>(SYS_semtimedop),
#endif
#ifdef SYS_semtimedop_time64
           static_cast<long>(SYS_semtimedop_time64),
#endif
#ifdef SYS_ipc
           static_cast<long>(SYS_ipc),
#endif
           -1L})
    if (nr == call) return true;
  return false;
}

// A thread blocked in WaitForData. blocked() looks at the kernel's record of
// the thread's current system call, so the tests know it is really waiting.
class Waiter {
 public:
  explicit Waiter(IOhandler& h)
      : _thread([this, &h] {
          _tid = gettid();
          _result = h.WaitForData();
          _done = true;
        }) {}
  ~Waiter() { _thread.join(); }
  bool blocked() const {
    if (_tid == 0) return false;
    std::ifstream in("/proc/self/task/" + std::to_string(_tid.load()) + "/syscall");
    long nr = -1;
    in >> nr;
    return isSemaphoreCall(nr);
  }
  bool done() const { return _done; }
  int result() const { return _result; }
  pthread_t handle() { return _thread.native_handle(); }

 private:
  std::atomic<pid_t> _tid{0};
  std::atomic<bool> _done{false};
  std::atomic<int> _result{-2};
  std::thread _thread;
};

// Long enough for a wrongly released waiter to have returned.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

struct Callback {
  std::atomic<int> calls{0};
  static void run(void* p) { static_cast<Callback*>(p)->calls.fetch_add(1); }
};

enum class Target { Waiter, Other };

class SignalDelivery : public IOhandlerTest, public ::testing::WithParamInterface<Target> {};

TEST_P(SignalDelivery, OurSignalReleasesTheWaiterAndOthersDoNot) {
  IOhandler h(kOurs);
  Callback cb;
  ASSERT_EQ(h.Register(&Callback::run, &cb), 0);
  ASSERT_EQ(h.PrepareForData(), 0);
  EXPECT_FALSE(h.Data());

  Waiter w(h);
  ASSERT_TRUE(eventually([&] { return w.blocked(); }));
  IOhandler::gotIO(kOther);
  settle();
  EXPECT_FALSE(w.done());
  EXPECT_FALSE(h.Data());
  EXPECT_EQ(h.GetNtrg(), 0);
  EXPECT_EQ(cb.calls, 0);

  pthread_kill(GetParam() == Target::Waiter ? w.handle() : pthread_self(), kOurs);
  ASSERT_TRUE(eventually([&] { return w.done(); }));
  EXPECT_EQ(w.result(), 0);
  EXPECT_TRUE(h.Data());
  EXPECT_EQ(h.GetNtrg(), 1);
  EXPECT_EQ(cb.calls, 1);
  EXPECT_EQ(earlierHandlerRuns, 0);
}

INSTANTIATE_TEST_SUITE_P(ToEitherThread, SignalDelivery, ::testing::Values(Target::Waiter, Target::Other),
                         [](const auto& info) { return info.param == Target::Waiter ? "ToWaiter" : "ToOtherThread"; });

TEST_F(IOhandlerTest, PrepareClearsTheFlagButTheCountRunsUntilReset) {
  IOhandler h(kOurs);
  ASSERT_EQ(h.Register(), 0);
  for (int cycle = 1; cycle <= 3; ++cycle) {
    ASSERT_EQ(h.PrepareForData(), 0);
    EXPECT_FALSE(h.Data());
    raise(kOurs);
    ASSERT_EQ(h.WaitForData(), 0);
    EXPECT_TRUE(h.Data());
    EXPECT_EQ(h.GetNtrg(), cycle);
  }
  h.ResetTrg();
  EXPECT_EQ(h.GetNtrg(), 0);
  EXPECT_TRUE(h.Data());
}

TEST_F(IOhandlerTest, SignalsBeforeTheWaitLeaveASurplusThatDataExplains) {
  IOhandler h(kOurs);
  ASSERT_EQ(h.Register(), 0);
  ASSERT_EQ(h.PrepareForData(), 0);
  raise(kOurs);
  raise(kOurs);
  ASSERT_EQ(h.WaitForData(), 0);
  EXPECT_EQ(h.GetNtrg(), 2);
  // The second signal is still banked: the next cycle does not block, and
  // Data() says that nothing new arrived.
  ASSERT_EQ(h.PrepareForData(), 0);
  ASSERT_EQ(h.WaitForData(), 0);
  EXPECT_FALSE(h.Data());
}

TEST_F(IOhandlerTest, WaitSurvivesAnUnrelatedSignal) {
  IOhandler h(kOurs);
  ASSERT_EQ(h.Register(), 0);
  ASSERT_EQ(h.PrepareForData(), 0);
  Waiter w(h);
  ASSERT_TRUE(eventually([&] { return w.blocked(); }));

  pthread_kill(w.handle(), kOther);
  ASSERT_TRUE(eventually([&] { return otherHandlerRuns == 1; }));
  ASSERT_TRUE(eventually([&] { return w.blocked(); }));
  settle();
  EXPECT_FALSE(w.done());
  EXPECT_FALSE(h.Data());

  raise(kOurs);
  ASSERT_TRUE(eventually([&] { return w.done(); }));
  EXPECT_EQ(w.result(), 0);
  EXPECT_TRUE(h.Data());
}

// A worker blocked in WaitForData, stopped the framework's way.
class WaitingWorker : public Quarn::Thread {
 public:
  explicit WaitingWorker(IOhandler& h) : _h(h) {}
  void run() override {
    _h.WaitForData();
    returned = true;
  }
  std::atomic<bool> returned{false};

 private:
  IOhandler& _h;
};

TEST_F(IOhandlerTest, StopEndsAWorkerBlockedInTheWait) {
  IOhandler h(kOurs);
  ASSERT_EQ(h.Register(), 0);
  ASSERT_EQ(h.PrepareForData(), 0);
  WaitingWorker worker(h);
  worker.start();
  settle();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    worker.stop();
    stopped = true;
  });
  const bool ended = eventually([&] { return stopped.load(); });
  if (!ended) raise(kOurs);  // let the join finish so the test can report
  stopper.join();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(worker.returned);
  // Nothing was taken: the next signal still releases a wait.
  raise(kOurs);
  EXPECT_EQ(h.WaitForData(), 0);
  EXPECT_EQ(h.GetNtrg(), 1);
}

// A thread whose cancellation is pending takes the signal: the handler must
// finish (and give the semaphore) instead of acting on the cancellation
// from inside the interrupted code.
struct PendingCancel {
  std::atomic<bool> requested{false};
  std::atomic<bool> survived{false};
  static void* run(void* arg) {
    auto* self = static_cast<PendingCancel*>(arg);
    int old;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    while (!self->requested) sched_yield();
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);  // deferred: still pending
    raise(kOurs);
    self->survived = true;
    return nullptr;  // no cancellation point on the way out
  }
};

TEST_F(IOhandlerTest, HandlerFinishesInAThreadBeingCancelled) {
  auto h = std::make_unique<IOhandler>(kOurs);
  ASSERT_EQ(h->Register(), 0);
  ASSERT_EQ(h->PrepareForData(), 0);
  PendingCancel pc;
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, &PendingCancel::run, &pc), 0);
  pthread_cancel(t);
  pc.requested = true;
  pthread_join(t, nullptr);
  if (!pc.survived) {
    // A handler cut off half-way never leaves; unregistering would wait
    // for it for ever.
    h.release();
    FAIL() << "the handler acted on the cancellation";
  }
  EXPECT_EQ(h->GetNtrg(), 1);
  EXPECT_EQ(h->WaitForData(), 0);
  EXPECT_TRUE(h->Data());
}

TEST_F(IOhandlerTest, UnregisterPutsBackTheEarlierAction) {
  {
    IOhandler h(kOurs);
    ASSERT_EQ(h.Register(), 0);
    EXPECT_EQ(currentHandler(kOurs), &IOhandler::gotIO);
    h.Unregister();
    EXPECT_EQ(currentHandler(kOurs), &earlierHandler);
    raise(kOurs);
    EXPECT_EQ(earlierHandlerRuns, 1);
    EXPECT_EQ(h.GetNtrg(), 0);
    IOhandler::gotIO(kOurs);  // a late call for a withdrawn notifier
    EXPECT_EQ(h.GetNtrg(), 0);
    EXPECT_FALSE(h.Data());
  }
  {
    // Registering a second notifier ends the first one's registration; the
    // action put back at the end is still the application's.
    IOhandler first(kOurs), second(kOurs);
    ASSERT_EQ(first.Register(), 0);
    ASSERT_EQ(second.Register(), 0);
    raise(kOurs);
    EXPECT_EQ(first.GetNtrg(), 0);
    EXPECT_EQ(second.GetNtrg(), 1);
    first.Unregister();
    EXPECT_EQ(currentHandler(kOurs), &IOhandler::gotIO);
    second.Unregister();
    EXPECT_EQ(currentHandler(kOurs), &earlierHandler);
  }
  {
    IOhandler h(kOurs);
    ASSERT_EQ(h.Register(), 0);
  }
  EXPECT_EQ(currentHandler(kOurs), &earlierHandler);
}

TEST_F(IOhandlerTest, RegisterReportsASignalThatCannotBeHandled) {
  IOhandler h(SIGKILL);
  quarn_test::CaptureFd err(STDERR_FILENO);
  EXPECT_EQ(h.Register(), -1);
  EXPECT_EQ(err.release(), "Error registering IOhandler: Invalid argument\n");
  EXPECT_EQ(currentHandler(kOurs), &earlierHandler);
}

// The semaphore set on which this process made the last operation, found
// among all sets on the host by the pid the kernel records for that
// operation; unset unless exactly one matches.
std::optional<int> lastOperatedSemaphore() {
  std::ifstream in("/proc/sysvipc/sem");
  std::string line;
  std::getline(in, line);  // column names
  std::optional<int> found;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long key = 0;
    int id = -1;
    if (!(fields >> key >> id)) continue;
    if (semctl(id, 0, GETPID) != getpid()) continue;
    if (found) return std::nullopt;
    found = id;
  }
  return found;
}

TEST_F(IOhandlerTest, ALostSemaphoreFailsEveryOperationAtOnce) {
  quarn_test::CaptureFd err(STDERR_FILENO);
  {
    IOhandler h(kOurs);
    ASSERT_EQ(h.Register(), 0);
    ASSERT_EQ(h.PrepareForData(), 0);
    const std::optional<int> id = lastOperatedSemaphore();
    ASSERT_TRUE(id) << "no semaphore set of this process, or more than one";
    ASSERT_EQ(semctl(*id, 0, IPC_RMID), 0);

    EXPECT_EQ(h.PrepareForData(), -1);
    EXPECT_EQ(h.WaitForData(), -1);
    raise(kOurs);
    // The handler still counts what arrived.
    EXPECT_TRUE(h.Data());
    EXPECT_EQ(h.GetNtrg(), 1);
  }  // removing a set that is already gone is not reported
  EXPECT_EQ(err.release(),
            "error locking IOhandler: Invalid argument\n"
            "error locking IOhandler: Invalid argument\n"
            "Error unlocking IOhandler: Invalid argument\n");
}

// One cycle in a forked child, its exit status telling how it went.
int childCycle(int readyFd, IOhandler* inherited) {
  if (inherited) inherited->~IOhandler();  // must leave the parent's semaphore alone
  IOhandler h(kOurs);
  if (h.Register() != 0 || h.PrepareForData() != 0) return 10;
  char c = 'r';
  if (write(readyFd, &c, 1) != 1) return 11;
  if (h.WaitForData() != 0) return 12;
  if (!h.Data() || h.GetNtrg() != 1) return 13;
  return 0;
}

pid_t forkChild(IOhandler* inherited) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    _exit(childCycle(fds[1], inherited));
  }
  close(fds[1]);
  char c = 0;
  ssize_t n = read(fds[0], &c, 1);
  close(fds[0]);
  return n == 1 ? pid : -1;
}

// Unset when the child could not be waited for.
std::optional<int> exitStatus(pid_t pid, int flags = 0) {
  int status = 0;
  if (waitpid(pid, &status, flags) != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(IOhandlerTest, NotifiersInTwoProcessesDoNotDisturbEachOther) {
  IOhandler parent(kOther);
  pid_t a = forkChild(&parent);
  ASSERT_GT(a, 0);
  pid_t b = forkChild(nullptr);
  ASSERT_GT(b, 0);

  // a is released and removes its semaphore; b keeps waiting on its own.
  kill(a, kOurs);
  EXPECT_EQ(exitStatus(a), 0);
  settle();
  int status = 0;
  EXPECT_EQ(waitpid(b, &status, WNOHANG), 0);
  kill(b, kOurs);
  EXPECT_EQ(exitStatus(b), 0);

  ASSERT_EQ(parent.Register(), 0);
  EXPECT_EQ(parent.PrepareForData(), 0);
  raise(kOther);
  EXPECT_EQ(parent.WaitForData(), 0);
  EXPECT_TRUE(parent.Data());
}

}  // namespace
