// Run state: status under a private plain mutex, single-writer counters kept
// as relaxed atomics so readers in other threads always see whole values,
// the stopwatch, derived figures and the summary line.
#include <quarn/RunState.h>

#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <iomanip>

#include "detail/Locks.h"

namespace Quarn {

namespace {
constexpr std::memory_order relaxed = std::memory_order_relaxed;
}

// ---- GTimer -----------------------------------------------------------------

int64_t GTimer::now() {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

GTimer::GTimer() : _start(now()), _end(0), active(true) { _end.store(_start.load(relaxed), relaxed); }

GTimer::GTimer(const GTimer& o)
    : _start(o._start.load(relaxed)), _end(o._end.load(relaxed)), active(o.active.load(relaxed)) {}

GTimer& GTimer::operator=(const GTimer& o) {
  _start.store(o._start.load(relaxed), relaxed);
  _end.store(o._end.load(relaxed), relaxed);
  active.store(o.active.load(relaxed), relaxed);
  return *this;
}

void GTimer::start() {
  _start.store(now(), relaxed);
  active.store(true, relaxed);
}

void GTimer::stop() {
  _end.store(now(), relaxed);
  active.store(false, relaxed);
}

void GTimer::reset() {
  int64_t t = now();
  _start.store(t, relaxed);
  _end.store(t, relaxed);
}

double GTimer::operator()() const {
  int64_t end = active.load(relaxed) ? now() : _end.load(relaxed);
  int64_t us = end - _start.load(relaxed);
  // Whole seconds plus the microseconds, as a borrow-corrected timeval
  // difference reads: tv_sec + tv_usec / 1e6 with 0 <= tv_usec < 1e6.
  int64_t sec = us / 1000000, usec = us % 1000000;
  if (usec < 0) {
    usec += 1000000;
    sec -= 1;
  }
  return double(sec) + double(usec) / 1000000.0;
}

void GTimer::set(double t) {
  // The time may come from a remote peer: keep the conversion to whole
  // microseconds defined for any value. Not-a-number reads as 0; the time is
  // capped at +-1e12 s, far beyond any real run.
  const double limit = 1e12;
  if (std::isnan(t)) t = 0.0;
  t = std::min(limit, std::max(-limit, t));
  int64_t end = now();
  double w = std::floor(t);
  int64_t u = static_cast<int64_t>((t - w) * 1000000.0);
  _end.store(end, relaxed);
  _start.store(end - static_cast<int64_t>(w) * 1000000 - u, relaxed);
}

// ---- the lock of a run state ------------------------------------------------

// A plain (non-recursive) mutex; held only for a few instructions with no
// cancellation point inside, so a cancelled thread never leaves it locked.
// Serialises the writers of the status with the stopwatch they stop.
struct MutexPriv_t {
  detail::PlainMutex mtx;
};

// ---- RunState -----------------------------------------------------------------

const char* const RunState::str_state[RunState::last_state] = {"NotDefined", "NotReady", "GettingReady", "Ready",
                                                               "Starting",   "Paused",   "Running",      "Stopping",
                                                               "Stopped",    "TimeOut"};

RunState::RunState() : RunState(DAQid(std::string())) {}

RunState::RunState(const DAQid& id)
    : daqid(id),
      nexpected(0),
      ntrig(0),
      nwritten(0),
      throughput(0),
      status(NotDefined),
      ntrg0(0),
      tim0(0.0),
      _priv(new MutexPriv_t) {
  timer.stop();
  timer.reset();
}

// A fresh record (own lock, no observers, no actions, zero rate reference)
// that then takes over r's record.
RunState::RunState(const RunState& r) : RunState(r.daqid) { cpy(r); }

RunState& RunState::operator=(const RunState& r) {
  cpy(r);
  ntrg0.store(0, relaxed);
  tim0.store(0.0, relaxed);
  return *this;
}

RunState::~RunState() {
  clearActionList();
  delete _priv;
}

void RunState::cpy(const RunState& r) {
  if (this != &r) daqid = r.daqid;
  name = r.name;
  nexpected.store(r.nexpected.load(relaxed), relaxed);
  ntrig.store(r.ntrig.load(relaxed), relaxed);
  nwritten.store(r.nwritten.load(relaxed), relaxed);
  throughput.store(r.throughput.load(relaxed), relaxed);
  status.store(r.status.load(relaxed), relaxed);
  // A running original is frozen at this moment; a stopped one keeps its
  // own end, so the copy reads exactly the time the original reads.
  bool running = r.timer.active.load(relaxed);
  int64_t start = r.timer._start.load(relaxed);
  int64_t end = running ? GTimer::now() : r.timer._end.load(relaxed);
  timer._start.store(start, relaxed);
  timer._end.store(end, relaxed);
  timer.active.store(false, relaxed);
}

void RunState::start() { timer.start(); }

void RunState::stop() { timer.stop(); }

void RunState::reset() {
  timer.reset();
  nexpected.store(0, relaxed);
  ntrig.store(0, relaxed);
  nwritten.store(0, relaxed);
  throughput.store(0, relaxed);
}

void RunState::set_time(double seconds) { timer.set(seconds); }

void RunState::set_expected(unsigned val) { nexpected.store(val, relaxed); }
void RunState::increase_expected(unsigned val) { nexpected.fetch_add(val, relaxed); }
void RunState::set_ntrigger(int val) { ntrig.store(static_cast<uint32_t>(val), relaxed); }
void RunState::set_nwritten(int val) { nwritten.store(static_cast<uint32_t>(val), relaxed); }
void RunState::reset_throughput() { throughput.store(0, relaxed); }
void RunState::set_throughput(unsigned x) { throughput.fetch_add(x, relaxed); }
void RunState::set_total_throughput(uint64_t bytes) { throughput.store(bytes, relaxed); }

void RunState::lower_throughput(int64_t n) {
  // A total below zero would wrap to an absurd count; it stops at 0.
  const uint64_t down = static_cast<uint64_t>(-(n + 1)) + 1;
  uint64_t cur = throughput.load(relaxed);
  while (!throughput.compare_exchange_weak(cur, cur > down ? cur - down : 0, relaxed)) {
  }
}

double RunState::eff() const {
  uint32_t trig = ntrig.load(relaxed);
  uint32_t written = nwritten.load(relaxed);
  uint32_t expected = nexpected.load(relaxed);
  double n = written != 0 ? written : trig;
  double d = expected != 0 ? expected : trig;
  if (n == 0) return 0.0;
  return n / d * 100.0;
}

double RunState::rate(bool average) const {
  double t = time();
  uint32_t n = ntrig.load(relaxed);
  double dn, dt;
  if (isRunning() && !average) {
    dn = uint32_t(n - ntrg0.load(relaxed));
    dt = t - tim0.load(relaxed);
  } else {
    dn = n;
    dt = t;
  }
  ntrg0.store(n, relaxed);
  tim0.store(t, relaxed);
  return dt == 0.0 ? 0.0 : dn / dt;
}

RunState::StatusType RunState::set_status(StatusType st) {
  StatusType old;
  {
    detail::PlainLock lock(_priv->mtx);
    old = status.load(relaxed);
    // The stopwatch stops before the new status is published: a reader that
    // sees Stopping also sees the stopped stopwatch.
    if (st == Stopping) timer.stop();
    status.store(st, std::memory_order_release);
  }
  if (st != old) {
    Arg<StatusType> arg(st, std::string());
    notifyObservers(&arg);
  }
  return old;
}

const std::string& RunState::status_str(StatusType s) {
  // Built once, thread-safely, and never destroyed, so it serves callers
  // running during process exit as well.
  static const std::string* const names = [] {
    std::string* n = new std::string[last_state + 1];
    for (int i = 0; i < last_state; ++i) n[i] = str_state[i];
    n[last_state] = "Unknown";
    return n;
  }();
  int i = static_cast<int>(s);
  return names[i >= 0 && i < last_state ? i : last_state];
}

void RunState::update(Observable*, Argument* arg) {
  Arg<StatusType>* a = dynamic_cast<Arg<StatusType>*>(arg);
  if (a) set_status(a->get_value());
}

void RunState::addAction(RunStateAction* a) { action_list.insert(a); }

void RunState::deleteAction(RunStateAction* a) { action_list.erase(a); }

void RunState::clearActionList() {
  // The list is emptied before the deletions, so an action whose destructor
  // detaches it from this run state finds nothing left to erase.
  ActionList doomed;
  doomed.swap(action_list);
  for (RunStateAction* a : doomed) delete a;
}

void RunState::executeActionList() {
  // Steps by key rather than by iterator, so an action that detaches itself
  // (or others) while it executes never leaves the walk on an erased node.
  executeAction run;
  for (auto it = action_list.begin(); it != action_list.end();) {
    RunStateAction* a = *it;
    run(a);
    it = action_list.upper_bound(a);
  }
}

// ---- the summary line -------------------------------------------------------

namespace {

// The line itself, from a rate in events and a throughput in bytes per
// second.
std::ostream& print_status_line(std::ostream& os, unsigned n, double t, double r, double e, double b) {
  const char* rate_unit = " Hz";
  if (r > 1000000) {
    rate_unit = "MHz";
    r /= 1000000;
  } else if (r > 1000) {
    rate_unit = "kHz";
    r /= 1000;
  }

  const char* byte_unit;
  if (b > 1048576) {
    byte_unit = "Mb/s";
    b /= 1048576;
  } else if (b > 1024) {
    byte_unit = "kb/s";
    b /= 1024;
  } else if (b > 1) {
    byte_unit = "b/s";
  } else {
    byte_unit = " mb/s";
    b *= 1024;
  }

  os << "Evts ";
  // Within their groups, so a stream left in scientific or left-aligned
  // mode still prints fixed and right-aligned (fixed|scientific would be hex).
  os.setf(std::ios::fixed, std::ios::floatfield);
  os.setf(std::ios::right, std::ios::adjustfield);
  os << std::setw(7) << n;
  os << " time " << std::setw(6) << std::setprecision(1) << t;
  os << " rate " << std::setw(8) << std::setprecision(1) << r << rate_unit;
  os << " eff " << std::setw(5) << std::setprecision(1) << e;
  os << " - " << std::setw(7) << std::setprecision(1) << b << " " << byte_unit;
  os.flush();
  return os;
}

}  // namespace

std::ostream& write_status_line(std::ostream& os, unsigned n, double t, double r, double e, double bytes) {
  // Figures from elsewhere may come from an object that has never run: over
  // no interval (zero, negative or not a number) nothing has been taken or
  // written per second, and a rate that is not finite says nothing either.
  const bool timed = std::isfinite(t) && t > 0;
  const double rate = timed && std::isfinite(r) ? r : 0.0;
  const double b = timed ? bytes / t : 0.0;
  return print_status_line(os, n, t, rate, e, std::isfinite(b) ? b : 0.0);
}

std::ostream& operator<<(std::ostream& os, const RunState& s) {
  // The rate first: it moves the rate reference, as the line always has.
  // time() is read once for the throughput and the printed time; a run state
  // that has never run keeps its not-a-number throughput.
  double r = s.rate(false);
  const double t = s.time();
  return print_status_line(os, s.n_trigger(), t, r, s.eff(), static_cast<double>(s.get_throughput()) / t);
}

}  // namespace Quarn
