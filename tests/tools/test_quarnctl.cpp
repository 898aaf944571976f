// The operator console as a separate process: the built quarnctl run with
// arguments against a small acquisition program's service (in this process,
// on a loopback port the system picks), judged by its standard output,
// standard error and exit status.
#include <quarn/soap/quarnClient.h>
#include <quarn/soap/quarnWire.h>

#include "SkeletonRunner.h"
#include "TestSupport.h"
#include "soapquarnSOAPService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Runs the built quarnctl as a child process against scripted acquisition programs whose state is
// held in Program objects of the test process. A runner's thread answers the console's SOAP calls
// through ProgramService, which reads and changes the Program under its mutex, while the test
// thread looks at the same data through the same lock. Console spawns the process, drains its two
// output streams through pipes and turns its end into an Outcome, which the tests compare with
// expected text and status. A service must be up before the console is run, since its port is
// known only then. Rig puts three programs on one Journal, which shows the order of starts and
// stops across them.
extern char** environ;

using nlohmann::json;

namespace {

// ---- a small acquisition program, as its service shows it ------------------------

struct Object {
  // The name shown in a status; calls go by the key in Program::objects instead, so the object
  // named "crate" is reached as "1".
  std::string name;
  // Decides which of the two identifier lists holds the object, and whether the commands meant for
  // run managers accept it.
  bool runManager = false;
  ns1__StatusType state = ns1__StatusType__NotReady;
  std::vector<std::string> modules;
  int maxEvents = 0;
  // Grows by 1500 each time move brings the object to Running, so also on a continue after a
  // pause. All figures of a status are worked out from it.
  unsigned events = 0;
};

// The start and stop calls that several programs heard, in the order they
// were served.
struct Journal {
  // Several service threads append here, each while it holds the mutex of its own Program. The
  // order is therefore Program::m first and this one second; nothing in here takes a Program's
  // lock.
  std::mutex m;
  std::vector<std::string> calls;
  void note(const std::string& call) {
    std::lock_guard<std::mutex> g(m);
    calls.push_back(call);
  }
  // Hands out a copy made under the lock, so a test can compare it at leisure while services go on
  // noting calls.
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> g(m);
    return calls;
  }
};

// Parameter values by wire class: 'i' int, 'd' double, 'b' boolean.
struct Value {
  char kind;
  // When false, setParameter insists on exactly one value; when true it takes any number of them.
  bool vector;
  // One store for all three kinds: a 32-bit int fits a double exactly, and a boolean is kept as 0
  // or 1.
  std::vector<double> v;
};

// The whole state of one scripted program, shared by the service's thread and the test. The mutex
// is not recursive, so a function passed to locked must not call state, set_state or locked on the
// same program.
struct Program {
  std::mutex m;
  std::map<std::string, Object> objects;
  // The map sorts by key, so the order in which objects were added is kept apart; lists and full
  // statuses follow this one.
  std::vector<std::string> order;  // registry order
  // Keyed by object identifier, then by parameter name. The inner map sorts the names, which is
  // why params prints enabled, gain, window although gain was entered first.
  std::map<std::string, std::map<std::string, Value>> params;
  std::string monitor;
  // check looks at user alone to decide whether a credential is wanted; a password without a user
  // asks for nothing.
  std::string user, password;  // required when set
  // Set by stopServer and polled by the runner, which then leaves its serving loop.
  bool stopped = false;
  // The state a successful start leads to. With Starting instead of Running, the start call is
  // accepted but the run never comes up, so the console has to give up waiting.
  ns1__StatusType afterStart = ns1__StatusType__Running;
  // Makes StopRunManager fail before it changes the state or notes the call, so the journal holds
  // only stops that took effect.
  bool refuseStop = false;
  Journal* journal = nullptr;  // hears "TAG start ID" and "TAG stop ID"
  std::string tag;

  Program() {
    add("1", {"crate", true, ns1__StatusType__NotReady, {"16", "adc"}});
    add("16", {"tdc", false, ns1__StatusType__NotReady, {}});
    add("adc", {"adc", false, ns1__StatusType__NotReady, {}});
    params["adc"]["gain"] = {'i', false, {7}};
    params["adc"]["window"] = {'d', true, {1.5, 2.5}};
    params["adc"]["enabled"] = {'b', false, {0}};
    // The length is given because the text begins with a zero byte, at which a plain C string
    // would end. The ten bytes 0, 1, m, o, n, 0, 0xff, newline, 0, z would show output cut at a
    // zero or changed by text handling.
    monitor = std::string("\0\1mon\0\xff\n\0z", 10);
  }
  // Takes no lock, so it belongs to the time before a service runs. Adding an identifier twice
  // would replace the object but list it twice in order.
  void add(const std::string& id, const Object& o) {
    objects[id] = o;
    order.push_back(id);
  }
  // An identifier that is not there would be created by operator[] as a NotReady object, which
  // calls by that name would then find, though no list shows it.
  ns1__StatusType state(const std::string& id) {
    std::lock_guard<std::mutex> g(m);
    return objects[id].state;
  }
  // Runs f on the program under its lock: the service thread reads it too.
  template <class F>
  auto locked(F f) {
    // The result is returned by value and built before the lock is released, so callers get a copy
    // and not a reference into the program.
    std::lock_guard<std::mutex> g(m);
    return f(*this);
  }
  void set_state(const std::string& id, ns1__StatusType s) {
    std::lock_guard<std::mutex> g(m);
    objects[id].state = s;
  }
};

class ProgramService : public quarnSOAPService {
 public:
  explicit ProgramService(Program& p) : _p(p) {}
  quarnSOAPService* copy() override { return nullptr; }

