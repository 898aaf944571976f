// quarn-builder: the event builder, a Quarn program steered like any other.
// One module per expected source reads that source's stream from a PULL
// socket; the run manager "builder" puts each event number together from
// every source and writes the built events into rotating gzip files
// DIR/runK_000.dat, ... for its run K. K goes on from the highest run whose
// files are in DIR (1 in an empty one); files are never overwritten: a run
// whose first file exists moves on to the next free number and says so.
//
//   quarn-builder --serve [HOST:]PORT --source ID=ENDPOINT[,ENDPOINT...] ...
//                 [-o dir] [-m max-file-kB] [--window N] [--timeout S]
//                 [--flush S] [--drop-incomplete]
//   quarn-builder --check -o dir -r K --sources ID,ID,... [--events N]
//                 [--allow-incomplete] [--records]
//
// Serving: each --source binds its endpoints (tcp://127.0.0.1:* picks a
// free port; every endpoint is printed as bound), the remote-control service
// answers on HOST:PORT (port 0: a free one, printed), and each start of
// "builder" is a run. The modules source<ID> show per source the messages
// received, the blocks placed and (as expected) the events seen, TimeOut
// while a source is missing; the figures "incomplete", "dropped",
// "duplicates", "stale", "stray", "malformed<ID>", "incomplete<ID>" count
// the rest, and "on-disk" the built events a reader decodes from the files
// should the builder die now: compressed events are flushed at least every
// --flush seconds (1). SIGINT, SIGTERM or stopServer end it: 0, or
// 128 + the signal.
// --check reads run K's files: every event 0..N-1 (with --events; else
// every event found) exactly once, each with every source's block once
// (unless --allow-incomplete); --records also checks that each block starts
// with its event number and its own length, as the demo's records do.
// Exit status: 0 sound; 1 unsound (or no files); 2 bad arguments; 3 cut:
// the last file ends early (a builder killed, a full disk) and every event
// before the cut is sound: "cut, N events readable" names the file.
#include <quarn/DAQmanager.h>
#include <quarn/StopSignal.h>
#include <quarn/logger.h>
#include <quarn/soap/quarnService.h>
#include <quarn/zmq/EventBuilder.h>

#include <getopt.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace Quarn;
namespace fs = std::filesystem;

namespace {

// Shared by every call of say, so a line printed while a run starts and one printed by the waiting
// loop of serve can't cut into each other when they come from different threads.
std::mutex g_print;
void say(std::ostream& out, const std::string& line) {
  std::lock_guard<std::mutex> hold(g_print);
  out << line << std::endl;
}

int usage() {
  std::cerr << "usage: quarn-builder --serve [HOST:]PORT --source ID=ENDPOINT[,ENDPOINT...] ... [-o dir]\n"
               "                     [-m max-file-kB] [--window N] [--timeout S] [--flush S] [--drop-incomplete]\n"
               "       quarn-builder --check -o dir -r K --sources ID,ID,... [--events N] [--allow-incomplete]\n"
               "                     [--records]\n";
  return 2;
}

// Takes plain decimal text and leaves out untouched when it returns false. An empty text is
// refused first, because strtoull reads "" as 0 with nothing left over, which would pass for a
// number.
bool parse_number(const std::string& s, unsigned long long max, unsigned long long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoull sets errno only on failure, so an old value must be cleared or it would be taken for
  // an overflow of this call.
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  // The whole text must be used up, so "12x" fails on *end. The leading minus is checked because
  // strtoull accepts "-1" and wraps it to the largest unsigned value.
  if (errno || *end || v > max || s[0] == '-') return false;
  out = v;
  return true;
}

// Empty pieces are dropped: "3,,5," gives 3 and 5. A text of separators alone gives an empty list,
// which main turns into a usage error.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep))
    if (!cur.empty()) out.push_back(cur);
  return out;
}

// ---- checking a run's files ---------------------------------------------------------

