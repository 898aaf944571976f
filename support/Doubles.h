// Stand-in modules and run managers shared by the tests and the benchmarks:
// a module that does nothing, one that hands out filled blocks and records
// its hooks, and a run manager that counts what reaches it. Nothing here
// depends on a test framework, so the benchmarks use these as they are.
#pragma once

#include <quarn/DAQmanager.h>
#include <quarn/Module.h>
#include <quarn/PassiveModule.h>
#include <quarn/RunManager.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarn_test {

using Quarn::DAQmanager;

inline DAQmanager& mgr() { return *DAQmanager::theDAQmanager(); }

// A value one thread sets and another reads, behind a lock: for values that
// std::atomic holds only through libatomic, such as a std::optional.
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  Guarded& operator=(T v) {
    std::lock_guard<std::mutex> g(_m);
    _v = std::move(v);
    return *this;
  }
  T load() const {
    std::lock_guard<std::mutex> g(_m);
    return _v;
  }

 private:
  mutable std::mutex _m;
  T _v{};
};

// ---- modules -------------------------------------------------------------------

// A module with no data and hooks that do nothing.
struct NullModule : Quarn::PassiveModule {
  explicit NullModule(const Quarn::DAQid& id) : PassiveModule(id) {}
};

// A module with data whenever `data` is set: each block is a fresh one of
// `block` bytes from the block record, filled with the module's byte.
class RecordingModule : public Quarn::Module {
 public:
  explicit RecordingModule(const Quarn::DAQid& id, int block = 16, char fill = 'x')
      : Module(id), _block(block), _fill(fill) {}

  int PrepareForRun() override { return note("PrepareForRun"); }
  int Start(int) override {
    ++starts;
    return note("Start");
  }
  int Stop(int) override { return note("Stop"); }
  int Pause() override { return note("Pause"); }
  int Continue() override { return note("Continue"); }
  int Reset() override { return note("Reset"); }
  int GetReady() override { return note("GetReady"); }
  int Trigger() override {
    ++triggers;
    return record ? note("Trigger") : 0;
  }
  void flush() override {}
  bool hasData() override {
    ++asked;
    return data;
  }
  char* getData(int& size) override {
    char* b = allocate(_block);
    std::memset(b, _fill, static_cast<size_t>(_block));
    size = _block;
    ++delivered;
    return b;
  }
  void deallocate(char* p) override {
    ++returned;
    Module::deallocate(p);
  }

  std::vector<std::string> log() {
    std::lock_guard<std::mutex> g(_m);
    return _log;
  }
  int count(const std::string& hook) {
    std::lock_guard<std::mutex> g(_m);
    int n = 0;
    for (const std::string& h : _log) n += h == hook;
    return n;
  }

  std::atomic<bool> data{true};
  std::atomic<bool> record{true};  // keep the per-event Trigger entries
  std::atomic<int> starts{0}, triggers{0}, asked{0}, delivered{0}, returned{0};

 private:
  int note(const char* hook) {
    std::lock_guard<std::mutex> g(_m);
    _log.push_back(hook);
    return 0;
  }
  int _block;
  char _fill;
  std::mutex _m;
  std::vector<std::string> _log;
};

// ---- run managers --------------------------------------------------------------

// Counts what reaches writeData; writes `ret` bytes (unset: the whole block).
// Leaves the loop first when destroyed, as a derived run manager must.
class Counting : public Quarn::RunManager {
 public:
  explicit Counting(const Quarn::DAQid& id) : RunManager(id) {}
  Counting() : RunManager() {}
  ~Counting() override { mgr().retireRunManager(this); }

  int writeData(int size, const char* data) override {
    ++writes;
    if (data && size > 0) last = data[0];
    return ret.load().value_or(size);
  }
  void EndOfEvent() override { ++events; }
  void EndOfRun() override { ++runsEnded; }

  Guarded<std::optional<int>> ret;
  std::atomic<int> writes{0}, events{0}, runsEnded{0};
  std::atomic<char> last{0};
};

// Adds monitoring data kept in the module's own members to a module double:
// "mon\0data" and the number of calls since the last reset. A class built on
// it leaves the registry first in its own destructor, as such a class must.
template <class Base>
class WithMonitorData : public Base {
 public:
  using Base::Base;
  bool get_monitor_data(int& size, char** data) override {
    _bytes = std::string("mon\0data", 8) + std::to_string(++_calls);
    size = static_cast<int>(_bytes.size());
    *data = &_bytes[0];
    return true;
  }
  void reset_monitor_data() override { _calls = 0; }

 private:
  std::string _bytes;
  int _calls = 0;
};

}  // namespace quarn_test