  int getModuleList(int, ns1__getModuleListResponse& r) override { return ids(false, r.idlist); }
  int getRunManagerList(int, ns1__getRunManagerListResponse& r) override { return ids(true, r.idlist); }
  int getParameterNames(const std::string& id, ns1__getParameterNamesResponse& r) override {
    return with(id, [&](Object&) {
      // Replies are allocated on the service's own soap context, which frees them when it is
      // cleaned up after the call; no handler deletes anything.
      r.idlist = soap_new_ns1__DAQidList(this);
      for (const auto& kv : _p.params[id]) r.idlist->item.push_back(kv.first);
      return SOAP_OK;
    });
  }
  int getRunManagerModules(const std::string& id, ns1__getRunManagerModulesResponse& r) override {
    return with(id, [&](Object& o) {
      if (!o.runManager) return soap_senderfault("not a run manager", nullptr);
      r.idlist = soap_new_ns1__DAQidList(this);
      r.idlist->item = o.modules;
      return SOAP_OK;
    });
  }
  int getStatus(const std::string& id, ns1__getStatusResponse& r) override {
    return with(id, [&](Object& o) {
      r.status = status(id, o);
      return SOAP_OK;
    });
  }
  int getParameter(ns1__ParameterID* pid, ns1__getParameterResponse& r) override {
    std::string id = pid ? pid->daqid : "";
    return with(id, [&](Object&) {
      auto it = _p.params[id].find(pid->name);
      if (it == _p.params[id].end()) return soap_senderfault("no such parameter", nullptr);
      r.param = parameter(id, it->first, it->second);
      return SOAP_OK;
    });
  }
  int setParameter(ns1__Parameter* P, int& r) override {
    std::string id = P ? P->daqid : "";
    return with(id, [&](Object&) {
      if (!P->value || !P->value->values) return soap_senderfault("no value", nullptr);
      auto it = _p.params[id].find(P->value->name);
      if (it == _p.params[id].end()) return soap_senderfault("no such parameter", nullptr);
      Value& v = it->second;
      const std::vector<xsd__anyType*>& items = P->value->values->item;
      // A scalar with two values is refused here, as in "set adc gain 1 2", which the session
      // expects to fail with this very wording.
      if (!v.vector && items.size() != 1) return soap_senderfault("takes exactly one value", nullptr);
      // The new values are gathered apart and stored only once all of them have passed, so a wrong
      // type in the middle leaves the old value whole.
      std::vector<double> got;
      for (xsd__anyType* x : items) {
        // The type on the wire must be the parameter's own: an xsd__int sent to a 'd' parameter is
        // refused, not converted. The console thus has to learn the type first; "set adc window
        // 0.5 1 -2" works only if the 1 travels as a double.
        if (v.kind == 'i' && dynamic_cast<xsd__int*>(x))
          got.push_back(static_cast<xsd__int*>(x)->__item);
        else if (v.kind == 'd' && dynamic_cast<xsd__double*>(x))
          got.push_back(static_cast<xsd__double*>(x)->__item);
        else if (v.kind == 'b' && dynamic_cast<xsd__boolean*>(x))
          got.push_back(static_cast<xsd__boolean*>(x)->__item);
        else
          return soap_senderfault("value of the wrong type", nullptr);
      }
      v.v = got;
      r = 1;
      return SOAP_OK;
    });
  }
  // Accepted in every state and changes nothing, but a module is still refused as no run manager.
  int activateRunManager(const std::string& id, int& r) override {
    return command(id, r, true, [](Object&) { return true; });
  }
  int StartRunManager(const std::string& id, int& r) override {
    // The && lets only a start that took place reach the journal: move returns false unless the
    // run manager was Ready, and note is then skipped.
    return command(id, r, true,
                   [&](Object& o) { return move(o, ns1__StatusType__Ready, _p.afterStart) && note("start " + id); });
  }
  int StopRunManager(const std::string& id, int& r) override {
    // Unlike a start, a stop is accepted from any state and always ends in Ready, so a second stop
    // would be noted too; a journal without it shows that the console held it back.
    return command(id, r, true, [&](Object& o) {
      if (_p.refuseStop) return false;
      o.state = ns1__StatusType__Ready;
      return note("stop " + id);
    });
  }
  int GetReady(const std::string& id, int& r) override {
    return command(id, r, false, [](Object& o) { return move(o, ns1__StatusType__NotReady, ns1__StatusType__Ready); });
  }
  int Pause(const std::string& id, int& r) override {
    return command(id, r, false, [](Object& o) { return move(o, ns1__StatusType__Running, ns1__StatusType__Paused); });
  }
  int Continue(const std::string& id, int& r) override {
    return command(id, r, false, [](Object& o) { return move(o, ns1__StatusType__Paused, ns1__StatusType__Running); });
  }
  int Reset(const std::string& id, int& r) override {
    // Works on modules as well and from any state. The event count stays, so a status after a
    // reset still shows the old events.
    return command(id, r, false, [](Object& o) {
      o.state = ns1__StatusType__NotReady;
      return true;
    });
  }
  int setMaxEvents(ns1__MaxEvents* m, int& r) override {
    return command(m ? m->daqid : "", r, true, [&](Object& o) {
      o.maxEvents = m->nevts;
      return true;
    });
  }
  // The data belong to the program and not to one object: any known identifier gets the same
  // bytes.
  int getMonitorData(const std::string& id, xsd__base64Binary& r) override {
    return with(id, [&](Object&) {
      r.__size = static_cast<int>(_p.monitor.size());
      // The extra byte keeps the request above zero once resetMonitorData has emptied the data;
      // __size counts the real bytes only.
      r.__ptr = static_cast<unsigned char*>(soap_malloc(this, _p.monitor.size() + 1));
      std::copy(_p.monitor.begin(), _p.monitor.end(), r.__ptr);
      return SOAP_OK;
    });
  }
  int resetMonitorData(const std::string& id, int& r) override {
    return command(id, r, false, [&](Object&) {
      _p.monitor.clear();
      return true;
    });
  }
  // Takes the lock and checks the credential itself, as it has no identifier to hand to with. It
  // only raises the flag, so this call is still answered before the service ends.
  int stopServer(int, int& r) override {
    std::lock_guard<std::mutex> g(_p.m);
    if (int e = check()) return e;
    _p.stopped = true;
    r = 1;
    return SOAP_OK;
  }
  int sendUpdate(int, ns1__sendUpdateResponse& r) override {
    std::lock_guard<std::mutex> g(_p.m);
    if (int e = check()) return e;
    r.update = soap_new_ns1__Update(this);
    r.update->states = soap_new_ns1__StatusList(this);
    // States come in registry order, while the parameters below follow the maps: by object
    // identifier, then by name.
    for (const std::string& id : _p.order) r.update->states->item.push_back(status(id, _p.objects[id]));
    r.update->params = soap_new_ns1__ParameterList(this);
    for (auto& obj : _p.params)
      for (auto& kv : obj.second) r.update->params->item.push_back(parameter(obj.first, kv.first, kv.second));
    return SOAP_OK;
  }

 private:
  // Always returns true so that it can end a handler's condition. It is called with the program's
  // lock held and takes the journal's on top.
  bool note(const std::string& call) {
    if (_p.journal) _p.journal->note(_p.tag + " " + call);
    return true;
  }
  // HTTP 401 for a missing or wrong credential, as a service answers.
  int check() {
    // Without a user every call passes. Otherwise userid and passwd, which gSOAP leaves null when
    // the request brings no credential, are tested for null before they are compared.
    if (_p.user.empty()) return SOAP_OK;
    if (!userid || !passwd || _p.user != userid || _p.password != passwd) return 401;
    return SOAP_OK;
  }
  // Faults name the identifier in words of their own: the console must
  // tell an unknown one by itself.
  template <class F>
  int with(const std::string& id, F f) {
    // The lock is held while f runs, so handlers use _p directly. The credential comes before the
    // lookup: a caller without one gets 401 even for an identifier that does not exist.
    std::lock_guard<std::mutex> g(_p.m);
    if (int e = check()) return e;
    auto it = _p.objects.find(id);
    if (it == _p.objects.end()) return soap_senderfault("no object of that name here", nullptr);
    return f(it->second);
  }
  template <class F>
  int command(const std::string& id, int& r, bool runManagerOnly, F f) {
    // Faults come in a fixed order: credential, unknown object, not a run manager, wrong state.
    // Whatever makes f return false is told as "wrong state", so a stop refused through refuseStop
    // reads the same as a start from NotReady.
    return with(id, [&](Object& o) {
      if (runManagerOnly && !o.runManager) return soap_senderfault("not a run manager", nullptr);
      if (!f(o)) return soap_senderfault("wrong state", nullptr);
      r = 1;
      return SOAP_OK;
    });
  }
  // Changes the state only from the one expected, so "pause" sent twice succeeds and then fails.
  // Entering Running adds events: start, pause and continue leave 3000, while a start that ends in
  // Starting adds none.
  static bool move(Object& o, ns1__StatusType from, ns1__StatusType to) {
    if (o.state != from) return false;
    o.state = to;
    if (to == ns1__StatusType__Running) o.events += 1500;
    return true;
  }
  int ids(bool runManagers, ns1__DAQidList*& out) {
    std::lock_guard<std::mutex> g(_p.m);
    if (int e = check()) return e;
    out = soap_new_ns1__DAQidList(this);
    for (const std::string& id : _p.order)
      if (_p.objects[id].runManager == runManagers) out->item.push_back(id);
    return SOAP_OK;
  }
  ns1__Status* status(const std::string& id, const Object& o) {
    ns1__Status* st = soap_new_ns1__Status(this);
    st->daqid = id;
    st->name = o.name;
    st->state = o.state;
    st->nexpected = o.maxEvents;
    st->ntrigger = o.events;
    st->nwritten = static_cast<int>(o.events);
    // Every figure is zero until there are events, then rests on a fixed time of 10 s: 1500 events
    // give a rate of 150 and a throughput of 1500 * 2048 = 3072000 bytes.
    st->time = o.events ? 10 : 0;
    st->rate = o.events ? o.events / 10.0 : 0;
    st->eff = o.events ? 100 : 0;
    st->throughput = o.events * 2048.0;
    return st;
  }
  ns1__Parameter* parameter(const std::string& id, const std::string& name, const Value& v) {
    ns1__Parameter* p = soap_new_ns1__Parameter(this);
    p->daqid = id;
    p->value = soap_new_ns1__ParameterValue(this);
    p->value->name = name;
    // The label goes by kind alone; window, the one 'd' parameter here, is a vector.
    p->value->type = v.kind == 'i' ? "int" : v.kind == 'd' ? "vector<double>" : "bool";
    p->value->values = soap_new_ns1__valueType(this);
    for (double x : v.v) {
      // Each value goes out in the same wire class that setParameter demands back for this kind,
      // so what a get returns can be sent in a set.
      if (v.kind == 'i') {
        xsd__int* w = soap_new_xsd__int(this);
        w->__item = static_cast<int>(x);
        p->value->values->item.push_back(w);
      } else if (v.kind == 'd') {
        xsd__double* w = soap_new_xsd__double(this);
        w->__item = x;
        p->value->values->item.push_back(w);
      } else {
        xsd__boolean* w = soap_new_xsd__boolean(this);
        w->__item = x != 0;
        p->value->values->item.push_back(w);
      }
    }
    return p;
  }

