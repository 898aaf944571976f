// quarnctl's watch: a live table of the objects of every program, redrawn
// until a signal, until the programs have gone, or until the runs end.
#include "console.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <thread>

namespace quarnctl {

namespace {

// Polls every program in rounds and shows what came back. In each round do_watch starts one thread
// per program that is not gone, and each thread fills its own Frame through fetch_statuses; after
// the join, the frames are written as JSON lines or laid out by table. The loop then waits out the
// interval in sigtimedwait, which also takes the signals that end it. Frames outlive the rounds,
// so a program once marked gone is not called again.
struct Frame {
  bool gone = false;
  Result result;
  std::vector<Status> st;
};

// Needs at least one program, and frames in the same order as programs. A failed frame gives a
// note below the table instead of rows, even if it holds some statuses.
std::string table(const std::vector<std::unique_ptr<Program>>& programs, const std::vector<Frame>& frames) {
  // The first program decides for the whole table whether the leading column is headed PROGRAM or
  // HOST.
  const bool named = !programs[0]->name.empty();
  const bool withHost = programs.size() > 1 || named;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> head = {"ID",       "NAME",    "STATE", "EVENTS", "WRITTEN",
                                   "EXPECTED", "RATE/Hz", "EFF/%", "kB/s",   "TIME/s"};
  if (withHost) head.insert(head.begin(), named ? "PROGRAM" : "HOST");
  rows.push_back(head);
  std::vector<std::string> notes;
  auto fixed = [](double v, int prec) {
    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(prec);
    s << v;
    return s.str();
  };
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    if (f.result.failed()) {
      notes.push_back((withHost ? programs[i]->label() + ": " : "") + (f.gone ? "gone: " : "") + f.result.error);
      continue;
    }
    for (const Status& s : f.st) {
      // The kB/s cell is an average over the run: 2048000 bytes in 10 s give 2048000 / 10 / 1024 =
      // 200.0. A time of 0 gives 0.0 instead of a division by zero.
      std::vector<std::string> row = {s.id,
                                      s.name,
                                      s.state,
                                      std::to_string(s.events),
                                      std::to_string(s.written),
                                      std::to_string(s.expected),
                                      fixed(s.rate, 1),
                                      fixed(s.eff, 1),
                                      fixed(s.time > 0 ? s.bytes / s.time / 1024 : 0, 1),
                                      fixed(s.time, 1)};
      if (withHost) row.insert(row.begin(), programs[i]->label());
      rows.push_back(row);
    }
  }
  std::vector<size_t> w(head.size(), 0);
  for (const auto& row : rows)
    for (size_t c = 0; c < row.size(); ++c) w[c] = std::max(w[c], row[c].size());
  std::string out;
  // ID, NAME and STATE, plus the leading program or host column if present, are aligned left; the
  // numbers from this column on are aligned right.
  const size_t firstNumber = withHost ? 4 : 3;
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      // w[c] is the widest cell of the column, so this unsigned difference cannot wrap around.
      std::string pad(w[c] - row[c].size(), ' ');
      if (c) line += "  ";
      line += c >= firstNumber ? pad + row[c] : row[c] + pad;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + '\n';
  }
  for (const std::string& n : notes) out += n + '\n';
  return out;
}

// Redraws a table of the objects every interval until SIGINT or SIGTERM, until
// every program has gone away, or (--until-idle) until no watched object is
// in a run. The signals are blocked and taken synchronously between polls,

}  // namespace

