// The assembler as a table of cases: messages fed in at given times, and the
// events and counters that must come out.
#include <quarn/zmq/EventBuilder.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"

using namespace Quarn;

namespace {

// One step: a message of source index `src` (kind, run, event) at time t, or
// with src < 0 a call of expire(t) (kind 0), end() (kind 1), or a sender of
// source index `event` connecting (kind 2) or going away (kind 3).
struct Step {
  // Index into the configured sources, not a source id: the test adds 10 to it for the header, so
  // index 1 sends as source 11.
  int src;
  int kind;
  uint32_t run;
  // Event number for a data block; for an end marker, the number of blocks the source says it
  // sent.
  uint32_t event;
  double t;
};
Step data(int src, uint32_t event, double t = 0, uint32_t run = 7) {
  return {src, ZmqBlockHeader::Data, run, event, t};
}
Step bor(int src, uint32_t run = 7) { return {src, ZmqBlockHeader::BeginOfRun, run, 0, 0}; }
Step eor(int src, uint32_t count, uint32_t run = 7) { return {src, ZmqBlockHeader::EndOfRun, run, count, 0}; }
Step expireAt(double t) { return {-1, 0, 0, 0, t}; }
Step finish() { return {-1, 1, 0, 0, 0}; }
Step connect(uint32_t src) { return {-1, 2, 0, src, 0}; }
Step disconnect(uint32_t src) { return {-1, 3, 0, src, 0}; }

// An event out as text: "E:S,S" for event E with the sources present, "!"
// in front when flagged incomplete.
struct Case {
  const char* what;
  size_t sources;
  bool keep;
  std::vector<Step> steps;
  std::vector<std::string> out;
  EventAssembler::Counters counters;
  uint64_t stray = 0;
  std::vector<uint64_t> lacked = {};  // per source index, where the case says
};

// Turns one output buffer into the short form the cases list, checking the layout on the way. It
// runs inside the assembler's callback and copies what it needs, so the buffer need not outlive
// the call.
std::string text(const char* d, size_t n) {
  BuiltEventHeader h;
  EXPECT_TRUE(BuiltEventHeader::decode(d, n, h));
  EXPECT_EQ(h.length, n);
  std::string s = (h.flags & BuiltEventHeader::kIncomplete ? "!" : "") + std::to_string(h.event) + ":";
  // After the header, each block is a 4-byte source id, a 4-byte length and then the payload.
  // Sources 10 and 11 with event 0 carry "s10e0" and "s11e0", so 2 * (8 + 5) = 26 bytes follow the
  // header.
  size_t at = BuiltEventHeader::kBytes;
  for (unsigned i = 0; i < h.present; ++i) {
    uint32_t src = 0, len = 0;
    // Copied rather than read through a pointer: blocks are not padded, so after a 5-byte payload
    // the next id is not aligned.
    std::memcpy(&src, d + at, 4);
    std::memcpy(&len, d + at + 4, 4);
    at += 8;
    // Each block is "s<source>e<event>": it must be its own.
    EXPECT_EQ(std::string(d + at, len), "s" + std::to_string(src) + "e" + std::to_string(h.event));
    at += len;
    s += (i ? "," : "") + std::to_string(src);
  }
  // The blocks must end exactly at the buffer's end, with no bytes left over.
  EXPECT_EQ(at, n);
  return s;
}

class Assembly : public ::testing::TestWithParam<Case> {};

TEST_P(Assembly, EventsAndCounters) {
  const Case& c = GetParam();
  EventAssembler::Options o;
  for (size_t i = 0; i < c.sources; ++i) o.sources.push_back(static_cast<uint32_t>(10 + i));
  o.window = 4;
  o.timeout = 1.0;
  o.keep_incomplete = c.keep;
  std::vector<std::string> out;
  EventAssembler a(o, [&out](const char* d, size_t n, bool) { out.push_back(text(d, n)); });
  a.begin(1);
  for (const Step& s : c.steps) {
    if (s.src < 0) {
      if (s.kind == 0)
        a.expire(s.t);
      else if (s.kind == 1)
        a.end();
      else
        a.connected(s.event, s.kind == 2);
      continue;
    }
    ZmqBlockHeader h;
    h.kind = static_cast<uint8_t>(s.kind);
    h.source = static_cast<uint32_t>(10 + s.src);
    h.run = s.run;
    h.event = s.event;
    std::vector<char> payload;
    if (s.kind == ZmqBlockHeader::Data) {
      const std::string b = "s" + std::to_string(h.source) + "e" + std::to_string(s.event);
      payload.assign(b.begin(), b.end());
      h.length = static_cast<uint32_t>(payload.size());
    }
    a.add(static_cast<size_t>(s.src), h, std::move(payload), s.t);
  }
  EXPECT_EQ(out, c.out);
  const EventAssembler::Counters& n = a.counters();
  EXPECT_EQ(n.built, c.counters.built);
  EXPECT_EQ(n.incomplete, c.counters.incomplete);
  EXPECT_EQ(n.dropped, c.counters.dropped);
  EXPECT_EQ(n.duplicates, c.counters.duplicates);
  EXPECT_EQ(n.stale, c.counters.stale);
  EXPECT_EQ(n.stray, c.stray);
  // Each source's share of the incomplete events is its own count.
  for (size_t i = 0; i < c.lacked.size(); ++i) EXPECT_EQ(a.source(i).lacked, c.lacked[i]) << "source index " << i;
}

// Built counts complete events alone. An event given up adds to incomplete, and also to dropped
// when incomplete ones are not kept, hence counts(0, 1, 1, 0, 0) for a single lost event.
EventAssembler::Counters counts(uint64_t built, uint64_t incomplete, uint64_t dropped, uint64_t dups, uint64_t stale) {
  EventAssembler::Counters c;
  c.built = built;
  c.incomplete = incomplete;
  c.dropped = dropped;
  c.duplicates = dups;
  c.stale = stale;
  return c;
}

const Case cases[] = {
    {"complete_in_source_order",
     3,
     true,
     {bor(0), bor(1), bor(2), data(2, 0), data(0, 0), data(1, 0), data(1, 1), data(0, 1), data(2, 1)},
     {"0:10,11,12", "1:10,11,12"},
     counts(2, 0, 0, 0, 0)},
    {"missing_after_timeout_written_flagged",
     2,
     true,
     {bor(0), bor(1), data(0, 0, 0.0), data(1, 0, 0.1), data(0, 1, 0.2), expireAt(1.1), expireAt(1.3)},
     {"0:10,11", "!1:10"},
     counts(1, 1, 0, 0, 0)},
    {"missing_after_timeout_dropped_by_choice",
     2,
     false,
     {bor(0), bor(1), data(0, 1, 0.2), expireAt(1.3), finish()},
     {},
     counts(0, 1, 1, 0, 0)},
    // A source that lacked a timed-out event is not waited for, until it
    // delivers again.
    {"missing_source_not_awaited",
     2,
     true,
     {bor(0), bor(1), data(0, 0, 0.0), expireAt(1.0), data(0, 1, 1.1), data(1, 2, 1.2), data(0, 2, 1.2),
      data(0, 3, 1.3), expireAt(2.4)},
     {"!0:10", "!1:10", "2:10,11", "!3:10"},
     counts(1, 3, 0, 0, 0)},
    {"duplicates_pending_and_built",
     2,
     true,
     {bor(0), bor(1), data(0, 0), data(0, 0), data(1, 0), data(1, 0)},
     {"0:10,11"},
     counts(1, 0, 0, 2, 0)},
    {"late_block_of_event_out_is_stale",
     2,
     true,
     {bor(0), bor(1), data(0, 0, 0.0), expireAt(1.0), data(1, 0, 1.1)},
     {"!0:10"},
     counts(0, 1, 0, 0, 1)},
    {"stale_run_and_unbound_source",
     2,
     true,
     {bor(0), data(0, 0, 0, 6), data(1, 0), bor(1), data(0, 0), data(1, 0)},
     {"0:10,11"},
     counts(1, 0, 0, 0, 2)},
    // The same begin marker again (after a reconnection) keeps the binding
    // and the events in assembly.
    {"begin_marker_again_keeps_events",
     2,
     true,
     {bor(0), bor(1), data(0, 0), bor(0), data(1, 0)},
     {"0:10,11"},
     counts(1, 0, 0, 0, 0)},
    {"end_of_run_sends_out_without_waiting",
     2,
     true,
     {bor(0), bor(1), data(0, 0), data(1, 0), data(0, 1), eor(1, 1), data(0, 2)},
     {"0:10,11", "!1:10", "!2:10"},
     counts(1, 2, 0, 0, 0)},
    {"end_empties_the_window",
     3,
     true,
     {bor(0), bor(1), bor(2), data(0, 5), data(2, 5), data(1, 6), finish()},
     {"!5:10,12", "!6:11"},
     counts(0, 2, 0, 0, 0)},
    // A source whose run begins several time-outs after the others' is
    // waited for: nothing of it is stale, every event complete.
    {"late_source_waited_for",
     2,
     true,
     {bor(0), data(0, 0, 0.0), data(0, 1, 0.1), expireAt(3.0), expireAt(6.0), bor(1), data(1, 0, 6.1), data(1, 1, 6.2)},
     {"0:10,11", "1:10,11"},
     counts(2, 0, 0, 0, 0)},
    // Connected but silent (a paused front-end): waited for however long;
    // once it goes away and stays silent, missing, and the incomplete
    // events say it was that one.
    {"paused_source_waited_for_until_gone",
     3,
     true,
     {connect(1), connect(2), bor(0), bor(1), bor(2), data(0, 0, 0.0), data(2, 0, 0.0), expireAt(5.0), data(0, 1, 5.0),
      data(2, 1, 5.0), data(1, 0, 9.0), data(1, 1, 9.0), data(0, 2, 9.0), data(2, 2, 9.0), disconnect(1), expireAt(9.5),
      expireAt(10.5)},
     {"0:10,11,12", "1:10,11,12", "!2:10,12"},
     counts(2, 1, 0, 0, 0),
     0,
     {0, 1, 0}},
    // One far number on a source, then its sequence goes on: counted stray
    // and dropped, the events around it complete; 4294967295 alike.
    {"stray_far_number_dropped",
     2,
     true,
     {bor(0), bor(1), data(0, 0), data(1, 0), data(0, 300000), data(0, 1), data(1, 1), data(0, 4294967295u), data(0, 2),
      data(1, 2), expireAt(10), finish()},
     {"0:10,11", "1:10,11", "2:10,11"},
     counts(3, 0, 0, 0, 0),
     2},
    // A jump the source goes on from is real: the block is placed, and the
    // events it passed no longer wait for it.
    {"jump_followed_passes_events",
     2,
     true,
     {bor(0), bor(1), data(0, 0), data(1, 0), data(0, 1), data(0, 2), data(1, 2), data(1, 3), data(0, 3)},
     {"0:10,11", "2:10,11", "!1:10", "3:10,11"},
     counts(3, 1, 0, 0, 0),
     0,
     {0, 1}},
    // A source whose last block jumped and which then stays silent: the
    // block is placed after the time-out, not lost.
    {"jump_then_silence_placed",
     2,
     true,
     {connect(1), bor(0), bor(1), data(0, 0, 0.0), data(1, 0, 0.0), data(0, 5, 0.1), data(1, 5, 0.1), expireAt(0.5),
      expireAt(1.2)},
     {"0:10,11", "5:10,11"},
     counts(2, 0, 0, 0, 0)},
};

INSTANTIATE_TEST_SUITE_P(Cases, Assembly, ::testing::ValuesIn(cases),
                         quarn_test::caseName<::testing::TestParamInfo<Case>>);

// The window full: only a source the oldest event lacks may be read, so
// the sources ahead push back.
TEST(AssemblyWindow, FullWindowReadsOnlyTheSourcesBehind) {
  EventAssembler::Options o;
  o.sources = {1, 2, 3};
  o.window = 3;
  size_t out = 0;
  EventAssembler a(o, [&out](const char*, size_t, bool) { ++out; });
  a.begin(1);
  auto feed = [&a](size_t i, uint32_t kind, uint32_t event) {
    ZmqBlockHeader h;
    h.kind = static_cast<uint8_t>(kind);
    h.source = static_cast<uint32_t>(i + 1);
    h.run = 4;
    h.event = event;
    a.add(i, h, std::vector<char>(3, 'x'), 0.0);
  };
  for (size_t i = 0; i < 3; ++i) feed(i, ZmqBlockHeader::BeginOfRun, 0);
  // Source index 0 runs ahead and opens events 0, 1 and 2, which fills the window of 3.
  for (uint32_t e = 0; e < 3; ++e) feed(0, ZmqBlockHeader::Data, e);
  // Event 0 now lacks index 1 alone, so index 2 must be held back although it has sent less than
  // index 0.
  feed(2, ZmqBlockHeader::Data, 0);
  EXPECT_TRUE(a.full());
  EXPECT_FALSE(a.wanted(0));
  EXPECT_TRUE(a.wanted(1));
  EXPECT_FALSE(a.wanted(2));
  feed(1, ZmqBlockHeader::Data, 0);  // event 0 out: room again
  EXPECT_EQ(out, 1u);
  EXPECT_FALSE(a.full());
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(a.wanted(i));
}

TEST(AssemblyOptions, RefusesSourceListsItCannotTell) {
  auto make = [](std::vector<uint32_t> s) {
    EventAssembler::Options o;
    o.sources = std::move(s);
    // No block is ever added here, so the null callback is not called; the constructor's checks
    // are what is tested.
    EventAssembler a(o, nullptr);
  };
  EXPECT_THROW(make({}), std::invalid_argument);
  EXPECT_THROW(make({1, 2, 1}), std::invalid_argument);
  std::vector<uint32_t> many;
  // Ids 0 to 64 make 65 sources, one too many; dropping the last leaves 64, the largest list
  // accepted.
  for (uint32_t i = 0; i < 65; ++i) many.push_back(i);
  EXPECT_THROW(make(many), std::invalid_argument);
  many.pop_back();
  EXPECT_NO_THROW(make(many));
}

}  // namespace
