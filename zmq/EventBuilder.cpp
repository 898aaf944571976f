/*
 * Builds whole events out of blocks that arrive on several ZeroMQ sockets and writes them to run
 * files, which it can also read back. Wait polls the sockets; EventBuilder::Acquire then reads
 * messages through ZmqSource::receive and gives them to EventAssembler::add, which gathers blocks
 * by event number in _pending. An event leaves through emit once no source is still waited for, or
 * through expire once it is too old, and emit's callback is EventBuilder::write. PrepareForRun
 * must reset the assembler before a run, and EndOfRun flushes it before the file closes. Acquire
 * passes _wanted and _busy to Wait as atomics.
 */
#include <quarn/zmq/EventBuilder.h>

#include <quarn/logger.h>

#include <zlib.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <stdexcept>

#include "Context.h"

namespace Quarn {

using detail::get16;
using detail::get32;
using detail::put16;
using detail::put32;
using detail::ZmqNoCancel;

// ---- the file format ------------------------------------------------------------

void BuiltEventHeader::encode(unsigned char out[kBytes]) const {
  // Fixed offsets, little-endian on every machine: magic at 0, version 4, flags 6, run 8, event
  // 12, present 16, expected 18, length 20. The length counts this header as well as the blocks,
  // and decode() must read the same layout.
  put32(out, kMagic);
  put16(out + 4, kVersion);
  put16(out + 6, flags);
  put32(out + 8, run);
  put32(out + 12, event);
  put16(out + 16, present);
  put16(out + 18, expected);
  put32(out + 20, length);
}

// Refuses a null pointer, a short buffer, or a wrong magic or version before touching h; a length
// that is too small is found only after h has been filled, so h means nothing when this returns
// false.
bool BuiltEventHeader::decode(const void* data, size_t size, BuiltEventHeader& h) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  if (!p || size < kBytes || get32(p) != kMagic || get16(p + 4) != kVersion) return false;
  h.flags = static_cast<uint16_t>(get16(p + 6));
  h.run = get32(p + 8);
  h.event = get32(p + 12);
  h.present = static_cast<uint16_t>(get16(p + 16));
  h.expected = static_cast<uint16_t>(get16(p + 18));
  h.length = get32(p + 20);
  // The length must at least cover the header and the block headers it announces.
  // BuiltEventReader::next subtracts kBytes from it without a further check and would wrap around
  // otherwise.
  return h.length >= kBytes + h.present * kBlockBytes;
}

BuiltEventReader::BuiltEventReader() {}

BuiltEventReader::~BuiltEventReader() {
  if (_in) gzclose(static_cast<gzFile>(_in));
}

// A reader can be used for one file after another: the earlier file is closed and its error
// cleared first. zlib reads plain files through the same calls, so compressed and uncompressed
// runs both open here.
bool BuiltEventReader::open(const std::string& file) {
  if (_in) gzclose(static_cast<gzFile>(_in));
  _error.clear();
  _in = gzopen(file.c_str(), "rb");
  if (!_in) _error = "cannot open " + file;
  return _in != nullptr;
}

