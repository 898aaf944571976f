// Progress: a one-line console progress display that a thread of its own
// redraws on standard output. Value, range and options may change from any
// thread while it runs; start() and stop() belong to the owner. A derived
// class may override show() to draw the line elsewhere.
#pragma once

#include <atomic>
#include <string>

#include <quarn/Export.h>
#include <quarn/Thread.h>

namespace Quarn {

class QUARN_EXPORT Progress {
 public:
  // Option bits, combined with OR.
  enum information {
    show_nothing = 0,
    show_status = 1,    // the bar and the percentage
    show_value = 2,     // with show_status: the value instead of the percentage
    show_time = 16,     // elapsed time
    show_average = 32,  // average time per unit of value
    show_left = 64,     // estimated time left
    show_memory = 256,  // memory size of the process
    timing = 240,       // every timing bit
    memory = 3840       // every memory bit
  };

  // The display thread: refreshes its indicator once per period.
  class QUARN_EXPORT PrgThread : public Thread {
   public:
    explicit PrgThread(Progress* p);
    void run() override;

    Progress* prg;  // not owned
  };

  Progress(double a, double b, int opt);
  // Takes p's range (value 0) and refresh period; shows nothing until
  // options are set, and is not started. mem() works on the copy as on p.
  Progress(const Progress& p);
  Progress& operator=(const Progress&) = delete;
  // Does not stop the display thread: the owner calls stop() first.
  virtual ~Progress();

  void reset(double a, double b);  // value 0, range [min(a,b), max(a,b)]
  // Starts the timer (when a timing bit is set) and the display thread; the
  // first refresh comes one period later. Does nothing while running.
  void start();
  // Stops the timer and the display thread (blocks until the thread has
  // ended), then ends the line.
  void stop();
  // One refresh: writes str() to standard output unless the options are 0.
  virtual void show();
  void update();  // records the value and time of this display
  void update(double v);
  void increment(double d);
  double Vmin() const;
  double Vmax() const;
  double Value() const;
  // (value - vmin) / (vmax - vmin); over an empty range 0 below it, 1 at or
  // above it.
  double Percent() const;
  void set_update(unsigned long usec);  // refresh period in microseconds
  void set_options(unsigned int opt);

  // A stopwatch: time() is the running time since timer_start() while it
  // runs, and the time at which it stopped afterwards (0 before any start).
  // timer_reset() sets it back to 0: a running timer restarts from now, a
  // stopped one reads 0.
  void timer_start();
  void timer_stop();
  void timer_reset();
  double time() const;  // seconds, to the microsecond

  // Memory size of the process in kilobytes, from /proc; 0 when unreadable.
  double mem() const;
  // The display line: starts with a carriage return, no line end.
  std::string str();
  static std::string print_time(double t);  // e.g. "1.50 m", "500.00 ms"

 private:
  static long long nowMicros();

  std::atomic<unsigned int> flg{0};
  std::atomic<double> vmin{0}, vmax{0};
  std::atomic<double> value{0};
  std::atomic<unsigned long> usec{500000};
  PrgThread thread{this};
  std::atomic<bool> ss{false};
  std::atomic<double> last_value{0}, last_update{0};
  std::string proc_file;
  float mm0 = 0;
  // Log2 of the page size in kilobytes, worked out once per process.
  static int page_k_shift();
  // Microseconds since the epoch at timer_start(), and the running time
  // frozen by timer_stop().
  std::atomic<long long> _start{0};
  std::atomic<long long> _frozen{0};
  std::atomic<bool> active{false};
};

}  // namespace Quarn
