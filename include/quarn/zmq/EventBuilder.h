// The event builder: modules reading each source's stream from a PULL socket,
// an assembler that puts each event number together from every source, and
// the run manager that writes built events into rotating gzip files.
// The assembler is a plain value used by one thread; modules and run manager
// follow the framework (hooks in the loop's or a command's thread).
#pragma once

#include <quarn/DAQmanager.h>
#include <quarn/Export.h>
#include <quarn/FileIOManager.h>
#include <quarn/Module.h>
#include <quarn/zmq/PassiveModule.h>
#include <quarn/RunManager.h>
#include <quarn/zmq/ZmqSink.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Quarn {

// A built event in the files, little-endian: magic "QZEV" (0x56455A51) u32,
// version u16, flags u16 (bit 0: incomplete), run u32, event u32, blocks
// present u16, sources expected u16, the event's whole length u32 (header
// included); then per source present, in source order: source u32, length
// u32 and the block.
struct QUARN_EXPORT BuiltEventHeader {
  static constexpr uint32_t kMagic = 0x56455A51;
  static constexpr uint16_t kVersion = 1;
  static constexpr uint16_t kIncomplete = 1;
  static constexpr size_t kBytes = 24;
  static constexpr size_t kBlockBytes = 8;

  uint16_t flags = 0;
  uint32_t run = 0;
  uint32_t event = 0;
  uint16_t present = 0;
  uint16_t expected = 0;
  uint32_t length = 0;

  void encode(unsigned char out[kBytes]) const;
  static bool decode(const void* data, size_t size, BuiltEventHeader& h);
};

// One built event read back: its header and each block present.
struct QUARN_EXPORT BuiltEvent {
  BuiltEventHeader header;
  std::vector<std::pair<uint32_t, std::string>> blocks;  // source, block
};

// Reads the built events of one file (gzip or plain). Not thread-safe.
class QUARN_EXPORT BuiltEventReader {
 public:
  BuiltEventReader();
  ~BuiltEventReader();
  BuiltEventReader(const BuiltEventReader&) = delete;
  BuiltEventReader& operator=(const BuiltEventReader&) = delete;
  bool open(const std::string& file);
  // False at the end of the file, or with error() set when it is damaged.
  bool next(BuiltEvent& ev);
  const std::string& error() const { return _error; }

 private:
  bool read(void* out, size_t n);
  void* _in = nullptr;
  std::string _error;
};

// Puts events together. Each source's stream is bound to the run its
// begin-of-run marker names; data of another run, or of a source not bound
// in this run, is stale. An event goes out once every source has given its
// block, has ended its run or is missing (it lacked an event that timed
// out and nothing came from it for the time-out while it was being read;
// it is awaited again once a block of it comes). Not thread-safe.
class QUARN_EXPORT EventAssembler {
 public:
  struct Options {
    std::vector<uint32_t> sources;  // in output order; at most 64
    size_t window = 4096;           // events in assembly before back-pressure
    double timeout = 2.0;           // seconds an event waits for its blocks
    bool keep_incomplete = true;    // write incomplete events (flagged), else drop them
  };
  struct Counters {
    uint64_t built = 0;       // complete events out
    uint64_t incomplete = 0;  // events out with a block missing (written or dropped)
    uint64_t dropped = 0;     // incomplete events dropped by choice
    uint64_t duplicates = 0;  // blocks the builder had already
    uint64_t stale = 0;       // blocks of another run, too late or malformed
  };
  struct Source {
    uint32_t id = 0;
    bool bound = false;  // a begin-of-run marker came in this run
    uint32_t run = 0;
    bool done = false;     // its end-of-run marker came
    bool missing = false;  // lacked in an event that timed out
    uint64_t received = 0;  // data blocks
    uint64_t placed = 0;    // blocks that went into events
    double heard = -1e300;  // last message, or last time it was held back
  };
  // A whole built event; complete says whether every source is in it.
  typedef std::function<void(const char* data, size_t size, bool complete)> Output;

  // Throws std::invalid_argument for no source, more than 64 or a repeated one.
  EventAssembler(const Options& o, Output out);

  // A new run: nothing in assembly, no source bound.
  void begin(uint32_t run);
  // Every event in assembly goes out (incomplete, as the option says).
  void end();
  // One message of source index i (its position in Options::sources);
  // payload is the block of a data message. now: seconds on a steady clock.
  void add(size_t i, const ZmqBlockHeader& h, std::vector<char>&& payload, double now);
  // A message that could not be read as one.
  void malformed() { ++_counters.stale; }
  // Source i was not read at now because the window is full: its silence
  // meanwhile does not make it missing.
  void held(size_t i, double now) { _sources[i].heard = now; }
  // Events waiting longer than the time-out go out; their absent sources
  // become missing.
  void expire(double now);