  // Not owned: the Program must outlive the service, so it is declared before its runner wherever
  // both are members or locals.
  Program& _p;
};

// Serves the program on a free loopback port until stopped or until it is
// told stopServer; url() is the address as an operator types it.
class ServiceRunner : public quarn_test::SkeletonRunner {
 public:
  explicit ServiceRunner(Program& p)
      : SkeletonRunner(new ProgramService(p), [&p] {
          std::lock_guard<std::mutex> g(p.m);
          return p.stopped;
        }) {}
  const std::string& url() const { return address(); }
};

// ---- the console as a process ------------------------------------------------------

struct Outcome {
  // Stays -1 until finish has collected the process; then the exit status, or 128 plus the signal
  // that ended it.
  int status = -1;
  std::string out, err;
};

// quarnctl with the arguments and extra environment given; QUARN_* of the
// test's own environment never leak in. Everything it writes is collected.
class Console {
 public:
  Console(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{QUARNCTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    // Dropping QUARN_* keeps a URL or password of the tester's shell from changing a result. The
    // test's own entries are added after the filter, so a QUARN_URL given in env does arrive.
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "QUARN_", 6) != 0) envs.push_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> av, ev;
    // The pointers are taken only after both vectors are complete: a later push_back could move
    // the strings and leave these pointing at freed memory. argv and envs must also live until
    // posix_spawn has returned.
    for (std::string& s : argv) av.push_back(&s[0]);
    for (std::string& s : envs) ev.push_back(&s[0]);
    av.push_back(nullptr);
    ev.push_back(nullptr);
    int out[2], err[2];
    // Both ends close on exec, so the child keeps only the copies made on 1 and 2 by dup2, which
    // do not inherit the flag.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input is at its end at once, so the console can never wait for, or swallow, input
    // of the terminal the tests run in.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The service's sockets stay with the service: a child holding its
    // listening socket would keep a stopped service's port answering.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (posix_spawn(&_pid, av[0], &fa, nullptr, av.data(), ev.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    // Only the read ends stay here. Had the parent kept its write ends open, read_some would never
    // see the end of a stream and finish would run into its bound.
    _fd[0] = out[0];
    _fd[1] = err[0];
  }
  // Covers a Console that was never finished, as when an ASSERT leaves the test early: the process
  // is killed and then waited for, so neither it nor a zombie remains.
  ~Console() {
    if (_pid > 0) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
    for (int fd : _fd)
      if (fd >= 0) ::close(fd);
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Reads until the output holds text; false after the bound.
  bool wait_for(const std::string& text, double seconds = 60) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        std::chrono::duration<double>(seconds));
    // The whole standard output is searched each time, so text that came earlier, or was split
    // over two reads, is found. Standard error is collected by the same reads but not searched. If
    // both streams end first, read_some gives false and so does this.
    while (o.out.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until || !read_some(until)) return false;
    }
    return true;
  }
  // Only for use before finish: afterwards _pid is -1, and kill with -1 reaches every process the
  // user may signal.
  void signal(int sig) { ::kill(_pid, sig); }
  // Collects everything until the process ends; fails the test (and kills
  // it) when it does not end within the bound.
  Outcome finish(double seconds = 60) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        std::chrono::duration<double>(seconds));
    while (read_some(until)) {
    }
    // A stream still open here means that reading stopped for the bound or a failed poll and not
    // for the end of the output. The kill is needed then, or the waitpid below could block for
    // ever.
    if (_fd[0] >= 0 || _fd[1] >= 0) {
      ADD_FAILURE() << "quarnctl did not end within " << seconds << " s; output so far:\n" << o.out << o.err;
      ::kill(_pid, SIGKILL);
    }
    int st = 0;
    ::waitpid(_pid, &st, 0);
    // The process is collected and its number may be given to another one; -1 keeps the destructor
    // from killing or awaiting it.
    _pid = -1;
    // A process ended by SIGINT would show 128 + 2 = 130, so the watch test's 0 proves that the
    // console handled the signal itself.
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return o;
  }

  // Open to the tests, which look at the output so far while the process still runs.
  Outcome o;

 private:
  // Reads what is there; false once both streams ended or the bound passed.
  bool read_some(std::chrono::steady_clock::time_point until) {
    pollfd p[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i)
      if (_fd[i] >= 0) {
        p[n] = {_fd[i], POLLIN, 0};
        // Closed streams leave no gap in p, so each slot remembers its stream: once standard
        // output has ended, p[0] belongs to _fd[1].
        which[n++] = i;
      }
    if (n == 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (::poll(p, n, static_cast<int>(left.count())) <= 0) return false;
    for (nfds_t k = 0; k < n; ++k) {
      // A hang-up counts as readable, since bytes may still be in the pipe after the writer has
      // gone. They are read first; only a read of 0 or an error closes the stream.
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = ::read(p[k].fd, buf, sizeof buf);
      int i = which[k];
      if (got <= 0) {
        ::close(_fd[i]);
        _fd[i] = -1;
      } else {
        (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(got));
      }
    }
    // True also when this call closed the last stream; the next call then finds n == 0 and gives
    // false.
    return true;
  }

  pid_t _pid = -1;
  int _fd[2] = {-1, -1};
};

Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  return Console(args, env).finish();
}

// A newline at the end of the text adds no empty last line, so size() is the number of lines
// printed and back() is the last real one.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest() : runner(program) {}
  // Puts the URL before the command; the credentials test also gives options after one, as both
  // places are allowed.
  std::vector<std::string> at(std::vector<std::string> args) {
    args.insert(args.begin(), {"--url", runner.url()});
    return args;
  }
  // Declared before runner, so it is built first and destroyed last: the service thread uses it
  // until the runner has gone.
  Program program;
  ServiceRunner runner;
};

// ---- commands, in the order an operator gives them ---------------------------------

struct Case {
  std::vector<std::string> args;
  int status;
  const char* out;  // the whole standard output, or null when only err matters
  const char* err;  // a part of standard error ("" when it must be empty)
};

