// The smallest complete acquisition program: one module that makes blocks of
// counter values, one run manager that checks what it is given, a run of N
// events in the caller's thread, and the run's status line at the end.
//
//   quarn_demo [events [block-bytes]]     (defaults: 1000000 events of 256 bytes)
//
// Exits with 0 when the run acquired and wrote exactly the events asked for.
#include <quarn/DAQmanager.h>
#include <quarn/Module.h>
#include <quarn/RunManager.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>

using namespace Quarn;

namespace {

// A software data source: every event is a block of 32-bit words holding the
// event's number, so the reader can tell a lost or repeated event.
class CounterModule : public Module {
 public:
  CounterModule(const DAQid& id, int bytes) : Module(id), _bytes(bytes) {}

  int GetReady() override { return 0; }
  int PrepareForRun() override { return 0; }
  int Start(int) override {
    _next = 0;
    return 0;
  }
  int Stop(int) override { return 0; }
  int Pause() override { return 0; }
  int Continue() override { return 0; }
  int Reset() override { return 0; }
  int Trigger() override { return 0; }
  void flush() override {}

  bool hasData() override { return true; }
  char* getData(int& size) override {
    char* block = allocate(_bytes);
    const uint32_t n = _next++;
    for (int i = 0; i + 4 <= _bytes; i += 4) std::memcpy(block + i, &n, 4);
    size = _bytes;
    return block;
  }

 private:
  int _bytes;
  uint32_t _next = 0;
};

// Writes nowhere, but checks that events arrive in order, each exactly once.
class CheckingRunManager : public RunManager {
 public:
  explicit CheckingRunManager(const DAQid& id) : RunManager(id) {}
  void PrepareForRun() override {
    _expected = 0;
    _bad = 0;
  }
  int writeData(int size, const char* data) override {
    uint32_t n = 0;
    if (size >= 4) std::memcpy(&n, data, 4);
    if (n != _expected) ++_bad;
    _expected = n + 1;
    return size;
  }
  unsigned bad() const { return _bad; }

 private:
  uint32_t _expected = 0;
  unsigned _bad = 0;
};

bool parse(const char* text, long long lo, long long hi, long long& out) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno || end == text || *end || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long long events = 1000000, bytes = 256;
  if (argc > 3 || (argc > 1 && !parse(argv[1], 1, 4294967295LL, events)) ||
      (argc > 2 && !parse(argv[2], 4, 1 << 24, bytes))) {
    std::cerr << "usage: " << argv[0] << " [events (1-4294967295) [block-bytes (4-16777216)]]\n";
    return 2;
  }

  // Created with new: the manager deletes whatever is still registered at exit.
  auto* rm = new CheckingRunManager(DAQid("demo"));
  rm->addModule(new CounterModule(DAQid("counter"), static_cast<int>(bytes)));
  rm->set_max_events(static_cast<unsigned>(events));
  rm->Activate();

  DAQmanager::theDAQmanager()->StartRun(0);  // returns when the run is over

  const RunState& st = rm->get_status();
  std::cout << st << std::endl;
  const bool ok = st.n_trigger() == static_cast<unsigned>(events) && st.n_written() == static_cast<unsigned>(events) &&
                  rm->bad() == 0;
  if (!ok) std::cerr << "quarn_demo: the run did not deliver every event exactly once\n";
  return ok ? 0 : 1;
}
