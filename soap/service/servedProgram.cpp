// A served program's start-up and shut-down, in the order that keeps every
// request and every run out of what is being taken down.
#include <quarn/soap/servedProgram.h>

#include <quarn/DAQmanager.h>
#include <quarn/RunManager.h>
#include <quarn/RunRecords.h>
#include <quarn/StopSignal.h>
#include <quarn/Thread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>
#include <vector>

#include "detail/Locks.h"

namespace Quarn {

namespace {

detail::PlainMutex g_print;

// The finished runs' reports and the signal, for main to wait on.
class Queue : public Condition {
 public:
  bool condition() QUARN_REQUIRES(this) override { return !reports.empty() || signo != 0; }
  std::vector<ServedProgram::Report> reports QUARN_GUARDED_BY(this);
  int signo QUARN_GUARDED_BY(this) = 0;
};

// SIGINT and SIGTERM end serving; main then takes everything down.
class QuitSignal : public StopSignal {
 public:
  explicit QuitSignal(Queue& q) : _queue(q) {}
  ~QuitSignal() override { remove(); }
  void stop() override {
    detail::MutexLock hold(_queue);
    _queue.signo = signal();
    _queue.notify_all();
  }

 private:
  Queue& _queue;
};

}  // namespace

struct ServedProgram::Impl {
  Queue queue;
  QuitSignal quit{queue};
};

ServedProgram::ServedProgram(const std::string& name) : _name(name), _impl(new Impl) {}

ServedProgram::~ServedProgram() {
  if (_started && !_stopped) stop(nullptr);
}

bool ServedProgram::parse_address(const std::string& text, std::string& host, int& port) {
  const size_t colon = text.rfind(':');
  const std::string p = colon == std::string::npos ? text : text.substr(colon + 1);
  host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || p.empty() || p[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(p.c_str(), &end, 10);
  if (errno || *end || v > 65535) return false;
  port = static_cast<int>(v);
  return true;
}

bool ServedProgram::set_address(const std::string& text) {
  if (!parse_address(text, _host, _port)) {
    std::cerr << _name << ": --serve wants [HOST:]PORT, not " << text << "\n";
    return false;
  }
  _address = text;
  return true;
}

int ServedProgram::port() const { return _service.running() ? _service.port() : _port; }

bool ServedProgram::start(DAQTrigger* trigger) {
  DAQmanager* mgr = DAQmanager::theDAQmanager();
  mgr->set_trigger(trigger);
  if (!_impl->quit.install()) {  // it said why
    mgr->set_trigger(nullptr);
    return false;
  }
  // Registers with the manager: before the loop starts.
  if (!_service.start(_host, _port)) {
    std::cerr << _name << ": cannot serve on " << _address << ": " << _service.last_error() << "\n";
    mgr->set_trigger(nullptr);
    return false;
  }
  // Loop mode: the loop rests while no run manager is in the run, takes one
  // in when it is started and out when its run is over.
  mgr->StartRun(DAQmanager::Loop);
  _started = true;
  return true;
}

void ServedProgram::finished(Report report) {
  detail::MutexLock hold(_impl->queue);
  _impl->queue.reports.push_back(std::move(report));
  _impl->queue.notify_all();
}

int ServedProgram::signal() const {
  detail::MutexLock hold(_impl->queue);
  return _impl->queue.signo;
}

// Waits up to timeout_us (0: not at all) for a report or the signal, then
// runs the reports queued, without the lock: a report may take its time.
void ServedProgram::runReports(int timeout_us) {
  Queue& q = _impl->queue;
  if (timeout_us > 0) q.wait(timeout_us);
  std::vector<Report> reports;
  {
    detail::MutexLock hold(q);
    reports.swap(q.reports);
  }
  for (const Report& r : reports)
    if (r && !r()) _sound = false;
}

void ServedProgram::serve(const std::function<void()>& tick) {
  while (_service.running() && signal() == 0) {
    runReports(200000);
    if (tick) tick();
  }
}

void ServedProgram::stop(RunManager* rm, const std::function<void()>& down) {
  _stopped = true;
  DAQmanager* mgr = DAQmanager::theDAQmanager();
  _service.stop();
  {
    // A run ended because serving ended: by a signal, or the program's own.
    StopCause cause(signal() != 0 ? EndReason::signal : StopCause::reason(), StopCause::user());
    if (rm && rm->get_status().isRunning()) mgr->stopRunManager(rm);
    mgr->StopRun();
  }
  mgr->set_trigger(nullptr);
  if (down) down();
  runReports(0);
}

int ServedProgram::ended(bool sound) {
  const int signo = signal();
  const std::string how = signo ? std::string("ended by ") + strsignal(signo) : "ended by the stopServer command";
  say(std::cout, _name + ": served; " + how);
  if (!sound || !_sound) return 1;
  return signo ? 128 + signo : 0;
}

void ServedProgram::say(std::ostream& out, const std::string& line) {
  detail::PlainLock hold(g_print);
  out << line << std::endl;
}

}  // namespace Quarn
