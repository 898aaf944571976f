/*
 * Draws a one-line text progress display on stdout, refreshed by a background thread while other
 * threads move the value. Each refresh builds the whole line from the range, the value, the
 * stopwatch and the memory figure, starts it with a carriage return so that it overwrites the last
 * one, then records what was shown. The state shared between the threads is held in atomics, so a
 * refresh may combine a value and a range read at slightly different moments. Starting launches
 * the thread and stopping ends the line with a newline.
 */
#include <quarn/Progress.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "detail/Locks.h"

namespace Quarn {

namespace {

// Wider than any real terminal; a larger COLUMNS would only make every
// refresh build a line of that many blanks. A width far below zero is held
// at minus this much so that taking the used part off it cannot overflow.
constexpr long kMaxColumns = 4096;
constexpr long kDefaultColumns = 80;

// The format attribute lets the compiler check the arguments against the format string, which is
// parameter 2, with the values from parameter 3 on.
void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* fmt, ...) {
  char buf[128];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  // Very large numbers in fixed notation need more room.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  // The first vsnprintf used up the argument list, so it has to be started again before the second
  // pass.
  va_start(ap, fmt);
  std::vsnprintf(&big[0], big.size(), fmt, ap);
  va_end(ap);
  out.append(big.data(), static_cast<size_t>(n));
}

struct Scaled {
  double number;
  const char* unit;
};

// The unit rule for durations in seconds; the comparisons are strict.
Scaled scale(double t) {
  if (t > 86400) return {t / 86400, "d"};
  if (t > 3600) return {t / 3600, "h"};
  if (t > 60) return {t / 60, "m"};
  if (t > 1) return {t, "s"};
  if (t > 0.001) return {t / 0.001, "ms"};
  if (t > 0.000001) return {t / 0.000001, "us"};
  return {t / 0.000000001, "ns"};
}

long terminalWidth() {
  const char* text = std::getenv("COLUMNS");
  if (!text) return kDefaultColumns;
  char* end = nullptr;
  long w = std::strtol(text, &end, 10);
  // Text without a leading number falls back to the default, whereas an explicit 0 is kept and
  // leaves no room for the bar.
  if (end == text) return kDefaultColumns;
  return std::max(-kMaxColumns, std::min(w, kMaxColumns));
}

std::string procFile() { return "/proc/" + std::to_string(::getpid()) + "/statm"; }

void addTo(std::atomic<double>& a, double d) {
  double old = a.load();
  // A failed exchange reloads old with the current value, so the sum is formed anew and no
  // concurrent increment is lost.
  while (!a.compare_exchange_weak(old, old + d)) {
  }
}

}  // namespace

Progress::PrgThread::PrgThread(Progress* p) : prg(p) {}

void Progress::PrgThread::run() {
  while (prg->ss.load()) {
    // The interval is read on each pass, so a new one takes effect from the next wait.
    Quarn::wait(static_cast<double>(prg->usec.load()) / 1e6);
    // A refresh is never cut off half-way: the line stays whole and stdio
    // keeps its lock balanced.
    detail::NoCancel whole;
    prg->show();
  }
}

Progress::Progress(double a, double b, int opt)
    : flg(static_cast<unsigned int>(opt)), ss(true), last_value(a), proc_file(procFile()) {
  reset(a, b);
}

Progress::Progress(const Progress& p) : usec(p.usec.load()), proc_file(procFile()) {
  reset(p.vmin.load(), p.vmax.load());
}

Progress::~Progress() {}

// The bounds may come in either order: reset(100, 0) gives the range 0 to 100.
void Progress::reset(double a, double b) {
  value.store(0);
  vmin.store(std::min(a, b));
  vmax.store(std::max(a, b));
}

void Progress::start() {
  if (thread.is_running()) return;
  // Must be set before the thread starts, because its loop ends as soon as it reads false.
  ss.store(true);
  if (flg.load() & timing) timer_start();
  mm0 = static_cast<float>(mem());
  thread.start();
}

