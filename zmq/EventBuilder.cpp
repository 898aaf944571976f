#include <quarn/zmq/EventBuilder.h>

#include <quarn/logger.h>

#include <zlib.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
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
  put32(out, kMagic);
  put16(out + 4, kVersion);
  put16(out + 6, flags);
  put32(out + 8, run);
  put32(out + 12, event);
  put16(out + 16, present);
  put16(out + 18, expected);
  put32(out + 20, length);
}

bool BuiltEventHeader::decode(const void* data, size_t size, BuiltEventHeader& h) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  if (!p || size < kBytes || get32(p) != kMagic || get16(p + 4) != kVersion) return false;
  h.flags = static_cast<uint16_t>(get16(p + 6));
  h.run = get32(p + 8);
  h.event = get32(p + 12);
  h.present = static_cast<uint16_t>(get16(p + 16));
  h.expected = static_cast<uint16_t>(get16(p + 18));
  h.length = get32(p + 20);
  return h.length >= kBytes + h.present * kBlockBytes;
}

BuiltEventReader::BuiltEventReader() {}

BuiltEventReader::~BuiltEventReader() {
  if (_in) gzclose(static_cast<gzFile>(_in));
}

bool BuiltEventReader::open(const std::string& file) {
  if (_in) gzclose(static_cast<gzFile>(_in));
  _error.clear();
  _cut = false;
  _in = gzopen(file.c_str(), "rb");
  if (!_in) _error = "cannot open " + file;
  return _in != nullptr;
}

// zlib says "unexpected end of file" (Z_BUF_ERROR) for a gzip stream that
// stops before its trailer: what a writer killed between two flushes
// leaves, a cut rather than damage.
int BuiltEventReader::read(void* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    const int r = gzread(static_cast<gzFile>(_in), static_cast<char*>(out) + done, static_cast<unsigned>(n - done));
    if (r <= 0) {
      int err = Z_OK;
      gzerror(static_cast<gzFile>(_in), &err);
      if (err == Z_OK || err == Z_BUF_ERROR) {
        _cut = true;
        return 0;
      }
      return -1;
    }
    done += static_cast<size_t>(r);
  }
  return 1;
}

bool BuiltEventReader::next(BuiltEvent& ev) {
  if (!_in || _cut || !_error.empty()) return false;
  unsigned char head[BuiltEventHeader::kBytes];
  const int r = gzread(static_cast<gzFile>(_in), head, 1);
  if (r <= 0) {
    int err = Z_OK;
    gzerror(static_cast<gzFile>(_in), &err);
    if (err == Z_BUF_ERROR)
      _cut = true;
    else if (r < 0 || err != Z_OK)
      _error = "the file is damaged";
    return false;
  }
  const int h = read(head + 1, sizeof head - 1);
  if (h < 0 || (h > 0 && !BuiltEventHeader::decode(head, sizeof head, ev.header))) {
    _error = "an event header is damaged";
    return false;
  }
  if (h == 0) return false;
  if (ev.header.length > BuiltEventHeader::kMaxBytes) {
    _error = "an event is longer than any the builder writes";
    return false;
  }
  ev.blocks.clear();
  size_t left = ev.header.length - BuiltEventHeader::kBytes;
  for (unsigned i = 0; i < ev.header.present; ++i) {
    unsigned char b[BuiltEventHeader::kBlockBytes];
    if (left < sizeof b) {
      _error = "a block header lies beyond its event";
      return false;
    }
    const int k = read(b, sizeof b);
    if (k <= 0) {
      if (k < 0) _error = "a block header is damaged";
      return false;
    }
    left -= sizeof b;
    const uint32_t len = get32(b + 4);
    if (len > left) {
      _error = "a block is longer than its event";
      return false;
    }
    std::string data(len, '\0');
    const int d = len ? read(&data[0], len) : 1;
    if (d <= 0) {
      if (d < 0) _error = "a block is damaged";
      return false;
    }
    left -= len;
    ev.blocks.emplace_back(get32(b), std::move(data));
  }
  if (left != 0) {
    _error = "an event's length does not match its blocks";
    return false;
  }
  return true;
}

// ---- assembly -----------------------------------------------------------------------

