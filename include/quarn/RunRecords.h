// Run records: what a run catalogue keeps of a program's numbered runs, read
// by whoever shows them (the service's pages and JSON API, the console), the
// cause a thread gives the stops it issues, which ends up in the record, and
// the notice of runs starting and ending that a catalogue follows.
// RunRecords implementations are safe from any thread; a StopCause belongs
// to the thread that made it; RunWatcher's add/remove from any thread. The
// run catalogue implements RunRecords and RunWatcher.
#pragma once

#include <quarn/Export.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Quarn {

class DAQmanager;
class RunManager;

// Why a run ended, as its record says it.
enum class EndReason {
  none,        // still open, or the cause was not given
  max_events,  // the run manager reached its maximum events
  operator_,   // a stop sent through the service, by the credential's user
  program,     // the program's own StopRun or stop
  signal,      // the program was told to end by a signal
  error,       // the run ended on an error
  crashed      // found open when the same program started again
};
// "", "max-events", "operator", "program", "signal", "error", "crashed".
QUARN_EXPORT const char* end_reason_name(EndReason r);
// The reverse of end_reason_name; false for any other text.
QUARN_EXPORT bool end_reason_from_name(const std::string& name, EndReason& r);

// Names the cause of the stops issued from the current thread while it
// lives: the service around an operator's command (with the credential's
// user), a signal's handling around the stop that follows it, the loop when
// a run manager reaches its maximum events. Nested causes: the innermost
// holds. With none, a stop is the program's own.
class QUARN_EXPORT StopCause {
 public:
  explicit StopCause(EndReason reason, const std::string& user = std::string());
  ~StopCause();
  StopCause(const StopCause&) = delete;
  StopCause& operator=(const StopCause&) = delete;

  // The current thread's innermost cause: EndReason::program with none.
  static EndReason reason();
  // Its user; empty with none or when the cause names nobody.
  static std::string user();

 private:
  EndReason _reason;
  std::string _user;
  const StopCause* _outer;
};

// One run as its record holds it. Times are UTC, ISO 8601 with microseconds
// ("2027-01-04T11:43:20.123456Z").
struct RunRecord {
  struct Parameter {
    std::string object, name, type, value;  // vectors' values as JSON arrays
  };
  struct File {
    std::string name;
    uint64_t bytes = 0, events = 0;
    bool cut = false;  // the file ended early (its writer saw a failure)
  };
  struct Comment {
    std::string at, user, text;
  };

  std::string experiment;
  uint32_t run = 0;
  std::string program, host, run_manager;
  std::string started_at, ended_at;  // ended_at empty while the run is open
  EndReason end_reason = EndReason::none;
  std::string end_user;  // who stopped it, for EndReason::operator_
  uint64_t triggered = 0, written = 0, bytes = 0;
  double efficiency = 0;  // per cent
  // Only in a record read on its own (RunRecords::run).
  std::vector<Parameter> parameters;
  std::vector<File> files;
  std::vector<Comment> comments;
};

// Read access to a catalogue's records and the one thing an operator adds
// to them. Every call may block on the database; false says why in error.
class QUARN_EXPORT RunRecords {
 public:
  virtual ~RunRecords() {}

  // The experiment the records belong to.
  virtual std::string experiment() const = 0;
  // The last `last` runs (0: all), newest first, without parameters, files
  // and comments.
  virtual bool runs(unsigned last, std::vector<RunRecord>& out, std::string& error) = 0;
  // Run `number` with its parameters, files and comments.
  virtual bool run(uint32_t number, RunRecord& out, std::string& error) = 0;
  // The run the run manager `runManager` (its identifier) is in, or was in
  // last, from this process: false when it has had none.
  virtual bool current(const std::string& runManager, uint32_t& run, std::string& started_at) = 0;
  // Adds a comment by user to run `number` (0: the current run, or the last
  // one when none is open).
  virtual bool comment(uint32_t number, const std::string& user, const std::string& text, std::string& error) = 0;
  // What keeps runs from being recorded now (the database out of reach,
  // records waiting to be written), empty when nothing does. Never blocks.
  virtual std::string trouble() { return std::string(); }
};

// Told as a run manager's run starts and ends through the acquisition
// manager (StartRun, startRunManager, stopRunManager), in the thread that
// starts or stops it, with cancellation off; never on the per-event path.
// Watchers are told in the order they were added.
class QUARN_EXPORT RunWatcher {
 public:
  virtual ~RunWatcher() {}

  // Before rm's PrepareForRun; may block. False refuses the run, saying why
  // in why: rm does not start and leaves the active set, and the refusal is
  // logged. Watchers after a refusing one are not asked.
  virtual bool run_starting(RunManager& rm, std::string& why) = 0;
  // After rm's Start, before its first event.
  virtual void run_started(RunManager& rm) = 0;
  // After rm's Stop; StopCause tells why. The loop's thread calls it at a
  // run's end: it must not block beyond a short lock.
  virtual void run_stopped(RunManager& rm) = 0;

  // Adds w (not owned), once. Any thread.
  static void add(RunWatcher* w);
  // Removes w. Blocks until no notice is being given (so w may go once it
  // returns); never call it from a notice.
  static void remove(RunWatcher* w);

 private:
  friend class DAQmanager;
  static bool starting(RunManager& rm, std::string& why);
  static void started(RunManager& rm);
  static void stopped(RunManager& rm);
};

}  // namespace Quarn