// The rows run in this order against one program and build on each other: gain is set through
// "0x0c" and read back as 12, start is refused until ready has moved the run manager out of
// NotReady, and the final list meets a closed port only because stop-server came before it.
const Case session[] = {
    {{"list"}, 0, "runmanager 1\nmodule 16\nmodule adc\n", ""},
    {{"modules", "1"}, 0, "16\nadc\n", ""},
    {{"params", "adc"}, 0, "enabled\ngain\nwindow\n", ""},
    {{"get", "adc", "gain"}, 0, "7\n", ""},
    {{"get", "adc", "window"}, 0, "< 1.5 2.5 >\n", ""},
    {{"set", "adc", "gain", "0x0c"}, 0, "adc gain = 12\n", ""},
    {{"get", "adc", "gain"}, 0, "12\n", ""},
    {{"set", "adc", "window", "0.5", "1", "-2"}, 0, "adc window = < 0.5 1 -2 >\n", ""},
    {{"set", "adc", "enabled", "yes"}, 0, "adc enabled = 1\n", ""},
    {{"set", "adc", "gain", "1", "2"}, 1, "", "takes exactly one value"},
    {{"set", "adc", "gain", "many"}, 2, "", "\"many\" is not a value of type int"},
    {{"set", "adc", "gain", "3000000000"}, 2, "", "not a value of type int"},
    {{"get", "adc", "nosuch"}, 5, "", "adc has no parameter nosuch"},
    {{"get", "nosuch", "gain"}, 5, "", "unknown identifier nosuch"},
    {{"max-events", "1", "1000"}, 0, "1: max events 1000\n", ""},
    {{"max-events", "1", "lots"}, 2, "", "N must be a number"},
    {{"start", "1"}, 1, "", "wrong state"},
    {{"ready", "1"}, 0, "1: ready\n", ""},
    {{"start", "0x1"}, 0, "1: started\n", ""},
    {{"status", "1"}, 0, nullptr, ""},
    {{"pause", "1"}, 0, "1: paused\n", ""},
    {{"pause", "1"}, 1, "", "wrong state"},
    {{"continue", "1"}, 0, "1: continued\n", ""},
    {{"stop", "1"}, 0, "1: stopped\n", ""},
    {{"pause", "nosuch"}, 5, "", "unknown identifier nosuch (no object of that name here)"},
    {{"start", "nosuch"}, 5, "", "unknown run manager nosuch"},
    {{"activate", "1"}, 0, "1: activated\n", ""},
    // A module where a run manager belongs: one status, one wording, whether
    // the console finds out itself or the program refuses.
    {{"start", "adc"}, 5, "", "unknown run manager adc (adc is a module)"},
    {{"stop", "adc"}, 5, "", "unknown run manager adc (adc is a module)"},
    {{"activate", "adc"}, 5, "", "unknown run manager adc (adc is a module)"},
    {{"modules", "adc"}, 5, "", "unknown run manager adc (adc is a module)"},
    {{"reset", "16"}, 0, "16: reset\n", ""},
    {{"reset-monitor", "adc"}, 0, "adc: monitor data reset\n", ""},
    {{"modules"}, 2, "", "usage: quarnctl [OPTION]... modules RM"},
    {{"frobnicate"}, 2, "", "unknown command \"frobnicate\""},
    {{"--bogus", "list"}, 2, "", "unknown option"},
    {{"list", "--bogus"}, 2, "", "unknown option"},
    {{"modules", "1", "--timeout", "5", "--json=x"}, 2, "", "--json takes no value"},
    {{"modules", "1", "--timeout"}, 2, "", "--timeout needs a value"},
    {{"stop-server"}, 0, "service stopped\n", ""},
    {{"list"}, 3, "", "connection refused"},
};

TEST_F(ConsoleTest, ASessionGivesTheExpectedOutputAndStatus) {
  for (const Case& c : session) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    Outcome r = run(at(c.args));
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.out) {
      EXPECT_EQ(r.out, c.out);
    }
    // An empty err demands a silent standard error, so a row with status 0 also fails on a stray
    // warning.
    if (*c.err) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
  // Looks behind the printed words at the program itself: 1000 has arrived, and the refused "lots"
  // that followed has not changed it.
  EXPECT_EQ(program.locked([](Program& p) { return p.objects["1"].maxEvents; }), 1000);
  EXPECT_EQ(program.state("16"), ns1__StatusType__NotReady);
  EXPECT_EQ(program.locked([](Program& p) { return p.monitor; }), "");
}

TEST_F(ConsoleTest, StatusPrintsOneLinePerObjectAndEverythingWithoutAnId) {
  program.set_state("adc", ns1__StatusType__Running);
  program.locked([](Program& p) { return p.objects["adc"].events = 1500; });
  Outcome one = run(at({"status", "adc"}));
  EXPECT_EQ(one.status, 0) << one.err;
  // 1500 events in 10 s give 150.0 Hz; 1500 * 2048 bytes are 3000 kb of 1024 bytes, which over 10
  // s make 300.0 kb/s.
  EXPECT_EQ(one.out, "adc Running Evts    1500 time   10.0 rate    150.0 Hz eff 100.0 -   300.0 kb/s\n");

  Outcome all = run(at({"status"}));
  ASSERT_EQ(lines(all.out).size(), 3u) << all.out;
  // rfind with position 0 finds a match only at the very start, so this tests for a prefix. The
  // blanks matter: "1" is padded to the width of "adc", and "Running" below to that of "NotReady".
  EXPECT_EQ(lines(all.out)[0].rfind("1   NotReady Evts", 0), 0u) << all.out;
  EXPECT_EQ(lines(all.out)[2].rfind("adc Running  Evts    1500", 0), 0u) << all.out;

  Outcome update = run(at({"update"}));
  EXPECT_EQ(update.status, 0);
  EXPECT_NE(update.out.find("status 16 NotReady Evts"), std::string::npos) << update.out;
  EXPECT_NE(update.out.find("parameter adc window = < 1.5 2.5 >\n"), std::string::npos) << update.out;
}

