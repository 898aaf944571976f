// What the service samples of every run manager once a second, kept in a
// bounded ring per run manager for the console's plots: the rings, and the
// history that fills them from a sampling thread of the service's own,
// started and stopped with it. Every member is safe from any thread;
// start and stop from one.
#pragma once

#include <quarn/Thread.h>

#include <nlohmann/json.hpp>

#include "detail/Locks.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace quarn_api {

// The rings: one per run manager, its rates taken from the counts since
// the sample before.
class HistoryRings {
 public:
  static constexpr size_t kSamples = 600;  // ten minutes at one a second
  static constexpr double kInterval = 1.0;

  // One run manager's figures as a sample reads them.
  struct Reading {
    std::string id;
    uint32_t triggered = 0, written = 0;
    double bytes = 0, elapsed = 0;
  };

  // A sample of every run manager there is at time t (seconds since the
  // epoch); a run manager left out has gone, and its ring with it.
  void record(double t, const std::vector<Reading>& readings);
  // {"interval", "runManagers": [{"id", "samples": [{"t", "triggered",
  // "written", "rate", "throughput"}]}]}: the samples after since, oldest
  // first.
  nlohmann::json since(double since) const;

 private:
  struct Sample {
    double t = 0;
    uint64_t triggered = 0, written = 0;
    double rate = 0, throughput = 0;
  };
  struct Ring {
    std::deque<Sample> samples;
    Reading last;  // for the next sample's rates
    double t = 0;
    bool primed = false;
  };

  mutable Quarn::detail::PlainMutex _m;
  std::map<std::string, Ring> _rings QUARN_GUARDED_BY(_m);
};

class History {
 public:
  History();
  // Stops the sampling thread if it runs.
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Begins sampling, the first sample at once; nothing when it runs.
  void start();
  // Ends sampling; blocks until the thread has ended (at most one sample,
  // which waits while an Exclusive section runs). The samples stay.
  void stop();

  // One sample of every run manager now. Blocks while an Exclusive
  // section runs.
  void sample();
  const HistoryRings& rings() const { return _rings; }

 private:
  class Sampler : public Quarn::Thread {
   public:
    explicit Sampler(History& h) : _h(h) {}
    void run() override;

   private:
    History& _h;
  };

  HistoryRings _rings;
  Sampler _sampler;
  bool _running = false;  // start and stop's own, from one thread
};

}  // namespace quarn_api
