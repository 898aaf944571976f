// quarnctl: the operator console of acquisition programs built on Quarn.
// One quarnClient per program addressed; every command runs on all of them
// at once, one thread per program, and their output is printed in the order
// the programs were named, so the lines of a set-up never interleave.
#include <quarn/DAQid.h>
#include <quarn/Parameter.h>
#include <quarn/RunState.h>
#include <quarn/soap/clientParams.h>
#include <quarn/soap/quarnClient.h>
#include <quarn/soap/quarnWire.h>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

void quarn_wait(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

namespace {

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

// Filled once by main, from the environment and then the command line, and only read after that.
// Threads of several programs share it without a lock for this reason.
struct Options {
  std::vector<std::string> urls;
  std::string setup;  // the set-up file whose programs are addressed
  std::string user, password;
  std::string cacert;  // verifies https:// programs; empty: the system's store
  bool json = false;
  int timeout = quarnClient::ioTimeout;
};

// "host:port" of a URL, which names the program in output lines.
std::string host_of(const std::string& url) {
  std::string::size_type b = url.find("://");
  b = b == std::string::npos ? 0 : b + 3;
  std::string::size_type e = url.find('/', b);
  return url.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

std::string normal_url(const std::string& url) {
  return url.find("://") == std::string::npos ? "http://" + url : url;
}

// Whether the console speaks the URL's scheme: http:// or https://, in any case.
bool known_scheme(const std::string& url) {
  const std::string::size_type at = url.find("://");
  if (at == std::string::npos) return true;
  std::string scheme = url.substr(0, at);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

// Bytes outside printable ASCII as \xNN, so a message shows them.
std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// Why the console cannot use a URL; empty when it can. Blanks and control
// characters would end up in the request's head, so a URL with any of them
// is refused, not cut.
std::string bad_url(const std::string& url) {
  if (url.empty()) return "an empty URL names no program";
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return "a URL holds no blanks or control characters";
  if (!known_scheme(url)) return "URLs are http:// or https://";
  const std::string host = host_of(normal_url(url));
  if (host.empty() || host[0] == ':') return "the URL names no host";
  return std::string();
}

// One acquisition program: its connection and what the last call left.
class Program : public quarnClient {
 public:
  Program(const std::string& url, const Options& o)
      : url(url),
        host(host_of(url)),
        _timeout(o.timeout) {
    // The CA first, so an https connection builds its TLS context once.
    if (!o.cacert.empty()) set_ca_file(o.cacert);
    connect(url.c_str());
    // HTTP basic authentication; the client gives it again on every call.
    if (!o.user.empty()) set_credentials(o.user, o.password);
    quarnSOAPProxy* p = proxy();
    p->connect_timeout = p->send_timeout = p->recv_timeout = o.timeout;
    // The limits above are the --timeout seconds. The limit for a whole transfer is never shorter
    // than the client's own default, so a small --timeout doesn't cut off a long reply that is
    // still flowing.
    p->transfer_timeout = std::max(o.timeout, quarnClient::transferTimeout);
  }

  quarnSOAPProxy* soap() const { return proxy(); }
  // After a direct proxy call: its cause in last_error(), as the facade's.
  using quarnClient::note_call;

  // Called before every call: notes when it began (a failed call that took
  // the whole time allowed is a time-out).
  void begin_call() { _began = std::chrono::steady_clock::now(); }
  bool took_whole_time() const {
    // 900 ms per second of timeout is 90 percent of the bound: with 10 s, a call that failed after
    // 9 s or more counts as timed out. The margin allows for a clock reading slightly under the
    // full time.
    return std::chrono::steady_clock::now() - _began >= std::chrono::milliseconds(_timeout * 900);
  }

  // Keeps the connection open between calls where the program allows it,
  // so a command fired after a check needs no new connection.
  void keep_alive() { soap_set_mode(soap(), SOAP_IO_KEEPALIVE); }

  // Reads the stream to its end and replaces what an earlier call left. The bytes are copied, so
  // do_monitor can use them once the call is over.
  void monitor_data(std::istream& in) override {
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  const std::string url, host;
  std::string data;  // monitoring bytes of the last getMonitorData
  // Set by main after construction. An empty name is also how the printing code tells programs
  // given by --url from those of a set-up.
  std::string name, kind;  // given by a set-up file; empty otherwise

  // What its output lines start with, and how messages name it.
  const std::string& label() const { return name.empty() ? host : name; }
  std::string who() const { return name.empty() ? host : kind + " " + name + " (" + url + ")"; }

 private:
  int _timeout;
  std::chrono::steady_clock::time_point _began;
};

// Releases what a direct proxy call decoded, once its results are copied.
class Release {
 public:
  // Put one in scope before the call and copy everything needed before it ends: pointers into the
  // reply are dead afterwards. Further calls on the same proxy belong after the scope, as in
  // do_get.
  explicit Release(quarnSOAPProxy* p) : _p(p) {}
  ~Release() { _p->destroy(); }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

 private:
  quarnSOAPProxy* _p;
};

// What one program's part of a command produced.
struct Result {
  int exit = exitOk;
  std::string error;               // for standard error, without the host
  std::vector<std::string> lines;  // for standard output
  std::string raw;                 // bytes for standard output as they are
  json doc = json::object();       // the --json form of the lines
  bool failed() const { return exit != exitOk; }
  // A later call replaces the earlier code and text, which check_known uses to turn a refusal into
  // an unknown identifier. The lines gathered so far stay and are still printed.
  void fail(int code, const std::string& why) {
    exit = code;
    error = why;
  }
};

bool contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

bool starts(const std::string& s, const char* what) { return s.compare(0, std::strlen(what), what) == 0; }

// Sorts the failure of the last call into an exit status and a cause; the
// client's words say what happened.
void classify(Program& p, const std::string& why, Result& r) {
  const int e = p.soap()->error;
  if (e == 401 || e == 403) return r.fail(exitDenied, why);
  // A program at its connection limit: it may answer the next call.
  if (e == 503 || starts(why, "the program turned the connection away")) return r.fail(exitUnreachable, why);
  if ((e == SOAP_EOF || e == SOAP_TCP_ERROR) && (p.took_whole_time() || contains(why, "time-out")))
    return r.fail(exitTimeout, "time-out: no answer within " + std::to_string(p.soap()->recv_timeout) + " s");
  if (e == SOAP_TCP_ERROR || e == SOAP_EOF) {
    if (p.soap()->errnum == ECONNREFUSED) return r.fail(exitUnreachable, "connection refused");
    return r.fail(exitUnreachable, "cannot reach the program: " + why);
  }
  if (e == SOAP_SSL_ERROR)
    return r.fail(exitUnreachable, why + " (--cacert FILE or QUARN_CACERT names the CA that signed its certificate)");
  if (e == SOAP_FAULT || e == SOAP_CLI_FAULT || e == SOAP_SVR_FAULT) return r.fail(exitRefused, why);
  return r.fail(exitProtocol, "not a Quarn service, or a broken reply: " + why);
}

// After a facade call: false with r filled when it failed.
bool facade_ok(Program& p, Result& r) {
  // Tests the proxy's error field, not the call's return value, so it has to run before another
  // call on this program overwrites the field.
  if (p.soap()->error == SOAP_OK) return true;
  classify(p, p.last_error(), r);
  return false;
}

// After a direct proxy call, before its reply is released.
bool proxy_ok(Program& p, Result& r) {
  if (p.note_call(p.soap()->error) == SOAP_OK) return true;
  classify(p, p.last_error(), r);
  return false;
}

// A refused request about an identifier that the program does not know
// is reported as such, whatever words the program chose for its fault.
void check_known(Program& p, const std::string& id, Result& r) {
  // Only a refusal is looked into; a denial, a time-out or a lost connection keeps its own status.
  // If one of the two list calls fails, the original refusal stands.
  if (r.exit != exitRefused) return;
  quarnClient::NameList ids;
  p.begin_call();
  if (p.getRunManagerList(ids) != 0) return;
  p.begin_call();
  if (p.getModuleList(ids) != 0) return;
  if (std::find(ids.begin(), ids.end(), id) == ids.end())
    r.fail(exitUnknownId, "unknown identifier " + id + " (" + r.error + ")");
}

// The one wording of a run manager that the program does not have, whether
// the console found out itself or the program refused.
std::string unknown_run_manager(Program& p, const std::string& id) {
  quarnClient::NameList modules;
  p.begin_call();
  const bool module = p.getModuleList(modules) == 0 && std::find(modules.begin(), modules.end(), id) != modules.end();
  return "unknown run manager " + id + (module ? " (" + id + " is a module)" : "");
}

// A refused request that names a run manager: one the program does not have
// is reported as such.
void check_run_manager(Program& p, const std::string& id, Result& r) {
  if (r.exit != exitRefused) return;
  quarnClient::NameList ids;
  p.begin_call();
  if (p.getRunManagerList(ids) != 0) return;
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) r.fail(exitUnknownId, unknown_run_manager(p, id));
}

void check_known_parameter(Program& p, const std::string& id, const std::string& name, Result& r) {
  // The object comes first: if the identifier itself is unknown the status changes there and the
  // parameter names are not asked for. Otherwise the name is looked up, and the program's own
  // words are kept in brackets.
  check_known(p, id, r);
  if (r.exit != exitRefused) return;
  quarnClient::NameList names;
  p.begin_call();
  if (p.getParametersList(id, names) != 0) return;
  if (std::find(names.begin(), names.end(), name) == names.end())
    r.fail(exitUnknownId, id + " has no parameter " + name + " (" + r.error + ")");
}

// ---- statuses -------------------------------------------------------------------

Quarn::RunState::StatusType core_status(ns1__StatusType s) {
  switch (s) {
    case ns1__StatusType__NotReady: return Quarn::RunState::NotReady;
    case ns1__StatusType__GettingReady: return Quarn::RunState::GettingReady;
    case ns1__StatusType__Ready: return Quarn::RunState::Ready;
    case ns1__StatusType__Starting: return Quarn::RunState::Starting;
    case ns1__StatusType__Paused: return Quarn::RunState::Paused;
    case ns1__StatusType__Running: return Quarn::RunState::Running;
    case ns1__StatusType__Stopping: return Quarn::RunState::Stopping;
    case ns1__StatusType__TimeOut: return Quarn::RunState::TimeOut;
    default: return Quarn::RunState::NotDefined;
  }
}

// A status copied out of its reply.
struct Status {
  std::string id, name, state, line;
  bool busy = false;  // in a run, or on the way in or out of one
  unsigned events = 0;
  int written = 0, expected = 0;
  double rate = 0, eff = 0, bytes = 0, time = 0;
};

// Copies every field it needs, so the result stays valid after the reply is released.
Status copy_status(const ns1__Status& st) {
  Status s;
  s.id = st.daqid;
  s.name = st.name;
  Quarn::RunState::StatusType core = core_status(st.state);
  s.state = Quarn::RunState::status_str(core);
  // These five states mean that a run is on or changing. NotReady, Ready, TimeOut and NotDefined
  // leave busy false, and stop, await and watch --until-idle depend on this division.
  s.busy = core == Quarn::RunState::GettingReady || core == Quarn::RunState::Starting ||
           core == Quarn::RunState::Running || core == Quarn::RunState::Paused ||
           core == Quarn::RunState::Stopping;
  s.events = st.ntrigger;
  s.written = st.nwritten;
  s.expected = st.nexpected;
  s.rate = st.rate;
  s.eff = st.eff;
  s.bytes = st.throughput;
  s.time = st.time;
  // The status line comes from the library's own stream operator for the wire type, so its wording
  // isn't built here.
  std::ostringstream line;
  line << st;
  s.line = line.str();
  return s;
}

// The keys are the console's JSON output, read by scripts; bytes is the raw total, not the kB/s
// that the watch table shows.
json status_json(const Status& s) {
  return {{"id", s.id},         {"name", s.name},   {"state", s.state}, {"events", s.events},
          {"written", s.written}, {"expected", s.expected}, {"rate", s.rate}, {"eff", s.eff},
          {"bytes", s.bytes},   {"time", s.time}};
}

// Statuses of the identifiers given, or of every object when none is.
bool fetch_statuses(Program& p, const std::vector<std::string>& ids, std::vector<Status>& out, Result& r) {
  quarnSOAPProxy* s = p.soap();
  // One sendUpdate call brings the statuses of all objects at once. Null entries in the reply are
  // skipped, and a reply without a list gives no statuses and no error.
  if (ids.empty()) {
    Release release(s);
    ns1__sendUpdateResponse u;
    p.begin_call();
    s->sendUpdate(0, u);
    if (!proxy_ok(p, r)) return false;
    if (u.update && u.update->states)
      for (const ns1__Status* st : u.update->states->item)
        if (st) out.push_back(copy_status(*st));
    return true;
  }
  // One call per identifier, in the order given, up to the first that fails. What was fetched
  // before stays in out, so do_status can still print it next to the error.
  for (const std::string& id : ids) {
    ns1__getStatusResponse g;
    {
      // The inner block ends the reply's life before check_known makes its own calls on the same
      // proxy. The cause was copied into r by proxy_ok before that.
      Release release(s);
      p.begin_call();
      s->getStatus(id, g);
      if (proxy_ok(p, r)) {
        if (!g.status) {
          r.fail(exitProtocol, "the reply carries no status for " + id);
          return false;
        }
        out.push_back(copy_status(*g.status));
        continue;
      }
    }
    check_known(p, id, r);
    return false;
  }
  return true;
}

// ---- parameter values -------------------------------------------------------------

// The nine value types, numbered in the order of QUARN_CLIENT_VALUE_ROWS.
const char* const kindNames[] = {
#define QUARNCTL_NAME(Type, anyType, builtin) #Type,
    QUARN_CLIENT_VALUE_ROWS(QUARNCTL_NAME)
#undef QUARNCTL_NAME
};
constexpr int nKinds = sizeof kindNames / sizeof kindNames[0];

// Tries each row's wire class in turn and returns the index of the first that fits, or -1 for a
// null pointer or another class.
int kind_of(const xsd__anyType* v) {
  int i = 0;
#define QUARNCTL_KIND(Type, anyType, builtin) \
  if (dynamic_cast<const anyType*>(v)) return i; \
  ++i;
  QUARN_CLIENT_VALUE_ROWS(QUARNCTL_KIND)
#undef QUARNCTL_KIND
  return -1;
}

// The kind named by the service's type text ("int", "vector<unsigned short>",
// "xsd:double", "unsignedLong"...), -1 when it names none.
int kind_named(std::string t) {
  // Brings spellings together by lowering case and dropping blanks, underscores, prefixes and the
  // vector wrapper. "std::vector<unsigned short>" becomes "unsignedshort", which equals the
  // table's "unsigned short" without its blank.
  std::string s;
  for (char c : t)
    if (c != ' ' && c != '_') s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* strip : {"std::", "xsd:", "vector<", ">"}) {
    std::string::size_type at;
    while ((at = s.find(strip)) != std::string::npos) s.erase(at, std::strlen(strip));
  }
  if (s == "boolean") s = "bool";
  for (int i = 0; i < nKinds; ++i) {
    std::string n;
    for (const char* c = kindNames[i]; *c; ++c)
      if (*c != ' ') n += *c;
    if (s == n) return i;
  }
  return -1;
}

// Casts to the row's C++ type, so that numbers and booleans stay such in JSON. A value of no known
// type becomes null.
json value_json(const xsd__anyType* v) {
#define QUARNCTL_JSON(Type, anyType, builtin) \
  if (const anyType* w = dynamic_cast<const anyType*>(v)) return json(static_cast<Type>(w->__item));
  QUARN_CLIENT_VALUE_ROWS(QUARNCTL_JSON)
#undef QUARNCTL_JSON
  return json();
}

// An overload for bool, preferred to the template below. Only these exact lower-case words pass;
// "TRUE" or "2" is refused.
bool parse(const std::string& t, bool& v) {
  static const char* const yes[] = {"1", "true", "yes", "on"};
  static const char* const no[] = {"0", "false", "no", "off"};
  for (const char* y : yes)
    if (t == y) return v = true, true;
  for (const char* n : no)
    if (t == n) return v = false, true;
  return false;
}

template <typename T>
bool parse(const std::string& t, T& v) {
  // Blanks are refused at the front here and at the end by the test of *end. Without the first
  // check the strto functions would silently skip them.
  if (t.empty() || std::isspace(static_cast<unsigned char>(t[0]))) return false;
  char* end = nullptr;
  errno = 0;
  if constexpr (std::is_floating_point<T>::value) {
    long double d = std::strtold(t.c_str(), &end);
    // "1e400" doesn't fit a double and is refused, as is "inf", which lies above the largest
    // finite value. The range is tested in long double before the cast, which would otherwise be
    // undefined for a value out of range.
    if (*end || errno == ERANGE || d > std::numeric_limits<T>::max() || d < std::numeric_limits<T>::lowest())
      return false;
    v = static_cast<T>(d);
  } else if constexpr (std::is_signed<T>::value) {
    // Base 0 reads "16", "0x10" and "020" as the same number. The value is parsed at full width
    // and then held against T's limits, so 40000 is refused for a short instead of wrapping.
    long long n = std::strtoll(t.c_str(), &end, 0);
    if (*end || errno == ERANGE || n > std::numeric_limits<T>::max() || n < std::numeric_limits<T>::min()) return false;
    v = static_cast<T>(n);
  } else {
    // strtoull would turn "-1" into the largest unsigned number without an error.
    if (t[0] == '-') return false;
    unsigned long long n = std::strtoull(t.c_str(), &end, 0);
    if (*end || errno == ERANGE || n > std::numeric_limits<T>::max()) return false;
    v = static_cast<T>(n);
  }
  return true;
}

// A new value of the kind read from text, in the proxy's context; null when
// the text is not a value of that kind.
xsd__anyType* make_value(struct soap* s, int kind, const std::string& text) {
  // i counts the rows as the macro expands, so the one whose position equals kind parses the text
  // and allocates the value. The value belongs to the soap context and goes when that is released.
  int i = 0;
#define QUARNCTL_MAKE(Type, anyType, builtin)  \
  if (kind == i++) {                             \
    Type v{};                                    \
    if (!parse(text, v)) return nullptr;         \
    anyType* w = soap_new_##anyType(s);          \
    w->__item = v;                               \
    return w;                                    \
  }
  QUARN_CLIENT_VALUE_ROWS(QUARNCTL_MAKE)
#undef QUARNCTL_MAKE
  return nullptr;
}

// The parameter's current wire form; null with r filled when it fails.
ns1__Parameter* fetch_parameter(Program& p, const std::string& id, const std::string& name, Result& r) {
  // The request and the returned parameter both live in the proxy's context. The caller must hold
  // a Release, and must not use the pointer once that has ended.
  ns1__ParameterID* pid = soap_new_ns1__ParameterID(p.soap());
  pid->daqid = id;
  pid->name = name;
  ns1__getParameterResponse g;
  p.begin_call();
  p.soap()->getParameter(pid, g);
  if (!proxy_ok(p, r)) return nullptr;
  if (!g.param || !g.param->value) {
    r.fail(exitProtocol, "the reply carries no parameter " + name);
    return nullptr;
  }
  return g.param;
}

std::string parameter_text(ns1__Parameter* P) {
  // The library's conversion hands over a new object, which the unique_ptr owns. When there is
  // none, an empty list is shown as "< >" and anything else as unreadable.
  std::unique_ptr<Quarn::Parameter> par(get_parameter(P));
  if (par) return par->get_as_string();
  std::vector<xsd__anyType*>* values = parameter_values(P);
  return values && values->empty() ? "< >" : "(a value of a type this console cannot read)";
}

json parameter_json(ns1__Parameter* P) {
  json j = {{"id", P->daqid}, {"name", P->value ? P->value->name : ""}};
  std::vector<xsd__anyType*>* values = parameter_values(P);
  // The first value's class decides the type. An empty vector has no value to look at, so the
  // declared type text is used, and if that names no known type it is passed on as it stands.
  int kind = values && !values->empty() ? kind_of(values->front()) : -1;
  if (kind < 0 && P->value) kind = kind_named(P->value->type);
  j["type"] = kind >= 0 ? kindNames[kind] : P->value ? P->value->type : "";
  json v = json::array();
  if (values)
    for (const xsd__anyType* x : *values) v.push_back(value_json(x));
  // One value stands alone, so [5] is printed as 5. Two or more, or none, give an array; a vector
  // of length one therefore looks like a single number.
  j["value"] = v.size() == 1 ? v[0] : v;
  return j;
}

// ---- the commands ----------------------------------------------------------------

typedef std::vector<std::string> Args;
typedef std::function<void(Program&, const Args&, const Options&, Result&)> Handler;

void do_list(Program& p, const Args&, const Options&, Result& r) {
  // Two lists for two calls, each checked before the next. A failure in the second prints nothing,
  // because the lines are filled in only when both have succeeded.
  quarnClient::NameList rms, mods;
  p.begin_call();
  p.getRunManagerList(rms);
  if (!facade_ok(p, r)) return;
  p.begin_call();
  p.getModuleList(mods);
  if (!facade_ok(p, r)) return;
  for (const std::string& id : rms) r.lines.push_back("runmanager " + id);
  for (const std::string& id : mods) r.lines.push_back("module " + id);
  r.doc["runmanagers"] = rms;
  r.doc["modules"] = mods;
}

void do_names(Program& p, const Args& a, const Options&, Result& r, bool modules) {
  quarnClient::NameList names;
  p.begin_call();
  if (modules)
    p.getRunManagerModules(a[0], names);
  else
    p.getParametersList(a[0], names);
  if (!facade_ok(p, r)) return modules ? check_run_manager(p, a[0], r) : check_known(p, a[0], r);
  r.lines = names;
  r.doc["id"] = a[0];
  r.doc[modules ? "modules" : "parameters"] = names;
}

void do_get(Program& p, const Args& a, const Options&, Result& r) {
  bool failed = false;
  {
    // The release has to happen before check_known_parameter asks for lists on the same proxy, so
    // the failure is only noted inside the block and followed up after it.
    Release release(p.soap());
    if (ns1__Parameter* P = fetch_parameter(p, a[0], a[1], r)) {
      r.lines.push_back(parameter_text(P));
      r.doc = parameter_json(P);
    } else {
      failed = true;
    }
  }
  if (failed) check_known_parameter(p, a[0], a[1], r);
}

void do_set(Program& p, const Args& a, const Options&, Result& r) {
  Release release(p.soap());
  // The current parameter is fetched first for its value type, then changed and sent back, so the
  // fields that aren't touched here return as they came.
  ns1__Parameter* P = fetch_parameter(p, a[0], a[1], r);
  if (!P) {
    // The Release above would run only after the calls of check_known_parameter, so the failed
    // reply is let go by hand first.
    p.soap()->destroy();
    return check_known_parameter(p, a[0], a[1], r);
  }
  std::vector<xsd__anyType*>* values = parameter_values(P);
  // An existing value shows its type by its class; an empty vector has none, so the type text is
  // parsed instead.
  int kind = values && !values->empty() ? kind_of(values->front()) : kind_named(P->value->type);
  if (kind < 0) return r.fail(exitProtocol, "cannot tell the value type of " + a[1]);
  ns1__valueType* list = soap_new_ns1__valueType(p.soap());
  for (size_t i = 2; i < a.size(); ++i) {
    xsd__anyType* v = make_value(p.soap(), kind, a[i]);
    // All texts are converted before anything is sent. A single bad one ends the command with the
    // usage status and leaves the parameter as it was.
    if (!v) return r.fail(exitUsage, "\"" + a[i] + "\" is not a value of type " + kindNames[kind]);
    list->item.push_back(v);
  }
  // The reply is reused as the request, so the identifier and name are set to the ones asked for.
  // The old value list stays in the context until the release.
  P->daqid = a[0];
  P->value->name = a[1];
  P->value->values = list;
  int code = -1;
  p.begin_call();
  p.soap()->setParameter(P, code);
  // A call that succeeds at the transport level can still be refused: only reply code 1 means that
  // the value was taken.
  if (!proxy_ok(p, r)) return;
  if (code != 1) return r.fail(exitRefused, "the program refused (reply code " + std::to_string(code) + ")");
  // Shows the values that were sent, in the program's text form; they are not read back.
  std::string text = parameter_text(P);
  r.lines.push_back(a[0] + " " + a[1] + " = " + text);
  r.doc = parameter_json(P);
}

void do_status(Program& p, const Args& a, const Options&, Result& r) {
  std::vector<Status> st;
  fetch_statuses(p, a, st, r);
  // The smallest widths are 2 and 5, then each column grows to its longest entry. If the fetch
  // failed halfway, the statuses that did arrive are still laid out, and r carries the error.
  size_t idw = 2, statew = 5;
  for (const Status& s : st) idw = std::max(idw, s.id.size()), statew = std::max(statew, s.state.size());
  json objects = json::array();
  for (const Status& s : st) {
    std::string line = s.id + std::string(idw + 1 - s.id.size(), ' ') + s.state +
                       std::string(statew + 1 - s.state.size(), ' ') + s.line;
    r.lines.push_back(line);
    objects.push_back(status_json(s));
  }
  r.doc["objects"] = objects;
}

// A run-control command: the service's reply code 1 means carried out.
void finish_command(Program& p, const std::string& id, int code, const std::string& done, Result& r,
                    bool direct = false, bool runManager = false) {
  if (!(direct ? proxy_ok(p, r) : facade_ok(p, r))) {
    if (!id.empty()) runManager ? check_run_manager(p, id, r) : check_known(p, id, r);
    return;
  }
  if (code != 1) return r.fail(exitRefused, "the program refused (reply code " + std::to_string(code) + ")");
  r.lines.push_back(id.empty() ? done : id + ": " + done);
  if (!id.empty()) r.doc["id"] = id;
  r.doc["result"] = code;
}

// runManager: the command takes a run manager only.
Handler facade_command(int (quarnClient::*op)(const std::string&), const char* done, bool runManager = false) {
  return [op, done, runManager](Program& p, const Args& a, const Options&, Result& r) {
    p.begin_call();
    int code = (p.*op)(a[0]);
    finish_command(p, a[0], code, done, r, false, runManager);
  };
}

void do_max_events(Program& p, const Args& a, const Options&, Result& r) {
  int n = 0;
  parse(a[1], n);  // checked before any program is asked
  p.begin_call();
  int code = p.setMaxEvents(a[0], n);
  finish_command(p, a[0], code, "max events " + std::to_string(n), r);
  if (!r.failed()) r.doc["max_events"] = n;
}

void do_activate(Program& p, const Args& a, const Options&, Result& r) {
  int code = -1;
  {
    Release release(p.soap());
    p.begin_call();
    p.soap()->activateRunManager(a[0], code);
    if (!proxy_ok(p, r)) code = -1;
  }
  if (r.failed()) return check_run_manager(p, a[0], r);
  finish_command(p, a[0], code, "activated", r, true, true);
}

void do_stop_server(Program& p, const Args&, const Options&, Result& r) {
  p.begin_call();
  int code = p.stopServer();
  finish_command(p, "", code, "service stopped", r);
}

void do_monitor(Program& p, const Args& a, const Options& o, Result& r) {
  p.begin_call();
  p.getMonitorData(a[0]);
  if (!facade_ok(p, r)) return check_known(p, a[0], r);
  r.doc["id"] = a[0];
  r.doc["bytes"] = p.data.size();
  std::string file = a.size() > 1 ? a[1] : "";
  if (!file.empty() && o.urls.size() > 1) {
    // With several programs each gets a file of its own. "mon.dat" and host daq1:8080 give
    // "mon.dat.daq1_8080"; ':' and '/' are replaced so the host can't add a directory to the path.
    std::string h = p.host;
    std::replace(h.begin(), h.end(), ':', '_');
    std::replace(h.begin(), h.end(), '/', '_');
    file += "." + h;
  }
  if (file.empty()) {
    if (o.json) {
      // Base64 makes 4 characters of each 3 bytes begun, plus the closing zero: 5 bytes need 2 * 4
      // + 1 = 9.
      std::vector<char> text(((p.data.size() + 2) / 3) * 4 + 1);
      soap_s2base64(p.soap(), reinterpret_cast<const unsigned char*>(p.data.data()), text.data(),
                    static_cast<int>(p.data.size()));
      r.doc["data"] = std::string(text.data());
    } else {
      r.raw = p.data;
    }
    return;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(p.data.data(), static_cast<std::streamsize>(p.data.size()));
  // Closed before the test, so that an error which shows only when the last buffer is written,
  // such as a full disk, is noticed too.
  out.close();
  if (!out) return r.fail(exitLocal, "cannot write " + file + ": " + std::strerror(errno));
  r.doc["file"] = file;
  r.lines.push_back(std::to_string(p.data.size()) + " bytes of " + a[0] + " written to " + file);
}

void do_update(Program& p, const Args&, const Options&, Result& r) {
  // One call carries both lists, and everything is copied to text and JSON before the reply is
  // released at the end. Entries that are null, or parameters without a value, are skipped.
  Release release(p.soap());
  ns1__sendUpdateResponse u;
  p.begin_call();
  p.soap()->sendUpdate(0, u);
  if (!proxy_ok(p, r)) return;
  json states = json::array(), params = json::array();
  if (u.update && u.update->states)
    for (const ns1__Status* st : u.update->states->item) {
      if (!st) continue;
      Status s = copy_status(*st);
      r.lines.push_back("status " + s.id + " " + s.state + " " + s.line);
      states.push_back(status_json(s));
    }
  if (u.update && u.update->params)
    for (ns1__Parameter* P : u.update->params->item) {
      if (!P || !P->value) continue;
      r.lines.push_back("parameter " + P->daqid + " " + P->value->name + " = " + parameter_text(P));
      params.push_back(parameter_json(P));
    }
  r.doc["states"] = states;
  r.doc["parameters"] = params;
}

// ---- running a command on every program --------------------------------------------

void print_one(const Options& o, const Program& p, const Result& r, const char* command, bool prefix) {
  if (o.json) {
    // Starts from what the command produced, then adds the common keys. They are set last and so
    // replace any of the same name in the command's own document.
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
    // Lines are printed even when the command failed, since part of it may have been done. The raw
    // bytes follow with no newline added, so monitoring data reach a pipe unchanged.
    for (const std::string& l : r.lines) std::cout << (prefix ? p.label() + ": " : "") << l << '\n';
    std::cout.write(r.raw.data(), static_cast<std::streamsize>(r.raw.size()));
  }
  // Flushed before the error goes out, so on a terminal the message follows the output it belongs
  // to.
  std::cout.flush();
  if (r.failed()) std::cerr << "quarnctl: " << p.who() << ": " << r.error << '\n';
}

void print(const Options& o, const std::vector<std::unique_ptr<Program>>& programs, std::vector<Result>& results,
           const char* command) {
  // A set-up prefixes its lines even with a single program, so output always starts with a name
  // from the file.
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
  // Old results are thrown away, which lets do_start use one vector for both of its passes. The
  // vector isn't resized after this, so each thread can write to its own element without a lock.
  results.assign(programs.size(), Result());
  // A single program is served on the calling thread.
  if (programs.size() == 1) return f(*programs[0], results[0]);
  std::vector<std::thread> threads;
  // i is captured by value, because the loop goes on changing it while the thread starts.
  for (size_t i = 0; i < programs.size(); ++i) threads.emplace_back([&, i] { f(*programs[i], results[i]); });
  for (std::thread& t : threads) t.join();
}

// Starts a run manager on every program as close together as it can: each
// program is first asked for its run managers (on a connection kept open
// where it allows), which checks that it answers, takes the credential and
// has the run manager; only when all do are the starts fired, all at once.
int do_start(std::vector<std::unique_ptr<Program>>& programs, const Args& a, const Options& o) {
  std::vector<Result> results;
  on_all(programs, results, [&](Program& p, Result& r) {
    p.keep_alive();
    quarnClient::NameList rms;
    p.begin_call();
    p.getRunManagerList(rms);
    if (!facade_ok(p, r)) return;
    if (std::find(rms.begin(), rms.end(), a[0]) == rms.end()) r.fail(exitUnknownId, unknown_run_manager(p, a[0]));
  });
  if (int e = first_failure(results)) {
    for (Result& r : results)
      if (!r.failed()) r.fail(exitRefused, "not started: another program cannot start " + a[0]);
    print(o, programs, results, "start");
    return e;
  }
  std::mutex m;
  std::condition_variable cv;
  size_t waiting = 0;
  bool go = false;
  on_all(programs, results, [&](Program& p, Result& r) {
    {
      std::unique_lock<std::mutex> g(m);
      if (++waiting == programs.size()) {
        go = true;
        cv.notify_all();
      }
      cv.wait(g, [&] { return go; });
    }
    p.begin_call();
    int code = p.StartRunManager(a[0]);
    finish_command(p, a[0], code, "started", r);
  });
  print(o, programs, results, "start");
  return first_failure(results);
}

// ---- watch -------------------------------------------------------------------

struct Frame {
  bool gone = false;
  Result result;
  std::vector<Status> st;
};

std::string table(const std::vector<std::unique_ptr<Program>>& programs, const std::vector<Frame>& frames) {
  // The first program stands for all, since names come from a set-up file and are then given to
  // every program.
  const bool named = !programs[0]->name.empty();
  const bool withHost = programs.size() > 1 || named;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> head = {"ID", "NAME", "STATE", "EVENTS", "WRITTEN", "EXPECTED", "RATE/Hz", "EFF/%",
                                   "kB/s", "TIME/s"};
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
      // A failed program has no rows; its error goes below the table, marked "gone" when it won't
      // be polled any more.
      notes.push_back((withHost ? programs[i]->label() + ": " : "") + (f.gone ? "gone: " : "") + f.result.error);
      continue;
    }
    for (const Status& s : f.st) {
      std::vector<std::string> row = {s.id, s.name, s.state, std::to_string(s.events), std::to_string(s.written),
                                      std::to_string(s.expected), fixed(s.rate, 1), fixed(s.eff, 1),
                                      fixed(s.time > 0 ? s.bytes / s.time / 1024 : 0, 1), fixed(s.time, 1)};
      if (withHost) row.insert(row.begin(), programs[i]->label());
      rows.push_back(row);
    }
  }
  std::vector<size_t> w(head.size(), 0);
  for (const auto& row : rows)
    for (size_t c = 0; c < row.size(); ++c) w[c] = std::max(w[c], row[c].size());
  std::string out;
  // The columns before EVENTS are text and are set to the left; the rest are numbers, set to the
  // right. The extra program column moves the border from 3 to 4.
  const size_t firstNumber = withHost ? 4 : 3;
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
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
// so the terminal is always restored on the way out.
int do_watch(std::vector<std::unique_ptr<Program>>& programs, const Args& ids, const Options& o, double interval,
             bool untilIdle) {
  // Must be the same two signals that main blocks before calling this. Blocked signals stay
  // pending while the threads poll and are collected by sigtimedwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Screen control codes are sent only to a terminal; JSON output and redirected output stay free
  // of them.
  const bool tty = !o.json && isatty(STDOUT_FILENO);
  std::vector<Frame> frames(programs.size());
  bool screen = false;
  std::string last;
  for (bool first = true;; first = false) {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < programs.size(); ++i) {
      if (frames[i].gone) continue;
      threads.emplace_back([&, i] {
        Frame& f = frames[i];
        f.result = Result();
        f.st.clear();
        // Only an unreachable program is gone for good. After a time-out or a refusal it is asked
        // again at the next poll and can come back into the table.
        if (!fetch_statuses(*programs[i], ids, f.st, f.result)) f.gone = f.result.exit == exitUnreachable;
      });
    }
    // All threads are joined before frames is read, so the code below needs no lock.
    for (std::thread& t : threads) t.join();

    if (first) {
      // Nothing to watch: the command fails as any other would.
      bool any = false;
      // One answering program is enough to keep watching. If there is none, every frame has
      // failed, so the first one's exit status is not 0.
      for (const Frame& f : frames) any = any || !f.result.failed();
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
        // Sent once. The alternate screen keeps the terminal's earlier contents, and both settings
        // are undone after the loop, which is why the loop is left by break from here on.
        if (!screen) std::cout << "\033[?1049h\033[?25l";  // own screen, no cursor
        screen = true;
        char when[32];
        time_t now = ::time(nullptr);
        strftime(when, sizeof when, "%T", localtime(&now));
        std::cout << "\033[H\033[2J" << "quarnctl watch  " << when << "  (Ctrl-C ends)\n\n" << last << std::flush;
      } else {
        std::cout << last << '\n' << std::flush;
      }
    }
    if (allGone) break;
    if (untilIdle && idle) break;
    timespec wait;
    // Splits the interval for timespec: 2.5 becomes 2 s and 500000000 ns.
    wait.tv_sec = static_cast<time_t>(interval);
    wait.tv_nsec = static_cast<long>((interval - static_cast<double>(wait.tv_sec)) * 1e9);
    // Waits out the interval and takes a signal in one step. A signal that came during the poll is
    // already pending, so the call returns at once and no handler is needed.
    int sig = sigtimedwait(&stopSignals, nullptr, &wait);
    if (sig == SIGINT || sig == SIGTERM) break;
  }
  if (screen) std::cout << "\033[?25h\033[?1049l" << last << std::flush;  // the last table stays in view
  for (size_t i = 0; i < frames.size(); ++i)
    if (frames[i].gone)
      std::cerr << "quarnctl: " << programs[i]->who() << ": the program went away (" << frames[i].result.error
                << ")\n";
  return exitOk;
}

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

// One line of a set-up file.
struct Member {
  std::string kind, name, url;
  Args rms;  // rm=: what start and stop act on; empty for every run manager
  bool builder() const { return kind == "builder"; }
};

// Leaves out ':' and blanks, so the "NAME: " prefix of an output line can be split off again
// without doubt.
bool good_name(const std::string& n) {
  for (char c : n)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
  return !n.empty();
}

// Bounds of a set-up file, which names a few dozen programs at most.
const size_t maxSetupBytes = 1u << 20;
const size_t maxSetupLine = 4096;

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
      if (++total > maxSetupBytes)
        return bad("the file is longer than " + std::to_string(maxSetupBytes >> 10) + " kB");
      if (ch == '\n') {
        more = true;
        break;
      }
      if (text.size() == maxSetupLine)
        return bad("the line is longer than " + std::to_string(maxSetupLine) + " bytes");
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
      if (out[k].name == m.name) return bad("the name " + m.name + " is taken (line " + std::to_string(lineOf[k]) + ")");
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

// Says which way a call to a set-up's program failed, before its cause.
void name_cause(Result& r) {
  // Words are added only for these causes. A reply code other than 1 already reads "the program
  // refused", so it isn't given a second "refused".
  if (r.exit == exitUnreachable || r.exit == exitTimeout)
    r.error = "did not answer: " + r.error;
  else if (r.exit == exitRefused && r.error.rfind("the program refused", 0) != 0)
    r.error = "refused: " + r.error;
}

// What start or stop acts on in one program.
struct Plan {
  Args rms;               // the run managers addressed
  std::vector<Status> st;  // their statuses when looked at
  Args started;           // those this command started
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

// Polls the statuses of run managers every 50 ms until `where` says each is
// where it should be (1), or one is where it never gets to be (-1), or the
// --timeout bound has passed.
bool await(Program& p, const Args& rms, const Options& o, const std::function<int(const Status&)>& where,
           const char* after, Result& r) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout);
  for (;;) {
    std::vector<Status> st;
    if (!fetch_statuses(p, rms, st, r)) {
      name_cause(r);
      return false;
    }
    const Status* waiting = nullptr;
    for (const Status& s : st) {
      int w = where(s);
      // One run manager in a wrong state ends the wait at once, whatever the others do.
      if (w < 0) {
        r.fail(exitRefused, "run manager " + s.id + " is " + s.state + " " + after);
        return false;
      }
      if (w == 0 && !waiting) waiting = &s;
    }
    if (!waiting) return true;
    // Looked at only after a poll, so at least one is made, and a state reached just before the
    // deadline still counts. The message names the first run manager that was not there yet.
    if (std::chrono::steady_clock::now() >= until) {
      r.fail(exitTimeout, "run manager " + waiting->id + " is still " + waiting->state + " " +
                              std::to_string(o.timeout) + " s " + after);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Runs f(i) for every program i of a group, each in its own thread.
void on_group(const std::vector<size_t>& group, const std::function<void(size_t)>& f) {
  std::vector<std::thread> threads;
  for (size_t i : group) threads.emplace_back([&f, i] { f(i); });
  for (std::thread& t : threads) t.join();
}

// Holds each thread of a group until all have come; then all go at once.
class Barrier {
 public:
  // n must be the exact number of threads that will call wait: with fewer, those that came wait
  // for ever. It serves once, since _go is never reset.
  explicit Barrier(size_t n) : _n(n) {}
  void wait() {
    std::unique_lock<std::mutex> g(_m);
    if (++_come == _n) {
      _go = true;
      _cv.notify_all();
    }
    // Tests _go rather than trusting the wake-up, so a spurious one doesn't let a thread through,
    // and the last to come doesn't wait at all.
    _cv.wait(g, [this] { return _go; });
  }

 private:
  std::mutex _m;
  std::condition_variable _cv;
  size_t _n, _come = 0;
  bool _go = false;
};

// Runs start or stop over a whole set-up. It refers to the caller's programs, members and options,
// which must outlive it; _plans and _results have one entry for each program, so threads working
// on different indices don't meet.
class SetupRun {
 public:
  SetupRun(std::vector<std::unique_ptr<Program>>& programs, const std::vector<Member>& members, const Args& ids,
           const Options& o)
      : _programs(programs), _members(members), _ids(ids), _o(o), _plans(programs.size()), _results(programs.size()) {
    // Splits the indices by kind. Each group keeps the file order, and report prints in that
    // order.
    for (size_t i = 0; i < members.size(); ++i) (members[i].builder() ? _builders : _frontends).push_back(i);
  }

  int start() {
    std::vector<size_t> all(_builders);
    all.insert(all.end(), _frontends.begin(), _frontends.end());
    // A first look that changes nothing. A run manager already in a run counts as a failure, so a
    // later undo can only touch runs that this command began.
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
      // One barrier for each round, sized to the group, so that its members send their first start
      // together.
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
          // Noted only after the program confirmed it. undo goes by this list, and run managers
          // after a failed one are not started.
          _plans[i].started.push_back(id);
        }
        // Running is the goal; another busy state is still on its way; one that is not busy has
        // fallen out of its start and fails at once. Only builders are waited for, because the
        // front-ends start after them.
        if (builders)
          await(p, _plans[i].started, _o, [](const Status& s) { return s.state == running() ? 1 : s.busy ? 0 : -1; },
                "after its start", r);
      });
      if (int e = report(*group, "start")) {
        std::cerr << "quarnctl: the set-up is not started; what was started is stopped again\n";
        // Covers both groups: if a front-end fails, the builders from the round before are stopped
        // as well. The status returned is that of the failure, not of the clean-up.
        undo();
        return e;
      }
    }
    return exitOk;
  }

  int stop() {
    stop_group(_frontends);
    int e = report(_frontends, "stop");
    // A program that can't be reached sends nothing more, so it doesn't hold up the builders. Any
    // other failure leaves open whether data are still coming, and ends the sequence here.
    for (size_t i : _frontends)
      if (_results[i].failed() && _results[i].exit != exitUnreachable) {
        std::cerr << "quarnctl: the builders are left running: " << _programs[i]->who()
                  << " may still be sending\n";
        return e;
      }
    stop_group(_builders);
    int b = report(_builders, "stop");
    // The front-ends' status goes first: with one of them unreachable the result is 3 even when
    // all builders stopped properly.
    return e ? e : b;
  }

 private:
  // Status keeps its state as text, so the comparison in start needs the library's own word for
  // Running.
  static const std::string& running() {
    static const std::string s = Quarn::RunState::status_str(Quarn::RunState::Running);
    return s;
  }

  // Prints what a group did, in file order; the first failure's status.
  int report(const std::vector<size_t>& group, const char* command) {
    int e = exitOk;
    for (size_t i : group) {
      print_one(_o, *_programs[i], _results[i], command, true);
      // Keeps the first status that isn't 0 while still printing every program of the group.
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
        // It is already on its way out, so it is waited for without a second stop, which the
        // program might refuse.
        if (s.state == Quarn::RunState::status_str(Quarn::RunState::Stopping)) continue;
        Result one;
        p.begin_call();
        int code = p.StopRunManager(s.id);
        finish_command(p, s.id, code, "stopped", one);
        std::vector<Status> now;
        Result again;
        // After a refusal the status is fetched again. If the run has ended meanwhile, the refusal
        // is dropped and the line reads "not in a run"; if the look itself fails, the refusal
        // stands.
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
      // An accepted stop doesn't mean that the run is over, so the states are polled until none is
      // busy. Builders may be stopped only after this has succeeded for the front-ends.
      await(p, inRun, _o, [](const Status& s) { return s.busy ? 0 : 1; }, "after its stop", r);
    });
  }

  // Stops again what a failed start started: front-ends first, then builders.
  void undo() {
    for (const std::vector<size_t>* group : {&_frontends, &_builders}) {
      std::vector<size_t> some;
      for (size_t i : *group)
        if (!_plans[i].started.empty()) some.push_back(i);
      // Separate from _results, which hold the start's outcome and have been printed already.
      // Programs without a confirmed start are left out of the calls and of the output.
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
            // The loop goes on after a failed stop, so the other run managers still get theirs.
            // With several failures the last one is the one printed.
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

// ---- command line -----------------------------------------------------------------

struct Command {
  const char* name;
  const char* args;
  // Counted without the options that main takes out of the list for monitor and watch, and not
  // applied to start and stop with a set-up.
  size_t min, max;  // number of arguments
  const char* summary;
  const char* help;
  // Empty for start and watch, which need all programs together and are dispatched by main before
  // it would call this.
  Handler run;
};

const size_t many = std::numeric_limits<size_t>::max();

std::vector<Command> commands() {
  using namespace std::placeholders;
  return {
      {"list", "", 0, 0, "the run managers and modules", "Prints \"runmanager ID\" and \"module ID\" lines, run managers first.", do_list},
      {"modules", "RM", 1, 1, "the modules of a run manager", "Prints the modules of run manager RM, one per line, in the order they were added.",
       std::bind(do_names, _1, _2, _3, _4, true)},
      {"params", "ID", 1, 1, "the parameter names of an object", "Prints the names of the parameters of module or run manager ID, one per line.",
       std::bind(do_names, _1, _2, _3, _4, false)},
      {"get", "ID NAME", 2, 2, "a parameter's value", "Prints the value of parameter NAME of ID in its text form (vectors as \"< a b c >\").\n"
       "With --json: its type and its value as a JSON number, boolean or array.", do_get},
      {"set", "ID NAME VALUE...", 3, many, "sets a parameter", "Sets parameter NAME of ID. The values are read as the parameter's own type\n"
       "(booleans as true/false, 1/0, yes/no, on/off; integers in decimal, 0x hexadecimal or 0 octal);\n"
       "several values set a vector. The program refuses a value of the wrong length.", do_set},
      {"status", "[ID...]", 0, many, "one status line per object", "Prints \"ID STATE\" and the status line of each object named, or of every\n"
       "object when none is.", do_status},
      {"ready", "ID", 1, 1, "gets a run manager or module ready", "Sends GetReady to ID.", facade_command(&quarnClient::GetReady, "ready")},
      {"start", "RM", 1, 1, "starts a run manager", "Starts run manager RM. With several --url, every program is checked first (it\n"
       "answers, takes the credential, has RM) and none is started unless all pass; then\n"
       "the starts are sent to all programs at the same moment. With --setup, builders\n"
       "first (\"quarnctl help setup\").", nullptr},
      {"stop", "RM", 1, 1, "stops a run manager", "Stops run manager RM. With --setup, front-ends first\n"
       "(\"quarnctl help setup\").", facade_command(&quarnClient::StopRunManager, "stopped", true)},
      {"pause", "ID", 1, 1, "pauses a run", "Sends Pause to ID.", facade_command(&quarnClient::Pause, "paused")},
      {"continue", "ID", 1, 1, "continues a paused run", "Sends Continue to ID.", facade_command(&quarnClient::Continue, "continued")},
      {"reset", "ID", 1, 1, "resets an object", "Sends Reset to ID.", facade_command(&quarnClient::Reset, "reset")},
      {"max-events", "RM N", 2, 2, "sets the events a run takes", "Sets the maximum number of events of run manager RM to N.", do_max_events},
      {"activate", "RM", 1, 1, "activates a run manager", "Puts run manager RM into the program's active set.", do_activate},
      {"monitor", "ID [-o FILE]", 1, 1, "fetches monitoring data", "Writes the monitoring data of ID to standard output as they are, or to FILE.\n"
       "With several --url, -o is needed and each program's data go to FILE.HOST.\n"
       "With --json and no FILE, the data come base64-encoded in \"data\".", do_monitor},
      {"reset-monitor", "ID", 1, 1, "clears monitoring data", "Resets the monitoring data of ID.", facade_command(&quarnClient::resetMonitorData, "monitor data reset")},
      {"update", "", 0, 0, "every status and parameter", "Prints \"status ID STATE ...\" lines, then \"parameter ID NAME = VALUE\" lines.", do_update},
      {"watch", "[--until-idle] [--interval S] [ID...]", 0, many, "a live table of the objects",
       "Redraws a table of the objects named, or of every object, each second (or every S\n"
       "seconds) until Ctrl-C or SIGTERM, or until every program has gone away; with\n"
       "--until-idle also once no watched object is in a run. Ends with status 0 then.\n"
       "Without a terminal each table is printed in turn; with --json each poll is one\n"
       "JSON line per program.", nullptr},
      {"stop-server", "", 0, 0, "ends the remote-control service", "Asks the program's remote-control service to end.", do_stop_server},
  };
}

const char* const exitHelp =
    "Exit status:\n"
    "  0  done\n"
    "  1  the program refused (its reason is printed)\n"
    "  2  bad command line, or a malformed set-up file\n"
    "  3  cannot reach the program (connection refused, unknown host, connection lost,\n"
    "     turned away at its connection limit, a TLS certificate not trusted)\n"
    "  4  time-out: the program did not answer in time\n"
    "  5  unknown identifier or parameter\n"
    "  6  wrong or missing credential\n"
    "  7  not a Quarn service, or a broken reply\n"
    "  8  a local failure (an output file cannot be written, a set-up file cannot be read)\n"
    "With several programs: the status of the first, in --url order, that failed; with\n"
    "--setup, start and stop give the status of the program that ended them.\n";

void tool_help(std::ostream& os) {
  os << "Usage: quarnctl [--url URL]... [--user U --password P] [--cacert FILE] [--json] [--timeout S]\n"
        "                COMMAND [ARG...]\n"
        "       quarnctl --setup FILE [OPTION]... start|stop [RM...] | COMMAND [ARG...]\n"
        "Steers acquisition programs through their remote-control service. Options may stand\n"
        "before or after the command; \"--\" ends them (a negative number is a value anyway).\n\n"
        "Options:\n"
        "  -u, --url URL      the program to address, as http://HOST:PORT, https://HOST:PORT or\n"
        "                     HOST:PORT (plain HTTP); give it several times to address several\n"
        "                     programs at once (output lines then start with \"HOST:PORT: \").\n"
        "                     Default: $QUARN_URL\n"
        "      --setup FILE   the programs named in a set-up file, builders and front-ends:\n"
        "                     start and stop take them in order, output lines start with\n"
        "                     \"NAME: \" (\"quarnctl help setup\" tells the format and the order)\n"
        "      --cacert FILE  the CA certificates (PEM) that an https:// program's certificate must\n"
        "                     chain to; its host name or address must match too. Default:\n"
        "                     $QUARN_CACERT, else the system's store\n"
        "      --user U       user for HTTP basic authentication (default $QUARN_USER)\n"
        "      --password P   its password (default $QUARN_PASSWORD, which keeps it out of ps)\n"
        "  -j, --json         one JSON object per program and line, with \"host\", \"command\", \"ok\"\n"
        "      --timeout S    seconds to wait to connect and for each answer (default 10)\n"
        "  -h, --help         this text; \"quarnctl COMMAND --help\" tells about one command\n\n"
        "Commands:\n";
  for (const Command& c : commands()) {
    std::string lhs = std::string(c.name) + (*c.args ? " " : "") + c.args;
    os << "  " << lhs << std::string(lhs.size() < 40 ? 40 - lhs.size() : 1, ' ') << c.summary << '\n';
  }
  os << "Identifiers are those of the program (\"16\", \"0x10\" and \"020\" name the same object).\n\n" << exitHelp;
}

int usage_error(const std::string& what) {
  std::cerr << "quarnctl: " << what << "\nTry \"quarnctl --help\".\n";
  return exitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const char* u = std::getenv("QUARN_USER")) o.user = u;
  if (const char* p = std::getenv("QUARN_PASSWORD")) o.password = p;
  if (const char* ca = std::getenv("QUARN_CACERT")) o.cacert = ca;
  bool passwordGiven = std::getenv("QUARN_PASSWORD") != nullptr;
  // Options are taken wherever they stand, before the command or after it;
  // "--" ends them. What is left, in order, is the command and its words.
  Args words;
  bool help = false;
  size_t literal = std::numeric_limits<size_t>::max();  // words from here on follow "--"
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      literal = words.size();
      words.insert(words.end(), argv + i + 1, argv + argc);
      break;
    }
    // A negative number is a value, not an option.
    if (a.size() < 2 || a[0] != '-' || std::isdigit(static_cast<unsigned char>(a[1])) || a[1] == '.') {
      words.push_back(a);
      continue;
    }
    std::string name = a, value;
    bool attached = false;
    if (a.compare(0, 2, "--") == 0 && a.find('=') != std::string::npos) {
      name = a.substr(0, a.find('='));
      value = a.substr(a.find('=') + 1);
      attached = true;
    } else if (a.size() > 2 && a[1] == 'u') {
      name = "-u";
      value = a.substr(2);
      attached = true;
    }
    static const char* const flags[] = {"--json", "-j", "--help", "-h"};
    static const char* const valued[] = {"--url", "-u", "--user", "--password", "--timeout", "--setup", "--cacert"};
    const bool isFlag = std::find_if(std::begin(flags), std::end(flags), [&](const char* f) { return name == f; }) !=
                        std::end(flags);
    const bool isValued = std::find_if(std::begin(valued), std::end(valued),
                                       [&](const char* f) { return name == f; }) != std::end(valued);
    if (!isFlag && !isValued) {
      // The command's own options (monitor -o, watch --interval ...) are
      // looked at with the command.
      words.push_back(a);
      continue;
    }
    if (isFlag && attached) return usage_error(name + " takes no value");
    if (isValued && !attached) {
      if (i + 1 >= argc) return usage_error(name + " needs a value");
      value = argv[++i];
    }
    if (name == "--url" || name == "-u") {
      o.urls.push_back(value);
    } else if (name == "--user") {
      o.user = value;
    } else if (name == "--password") {
      o.password = value;
      passwordGiven = true;
    } else if (name == "--json" || name == "-j") {
      o.json = true;
    } else if (name == "--setup") {
      o.setup = value;
    } else if (name == "--cacert") {
      o.cacert = value;
    } else if (name == "--timeout") {
      if (!parse(value, o.timeout) || o.timeout <= 0) return usage_error("--timeout takes a number of seconds");
    } else {
      help = true;
    }
  }
  if (words.empty()) {
    if (help) return tool_help(std::cout), exitOk;
    tool_help(std::cerr);
    return exitUsage;
  }
  if (literal > 0 && words[0].size() > 1 && words[0][0] == '-') return usage_error("unknown option " + words[0]);
  const std::vector<Command> table = commands();
  std::string name = words[0];
  Args args(words.begin() + 1, words.end());
  // Index in args of the first word after "--".
  const size_t plain = literal == std::numeric_limits<size_t>::max() ? args.size() : literal > 0 ? literal - 1 : 0;
  if (name == "help") {
    if (args.empty()) return tool_help(std::cout), exitOk;
    if (args[0] == "setup") return std::cout << setupHelp << '\n' << exitHelp, exitOk;
    name = args[0];
    help = true;
  }
  auto cmd = std::find_if(table.begin(), table.end(), [&](const Command& k) { return name == k.name; });
  if (cmd == table.end()) return usage_error("unknown command \"" + name + "\"");
  const std::string usage = std::string("usage: quarnctl [OPTION]... ") + cmd->name + (*cmd->args ? " " : "") + cmd->args;
  if (help) {
    std::cout << usage << "\n" << cmd->help << "\n\n" << exitHelp;
    return exitOk;
  }

  // Options of the commands that have some.
  std::string outFile;
  double interval = 1.0;
  bool untilIdle = false;
  {
    Args rest;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (i >= plain) {
        rest.push_back(a);
      } else if (name == "monitor" && (a == "-o" || a == "--output") && i + 1 < args.size()) {
        outFile = args[++i];
      } else if (name == "watch" && a == "--until-idle") {
        untilIdle = true;
      } else if (name == "watch" && (a == "--interval" || a == "-n") && i + 1 < args.size()) {
        if (!parse(args[++i], interval) || !(interval >= 0.1 && interval <= 3600))
          return usage_error("watch: --interval takes seconds, from 0.1 to 3600");
      } else if (a.size() > 1 && a[0] == '-' && !std::isdigit(static_cast<unsigned char>(a[1])) && a[1] != '.') {
        return usage_error(name + ": unknown option or missing value: " + a + "\n" + usage);
      } else {
        rest.push_back(a);
      }
    }
    args = rest;
  }
  // With a set-up, start and stop take any number of run managers, none for all.
  const bool sequence = !o.setup.empty() && (name == "start" || name == "stop");
  if (!sequence && (args.size() < cmd->min || args.size() > cmd->max)) return usage_error(usage);
  // Identifiers in their canonical text, as the program keys its registry.
  const size_t ids = name == "status" || name == "watch" || sequence ? args.size() : std::min<size_t>(args.size(), 1);
  for (size_t i = 0; i < ids; ++i) args[i] = Quarn::DAQid(args[i]).str();
  if (name == "max-events") {
    int n = 0;
    if (!parse(args[1], n) || n < 0) return usage_error("max-events: N must be a number of events, 0 or more");
  }
  if (name == "monitor") args.push_back(outFile);

  std::vector<Member> members;
  if (!o.setup.empty()) {
    if (!o.urls.empty()) return usage_error("--setup and --url exclude each other");
    if (int e = read_setup(o.setup, members)) return e;
    for (const Member& m : members) o.urls.push_back(m.url);
  }
  if (o.urls.empty()) {
    const char* env = std::getenv("QUARN_URL");
    if (!env || !*env) return usage_error("no program given: use --url URL or set QUARN_URL");
    o.urls.push_back(env);
  }
  if (!o.user.empty() && !passwordGiven) return usage_error("--user needs --password (or QUARN_PASSWORD)");
  if (o.user.empty() && passwordGiven && std::getenv("QUARN_PASSWORD") == nullptr)
    return usage_error("--password needs --user");
  for (const std::string& u : o.urls) {
    const std::string why = bad_url(u);
    if (!why.empty()) return usage_error("cannot speak to \"" + printable(u) + "\": " + why);
  }
  if (name == "monitor" && o.urls.size() > 1 && outFile.empty())
    return usage_error("monitor: with several programs, -o FILE is needed");

  std::vector<std::unique_ptr<Program>> programs;
  for (const std::string& u : o.urls) programs.emplace_back(new Program(normal_url(u), o));
  for (size_t i = 0; i < members.size(); ++i) {
    programs[i]->name = members[i].name;
    programs[i]->kind = members[i].kind;
  }

  if (name == "watch") {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Before any thread starts, so every thread inherits the mask.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return do_watch(programs, args, o, interval, untilIdle);
  }
  if (sequence) {
    SetupRun run(programs, members, args, o);
    return name == "start" ? run.start() : run.stop();
  }
  if (name == "start") return do_start(programs, args, o);
  std::vector<Result> results;
  on_all(programs, results, [&](Program& p, Result& r) { cmd->run(p, args, o, r); });
  print(o, programs, results, cmd->name);
  return first_failure(results);
}