TEST_F(ConsoleTest, MonitorDataArriveIntactOnStandardOutputOrInAFile) {
  const std::string bytes = program.locked([](Program& p) { return p.monitor; });
  Outcome r = run(at({"monitor", "adc"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, bytes);

  // The process number in the name keeps test processes that run side by side from writing to the
  // same file.
  std::filesystem::path file = std::filesystem::temp_directory_path() / ("quarnctl-mon-" + std::to_string(getpid()));
  r = run(at({"monitor", "adc", "-o", file.string()}));
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  std::filesystem::remove(file);

  r = run(at({"monitor", "adc", "-o", "/nonexistent/dir/file"}));
  // 8 stands for a local file that cannot be read or written; the set-up test expects the same for
  // a missing set-up file.
  EXPECT_EQ(r.status, 8);
  EXPECT_NE(r.err.find("cannot write /nonexistent/dir/file"), std::string::npos) << r.err;
}

TEST_F(ConsoleTest, JsonOutputParsesBack) {
  json list = json::parse(run(at({"--json", "list"})).out);
  EXPECT_EQ(list["ok"], true);
  EXPECT_EQ(list["host"], runner.url());
  EXPECT_EQ(list["runmanagers"], json({"1"}));
  EXPECT_EQ(list["modules"], json({"16", "adc"}));

  json window = json::parse(run(at({"--json", "get", "adc", "window"})).out);
  EXPECT_EQ(window["type"], "double");
  EXPECT_EQ(window["value"], json({1.5, 2.5}));
  json gain = json::parse(run(at({"-j", "get", "adc", "gain"})).out);
  // A scalar comes as a bare number, while the vector above comes as an array.
  EXPECT_EQ(gain["value"], 7);

  program.locked([](Program& p) { return p.objects["1"].events = 1500; });
  json status = json::parse(run(at({"--json", "status"})).out);
  ASSERT_EQ(status["objects"].size(), 3u);
  EXPECT_EQ(status["objects"][0]["id"], "1");
  EXPECT_EQ(status["objects"][0]["state"], "NotReady");
  EXPECT_EQ(status["objects"][0]["events"], 1500);
  EXPECT_EQ(status["objects"][0]["name"], "crate");

  json monitor = json::parse(run(at({"--json", "monitor", "adc"})).out);
  EXPECT_EQ(monitor["bytes"], 10);
  // Ten bytes make three groups of three and one left over, hence 16 characters ending in "==".
  // The groups 00 01 6d, 6f 6e 00, ff 0a 00 and 7a give AAFt, b24A, /woA and eg==.
  EXPECT_EQ(monitor["data"], "AAFtb24A/woAeg==");

  // With --json a failure is told twice: as an object on standard output, whose exit repeats the
  // process's status, and in words on standard error.
  Outcome refused = run(at({"--json", "pause", "nosuch"}));
  EXPECT_EQ(refused.status, 5);
  json fail = json::parse(refused.out);
  EXPECT_EQ(fail["ok"], false);
  EXPECT_EQ(fail["exit"], 5);
  EXPECT_NE(refused.err.find("unknown identifier"), std::string::npos);
}

TEST_F(ConsoleTest, DefaultUrlComesFromTheEnvironmentWithOrWithoutScheme) {
  for (const std::string& url : {runner.url(), "http://" + runner.url()}) {
    Outcome r = run({"modules", "1"}, {"QUARN_URL=" + url});
    EXPECT_EQ(r.status, 0) << url << ": " << r.err;
    EXPECT_EQ(r.out, "16\nadc\n");
  }
  // Works as a test of a missing URL because Console strips any QUARN_URL of the surrounding
  // environment.
  Outcome none = run({"list"});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("QUARN_URL"), std::string::npos);
}

TEST_F(ConsoleTest, CredentialsReachTheServiceAndAWrongOneIsNamed) {
  program.locked([](Program& p) {
    p.user = "op";
    return p.password = "secret";
  });
  // The service's 401 becomes status 6, the same for no credential as for a wrong one.
  EXPECT_EQ(run(at({"list"})).status, 6);
  Outcome wrong = run(at({"--user", "op", "--password", "guess", "list"}));
  EXPECT_EQ(wrong.status, 6);
  EXPECT_NE(wrong.err.find("wrong or missing credential"), std::string::npos) << wrong.err;
  EXPECT_EQ(run(at({"--user", "op", "--password", "secret", "ready", "1"})).status, 0);
  EXPECT_EQ(program.state("1"), ns1__StatusType__Ready);
  EXPECT_EQ(run(at({"--user", "op", "list"}), {"QUARN_PASSWORD=secret"}).status, 0);
  // A user without any password is a usage fault, status 2, and not the 6 that a service's refusal
  // would give.
  EXPECT_EQ(run(at({"--user", "op", "list"})).status, 2);
}

TEST_F(ConsoleTest, HelpForTheToolAndEveryCommand) {
  Outcome tool = run({"--help"});
  EXPECT_EQ(tool.status, 0);
  for (const char* cmd :
       {"list", "modules", "params", "get", "set", "status", "ready", "start", "stop", "pause", "continue", "reset",
        "max-events", "activate", "monitor", "reset-monitor", "update", "watch", "stop-server"}) {
    SCOPED_TRACE(cmd);
    // The blank after the name matters: without it the line of reset-monitor would also satisfy
    // the search for reset.
    EXPECT_NE(tool.out.find(std::string("\n  ") + cmd + " "), std::string::npos);
    Outcome one = run({cmd, "--help"});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.out.rfind(std::string("usage: quarnctl [OPTION]... ") + cmd, 0), 0u) << one.out;
    EXPECT_NE(one.out.find("Exit status"), std::string::npos);
  }
  EXPECT_NE(tool.out.find("6  wrong or missing credential"), std::string::npos);
}

TEST(ConsoleErrors, AProgramThatNeverAnswersIsATimeOut) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(s, 4), 0);  // connections complete, nothing is ever read
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  Outcome r = run({"--timeout", "1", "--url", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "status", "1"});
  ::close(s);
  // 4 is for a program that took the connection and then stayed silent; 3, as in the session's
  // last row, is for a port where nothing listens.
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.err.find("time-out"), std::string::npos) << r.err;
}

// ---- several programs -------------------------------------------------------------

TEST(SeveralPrograms, EachLineNamesItsHostAndStartReachesAll) {
  Program a, b;
  ServiceRunner ra(a), rb(b);
  a.set_state("1", ns1__StatusType__Ready);
  b.set_state("1", ns1__StatusType__Ready);
  std::vector<std::string> both{"--url", ra.url(), "--url", rb.url()};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), both.begin(), both.end());
    return args;
  };

  Outcome start = run(with({"start", "1"}));
  EXPECT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out, ra.url() + ": 1: started\n" + rb.url() + ": 1: started\n");
  EXPECT_EQ(a.state("1"), ns1__StatusType__Running);
  EXPECT_EQ(b.state("1"), ns1__StatusType__Running);

  Outcome status = run(with({"status", "1"}));
  std::vector<std::string> l = lines(status.out);
  ASSERT_EQ(l.size(), 2u) << status.out;
  EXPECT_EQ(l[0].rfind(ra.url() + ": 1  Running Evts", 0), 0u) << l[0];
  EXPECT_EQ(l[1].rfind(rb.url() + ": 1  Running Evts", 0), 0u) << l[1];

  std::vector<std::string> js = lines(run(with({"--json", "list"})).out);
  ASSERT_EQ(js.size(), 2u);
  EXPECT_EQ(json::parse(js[0])["host"], ra.url());
  EXPECT_EQ(json::parse(js[1])["host"], rb.url());

  // One program without the run manager: none is started.
  EXPECT_EQ(run(with({"stop", "1"})).status, 0);
  {
    // The service of b is running, so its object is changed under the lock here too.
    std::lock_guard<std::mutex> g(b.m);
    b.objects["1"].runManager = false;
  }
  Outcome partial = run(with({"start", "1"}));
  EXPECT_EQ(partial.status, 5);  // the cause, not the programs held back
  EXPECT_NE(partial.err.find(rb.url() + ": unknown run manager 1"), std::string::npos) << partial.err;
  EXPECT_NE(partial.err.find(ra.url() + ": not started"), std::string::npos) << partial.err;
  // After the stop above, a was Ready and could have started. That it still is shows that the
  // console asks every program before it starts the first.
  EXPECT_EQ(a.state("1"), ns1__StatusType__Ready);

  // The first failing program in --url order gives the status.
  rb.stop();
  Outcome gone = run(with({"list"}));
  EXPECT_EQ(gone.status, 3);
  // The program that does answer is still listed in full; the failure of the other only sets the
  // status.
  EXPECT_EQ(lines(gone.out).front(), ra.url() + ": runmanager 1");
  EXPECT_NE(gone.err.find(rb.url() + ": connection refused"), std::string::npos) << gone.err;
}

// ---- watch ---------------------------------------------------------------------

TEST_F(ConsoleTest, WatchEndsWhenTheProgramGoesAway) {
  program.set_state("1", ns1__StatusType__Running);
  Console watch(at({"watch", "--interval", "0.2"}));
  // The table must be seen before the service goes. A program that is absent from the outset ends
  // watch with status 3, one that leaves later with 0.
  ASSERT_TRUE(watch.wait_for("crate")) << watch.o.out << watch.o.err;
  EXPECT_NE(watch.o.out.find("ID   NAME   STATE"), std::string::npos) << watch.o.out;
  runner.stop();
  Outcome r = watch.finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("the program went away (connection refused)"), std::string::npos) << r.err;
}

