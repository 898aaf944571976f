#include <quarn/IOhandler.h>

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "detail/Locks.h"
#include "detail/RawReport.h"

namespace Quarn {

namespace {

// Reports go out with one write system call: usable inside the signal
// handler, where stdio is not.
using detail::rawReport;

// gotIO may interrupt any code, so the counter and flag it updates must not
// hide a lock.
static_assert(std::atomic<double>::is_always_lock_free, "trigger counter must be lock-free");
static_assert(std::atomic<bool>::is_always_lock_free, "data flag must be lock-free");
static_assert(std::atomic<IOhandler*>::is_always_lock_free, "instance pointer must be lock-free");

// Number of gotIO calls in progress in any thread. Unregister waits for it
// to drop to zero after it has withdrawn the instance, so no handler still
// uses a notifier that is about to be destroyed.
std::atomic<int> handlersRunning{0};

// Serialises Register and Unregister (never taken in signal context).
detail::PlainMutex registration;

// Takes (delta -1) or gives (+1) the semaphore, retrying after signals.
// semop is no cancellation point, yet a thread stopped by cancellation while
// it waits must not hang its owner's join: a take therefore waits in slices
// and looks for a cancellation request between them, when nothing has been
// taken. A give never blocks and never acts on a cancellation, so the
// handler always completes, even in a thread whose cancellation is pending.
int semaphoreOp(int sem, short delta, const char* failure) {
  struct sembuf op;
  op.sem_num = 0;
  op.sem_op = delta;
  op.sem_flg = SEM_UNDO;
  const bool take = delta < 0;
  const struct timespec slice = {0, 100 * 1000 * 1000};
  for (;;) {
    if ((take ? ::semtimedop(sem, &op, 1, &slice) : ::semop(sem, &op, 1)) == 0) return 0;
    const int err = errno;
    if (err != EINTR && !(take && err == EAGAIN)) {
      rawReport(failure, err);
      return -1;
    }
    // The system runs the handler of an interrupting signal before the call
    // returns; an instrumented build may defer it to the next intercepted
    // library call, so make one (a no-op query of the signal mask).
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    if (take) ::pthread_testcancel();
  }
}

}  // namespace

std::atomic<IOhandler*> IOhandler::instance{nullptr};

IOhandler::IOhandler(int s)
    : signum(s), nTrg(0), newData(false), sem(-1), func(nullptr), ptr(nullptr), owner(::getpid()) {
  ::memset(&oldIO, 0, sizeof oldIO);
  oldIO.sa_handler = SIG_DFL;
  sigemptyset(&oldIO.sa_mask);

  // A private set: another process creating a notifier gets its own, and
  // removing ours cannot break theirs.
  sem = ::semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
  if (sem < 0) {
    rawReport("Error initializing IOhandler: ", errno);
    return;
  }
  union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
  } arg;
  arg.val = 1;
  if (::semctl(sem, 0, SETVAL, arg) < 0) {
    rawReport("Error initializing IOhandler: ", errno);
    ::semctl(sem, 0, IPC_RMID);
    sem = -1;
  }
}

IOhandler::~IOhandler() {
  Unregister();
  if (sem >= 0 && ::getpid() == owner) ::semctl(sem, 0, IPC_RMID);
}

int IOhandler::Register(void (*f)(void*), void* p) {
  detail::PlainLock guard(registration);
  IOhandler* current = instance.load();
  if (current && current != this) {
    // Put back what that notifier replaced before remembering the action
    // in force, so that Unregister restores the application's own action.
    current->withdraw();
    current = nullptr;
  }
  // A handler running meanwhile sees no callback rather than a callback
  // with the wrong argument.
  func.store(nullptr);
  ptr.store(p);
  func.store(f);
  if (current == this) return 0;  // already installed; only the callback changes

  // The instance is in place before the handler: a signal that arrives the
  // moment the handler is installed is counted, not dropped.
  instance.store(this);
  struct sigaction act;
  ::memset(&act, 0, sizeof act);
  act.sa_handler = &IOhandler::gotIO;
  sigemptyset(&act.sa_mask);
  act.sa_flags = SA_RESTART;
  if (::sigaction(signum, &act, &oldIO) < 0) {
    const int err = errno;
    instance.store(nullptr);
    rawReport("Error registering IOhandler: ", err);
    func.store(nullptr);
    ptr.store(nullptr);
    return -1;
  }
  return 0;
}

void IOhandler::Unregister() {
  detail::PlainLock guard(registration);
  func.store(nullptr);
  if (instance.load() == this) withdraw();
}

void IOhandler::withdraw() {
  func.store(nullptr);
  instance.store(nullptr);
  ::sigaction(signum, &oldIO, nullptr);
  while (handlersRunning.load() != 0) ::sched_yield();
  ptr.store(nullptr);
}

void IOhandler::ResetTrg() { nTrg.store(0); }

int IOhandler::PrepareForData() {
  newData.store(false);
  return lock();
}

double IOhandler::GetNtrg() const { return nTrg.load(); }

bool IOhandler::Data() const { return newData.load(); }

int IOhandler::WaitForData() {
  if (lock() < 0) return -1;
  return unlock();
}

int IOhandler::lock() { return semaphoreOp(sem, -1, "error locking IOhandler: "); }

int IOhandler::unlock() { return semaphoreOp(sem, +1, "Error unlocking IOhandler: "); }

void IOhandler::gotIO(int x) {
  const int savedErrno = errno;
  // Announce the call before looking at the instance: Unregister withdraws
  // the instance first and then waits for this count, so either we see null
  // here or it waits for us.
  handlersRunning.fetch_add(1);
  IOhandler* h = instance.load();
  if (h && x == h->signum) {
    if (void (*f)(void*) = h->func.load()) f(h->ptr.load());
    double n = h->nTrg.load();
    while (!h->nTrg.compare_exchange_weak(n, n + 1)) {
    }
    h->newData.store(true);
    h->unlock();
  }
  handlersRunning.fetch_sub(1);
  errno = savedErrno;
}

}  // namespace Quarn
