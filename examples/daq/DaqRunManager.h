// The demo's run manager: writes each event's block into the files (and,
// in the sending program, hands it to an output of records as well), moves
// the progress line, and shows the checking monitor's counts. writeData and
// EndOfEvent run in the loop's thread; the monitoring calls in the
// service's, which serialises them. A program that serves run after run
// derives its per-run work from RunHooks.
#pragma once

#include <quarn/RunManager.h>

#include <atomic>
#include <string>

#include "Files.h"
#include "ProgressLine.h"

namespace quarn_daq {

// What a program that serves run after run does around each run; the
// DaqRunManager calls it from its run hooks.
class RunHooks {
 public:
  virtual ~RunHooks() {}
  virtual void prepare() = 0;  // PrepareForRun: before the modules get ready
  virtual void end() = 0;      // EndOfRun: the last event is written
  virtual void stopped() = 0;  // after Stop: the monitor has stopped too
};

// Where records go besides (or instead of) the files; called in the loop's
// thread for each event. The sending program's sink.
class RecordOutput {
 public:
  virtual ~RecordOutput() {}
  // False when the record was not taken (dropped).
  virtual bool send(const char* data, int size) = 0;
};

class DaqRunManager : public Quarn::RunManager {
 public:
  // progress and hooks may be null; neither is owned.
  DaqRunManager(const Quarn::DAQid& id, DataFiles& files, ProgressLine* progress, RunHooks* hooks = nullptr)
      : RunManager(id), _files(files), _progress(progress), _hooks(hooks) {}
  // Its hooks use its members: out of the loop and the registry (and out of
  // reach of any request) before they go.
  ~DaqRunManager() override;

  // Data that cannot be written ends the run.
  int writeData(int size, const char* data) override;
  void EndOfEvent() override;

  void PrepareForRun() override;
  void EndOfRun() override;
  void Stop() override;

  // The monitor's counts as a line of text. The service serialises the
  // monitoring calls, so the text stays put until the next one.
  bool get_monitor_data(int& size, char** data) override;
  // The console's reset-monitor: what get_monitor_data shows starts again
  // from 0 (the service serialises it with the monitoring calls).
  void reset_monitor_data() override;

  bool write_failed() const { return _write_failed; }
  // Records go to output as well, or (without files) only there; set before
  // any run, not owned.
  void set_output(RecordOutput* output, bool with_files) {
    _output = output;
    _with_files = with_files;
  }
  // The run number, also for threads other than the one that set it.
  void set_run(unsigned run) {
    _run = run;
    set_run_number(run);
  }

 private:
  DataFiles& _files;
  ProgressLine* _progress;
  RunHooks* _hooks;
  std::atomic<bool> _write_failed{false};
  std::atomic<unsigned> _run{0};
  std::string _monitor_text;
  RecordOutput* _output = nullptr;
  bool _with_files = true;
};

}  // namespace quarn_daq
