// The builder's run manager: reads the sources in batches, feeds the
// assembler, writes what it hands out and publishes the figures.
#include <quarn/zmq/EventBuilder.h>

#include <quarn/logger.h>

#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "detail/Locks.h"

namespace Quarn {

// Runs the event builder: it takes messages from the sources, has the assembler join them into
// events and writes these to numbered files. Wait paces the loop and Acquire() makes one pass,
// feeding the assembler, whose output comes back through write() within the same call. Each pass
// ends by leaving _wanted and _busy for Wait and by calling publish(), which copies the figures
// into atomics and status objects for other readers. PrepareForRun() must open the files and begin
// the assembler's run before events flow, and EndOfRun() flushes the assembler before it closes
// them.
class EventBuilder::Files : public FileIOManager {
 public:
  Files(bool compress, unsigned long max) : FileIOManager(compress, max) {}
};

// Touches only the sockets and the flags the loop leaves for it: a command
// may run the builder's hooks meanwhile.
class EventBuilder::Wait : public DAQTrigger {
 public:
  explicit Wait(EventBuilder& b) : _b(b) {}
  bool operator()() override {
    // The last pass found messages, so more may be waiting and the poll is skipped.
    if (_b._busy.load(std::memory_order_acquire)) return true;
    std::vector<zmq_pollitem_t> items;
    for (size_t i = 0; i < _b._sources.size(); ++i)
      if (_b._wanted[i].load(std::memory_order_acquire))
        items.push_back(zmq_pollitem_t{_b._sources[i]->socket(), 0, ZMQ_POLLIN, 0});
    {
      detail::NoCancel nc;
      // With nothing to poll this is a plain pause of 50 ms.
      if (items.empty())
        zmq_poll(nullptr, 0, 50);
      else
        zmq_poll(items.data(), static_cast<int>(items.size()), 50);
    }
    // Even without a message the builder looks at its time-outs.
    return true;
  }