TEST_F(ConsoleTest, WatchEndsCleanlyOnAnInterruptOrOnceIdle) {
  for (int sig : {SIGINT, SIGTERM}) {
    Console watch(at({"watch", "1", "adc"}));
    // The signal is sent only after the first output, when the watch is surely under way.
    ASSERT_TRUE(watch.wait_for("adc")) << watch.o.err;
    watch.signal(sig);
    Outcome r = watch.finish();
    EXPECT_EQ(r.status, 0) << sig;
    EXPECT_EQ(r.err, "");
  }

  program.set_state("1", ns1__StatusType__Running);
  Console idle(at({"--json", "watch", "--until-idle", "--interval", "0.2", "1"}));
  // Running must have been shown before the state changes, or --until-idle could end on a first
  // look at an idle run manager.
  ASSERT_TRUE(idle.wait_for("Running")) << idle.o.err;
  program.set_state("1", ns1__StatusType__Ready);
  Outcome r = idle.finish();
  EXPECT_EQ(r.status, 0);
  json last = json::parse(lines(r.out).back());
  EXPECT_EQ(last["objects"][0]["state"], "Ready");
}

TEST(ConsoleErrors, WatchOfAnAbsentProgramFailsAtOnce) {
  Program p;
  ServiceRunner gone(p);
  std::string url = gone.url();
  gone.stop();
  Outcome r = run({"--url", url, "watch"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("connection refused"), std::string::npos);
}

// ---- set-ups ---------------------------------------------------------------------

// A set-up file in the temporary folder, removed with the object.
class SetupFile {
 public:
  explicit SetupFile(const std::string& text) {
    // Tells files of one process apart, as the process number tells processes apart.
    static std::atomic<int> n{0};
    _path = (std::filesystem::temp_directory_path() /
             ("quarnctl-setup-" + std::to_string(getpid()) + "-" + std::to_string(n++)))
                .string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a console can read the file.
    std::ofstream(_path) << text;
  }
  ~SetupFile() { std::filesystem::remove(_path); }
  SetupFile(const SetupFile&) = delete;
  SetupFile& operator=(const SetupFile&) = delete;
  const std::string& path() const { return _path; }

 private:
  std::string _path;
};

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that holds the searched text is
  // not replaced again. from must not be empty, as that would match at every position.
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

struct SetupCase {
  std::string text;  // "@" stands for the program's HOST:PORT
  int status;
  const char* what;  // good files: the start of standard output; bad ones: a part of standard error
};

const SetupCase setupFiles[] = {
    {"builder eb @\n", 0, "eb: runmanager 1\neb: module 16\n"},
    {"# the crate\n\n   frontend  fe-1.a   http://@   # the only one\r\n", 0, "fe-1.a: runmanager 1\n"},
    {"frontend fe1 @ rm=1,0x10\n", 0, "fe1: runmanager 1\n"},
    {"router r1 @\n", 2, ":1: \"router\" is no kind of program"},
    {"# nothing yet\nfrontend fe1\n", 2, ":2: frontend fe1 without a URL"},
    {"frontend fe1 rm=1\n", 2, ":1: frontend fe1 without a URL"},
    {"builder\n", 2, ":1: builder without a name"},
    {"frontend fe:1 @\n", 2, ":1: \"fe:1\" cannot be a name"},
    {"frontend fe1 @ speed=3\n", 2, ":1: unknown option \"speed=3\""},
    {"frontend fe1 @ rm=\n", 2, ":1: rm= without a run manager"},
    {"frontend fe1 @\n\nbuilder fe1 127.0.0.1:1\n", 2, ":3: the name fe1 is taken (line 1)"},
    {"frontend fe1 @\nfrontend fe2 http://@\n", 2, ":2: http://@ is fe1 already (line 1)"},
    {"# nothing\n\n", 2, ": names no program"},
    {"frontend fe1 @\x01\n", 2, ":1: cannot speak to \"@\\x01\": a URL holds no blanks or control characters"},
    {"# long\nfrontend " + std::string(5000, 'n') + " @\n", 2, ":2: the line is longer than 4096 bytes"},
    {[] {
       std::string lines;  // lines of 1001 bytes: the 1048th passes 1 MiB
       for (int i = 0; i < 1100; ++i) lines += std::string(1000, '#') + "\n";
       return lines;
     }(),
     2, ":1048: the file is longer than 1024 kB"},
};

TEST_F(ConsoleTest, SetupFilesAreReadOrRefusedWithTheirLine) {
  for (const SetupCase& c : setupFiles) {
    SCOPED_TRACE(c.text);
    // "@" is filled in here and again in the expected text, since some messages quote the URL.
    SetupFile file(replace_all(c.text, "@", runner.url()));
    Outcome r = run({"--setup", file.path(), "list"});
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string what = replace_all(c.what, "@", runner.url());
    if (c.status == 0) {
      EXPECT_EQ(r.out.rfind(what, 0), 0u) << r.out;
    } else {
      EXPECT_NE(r.err.find(file.path() + what), std::string::npos) << r.err;
      // A faulty file stops the console before it prints anything for the programs that were named
      // correctly.
      EXPECT_EQ(r.out, "");
    }
  }
  // A file without an end is refused at its first line, in bounded memory.
  Outcome endless = run({"--setup", "/dev/zero", "status"});
  EXPECT_EQ(endless.status, 2);
  EXPECT_NE(endless.err.find("/dev/zero:1: the line is longer than 4096 bytes"), std::string::npos) << endless.err;

  Outcome absent = run({"--setup", "/nonexistent/setup", "status"});
  EXPECT_EQ(absent.status, 8);
  EXPECT_NE(absent.err.find("cannot read the set-up file /nonexistent/setup"), std::string::npos) << absent.err;

  SetupFile file("frontend fe1 " + runner.url() + "\n");
  // --setup and --url together are a usage fault, even when both name the same program.
  EXPECT_EQ(run({"--setup", file.path(), "--url", runner.url(), "list"}).status, 2);
  Outcome help = run({"help", "setup"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("builder NAME URL"), std::string::npos) << help.out;
}

// An event builder and two front-ends, each a scripted program with its run
// manager 1 ready, all noting their starts and stops in one journal.
struct Rig {
  // The journal and the programs come before the runners, so they are destroyed after the service
  // threads that use them have ended.
  Journal journal;
  Program eb, fe1, fe2;
  std::unique_ptr<ServiceRunner> reb, rfe1, rfe2;
  std::unique_ptr<SetupFile> file;

  Rig() {
    // Tag, journal and state are in place before the runners below start to serve, so no call can
    // miss the journal.
    for (auto p : {std::make_pair(&eb, "eb"), std::make_pair(&fe1, "fe1"), std::make_pair(&fe2, "fe2")}) {
      p.first->journal = &journal;
      p.first->tag = p.second;
      p.first->set_state("1", ns1__StatusType__Ready);
    }
    reb.reset(new ServiceRunner(eb));
    rfe1.reset(new ServiceRunner(fe1));
    rfe2.reset(new ServiceRunner(fe2));
    file.reset(
        new SetupFile("# front-ends before their builder: the order is the console's\n"
                      "frontend fe1 " +
                      rfe1->url() +
                      "\n"
                      "frontend fe2 http://" +
                      rfe2->url() +
                      "\n"
                      "builder  eb  " +
                      reb->url() + "   rm=1\n"));
  }
  std::vector<std::string> with(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--setup", file->path()});
    return args;
  }
};

TEST(Setup, StartTakesBuildersFirstAndStopTakesFrontEndsFirst) {
  Rig rig;
  Outcome start = run(rig.with({"start"}));
  EXPECT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out, "eb: 1: started\nfe1: 1: started\nfe2: 1: started\n");
  std::vector<std::string> calls = rig.journal.all();
  // Only the builder's place is checked in the journal; the two front-ends may be served in either
  // order, though the printed lines are always in the file's order.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "eb start 1");
  for (Program* p : {&rig.eb, &rig.fe1, &rig.fe2}) EXPECT_EQ(p->state("1"), ns1__StatusType__Running);

  // Started twice, nothing is touched.
  Outcome twice = run(rig.with({"start", "1"}));
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.err.find("frontend fe1 (http://" + rig.rfe1->url() + "): run manager 1 is in a run already"),
            std::string::npos)
      << twice.err;
  EXPECT_NE(twice.err.find("nothing is started"), std::string::npos) << twice.err;
  // Still the three calls of the first start: the console found the run from the states and sent
  // no start at all.
  EXPECT_EQ(rig.journal.all().size(), 3u);

  json status = json::parse(lines(run(rig.with({"--json", "status", "1"})).out).back());
  EXPECT_EQ(status["program"], "eb");
  EXPECT_EQ(status["kind"], "builder");
  EXPECT_EQ(status["host"], rig.reb->url());

  Outcome stop = run(rig.with({"stop"}));
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "fe1: 1: stopped\nfe2: 1: stopped\neb: 1: stopped\n");
  calls = rig.journal.all();
  ASSERT_EQ(calls.size(), 6u);
  // Now the builder is last, so a front-end never sends to a builder that has already stopped.
  EXPECT_EQ(calls[5], "eb stop 1");
  for (Program* p : {&rig.eb, &rig.fe1, &rig.fe2}) EXPECT_EQ(p->state("1"), ns1__StatusType__Ready);

  // Stopping a set-up at rest is no fault: a stop may finish an earlier one.
  Outcome again = run(rig.with({"stop"}));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "fe1: 1: not in a run\nfe2: 1: not in a run\neb: 1: not in a run\n");
}