EventAssembler::EventAssembler(const Options& o, Output out) : _opt(o), _out(std::move(out)) {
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

size_t EventAssembler::indexOf(uint32_t id) const {
  for (size_t i = 0; i < _sources.size(); ++i)
    if (_sources[i].id == id) return i;
  return _sources.size();
}

void EventAssembler::begin(uint32_t run) {
  _run = run;
  _pending.clear();
  _order.clear();
  _recent.clear();
  _floor = 0;
  _highest = 0;
  _counters = Counters();
  for (Source& s : _sources) {
    Source fresh;
    fresh.id = s.id;
    fresh.connected = s.connected;  // connections outlive runs
    s = std::move(fresh);
  }
}

void EventAssembler::end() {
  for (size_t i = 0; i < _sources.size(); ++i) takeAside(i, 0);
  for (auto it = _pending.begin(); it != _pending.end(); it = _pending.erase(it)) emit(it->first, it->second);
  _order.clear();
}

void EventAssembler::malformed(size_t i) {
  ++_counters.malformed;
  if (i < _sources.size()) ++_sources[i].malformed;
}

bool EventAssembler::ready(uint32_t event, const Pending& p) const {
  for (size_t i = 0; i < _sources.size(); ++i) {
    const Source& s = _sources[i];
    if (!(p.mask >> i & 1) && !s.done && !s.missing && s.next <= event) return false;
  }
  return true;
}

bool EventAssembler::wanted(size_t i) const {
  if (!full()) return true;
  return !(_pending.begin()->second.mask >> i & 1);
}

void EventAssembler::remember(uint32_t event, uint64_t mask) {
  _recent[event] = mask;
  while (_recent.size() > _recentLimit) {
    auto low = _recent.begin();
    _floor = std::max<uint64_t>(_floor, uint64_t(low->first) + 1);
    _recent.erase(low);
  }
}

void EventAssembler::emit(uint32_t event, Pending& p) {
  const uint64_t all = _sources.size() == 64 ? ~0ull : (1ull << _sources.size()) - 1;
  const bool complete = p.mask == all;
  remember(event, p.mask);
  if (complete) {
    ++_counters.built;
  } else {
    ++_counters.incomplete;
    for (size_t i = 0; i < _sources.size(); ++i)
      if (!(p.mask >> i & 1)) ++_sources[i].lacked;
    if (!_opt.keep_incomplete) {
      ++_counters.dropped;
      return;
    }
  }
  size_t bytes = BuiltEventHeader::kBytes;
  unsigned present = 0;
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

void EventAssembler::sweep() {
  for (auto it = _pending.begin(); it != _pending.end();) {
    if (ready(it->first, it->second)) {
      emit(it->first, it->second);
      it = _pending.erase(it);
    } else {
      ++it;
    }
  }
}

// A block of source i for event, in its sequence: into its event; the
// events it jumped over no longer wait for the source.
void EventAssembler::place(size_t i, uint32_t event, std::vector<char>&& payload, double now) {
  Source& s = _sources[i];
  const uint64_t bit = 1ull << i;
  auto it = _pending.find(event);
  if (it == _pending.end()) {
    auto r = _recent.find(event);
    if (r != _recent.end()) {
      ++(r->second & bit ? _counters.duplicates : _counters.stale);
      return;
    }
    if (event < _floor) {
      ++_counters.stale;
      return;
    }
    it = _pending.emplace(event, Pending()).first;
    it->second.blocks.resize(_sources.size());
    it->second.born = now;
    _order.emplace_back(now, event);
    if (uint64_t(event) + 1 > _highest) _highest = uint64_t(event) + 1;
  } else if (it->second.mask & bit) {
    ++_counters.duplicates;
    return;
  }
  Pending& p = it->second;
  p.blocks[i] = std::move(payload);
  p.mask |= bit;
  ++s.placed;
  const uint64_t before = s.next;
  if (uint64_t(event) + 1 > s.next) s.next = uint64_t(event) + 1;
  if (ready(event, p)) {
    emit(event, p);
    _pending.erase(it);
  }
  // Only a jump leaves events behind that waited for this source.
  if (uint64_t(event) > before)
    for (auto j = _pending.lower_bound(static_cast<uint32_t>(before)); j != _pending.end() && j->first < event;) {
      if (!(j->second.mask & bit) && ready(j->first, j->second)) {
        emit(j->first, j->second);
        j = _pending.erase(j);
      } else {
        ++j;
      }
    }
}

// The block set aside goes into its event: the source went on from it, or
// said nothing more.
void EventAssembler::takeAside(size_t i, double now) {
  Source& s = _sources[i];
  if (!s.aside) return;
  s.aside = false;
  place(i, s.asideEvent, std::move(s.asideBlock), now);
  s.asideBlock = std::vector<char>();
}

void EventAssembler::add(size_t i, const ZmqBlockHeader& h, std::vector<char>&& payload, double now) {
  if (i >= _sources.size()) {
    ++_counters.stale;
    return;
  }
  Source& s = _sources[i];
  s.heard = now;
  switch (h.kind) {
    case ZmqBlockHeader::BeginOfRun:
      // The same marker again (sent after a reconnection) changes nothing
      // but that the source is there.
      s.missing = false;
      if (s.bound && s.run == h.run) return;
      if (s.aside) {  // of the run before: it stays there
        s.aside = false;
        s.asideBlock = std::vector<char>();
        ++_counters.stale;
      }
      s.bound = true;
      s.run = h.run;
      s.done = false;
      s.next = 0;
      return;
    case ZmqBlockHeader::EndOfRun:
      if (!s.bound || s.run != h.run || s.done) return;
      takeAside(i, now);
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
  s.missing = false;
  if (s.aside) {
    if (h.event > s.asideEvent) {
      takeAside(i, now);
    } else {
      s.aside = false;
      s.asideBlock = std::vector<char>();
      ++s.stray;
      ++_counters.stray;
    }
  }
  if (uint64_t(h.event) > s.next) {
    s.aside = true;
    s.asideEvent = h.event;
    s.asideBlock = std::move(payload);
    return;
  }
  place(i, h.event, std::move(payload), now);
}

void EventAssembler::expire(double now) {
  for (size_t i = 0; i < _sources.size(); ++i)
    if (_sources[i].aside && _sources[i].heard + _opt.timeout <= now) takeAside(i, now);
  bool changed = false;
  while (!_order.empty() && _order.front().first + _opt.timeout <= now) {
    const auto [born, event] = _order.front();
    auto it = _pending.find(event);
    if (it == _pending.end() || it->second.born != born) {
      _order.pop_front();
      continue;
    }
    for (size_t i = 0; i < _sources.size(); ++i) {
      Source& s = _sources[i];
      if (!(it->second.mask >> i & 1) && !s.done && !s.missing && s.next <= event && s.bound && !s.connected &&
          s.heard + _opt.timeout <= now) {
        s.missing = true;
        changed = true;
      }
    }
    if (!ready(event, it->second)) break;  // a source that may still send it is waited for
    _order.pop_front();
    emit(event, it->second);
    _pending.erase(it);
  }
  if (changed) sweep();
}

// ---- a source's stream -------------------------------------------------------------------

namespace {
std::atomic<unsigned> g_sourceMonitors{0};

// Reads and lets go of the rest of a message.
void drain(void* sock) {
  int more = 0;
  size_t ml = sizeof more;
  zmq_getsockopt(sock, ZMQ_RCVMORE, &more, &ml);
  while (more) {
    zmq_msg_t rest;
    zmq_msg_init(&rest);
    zmq_msg_recv(&rest, sock, 0);
    more = zmq_msg_more(&rest);
    zmq_msg_close(&rest);
  }
}
}  // namespace

ZmqSource::ZmqSource(const DAQid& id, uint32_t source, const std::vector<std::string>& binds, int rcvhwm,
                     int rcvbuf, size_t max_block)
    : PassiveModule(id), _source(source) {
  ZmqNoCancel nc;
  void* ctx = detail::zmqContext();
  _sock = zmq_socket(ctx, ZMQ_PULL);
  if (!_sock) throw std::runtime_error(std::string("cannot make a PULL socket: ") + zmq_strerror(zmq_errno()));
  zmq_setsockopt(_sock, ZMQ_RCVHWM, &rcvhwm, sizeof rcvhwm);
  if (rcvbuf > 0) zmq_setsockopt(_sock, ZMQ_RCVBUF, &rcvbuf, sizeof rcvbuf);
  const int linger = 0;  // what is queued here at the end is not waited for
  zmq_setsockopt(_sock, ZMQ_LINGER, &linger, sizeof linger);
  // ZeroMQ allocates a frame as its peer announces it: the bound keeps a
  // peer from choosing the size.
  const int64_t maxmsg = static_cast<int64_t>(std::max<size_t>(max_block, ZmqBlockHeader::kBytes));
  zmq_setsockopt(_sock, ZMQ_MAXMSGSIZE, &maxmsg, sizeof maxmsg);
  // Whether a sender is still there tells a paused front-end (connected,
  // waited for) from one that went away.
  const std::string addr = "inproc://quarn-source-monitor-" + std::to_string(g_sourceMonitors.fetch_add(1));
  if (zmq_socket_monitor(_sock, addr.c_str(), ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED) == 0) {
    _monitor = zmq_socket(ctx, ZMQ_PAIR);
    // Room for many events between two looks: ZeroMQ's I/O thread waits to
    // hand each one over.
    const int room = 100000;
    if (_monitor) zmq_setsockopt(_monitor, ZMQ_RCVHWM, &room, sizeof room);
    if (_monitor && zmq_connect(_monitor, addr.c_str()) != 0) {
      zmq_close(_monitor);
      _monitor = nullptr;
    }
  }
  for (const std::string& ep : binds) {
    if (zmq_bind(_sock, ep.c_str()) != 0) {
      const std::string why = zmq_strerror(zmq_errno());
      if (_monitor) {
        zmq_socket_monitor(_sock, nullptr, 0);
        zmq_close(_monitor);
      }
      zmq_close(_sock);
      _sock = nullptr;
      throw std::runtime_error("cannot bind " + ep + ": " + why);
    }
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
  // The events end before their reader goes (see the sink).
  if (_monitor && _sock) zmq_socket_monitor(_sock, nullptr, 0);
  if (_monitor) zmq_close(_monitor);
  if (_sock) zmq_close(_sock);
}

size_t ZmqSource::peers() {
  if (!_monitor) return 1;  // without events, never judged gone by them
  ZmqNoCancel nc;
  for (;;) {
    zmq_msg_t ev;
    zmq_msg_init(&ev);
    if (zmq_msg_recv(&ev, _monitor, ZMQ_DONTWAIT) < 0) {
      zmq_msg_close(&ev);
      break;
    }
    // The event frame: code u16, value u32 (the connection's descriptor).
    const unsigned char* p = static_cast<unsigned char*>(zmq_msg_data(&ev));
    const bool whole = zmq_msg_size(&ev) >= 6;
    const unsigned code = whole ? get16(p) : 0;
    const int fd = whole ? static_cast<int>(get32(p + 2)) : -1;
    const bool more = zmq_msg_more(&ev);
    zmq_msg_close(&ev);
    if (more) {
      zmq_msg_t ep;
      zmq_msg_init(&ep);
      zmq_msg_recv(&ep, _monitor, 0);
      zmq_msg_close(&ep);
    }
    if (code == ZMQ_EVENT_ACCEPTED) _peers.insert(fd);
    if (code == ZMQ_EVENT_DISCONNECTED) _peers.erase(fd);
  }
  return _peers.size();
}

int ZmqSource::receive(ZmqBlockHeader& h, std::vector<char>& payload) {
  ZmqNoCancel nc;
  unsigned char head[ZmqBlockHeader::kBytes + 1];
  const int n = zmq_recv(_sock, head, sizeof head, ZMQ_DONTWAIT);
  if (n < 0) return 0;
  int more = 0;
  size_t ml = sizeof more;
  zmq_getsockopt(_sock, ZMQ_RCVMORE, &more, &ml);
  // A header of another source on this one's socket would be filed under
  // the wrong source.
  const bool ok = ZmqBlockHeader::decode(head, static_cast<size_t>(n), h) &&
                  (h.kind == ZmqBlockHeader::Data) == (more != 0) && h.source == _source;
  if (!ok || !more) {
    // Whatever else belongs to a malformed message goes with it.
    drain(_sock);
    return ok ? 1 : -1;
  }
  // The frame as ZeroMQ received it (bounded by the socket's largest
  // message): its size, not the header's word, says what is allocated.
  zmq_msg_t body;
  zmq_msg_init(&body);
  const int got = zmq_msg_recv(&body, _sock, 0);
  const bool bad = got < 0 || zmq_msg_size(&body) != h.length || zmq_msg_more(&body);
  if (!bad) {
    const char* d = static_cast<const char*>(zmq_msg_data(&body));
    payload.assign(d, d + zmq_msg_size(&body));
  }
  zmq_msg_close(&body);
  if (got >= 0) drain(_sock);
  return bad ? -1 : 1;
}

// ---- the builder's run manager ----------------------------------------------------------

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
    if (_b._busy.load(std::memory_order_acquire)) return true;
    std::vector<zmq_pollitem_t> items;
    for (size_t i = 0; i < _b._sources.size(); ++i)
      if (_b._wanted[i].load(std::memory_order_acquire))
        items.push_back(zmq_pollitem_t{_b._sources[i]->socket(), 0, ZMQ_POLLIN, 0});
    {
      ZmqNoCancel nc;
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
// Run numbers tried past one whose first file exists before a run gives up.
const unsigned kRunTries = 1000;
}  // namespace

EventBuilder::EventBuilder(const DAQid& id, const Options& o, const std::vector<ZmqSource*>& sources)
    : RunManager(id), _opt(o), _sources(sources) {
  EventAssembler::Options ao;
  for (ZmqSource* s : sources) ao.sources.push_back(s->source());
  ao.window = o.window;
  ao.timeout = o.timeout;
  ao.keep_incomplete = o.keep_incomplete;
  _asm.reset(new EventAssembler(ao, [this](const char* d, size_t n, bool c) { write(d, n, c); }));
  _files.reset(new Files(o.compress, o.max_file_bytes));
  _files->set_flush_interval(o.flush_interval);
  _wanted.reset(new std::atomic<bool>[sources.size()]);
  _missing.reset(new std::atomic<bool>[sources.size()]);
  for (size_t i = 0; i < sources.size(); ++i) _missing[i] = false;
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

std::vector<std::string> EventBuilder::files() const {
  std::lock_guard<std::mutex> hold(_namesLock);
  return _names;
}

EventAssembler::Counters EventBuilder::counters() const {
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

unsigned EventBuilder::highestRun(const std::string& dir, const std::string& stem) {
  unsigned high = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // STEM, digits, "_", digits, ".dat": the names the builder makes.
    const std::string name = it->path().filename().string();
    if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0) continue;
    size_t at = stem.size(), digits = 0;
    unsigned long long k = 0;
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
    std::lock_guard<std::mutex> hold(_namesLock);
    _names.clear();
  }
  // Never the files of a run before, of this process or of one that ran
  // here earlier: the numbers go on from what the directory holds.
  unsigned run = std::max(_runs, highestRun(_opt.dir, _opt.stem));
  std::string base;
  bool opened = false;
  for (unsigned tries = 0; tries < kRunTries && run < 0xFFFFFFFFu; ++tries) {
    ++run;
    base = _opt.dir + "/" + _opt.stem + std::to_string(run) + ".dat";
    if (_files->open(base) == 0) {
      opened = true;
      break;
    }
    if (_files->last_error() != EEXIST) break;
    Quarn::ostream log;
    log << loglevel(Log::warning) << "event builder " << get_id() << ": files of run " << run << " exist in "
        << _opt.dir << "; trying run " << run + 1 << std::endl;
  }
  _opened = opened;
  _runs = run;
  set_run_number(run);
  _asm->begin(run);
  for (size_t i = 0; i < _sources.size(); ++i) {
    _wanted[i] = true;
    _wasMissing[i] = false;
  }
  if (!opened) {
    _writeFailed = true;
    Quarn::ostream log;
    log << loglevel(Log::error) << "event builder " << get_id() << ": cannot open " << base << ": "
        << std::strerror(_files->last_error()) << std::endl;
  }
  publish();
}

void EventBuilder::EndOfRun() {
  _asm->end();
  // Names as the files were made: the last one is the one open now.
  std::vector<std::string> names;
  const int last = _files->file_number();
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
      std::snprintf(number, sizeof number, "%03d.dat", i);
      names.push_back(stem + number);
    }
  }
  std::lock_guard<std::mutex> hold(_namesLock);
  _names = names;
}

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
  const unsigned seen = static_cast<unsigned>(std::min<uint64_t>(_asm->highest(), 0xFFFFFFFFu));
  for (size_t i = 0; i < n; ++i) {
    const EventAssembler::Source& s = _asm->source(i);
    RunState& st = _sources[i]->get_status();
    st.set_nwritten(static_cast<int>(s.placed));
    st.set_expected(seen);
    if (s.missing != _wasMissing[i]) {
      _wasMissing[i] = s.missing;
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
  if (!active || !status.isRunning()) return;
  _asm->expire(seconds_now());
}

void EventBuilder::Acquire() {
  if (!active || !status.isRunning()) return;
  const double now = seconds_now();
  bool any = false;
  std::vector<char> payload;
  for (size_t i = 0; i < _sources.size(); ++i) {
    ZmqSource* src = _sources[i];
    _asm->connected(i, src->peers() > 0);
    int got = 0;
    if (!_asm->wanted(i)) _asm->held(i, now);
    for (; got < kBatch && _asm->wanted(i); ++got) {
      ZmqBlockHeader h;
      const int r = src->receive(h, payload);
      if (r == 0) break;
      if (r < 0) {
        _asm->malformed(i);
      } else {
        _asm->add(i, h, std::move(payload), now);
        payload = std::vector<char>();
      }
    }
    if (got) {
      any = true;
      src->get_status().set_ntrigger(static_cast<int>(src->get_status().n_trigger() + got));
    }
  }
  _asm->expire(now);
  for (size_t i = 0; i < _sources.size(); ++i) _wanted[i].store(_asm->wanted(i), std::memory_order_release);
  _busy.store(any, std::memory_order_release);
  publish();
}

}  // namespace Quarn
