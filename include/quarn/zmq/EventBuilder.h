// The event builder's run manager: reads its sources' streams, assembles
// them and writes built events into rotating gzip files. Hooks run in the
// loop's or a command's thread; the readers marked so work from any thread.
// Nothing to override. Includes the builder's other families: the file
// format (BuiltEvent.h), the assembler and the sources.
#pragma once

#include <quarn/DAQmanager.h>
#include <quarn/Export.h>
#include <quarn/FileIOManager.h>
#include <quarn/Figure.h>
#include <quarn/Module.h>
#include <quarn/Mutex.h>
#include <quarn/RunManager.h>
#include <quarn/ThreadSafety.h>
#include <quarn/zmq/BuiltEvent.h>
#include <quarn/zmq/EventAssembler.h>
#include <quarn/zmq/PassiveModule.h>
#include <quarn/zmq/ZmqSink.h>
#include <quarn/zmq/ZmqSource.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace Quarn {

// The builder's run manager: reads its sources in batches, assembles, and
// writes each built event with one write into dir/STEMk_000.dat, ... for
// run k. A number set on the run manager since its last run (by a run
// watcher such as the run catalogue, before PrepareForRun, or by the
// program) is the run's; else run numbers go on from the highest run found
// in dir (plus one), and a run whose first file exists already moves on to
// the next free number, with a log line. Files are created exclusively: a
// given number whose files exist writes nothing (write_failed, an error
// line), so files and records never disagree. Its run state counts
// events out (triggered), events written and their bytes; figures (modules
// of their own, for the console, /status.json and /metrics) count the rest:
// "incomplete", "dropped", "duplicates", "stale", "stray", "on-disk" (built
// events a reader decodes from the files should the process die now), and
// per source "malformed<ID>" and "incomplete<ID>" (events out without it).
class QUARN_EXPORT EventBuilder : public RunManager {
 public:
  struct Options {
    double timeout = 2.0;
    size_t window = 4096;
    bool keep_incomplete = true;
    std::string dir = ".";
    std::string stem = "run";
    unsigned long max_file_bytes = 64ul << 20;
    bool compress = true;
    double flush_interval = 1.0;  // seconds a compressed event waits before it is decodable from disk
  };
  // The sources are not owned; they become this run manager's modules.
  EventBuilder(const DAQid& id, const Options& o, const std::vector<ZmqSource*>& sources);
  // Leaves the loop and the registry first: its hooks use its members.
  ~EventBuilder() override;

  // Waits (up to 50 ms) for a message on a source that may be read; set it
  // as the manager's trigger. Owned by the builder.
  DAQTrigger* trigger();
  // The files of the last run that opened, from any thread; stable once the
  // run has stopped.
  std::vector<std::string> files() const;
  // A copy of the counters, from any thread.
  EventAssembler::Counters counters() const;
  // Built events a reader decodes from the files should the process die
  // now (as last published), from any thread.
  uint64_t on_disk() const { return _onDisk.load(); }
  // Whether source index i was missing when the figures were last
  // published (kept after the run), from any thread.
  bool missing(size_t i) const { return _missing[i].load(); }
  // Stops the run when files cannot be written.
  bool write_failed() const { return _writeFailed.load(); }
  // The front-ends' run source index i was bound to in the last run (its
  // begin-of-run marker), 0 while it has sent none; from any thread.
  uint32_t source_run(size_t i) const { return _sourceRun[i].load(); }
  // The highest run k of dir/STEMk_NNN.dat in dir, 0 when there is none.
  static unsigned highestRun(const std::string& dir, const std::string& stem);

  void PrepareForRun() override;
  void EndOfRun() override;
  void Trigger() override;
  void Acquire() override;

 private:
  class Files;
  class Wait;
  void write(const char* data, size_t size, bool complete);
  void publish();

  Options _opt;
  std::vector<ZmqSource*> _sources;
  std::unique_ptr<EventAssembler> _asm;
  std::unique_ptr<Files> _files;
  // incomplete, dropped, duplicates, stale, stray, on-disk; then malformed<ID>
  // and incomplete<ID> per source.
  std::vector<std::unique_ptr<Figure>> _figures;
  std::unique_ptr<Wait> _trigger;
  std::unique_ptr<std::atomic<bool>[]> _wanted;  // read by the trigger
  std::unique_ptr<std::atomic<bool>[]> _missing;
  std::unique_ptr<std::atomic<uint32_t>[]> _sourceRun;
  std::atomic<bool> _busy{false};  // the last pass found messages
  std::atomic<bool> _writeFailed{false};
  bool _opened = false;  // the run's files opened
  std::atomic<uint64_t> _c[7];
  std::atomic<uint64_t> _onDisk{0};
  mutable Mutex _namesLock;
  std::vector<std::string> _names QUARN_GUARDED_BY(_namesLock);  // the last run's files
  uint64_t _out = 0, _written = 0;
  unsigned _runs = 0;  // the last run's number
  std::vector<bool> _wasMissing;
};

}  // namespace Quarn