// What goes wrong in one program of the set-up, and what the console says.
struct StartFault {
  const char* name;
  std::function<void(Rig&)> cause;
  std::vector<std::string> args;
  int status;
  const char* program;  // the one named, by its tag
  const char* said;
  std::vector<std::string> calls;  // the whole journal afterwards
};

TEST(Setup, AFailedStartNamesTheProgramAndStopsAgainWhatWasStarted) {
  // In the first case fe2 refuses after eb and fe1 have started, and these are stopped in stop
  // order, fe1 before eb. In the second, eb accepts the start but stays Starting, so no front-end
  // is tried. In the third, fe2 fails the check made before any start, and the journal stays
  // empty.
  const StartFault faults[] = {
      {"a front-end refuses",
       [](Rig& r) { r.fe2.set_state("1", ns1__StatusType__NotReady); },
       {"start"},
       1,
       "fe2",
       ": refused: wrong state",
       {"eb start 1", "fe1 start 1", "fe1 stop 1", "eb stop 1"}},
      {"the builder never runs",
       [](Rig& r) { r.eb.locked([](Program& p) { return p.afterStart = ns1__StatusType__Starting; }); },
       {"--timeout", "1", "start"},
       4,
       "eb",
       ": run manager 1 is still Starting 1 s after its start",
       {"eb start 1", "eb stop 1"}},
      {"a front-end is not there",
       [](Rig& r) { r.rfe2->stop(); },
       {"start"},
       3,
       "fe2",
       ": did not answer: connection refused",
       {}},
  };
  for (const StartFault& f : faults) {
    SCOPED_TRACE(f.name);
    // A fresh rig for each case, since the faults and the journal would otherwise carry over. The
    // cause is applied once the services are up.
    Rig rig;
    f.cause(rig);
    Outcome r = run(rig.with(f.args));
    EXPECT_EQ(r.status, f.status) << r.err;
    const std::string url = std::string(f.program) == "eb"    ? rig.reb->url()
                            : std::string(f.program) == "fe1" ? rig.rfe1->url()
                                                              : rig.rfe2->url();
    const std::string kind = std::string(f.program) == "eb" ? "builder " : "frontend ";
    EXPECT_NE(r.err.find("quarnctl: " + kind + f.program + " (http://" + url + ")" + f.said), std::string::npos)
        << r.err;
    // The case's journal picks the wording: no calls means nothing had to be undone.
    EXPECT_NE(r.err.find(f.calls.empty() ? "nothing is started" : "what was started is stopped again"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(rig.journal.all(), f.calls);
    for (Program* p : {&rig.eb, &rig.fe1}) EXPECT_NE(p->state("1"), ns1__StatusType__Running);
  }
}

TEST(Setup, AFrontEndThatRefusesToStopLeavesTheBuildersRunning) {
  Rig rig;
  // The states are set directly, so the journal holds no starts and shows just what the stop did.
  for (Program* p : {&rig.eb, &rig.fe1, &rig.fe2}) p->set_state("1", ns1__StatusType__Running);
  rig.fe2.locked([](Program& p) { return p.refuseStop = true; });
  Outcome stop = run(rig.with({"stop"}));
  EXPECT_EQ(stop.status, 1);
  EXPECT_NE(stop.err.find("frontend fe2 (http://" + rig.rfe2->url() + "): refused: wrong state"), std::string::npos)
      << stop.err;
  EXPECT_NE(stop.err.find("the builders are left running"), std::string::npos) << stop.err;
  // fe1 was stopped; fe2 refused before noting the call, and eb was never asked because a
  // front-end was still running.
  EXPECT_EQ(rig.journal.all(), std::vector<std::string>({"fe1 stop 1"}));
  EXPECT_EQ(rig.eb.state("1"), ns1__StatusType__Running);
}

TEST(Setup, AFrontEndThatWentAwayIsNamedByWatchAndStop) {
  Rig rig;
  for (Program* p : {&rig.eb, &rig.fe1, &rig.fe2}) p->set_state("1", ns1__StatusType__Running);
  Console watch(rig.with({"watch", "--until-idle", "--interval", "0.2", "1"}));
  ASSERT_TRUE(watch.wait_for("\nfe2      1   crate  Running")) << watch.o.out << watch.o.err;
  EXPECT_NE(watch.o.out.find("PROGRAM  ID  NAME"), std::string::npos) << watch.o.out;
  rig.rfe2->stop();
  ASSERT_TRUE(watch.wait_for("fe2: gone: connection refused")) << watch.o.out << watch.o.err;

  // Gone, it sends nothing more: the builder is stopped all the same.
  Outcome stop = run(rig.with({"stop"}));
  // The silent front-end gives the status although the builder was stopped; compare the refusing
  // one, which leaves the builder running.
  EXPECT_EQ(stop.status, 3);
  EXPECT_NE(stop.err.find("frontend fe2 (http://" + rig.rfe2->url() + "): did not answer: connection refused"),
            std::string::npos)
      << stop.err;
  EXPECT_EQ(rig.journal.all(), std::vector<std::string>({"fe1 stop 1", "eb stop 1"}));

  // Once the others are out of their runs, the watch ends.
  Outcome r = watch.finish();
  // The watch counted the missing front-end as idle and ended with 0 once fe1 and eb had left
  // Running.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("quarnctl: frontend fe2 (http://" + rig.rfe2->url() + "): the program went away"),
            std::string::npos)
      << r.err;
}

// ---- credentials on every call, over HTTP and HTTPS --------------------------------

// A certificate for 127.0.0.1 that signs itself, with its key in the same
// file, made once with the openssl command; empty when there is none.
const std::string& self_signed() {
  // Declared before pem, whose initializer writes into it, and destroyed after it at the end of
  // the process.
  static quarn_test::TempDir dir;
  static const std::string pem = [] {
    const std::string file = dir.file("service.pem"), key = dir.file("service.key");
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj '/CN=127.0.0.1' -addext 'subjectAltName=IP:127.0.0.1' -keyout '" +
        key + "' -out '" + file + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return std::string();
    // The server reads key and certificate from both.pem, while the path returned is the
    // certificate alone, which is what the console is given as QUARN_CACERT.
    std::ofstream(dir.file("both.pem")) << std::ifstream(key).rdbuf() << std::ifstream(file).rdbuf();
    return file;
  }();
  return pem;
}

// Serves the program as SkeletonRunner does, over HTTPS when given a
// certificate, and keeps connections open as long as the console does.
class KeptRunner {
 public:
  KeptRunner(Program& p, const std::string& cert) : _service(new ProgramService(p)), _p(p) {
    _service->bind_flags = SO_REUSEADDR;
    // gSOAP takes a negative time-out as microseconds, so accept gives up after 0.1 s and the loop
    // can look at its stop conditions; the positive 10 below is in seconds.
    _service->accept_timeout = -100000;
    _service->recv_timeout = _service->send_timeout = 10;
    soap_set_mode(_service.get(), quarnWireMode | SOAP_IO_KEEPALIVE);
    _tls = !cert.empty();
    // both.pem lies beside the certificate. The path is used only with TLS; without a certificate
    // it means nothing.
    const std::string both = cert.substr(0, cert.rfind('/')) + "/both.pem";
    if (_tls && soap_ssl_server_context(_service.get(), SOAP_SSL_DEFAULT, both.c_str(), nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr) != SOAP_OK)
      throw std::runtime_error("TLS context");
    if (!soap_valid_socket(_service->bind("127.0.0.1", 0, 16))) throw std::runtime_error("bind failed");
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(_service->master, reinterpret_cast<sockaddr*>(&a), &len);
    _url = std::string(_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // Started last, when the socket is bound and the URL is set, so the thread and the test never
    // touch a half-built runner.
    _thread = std::thread([this] {
      while (!_stop && !_p.locked([](Program& q) { return q.stopped; })) {
        if (!soap_valid_socket(_service->accept())) continue;
        // serve answers all requests of a kept-open connection before it returns, so connections
        // are taken one after another. A failed handshake skips it but still reaches the clean-up
        // below.
        if (!_tls || soap_ssl_accept(_service.get()) == SOAP_OK) _service->serve();
        _service->destroy();
      }
      ::close(_service->master);
    });
  }
  ~KeptRunner() {
    // The flag is seen within about 0.1 s when no connection is open; an open one is served to its
    // end first.
    _stop = true;
    _thread.join();
  }
  KeptRunner(const KeptRunner&) = delete;
  KeptRunner& operator=(const KeptRunner&) = delete;
  const std::string& url() const { return _url; }

 private:
  std::unique_ptr<ProgramService> _service;
  Program& _p;
  bool _tls = false;
  std::string _url;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

// Every command, and start and stop of a set-up, against a program that
// wants a credential: each call of a command carries it, also the second and
// later ones over a connection kept open.
TEST(Credentials, EveryCommandCarriesThemOverHttpAndHttps) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
    if (tls && self_signed().empty()) {
      std::cerr << "no openssl command: HTTPS is not tried\n";
      continue;
    }
    Program program;
    program.locked([](Program& p) {
      p.user = "op";
      return p.password = "secret";
    });
    KeptRunner runner(program, tls ? self_signed() : std::string());
    // Credentials come through the environment, so the commands below stay the same for both
    // transports.
    std::vector<std::string> env{"QUARN_USER=op", "QUARN_PASSWORD=secret", "QUARN_URL=" + runner.url()};
    if (tls) env.push_back("QUARN_CACERT=" + self_signed());
    SetupFile setup("builder eb " + runner.url() + " rm=1\n");
    // The order makes each command possible: ready comes before start, and stop leaves the run
    // manager Ready, which lets watch --until-idle end and the set-up's start succeed. "-2" must
    // be taken as a value and not as an option.
    const std::vector<std::vector<std::string>> commands = {
        {"list"},
        {"modules", "1"},
        {"params", "adc"},
        {"get", "adc", "gain"},
        {"set", "adc", "gain", "3"},
        {"set", "adc", "window", "1", "-2"},
        {"status"},
        {"status", "1", "adc"},
        {"update"},
        {"ready", "1"},
        {"max-events", "1", "10"},
        {"activate", "1"},
        {"start", "1"},
        {"pause", "1"},
        {"continue", "1"},
        {"stop", "1"},
        {"reset", "16"},
        {"monitor", "adc"},
        {"reset-monitor", "adc"},
        {"watch", "--until-idle", "--interval", "0.2"},
        {"--setup", setup.path(), "start"},
        {"--setup", setup.path(), "status"},
        {"--setup", setup.path(), "stop"},
    };
    for (const std::vector<std::string>& c : commands) {
      std::string shown;
      for (const std::string& a : c) shown += a + " ";
      SCOPED_TRACE(shown);
      Outcome r = run(c, env);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
    }
    // A status of 0 could hide a call that did nothing, so the values set are read from the
    // program itself.
    EXPECT_EQ(program.locked([](Program& p) { return p.params["adc"]["gain"].v; }), std::vector<double>{3});
    EXPECT_EQ(program.locked([](Program& p) { return p.objects["1"].maxEvents; }), 10);
    EXPECT_EQ(program.state("1"), ns1__StatusType__Ready);
    // Options after the command, as an operator types them.
    std::vector<std::string> args{"stop-server", "--user", "op", "--password", "secret", "--url", runner.url()};
    if (tls) args.insert(args.end(), {"--cacert", self_signed()});
    Outcome stop = run(args);
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_TRUE(program.locked([](Program& p) { return p.stopped; }));
  }
}

// ---- a program that turns connections away -------------------------------------

// Answers each connection with HTTP 503 once it has the request's head, or
// closes it at once, as a service at its connection limit does.
class TurningAway {
 public:
  explicit TurningAway(bool answer) : _answer(answer) {
    _fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(_fd, 16) != 0 ||
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("socket");
    _url = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    _thread = std::thread([this] {
      while (!_stop) {
        pollfd p{_fd, POLLIN, 0};
        // The wait is cut into 100 ms pieces so that the destructor's flag is noticed without any
        // connection.
        if (::poll(&p, 1, 100) <= 0) continue;
        int c = ::accept(_fd, nullptr, nullptr);
        if (c < 0) continue;
        if (_answer) {
          std::string head;
          char buf[4096];
          pollfd q{c, POLLIN, 0};
          // The request is read up to the blank line that ends its head, because closing a socket
          // with unread data can reset the connection and lose the reply. 64 KiB and 10 s of
          // silence bound the wait.
          while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && ::poll(&q, 1, 10000) > 0) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
          }
          // An array and not a pointer, so that sizeof gives the length of the reply; the 1 taken
          // off below is its ending zero byte.
          const char reply[] =
              "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n";
          ::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
        }
        ::close(c);
      }
    });
  }
  ~TurningAway() {
    _stop = true;
    _thread.join();
    ::close(_fd);
  }
  TurningAway(const TurningAway&) = delete;
  TurningAway& operator=(const TurningAway&) = delete;
  const std::string& url() const { return _url; }

 private:
  bool _answer;
  int _fd = -1;
  std::string _url;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

TEST(ConsoleErrors, AProgramThatTurnsTheConnectionAwayIsToldFromOneThatIsNotThere) {
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "HTTP 503" : "closed at once");
    TurningAway program(answer);
    for (const char* cmd : {"list", "stop-server"}) {
      Outcome r = run({"--url", program.url(), cmd});
      // The same status as a refused connection, so only the wording tells a busy program from an
      // absent one.
      EXPECT_EQ(r.status, 3) << r.err;
      EXPECT_NE(r.err.find(program.url() + ": the program turned the connection away (too many connections)"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.err.find("error -1"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
