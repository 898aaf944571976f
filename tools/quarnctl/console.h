// quarnctl's shared vocabulary: the exit statuses, the options, one
// program addressed and what a command's part on it produced, the statuses
// and parameters read from replies, and the rooms' entry points (commands,
// fan-out, watch, set-ups). Each Program belongs to one thread at a time.
#pragma once

#include <quarn/RunState.h>
#include <quarn/soap/quarnClient.h>
#include <quarn/soap/quarnWire.h>

#include <nlohmann/json.hpp>

#include "wire/wireConversions.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace quarnctl {

using nlohmann::json;
typedef std::vector<std::string> Args;

// Exit statuses; --help lists them. With several programs the status is the
// one of the first program, in --url order, that failed.
enum Exit {
  exitOk = 0,
  exitRefused = 1,      // the program refused: its fault text, or a reply code other than 1
  exitUsage = 2,        // bad command line or set-up file
  exitUnreachable = 3,  // connection refused, host unknown, connection lost
  exitTimeout = 4,      // no answer in time
  exitUnknownId = 5,    // no such module, run manager or parameter
  exitDenied = 6,       // wrong or missing credential
  exitProtocol = 7,     // not a Quarn service, or a broken reply
  exitLocal = 8,        // this side failed (an output file cannot be written, a set-up file read)
};

struct Options {
  std::vector<std::string> urls;
  std::string setup;  // the set-up file whose programs are addressed
  std::string user, password;
  std::string cacert;  // verifies https:// programs; empty: the system's store
  bool json = false;
  int timeout = quarnClient::ioTimeout;
  unsigned last = 20;  // runs --last
  uint32_t run = 0;    // comment --run (0: the current or last run)
};

// ---- addresses (program.cpp) ----

// "host:port" of a URL, which names the program in output lines.
std::string host_of(const std::string& url);
// The URL with http:// where it names no scheme.
std::string normal_url(const std::string& url);
// Bytes outside printable ASCII as \xNN, so a message shows them.
std::string printable(const std::string& s);
// Why the console cannot use a URL; empty when it can.
std::string bad_url(const std::string& url);

// One acquisition program: its connection and what the last call left.
class Program : public quarnClient {
 public:
  Program(const std::string& url, const Options& o) : url(url), host(host_of(url)), _timeout(o.timeout) {
    // The CA first, so an https connection builds its TLS context once.
    if (!o.cacert.empty()) set_ca_file(o.cacert);
    connect(url.c_str());
    // HTTP basic authentication; the client gives it again on every call.
    if (!o.user.empty()) set_credentials(o.user, o.password);
    quarnSOAPProxy* p = proxy();
    p->connect_timeout = p->send_timeout = p->recv_timeout = o.timeout;
    p->transfer_timeout = std::max(o.timeout, quarnClient::transferTimeout);
  }

  quarnSOAPProxy* soap() const { return proxy(); }
  // After a direct proxy call: its cause in last_error(), as the facade's.
  using quarnClient::note_call;

  // Called before every call: notes when it began (a failed call that took
  // the whole time allowed is a time-out).
  void begin_call() { _began = std::chrono::steady_clock::now(); }
  bool took_whole_time() const {
    return std::chrono::steady_clock::now() - _began >= std::chrono::milliseconds(_timeout * 900);
  }

  // Keeps the connection open between calls where the program allows it,
  // so a command fired after a check needs no new connection.
  void keep_alive() { soap_set_mode(soap(), SOAP_IO_KEEPALIVE); }

