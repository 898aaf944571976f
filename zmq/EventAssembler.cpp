// The assembler: each source's sequence, the events in assembly, and the
// rules that decide when an event goes out.
#include <quarn/zmq/EventAssembler.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

#include "LittleEndian.h"

namespace Quarn {

using detail::put32;

// Puts the blocks of up to 64 sources together by event number and hands each event to the output
// as one stretch of bytes. After begin(), add() checks a message's run and its source's sequence,
// and place() files the block in its pending event, where a mask holds one bit per source. ready()
// decides whether an event still waits for a source; emit() remembers the event and writes it out,
// and its caller erases it from _pending. Time-outs act only when expire() is called, and end()
// flushes what is left.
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
  // With this, the limit below is 65536 for windows up to 4096 and grows beyond that: a window of
  // 10000 remembers 160000 events.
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

// Pending events are discarded here, not sent out; end() has to come first if they are wanted.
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
  // Blocks set aside go in first, or their events would leave without them. The time 0 does no
  // harm, as nothing stays pending after this.
  for (size_t i = 0; i < _sources.size(); ++i) takeAside(i, 0);
  for (auto it = _pending.begin(); it != _pending.end(); it = _pending.erase(it)) emit(it->first, it->second);
  _order.clear();
}

void EventAssembler::malformed(size_t i) {
  ++_counters.malformed;
  if (i < _sources.size()) ++_sources[i].malformed;
}

// An event waits for a source whose block is lacking only while that source may still send it.
// With next at 8, event 8 is waited for and event 7 is not.
bool EventAssembler::ready(uint32_t event, const Pending& p) const {
  for (size_t i = 0; i < _sources.size(); ++i) {
    const Source& s = _sources[i];
    if (!(p.mask >> i & 1) && !s.done && !s.missing && s.next <= event) return false;
  }
  return true;
}

bool EventAssembler::wanted(size_t i) const {
  if (!full()) return true;
  // With the window full, only sources that lack the lowest pending event are read, since their
  // blocks are what can let it go and make room.
  return !(_pending.begin()->second.mask >> i & 1);
}

void EventAssembler::remember(uint32_t event, uint64_t mask) {
  _recent[event] = mask;
  // The lowest number is forgotten first and the floor rises past it: once 100 is erased the floor
  // is at least 101, and place() counts a later block for 100 as stale instead of opening the
  // event again.
  while (_recent.size() > _recentLimit) {
    auto low = _recent.begin();
    _floor = std::max<uint64_t>(_floor, uint64_t(low->first) + 1);
    _recent.erase(low);
  }
}

void EventAssembler::emit(uint32_t event, Pending& p) {
  // Shifting a 64-bit value by 64 is undefined, so 64 sources get their own case; three sources
  // give 7.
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
  // The buffer is used again for the next event, so the output must be done with the bytes when it
  // returns.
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
      // The event is out already: with this source's bit in its mask the block is a repeat,
      // without it the block came too late.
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
  // The sequence only moves forward; a late block fills its event without setting next back.
  if (uint64_t(event) + 1 > s.next) s.next = uint64_t(event) + 1;
  if (ready(event, p)) {
    emit(event, p);
    _pending.erase(it);
  }
  // Only a jump leaves events behind that waited for this source.
  if (uint64_t(event) > before)
    for (auto j = _pending.lower_bound(static_cast<uint32_t>(before)); j != _pending.end() && j->first < event;) {
      // If next was 5 and event 8 came, pending events 5 to 7 are looked at here. Event 8 was
      // dealt with above, so it can go out before them.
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
      // Going on would set next back to 0, and events would again wait for blocks this source has
      // passed.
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
      // The block must be in its event before the sweep, which lets go whatever waited for this
      // source alone.
      takeAside(i, now);
      s.done = true;
      sweep();
      return;
    default: break;
  }
  if (!s.bound || s.run != h.run) {
    ++_counters.stale;
    return;
  }
  ++s.received;
  s.missing = false;
  // The next block decides whether a jump was real. With next at 5, block 9 is set aside; if 10
  // follows, 9 is placed, next becomes 10 and 10 is placed too. If 5 follows, 9 is dropped as
  // stray and 5 is placed.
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
    // A copy, because event is still used after pop_front() has destroyed the entry.
    const auto [born, event] = _order.front();
    auto it = _pending.find(event);
    // Events that went out by another way leave their entry in _order; it is dropped here.
    if (it == _pending.end() || it->second.born != born) {
      _order.pop_front();
      continue;
    }
    for (size_t i = 0; i < _sources.size(); ++i) {
      Source& s = _sources[i];
      // A source is given up only if this event waits for it, it has begun a run, its connection
      // is gone and it has been silent for the time-out. A connected source is waited for however
      // long it takes.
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
  // Later events may have been waiting only for a source just found missing.
  if (changed) sweep();
}

}  // namespace Quarn
