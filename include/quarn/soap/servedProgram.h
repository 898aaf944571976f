// The start-up of a program served until it is stopped: the remote-control
// service on HOST:PORT, the loop in loop mode, main waiting for the
// stopServer operation or SIGINT/SIGTERM while it runs what finished runs
// report, then everything down in order and the exit status.
// set_address, start, serve, stop and ended from main's thread, in that
// order; finished() and say() from any thread. Nothing to derive.
#pragma once

#include <quarn/Export.h>
#include <quarn/soap/quarnService.h>

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

namespace Quarn {

class DAQTrigger;
class RunManager;

class QUARN_EXPORT ServedProgram {
 public:
  // What a finished run reports, run in main's thread (in serve() or
  // stop()); false when the run was unsound.
  typedef std::function<bool()> Report;

  // name starts every line the program's start-up prints ("quarn-builder").
  explicit ServedProgram(const std::string& name);
  // Does what stop() does when start() succeeded and stop() was not called.
  ~ServedProgram();
  ServedProgram(const ServedProgram&) = delete;
  ServedProgram& operator=(const ServedProgram&) = delete;

  // [HOST:]PORT, HOST possibly in brackets, loopback when it is left out.
  static bool parse_address(const std::string& text, std::string& host, int& port);
  // The address to serve on; false (said on standard error) when text is
  // not [HOST:]PORT.
  bool set_address(const std::string& text);
  const std::string& host() const { return _host; }
  // The port bound once started (the one asked for before).
  int port() const;

  // The service, to be set up (credentials, pages) before start().
  quarnService& service() { return _service; }

  // Sets trigger as the manager's, catches SIGINT and SIGTERM, starts the
  // service and then the loop in loop mode, which rests until a start
  // command brings a run manager in. False (said on standard error or in
  // the log, the trigger taken back) when the signals or the service cannot
  // be set up.
  bool start(DAQTrigger* trigger);

  // Queues a finished run's report for main. Any thread; never blocks
  // beyond the queue's lock.
  void finished(Report report);
  // Blocks until the stopServer operation or a signal, running the reports
  // as they come and tick (when given) at least every 200 ms.
  void serve(const std::function<void()>& tick = std::function<void()>());
  // Everything down in order: the service (no request any more), rm when it
  // is still running (after its event in progress, which closes its files),
  // the loop, the trigger; then down (when given), then the reports left.
  // Blocks until each has stopped.
  void stop(RunManager* rm, const std::function<void()>& down = std::function<void()>());
  // Says how serving ended; the exit status: 1 when sound is false or a
  // report was, else 128 + the signal that ended it, or 0.
  int ended(bool sound = true);

  // The signal that ended serving, 0 while none has.
  int signal() const;
  // Writes line and a newline to out as one piece, so lines of several
  // threads never mix. Any thread.
  static void say(std::ostream& out, const std::string& line);

 private:
  struct Impl;
  void runReports(int timeout_us);

  std::string _name;
  std::string _address, _host = "127.0.0.1";
  int _port = 0;
  quarnService _service;
  std::unique_ptr<Impl> _impl;
  bool _started = false, _stopped = false, _sound = true;
};

}  // namespace Quarn
