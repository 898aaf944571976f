// The event builder: modules reading each source's stream from a PULL socket,
// an assembler that puts each event number together from every source, and
// the run manager that writes built events into rotating gzip files.
// The assembler is a plain value used by one thread; modules and run manager
// follow the framework (hooks in the loop's or a command's thread).
#pragma once

#include <quarn/DAQmanager.h>
#include <quarn/Export.h>
#include <quarn/FileIOManager.h>
#include <quarn/Figure.h>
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
#include <set>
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
  // The longest event the builder writes: 64 sources of blocks of at most
  // 16 MiB (a source's bound); a reader refuses longer ones.
  static constexpr size_t kMaxBytes = kBytes + 64 * (kBlockBytes + (16u << 20));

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
  // False at the end of the file, or with error() set when it is damaged,
  // or with cut() set when it ends before its end (a writer that died): the
  // events before the cut were all read whole.
  bool next(BuiltEvent& ev);
  const std::string& error() const { return _error; }
  bool cut() const { return _cut; }

 private:
  // 1 all read, 0 the file ends first (cut set), -1 damaged.
  int read(void* out, size_t n);
  void* _in = nullptr;
  std::string _error;
  bool _cut = false;
};

// Puts events together. Each source's stream is bound to the run its
// begin-of-run marker names; data of another run, or of a source not bound
// in this run, is stale. An event goes out once every source has given its
// block, has passed it (sent a later event), has ended its run or is
// missing. A source is missing only when it lacked an event that timed out
// while it had no connection and had been silent for the time-out: a
// source that has not begun the run, or is connected but silent (paused,
// busy), is waited for, and the window pushes back on the others. A missing
// source is awaited again as soon as anything of it comes. A block that
// jumps ahead of its source's sequence is set aside until the source's next
// message shows whether the source goes on from it (placed) or from where
// it was (counted stray and dropped), so one out-of-order number never
// decides for the events around it. Not thread-safe.
class QUARN_EXPORT EventAssembler {
 public:
  struct Options {
    std::vector<uint32_t> sources;  // in output order; at most 64
    size_t window = 4096;           // events in assembly before back-pressure
    double timeout = 2.0;           // seconds an event waits for a silent source
    bool keep_incomplete = true;    // write incomplete events (flagged), else drop them
  };
  struct Counters {
    uint64_t built = 0;       // complete events out
    uint64_t incomplete = 0;  // events out with a block missing (written or dropped)
    uint64_t dropped = 0;     // incomplete events dropped by choice
    uint64_t duplicates = 0;  // blocks the builder had already
    uint64_t stale = 0;       // blocks of another run, of no run, or too late
    uint64_t stray = 0;       // blocks ahead of their source's sequence that it did not follow
    uint64_t malformed = 0;   // messages that could not be read as one (all sources)
  };
  struct Source {
    uint32_t id = 0;
    bool bound = false;  // a begin-of-run marker came in this run
    uint32_t run = 0;
    bool done = false;       // its end-of-run marker came
    bool missing = false;    // lacked in an event that timed out, gone and silent
    bool connected = false;  // a sender is connected (kept across runs)
    uint64_t received = 0;   // data blocks
    uint64_t placed = 0;     // blocks that went into events
    uint64_t lacked = 0;     // events out without its block
    uint64_t malformed = 0;  // messages of its socket that could not be read
    uint64_t stray = 0;      // blocks set aside and dropped
    uint64_t next = 0;       // one past the highest event placed
    double heard = -1e300;   // last message, or last time it was held back
    bool aside = false;      // a block ahead of the sequence waits for the next message
    uint32_t asideEvent = 0;
    std::vector<char> asideBlock;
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
  // A message of source i that could not be read as one.
  void malformed(size_t i);
  // Whether a sender is connected to source i: a source with one is never
  // judged missing, whatever its silence.
  void connected(size_t i, bool yes) { _sources[i].connected = yes; }
  // Source i was not read at now because the window is full: its silence
  // meanwhile does not make it missing.
  void held(size_t i, double now) { _sources[i].heard = now; }
  // A block set aside by a source silent for the time-out is placed; the
  // oldest events waiting longer than the time-out go out when every source
  // they lack is done, has passed them or is missing (those gone and silent
  // become missing here).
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
  // One past the highest event number placed in this run (0: none yet).
  uint64_t highest() const { return _highest; }
  uint32_t run() const { return _run; }