void Progress::stop() {
  ss.store(false);
  if (flg.load() & timing) timer_stop();
  thread.stop();
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Progress::show() {
  if (flg.load() == 0) return;
  const std::string line = str();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  update();
}

void Progress::update() {
  last_value.store(value.load());
  last_update.store(time());
}

void Progress::update(double v) { value.store(v); }

void Progress::increment(double d) { addTo(value, d); }

double Progress::Vmin() const { return vmin.load(); }

double Progress::Vmax() const { return vmax.load(); }

double Progress::Value() const { return value.load(); }

// The result is a fraction, not a percentage: 50 in a range of 0 to 200 gives 0.25. It is not
// clamped, so a value outside the range gives less than 0 or more than 1.
double Progress::Percent() const {
  const double lo = vmin.load(), hi = vmax.load(), v = value.load();
  // An empty range would divide zero by zero: it counts as done once the
  // value has reached it.
  if (hi == lo) return v < lo ? 0 : 1;
  return (v - lo) / (hi - lo);
}

void Progress::set_update(unsigned long u) { usec.store(u); }

void Progress::set_options(unsigned int opt) { flg.store(opt); }

long long Progress::nowMicros() {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

void Progress::timer_start() {
  _start.store(nowMicros());
  active.store(true);
}

void Progress::timer_stop() {
  // A repeated stop keeps the span frozen by the first one.
  if (!active.load()) return;
  // Stored before active is cleared, so a reader that finds the stopwatch inactive also finds this
  // span.
  _frozen.store(nowMicros() - _start.load());
  active.store(false);
}

void Progress::timer_reset() {
  if (active.load())
    _start.store(nowMicros());
  else
    _frozen.store(0);
}

double Progress::time() const {
  const long long us = active.load() ? nowMicros() - _start.load() : _frozen.load();
  return static_cast<double>(us) / 1e6;
}

int Progress::page_k_shift() {
  static const int shift = [] {
    long size = ::sysconf(_SC_PAGESIZE);
    int s = 0;
    // Halves the page size down to 1024 bytes: 4096 gives a shift of 2, so 1000 pages become 4000
    // kilobytes.
    for (; size > 1024; size /= 2) ++s;
    return s;
  }();
  return shift;
}

double Progress::mem() const {
  const int fd = ::open(proc_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (!proc_file.empty()) {
      const std::string msg = "\n\nCould not open " + proc_file + "\n\n";
      std::fwrite(msg.data(), 1, msg.size(), stdout);
      std::fflush(stdout);
    }
    return 0;
  }
  char buf[4097];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // The first field of statm is the total program size in pages; the conversion stops at the blank
  // after it.
  const unsigned long long pages = std::strtoull(buf, nullptr, 10);
  return static_cast<double>(pages << page_k_shift());
}

std::string Progress::print_time(double t) {
  const Scaled s = scale(t);
  std::string out;
  appendf(out, "%.2f %s", s.number, s.unit);
  return out;
}

std::string Progress::str() {
  const long width = terminalWidth();
  const double elapsed = time();
  const unsigned int opt = flg.load();
  std::string line = "\r";

  if (opt & show_average) {
    const double v = value.load();
    // Time per unit of value: 10 s at a value of 4 prints " 2.50 s/upd". A value that is not
    // positive gives 0 instead of a division by zero.
    const Scaled a = scale(v > 0 ? elapsed / v : 0);
    appendf(line, "%5.2f %s/upd ", a.number, a.unit);
  }
  if (opt & show_time) {
    line += "Time: ";
    line += print_time(elapsed);
    line += ' ';
  }
  if (opt & show_left) {
    const double f = Percent();
    // Assumes the rest proceeds at the average pace so far: 30 s at a fraction of 0.25 leaves 90
    // s, printed as 1.5m.
    const Scaled l = scale(f == 0 ? 0 : (1 - f) * time() / f);
    appendf(line, "Left: %5.1f%s ", l.number, l.unit);
  }
  if (opt & show_memory) appendf(line, "Mem.: %5.1f Mb ", mem() / 1024);
  if (opt & show_status) {
    // The 15 columns cover the brackets with their blanks and the 8-character figure after them.
    // With a width of 80 and no other parts, the line holds just the carriage return, so n is 64
    // and a quarter done draws 16 marks and 48 blanks.
    const long n = width - static_cast<long>(line.size()) - 15;
    const double f = std::min(Percent(), 1.0);
    // Only a positive share of a positive width draws marks; this also keeps
    // the conversion in range for values far outside the range.
    const long k = (n > 0 && f > 0) ? static_cast<long>(static_cast<double>(n) * f) : 0;
    line += " [";
    if (n > 0) {
      line.append(static_cast<size_t>(k), '#');
      line.append(static_cast<size_t>(n - k), ' ');
    }
    line += "] ";
    if (opt & show_value) {
      appendf(line, "%8.1f", value.load());
    } else {
      const double lo = vmin.load(), hi = vmax.load();
      // Unlike the bar, this figure is not capped: 250 in a range of 0 to 200 prints 125.0 beside
      // a full bar.
      const double percent = hi == lo ? Percent() * 100 : (value.load() - lo) * 100 / (hi - lo);
      appendf(line, "%5.1f %% ", percent);
    }
  }
  return line;
}

}  // namespace Quarn
