// IOhandler: a thread waits for input that the system announces with a
// signal; the handler counts it and releases the waiter through a semaphore
// private to the process. Register/Unregister belong to one controlling
// thread, the waits to any thread. No virtual operations.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>

#include <quarn/Export.h>

namespace Quarn {

class QUARN_EXPORT IOhandler {
 public:
  // Obtains the semaphore (value 1). On failure it reports on standard
  // error and every later wait fails at once instead of blocking.
  explicit IOhandler(int s);
  // Unregisters if registered, then removes the semaphore.
  ~IOhandler();
  IOhandler(const IOhandler&) = delete;
  IOhandler& operator=(const IOhandler&) = delete;

  // Makes this the notifier that receives signum and installs the handler,
  // remembering the action in force so that Unregister can put it back.
  // A notifier registered before is unregistered first. f runs inside the
  // signal handler (so it may only use async-signal-safe operations) with p
  // as its argument; f may be null. Not to be called from f. Returns 0, or
  // -1 when the action could not be installed (reported on standard error).
  int Register(void (*f)(void*) = nullptr, void* p = nullptr);
  // Puts back the action that was in force before Register. Must not be
  // called from the callback. Does nothing if this notifier is not the
  // registered one.
  void Unregister();

  void ResetTrg();
  // Clears Data() and takes the semaphore; blocks only while a surplus of
  // earlier signals is not there to take. A cancellation point (nothing is
  // taken when a cancellation ends it). Returns 0, or -1 on failure.
  int PrepareForData();
  double GetNtrg() const;
  bool Data() const;
  // Blocks until the handler has run since PrepareForData (or returns at
  // once while earlier signals left a surplus); signals that do not belong
  // to this notifier do not end the wait. A cancellation point, acted on
  // within a tenth of a second. Returns 0, or -1 on failure.
  int WaitForData();

  // The signal handler. Async-signal-safe; preserves errno.
  static void gotIO(int x);

 private:
  int lock();
  int unlock();
  // Ends the registration (registration lock held, this is the instance):
  // puts back the earlier action and waits for running handlers to finish.
  void withdraw();

  int signum;
  std::atomic<double> nTrg;
  std::atomic<bool> newData;
  int sem;
  // The action that Register replaced, put back by Unregister.
  struct sigaction oldIO;
  std::atomic<void (*)(void*)> func;
  std::atomic<void*> ptr;
  // The process that created the semaphore: only it removes the semaphore,
  // so a copy of the object in a forked child leaves the parent's intact.
  pid_t owner;

  static std::atomic<IOhandler*> instance;
};

}  // namespace Quarn
