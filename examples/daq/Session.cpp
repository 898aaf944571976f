// The served demo's session: run after run set up, closed and checked.
#include "Session.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>

#include "Print.h"
#include "Verify.h"

using namespace Quarn;

namespace quarn_daq {

// Carries a run from setup to verdict. prepare() settles the number, opens the files and starts a
// fresh Source; end() stops the producer and closes the files; stopped() copies the outcome into a
// RunRecord, which report() later judges and prints. The run's number, record size, problem text
// and stream are shared between threads, so they are touched under _run_mtx. stopped() has to come
// after end(), because end() may still add to the problem text that stopped() copies.
void Session::prepare() {
  std::lock_guard<std::mutex> hold(_run_mtx);
  // The catalogue numbered the run before this hook.
  const unsigned run = _by_catalogue ? (_runs = _rm->get_run_number()) : ++_runs;
  _rm->set_run(run);
  _monitor->reset();
  _problem.clear();
  _settings->show_max_events();
  _bytes = _settings->record_bytes();
  _files.set_run(run);
  _files.configure(_settings->max_file_bytes(), _settings->compressors());
  const std::string base = _with_files ? _dir + "/run" + std::to_string(run) + ".dat" : std::string("none");
  // A series that cannot be opened fails the first write, which ends the
  // run with a line saying so.
  _open = _with_files && _files.open(base) == 0;
  if (!_open && _with_files) _problem = "the files " + base + " could not be opened";
  // The producer sends as many events as a run can count: the run ends at
  // its maximum whatever it is set to meanwhile, or when it is stopped.
  auto src = std::make_shared<Source>(UINT32_MAX, _bytes);
  const std::string why = src->open();
  // A Source that failed to open has no producer, so start() below does nothing and this text,
  // which replaces a file problem noted above, carries the failure to the report.
  if (!why.empty()) _problem = why;
  _module.set_source(src);
  _source = src;  // the previous stream goes with the last user
  src->start();
  say(std::cout,
      "run " + std::to_string(run) + ": started for " +
          (_rm->get_max_events() ? std::to_string(_rm->get_max_events()) : std::string("unlimited")) + " events of " +
          std::to_string(_bytes) + " bytes, files " + base +
          (_with_files ? " of at most " + std::to_string(_settings->max_file_bytes() / 1024) + " kB, compressed by " +
                             compression_text(_files.engine(), _settings->compressors())
                       : std::string()));
}

void Session::end() {
  std::lock_guard<std::mutex> hold(_run_mtx);
  // Blocks until the producer's thread has ended, so the error read next is final.
  if (_source) _source->stop_producer();
  if (_source && _source->producer_error())
    _problem = std::string("the producer failed: ") + std::strerror(_source->producer_error());
  // close() can fail while last_error() is 0; EIO then stands in, so the message never reads as
  // success.
  if (_open && (_files.close() != 0 || _files.last_error() != 0))
    _problem = std::string("the files could not be finished: ") +
               std::strerror(_files.last_error() != 0 ? _files.last_error() : EIO);
  _open = false;
}

void Session::stopped() {
  RunRecord r;
  {
    std::lock_guard<std::mutex> hold(_run_mtx);
    r.run = _runs;
    if (_with_files) r.files = _files.names();
    r.problem = _problem;
    r.with_files = _with_files;
    r.may_drop = _may_drop;
    r.record_bytes = _bytes;
  }
  const RunState& st = _rm->get_status();
  r.events = st.n_trigger();
  r.written = st.n_written();
  std::ostringstream line;
  line << st;
  r.status = line.str();
  // Later causes replace earlier ones: a lost stream wins over a failed write, and both over what
  // end() noted.
  if (_rm->write_failed()) r.problem = "the files could not be written";
  if (_module.broken()) r.problem = "the input stream was lost";
  r.seen = _monitor->seen();
  r.skipped = _monitor->skipped();
  r.faults = _monitor->faults();
  // The record moves into the closure, so report() works on its own copy while the next prepare()
  // overwrites the members.
  _served.finished([r = std::move(r)] { return report(r); });
}

void Session::release() {
  _module.set_source(nullptr);
  std::lock_guard<std::mutex> hold(_run_mtx);
  _source.reset();
}

bool report(const RunRecord& r) {
  std::vector<std::string> problems;
  if (!r.problem.empty()) problems.push_back(r.problem);
  // With 1000 events and 990 written the run fails, unless its sink may drop.
  if (r.written != r.events && !r.may_drop)
    problems.push_back("the run wrote " + std::to_string(r.written) + " of its " + std::to_string(r.events) +
                       " events");
  if (r.faults) problems.push_back("the monitor saw damaged or misordered events");
  // The count passed is the written one, so a run that dropped events is checked against what it
  // wrote.
  const std::string fault = r.with_files ? verify(r.files, r.run, r.written, r.record_bytes) : std::string();
  if (!fault.empty()) problems.push_back(fault);
  const std::string head = "run " + std::to_string(r.run) + ": ";
  say(std::cout, head + r.status);
  say(std::cout, head + "monitor: " + std::to_string(r.seen) + " events checked, " + std::to_string(r.skipped) +
                     " skipped while it was busy, " + std::to_string(r.faults) + " faults");
  for (const std::string& p : problems) say(std::cerr, "quarn_daq: " + head + p);
  if (problems.empty() && r.with_files)
    say(std::cout,
        head + "verified " + std::to_string(r.written) + " events in " + std::to_string(r.files.size()) + " files");
  return problems.empty();
}

}  // namespace quarn_daq
