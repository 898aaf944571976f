// quarnctl's set-ups: the file that names the programs of one acquisition,
// and the runner that starts and stops them in the order the data need.
#include "console.h"

#include <quarn/DAQid.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace quarnctl {

// ---- set-ups -----------------------------------------------------------------
//
// A set-up file names the programs of one acquisition, builders and
// front-ends, so that start and stop take them in the order the data need:
// builders take data before any front-end sends, front-ends have sent
// everything before any builder ends its run.

const char* const setupHelp =
    "A set-up file names the programs of one acquisition, one per line:\n"
    "  builder NAME URL [rm=ID[,ID...]]\n"
    "  frontend NAME URL [rm=ID[,ID...]]\n"
    "NAME (letters, digits, '.', '-' and '_', each name once) starts the program's output\n"
    "lines and names it in messages; URL is what --url takes; rm= names the run managers\n"
    "that start and stop act on there (default: every run manager of the program). A word\n"
    "that starts with '#' begins a comment up to the end of the line; blank lines are\n"
    "ignored. A malformed file is reported as FILE:LINE with status 2, an unreadable one\n"
    "with status 8. For example:\n\n"
    "  # two front-ends and their event builder\n"
    "  builder  eb   daq0:9000\n"
    "  frontend fe1  daq1:8080\n"
    "  frontend fe2  http://daq2:8080  rm=daq\n\n"
    "quarnctl --setup FILE start [RM...]\n"
    "  looks at every program first (it answers, takes the credential, has the run\n"
    "  managers and none of them is in a run) and starts nothing unless all pass; then\n"
    "  starts the builders and waits until their run managers are running; then starts\n"
    "  every front-end at the same moment. A program that refuses or does not answer ends\n"
    "  the sequence with a message naming it and its status, and whatever was started is\n"
    "  stopped again: a set-up is never left half running.\n"
    "quarnctl --setup FILE stop [RM...]\n"
    "  stops the front-ends' run managers that are in a run and waits until they are out\n"
    "  of it, so that the builders take in all that is on its way; then the builders'.\n"
    "  A front-end that has gone away (its port refuses connections) sends nothing any\n"
    "  more: it is named, the builders are stopped all the same, and the status is 3. A\n"
    "  front-end that refuses or does not answer in time may still be sending: it is\n"
    "  named and the builders are left running.\n"
    "RM on the command line replaces the rm= lists. Each wait is bounded by --timeout.\n"
    "Every other command (status, watch, list, reset, max-events ...) addresses all\n"
    "programs of the set-up at once, as several --url do.\n";

namespace {

bool good_name(const std::string& n) {
  for (char c : n)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
  return !n.empty();
}

// Bounds of a set-up file, which names a few dozen programs at most.
const size_t maxSetupBytes = 1u << 20;
const size_t maxSetupLine = 4096;

}  // namespace

// Reads a set-up file; on a fault says so (FILE:LINE: for a malformed line)
// and returns its exit status.
int read_setup(const std::string& file, std::vector<Member>& out) {
  auto unreadable = [&] {
    std::cerr << "quarnctl: cannot read the set-up file " << file << ": " << std::strerror(errno) << '\n';
    return exitLocal;
  };
  std::ifstream in(file, std::ios::binary);
  if (!in) return unreadable();
  std::vector<int> lineOf;
  int n = 0;
  size_t total = 0;
  errno = 0;
  for (bool more = true; more;) {
    ++n;
    auto bad = [&](const std::string& why) {
      std::cerr << "quarnctl: " << file << ":" << n << ": " << why << '\n';
      return exitUsage;
    };
    // Read byte by byte within the bounds: a file without an end (a device,
    // a pipe) or with an endless line fails at once.
    std::string text;
    more = false;
    for (int ch; (ch = in.get()) != std::char_traits<char>::eof();) {
      if (++total > maxSetupBytes) return bad("the file is longer than " + std::to_string(maxSetupBytes >> 10) + " kB");
      if (ch == '\n') {
        more = true;
        break;
      }
      if (text.size() == maxSetupLine) return bad("the line is longer than " + std::to_string(maxSetupLine) + " bytes");
      text += static_cast<char>(ch);
    }
    std::istringstream words(text);
    Args w;
    for (std::string x; words >> x && x[0] != '#';) w.push_back(x);
    if (w.empty()) continue;
    if (w[0] != "builder" && w[0] != "frontend")
      return bad("\"" + w[0] + "\" is no kind of program: a line reads \"builder NAME URL\" or \"frontend NAME URL\"");
    if (w.size() < 2) return bad(w[0] + " without a name and a URL");
    if (!good_name(w[1])) return bad("\"" + w[1] + "\" cannot be a name: letters, digits, '.', '-' and '_' only");
    if (w.size() < 3 || (w[2].find('=') != std::string::npos && w[2].find("://") == std::string::npos))
      return bad(w[0] + " " + w[1] + " without a URL");
    const std::string whyUrl = bad_url(w[2]);
    if (!whyUrl.empty()) return bad("cannot speak to \"" + printable(w[2]) + "\": " + whyUrl);
    Member m{w[0], w[1], w[2], {}};
    for (size_t i = 3; i < w.size(); ++i) {
      if (w[i].compare(0, 3, "rm=") != 0) return bad("unknown option \"" + w[i] + "\" (a line takes rm=ID[,ID...])");
      std::istringstream ids(w[i].substr(3));
      for (std::string id; std::getline(ids, id, ',');)
        if (!id.empty()) m.rms.push_back(Quarn::DAQid(id).str());
      if (m.rms.empty()) return bad("rm= without a run manager");
    }
    for (size_t k = 0; k < out.size(); ++k) {
      if (out[k].name == m.name)
        return bad("the name " + m.name + " is taken (line " + std::to_string(lineOf[k]) + ")");
      if (normal_url(out[k].url) == normal_url(m.url))
        return bad(m.url + " is " + out[k].name + " already (line " + std::to_string(lineOf[k]) + ")");
    }
    out.push_back(m);
    lineOf.push_back(n);
  }
  if (in.bad() || !in.eof()) return unreadable();
  if (out.empty()) {
    std::cerr << "quarnctl: " << file << ": names no program (\"quarnctl help setup\" tells the format)\n";
    return exitUsage;
  }
  return exitOk;
}