// so the terminal is always restored on the way out.
int do_watch(std::vector<std::unique_ptr<Program>>& programs, const Args& ids, const Options& o, double interval,
             bool untilIdle) {
  // sigtimedwait takes these signals reliably only if they are blocked beforehand, in the poll
  // threads as well, which inherit the mask of this thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  const bool tty = !o.json && isatty(STDOUT_FILENO);
  std::vector<Frame> frames(programs.size());
  bool screen = false;
  std::string last;
  for (bool first = true;; first = false) {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < programs.size(); ++i) {
      // A gone program's frame keeps its last error, which the notes and the closing messages
      // still show.
      if (frames[i].gone) continue;
      // i is captured by value because the loop moves on while the thread runs. Each thread writes
      // only to frames[i], so no lock is needed before the join.
      threads.emplace_back([&, i] {
        Frame& f = frames[i];
        f.result = Result();
        // fetch_statuses appends, so the last round's rows must go first.
        f.st.clear();
        // Only an unreachable program counts as gone; after a time-out or a refusal it is asked
        // again in the next round.
        if (!fetch_statuses(*programs[i], ids, f.st, f.result)) f.gone = f.result.exit == exitUnreachable;
      });
    }
    for (std::thread& t : threads) t.join();

    if (first) {
      // Nothing to watch: the command fails as any other would.
      bool any = false;
      for (const Frame& f : frames) any = any || !f.result.failed();
      // One program that answers is enough to go on. In later rounds failures become notes, or
      // error fields with --json.
      if (!any) {
        for (size_t i = 0; i < frames.size(); ++i)
          std::cerr << "quarnctl: " << programs[i]->who() << ": " << frames[i].result.error << '\n';
        return frames[0].result.exit;
      }
    }
    bool allGone = true, idle = true;
    for (const Frame& f : frames) {
      allGone = allGone && f.gone;
      for (const Status& s : f.st) idle = idle && !s.busy;
    }
    // Each round writes one line of JSON per program, gone ones included, and flushes so that a
    // reader of a pipe sees it at once.
    if (o.json) {
      for (size_t i = 0; i < frames.size(); ++i) {
        json doc = {{"host", programs[i]->host}, {"command", "watch"}, {"time", ::time(nullptr)}};
        if (!programs[i]->name.empty()) {
          doc["program"] = programs[i]->name;
          doc["kind"] = programs[i]->kind;
        }
        doc["ok"] = !frames[i].result.failed();
        if (frames[i].result.failed()) {
          doc["error"] = frames[i].result.error;
          doc["gone"] = frames[i].gone;
        }
        json objects = json::array();
        for (const Status& s : frames[i].st) objects.push_back(status_json(s));
        doc["objects"] = objects;
        std::cout << doc.dump() << '\n';
      }
      std::cout.flush();
    } else {
      last = table(programs, frames);
      if (tty) {
        // Entered once, and only after a first round with an answer, so the early error return
        // above leaves the terminal untouched.
        if (!screen) std::cout << "\033[?1049h\033[?25l";  // own screen, no cursor
        screen = true;
        char when[32];
        time_t now = ::time(nullptr);
        strftime(when, sizeof when, "%T", localtime(&now));
        std::cout << "\033[H\033[2J"
                  << "quarnctl watch  " << when << "  (Ctrl-C ends)\n\n"
                  << last << std::flush;
      } else {
        std::cout << last << '\n' << std::flush;
      }
    }
    // Both tests follow the output, so the state that ends the watch is still shown; with
    // untilIdle, objects that are idle from the start give exactly one round.
    if (allGone) break;
    if (untilIdle && idle) break;
    timespec wait;
    // Splits the interval into whole seconds and nanoseconds: 1.5 gives 1 and 500000000.
    wait.tv_sec = static_cast<time_t>(interval);
    wait.tv_nsec = static_cast<long>((interval - static_cast<double>(wait.tv_sec)) * 1e9);
    // A time-out returns -1, which starts the next round. The wait begins after the poll, so a
    // round lasts the interval plus the time the calls took.
    int sig = sigtimedwait(&stopSignals, nullptr, &wait);
    if (sig == SIGINT || sig == SIGTERM) break;
  }
  // Leaving the alternate screen takes its contents away, so the last table is printed again on
  // the normal one, before the messages about gone programs.
  if (screen) std::cout << "\033[?25h\033[?1049l" << last << std::flush;  // the last table stays in view
  for (size_t i = 0; i < frames.size(); ++i)
    if (frames[i].gone)
      std::cerr << "quarnctl: " << programs[i]->who() << ": the program went away (" << frames[i].result.error << ")\n";
  return exitOk;
}

}  // namespace quarnctl
