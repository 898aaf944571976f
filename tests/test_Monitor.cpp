// Events and monitors: the queue bound, the markers, the consumer's end
// conditions, restarts and stops with events left, and no lost wake-up.
#include <quarn/Monitor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

using Quarn::Event;
using Quarn::Monitor;
using quarn_test::CaptureFd;
using quarn_test::eventually;

namespace {

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Records what reaches it. With hold set, user_run parks on the first event
// until release(), with cancellation off as a careful user_run would; with
// cancellable set as well, it parks in a cancellation point instead.
class Recorder : public Monitor {
 public:
  explicit Recorder(int sz, bool hold = false, bool cancellable = false)
      : Monitor(sz), _hold(hold), _cancellable(cancellable) {}
  ~Recorder() override {
    if (is_running()) stop_monitor();
  }

  bool user_run(Quarn::Event* ev) override {
    {
      std::lock_guard<std::mutex> g(_m);
      _sizes.push_back(ev->size());
    }
    ++seen;
    if (_cancellable) {
      while (_hold && !_released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      ThreadCancelState nocancel(this);
      while (_hold && !_released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return quitSize.load() != ev->size();
  }
  void on_start() override { ++starts; }
  void on_stop() override { ++stops; }
  // Each wait that times out finds the queue empty exactly once.
  bool condition() override {
    const bool ready = Monitor::condition();
    if (!ready) ++emptyChecks;
    return ready;
  }

  void release() { _released = true; }
  std::vector<int> sizes() {
    std::lock_guard<std::mutex> g(_m);
    return _sizes;
  }

  std::atomic<int> seen{0}, starts{0}, stops{0}, emptyChecks{0};
  quarn_test::Guarded<std::optional<int>> quitSize;  // an event of this size makes user_run return false

 private:
  bool _hold, _cancellable;
  std::atomic<bool> _released{false};
  std::mutex _m;
  std::vector<int> _sizes;
};

Event* ev(int n) { return new Event(n, nullptr); }

// Once the consumer has ended by itself, what is pushed stays in the queue.
void expectConsumerGone(Monitor& m) {
  ASSERT_TRUE(eventually([&] { return m.queued() == 0; }));  // it took its last entry
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  m.push_event(ev(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(m.queued(), 1u);
}

}  // namespace

TEST(Event, NullDataAndCopies) {
  Event empty(10, nullptr);
  EXPECT_EQ(empty.size(), 10);
  EXPECT_EQ(empty.data(), nullptr);
  Event emptyCopy(empty);
  EXPECT_EQ(emptyCopy.size(), 10);
  EXPECT_EQ(emptyCopy.data(), nullptr);

  const char bytes[] = "abcd";
  Event full(4, bytes);
  ASSERT_NE(full.data(), nullptr);
  EXPECT_NE(full.data(), bytes);
  EXPECT_EQ(std::memcmp(full.data(), bytes, 4), 0);

  Event copy(full);
  EXPECT_NE(copy.data(), full.data());
  EXPECT_EQ(std::memcmp(copy.data(), bytes, 4), 0);

  Event& self = full;
  full = self;
  EXPECT_EQ(full.size(), 4);
  EXPECT_EQ(std::memcmp(full.data(), bytes, 4), 0);

  copy = empty;  // frees the old bytes, takes no new ones
  EXPECT_EQ(copy.size(), 10);
  EXPECT_EQ(copy.data(), nullptr);
  empty = full;
  EXPECT_EQ(std::memcmp(empty.data(), bytes, 4), 0);

  Event negative(-3, bytes);  // no bytes to copy
  EXPECT_EQ(negative.data(), nullptr);

  Event* heap = new Event(full);  // the class's own allocation
  EXPECT_EQ(std::memcmp(heap->data(), bytes, 4), 0);
  delete heap;
}

struct BoundCase {
  int mxsize;
  int pushes;
  size_t queued;  // entries accepted out of the pushes
  int fullAfter;  // pushes after which full() holds; -1: never
};

class MonitorBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(MonitorBound, AcceptsUpToOneMoreThanTheBound) {
  const BoundCase c = GetParam();
  Monitor m(c.mxsize);
  for (int i = 1; i <= c.pushes; ++i) {
    m.push_event(ev(i));
    EXPECT_EQ(m.full(), c.fullAfter >= 0 && i >= c.fullAfter) << "after push " << i;
  }
  EXPECT_EQ(m.size(), c.queued);
  m.push_event(Monitor::MonitorDie);  // the stop marker is queued even when full
  EXPECT_EQ(m.size(), c.queued + 1);
  EXPECT_EQ(m.back(), Monitor::MonitorDie);
  m.push_event(nullptr);  // markers and null entries are never deleted
  m.clean();
  EXPECT_TRUE(m.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, MonitorBound,
                         ::testing::Values(BoundCase{2, 4, 3, 3}, BoundCase{0, 2, 1, 1}, BoundCase{-1, 50, 50, -1}));

TEST(Monitor, GetEventTimesOutAndHandsOverTheFront) {
  Monitor m(5);
  EXPECT_EQ(m.get_event(1000), Monitor::MonitorTimeOut);
  m.push_event(ev(1));
  m.push_event(ev(2));
  Event* e = m.get_event(0);
  ASSERT_TRUE(e != nullptr && e != Monitor::MonitorTimeOut);
  EXPECT_EQ(e->size(), 1);
  delete e;
  m.set_max_size(7);
  EXPECT_EQ(m.get_max_size(), 7u);
  m.set_user_timeout(12);
  EXPECT_EQ(m.get_user_timeout(), 12);
}

TEST(Monitor, DieMarkerQueuesBehindWaitingEvents) {
  Recorder m(2, true);
  m.start_monitor();
  m.push_event(ev(1));
  ASSERT_TRUE(eventually([&] { return m.seen == 1; }));
  for (int i = 2; i <= 5; ++i) m.push_event(ev(i));  // 2, 3, 4 queued; 5 dropped
  EXPECT_TRUE(m.full());
  m.push_event(Monitor::MonitorDie);
  m.release();
  ASSERT_TRUE(eventually([&] { return m.seen == 4; }));
  expectConsumerGone(m);
  EXPECT_EQ(m.sizes(), (std::vector<int>{1, 2, 3, 4}));
  m.stop_monitor();
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.stops, 1);
}

TEST(Monitor, StopDropsQueuedEventsUnprocessed) {
  Recorder m(10, true);
  m.start_monitor();
  m.push_event(ev(1));
  ASSERT_TRUE(eventually([&] { return m.seen == 1; }));
  for (int i = 2; i <= 4; ++i) m.push_event(ev(i));
  std::thread stopper([&] { m.stop_monitor(); });
  ASSERT_TRUE(eventually([&] { return m.queued() == 4; }));  // the marker went in front
  m.release();
  stopper.join();
  EXPECT_EQ(m.seen, 1);
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.stops, 1);
  EXPECT_FALSE(m.is_running());
}

TEST(Monitor, StopCancelsAUserRunThatNeverReturns) {
  Recorder m(10, true, true);  // never released
  m.start_monitor();
  m.push_event(ev(1));
  ASSERT_TRUE(eventually([&] { return m.seen == 1; }));
  m.push_event(ev(2));
  m.stop_monitor();  // cancels user_run in its sleep; its event is still freed
  EXPECT_EQ(m.seen, 1);
  EXPECT_EQ(m.queued(), 0u);
  EXPECT_EQ(m.stops, 1);
}

TEST(Monitor, NullEntriesAreSkipped) {
  Recorder m(10);
  m.start_monitor();
  m.push_event(nullptr);
  m.push_event(ev(7));
  ASSERT_TRUE(eventually([&] { return m.seen == 1; }));
  m.stop_monitor();
  EXPECT_EQ(m.sizes(), std::vector<int>{7});
}

TEST(Monitor, RepeatedTimeOutsEndTheConsumerWithOneWarning) {
  CaptureFd out;
  Recorder m(10);
  m.set_user_timeout(1000);
  m.start_monitor();
  const std::string line = "*** Repeated Monitor Timed out. Quitting the monitor ***\n";
  ASSERT_TRUE(eventually([&] { return countOf(out.text(), line) == 1; }));
  expectConsumerGone(m);
  EXPECT_EQ(m.seen, 0);
  EXPECT_EQ(m.emptyChecks, 26);  // the 26th time-out in a row ends it, not an earlier one
  m.stop_monitor();
  const std::string text = out.release();
  EXPECT_EQ(countOf(text, line), 1u);
  EXPECT_NE(text.find("WARNING ] *** Repeated"), std::string::npos);
}

TEST(Monitor, AnEventResetsTheTimeOutCount) {
  CaptureFd out;
  Recorder m(10);
  m.set_user_timeout(100000);  // 26 time-outs take 2.6 s; events come every 50 ms
  m.start_monitor();
  for (int i = 0; i < 20; ++i) {
    m.push_event(ev(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(eventually([&] { return m.seen == 20; }));
  m.stop_monitor();
  EXPECT_EQ(out.release().find("Repeated Monitor"), std::string::npos);
}

TEST(Monitor, UserRunFalseEndsConsumerAndLaterEventsAreCleanedOnRestart) {
  Recorder m(1);
  m.quitSize = 99;
  m.start_monitor();
  m.push_event(ev(99));
  ASSERT_TRUE(eventually([&] { return m.seen == 1; }));
  expectConsumerGone(m);
  for (int i = 0; i < 5; ++i) m.push_event(ev(i));
  ASSERT_TRUE(eventually([&] { return m.full(); }));
  EXPECT_EQ(m.queued(), 2u);

  CaptureFd out;
  m.quitSize = std::nullopt;
  m.start_monitor();  // still flagged as started: warns, stops, cleans, restarts
  const std::string text = out.release();
  EXPECT_EQ(countOf(text,
                    "Monitor::start_monitor - there is already an instance of this "
                    "monitor running\n"),
            1u);
  EXPECT_NE(text.find("Trying to stop and start.\n"), std::string::npos);
  EXPECT_EQ(m.starts, 2);
  EXPECT_EQ(m.stops, 1);
  m.push_event(ev(5));
  ASSERT_TRUE(eventually([&] { return m.seen == 2; }));
  EXPECT_EQ(m.sizes(), (std::vector<int>{99, 5}));  // the five stale events never arrived
  m.stop_monitor();
  EXPECT_EQ(m.stops, 2);
}

TEST(Monitor, DestroyingARunningMonitorStopsItsConsumer) {
  const size_t threads = quarn_test::threadCount();
  auto* m = new Monitor(100);
  m->start_monitor();
  for (int i = 0; i < 50; ++i) m->push_event(ev(i));
  delete m;  // no hang, no leak, no race with the consumer
  // A joined thread leaves the kernel's list a moment after the join.
  EXPECT_TRUE(eventually([&] { return quarn_test::threadCount() <= threads; }))
      << "the consumer thread outlived its monitor";
}

TEST(Monitor, StartStopCyclesNeverLoseAWakeUp) {
  Recorder m(-1);
  std::atomic<bool> done{false};
  std::thread producer([&] {
    int i = 0;
    while (!done) m.push_event(ev(i++ % 64));
  });
  for (int cycle = 0; cycle < 200; ++cycle) {
    m.start_monitor();
    if (cycle % 2) std::this_thread::yield();
    m.stop_monitor();  // with no time-out, a lost wake-up hangs here
  }
  done = true;
  producer.join();
  EXPECT_EQ(m.starts, 200);
  EXPECT_EQ(m.stops, 200);
  m.clean();
}

namespace {
// Keeps the bytes of every event it gets; while `open` is false it holds on
// to the event it got (a stop cancels it there).
class BytesSeen : public Monitor {
 public:
  BytesSeen() : Monitor(-1) {}
  ~BytesSeen() override {
    if (is_running()) stop_monitor();
  }
  bool user_run(Event* e) override {
    {
      std::lock_guard<std::mutex> g(_m);
      _seen.emplace_back(e->data() ? std::string(e->data(), static_cast<size_t>(e->size())) : "<null>");
    }
    while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a cancellation point
    return true;
  }
  std::atomic<bool> open{true};
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> g(_m);
    return _seen;
  }

 private:
  std::mutex _m;
  std::vector<std::string> _seen;
};
}  // namespace

TEST(Monitor, CopiesQueueInOrderWithPushedEventsAndCountAgainstTheBound) {
  Monitor m(3);
  m.push_copy(1, "a");
  m.push_copy(2, "bb");
  m.push_event(new Event(3, "ccc"));
  m.push_copy(4, nullptr);  // an event without bytes, as the constructor makes it
  EXPECT_TRUE(m.full());
  m.push_copy(5, "eeeee");  // four entries are more than three: no copy
  EXPECT_EQ(m.queued(), 4u);
  const std::vector<std::string> want = {"a", "bb", "ccc", ""};
  for (const std::string& w : want) {
    Event* e = m.get_event(0);
    ASSERT_TRUE(e != nullptr && e != Monitor::MonitorTimeOut);
    EXPECT_EQ(e->size(), w.empty() ? 4 : static_cast<int>(w.size()));
    if (w.empty()) {
      EXPECT_EQ(e->data(), nullptr);
    } else {
      EXPECT_EQ(std::string(e->data(), static_cast<size_t>(e->size())), w);
    }
    delete e;
  }
  EXPECT_EQ(m.get_event(1000), Monitor::MonitorTimeOut);
}

TEST(Monitor, CopiesReachAConsumerThatWentToSleepEveryTime) {
  BytesSeen m;
  m.start_monitor();
  std::vector<std::string> sent;
  for (int i = 0; i < 100; ++i) {
    // Sizes up and down, so reused events both grow and shrink.
    const std::string bytes(static_cast<size_t>(1 + (i * 37) % 300), static_cast<char>('a' + i % 26));
    m.push_copy(static_cast<int>(bytes.size()), bytes.data());
    sent.push_back(bytes);
    // A lost wake-up leaves the copy waiting for good.
    ASSERT_TRUE(eventually([&] { return m.seen().size() == sent.size(); })) << "copy " << i;
    if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));  // long enough to sleep
  }
  m.stop_monitor();
  EXPECT_EQ(m.seen(), sent);
}

// Bursts shorter than the batches in which copies are published, with no
// pause after them: the consumer, still looking for more, must find every
// copy of an unfinished batch once the producer has stopped.
TEST(Monitor, ABurstThatEndsInsideABatchIsSeenWhole) {
  BytesSeen m;
  m.start_monitor();
  std::vector<std::string> sent;
  for (int burst = 1; burst <= 40; ++burst) {
    for (int i = 0; i < burst; ++i) {
      sent.push_back(std::to_string(burst) + "." + std::to_string(i));
      m.push_copy(static_cast<int>(sent.back().size()), sent.back().data());
    }
    ASSERT_TRUE(eventually([&] { return m.seen().size() == sent.size(); })) << "burst of " << burst;
  }
  m.stop_monitor();
  EXPECT_EQ(m.seen(), sent);
}

namespace {
// The bytes of copy i: its size comes from a table that crosses from small
// copies (kept in the lane's slots) to large ones (passed through once) and
// back, so that slots change from keeping an event to passing one on.
std::string copyBytes(int i) {
  static const size_t sizes[] = {1, 64, 300, 4095, 4096, 70000, 8, 5000, 64};
  const size_t n = sizes[static_cast<size_t>(i) % (sizeof sizes / sizeof sizes[0])];
  std::string s(n, static_cast<char>('a' + i % 26));
  std::memcpy(&s[0], &i, std::min(n, sizeof i));
  return s;
}
}  // namespace

TEST(Monitor, CopiesOfEverySizeArriveWholeAndInOrderBesidePushedEvents) {
  BytesSeen m;
  m.start_monitor();
  std::vector<std::string> sent;
  for (int i = 0; i < 20000; ++i) {
    if (i % 97 == 0) {
      // Moves what waits in the lane into the queue behind it.
      const std::string b = "pushed" + std::to_string(i);
      m.push_event(new Event(static_cast<int>(b.size()), b.data()));
      sent.push_back(b);
    }
    const std::string b = copyBytes(i);
    m.push_copy(static_cast<int>(b.size()), b.data());
    sent.push_back(b);
  }
  ASSERT_TRUE(eventually([&] { return m.seen().size() == sent.size(); }));
  m.stop_monitor();
  EXPECT_TRUE(m.seen() == sent);
}

TEST(Monitor, AStopInTheMiddleOfABatchLeavesTheLaneWhole) {
  BytesSeen m;
  for (int round = 0; round < 3; ++round) {
    m.open = false;
    const size_t before = m.seen().size();
    m.start_monitor();
    for (int i = 0; i < 50; ++i) {
      const std::string b = copyBytes(round * 1000 + i);
      m.push_copy(static_cast<int>(b.size()), b.data());
    }
    ASSERT_TRUE(eventually([&] { return m.seen().size() == before + 1; }));
    m.stop_monitor();  // cancels user_run with the rest of its batch untouched
    EXPECT_EQ(m.queued(), 0u);
  }
  // The slots the stopped batches held are the producer's again: copies made
  // now arrive whole.
  m.open = true;
  const size_t before = m.seen().size();
  m.start_monitor();
  std::vector<std::string> sent;
  for (int i = 0; i < 5000; ++i) {
    sent.push_back(copyBytes(i));
    m.push_copy(static_cast<int>(sent.back().size()), sent.back().data());
  }
  ASSERT_TRUE(eventually([&] { return m.seen().size() == before + sent.size(); }));
  m.stop_monitor();
  const std::vector<std::string> seen = m.seen();
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), seen.end() - static_cast<long>(sent.size())));
}

// ---- the queue is the deque ----------------------------------------------------------

namespace {
enum class Consumer { neverStarted, stopped };

// A run manager that takes part in acquisition without a loop: Acquire is
// called by hand.
struct HandAcquired {
  quarn_test::Counting rm{Quarn::DAQid("mon.deque")};
  quarn_test::RecordingModule mod{Quarn::DAQid("mon.deque.m"), 8, 'q'};
  HandAcquired() {
    mod.record = false;
    rm.addModule(&mod);
    rm.Activate();
    rm.get_status().set_status(Quarn::RunState::Running);
  }
  ~HandAcquired() {
    rm.deActivate();
    rm.deleteModule(&mod);
  }
};
}  // namespace

// Copies a run manager hands to a monitor whose consumer does not run are
// in the deque itself, counted against the bound as pushed events are.
TEST(Monitor, CopiesWithoutARunningConsumerAreInTheDeque) {
  for (Consumer c : {Consumer::neverStarted, Consumer::stopped}) {
    SCOPED_TRACE(c == Consumer::stopped ? "stopped" : "never started");
    HandAcquired h;
    auto* mon = new Recorder(2);
    h.rm.set_monitor(mon);  // the run manager's from now on
    if (c == Consumer::stopped) {
      mon->start_monitor();
      mon->stop_monitor();
    }
    h.rm.Acquire();
    ASSERT_EQ(mon->size(), 1u);
    ASSERT_NE(mon->front(), nullptr);
    EXPECT_EQ(std::string(mon->front()->data(), static_cast<size_t>(mon->front()->size())), "qqqqqqqq");
    EXPECT_FALSE(mon->full());
    for (int i = 0; i < 4; ++i) h.rm.Acquire();
    EXPECT_EQ(mon->size(), 3u);  // mxsize + 1
    EXPECT_TRUE(mon->full());
    EXPECT_EQ(mon->seen.load(), 0);
  }
}

namespace {
// Parks on its first event until `go`; on the second, notes what the deque
// shows from inside user_run.
class Backlog : public Monitor {
 public:
  Backlog() : Monitor(-1) {}
  ~Backlog() override {
    if (is_running()) stop_monitor();
  }
  bool user_run(Event*) override {
    const int n = ++seen;
    if (n == 1) {
      ThreadCancelState nocancel(this);
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (n == 2) {
      sizeSeen = size();
      if (!empty()) frontSeen.assign(front()->data(), static_cast<size_t>(front()->size()));
    }
    return true;
  }
  std::atomic<int> seen{0};
  std::atomic<bool> go{false};
  size_t sizeSeen = 0;  // written by the consumer, read once it is stopped
  std::string frontSeen;
};
}  // namespace

// A user_run that looks at the backlog finds every copy queued behind the
// event it processes, the oldest at the front.
TEST(Monitor, UserRunSeesTheBacklogInTheDeque) {
  Backlog m;
  m.start_monitor();
  m.push_copy(1, "0");
  ASSERT_TRUE(eventually([&] { return m.seen.load() == 1; }));
  const std::string later = "123456789";
  for (char c : later) m.push_copy(1, &c);
  m.go = true;
  ASSERT_TRUE(eventually([&] { return m.seen.load() == 10; }));
  m.stop_monitor();
  EXPECT_EQ(m.sizeSeen, later.size() - 1);
  EXPECT_EQ(m.frontSeen, "2");
}

// An event get_event takes while the consumer runs is the caller's for good:
// later copies never reuse it.
TEST(Monitor, AnEventTakenBesideTheConsumerIsTheCallers) {
  Backlog m;
  m.start_monitor();
  m.push_copy(1, "0");
  ASSERT_TRUE(eventually([&] { return m.seen.load() == 1; }));
  for (char c : std::string("abcde")) m.push_copy(1, &c);
  Event* taken = m.get_event(0);
  ASSERT_TRUE(taken != nullptr && taken != Monitor::MonitorTimeOut);
  m.go = true;
  ASSERT_TRUE(eventually([&] { return m.seen.load() == 5; }));
  EXPECT_EQ(m.frontSeen, "c");
  // More copies than the lane has slots, so that every slot is used again.
  for (int i = 0; i < 5000; ++i) m.push_copy(1, "z");
  ASSERT_TRUE(eventually([&] { return m.seen.load() == 5005; }));
  m.stop_monitor();
  EXPECT_EQ(std::string(taken->data(), static_cast<size_t>(taken->size())), "a");
  delete taken;
}