 private:
  EventBuilder& _b;
};

namespace {
// A steady clock, so that setting the system's time neither triggers nor delays a time-out.
double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
// Messages read from one source in one pass before the next source's turn.
const int kBatch = 64;
// Run numbers tried past one whose first file exists before a run gives up.
const unsigned kRunTries = 1000;
}  // namespace

EventBuilder::EventBuilder(const DAQid& id, const Options& o, const std::vector<ZmqSource*>& sources)
    : RunManager(id), _opt(o), _sources(sources) {
  EventAssembler::Options ao;
  // The assembler gets the sources in the order of _sources, so an index i means the same source
  // in both.
  for (ZmqSource* s : sources) ao.sources.push_back(s->source());
  ao.window = o.window;
  ao.timeout = o.timeout;
  ao.keep_incomplete = o.keep_incomplete;
  _asm.reset(new EventAssembler(ao, [this](const char* d, size_t n, bool c) { write(d, n, c); }));
  _files.reset(new Files(o.compress, o.max_file_bytes));
  _files->set_flush_interval(o.flush_interval);
  _wanted.reset(new std::atomic<bool>[sources.size()]);
  _missing.reset(new std::atomic<bool>[sources.size()]);
  _sourceRun.reset(new std::atomic<uint32_t>[sources.size()]);
  // The arrays are filled before the trigger is made, as Wait reads _wanted. It starts true, so
  // the first wait polls all sources.
  for (size_t i = 0; i < sources.size(); ++i) _missing[i] = false;
  for (size_t i = 0; i < sources.size(); ++i) _sourceRun[i] = 0;
  for (size_t i = 0; i < sources.size(); ++i) _wanted[i] = true;
  _wasMissing.assign(sources.size(), false);
  for (auto& c : _c) c = 0;
  for (ZmqSource* s : sources) addModule(s);
  struct Kind {
    const char* id;
    const char* kind;
    const char* help;
  };
  static const Kind kinds[] = {
      {"incomplete", "events_incomplete", "Events out with a block missing (written flagged or dropped)."},
      {"dropped", "events_dropped", "Incomplete events dropped by choice."},
      {"duplicates", "blocks_duplicate", "Blocks the builder had already."},
      {"stale", "blocks_stale", "Blocks of another run, of a source not begun, or too late for their event."},
      {"stray", "blocks_stray", "Blocks ahead of their source's sequence that the source did not follow."},
      {"on-disk", "events_on_disk", "Built events a reader decodes from the files should the builder die now."},
  };
  // publish() finds the figures by position: the six kinds come first, then one malformed figure
  // per source, then one lacking figure per source. With three sources these are 0 to 5, 6 to 8
  // and 9 to 11.
  for (const Kind& k : kinds) _figures.emplace_back(new Figure(DAQid(k.id), k.kind, k.help));
  for (ZmqSource* s : sources)
    _figures.emplace_back(new Figure(DAQid("malformed" + std::to_string(s->source())), "messages_malformed",
                                     "Messages of a source that were not a block of that source (dropped)."));
  for (ZmqSource* s : sources)
    _figures.emplace_back(new Figure(DAQid("incomplete" + std::to_string(s->source())), "events_lacking_source",
                                     "Events out without the block of that source."));
  for (auto& f : _figures) addModule(f.get());
  _trigger.reset(new Wait(*this));
}

EventBuilder::~EventBuilder() {
  DAQmanager* mgr = DAQmanager::theDAQmanager();
  mgr->retireRunManager(this);
  mgr->deleteRunManager(this);
  if (mgr) {
    for (auto& f : _figures) deleteModule(f.get());
    for (ZmqSource* s : _sources) deleteModule(s);
  }
  _files->close();
}

DAQTrigger* EventBuilder::trigger() { return _trigger.get(); }

// The list is empty from the start of a run until EndOfRun() fills it. The caller gets a copy made
// under the lock.
std::vector<std::string> EventBuilder::files() const {
  detail::MutexLock hold(_namesLock);
  return _names;
}

EventAssembler::Counters EventBuilder::counters() const {
  // The slots follow the order in which publish() stores them. Each is loaded by itself, so a call
  // during a pass can mix old and new figures.
  EventAssembler::Counters c;
  c.built = _c[0].load();
  c.incomplete = _c[1].load();
  c.dropped = _c[2].load();
  c.duplicates = _c[3].load();
  c.stale = _c[4].load();
  c.stray = _c[5].load();
  c.malformed = _c[6].load();
  return c;
}

// Gives 0 when nothing matches or the directory cannot be read. With the stem "run",
// "run12_003.dat" counts as 12, while "run12.dat" is passed over for want of the underscore.
unsigned EventBuilder::highestRun(const std::string& dir, const std::string& stem) {
  unsigned high = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // STEM, digits, "_", digits, ".dat": the names the builder makes.
    const std::string name = it->path().filename().string();
    if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0) continue;
    size_t at = stem.size(), digits = 0;
    unsigned long long k = 0;
    // Ten digits are enough for a 32-bit number and cannot overflow k. An eleventh digit stands
    // where the underscore should be, so the name is passed over.
    while (at < name.size() && name[at] >= '0' && name[at] <= '9' && digits < 10) {
      k = k * 10 + static_cast<unsigned>(name[at++] - '0');
      ++digits;
    }
    if (!digits || at >= name.size() || name[at] != '_' || k > 0xFFFFFFFFull) continue;
    size_t n = 0;
    for (++at; at < name.size() && name[at] >= '0' && name[at] <= '9'; ++at) ++n;
    if (!n || name.compare(at, std::string::npos, ".dat") != 0) continue;
    high = std::max(high, static_cast<unsigned>(k));
  }
  return high;
}

