// The logger and the exception pool at the two ends of the process: many
// threads making the first use at once get one logger with one sink, and
// both stay usable from static destructors that run at exit.
#include <quarn/exception.h>
#include <quarn/logger.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

// Logs and formats an exception from its destructor, after main() returned.
struct AtExit {
  ~AtExit() {
    Quarn::ostream os;
    os << Quarn::loglevel(Quarn::Log::info) << "logging at exit" << std::endl;
    const char* text = Quarn::IOException("at exit").what();
    std::string expected = "process (" + std::to_string(::getpid()) + "): at exit";
    if (std::strcmp(text, expected.c_str()) != 0) {
      std::fprintf(stderr, "FAILED: exception text at exit\n");
      std::_Exit(1);
    }
  }
};

}  // namespace

int main() {
  // Constructed before the first use of the logger and of the pool, so if
  // either were a static object it would be destroyed before this runs.
  static AtExit atExit;
  check(Quarn::Exception().what() != nullptr, "pool in use");

  std::atomic<bool> go{false};
  std::vector<Quarn::Logger*> seen(8, nullptr);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < seen.size(); ++i)
    ts.emplace_back([&, i] {
      while (!go.load()) {
      }
      seen[i] = &Quarn::Logger::instance();
    });
  go = true;
  for (auto& t : ts) t.join();
  for (Quarn::Logger* l : seen) check(l == seen[0], "one logger for every thread");
  check(Quarn::Logger::instance().streams()->size() == 1, "one sink, standard output");
  return failures == 0 ? 0 : 1;
}
