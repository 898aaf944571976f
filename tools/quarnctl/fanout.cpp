// quarnctl's fan-out: a command run on every program at once, one thread
// per program, and the output printed in the order the programs were named.
#include "console.h"

#include "detail/Locks.h"

#include <iostream>
#include <thread>

namespace quarnctl {

void print_one(const Options& o, const Program& p, const Result& r, const char* command, bool prefix) {
  if (o.json) {
    json doc = r.doc;
    doc["host"] = p.host;
    if (!p.name.empty()) {
      doc["program"] = p.name;
      doc["kind"] = p.kind;
    }
    doc["command"] = command;
    doc["ok"] = !r.failed();
    if (r.failed()) {
      doc["error"] = r.error;
      doc["exit"] = r.exit;
    }
    std::cout << doc.dump() << '\n';
  } else {
    for (const std::string& l : r.lines) std::cout << (prefix ? p.label() + ": " : "") << l << '\n';
    std::cout.write(r.raw.data(), static_cast<std::streamsize>(r.raw.size()));
  }
  std::cout.flush();
  if (r.failed()) std::cerr << "quarnctl: " << p.who() << ": " << r.error << '\n';
}

void print(const Options& o, const std::vector<std::unique_ptr<Program>>& programs, std::vector<Result>& results,
           const char* command) {
  const bool prefix = programs.size() > 1 || !o.setup.empty();
  for (size_t i = 0; i < programs.size(); ++i) print_one(o, *programs[i], results[i], command, prefix);
}

int first_failure(const std::vector<Result>& results) {
  for (const Result& r : results)
    if (r.failed()) return r.exit;
  return exitOk;
}

void on_all(std::vector<std::unique_ptr<Program>>& programs, std::vector<Result>& results,
            const std::function<void(Program&, Result&)>& f) {
  results.assign(programs.size(), Result());
  if (programs.size() == 1) return f(*programs[0], results[0]);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < programs.size(); ++i) threads.emplace_back([&, i] { f(*programs[i], results[i]); });
  for (std::thread& t : threads) t.join();
}

void on_group(const std::vector<size_t>& group, const std::function<void(size_t)>& f) {
  std::vector<std::thread> threads;
  for (size_t i : group) threads.emplace_back([&f, i] { f(i); });
  for (std::thread& t : threads) t.join();
}

struct Barrier::State {
  explicit State(size_t n) : n(n) {}
  // Guards the counts below; the analysis checks it.
  Quarn::detail::PlainMutex m;
  // Waited on with m until go.
  Quarn::detail::PlainCondition cv;
  const size_t n;                       // threads of the group
  size_t come QUARN_GUARDED_BY(m) = 0;  // threads that have come
  bool go QUARN_GUARDED_BY(m) = false;  // all have come
};

Barrier::Barrier(size_t n) : _s(new State(n)) {}

Barrier::~Barrier() = default;

void Barrier::wait() {
  State& s = *_s;
  Quarn::detail::PlainLock hold(s.m);
  if (++s.come == s.n) {
    s.go = true;
    s.cv.notify_all();
  }
  while (!s.go) s.cv.wait(s.m);
}

}  // namespace quarnctl