// gzread may deliver less than asked, so the loop goes on until n bytes are in. An end of file or
// an error on the way gives false, with part of the buffer possibly filled; the caller sets the
// message.
bool BuiltEventReader::read(void* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    const int r = gzread(static_cast<gzFile>(_in), static_cast<char*>(out) + done, static_cast<unsigned>(n - done));
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Returns false both at the end of the file and on damage. Only damage sets _error, so an end that
// falls between two events leaves it as it was. After a failure ev may hold some of the event's
// blocks.
bool BuiltEventReader::next(BuiltEvent& ev) {
  if (!_in) return false;
  unsigned char head[BuiltEventHeader::kBytes];
  // One byte is read on its own to tell a file that ends between events from one that ends inside
  // a header: no byte here is a normal end, while a failure in the remaining header bytes is an
  // error.
  const int r = gzread(static_cast<gzFile>(_in), head, 1);
  if (r <= 0) {
    int err = 0;
    gzerror(static_cast<gzFile>(_in), &err);
    if (r < 0 || (err != Z_OK && err != Z_BUF_ERROR)) _error = "the file is damaged";
    return false;
  }
  if (!read(head + 1, sizeof head - 1) || !BuiltEventHeader::decode(head, sizeof head, ev.header)) {
    _error = "an event header is cut or damaged";
    return false;
  }
  ev.blocks.clear();
  // Bytes of the event not yet accounted for. Each block takes its header and its payload off this
  // figure, so a block cannot reach into the next event.
  size_t left = ev.header.length - BuiltEventHeader::kBytes;
  for (unsigned i = 0; i < ev.header.present; ++i) {
    unsigned char b[BuiltEventHeader::kBlockBytes];
    if (left < sizeof b || !read(b, sizeof b)) {
      _error = "a block header is cut";
      return false;
    }
    left -= sizeof b;
    const uint32_t len = get32(b + 4);
    // Checked before the string is made, so a damaged length cannot ask for more memory than the
    // event itself claims.
    if (len > left) {
      _error = "a block is longer than its event";
      return false;
    }
    std::string data(len, '\0');
    if (len && !read(&data[0], len)) {
      _error = "a block is cut";
      return false;
    }
    left -= len;
    ev.blocks.emplace_back(get32(b), std::move(data));
  }
  // Bytes left over mean that the next read would start in the middle of this event, so the event
  // is refused.
  if (left != 0) {
    _error = "an event's length does not match its blocks";
    return false;
  }
  return true;
}

// ---- assembly -----------------------------------------------------------------------

EventAssembler::EventAssembler(const Options& o, Output out) : _opt(o), _out(std::move(out)) {
  // Each source has one bit in a 64-bit mask, hence the limit. A source's place in this list is
  // its index and bit everywhere below.
  if (_opt.sources.empty() || _opt.sources.size() > 64)
    throw std::invalid_argument("an event builder takes 1 to 64 sources");
  std::set<uint32_t> seen;
  for (uint32_t id : _opt.sources) {
    if (!seen.insert(id).second) throw std::invalid_argument("source " + std::to_string(id) + " given twice");
    Source s;
    s.id = id;
    _sources.push_back(s);
  }
  if (_opt.window == 0) _opt.window = 1;
  // Events out are remembered long enough to tell a block sent again after
  // a reconnection from a new one.
  _recentLimit = std::max<size_t>(1u << 16, 16 * _opt.window);
}

// An unknown id gives the number of sources, an index that add() counts as stale.
size_t EventAssembler::indexOf(uint32_t id) const {
  for (size_t i = 0; i < _sources.size(); ++i)
    if (_sources[i].id == id) return i;
  return _sources.size();
}

// Forgets everything of the previous run, including the memory of events already out, since event
// numbers may start again. Each source keeps only its id and must announce its run again before
// its blocks are taken.
void EventAssembler::begin(uint32_t run) {
  _run = run;
  _pending.clear();
  _order.clear();
  _recent.clear();
  _recentOrder.clear();
  _forgotten = false;
  _forgottenMax = 0;
  _highest = 0;
  _counters = Counters();
  for (Source& s : _sources) {
    const uint32_t id = s.id;
    s = Source();
    s.id = id;
  }
}

// Sends out whatever is still pending, complete or not; emit decides whether an incomplete event
// is kept. The file must still be open at this point.
void EventAssembler::end() {
  for (auto it = _pending.begin(); it != _pending.end(); it = _pending.erase(it)) emit(it->first, it->second);
  _order.clear();
}

// An event waits only for sources that are neither done nor missing. With three sources, mask
// 0b011 and source 2 marked missing, it is ready and goes out incomplete.
bool EventAssembler::ready(const Pending& p) const {
  for (size_t i = 0; i < _sources.size(); ++i)
    if (!(p.mask >> i & 1) && !_sources[i].done && !_sources[i].missing) return false;
  return true;
}

// With a full window only the sources that the first pending event still lacks are read, as only
// their blocks can complete it. If its mask is 0b01, source 1 is read and source 0 is left to
// queue in its socket.
bool EventAssembler::wanted(size_t i) const {
  if (!full()) return true;
  return !(_pending.begin()->second.mask >> i & 1);
}

// Keeps the masks of the latest events out, oldest dropped first. Events may leave out of order,
// so the highest number dropped is kept as well: after 5 and then 3 are forgotten, a late block of
// event 4 or below that is not in _recent is still known to be old.
void EventAssembler::remember(uint32_t event, uint64_t mask) {
  _recent[event] = mask;
  _recentOrder.push_back(event);
  if (_recentOrder.size() > _recentLimit) {
    const uint32_t old = _recentOrder.front();
    _recentOrder.pop_front();
    _recent.erase(old);
    if (!_forgotten || old > _forgottenMax) _forgottenMax = old;
    _forgotten = true;
  }
}

// Remembers the event, counts it and serialises it into _buf, which is reused for the next one, so
// the callback must be done with the data when it returns. The caller removes the event from
// _pending.
void EventAssembler::emit(uint32_t event, Pending& p) {
  // Three sources give 0b111. Sixty-four need their own case because shifting a 64-bit value by 64
  // is undefined.
  const uint64_t all = _sources.size() == 64 ? ~0ull : (1ull << _sources.size()) - 1;
  const bool complete = p.mask == all;
  // Done before the drop below, so that late blocks of a dropped event do not start it again.
  remember(event, p.mask);
  if (complete) {
    ++_counters.built;
  } else {
    ++_counters.incomplete;
    if (!_opt.keep_incomplete) {
      ++_counters.dropped;
      return;
    }
  }
  size_t bytes = BuiltEventHeader::kBytes;
  unsigned present = 0;
  // The size is worked out first so that the buffer is set once. A block of length zero still
  // counts as present: the mask decides, not the payload size.
  for (size_t i = 0; i < _sources.size(); ++i)
    if (p.mask >> i & 1) {
      bytes += BuiltEventHeader::kBlockBytes + p.blocks[i].size();
      ++present;
    }
  _buf.resize(bytes);
  unsigned char* o = reinterpret_cast<unsigned char*>(_buf.data());
  BuiltEventHeader h;
  h.flags = complete ? 0 : BuiltEventHeader::kIncomplete;
  h.run = _run;
  h.event = event;
  h.present = static_cast<uint16_t>(present);
  h.expected = static_cast<uint16_t>(_sources.size());
  h.length = static_cast<uint32_t>(bytes);
  h.encode(o);
  o += BuiltEventHeader::kBytes;
  // Blocks follow the order of the configured sources, not of arrival.
  for (size_t i = 0; i < _sources.size(); ++i) {
    if (!(p.mask >> i & 1)) continue;
    const std::vector<char>& b = p.blocks[i];
    put32(o, _sources[i].id);
    put32(o + 4, static_cast<unsigned>(b.size()));
    o += BuiltEventHeader::kBlockBytes;
    if (!b.empty()) std::memcpy(o, b.data(), b.size());
    o += b.size();
  }
  if (_out) _out(_buf.data(), bytes, complete);
}

// Run when a source becomes done or missing, since any pending event that waited only for that
// source can now go out.
void EventAssembler::sweep() {
  for (auto it = _pending.begin(); it != _pending.end();) {
    if (ready(it->second)) {
      emit(it->first, it->second);
      it = _pending.erase(it);
    } else {
      ++it;
    }
  }
}

// Takes one message of source i. Markers change the source's state; a data block is looked up
// among the pending events, then the remembered ones, then against the highest forgotten number,
// and only then starts a new event.
void EventAssembler::add(size_t i, const ZmqBlockHeader& h, std::vector<char>&& payload, double now) {
  if (i >= _sources.size()) {
    ++_counters.stale;
    return;
  }
  Source& s = _sources[i];
  // Set before the run is checked, so even a stale block shows that the source is alive when
  // expire() looks for silent ones.
  s.heard = now;
  switch (h.kind) {
    case ZmqBlockHeader::BeginOfRun:
      // The same marker again (sent after a reconnection) changes nothing.
      if (s.bound && s.run == h.run) return;
      // Blocks are matched against the run number their own source announced. The run written to
      // the file is the builder's own, given to begin().
      s.bound = true;
      s.run = h.run;
      s.done = false;
      return;
    case ZmqBlockHeader::EndOfRun:
      if (!s.bound || s.run != h.run || s.done) return;
      s.done = true;
      sweep();
      return;
    default:
      break;
  }
  if (!s.bound || s.run != h.run) {
    ++_counters.stale;
    return;
  }
  ++s.received;
  const uint64_t bit = 1ull << i;
  auto it = _pending.find(h.event);
  if (it == _pending.end()) {
    auto r = _recent.find(h.event);
    if (r != _recent.end()) {
      // If an event went out with mask 0b01, another block from source 0 is a duplicate, while the
      // first one from source 1 is merely late and counts as stale.
      ++(r->second & bit ? _counters.duplicates : _counters.stale);
      return;
    }
    if (_forgotten && h.event <= _forgottenMax) {
      ++_counters.stale;
      return;
    }
    it = _pending.emplace(h.event, Pending()).first;
    // One slot for each source, so that blocks[i] below is valid in whatever order the blocks
    // come.
    it->second.blocks.resize(_sources.size());
    it->second.born = now;
    _order.emplace_back(now, h.event);
    // Widened to 64 bits first, as event 0xFFFFFFFF plus one would wrap to zero.
    if (uint64_t(h.event) + 1 > _highest) _highest = uint64_t(h.event) + 1;
  } else if (it->second.mask & bit) {
    ++_counters.duplicates;
    return;
  }
  Pending& p = it->second;
  p.blocks[i] = std::move(payload);
  p.mask |= bit;
  ++s.placed;
  const bool wasMissing = s.missing;
  // A placed block ends the missing state, so events wait for this source again. A marker alone
  // does not.
  s.missing = false;
  (void)wasMissing;
  if (ready(p)) {
    emit(h.event, p);
    _pending.erase(it);
  }
}

// Sends out events older than the time-out. A source they lack is marked missing only if it has
// also been silent that long: with a time-out of 2 s, an event born at 10 goes out at 12, a source
// last heard at 10 becomes missing and one heard at 11 does not.
void EventAssembler::expire(double now) {
  bool changed = false;
  while (!_order.empty() && _order.front().first + _opt.timeout <= now) {
    // A copy, since pop_front destroys the entry.
    const auto [born, event] = _order.front();
    _order.pop_front();
    auto it = _pending.find(event);
    // Events that completed earlier leave their entry in _order; it is skipped here.
    if (it == _pending.end() || it->second.born != born) continue;
    for (size_t i = 0; i < _sources.size(); ++i)
      if (!(it->second.mask >> i & 1) && !_sources[i].done && !_sources[i].missing &&
          _sources[i].heard + _opt.timeout <= now) {
        _sources[i].missing = true;
        changed = true;
      }
    emit(event, it->second);
    _pending.erase(it);
  }
  // Younger events may have waited only for the sources just marked missing, so they need not
  // reach their own time-out.
  if (changed) sweep();
}

// ---- a source's stream -------------------------------------------------------------------

ZmqSource::ZmqSource(const DAQid& id, uint32_t source, const std::vector<std::string>& binds, int rcvhwm,
                     int rcvbuf)
    : PassiveModule(id), _source(source) {
  ZmqNoCancel nc;
  _sock = zmq_socket(detail::zmqContext(), ZMQ_PULL);
  if (!_sock) throw std::runtime_error(std::string("cannot make a PULL socket: ") + zmq_strerror(zmq_errno()));
  // ZeroMQ applies these options to later binds only, so they are set before the loop.
  zmq_setsockopt(_sock, ZMQ_RCVHWM, &rcvhwm, sizeof rcvhwm);
  if (rcvbuf > 0) zmq_setsockopt(_sock, ZMQ_RCVBUF, &rcvbuf, sizeof rcvbuf);
  const int linger = 0;  // what is queued here at the end is not waited for
  zmq_setsockopt(_sock, ZMQ_LINGER, &linger, sizeof linger);
  for (const std::string& ep : binds) {
    if (zmq_bind(_sock, ep.c_str()) != 0) {
      const std::string why = zmq_strerror(zmq_errno());
      // The destructor does not run when a constructor throws, so the socket is closed here.
      zmq_close(_sock);
      _sock = nullptr;
      throw std::runtime_error("cannot bind " + ep + ": " + why);
    }
    // Asks for the address really bound, which differs from the one given when that leaves the
    // port to the system.
    char last[512];
    size_t n = sizeof last;
    if (zmq_getsockopt(_sock, ZMQ_LAST_ENDPOINT, last, &n) == 0)
      _bound.push_back(last);
    else
      _bound.push_back(ep);
  }
}

ZmqSource::~ZmqSource() {
  DAQmanager::theDAQmanager()->deleteModule(this);
  ZmqNoCancel nc;
  if (_sock) zmq_close(_sock);
}

// Gives 0 when nothing is waiting, 1 for a good message and -1 for a malformed one. It does not
// wait: ZeroMQ delivers the parts of a message together, so once the header is here the later
// parts are too.
int ZmqSource::receive(ZmqBlockHeader& h, std::vector<char>& payload) {
  ZmqNoCancel nc;
  unsigned char head[ZmqBlockHeader::kBytes + 1];
  int n = zmq_recv(_sock, head, sizeof head, ZMQ_DONTWAIT);
  if (n < 0) return 0;
  int more = 0;
  size_t ml = sizeof more;
  zmq_getsockopt(_sock, ZMQ_RCVMORE, &more, &ml);
  // A data header must be followed by a payload part, and a marker must stand alone.
  const bool ok = ZmqBlockHeader::decode(head, static_cast<size_t>(n), h) &&
                  (h.kind == ZmqBlockHeader::Data) == (more != 0);
  if (!ok || !more) {
    // Whatever else belongs to a malformed message goes with it.
    while (more) {
      zmq_msg_t rest;
      zmq_msg_init(&rest);
      zmq_msg_recv(&rest, _sock, 0);
      zmq_msg_close(&rest);
      zmq_getsockopt(_sock, ZMQ_RCVMORE, &more, &ml);
    }
    return ok ? 1 : -1;
  }
  payload.resize(h.length);
  const int got = zmq_recv(_sock, payload.data(), payload.size(), 0);
  zmq_getsockopt(_sock, ZMQ_RCVMORE, &more, &ml);
  // zmq_recv reports the full size of a part even when it cuts it to the buffer, so a payload that
  // is too long shows up here as well as one that is too short.
  bool bad = got < 0 || static_cast<uint32_t>(got) != h.length || more;
  // Extra parts are read away so that the next call starts at a header.
  while (more) {
    zmq_msg_t rest;
    zmq_msg_init(&rest);
    zmq_msg_recv(&rest, _sock, 0);
    zmq_msg_close(&rest);
    zmq_getsockopt(_sock, ZMQ_RCVMORE, &more, &ml);
  }
  return bad ? -1 : 1;
}

// ---- the builder's run manager ----------------------------------------------------------

class EventBuilder::Files : public FileIOManager {
 public:
  Files(bool compress, unsigned long max) : FileIOManager(compress, max) {}
};

// A figure of the builder shown as a module of its own: its triggered count.
class EventBuilder::Counter : public PassiveModule {
 public:
  explicit Counter(const DAQid& id) : PassiveModule(id) {}
  ~Counter() override { DAQmanager::theDAQmanager()->deleteModule(this); }
  void set(uint64_t v) { status.set_ntrigger(static_cast<int>(v)); }
};

// Touches only the sockets and the flags the loop leaves for it: a command
// may run the builder's hooks meanwhile.
class EventBuilder::Wait : public DAQTrigger {
 public:
  explicit Wait(EventBuilder& b) : _b(b) {}
  bool operator()() override {
    // The last pass found messages, so more may be queued and polling is skipped.
    if (_b._busy.load(std::memory_order_acquire)) return true;
    // Sources held back are left out: their sockets stay readable, and the poll would return at
    // once again and again.
    std::vector<zmq_pollitem_t> items;
    for (size_t i = 0; i < _b._sources.size(); ++i)
      if (_b._wanted[i].load(std::memory_order_acquire))
        items.push_back(zmq_pollitem_t{_b._sources[i]->socket(), 0, ZMQ_POLLIN, 0});
    {
      ZmqNoCancel nc;
      // With no socket to watch this is a plain sleep of 50 ms, which keeps the loop from
      // spinning.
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
double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
// Messages read from one source in one pass before the next source's turn.
const int kBatch = 64;
}  // namespace

EventBuilder::EventBuilder(const DAQid& id, const Options& o, const std::vector<ZmqSource*>& sources)
    : RunManager(id), _opt(o), _sources(sources) {
  EventAssembler::Options ao;
  // The assembler gets the ids in the order of _sources, so index i means the same source in both,
  // and in _wanted and _missing.
  for (ZmqSource* s : sources) ao.sources.push_back(s->source());
  ao.window = o.window;
  ao.timeout = o.timeout;
  ao.keep_incomplete = o.keep_incomplete;
  _asm.reset(new EventAssembler(ao, [this](const char* d, size_t n, bool c) { write(d, n, c); }));
  _files.reset(new Files(o.compress, o.max_file_bytes));
  _wanted.reset(new std::atomic<bool>[sources.size()]);
  _missing.reset(new std::atomic<bool>[sources.size()]);
  for (size_t i = 0; i < sources.size(); ++i) _missing[i] = false;
  for (size_t i = 0; i < sources.size(); ++i) _wanted[i] = true;
  _wasMissing.assign(sources.size(), false);
  for (auto& c : _c) c = 0;
  for (ZmqSource* s : sources) addModule(s);
  // publish() fills these by position, so the order here must match the indices there.
  for (const char* name : {"incomplete", "dropped", "duplicates", "stale"}) {
    _counterModules.emplace_back(new Counter(DAQid(name)));
    addModule(_counterModules.back().get());
  }
  _trigger.reset(new Wait(*this));
}

EventBuilder::~EventBuilder() {
  DAQmanager* mgr = DAQmanager::theDAQmanager();
  mgr->retireRunManager(this);
  mgr->deleteRunManager(this);
  if (mgr) {
    for (auto& c : _counterModules) deleteModule(c.get());
    for (ZmqSource* s : _sources) deleteModule(s);
  }
  _files->close();
}

DAQTrigger* EventBuilder::trigger() { return _trigger.get(); }

std::vector<std::string> EventBuilder::files() const {
  std::lock_guard<std::mutex> hold(_namesLock);
  return _names;
}

// The figures are loaded one by one, so a call during publish() may mix old and new values.
EventAssembler::Counters EventBuilder::counters() const {
  EventAssembler::Counters c;
  c.built = _c[0].load();
  c.incomplete = _c[1].load();
  c.dropped = _c[2].load();
  c.duplicates = _c[3].load();
  c.stale = _c[4].load();
  return c;
}

// Starts the run under the builder's own number. If the file cannot be opened, _writeFailed makes
// write() count events without storing them.
void EventBuilder::PrepareForRun() {
  const unsigned run = ++_runs;
  set_run_number(run);
  _writeFailed = false;
  _out = _written = 0;
  _asm->begin(run);
  for (size_t i = 0; i < _sources.size(); ++i) {
    _wanted[i] = true;
    _wasMissing[i] = false;
  }
  {
    std::lock_guard<std::mutex> hold(_namesLock);
    _names.clear();
  }
  const std::string base = _opt.dir + "/" + _opt.stem + std::to_string(run) + ".dat";
  if (_files->open(base) != 0) {
    _writeFailed = true;
    Quarn::ostream log;
    log << loglevel(Log::error) << "event builder " << get_id() << ": cannot open " << base << std::endl;
  }
  publish();
}

void EventBuilder::EndOfRun() {
  _asm->end();
  publish();
  // Names as the files were made: the last one is the one open now.
  std::vector<std::string> names;
  // Read before close(), while the number still belongs to this run. If it is 2, the names end in
  // _000.dat, _001.dat and _002.dat; a negative number leaves the list empty.
  const int last = _files->file_number();
  const std::string first = _files->get_file_name();
  _files->close();
  if (last >= 0) {
    const std::string stem = _opt.dir + "/" + _opt.stem + std::to_string(_runs) + "_";
    for (int i = 0; i <= last; ++i) {
      char number[16];
      std::snprintf(number, sizeof number, "%03d.dat", i);
      names.push_back(stem + number);
    }
  }
  (void)first;
  std::lock_guard<std::mutex> hold(_namesLock);
  _names = names;
}

// Called by the assembler from inside emit. _out counts every event handed over and _written only
// those stored, so the two part after a failure; the first failure is logged once and asks for the
// run to stop.
void EventBuilder::write(const char* data, size_t size, bool complete) {
  (void)complete;
  ++_out;
  if (_writeFailed) return;
  if (_files->write(data, size) != static_cast<int>(size)) {
    if (!_writeFailed.exchange(true)) {
      Quarn::ostream log;
      log << loglevel(Log::error) << "event builder " << get_id() << ": cannot write to "
          << _files->get_file_name() << "; stopping the run" << std::endl;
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
  status.set_ntrigger(static_cast<int>(_out));
  status.set_nwritten(static_cast<int>(_written));
  _counterModules[0]->set(c.incomplete);
  _counterModules[1]->set(c.dropped);
  _counterModules[2]->set(c.duplicates);
  _counterModules[3]->set(c.stale);
  for (size_t i = 0; i < _sources.size(); ++i) _missing[i].store(_asm->source(i).missing);
  // highest() can reach 2^32, one more than the 32-bit figure holds, so it is capped.
  const unsigned seen = static_cast<unsigned>(std::min<uint64_t>(_asm->highest(), 0xFFFFFFFFu));
  for (size_t i = 0; i < _sources.size(); ++i) {
    const EventAssembler::Source& s = _asm->source(i);
    RunState& st = _sources[i]->get_status();
    st.set_nwritten(static_cast<int>(s.placed));
    st.set_expected(seen);
    // Acts on a change only, so a lasting gap is logged once. The module's state is touched only
    // while it is running or timed out, which keeps any other state from being overwritten.
    if (s.missing != _wasMissing[i]) {
      _wasMissing[i] = s.missing;
      if (st.isRunning() || st.isTimeout()) st.set_status(s.missing ? RunState::TimeOut : RunState::Running);
      if (s.missing) {
        Quarn::ostream log;
        log << loglevel(Log::warning) << "event builder " << get_id() << ": source " << s.id
            << " is missing (no block within " << _opt.timeout << " s)" << std::endl;
      }
    }
  }
}

void EventBuilder::Trigger() {
  RunManager::Trigger();
  if (!active || !status.isRunning()) return;
  _asm->expire(seconds_now());
}

// Reads up to kBatch messages from each source in turn, then applies the time-outs and tells Wait
// what to poll next.
void EventBuilder::Acquire() {
  if (!active || !status.isRunning()) return;
  const double now = seconds_now();
  bool any = false;
  std::vector<char> payload;
  for (size_t i = 0; i < _sources.size(); ++i) {
    ZmqSource* src = _sources[i];
    int got = 0;
    // A source held back by the full window is silent because it is not being read; the assembler
    // is told so with the present time.
    if (!_asm->wanted(i)) _asm->held(i, now);
    // Asked again for each message, as the block just added may have filled the window or freed
    // it.
    for (; got < kBatch && _asm->wanted(i); ++got) {
      ZmqBlockHeader h;
      const int r = src->receive(h, payload);
      if (r == 0) break;
      if (r < 0) {
        _asm->malformed();
      } else {
        _asm->add(i, h, std::move(payload), now);
        // A moved-from vector has no defined content, so the next message starts with a fresh one.
        payload = std::vector<char>();
      }
    }
    if (got) {
      any = true;
      src->get_status().set_ntrigger(static_cast<int>(src->get_status().n_trigger() + got));
    }
  }
  _asm->expire(now);
  // Worked out after expire(), which may have made room in the window. The release stores pair
  // with the acquire loads in Wait.
  for (size_t i = 0; i < _sources.size(); ++i) _wanted[i].store(_asm->wanted(i), std::memory_order_release);
  _busy.store(any, std::memory_order_release);
  publish();
}

}  // namespace Quarn
