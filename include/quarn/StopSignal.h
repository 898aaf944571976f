// StopSignal: lets a program stop cleanly on SIGINT and SIGTERM. The signal
// handler only writes the signal's number into a pipe; a watcher thread
// reads it and calls stop() (DAQmanager::StopRun by default), which wakes a
// main thread waiting in WaitForEndOfRun or in wait(). Any later SIGINT or
// SIGTERM ends the process at once, with the signal's default action.
// One object may be installed per process; install and remove it from one
// thread. A derived class overrides stop() to stop something else.
#pragma once

#include <signal.h>

#include <quarn/Export.h>

namespace Quarn {

struct StopSignalPriv;

class QUARN_EXPORT StopSignal {
 public:
  StopSignal();
  virtual ~StopSignal();  // remove()s, so blocks while stop() runs

  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Catches SIGINT and SIGTERM from now on; false (logged) when another
  // object is installed, or the pipe, the watcher thread or the handlers
  // cannot be set up. A signal caught earlier is forgotten.
  bool install();
  // Puts back the actions found by install() and ends the watcher; blocks
  // until a stop() under way has returned. Nothing when not installed.
  void remove();
  bool installed() const;

  // The first signal caught since install() (kept after remove()), 0 when
  // none. Set in the handler itself, so a caller that finds 0 before starting a run knows
  // that any later signal will stop that run.
  int signal() const;
  // Blocks until stop() has returned for a caught signal, or timeout_us
  // microseconds have passed (0 or less: no limit); true when it has.
  bool wait(int timeout_us);

  // The action for the first signal, run in the watcher thread (never in
  // signal context) with cancellation disabled.
  virtual void stop();

 private:
  friend struct StopSignalPriv;
  StopSignalPriv* _priv;  // owned
};

}  // namespace Quarn