void EventBuilder::PrepareForRun() {
  _writeFailed = false;
  _out = _written = 0;
  {
    detail::MutexLock hold(_namesLock);
    _names.clear();
  }
  // A number given since the last run names the files, so they agree with
  // the run's record; it is never moved on, and never overwrites.
  const unsigned given = get_run_number();
  // The number is set to _runs at each start, so an equal one has not been given anew. After run
  // 7, a number still at 7 lets the count go on, while 20 is taken as given.
  const bool numbered = given != 0 && given != _runs;
  // Otherwise never the files of a run before, of this process or of one
  // that ran here earlier: the numbers go on from what the directory holds.
  unsigned run = numbered ? given - 1 : std::max(_runs, highestRun(_opt.dir, _opt.stem));
  std::string base;
  bool opened = false;
  // The second condition stops the count before it would wrap round to 0.
  for (unsigned tries = 0; tries < kRunTries && run < 0xFFFFFFFFu; ++tries) {
    ++run;
    base = _opt.dir + "/" + _opt.stem + std::to_string(run) + ".dat";
    if (_files->open(base) == 0) {
      opened = true;
      break;
    }
    // Another number helps only if the files exist already; any other error ends the search, and
    // so does a given number.
    if (_files->last_error() != EEXIST || numbered) break;
    Quarn::ostream log;
    log << loglevel(Log::warning) << "event builder " << get_id() << ": files of run " << run << " exist in "
        << _opt.dir << "; trying run " << run + 1 << std::endl;
  }
  _opened = opened;
  _runs = run;
  set_run_number(run);
  // The assembler needs the final number, as it turns away blocks of other runs.
  _asm->begin(run);
  for (size_t i = 0; i < _sources.size(); ++i) {
    _wanted[i] = true;
    _wasMissing[i] = false;
  }
  if (!opened) {
    // Makes write() leave the files alone; events are still counted as out.
    _writeFailed = true;
    Quarn::ostream log;
    log << loglevel(Log::error) << "event builder " << get_id() << ": cannot open " << base << ": "
        << std::strerror(_files->last_error())
        << (numbered && _files->last_error() == EEXIST ? "; the run's number was given, and its files stay as they are"
                                                       : "")
        << std::endl;
  }
  publish();
}

void EventBuilder::EndOfRun() {
  // The events still pending pass through write() here, so the files must still be open.
  _asm->end();
  // Names as the files were made: the last one is the one open now.
  std::vector<std::string> names;
  const int last = _files->file_number();
  // Without an opened file the failure was reported at the start of the run, so it is not logged
  // again.
  if (_files->close() != 0 && _opened) {
    Quarn::ostream log;
    log << loglevel(Log::error) << "event builder " << get_id() << ": the last file of run " << _runs
        << " could not be finished: " << std::strerror(_files->last_error()) << std::endl;
  }
  publish();
  if (last >= 0) {
    const std::string stem = _opt.dir + "/" + _opt.stem + std::to_string(_runs) + "_";
    for (int i = 0; i <= last; ++i) {
      char number[16];
      // The number has at least three digits: run 12 with a last file number of 1 gives names
      // ending in 12_000.dat and 12_001.dat, and file 1000 would end in _1000.dat.
      std::snprintf(number, sizeof number, "%03d.dat", i);
      names.push_back(stem + number);
    }
  }
  // The names are put together outside the lock, which covers only the assignment.
  detail::MutexLock hold(_namesLock);
  _names = names;
}

void EventBuilder::write(const char* data, size_t size, bool complete) {
  (void)complete;
  // Counts events that cannot be written too, so _out and _written drift apart after a failure.
  ++_out;
  if (_writeFailed) return;
  if (_files->write(data, size) != static_cast<int>(size)) {
    // The exchange lets only the first failure be logged.
    if (!_writeFailed.exchange(true)) {
      Quarn::ostream log;
      log << loglevel(Log::error) << "event builder " << get_id() << ": cannot write to " << _files->get_file_name()
          << "; stopping the run" << std::endl;
    }
    PrepareToStop(true);
    return;
  }
  ++_written;
  status.add_throughput(static_cast<int64_t>(size));
}