int check(const std::string& dir, unsigned run, const std::vector<uint32_t>& sources, unsigned long long events,
          bool bounded, bool allow_incomplete, bool records) {
  std::vector<std::string> files;
  for (int i = 0;; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%03d.dat", i);
    const std::string f = dir + "/run" + std::to_string(run) + "_" + number;
    if (!fs::exists(f)) break;
    files.push_back(f);
  }
  if (files.empty()) {
    std::cerr << "quarn-builder: no file run" << run << "_000.dat in " << dir << "\n";
    return 1;
  }
  std::map<uint32_t, unsigned> seen;
  std::vector<std::string> problems;
  uint64_t total = 0, incomplete = 0;
  auto problem = [&problems](const std::string& p) {
    if (problems.size() < 20) problems.push_back(p);
  };
  std::string cutFile;
  for (const std::string& f : files) {
    BuiltEventReader r;
    if (!r.open(f)) {
      problem(r.error());
      continue;
    }
    BuiltEvent ev;
    while (r.next(ev)) {
      ++total;
      if (ev.header.run != run) problem(f + ": an event of run " + std::to_string(ev.header.run));
      if (++seen[ev.header.event] == 2) problem("event " + std::to_string(ev.header.event) + " is there twice");
      const bool flagged = ev.header.flags & BuiltEventHeader::kIncomplete;
      if (flagged) ++incomplete;
      if (flagged && !allow_incomplete) problem("event " + std::to_string(ev.header.event) + " is incomplete");
      size_t k = 0;
      for (const auto& b : ev.blocks) {
        while (k < sources.size() && sources[k] != b.first) ++k;
        if (k == sources.size()) {
          problem("event " + std::to_string(ev.header.event) + " has a block of source " + std::to_string(b.first) +
                  " out of place");
          break;
        }
        ++k;
        if (records) {
          uint32_t head[2] = {0, 0};
          if (b.second.size() >= 8) std::memcpy(head, b.second.data(), 8);
          if (b.second.size() < 8 || head[0] != ev.header.event || head[1] != b.second.size())
            problem("event " + std::to_string(ev.header.event) + ": the block of source " + std::to_string(b.first) +
                    " is not its record");
        }
      }
      if (!flagged && ev.blocks.size() != sources.size())
        problem("event " + std::to_string(ev.header.event) + " lacks a block without being flagged");
    }
    if (!r.error().empty()) problem(f + ": " + r.error());
    // Only the last file can be left open by a builder that died; one cut
    // before it is damage.
    if (r.cut() && f != files.back()) problem(f + ": the file is cut, and files follow it");
    if (r.cut() && f == files.back()) cutFile = f;
  }
  // After a cut the events that did not reach the disk are missing by
  // nature; what was read must still be sound.
  if (bounded && cutFile.empty()) {
    uint64_t absent = 0;
    for (unsigned long long e = 0; e < events; ++e)
      if (!seen.count(static_cast<uint32_t>(e)) && ++absent <= 5) problem("event " + std::to_string(e) + " is missing");
    if (absent > 5) problem(std::to_string(absent) + " events are missing in all");
  }
  if (bounded) {
    if (!seen.empty() && seen.rbegin()->first >= events)
      problem("event " + std::to_string(seen.rbegin()->first) + " is beyond the " + std::to_string(events) + " expected");
  }
  for (const std::string& p : problems) std::cerr << "quarn-builder: run " << run << ": " << p << "\n";
  if (!problems.empty()) return 1;
  if (!cutFile.empty()) {
    std::cout << "quarn-builder: run " << run << ": " << cutFile << " is cut; cut, " << total
              << " events readable (" << incomplete << " incomplete) of " << sources.size() << " sources in "
              << files.size() << " files" << std::endl;
    return 3;
  }
  std::cout << "verified " << total << " built events (" << incomplete << " incomplete) of " << sources.size()
            << " sources in " << files.size() << " files" << std::endl;
  return 0;
}

// ---- serving ---------------------------------------------------------------------------

// What main waits for: finished runs to report and the quit signal.
class Session {
 public:
  void finished(const std::string& report) {
    std::lock_guard<std::mutex> hold(_m);
    _done.push_back(report);
    _wake.notify_all();
  }
  // Records the signal and wakes take, so main doesn't sit out the rest of its wait.
  void quit(int signo) {
    std::lock_guard<std::mutex> hold(_m);
    _signal = signo;
    _wake.notify_all();
  }
  int signal() {
    std::lock_guard<std::mutex> hold(_m);
    return _signal;
  }
  std::vector<std::string> take(int ms) {
    std::unique_lock<std::mutex> lock(_m);
    // Returns early for a report or a signal, otherwise after ms milliseconds with an empty list.
    // Once a signal is recorded the condition stays true, so later calls don't wait at all.
    _wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !_done.empty() || _signal != 0; });
    std::vector<std::string> out;
    // The swap empties _done under the lock, so each report is handed out once and none that
    // arrives meanwhile is lost.
    out.swap(_done);
    return out;
  }

 private:
  std::mutex _m;
  std::condition_variable _wake;
  std::vector<std::string> _done;
  int _signal = 0;
};

