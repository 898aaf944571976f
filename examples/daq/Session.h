// The served demo's session: sets each run up as the service starts the run
// manager and closes it as it stops, and hands each finished run's report
// to main, which checks its files. prepare() runs in a worker thread of the
// service; end() and stopped() in the loop's thread after a run's last
// event, or in the service's for a stop; release() and report() in main.
#pragma once

#include <quarn/soap/servedProgram.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CheckingMonitor.h"
#include "DaqRunManager.h"
#include "Files.h"
#include "Settings.h"
#include "Source.h"

namespace quarn_daq {

// One finished run, as its run manager left it; main checks its files.
struct RunRecord {
  unsigned run = 0;
  std::vector<std::string> files;
  uint32_t events = 0, written = 0;
  std::string status;   // the run manager's status line
  std::string problem;  // what went wrong while it ran; empty when nothing
  uint64_t seen = 0, skipped = 0, faults = 0;
  bool with_files = true;  // false: the records were only sent
  bool may_drop = false;   // the sink drops what finds no room
  int record_bytes = 0;    // the run's record size
};

class Session : public RunHooks {
 public:
  // Runs are numbered on from last_run, the highest found in dir; their
  // reports go to served, which outlives the session.
  Session(const std::string& dir, unsigned last_run, DataFiles& files, PipeModule& module, Quarn::ServedProgram& served)
      : _dir(dir), _files(files), _module(module), _served(served), _runs(last_run) {}

  // The runs take the numbers the run catalogue gave the run manager,
  // instead of counting on from the directory's. Set before serving.
  void number_by_catalogue() { _by_catalogue = true; }
  // Records only sent: no files; dropping: fewer written than taken is fine.
  // Set before serving.
  void set_output(bool with_files, bool may_drop) {
    _with_files = with_files;
    _may_drop = may_drop;
  }
  // The objects each run sets up; set before serving, not owned.
  void attach(DaqRunManager* rm, CheckingMonitor* monitor, Settings* settings) {
    _rm = rm;
    _monitor = monitor;
    _settings = settings;
  }

  // Opens the run's files with the settings in force and gives the module
  // a fresh stream.
  void prepare() override;
  // Blocks until the producer has ended; finishes the files.
  void end() override;
  // Queues the run's report for main.
  void stopped() override;

  // At exit, once no run can start: the last stream goes.
  void release();

 private:
  std::string _dir;
  DataFiles& _files;
  PipeModule& _module;
  Quarn::ServedProgram& _served;
  DaqRunManager* _rm = nullptr;
  CheckingMonitor* _monitor = nullptr;
  Settings* _settings = nullptr;

  bool _with_files = true, _may_drop = false, _by_catalogue = false;

  std::mutex _run_mtx;  // the run being set up or closed
  unsigned _runs;
  int _bytes = 0;  // the record size of the run
  bool _open = false;
  std::string _problem;
  std::shared_ptr<Source> _source;
};

// Checks a finished run's files and says what it did; false when they do
// not hold the events 0..n-1 the run wrote, each once. Reads files: in main.
bool report(const RunRecord& r);

}  // namespace quarn_daq