// The figures the console and the status page read.
void EventBuilder::publish() {
  const EventAssembler::Counters& c = _asm->counters();
  _c[0] = c.built;
  _c[1] = c.incomplete;
  _c[2] = c.dropped;
  _c[3] = c.duplicates;
  _c[4] = c.stale;
  _c[5] = c.stray;
  _c[6] = c.malformed;
  _onDisk = _files->blocks_on_disk();
  status.set_ntrigger(static_cast<int>(_out));
  status.set_nwritten(static_cast<int>(_written));
  _figures[0]->set(c.incomplete);
  _figures[1]->set(c.dropped);
  _figures[2]->set(c.duplicates);
  _figures[3]->set(c.stale);
  _figures[4]->set(c.stray);
  _figures[5]->set(_onDisk.load());
  const size_t n = _sources.size();
  for (size_t i = 0; i < n; ++i) {
    _figures[6 + i]->set(_asm->source(i).malformed);
    _figures[6 + n + i]->set(_asm->source(i).lacked);
  }
  for (size_t i = 0; i < n; ++i) _missing[i].store(_asm->source(i).missing);
  // A source that has not begun a run shows 0.
  for (size_t i = 0; i < n; ++i) _sourceRun[i].store(_asm->source(i).bound ? _asm->source(i).run : 0);
  // highest() is one past the highest event number seen, so event 0xFFFFFFFF gives a value beyond
  // 32 bits, which is capped here.
  const unsigned seen = static_cast<unsigned>(std::min<uint64_t>(_asm->highest(), 0xFFFFFFFFu));
  for (size_t i = 0; i < n; ++i) {
    const EventAssembler::Source& s = _asm->source(i);
    RunState& st = _sources[i]->get_status();
    st.set_nwritten(static_cast<int>(s.placed));
    st.set_expected(seen);
    // Acts on a change only, so a lost source is logged once and not at each pass.
    if (s.missing != _wasMissing[i]) {
      _wasMissing[i] = s.missing;
      // Only a running or timed-out state is switched; any other state of the source is left as it
      // is.
      if (st.isRunning() || st.isTimeout()) st.set_status(s.missing ? RunState::TimeOut : RunState::Running);
      if (s.missing) {
        Quarn::ostream log;
        log << loglevel(Log::warning) << "event builder " << get_id() << ": source " << s.id
            << " is missing (gone, and no block within " << _opt.timeout << " s)" << std::endl;
      }
    }
  }
}

void EventBuilder::Trigger() {
  RunManager::Trigger();
  // Tested after the base class's trigger, so a run that stopped during it is left alone.
  if (!active || !status.isRunning()) return;
  _asm->expire(seconds_now());
}

void EventBuilder::Acquire() {
  if (!active || !status.isRunning()) return;
  // One time serves the whole pass, for the blocks read as well as for the time-outs.
  const double now = seconds_now();
  bool any = false;
  std::vector<char> payload;
  for (size_t i = 0; i < _sources.size(); ++i) {
    ZmqSource* src = _sources[i];
    _asm->connected(i, src->peers() > 0);
    int got = 0;
    if (!_asm->wanted(i)) _asm->held(i, now);
    // The assembler is asked before each message, since the block just added may have filled the
    // window. The batch limit keeps one busy source from starving the others.
    for (; got < kBatch && _asm->wanted(i); ++got) {
      ZmqBlockHeader h;
      // 0 means there is nothing more to read now. A negative result is a message that cannot be
      // used; it still counts towards the batch.
      const int r = src->receive(h, payload);
      if (r == 0) break;
      if (r < 0) {
        _asm->malformed(i);
      } else {
        _asm->add(i, h, std::move(payload), now);
        // add() may return without taking the payload, for a stale block say, so the next receive
        // starts from a fresh vector.
        payload = std::vector<char>();
      }
    }
    if (got) {
      any = true;
      src->get_status().set_ntrigger(static_cast<int>(src->get_status().n_trigger() + got));
    }
  }
  // Time-outs come after the reading, so blocks that were already waiting can still reach their
  // events.
  _asm->expire(now);
  for (size_t i = 0; i < _sources.size(); ++i) _wanted[i].store(_asm->wanted(i), std::memory_order_release);
  // Stored after _wanted with release order, so Wait sees the flags of this pass once it sees
  // _busy.
  _busy.store(any, std::memory_order_release);
  publish();
}

}  // namespace Quarn