// The builder with a line for main at the end of each run.
class Builder : public EventBuilder {
 public:
  Builder(const Options& o, const std::vector<ZmqSource*>& sources, Session& s)
      : EventBuilder(DAQid("builder"), o, sources), _session(s), _sources(sources) {}
  ~Builder() override {
    DAQmanager* mgr = DAQmanager::theDAQmanager();
    mgr->retireRunManager(this);
    mgr->deleteRunManager(this);
  }
  void PrepareForRun() override {
    EventBuilder::PrepareForRun();
    say(std::cout, "run " + std::to_string(get_run_number()) + ": started");
  }
  void EndOfRun() override {
    EventBuilder::EndOfRun();
    const EventAssembler::Counters c = counters();
    std::ostringstream line;
    line << "run " << get_run_number() << ": " << status.n_trigger() << " events out, " << status.n_written()
         << " written: " << c.built << " complete, " << c.incomplete << " incomplete, " << c.dropped << " dropped, "
         << c.duplicates << " duplicates, " << c.stale << " stale, " << c.stray << " stray, " << c.malformed
         << " malformed; " << on_disk() << " on disk; blocks placed per source:";
    for (size_t i = 0; i < _sources.size(); ++i) {
      line << " " << _sources[i]->source() << ":" << _sources[i]->get_status().n_written();
      if (missing(i)) line << " (missing)";
    }
    line << "; files:";
    for (const std::string& f : files()) line << " " << f;
    if (write_failed()) line << "; the files could not be written";
    _session.finished(line.str());
  }

 private:
  Session& _session;
  std::vector<ZmqSource*> _sources;
};

class QuitSignal : public StopSignal {
 public:
  explicit QuitSignal(Session& s) : _session(s) {}
  // Called here rather than left to the base class, because once this destructor has finished a
  // call of stop would no longer reach the version below.
  ~QuitSignal() override { remove(); }
  void stop() override { _session.quit(signal()); }

 private:
  Session& _session;
};

bool parse_address(const std::string& text, std::string& host, int& port) {
  const size_t colon = text.rfind(':');
  const std::string p = colon == std::string::npos ? text : text.substr(colon + 1);
  host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long long v = 0;
  if (host.empty() || !parse_number(p, 65535, v)) return false;
  port = static_cast<int>(v);
  return true;
}

struct SourceArg {
  uint32_t id;
  std::vector<std::string> endpoints;
};

int serve(const std::string& address, const std::vector<SourceArg>& args, const EventBuilder::Options& opt) {
  std::string host;
  int port = 0;
  if (!parse_address(address, host, port)) {
    std::cerr << "quarn-builder: --serve wants [HOST:]PORT, not " << address << "\n";
    return 2;
  }
  // A directory that exists already is no error. The second test catches a path that names
  // something other than a directory.
  std::error_code ec;
  fs::create_directories(opt.dir, ec);
  if (ec || !fs::is_directory(opt.dir)) {
    std::cerr << "quarn-builder: cannot make the directory " << opt.dir << "\n";
    return 1;
  }
  Session session;
  // Declared after session and before builder. Locals are destroyed in reverse order, so on an
  // early return the builder goes before the sources and the session it refers to.
  std::vector<std::unique_ptr<ZmqSource>> sources;
  std::vector<ZmqSource*> raw;
  try {
    for (const SourceArg& a : args) {
      sources.emplace_back(new ZmqSource(DAQid("source" + std::to_string(a.id)), a.id, a.endpoints));
      raw.push_back(sources.back().get());
    }
  } catch (const std::exception& e) {
    std::cerr << "quarn-builder: " << e.what() << "\n";
    return 1;
  }
  std::unique_ptr<Builder> builder;
  try {
    builder.reset(new Builder(opt, raw, session));
  } catch (const std::exception& e) {
    std::cerr << "quarn-builder: " << e.what() << "\n";
    // A builder that rejects its options or sources counts as bad arguments, status 2, whereas a
    // source that can't be set up ends with 1.
    return 2;
  }
  for (ZmqSource* s : raw)
    for (const std::string& ep : s->endpoints())
      say(std::cout, "quarn-builder: source " + std::to_string(s->source()) + " at " + ep);

  DAQmanager* mgr = DAQmanager::theDAQmanager();
  mgr->set_trigger(builder->trigger());
  QuitSignal quit(session);
  if (!quit.install()) return 1;

  quarnService service;
  service.set_operator_from_environment();
  if (!service.start(host, port)) {
    std::cerr << "quarn-builder: cannot serve on " << address << ": " << service.last_error() << "\n";
    mgr->set_trigger(nullptr);
    return 1;
  }
  // The loop rests until a start command brings the builder in.
  mgr->StartRun(DAQmanager::Loop);
  say(std::cout, "quarn-builder: serving on " + host + ":" + std::to_string(service.port()) +
                     "; run manager builder, " + std::to_string(raw.size()) + " sources, files in " + opt.dir);

  // The service ending by itself doesn't wake the session, so running is looked at again at least
  // every 200 ms. A signal or a finished run cuts the wait short.
  while (service.running() && session.signal() == 0)
    for (const std::string& line : session.take(200)) say(std::cout, line);

  // The service goes first, so no remote command can start another run while this one is being
  // ended. The run's end then adds its report to the session, and take(0) below prints it.
  service.stop();
  if (builder->get_status().isRunning()) mgr->stopRunManager(builder.get());
  mgr->StopRun();
  mgr->set_trigger(nullptr);
  for (const std::string& line : session.take(0)) say(std::cout, line);
  const int signo = session.signal();
  say(std::cout, std::string("quarn-builder: served; ") +
                     (signo ? std::string("ended by ") + strsignal(signo) : std::string("ended by the stopServer command")));
  // The builder holds bare pointers to the sources, so it has to be destroyed before they are.
  builder.reset();
  sources.clear();
  // SIGINT, signal 2, gives 130 and SIGTERM, signal 15, gives 143; an end by stopServer gives 0.
  return signo ? 128 + signo : 0;
}

}  // namespace