  size_t pending() const { return _pending.size(); }
  bool full() const { return _pending.size() >= _opt.window; }
  // Whether source i may be read now: always while the window has room;
  // when full, only a source the oldest event in assembly lacks.
  bool wanted(size_t i) const;
  const Counters& counters() const { return _counters; }
  const Source& source(size_t i) const { return _sources[i]; }
  size_t sources() const { return _sources.size(); }
  // Index of a source identifier; sources() when it is not expected.
  size_t indexOf(uint32_t id) const;
  // One past the highest event number seen in this run (0: none yet).
  uint64_t highest() const { return _highest; }
  uint32_t run() const { return _run; }

 private:
  struct Pending {
    std::vector<std::vector<char>> blocks;
    uint64_t mask = 0;
    double born = 0;
  };
  bool ready(const Pending& p) const;
  void emit(uint32_t event, Pending& p);
  void sweep();  // sends out what is ready now that a source's state changed
  void remember(uint32_t event, uint64_t mask);

  Options _opt;
  Output _out;
  std::vector<Source> _sources;
  std::map<uint32_t, Pending> _pending;
  std::deque<std::pair<double, uint32_t>> _order;  // arrival of each event
  std::unordered_map<uint32_t, uint64_t> _recent;  // events out: their blocks
  std::deque<uint32_t> _recentOrder;
  size_t _recentLimit;
  bool _forgotten = false;
  uint32_t _forgottenMax = 0;
  uint64_t _highest = 0;
  uint32_t _run = 0;
  Counters _counters;
  std::vector<char> _buf;
};

// One source's stream: a PULL socket bound to the endpoints given. Its run
// state counts the messages received (triggered), the blocks placed in
// events (written) and, as expected, the events seen from any source, so
// the lag is expected minus written; TimeOut while the source is missing.
class QUARN_EXPORT ZmqSource : public PassiveModule {
 public:
  // Binds every endpoint ("tcp://127.0.0.1:*" picks a free port); throws
  // std::runtime_error when one cannot be bound. rcvhwm bounds the messages
  // queued (and so what pushes back to the senders), rcvbuf the kernel's
  // buffer (0: the system's).
  ZmqSource(const DAQid& id, uint32_t source, const std::vector<std::string>& binds, int rcvhwm = 256,
            int rcvbuf = 256 << 10);
  ~ZmqSource() override;

  uint32_t source() const { return _source; }
  // The endpoints as bound, ports filled in.
  const std::vector<std::string>& endpoints() const { return _bound; }
  void* socket() { return _sock; }
  // One message without waiting: 1 read, 0 none there, -1 malformed (read
  // and discarded). Loop thread only.
  int receive(ZmqBlockHeader& h, std::vector<char>& payload);

  // No hooks of its own, and no blocks handed out: the builder reads the
  // socket itself, in batches.

 private:
  uint32_t _source;
  void* _sock = nullptr;
  std::vector<std::string> _bound;
};

// The builder's run manager: reads its sources in batches, assembles, and
// writes each built event with one write into dir/STEMk_000.dat, ... for
// run k (run numbers counting from 1 in this process). Its run state counts
// events out (triggered), events written and their bytes; the modules
// "incomplete", "dropped", "duplicates" and "stale" count the rest, so the
// console and the status page show them.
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
  };
  // The sources are not owned; they become this run manager's modules.
  EventBuilder(const DAQid& id, const Options& o, const std::vector<ZmqSource*>& sources);
  // Leaves the loop and the registry first: its hooks use its members.
  ~EventBuilder() override;

  // Waits (up to 50 ms) for a message on a source that may be read; set it
  // as the manager's trigger. Owned by the builder.
  DAQTrigger* trigger();
  // The files of the last run that opened; stable once it has stopped.
  std::vector<std::string> files() const;
  // A copy of the counters, from any thread.
  EventAssembler::Counters counters() const;
  // Whether source index i was missing when the figures were last
  // published (kept after the run), from any thread.
  bool missing(size_t i) const { return _missing[i].load(); }
  // Stops the run when files cannot be written.
  bool write_failed() const { return _writeFailed.load(); }

  void PrepareForRun() override;
  void EndOfRun() override;
  void Trigger() override;
  void Acquire() override;

 private:
  class Files;
  class Counter;
  class Wait;
  void write(const char* data, size_t size, bool complete);
  void publish();

  Options _opt;
  std::vector<ZmqSource*> _sources;
  std::unique_ptr<EventAssembler> _asm;
  std::unique_ptr<Files> _files;
  std::vector<std::unique_ptr<Counter>> _counterModules;
  std::unique_ptr<Wait> _trigger;
  std::unique_ptr<std::atomic<bool>[]> _wanted;  // read by the trigger
  std::unique_ptr<std::atomic<bool>[]> _missing;
  std::atomic<bool> _busy{false};                  // the last pass found messages
  std::atomic<bool> _writeFailed{false};
  std::atomic<uint64_t> _c[5];
  std::vector<std::string> _names;
  mutable std::mutex _namesLock;
  uint64_t _out = 0, _written = 0;
  unsigned _runs = 0;
  std::vector<bool> _wasMissing;
};

}  // namespace Quarn
