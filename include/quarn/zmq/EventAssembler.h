// The event builder's assembler: puts each event number together from the
// blocks of every source and hands out whole built events. A plain value
// used by one thread (not thread-safe). Nothing to derive.
#pragma once

#include <quarn/Export.h>
#include <quarn/zmq/BuiltEvent.h>
#include <quarn/zmq/ZmqSink.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

namespace Quarn {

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

}  // namespace Quarn
