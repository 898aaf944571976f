// Run churn under a watchdog: threaded and loop runs stopped from several
// threads at once while others wait for the end of the run, run managers
// are made and destroyed, one is stopped and restarted from another thread
// and monitors are replaced. Every block carries its module's tag and a
// sequence number, so the ledger shows each one written exactly once, in
// order, and returned. Bounded in rounds and in seconds, so the sanitizer
// builds do fewer rounds in about the same time.
#include <quarn/DAQmanager.h>
#include <quarn/Module.h>
#include <quarn/Monitor.h>
#include <quarn/RunManager.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

using namespace Quarn;
using quarn_test::finishesWithin;
using quarn_test::mgr;

namespace {

// What reached the run managers, per module tag: blocks written and the
// faults seen (a number out of order, a block of a stranger's shape).
class Ledger {
 public:
  struct Entry {
    uint32_t next = 0;  // the sequence number expected next
    uint64_t written = 0;
    uint64_t outOfOrder = 0;
  };
  void record(int size, const char* data) {
    std::lock_guard<std::mutex> g(_m);
    if (!data || size != kBlock) {
      ++_malformed;
      return;
    }
    uint32_t tag = 0, seq = 0;
    std::memcpy(&tag, data, 4);
    std::memcpy(&seq, data + 4, 4);
    Entry& e = _entries[tag];
    if (seq != e.next) ++e.outOfOrder;
    e.next = seq + 1;
    ++e.written;
  }
  Entry of(uint32_t tag) {
    std::lock_guard<std::mutex> g(_m);
    return _entries[tag];
  }
  uint64_t malformed() {
    std::lock_guard<std::mutex> g(_m);
    return _malformed;
  }
  static constexpr int kBlock = 24;

 private:
  std::mutex _m;
  std::map<uint32_t, Entry> _entries;
  uint64_t _malformed = 0;
};

Ledger ledger;
std::atomic<uint32_t> nextTag{1};

// Hands out a numbered block on every event.
struct SeqModule : quarn_test::NullModule {
  explicit SeqModule(const std::string& name) : NullModule(DAQid(name)), tag(nextTag++) {}
  bool hasData() override { return true; }
  char* getData(int& size) override {
    char* b = allocate(Ledger::kBlock);
    std::memset(b, 0, Ledger::kBlock);
    const uint32_t seq = delivered++;
    std::memcpy(b, &tag, 4);
    std::memcpy(b + 4, &seq, 4);
    size = Ledger::kBlock;
    return b;
  }
  void deallocate(char* p) override {
    ++returned;
    Module::deallocate(p);
  }
  const uint32_t tag;
  std::atomic<uint32_t> delivered{0}, returned{0};
};

struct LedgerRM : RunManager {
  explicit LedgerRM(const std::string& name) : RunManager(DAQid(name)) {}
  ~LedgerRM() override { mgr().retireRunManager(this); }
  int writeData(int size, const char* data) override {
    ledger.record(size, data);
    return size;
  }
};

// A run manager and its two modules; the run manager goes first, and may
// go early (rm.reset()).
struct Unit {
  SeqModule a, b;
  std::unique_ptr<LedgerRM> rm;
  explicit Unit(const std::string& name) : a(name + ".a"), b(name + ".b"), rm(std::make_unique<LedgerRM>(name)) {
    rm->addModule(&a);
    rm->addModule(&b);
    rm->set_monitor(new Monitor(3));
  }
};

// Every block a module delivered was written once, in order, and returned.
::testing::AssertionResult accounted(const SeqModule& m) {
  const Ledger::Entry e = ledger.of(m.tag);
  if (e.written != m.delivered || e.outOfOrder != 0 || m.returned != m.delivered)
    return ::testing::AssertionFailure() << m.get_id().str() << ": delivered " << m.delivered << ", written "
                                         << e.written << ", out of order " << e.outOfOrder << ", returned "
                                         << m.returned;
  return ::testing::AssertionSuccess();
}

class StressTest : public quarn_test::ManagerTest {};

}  // namespace

TEST_F(StressTest, RunChurnLosesNoBlockAndNeverDeadlocks) {
  const int kMaxRounds = 200;
  const auto kBudget = std::chrono::seconds(3);
  const unsigned seed = 20261218;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  std::vector<std::unique_ptr<Unit>> units;
  for (int i = 0; i < 3; ++i) units.push_back(std::make_unique<Unit>("churn" + std::to_string(i)));
  quarn_test::LoopWatch watch;

  int rounds = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (; rounds < kMaxRounds && std::chrono::steady_clock::now() - t0 < kBudget; ++rounds) {
    const bool loop = rounds % 2 == 1;
    const int delay = pick(0, 2000), churnDelay = pick(0, 500), restarts = pick(1, 3), swaps = pick(1, 5);
    // Once a block more has come, the run manager's Start of this run is over.
    const uint32_t before = units[1]->a.delivered;
    finishesWithin(60, "a churned run", [&] {
      if (loop) {
        mgr().StartRun(DAQmanager::Loop);
        for (auto& u : units) mgr().startRunManager(u->rm.get());
      } else {
        for (auto& u : units) u->rm->Activate();
        mgr().StartRun(DAQmanager::Threaded);
      }
      std::vector<std::thread> threads;
      for (int i = 0; i < 2; ++i) threads.emplace_back([] { mgr().WaitForEndOfRun(0); });
      threads.emplace_back([&] {  // made, joins the run, destroyed during it
        auto t = std::make_unique<Unit>("temp");
        mgr().startRunManager(t->rm.get());
        std::this_thread::sleep_for(std::chrono::microseconds(churnDelay));
        t->rm.reset();
        EXPECT_TRUE(accounted(t->a));
        EXPECT_TRUE(accounted(t->b));
      });
      threads.emplace_back([&] {
        for (int i = 0; i < restarts; ++i) {
          mgr().stopRunManager(units[0]->rm.get());
          mgr().startRunManager(units[0]->rm.get());
        }
      });
      // Replaced once the run manager is running, and done before the stop:
      // set_monitor raced by the run manager's start or by the end of the
      // run can leave a monitor's thread behind.
      std::thread swapper([&] {
        if (!quarn_test::eventually([&] { return units[1]->a.delivered > before; })) return;
        for (int i = 0; i < swaps; ++i) units[1]->rm->set_monitor(new Monitor(3));
      });
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
      swapper.join();
      for (int i = 0; i < 3; ++i) threads.emplace_back([] { mgr().StopRun(); });
      mgr().StopRun();
      for (auto& t : threads) t.join();
      for (auto& u : units)
        if (u->rm->isActive()) mgr().stopRunManager(u->rm.get());
    });
    ASSERT_FALSE(mgr().isRunning()) << "round " << rounds;
    ASSERT_EQ(watch.starts, watch.stops) << "round " << rounds;
    for (auto& u : units) {
      ASSERT_TRUE(accounted(u->a)) << "round " << rounds;
      ASSERT_TRUE(accounted(u->b)) << "round " << rounds;
    }
  }
  EXPECT_EQ(ledger.malformed(), 0u);
  uint64_t blocks = 0;
  for (auto& u : units) blocks += u->a.delivered + u->b.delivered;
  EXPECT_GT(blocks, 0u);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf(
      "churn: %d runs, as many run managers made and destroyed during them, %llu blocks of "
      "the lasting ones, in %.2f s\n",
      rounds, static_cast<unsigned long long>(blocks), secs);
}
