#include <quarn/StopSignal.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <quarn/DAQmanager.h>
#include <quarn/Thread.h>
#include <quarn/logger.h>

#include "detail/Locks.h"

namespace Quarn {

namespace {

// What the handler touches: lock-free atomics only, so it stays
// async-signal-safe.
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free atomics");
std::atomic<int> caught_signal{0};
std::atomic<int> wake_fd{-1};
std::atomic<StopSignal*> installed_one{nullptr};

const int stop_signals[] = {SIGINT, SIGTERM};

extern "C" void on_stop_signal(int sig) {
  const int saved = errno;
  int none = 0;
  if (caught_signal.compare_exchange_strong(none, sig)) {
    // Non-blocking: a full pipe already holds a wake-up.
    const int fd = wake_fd.load();
    const unsigned char b = static_cast<unsigned char>(sig);
    if (fd >= 0) {
      const ssize_t n = ::write(fd, &b, 1);
      static_cast<void>(n);
    }
  } else {
    // Asked again while stopping: end now, as the signal would have. The
    // signal is blocked while its handler runs, so it lands on return.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
  }
  errno = saved;
}

}  // namespace

struct StopSignalPriv {
  // Reads the pipe; runs the owner's stop() once for the first signal.
  class Watcher : public Thread {
   public:
    explicit Watcher(StopSignalPriv& p) : _p(p) {}
    void run() override { _p.watch(); }
    bool launch() {
      start();
      return _thread != 0;
    }

   private:
    StopSignalPriv& _p;
  };

  // True once stop() has returned for a caught signal.
  class Done : public Condition {
   public:
    bool condition() QUARN_REQUIRES(this) override { return done; }
    bool done QUARN_GUARDED_BY(this) = false;
  };

  explicit StopSignalPriv(StopSignal& o) : owner(o), watcher(*this) {}

  void watch() {
    unsigned char b = 0;
    for (;;) {
      const ssize_t n = ::read(pipe_fd[0], &b, 1);  // the cancellation point
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    {
      detail::NoCancel nocancel;
      owner.stop();
      detail::MutexLock lock(finished);
      finished.done = true;
      finished.notify_all();
    }
  }

  StopSignal& owner;
  Watcher watcher;
  Done finished;
  int pipe_fd[2] = {-1, -1};
  struct sigaction old_actions[2];
  bool is_installed = false;
  int last_signal = 0;  // what signal() reads once removed
};

StopSignal::StopSignal() : _priv(new StopSignalPriv(*this)) {}

StopSignal::~StopSignal() {
  remove();
  delete _priv;
}

bool StopSignal::installed() const { return _priv->is_installed; }

int StopSignal::signal() const { return _priv->is_installed ? caught_signal.load() : _priv->last_signal; }

bool StopSignal::install() {
  StopSignalPriv& p = *_priv;
  StopSignal* none = nullptr;
  if (!installed_one.compare_exchange_strong(none, this)) {
    Quarn::ostream os;
    os << loglevel(Log::error) << "StopSignal::install - "
       << (none == this ? "already installed" : "another StopSignal is installed") << std::endl;
    return false;
  }
  const char* failed = nullptr;
  int err = 0;
  if (::pipe2(p.pipe_fd, O_CLOEXEC) != 0 || ::fcntl(p.pipe_fd[1], F_SETFL, O_NONBLOCK) != 0) {
    failed = "cannot make its pipe";
    err = errno;
  }
  caught_signal = 0;
  p.last_signal = 0;
  {
    detail::MutexLock lock(p.finished);
    p.finished.done = false;
  }
  if (!failed && !p.watcher.launch()) failed = "cannot start its thread";
  int set = 0;
  if (!failed) {
    wake_fd = p.pipe_fd[1];
    struct sigaction act;
    std::memset(&act, 0, sizeof act);
    act.sa_handler = on_stop_signal;
    sigemptyset(&act.sa_mask);
    // Neither handler runs inside the other: the second one ends the process.
    for (int s : stop_signals) sigaddset(&act.sa_mask, s);
    act.sa_flags = SA_RESTART;
    for (; set < 2; ++set) {
      if (::sigaction(stop_signals[set], &act, &p.old_actions[set]) != 0) {
        failed = "cannot set its signal handlers";
        err = errno;
        break;
      }
    }
  }
  if (!failed) {
    p.is_installed = true;
    return true;
  }
  for (int i = 0; i < set; ++i) ::sigaction(stop_signals[i], &p.old_actions[i], nullptr);
  wake_fd = -1;
  p.watcher.stop();
  for (int& fd : p.pipe_fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  installed_one = nullptr;
  Quarn::ostream os;
  os << loglevel(Log::error) << "StopSignal::install - " << failed;
  if (err != 0) os << ": " << std::strerror(err);
  os << std::endl;
  return false;
}

void StopSignal::remove() {
  StopSignalPriv& p = *_priv;
  if (!p.is_installed) return;
  for (int i = 0; i < 2; ++i) ::sigaction(stop_signals[i], &p.old_actions[i], nullptr);
  wake_fd = -1;
  // Cancelled in its read; a stop() under way runs to its end first.
  p.watcher.stop();
  for (int& fd : p.pipe_fd) {
    ::close(fd);
    fd = -1;
  }
  p.last_signal = caught_signal.load();
  p.is_installed = false;
  installed_one = nullptr;
}

bool StopSignal::wait(int timeout_us) { return _priv->finished.wait(timeout_us); }

void StopSignal::stop() { DAQmanager::theDAQmanager()->StopRun(); }

}  // namespace Quarn
