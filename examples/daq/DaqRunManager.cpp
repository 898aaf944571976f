// The demo's run manager.
#include "DaqRunManager.h"

#include <quarn/DAQmanager.h>
#include <quarn/logger.h>

#include "CheckingMonitor.h"

using namespace Quarn;

namespace quarn_daq {

// Passes each event's block to the optional output and to the files, and the stages of a run to
// the optional hooks. The first block the files do not take sets _write_failed and asks for a
// stop; PrepareForRun clears the flag for the next run. The destructor retires the manager before
// deleting its registration.
DaqRunManager::~DaqRunManager() {
  DAQmanager* mgr = DAQmanager::theDAQmanager();
  mgr->retireRunManager(this);
  mgr->deleteRunManager(this);
}

int DaqRunManager::writeData(int size, const char* data) {
  if (_output) {
    // When files are written too, a record the output drops is not reported: the result is that of
    // the files.
    const bool sent = _output->send(data, size);
    if (!_with_files) return sent ? size : 0;
  }
  const int n = _files.write(data, static_cast<size_t>(size));
  if (n == size) return n;
  // Data that cannot be written ends the run: a short run is better than
  // one that goes on losing events.
  if (!_write_failed.exchange(true)) {
    // exchange returns the old flag, so only the first failure of a run is logged.
    Quarn::ostream log;
    log << loglevel(Log::error) << "cannot write to " << _files.get_file_name() << "; stopping the run" << std::endl;
  }
  PrepareToStop(true);
  return 0;
}

void DaqRunManager::EndOfEvent() {
  if (_progress) _progress->update(status.n_trigger());
}

void DaqRunManager::PrepareForRun() {
  _write_failed = false;
  if (_hooks) _hooks->prepare();
}

void DaqRunManager::EndOfRun() {
  if (_hooks) _hooks->end();
}

void DaqRunManager::Stop() {
  RunManager::Stop();
  if (_hooks) _hooks->stopped();
}

bool DaqRunManager::get_monitor_data(int& size, char** data) {
  const CheckingMonitor* m = dynamic_cast<CheckingMonitor*>(get_monitor());
  if (!m) return RunManager::get_monitor_data(size, data);
  _monitor_text = "run " + std::to_string(_run) + ": " + std::to_string(m->seen()) + " events checked, last " +
                  std::to_string(m->last()) + ", " + std::to_string(m->skipped()) + " skipped while it was busy, " +
                  std::to_string(m->faults()) + " faults\n";
  size = static_cast<int>(_monitor_text.size());
  // The pointer stays valid after the return because the text is a member.
  if (data) *data = _monitor_text.data();
  return true;
}

void DaqRunManager::reset_monitor_data() {
  if (CheckingMonitor* m = dynamic_cast<CheckingMonitor*>(get_monitor())) m->clear_counts();
}

}  // namespace quarn_daq