  void monitor_data(std::istream& in) override {
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  const std::string url, host;
  std::string data;        // monitoring bytes of the last getMonitorData
  std::string name, kind;  // given by a set-up file; empty otherwise

  // What its output lines start with, and how messages name it.
  const std::string& label() const { return name.empty() ? host : name; }
  std::string who() const { return name.empty() ? host : kind + " " + name + " (" + url + ")"; }

 private:
  int _timeout;
  std::chrono::steady_clock::time_point _began;
};

using quarn_wire::Release;

// What one program's part of a command produced.
struct Result {
  int exit = exitOk;
  std::string error;               // for standard error, without the host
  std::vector<std::string> lines;  // for standard output
  std::string raw;                 // bytes for standard output as they are
  json doc = json::object();       // the --json form of the lines
  bool failed() const { return exit != exitOk; }
  void fail(int code, const std::string& why) {
    exit = code;
    error = why;
  }
};

// ---- failures (program.cpp) ----

// Sorts the failure of the last call into an exit status and a cause.
void classify(Program& p, const std::string& why, Result& r);
// After a facade call: false with r filled when it failed.
bool facade_ok(Program& p, Result& r);
// After a direct proxy call, before its reply is released.
bool proxy_ok(Program& p, Result& r);
// A refused request about an identifier the program does not know is
// reported as such (exitUnknownId); the same for a run manager, a parameter.
void check_known(Program& p, const std::string& id, Result& r);
void check_run_manager(Program& p, const std::string& id, Result& r);
void check_known_parameter(Program& p, const std::string& id, const std::string& name, Result& r);
// The one wording of a run manager that the program does not have.
std::string unknown_run_manager(Program& p, const std::string& id);

// ---- readings (readings.cpp) ----

// A status copied out of its reply.
struct Status {
  std::string id, name, state, line;
  bool busy = false;  // in a run, or on the way in or out of one
  unsigned events = 0;
  int written = 0, expected = 0;
  double rate = 0, eff = 0, bytes = 0, time = 0;
};

// A status copied out of its reply; its state named by the wire conversions.
Status copy_status(const ns1__Status& st);
json status_json(const Status& s);
// Statuses of the identifiers given, or of every object when none is.
// Blocks for one call per identifier (one in all when none is given).
bool fetch_statuses(Program& p, const std::vector<std::string>& ids, std::vector<Status>& out, Result& r);
// The parameter's current wire form, in the proxy's context; null with r
// filled when it fails. Blocks for the call.
ns1__Parameter* fetch_parameter(Program& p, const std::string& id, const std::string& name, Result& r);
// A wire parameter's text form, and its --json form.
std::string parameter_text(ns1__Parameter* P);
json parameter_json(ns1__Parameter* P);

// ---- fan-out (fanout.cpp) ----

// Prints one program's part: its lines (prefixed by its label), or its JSON
// line; its error to standard error.
void print_one(const Options& o, const Program& p, const Result& r, const char* command, bool prefix);
// Prints every program's part in the order the programs were named.
void print(const Options& o, const std::vector<std::unique_ptr<Program>>& programs, std::vector<Result>& results,
           const char* command);
// The exit status of the first program that failed; exitOk when none did.
int first_failure(const std::vector<Result>& results);
// Runs f on every program at once, one thread each; blocks until all end.
void on_all(std::vector<std::unique_ptr<Program>>& programs, std::vector<Result>& results,
            const std::function<void(Program&, Result&)>& f);
// Runs f(i) for every program i of a group, each in its own thread; blocks
// until all end.
void on_group(const std::vector<size_t>& group, const std::function<void(size_t)>& f);

// Holds each thread of a group until all have come; then all go at once.
class Barrier {
 public:
  explicit Barrier(size_t n);
  ~Barrier();
  Barrier(const Barrier&) = delete;
  Barrier& operator=(const Barrier&) = delete;
  // Blocks until the n-th thread has come.
  void wait();

 private:
  struct State;
  std::unique_ptr<State> _s;
};

// ---- commands (commands.cpp) ----

typedef std::function<void(Program&, const Args&, const Options&, Result&)> Handler;

struct Command {
  const char* name;
  const char* args;
  size_t min, max;  // number of arguments
  const char* summary;
  const char* help;
  Handler run;
};

constexpr size_t many = std::numeric_limits<size_t>::max();

// The commands, in the order --help lists them.
std::vector<Command> commands();
// A run-control command's outcome: the service's reply code 1 means carried
// out; direct: the call went through the proxy; runManager: id names one.
void finish_command(Program& p, const std::string& id, int code, const std::string& done, Result& r,
                    bool direct = false, bool runManager = false);
// Starts run manager a[0] on every program as close together as it can.
int do_start(std::vector<std::unique_ptr<Program>>& programs, const Args& a, const Options& o);

// ---- the JSON API (http.cpp) ----

// One exchange with the program's JSON API at path (with its query): a GET,
// or with body a POST of it as JSON; over the program's URL, TLS, CA,
// credential and time-outs. True with the reply's JSON in out; false with r
// filled: a refusal's text with its exit status (401/403 denied, 404
// unknown, others refused), or the failure of the exchange. Blocks for it.
bool api_call(Program& p, const char* method, const std::string& path, const json* body, json& out, Result& r);

// ---- the run catalogue (runs.cpp) ----

// runs, run and comment, in the order --help lists them.
std::vector<Command> run_commands();

// ---- watch (watch.cpp) ----

// Redraws a table of the objects every interval until SIGINT or SIGTERM
// (blocked by the caller before any thread starts), until every program has
// gone away, or (untilIdle) until no watched object is in a run.
int do_watch(std::vector<std::unique_ptr<Program>>& programs, const Args& ids, const Options& o, double interval,
             bool untilIdle);

// ---- set-ups (setup.cpp) ----

extern const char* const setupHelp;

// One line of a set-up file.
struct Member {
  std::string kind, name, url;
  Args rms;  // rm=: what start and stop act on; empty for every run manager
  bool builder() const { return kind == "builder"; }
};

// Reads a set-up file; on a fault says so (FILE:LINE: for a malformed line)
// and returns its exit status.
int read_setup(const std::string& file, std::vector<Member>& out);
// Starts (start true) or stops a set-up's programs in their order.
int run_setup(std::vector<std::unique_ptr<Program>>& programs, const std::vector<Member>& members, const Args& ids,
              const Options& o, bool start);

}  // namespace quarnctl