namespace {

// Says which way a call to a set-up's program failed, before its cause.
void name_cause(Result& r) {
  if (r.exit == exitUnreachable || r.exit == exitTimeout)
    r.error = "did not answer: " + r.error;
  else if (r.exit == exitRefused && r.error.rfind("the program refused", 0) != 0)
    r.error = "refused: " + r.error;
}

// What start or stop acts on in one program.
struct Plan {
  Args rms;                // the run managers addressed
  std::vector<Status> st;  // their statuses when looked at
  Args started;            // those this command started
};

// The run managers named on the command line, else those of the rm= list,
// else every run manager of the program, with their statuses; the
// connection is kept open for the calls that follow.
bool make_plan(Program& p, const Member& m, const Args& ids, Plan& plan, Result& r) {
  p.keep_alive();
  quarnClient::NameList all;
  p.begin_call();
  p.getRunManagerList(all);
  if (!facade_ok(p, r)) {
    name_cause(r);
    return false;
  }
  plan.rms = !ids.empty() ? ids : !m.rms.empty() ? m.rms : all;
  if (plan.rms.empty()) r.fail(exitUnknownId, "the program has no run manager");
  for (const std::string& id : plan.rms)
    if (!r.failed() && std::find(all.begin(), all.end(), id) == all.end())
      r.fail(exitUnknownId, unknown_run_manager(p, id));
  if (!r.failed() && !fetch_statuses(p, plan.rms, plan.st, r)) name_cause(r);
  return !r.failed();
}

// Polls the statuses of run managers until `where` says each is where it
// should be (1), or one is where it never gets to be (-1), or the --timeout
// bound has passed. The looks come 1 ms apart at first, most transitions
// being over by then, and twice as far apart each time up to 50 ms, so that
// a long one costs few calls.
bool await(Program& p, const Args& rms, const Options& o, const std::function<int(const Status&)>& where,
           const char* after, Result& r) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout);
  std::chrono::milliseconds pause(1);
  for (;;) {
    std::vector<Status> st;
    if (!fetch_statuses(p, rms, st, r)) {
      name_cause(r);
      return false;
    }
    const Status* waiting = nullptr;
    for (const Status& s : st) {
      int w = where(s);
      if (w < 0) {
        r.fail(exitRefused, "run manager " + s.id + " is " + s.state + " " + after);
        return false;
      }
      if (w == 0 && !waiting) waiting = &s;
    }
    if (!waiting) return true;
    if (std::chrono::steady_clock::now() >= until) {
      r.fail(exitTimeout, "run manager " + waiting->id + " is still " + waiting->state + " " +
                              std::to_string(o.timeout) + " s " + after);
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

class SetupRun {
 public:
  SetupRun(std::vector<std::unique_ptr<Program>>& programs, const std::vector<Member>& members, const Args& ids,
           const Options& o)
      : _programs(programs), _members(members), _ids(ids), _o(o), _plans(programs.size()), _results(programs.size()) {
    for (size_t i = 0; i < members.size(); ++i) (members[i].builder() ? _builders : _frontends).push_back(i);
  }

  int start() {
    std::vector<size_t> all(_builders);
    all.insert(all.end(), _frontends.begin(), _frontends.end());
    on_group(all, [this](size_t i) {
      if (!make_plan(*_programs[i], _members[i], _ids, _plans[i], _results[i])) return;
      for (const Status& s : _plans[i].st)
        if (s.busy)
          return _results[i].fail(exitRefused, "run manager " + s.id + " is in a run already (" + s.state + ")");
    });
    if (int e = first_failure(_results)) {
      for (size_t i = 0; i < _programs.size(); ++i)
        if (_results[i].failed()) print_one(_o, *_programs[i], _results[i], "start", true);
      std::cerr << "quarnctl: nothing is started\n";
      return e;
    }
    // The builders, and only when each runs, the front-ends, all together.
    for (const std::vector<size_t>* group : {&_builders, &_frontends}) {
      const bool builders = group == &_builders;
      Barrier together(group->size());
      on_group(*group, [&](size_t i) {
        Program& p = *_programs[i];
        Result& r = _results[i];
        together.wait();
        for (const std::string& id : _plans[i].rms) {
          p.begin_call();
          int code = p.StartRunManager(id);
          finish_command(p, id, code, "started", r);
          if (r.failed()) return name_cause(r);
          _plans[i].started.push_back(id);
        }
        if (builders)
          await(
              p, _plans[i].started, _o, [](const Status& s) { return s.state == running() ? 1
                                                                     : s.busy             ? 0
                                                                                          : -1; },
              "after its start", r);
      });
      if (int e = report(*group, "start")) {
        std::cerr << "quarnctl: the set-up is not started; what was started is stopped again\n";
        undo();
        return e;
      }
    }
    return exitOk;
  }

  int stop() {
    stop_group(_frontends);
    int e = report(_frontends, "stop");
    for (size_t i : _frontends)
      if (_results[i].failed() && _results[i].exit != exitUnreachable) {
        std::cerr << "quarnctl: the builders are left running: " << _programs[i]->who() << " may still be sending\n";
        return e;
      }
    stop_group(_builders);
    int b = report(_builders, "stop");
    return e ? e : b;
  }

 private:
  static const std::string& running() {
    static const std::string s = Quarn::RunState::status_str(Quarn::RunState::Running);
    return s;
  }

  // Prints what a group did, in file order; the first failure's status.
  int report(const std::vector<size_t>& group, const char* command) {
    int e = exitOk;
    for (size_t i : group) {
      print_one(_o, *_programs[i], _results[i], command, true);
      if (!e) e = _results[i].exit;
    }
    return e;
  }

  // Stops the group's run managers that are in a run and waits until they
  // are out of it. A run that ends by itself between the look and the stop
  // is not a refusal.
  void stop_group(const std::vector<size_t>& group) {
    on_group(group, [this](size_t i) {
      Program& p = *_programs[i];
      Result& r = _results[i];
      if (!make_plan(p, _members[i], _ids, _plans[i], r)) return;
      Args inRun;
      for (const Status& s : _plans[i].st) {
        if (!s.busy) {
          r.lines.push_back(s.id + ": not in a run");
          continue;
        }
        inRun.push_back(s.id);
        if (s.state == Quarn::RunState::status_str(Quarn::RunState::Stopping)) continue;
        Result one;
        p.begin_call();
        int code = p.StopRunManager(s.id);
        finish_command(p, s.id, code, "stopped", one);
        std::vector<Status> now;
        Result again;
        if (one.exit == exitRefused && fetch_statuses(p, {s.id}, now, again) && !now[0].busy) {
          one = Result();
          one.lines.push_back(s.id + ": not in a run");
        }
        if (one.failed()) {
          r.fail(one.exit, one.error);
          return name_cause(r);
        }
        r.lines.insert(r.lines.end(), one.lines.begin(), one.lines.end());
      }
      await(
          p, inRun, _o, [](const Status& s) { return s.busy ? 0 : 1; }, "after its stop", r);
    });
  }

  // Stops again what a failed start started: front-ends first, then builders.
  void undo() {
    for (const std::vector<size_t>* group : {&_frontends, &_builders}) {
      std::vector<size_t> some;
      for (size_t i : *group)
        if (!_plans[i].started.empty()) some.push_back(i);
      std::vector<Result> results(_programs.size());
      on_group(some, [&](size_t i) {
        Program& p = *_programs[i];
        for (const std::string& id : _plans[i].started) {
          Result one;
          p.begin_call();
          int code = p.StopRunManager(id);
          finish_command(p, id, code, "stopped", one);
          if (one.failed()) {
            name_cause(one);
            results[i].fail(one.exit, one.error);
          }
          results[i].lines.insert(results[i].lines.end(), one.lines.begin(), one.lines.end());
        }
      });
      for (size_t i : some) print_one(_o, *_programs[i], results[i], "stop", true);
    }
  }

  std::vector<std::unique_ptr<Program>>& _programs;
  const std::vector<Member>& _members;
  const Args& _ids;
  const Options& _o;
  std::vector<Plan> _plans;
  std::vector<Result> _results;
  std::vector<size_t> _builders, _frontends;
};

}  // namespace

int run_setup(std::vector<std::unique_ptr<Program>>& programs, const std::vector<Member>& members, const Args& ids,
              const Options& o, bool start) {
  SetupRun run(programs, members, ids, o);
  return start ? run.start() : run.stop();
}

}  // namespace quarnctl