 private:
  struct Pending {
    std::vector<std::vector<char>> blocks;
    uint64_t mask = 0;
    double born = 0;
  };
  bool ready(uint32_t event, const Pending& p) const;
  void emit(uint32_t event, Pending& p);
  void sweep();  // sends out what is ready now that a source's state changed
  void place(size_t i, uint32_t event, std::vector<char>&& payload, double now);
  void takeAside(size_t i, double now);
  void remember(uint32_t event, uint64_t mask);

  Options _opt;
  Output _out;
  std::vector<Source> _sources;
  std::map<uint32_t, Pending> _pending;
  std::deque<std::pair<double, uint32_t>> _order;  // arrival of each event
  // Events out and their blocks, forgotten lowest number first, so one far
  // number never moves the floor below which blocks are too late.
  std::map<uint32_t, uint64_t> _recent;
  size_t _recentLimit;
  uint64_t _floor = 0;  // blocks of events below it are too late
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
  // The largest block a source takes by default: 64 of them and their
  // headers still fit the 32-bit length of a built event.
  static constexpr size_t kMaxBlock = 16u << 20;

  // Binds every endpoint ("tcp://127.0.0.1:*" picks a free port); throws
  // std::runtime_error when one cannot be bound. rcvhwm bounds the messages
  // queued (and so what pushes back to the senders), rcvbuf the kernel's
  // buffer (0: the system's); a frame beyond max_block bytes ends its
  // connection before anything is allocated for it.
  ZmqSource(const DAQid& id, uint32_t source, const std::vector<std::string>& binds, int rcvhwm = 256,
            int rcvbuf = 256 << 10, size_t max_block = kMaxBlock);
  ~ZmqSource() override;

  uint32_t source() const { return _source; }
  // The endpoints as bound, ports filled in.
  const std::vector<std::string>& endpoints() const { return _bound; }
  void* socket() { return _sock; }
  // One message without waiting: 1 read, 0 none there, -1 malformed (read
  // and discarded: not a header of this version, a header of another
  // source, a block whose frame is not the length its header says, or
  // frames beyond). Loop thread only.
  int receive(ZmqBlockHeader& h, std::vector<char>& payload);
  // Senders connected now, from the socket's connection events read
  // without waiting. Loop thread only.
  size_t peers();

  // No hooks of its own, and no blocks handed out: the builder reads the
  // socket itself, in batches.

 private:
  uint32_t _source;
  void* _sock = nullptr;
  void* _monitor = nullptr;  // connection events of _sock
  std::set<int> _peers;      // descriptors of the connections accepted
  std::vector<std::string> _bound;
};

// The builder's run manager: reads its sources in batches, assembles, and
// writes each built event with one write into dir/STEMk_000.dat, ... for
// run k. Run numbers go on from the highest run found in dir (plus one);
// files are created exclusively, and a run whose first file exists already
// moves on to the next free number, with a log line. Its run state counts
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
  // The files of the last run that opened; stable once it has stopped.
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
  std::atomic<bool> _busy{false};                  // the last pass found messages
  std::atomic<bool> _writeFailed{false};
  bool _opened = false;  // the run's files opened
  std::atomic<uint64_t> _c[7];
  std::atomic<uint64_t> _onDisk{0};
  std::vector<std::string> _names;
  mutable std::mutex _namesLock;
  uint64_t _out = 0, _written = 0;
  unsigned _runs = 0;  // the last run's number
  std::vector<bool> _wasMissing;
};

}  // namespace Quarn
