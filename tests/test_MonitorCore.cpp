// The monitor's machinery on its own: the lane (order of entries, slots that
// keep their events, the slots' return, one producer against one taker) and
// the spare events (the producer's reuse, the consumer's batches). Leaks and
// double frees are the sanitizer builds' to find; every wait is bounded.
#include "detail/EventLane.h"
#include "detail/SpareEvents.h"

#include <quarn/Monitor.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

using Quarn::Event;
using Quarn::detail::EventLane;
using Quarn::detail::SpareEvents;

namespace {

Event* numbered(int n) { return new Event(sizeof n, reinterpret_cast<const char*>(&n)); }

int numberOf(const Event* ev) {
  int n = -1;
  std::memcpy(&n, ev->data(), sizeof n);
  return n;
}

// ---- lane -------------------------------------------------------------------

TEST(EventLane, EntriesLeaveInPushOrderAndOnlyTheTakersOnesLeaveTheirSlots) {
  EventLane lane(2);  // two slots
  Event* kept = numbered(1);
  Event* once = numbered(2);
  lane.push(kept, true, std::memory_order_release);
  lane.push(once, false, std::memory_order_release);
  EXPECT_TRUE(lane.full());
  EXPECT_EQ(lane.count(), 2u);

  std::deque<Event*> q;
  EXPECT_EQ(lane.drainTo(q), 2u);
  EXPECT_EQ(q, (std::deque<Event*>{kept, once}));
  EXPECT_EQ(lane.count(), 0u);
  Event stranger(0, nullptr);
  EXPECT_EQ(lane.take(&stranger, false), EventLane::other);  // not the lane's: the cursor stays
  EXPECT_EQ(lane.take(kept, false), EventLane::kept);
  EXPECT_EQ(lane.take(once, false), EventLane::once);
  delete once;  // the taker's

  // Moved out but not given back: the slots are not the producer's yet.
  EXPECT_TRUE(lane.full());
  lane.release();
  EXPECT_FALSE(lane.full());
  EXPECT_EQ(lane.keptEvent(), kept);  // the first slot still holds its event
  lane.push(kept, true, std::memory_order_release);
  EXPECT_EQ(lane.keptEvent(), nullptr);  // the second slot was emptied by its taker
  // The lane deletes the event its slot keeps.
}

TEST(EventLane, AKeptEventTakenForGoodOrCleanedLeavesItsSlot) {
  EventLane lane(2);
  Event* forTaker = numbered(1);
  Event* cleaned = numbered(2);
  lane.push(forTaker, true, std::memory_order_release);
  lane.push(cleaned, true, std::memory_order_release);
  std::deque<Event*> q;
  lane.drainTo(q);
  EXPECT_EQ(lane.take(forTaker, true), EventLane::once);  // get_event's way
  delete forTaker;
  EXPECT_TRUE(lane.keeps(cleaned));  // clean's way: still the slot's, not deleted
  lane.release();
  EXPECT_EQ(lane.keptEvent(), nullptr);
  lane.push(numbered(3), false, std::memory_order_release);
  EXPECT_EQ(lane.keptEvent(), cleaned);
}

// One producer pushes numbered events while one taker drains and takes them,
// giving the slots back whenever its deque has run out: every event arrives
// once, in order, and the sanitizers see the slots change hands.
TEST(EventLane, OneProducerAgainstOneTakerLosesAndReordersNothing) {
  const int kEvents = 20000;
  EventLane lane(16);
  std::thread producer([&] {
    for (int i = 0; i < kEvents; ++i) {
      while (lane.full()) std::this_thread::yield();
      lane.push(numbered(i), false, std::memory_order_release);
    }
  });
  std::deque<Event*> q;
  int next = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (next < kEvents && std::chrono::steady_clock::now() < until) {
    if (q.empty()) {
      lane.release();
      if (!lane.drainTo(q)) std::this_thread::yield();
      continue;
    }
    Event* ev = q.front();
    q.pop_front();
    ASSERT_EQ(lane.take(ev, false), EventLane::once);
    ASSERT_EQ(numberOf(ev), next);
    ++next;
    delete ev;
  }
  producer.join();
  EXPECT_EQ(next, kEvents);
}

// ---- spare events -----------------------------------------------------------

TEST(SpareEvents, TheProducerReusesTheNewestSpareFirst) {
  SpareEvents spares;
  Event* older = numbered(1);
  Event* newer = numbered(2);
  spares.keep(older);
  spares.keep(newer);
  EXPECT_EQ(spares.take(64), newer);
  EXPECT_EQ(spares.take(64), older);
  EXPECT_EQ(spares.take(64), nullptr);
  delete older;
  delete newer;
}

TEST(SpareEvents, FinishedEventsReachTheProducerInFullBatchesOrWhenAsked) {
  SpareEvents spares;
  Event* first = numbered(1);
  spares.finished(first, false);
  EXPECT_EQ(spares.take(64), nullptr);  // still in the consumer's batch
  spares.finished(nullptr, true);
  EXPECT_EQ(spares.take(64), first);
  delete first;

  std::vector<Event*> batch;
  for (size_t i = 0; i + 1 < SpareEvents::kDone; ++i) {
    batch.push_back(numbered(static_cast<int>(i)));
    spares.finished(batch.back(), false);
  }
  EXPECT_EQ(spares.take(64), nullptr);
  batch.push_back(numbered(-1));
  spares.finished(batch.back(), false);  // the batch is full: handed over
  size_t got = 0;
  while (Event* ev = spares.take(64)) {
    ++got;
    delete ev;
  }
  EXPECT_EQ(got, SpareEvents::kDone);
}

// Beyond what the ring and the stack hold, events are freed, and whatever is
// left on either side goes with the spares: a leak or a double free here is
// the address sanitizer's to report.
TEST(SpareEvents, WhatDoesNotFitIsFreedAndTheRestGoesWithTheSpares) {
  SpareEvents spares;
  for (size_t i = 0; i < SpareEvents::kSpares + 2; ++i) spares.keep(numbered(1));
  for (size_t i = 0; i < SpareEvents::kSpares + SpareEvents::kDone; ++i) spares.finished(numbered(2), true);
  for (size_t i = 0; i < 3; ++i) spares.finished(numbered(3), false);  // a batch not handed over
}

}  // namespace
