// The history's rings: a sample's rates from the counts since the sample
// before, bounded per run manager.
#include "history.h"

#include <algorithm>
#include <cmath>
#include <set>

using Quarn::detail::PlainLock;

namespace quarn_api {

namespace {

double finite(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace

void HistoryRings::record(double t, const std::vector<Reading>& readings) {
  PlainLock hold(_m);
  std::set<std::string> seen;
  for (const Reading& r : readings) {
    seen.insert(r.id);
    Ring& ring = _rings[r.id];
    Sample s;
    s.t = t;
    s.triggered = r.triggered;
    s.written = r.written;
    const double dt = t - ring.t;
    if (ring.primed && dt > 0) {
      // A run's counters restart with its timed interval: all the counts
      // are then the new run's. Otherwise a count that wrapped is still
      // the difference of the two.
      const bool restarted = r.elapsed < ring.last.elapsed;
      const double events = restarted ? r.triggered : static_cast<uint32_t>(r.triggered - ring.last.triggered);
      const double bytes = restarted ? r.bytes : std::max(0.0, r.bytes - ring.last.bytes);
      const double span = restarted && r.elapsed > 0 ? std::min(dt, r.elapsed) : dt;
      s.rate = events / span;
      s.throughput = bytes / span;
    }
    ring.last = r;
    ring.t = t;
    ring.primed = true;
    ring.samples.push_back(s);
    while (ring.samples.size() > kSamples) ring.samples.pop_front();
  }
  for (auto it = _rings.begin(); it != _rings.end();) it = seen.count(it->first) ? std::next(it) : _rings.erase(it);
}

nlohmann::json HistoryRings::since(double since) const {
  nlohmann::json rms = nlohmann::json::array();
  PlainLock hold(_m);
  for (const auto& kv : _rings) {
    nlohmann::json samples = nlohmann::json::array();
    for (const Sample& s : kv.second.samples) {
      if (s.t <= since) continue;
      samples.push_back({{"t", s.t},
                         {"triggered", s.triggered},
                         {"written", s.written},
                         {"rate", finite(s.rate)},
                         {"throughput", finite(s.throughput)}});
    }
    rms.push_back({{"id", kv.first}, {"samples", std::move(samples)}});
  }
  return {{"interval", kInterval}, {"runManagers", std::move(rms)}};
}

}  // namespace quarn_api
