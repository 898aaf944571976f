// The plain demo's run, from source to disk and back.
#include "PlainRun.h"

#include <quarn/DAQmanager.h>
#include <quarn/Module.h>
#include <quarn/StopSignal.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "CheckingMonitor.h"
#include "DaqRunManager.h"
#include "Files.h"
#include "Print.h"
#include "ProgressLine.h"
#include "Settings.h"
#include "Source.h"
#include "Verify.h"

using namespace Quarn;
namespace fs = std::filesystem;

namespace quarn_daq {

int run_plain(const Options& o) {
  const std::string& dir = o.dir;
  const uint32_t n_events = o.events;
  std::error_code ec;
  // No file of an earlier series is ever overwritten unless asked: a run
  // meets one only by mistake, and its events would be lost.
  const std::vector<std::string> earlier = plain_series_in(dir);
  if (!earlier.empty() && !o.overwrite) {
    std::cerr << "quarn_daq: " << earlier.front() << " exists: the directory holds an earlier series ("
              << earlier.size() << " files); choose another with -o, or replace it with --overwrite\n";
    return 1;
  }
  // Replaced as a whole, so no file of the old series is read as the new
  // one's.
  for (const std::string& f : earlier)
    if (!fs::remove(f, ec) && ec) {  // one gone meanwhile is gone
      std::cerr << "quarn_daq: cannot remove " << f << ": " << ec.message() << "\n";
      return 1;
    }
  say(std::cout, "quarn_daq: files compressed by " + compression_text(o.compression.engine, o.compression.threads) +
                     (earlier.empty() ? std::string()
                                      : "; the earlier series of " + std::to_string(earlier.size()) + " files in " +
                                            dir + " was removed"));

  // ---- the data path, from source to disk ----
  // The monitor first, while this is the process's only thread: making the
  // first one sets up the process-wide barrier of its hand-off, which waits
  // for every running thread of the process to pass a grace period (tens of
  // milliseconds once the reader and compressor threads exist).
  std::unique_ptr<CheckingMonitor> checking(new CheckingMonitor(256));
  auto source = std::make_shared<Source>(n_events, o.record_bytes);
  if (const std::string why = source->open(); !why.empty()) {
    std::cerr << "quarn_daq: " << why << "\n";
    return 1;
  }
  // Opened before the run, so an unwritable directory is reported before any
  // data is taken.
  DataFiles files(static_cast<unsigned long>(o.max_kb) * 1024, kRunNumber, o.compression);
  if (files.open(dir + "/run.dat") != 0) return 1;  // the manager said why
  ProgressLine progress(n_events, files);

  // Modules and run managers register with the manager as they are made.
  // These two refer to objects on this stack, so they are deleted (which
  // takes them out of the registry) before those go, rather than by the
  // manager at exit: declared after them, they are destroyed first.
  auto module = std::make_unique<PipeModule>(DAQid("pipe"));
  module->set_source(source);
  auto rm = std::make_unique<DaqRunManager>(DAQid("daq"), files, &progress);
  rm->set_run_number(kRunNumber);
  rm->addModule(module.get());
  rm->set_max_events(n_events);
  CheckingMonitor* monitor = checking.release();
  rm->set_monitor(monitor);  // which owns it from now on
  Settings settings(*module, *rm, o.values());
  rm->Activate();

  DAQmanager* mgr = DAQmanager::theDAQmanager();
  RecordTrigger trigger(*module, 100000);
  mgr->set_trigger(&trigger);

  // ---- the run ----
  // From here on SIGINT and SIGTERM stop the run (the watcher calls
  // StopRun, which wakes the wait below) instead of ending the program
  // with its last file cut. It stays installed to the end, so a second
  // signal ends the program at once however far it got.
  StopSignal stop_signal;
  if (!stop_signal.install()) return 1;  // it said why
  mgr->StartRun(DAQmanager::Threaded);   // returns at once; the loop has its own thread
  // A signal caught before the run started found nothing to stop.
  if (stop_signal.signal() != 0) mgr->StopRun();
  source->start();
  progress.start();

  // The run ends by itself after n events. A source that falls silent would
  // leave it waiting for ever, so the wait is in steps, and the run is
  // stopped when no event came for 10 s.
  bool stalled = false;
  for (unsigned last = 0, idle = 0; mgr->isRunning() && !stalled;) {
    mgr->WaitForEndOfRun(1000000);
    const unsigned now = rm->get_status().n_trigger();
    idle = now == last ? idle + 1 : 0;
    last = now;
    stalled = mgr->isRunning() && idle >= 10;
  }
  // Joins the loop thread; after a stall it also ends the run. A run
  // manager that did not reach its last event is still running then: it is
  // stopped here, which stops its module and its monitor.
  mgr->StopRun();
  if (rm->get_status().isRunning()) mgr->stopRunManager(rm.get());
  mgr->set_trigger(nullptr);

  // ---- everything down, in order ----
  // The display first, so nothing overwrites what follows; then the source
  // (producer, Fifo, pipe); the files last, which writes the last trailer.
  progress.finish(rm->get_status().n_trigger());
  const int producer_error = source->producer_error();
  module->set_source(nullptr);
  source->close();
  const int closed = files.close();

  // ---- what the run did ----
  const RunState& st = rm->get_status();
  std::cout << st << std::endl;
  uintmax_t on_disk = 0;
  for (const std::string& f : files.names()) {
    const uintmax_t size = fs::file_size(f, ec);
    if (!ec) on_disk += size;
  }
  std::cout << "files: " << files.names().size() << " in " << dir << ", " << on_disk << " bytes on disk\n"
            << "monitor: " << monitor->seen() << " events checked, " << monitor->skipped()
            << " skipped while it was busy, " << monitor->faults() << " faults\n"
            << "trigger: " << trigger.timeouts() << " time-outs" << std::endl;

  // A run stopped by a signal must have written exactly the events it took.
  const int signo = stop_signal.signal();
  const uint32_t due = signo != 0 ? st.n_trigger() : n_events;
  std::vector<std::string> problems;
  if (module->broken()) problems.push_back("the input stream was lost");
  if (stalled) problems.push_back("no event came for 10 s: the run was stopped");
  if (rm->write_failed()) problems.push_back("the files could not be written");
  if (closed != 0 || files.last_error() != 0)
    problems.push_back(std::string("the files could not be finished: ") +
                       std::strerror(files.last_error() != 0 ? files.last_error() : EIO));
  if (producer_error) problems.push_back(std::string("the producer failed: ") + std::strerror(producer_error));
  if (st.n_trigger() != due)
    problems.push_back("the run took " + std::to_string(st.n_trigger()) + " events instead of " +
                       std::to_string(n_events));
  if (monitor->faults()) problems.push_back("the monitor saw damaged or misordered events");
  if (Module::countBlocks() != 0)
    problems.push_back(std::to_string(Module::countBlocks()) + " data blocks were never given back");
  const std::string fault = verify(files.names(), kRunNumber, due, o.record_bytes);
  if (!fault.empty()) problems.push_back(fault);

  if (!problems.empty()) {
    for (const std::string& p : problems) std::cerr << "quarn_daq: " << p << "\n";
    return 1;
  }
  std::cout << "verified " << due << " events in " << files.names().size() << " files";
  if (signo != 0) std::cout << "; the run was stopped by " << strsignal(signo);
  std::cout << std::endl;
  return signo != 0 ? 128 + signo : 0;
}

}  // namespace quarn_daq
