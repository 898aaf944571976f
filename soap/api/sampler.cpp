// The service's history: a thread of its own that samples every run
// manager once a second into the rings, and the route that reads them.
#include "history.h"

#include <quarn/RunManager.h>
#include <quarn/RunState.h>

#include "api.h"
#include "objectIndex.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

using Quarn::RunManager;
using Quarn::detail::NoCancel;
using quarn_service::Index;
using quarn_service::Pinned;
using quarn_service::SharedGate;

namespace quarn_api {

namespace {

double epoch_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double finite(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace

History::History() : _sampler(*this) {}

History::~History() { stop(); }

void History::start() {
  if (_running) return;
  _running = true;
  _sampler.start();
}

void History::stop() {
  if (!_running) return;
  _sampler.stop();
  _running = false;
}

void History::sample() {
  std::vector<HistoryRings::Reading> readings;
  {
    SharedGate gate;
    for (const std::string& id : Index::get().runManagerIds()) {
      Pinned<RunManager> rm(id);
      if (!rm) continue;
      Quarn::RunState& rs = rm->get_status();
      HistoryRings::Reading r;
      r.id = id;
      r.triggered = rs.n_trigger();
      r.written = rs.n_written();
      r.bytes = finite(rs.get_throughput());
      r.elapsed = finite(rs.time());
      readings.push_back(std::move(r));
    }
  }
  _rings.record(epoch_now(), readings);
}

void History::Sampler::run() {
  double next = epoch_now();
  for (;;) {
    {
      // A sample is never left half-way (the gate, the pins, the rings'
      // lock): the stop's cancellation waits for its end.
      NoCancel nocancel;
      _h.sample();
    }
    next += HistoryRings::kInterval;
    const double now = epoch_now();
    // Far off the schedule (the clock moved, a long wait for the gate):
    // the next sample is an interval from now.
    if (next < now - HistoryRings::kInterval || next > now + HistoryRings::kInterval)
      next = now + HistoryRings::kInterval;
    // The sleep is where the stop's cancellation lands.
    if (next > now) Quarn::wait(next - now);
    test_cancel();
  }
}

Reply get_history(const Request& r, const Context& cx) {
  double since = -1;
  std::string text;
  if (query_value(r.query, "since", text)) {
    char* end = nullptr;
    since = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || !std::isfinite(since))
      return error(400, "bad query: since must be a number of seconds");
  }
  return reply(200, cx.history.rings().since(since));
}

}  // namespace quarn_api