int main(int argc, char** argv) {
  enum { kServe = 1000, kSource, kWindow, kTimeout, kFlush, kDrop, kCheck, kSources, kEvents, kAllow, kRecords };
  static const option longs[] = {{"serve", required_argument, nullptr, kServe},
                                 {"source", required_argument, nullptr, kSource},
                                 {"window", required_argument, nullptr, kWindow},
                                 {"timeout", required_argument, nullptr, kTimeout},
                                 {"flush", required_argument, nullptr, kFlush},
                                 {"drop-incomplete", no_argument, nullptr, kDrop},
                                 {"check", no_argument, nullptr, kCheck},
                                 {"sources", required_argument, nullptr, kSources},
                                 {"events", required_argument, nullptr, kEvents},
                                 {"allow-incomplete", no_argument, nullptr, kAllow},
                                 {"records", no_argument, nullptr, kRecords},
                                 {nullptr, 0, nullptr, 0}};
  EventBuilder::Options opt;
  opt.dir = "quarn-built";
  std::string serve_at;
  std::vector<SourceArg> sources;
  std::vector<uint32_t> expect;
  bool check_only = false, bounded = false, allow_incomplete = false, records = false;
  unsigned long long run = 0, events = 0, v = 0;
  for (int o; (o = ::getopt_long(argc, argv, "o:m:r:", longs, nullptr)) != -1;) {
    bool ok = true;
    switch (o) {
      case 'o': opt.dir = optarg; ok = *optarg != '\0'; break;
      case 'm': ok = parse_number(optarg, 4194304, v); opt.max_file_bytes = static_cast<unsigned long>(v) * 1024; break;
      case 'r': ok = parse_number(optarg, 4294967295ull, run) && run > 0; break;
      case kServe: serve_at = optarg; ok = *optarg != '\0'; break;
      case kSource: {
        const std::string a = optarg;
        const size_t eq = a.find('=');
        SourceArg s;
        ok = eq != std::string::npos && parse_number(a.substr(0, eq), 4294967295ull, v);
        if (ok) {
          s.id = static_cast<uint32_t>(v);
          s.endpoints = split(a.substr(eq + 1), ',');
          ok = !s.endpoints.empty();
          sources.push_back(s);
        }
        break;
      }
      case kWindow: ok = parse_number(optarg, 1u << 24, v) && v > 0; opt.window = v; break;
      case kTimeout: {
        char* end = nullptr;
        opt.timeout = std::strtod(optarg, &end);
        ok = *optarg && !*end && opt.timeout > 0 && opt.timeout < 1e6;
        break;
      }
      case kFlush: {
        char* end = nullptr;
        opt.flush_interval = std::strtod(optarg, &end);
        ok = *optarg && !*end && opt.flush_interval >= 0 && opt.flush_interval < 1e6;
        break;
      }
      case kDrop: opt.keep_incomplete = false; break;
      case kCheck: check_only = true; break;
      case kSources:
        for (const std::string& s : split(optarg, ',')) {
          ok = ok && parse_number(s, 4294967295ull, v);
          expect.push_back(static_cast<uint32_t>(v));
        }
        ok = ok && !expect.empty();
        break;
      case kEvents: ok = parse_number(optarg, 4294967296ull, events); bounded = true; break;
      case kAllow: allow_incomplete = true; break;
      case kRecords: records = true; break;
      default: ok = false;
    }
    if (!ok) return usage();
  }
  if (optind != argc) return usage();
  if (check_only) {
    if (run == 0 || expect.empty() || !serve_at.empty()) return usage();
    return check(opt.dir, static_cast<unsigned>(run), expect, events, bounded, allow_incomplete, records);
  }
  if (serve_at.empty() || sources.empty()) return usage();
  return serve(serve_at, sources, opt);
}
