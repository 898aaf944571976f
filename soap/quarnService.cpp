// The remote-control service: a poller thread that accepts connections and
// waits for their first bytes, and a bounded pool of workers that each serve
// one request at a time through their own gSOAP context (and, with a
// certificate, their own TLS context).
#include <quarn/soap/quarnService.h>

#include <quarn/DAQmanager.h>
#include <quarn/logger.h>
#include <quarn/Module.h>
#include <quarn/RunManager.h>
#include <quarn/soap/clientParams.h>
#include <quarn/soap/quarnWire.h>
#include <quarn/soap/statusPages.h>

#pragma GCC visibility push(default)
#include "soapquarnSOAPService.h"
#pragma GCC visibility pop

#include "detail/Locks.h"
#include "serviceRequest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>
#include <type_traits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>  // call_once
#include <set>
#include <thread>
#include <vector>

// The WSDL generated from the service definition, embedded at build time.
extern const char quarnServiceWsdl[];

using Quarn::DAQmanager;
using Quarn::DAQObject;
using Quarn::Module;
using Quarn::Parameter;
using Quarn::RunManager;
using Quarn::RunState;
using Quarn::detail::NoCancel;
using Quarn::detail::PlainCondition;
using Quarn::detail::PlainLock;
using Quarn::detail::PlainMutex;

namespace {

// ---- the index of the live objects -------------------------------------------

// Process-wide mirror of the manager's registry, fed by its notices; never
// destroyed, so a notice at any time finds it. One mutex guards the maps,
// the pins, the command tokens and the exclusive gate; each is held for a
// few map operations, or released while waiting. The waits that run in the
// program's threads (a destructor's notice, an Exclusive section) hold
// cancellation off: a destructor must not reach a cancellation point, and a
// gate left half-entered would hold every request off for good.
class Index : public Observer {
 public:
  static Index& get() {
    static Index* index = new Index;
    return *index;
  }

  // Once per process: takes the objects registered so far, then follows the
  // notices.
  void attach() {
    std::call_once(_attached, [this] {
      DAQmanager* mgr = DAQmanager::theDAQmanager();
      {
        PlainLock hold(_m);
        _modules = mgr->ModuleMap();
        _rms = mgr->RunMmap();
      }
      mgr->addObserver(*this);
    });
  }

  void update(Observable*, Argument* arg) override {
    const DAQmanager::MessageArg* a = dynamic_cast<const DAQmanager::MessageArg*>(arg);
    if (!a) return;
    const DAQmanager::Message& msg = (*a)();
    switch (msg.first) {
      case DAQmanager::nwModule: enter(reinterpret_cast<Module*>(msg.second)); break;
      case DAQmanager::nwRunManager: enter(reinterpret_cast<RunManager*>(msg.second)); break;
      case DAQmanager::rmModule: leave(reinterpret_cast<Module*>(msg.second)); break;
      case DAQmanager::rmRunManager: leave(reinterpret_cast<RunManager*>(msg.second)); break;
      default: break;
    }
  }

  // The object registered under id, pinned (null when there is none).
  template <class T>
  T* pin(const std::string& id) {
    PlainLock hold(_m);
    T* obj = find(static_cast<T*>(nullptr), id);
    if (obj) ++_pins[obj];
    return obj;
  }
  void unpin(const void* obj) {
    PlainLock hold(_m);
    std::map<const void*, int>::iterator it = _pins.find(obj);
    if (it == _pins.end()) return;
    if (--it->second == 0) {
      _pins.erase(it);
      _cv.notify_all();
    }
  }

  std::vector<std::string> moduleIds() {
    PlainLock hold(_m);
    return keys(_modules);
  }
  std::vector<std::string> runManagerIds() {
    PlainLock hold(_m);
    return keys(_rms);
  }

  // One command at a time per object. Only the service's workers take one.
  void takeToken(const void* obj) {
    PlainLock hold(_m);
    while (_busy.count(obj) != 0) _cv.wait(_m);
    _busy.insert(obj);
  }
  void giveToken(const void* obj) {
    PlainLock hold(_m);
    _busy.erase(obj);
    _cv.notify_all();
  }

  // The gate between requests that read module lists and the program's
  // changes of them; an exclusive section waiting keeps new requests out.
  void enterShared() {
    PlainLock hold(_m);
    while (_writer || _writersWaiting != 0) _cv.wait(_m);
    ++_readers;
  }
  void leaveShared() {
    PlainLock hold(_m);
    if (--_readers == 0) _cv.notify_all();
  }
  void enterExclusive() {
    NoCancel nocancel;
    PlainLock hold(_m);
    ++_writersWaiting;
    while (_writer || _readers != 0) _cv.wait(_m);
    --_writersWaiting;
    _writer = true;
  }
  void leaveExclusive() {
    PlainLock hold(_m);
    _writer = false;
    _cv.notify_all();
  }

  // Monitor hooks hand out bytes valid until their next call: one call at a
  // time in the process, the bytes copied before the next.
  PlainMutex monitor;

 private:
  Index() = default;

  DAQmanager::ModulesMap& mapOf(Module*) QUARN_REQUIRES(_m) { return _modules; }
  DAQmanager::RunManagerMap& mapOf(RunManager*) QUARN_REQUIRES(_m) { return _rms; }
  template <class T>
  T* find(T* kind, const std::string& id) QUARN_REQUIRES(_m) { return lookup(mapOf(kind), id); }
  template <class T>
  static T* lookup(const std::map<std::string, T*>& m, const std::string& id) {
    typename std::map<std::string, T*>::const_iterator it = m.find(id);
    return it == m.end() ? nullptr : it->second;
  }
  template <class T>
  static std::vector<std::string> keys(const std::map<std::string, T*>& m) {
    std::vector<std::string> out;
    out.reserve(m.size());
    for (const auto& kv : m) out.push_back(kv.first);
    return out;
  }
  template <class T>
  void enter(T* obj) {
    if (!obj) return;
    const std::string key = obj->get_id().str();
    PlainLock hold(_m);
    mapOf(obj)[key] = obj;
  }
  // In the thread that destroys obj: out of the index, then no request may
  // still use it.
  template <class T>
  void leave(T* obj) {
    if (!obj) return;
    const std::string key = obj->get_id().str();
    NoCancel nocancel;
    PlainLock hold(_m);
    std::map<std::string, T*>& m = mapOf(obj);
    typename std::map<std::string, T*>::iterator it = m.find(key);
    if (it != m.end() && it->second == obj) m.erase(it);
    const void* p = obj;
    while (_pins.count(p) != 0) _cv.wait(_m);
  }

  std::once_flag _attached;
  PlainMutex _m;
  PlainCondition _cv;  // waited on with _m: pins, tokens and the gate
  DAQmanager::ModulesMap _modules QUARN_GUARDED_BY(_m);
  DAQmanager::RunManagerMap _rms QUARN_GUARDED_BY(_m);
  std::map<const void*, int> _pins QUARN_GUARDED_BY(_m);
  std::set<const void*> _busy QUARN_GUARDED_BY(_m);
  int _readers QUARN_GUARDED_BY(_m) = 0;
  int _writersWaiting QUARN_GUARDED_BY(_m) = 0;
  bool _writer QUARN_GUARDED_BY(_m) = false;
};

// A pinned object for the span of a scope.
template <class T>
class Pinned {
 public:
  explicit Pinned(const std::string& id) : _obj(Index::get().pin<T>(id)) {}
  ~Pinned() {
    if (_obj) Index::get().unpin(_obj);
  }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  T* get() const { return _obj; }
  T* operator->() const { return _obj; }
  explicit operator bool() const { return _obj != nullptr; }

 private:
  T* _obj;
};

// A run manager, or else a module, under one identifier, pinned.
struct Target {
  explicit Target(const std::string& id) : rm(id), mod(rm ? std::string() : id) {}
  DAQObject* object() const {
    if (rm) return rm.get();
    return mod.get();
  }
  Pinned<RunManager> rm;
  Pinned<Module> mod;
};

class Token {
 public:
  explicit Token(const void* obj) : _obj(obj) { Index::get().takeToken(obj); }
  ~Token() { Index::get().giveToken(_obj); }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

 private:
  const void* _obj;
};

class SharedGate {
 public:
  SharedGate() { Index::get().enterShared(); }
  ~SharedGate() { Index::get().leaveShared(); }
  SharedGate(const SharedGate&) = delete;
  SharedGate& operator=(const SharedGate&) = delete;
};

// ---- wire conversions -----------------------------------------------------------

// The core's Stopped (a run that ended) has no wire value: it reads as
// Ready, which is what the acquisition manager leaves a stopped run manager in.
ns1__StatusType wire_status(RunState::StatusType s) {
  switch (s) {
    case RunState::NotReady: return ns1__StatusType__NotReady;
    case RunState::GettingReady: return ns1__StatusType__GettingReady;
    case RunState::Ready: return ns1__StatusType__Ready;
    case RunState::Starting: return ns1__StatusType__Starting;
    case RunState::Paused: return ns1__StatusType__Paused;
    case RunState::Running: return ns1__StatusType__Running;
    case RunState::Stopping: return ns1__StatusType__Stopping;
    case RunState::Stopped: return ns1__StatusType__Ready;
    case RunState::TimeOut: return ns1__StatusType__TimeOut;
    default: return ns1__StatusType__NotDefined;
  }
}

bool in_run(RunState::StatusType s) {
  return s == RunState::Starting || s == RunState::Running || s == RunState::Paused ||
         s == RunState::Stopping;
}

ns1__Status* status_of(soap* s, DAQObject* obj) {
  RunState& rs = obj->get_status();
  ns1__Status* st = soap_new_ns1__Status(s);
  st->daqid = obj->get_id().str();
  st->name = rs.get_name();
  st->state = wire_status(rs.get_status());
  st->nexpected = static_cast<int>(rs.n_expected());
  st->ntrigger = rs.n_trigger();
  st->nwritten = static_cast<int>(rs.n_written());
  st->eff = rs.eff();
  st->rate = rs.rate(true);
  st->throughput = rs.get_throughput();
  st->time = rs.time();
  return st;
}

// The wire wrapper of each value type, with its name and constructor.
template <class T>
struct Wire;
#define QUARN_SERVICE_WIRE(Type, anyType, builtin)              \
  template <>                                                    \
  struct Wire<Type> {                                            \
    typedef anyType W;                                           \
    static const char* name() { return #Type; }                  \
    static anyType* make(soap* s) { return soap_new_##anyType(s); } \
  };
QUARN_CLIENT_VALUE_ROWS(QUARN_SERVICE_WIRE)
#undef QUARN_SERVICE_WIRE

template <class T>
void put(soap* s, std::vector<xsd__anyType*>& out, T v) {
  typename Wire<T>::W* w = Wire<T>::make(s);
  w->__item = v;
  out.push_back(w);
}

// Writes p's type name and values when p is a Par<T> or Par<vector<T>>.
template <class T>
bool read_as(soap* s, Parameter* p, ns1__ParameterValue* pv) {
  if (Quarn::Par<T>* sc = dynamic_cast<Quarn::Par<T>*>(p)) {
    pv->type = Wire<T>::name();
    put<T>(s, pv->values->item, sc->get_value());
    return true;
  }
  if (Quarn::Par<std::vector<T>>* vc = dynamic_cast<Quarn::Par<std::vector<T>>*>(p)) {
    pv->type = std::string("vector<") + Wire<T>::name() + ">";
    for (T v : vc->get_value()) put<T>(s, pv->values->item, v);
    return true;
  }
  return false;
}

// The wire form of p, or null when its value type has no wire form.
ns1__Parameter* wire_parameter(soap* s, const std::string& owner, Parameter* p) {
  ns1__Parameter* wp = soap_new_ns1__Parameter(s);
  wp->daqid = owner;
  wp->value = soap_new_ns1__ParameterValue(s);
  wp->value->name = p->get_name();
  wp->value->values = soap_new_ns1__valueType(s);
#define QUARN_SERVICE_READ(Type, anyType, builtin) \
  if (read_as<Type>(s, p, wp->value)) return wp;
  QUARN_CLIENT_VALUE_ROWS(QUARN_SERVICE_READ)
#undef QUARN_SERVICE_READ
  return nullptr;
}

// A wire value read as a number, of whichever of the wire's types it came.
struct WireNumber {
  enum Kind { none, boolean, integral, floating } kind = none;
  bool isUnsigned = false;
  long long i = 0;
  unsigned long long u = 0;
  long double f = 0;
};

template <class W>
bool as_number(const xsd__anyType* v, WireNumber& n) {
  const W* w = dynamic_cast<const W*>(v);
  if (!w) return false;
  typedef decltype(w->__item) T;
  if (std::is_same<T, bool>::value) {
    n.kind = WireNumber::boolean;
    n.u = w->__item ? 1 : 0;
  } else if (std::is_floating_point<T>::value) {
    n.kind = WireNumber::floating;
    n.f = static_cast<long double>(w->__item);
  } else if (std::is_unsigned<T>::value) {
    n.kind = WireNumber::integral;
    n.isUnsigned = true;
    n.u = static_cast<unsigned long long>(w->__item);
  } else {
    n.kind = WireNumber::integral;
    n.i = static_cast<long long>(w->__item);
  }
  return true;
}

WireNumber number_of(const xsd__anyType* v) {
  WireNumber n;
#define QUARN_SERVICE_NUMBER(Type, anyType, builtin) \
  if (n.kind == WireNumber::none && v) as_number<anyType>(v, n);
  QUARN_CLIENT_VALUE_ROWS(QUARN_SERVICE_NUMBER)
#undef QUARN_SERVICE_NUMBER
  return n;
}

std::string text_of(const WireNumber& n) {
  if (n.kind == WireNumber::boolean) return n.u ? "true" : "false";
  if (n.kind == WireNumber::floating) {
    std::ostringstream os;
    os.precision(17);
    os << static_cast<double>(n.f);
    return os.str();
  }
  return n.isUnsigned ? std::to_string(n.u) : std::to_string(n.i);
}

// n as a T when T holds its value exactly; else false with the reason.
template <class T>
bool exactly(const WireNumber& n, T& out, std::string& why) {
  typedef std::numeric_limits<T> L;
  if (n.kind == WireNumber::none) {
    why = "the value sent is not a number";
    return false;
  }
  if (std::is_same<T, bool>::value) {
    // A truth value, or the integer 0 or 1.
    if (n.kind == WireNumber::boolean || (n.kind == WireNumber::integral && (n.isUnsigned ? n.u : static_cast<unsigned long long>(n.i)) <= 1)) {
      out = static_cast<T>(n.isUnsigned || n.kind == WireNumber::boolean ? n.u != 0 : n.i != 0);
      return true;
    }
    why = text_of(n) + " is not a truth value";
    return false;
  }
  if (n.kind == WireNumber::boolean) {
    why = "a truth value is not a number";
    return false;
  }
  if (L::is_integer) {
    if (n.kind == WireNumber::floating) {
      if (!std::isfinite(n.f) || n.f != std::trunc(n.f)) {
        why = text_of(n) + " is not a whole number";
        return false;
      }
      if (n.f < static_cast<long double>(L::lowest()) || n.f > static_cast<long double>(L::max())) {
        why = text_of(n) + " is out of its range";
        return false;
      }
      out = n.f < 0 ? static_cast<T>(static_cast<long long>(n.f)) : static_cast<T>(static_cast<unsigned long long>(n.f));
      return true;
    }
    const bool fits = n.isUnsigned ? n.u <= static_cast<unsigned long long>(L::max())
                                   : n.i >= static_cast<long long>(L::lowest()) &&
                                         (n.i < 0 || static_cast<unsigned long long>(n.i) <= static_cast<unsigned long long>(L::max()));
    if (!fits) {
      why = text_of(n) + " is out of its range";
      return false;
    }
    out = n.isUnsigned ? static_cast<T>(n.u) : static_cast<T>(n.i);
    return true;
  }
  // A floating-point parameter: the value must survive the way there and back.
  if (n.kind == WireNumber::floating) {
    if (std::isnan(n.f) || std::isinf(n.f)) {
      out = static_cast<T>(n.f);
      return true;
    }
    if (std::fabs(n.f) > static_cast<long double>(L::max()) || static_cast<long double>(static_cast<T>(n.f)) != n.f) {
      why = text_of(n) + " is not held exactly";
      return false;
    }
    out = static_cast<T>(n.f);
    return true;
  }
  const T v = n.isUnsigned ? static_cast<T>(n.u) : static_cast<T>(n.i);
  const bool same = n.isUnsigned ? static_cast<long double>(v) == static_cast<long double>(n.u)
                                 : static_cast<long double>(v) == static_cast<long double>(n.i);
  if (!same) {
    why = text_of(n) + " is not held exactly";
    return false;
  }
  out = v;
  return true;
}

// Outcome of setting p from wire values as a T: not a parameter of T, set,
// or refused with the reason.
enum class SetResult { other, done, refused };

template <class T>
SetResult write_as(Parameter* p, const std::vector<xsd__anyType*>& vals, std::string& why) {
  if (Quarn::Par<T>* sc = dynamic_cast<Quarn::Par<T>*>(p)) {
    T v{};
    if (vals.size() != 1) {
      why = std::string("takes one ") + Wire<T>::name() + ", not " + std::to_string(vals.size()) + " values";
      return SetResult::refused;
    }
    if (!exactly<T>(number_of(vals.front()), v, why)) {
      why = std::string("takes one ") + Wire<T>::name() + ": " + why;
      return SetResult::refused;
    }
    sc->set_value(v, true);
    return SetResult::done;
  }
  if (Quarn::Par<std::vector<T>>* vc = dynamic_cast<Quarn::Par<std::vector<T>>*>(p)) {
    const size_t n = vc->get_value().size();
    const std::string takes = "takes " + std::to_string(n) + " " + Wire<T>::name() + " value" + (n == 1 ? "" : "s");
    // A vector keeps the length the program gave it.
    if (vals.size() != n) {
      why = takes + ", not " + std::to_string(vals.size());
      return SetResult::refused;
    }
    std::vector<T> next(n);
    for (size_t i = 0; i < n; ++i) {
      T v{};
      if (!exactly<T>(number_of(vals[i]), v, why)) {
        why = takes + ": value " + std::to_string(i + 1) + ": " + why;
        return SetResult::refused;
      }
      next[i] = v;
    }
    vc->set_value(next, true);
    return SetResult::done;
  }
  return SetResult::other;
}

// ---- the worker ----------------------------------------------------------------

// What a program sets before start: the settings of one time of serving.
struct ServiceSettings {
  quarnService::Limits limits;
  std::string observerUser, observerPassword, operatorUser, operatorPassword;
  bool open = false;
  std::string certFile, keyFile, keyPassword;  // no certificate: plain HTTP
  bool plainCredentials = false;
  quarnService::PageHandler pages = Quarn::statusPages();

  bool credentials() const { return !observerUser.empty() || !operatorUser.empty(); }
  bool tls() const { return !certFile.empty(); }
};

// What OpenSSL's error queue says, oldest first, and the queue emptied.
std::string ssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out.empty() ? std::string("no reason given") : out;
}

int key_password(char* buf, int size, int, void* user) {
  const std::string& pw = *static_cast<const std::string*>(user);
  if (size <= 0 || pw.size() >= static_cast<size_t>(size)) return 0;
  std::memcpy(buf, pw.data(), pw.size());
  return static_cast<int>(pw.size());
}

// Gives the soap context a TLS server context with the settings'
// certificate and key: TLS 1.2 or later, no client certificate asked for.
// The files go in through OpenSSL's own calls, which take the certificate
// and the key from separate files. False with the reason in why.
bool tls_context(struct soap* s, const ServiceSettings& set, std::string& why) {
  ERR_clear_error();
  if (soap_ssl_server_context(s, SOAP_SSL_NO_AUTHENTICATION | SOAP_SSL_NO_DEFAULT_CA_PATH | SOAP_TLSv1_2 | SOAP_TLSv1_3,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != SOAP_OK ||
      !s->ctx) {
    why = "cannot set up TLS: " + ssl_errors();
    return false;
  }
  SSL_CTX* ctx = static_cast<SSL_CTX*>(s->ctx);
  if (SSL_CTX_use_certificate_chain_file(ctx, set.certFile.c_str()) != 1) {
    why = "cannot read the certificate " + set.certFile + ": " + ssl_errors();
    return false;
  }
  // The password is asked for only while the key is read.
  SSL_CTX_set_default_passwd_cb(ctx, key_password);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<std::string*>(&set.keyPassword));
  const std::string& key = set.keyFile.empty() ? set.certFile : set.keyFile;
  const bool keyRead = SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1;
  SSL_CTX_set_default_passwd_cb(ctx, nullptr);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  if (!keyRead) {
    const bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
    why = (mismatch ? "the key " + key + " does not belong to the certificate " + set.certFile
                    : "cannot read the key " + key) + ": " + ssl_errors();
    return false;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    why = "the key " + key + " does not belong to the certificate " + set.certFile + ": " + ssl_errors();
    return false;
  }
  return true;
}

void log_error(const std::string& text) {
  NoCancel nocancel;
  Quarn::ostream os;
  os << Quarn::loglevel(Quarn::Log::error) << "quarnService: " << text << std::endl;
}

}  // namespace

// Who a request's credential names.
enum class Role { none, observer, op };

// A connection on its way between the poller and a worker: the socket, its
// TLS session once the handshake is through, and what the poller read.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;  // owned
  std::string peer;    // the peer's address bytes: the key of its bound
  std::string in;      // a complete request, for a worker; bytes so far, in the poller
  std::string rest;    // bytes after the request (a pipelined next one)
  std::string host;    // the request's Host when well-formed, else empty
  Role role = Role::none;
  bool headOnly = false;  // a HEAD, handed on as the GET it asks about
};

// Lock order: control, then qm. The index's lock stands apart: no section
// holds it together with either.
struct quarnService::Impl {
  PlainMutex control;  // start, stop and the threads
  // What the setters write; start() copies it into `serving`.
  ServiceSettings next QUARN_GUARDED_BY(control);
  // Written by start() before the threads begin and read-only while they
  // run, so the threads read it without a lock; a setter called meanwhile
  // changes only `next`, for the next start.
  ServiceSettings serving;
  std::string error;  // start()'s cause, for the thread that calls start
  // Set by start() before the threads begin, closed by join() after they end.
  int listenFd = -1;
  int wakeFd[2] = {-1, -1};
  struct soap* tls = nullptr;  // holds the poller's TLS context (HTTPS only)
  int servingPort = 0;         // boundPort, for the threads
  int boundPort QUARN_GUARDED_BY(control) = 0;
  std::thread poller QUARN_GUARDED_BY(control);
  std::vector<std::thread> workers QUARN_GUARDED_BY(control);

  // Connections: waiting ones belong to the poller until their request is
  // complete; ready ones queue for a worker; busy ones are being served;
  // kept ones were served and stay open for the client's next request, on
  // their way back to the poller.
  PlainMutex qm;
  PlainCondition qcv;  // waited on with qm: ready, stopping, live
  std::deque<Conn> ready QUARN_GUARDED_BY(qm);
  std::set<int> busy QUARN_GUARDED_BY(qm);
  std::vector<Conn> kept QUARN_GUARDED_BY(qm);
  unsigned openCount QUARN_GUARDED_BY(qm) = 0;  // waiting + ready + busy + kept
  std::map<std::string, unsigned> perPeer QUARN_GUARDED_BY(qm);  // the same, by peer
  bool stopping QUARN_GUARDED_BY(qm) = false;
  bool live QUARN_GUARDED_BY(qm) = false;  // threads started and not yet joined

  bool credentials() const { return serving.credentials(); }
  void wake() {
    if (wakeFd[1] >= 0) {
      const char c = 1;
      (void)!::write(wakeFd[1], &c, 1);
    }
  }
  void beginStop() {
    {
      PlainLock hold(qm);
      stopping = true;
      // Requests in progress end at once: their reads and writes fail.
      for (int fd : busy) ::shutdown(fd, SHUT_RDWR);
      qcv.notify_all();
    }
    wake();
  }
  void opened(const std::string& peer) QUARN_REQUIRES(qm) {
    ++openCount;
    ++perPeer[peer];
  }
  void closed(const std::string& peer) {
    PlainLock hold(qm);
    --openCount;
    std::map<std::string, unsigned>::iterator it = perPeer.find(peer);
    if (it != perPeer.end() && --it->second == 0) perPeer.erase(it);
  }
  // The role a credential gives; every stored credential is compared, in
  // time that does not depend on where a guess goes wrong.
  Role role(const std::string& user, const std::string& password) const {
    using quarn_service::same_secret;
    const ServiceSettings& c = serving;
    const bool opUser = same_secret(user, c.operatorUser), opPassword = same_secret(password, c.operatorPassword);
    const bool obsUser = same_secret(user, c.observerUser), obsPassword = same_secret(password, c.observerPassword);
    const bool op = !c.operatorUser.empty() && opUser && opPassword;
    const bool obs = !c.observerUser.empty() && obsUser && obsPassword;
    return op ? Role::op : obs ? Role::observer : Role::none;
  }
  void pollLoop();
  void workLoop();
  void join() QUARN_REQUIRES(control);
};

namespace {

class Worker : public quarnSOAPService {
 public:
  explicit Worker(quarnService::Impl& s) : quarnSOAPService(quarnWireMode), _s(s) {
    const quarnService::Limits& l = s.serving.limits;
    recv_timeout = send_timeout = l.ioTimeout;
    transfer_timeout = l.messageTimeout;
    recv_maxlength = l.maxRequest;
    maxlevel = l.maxNesting;
    socket_flags = MSG_NOSIGNAL;
    // A client that asks keeps its connection between calls; a worker serves
    // one request of it at a time and the poller holds it in between, so an
    // idle console never holds a worker. The idle time-out bounds it, not a
    // count of requests. Over TLS a connection is one request, as the
    // client expects of any server that may close.
    if (!s.serving.tls()) soap_set_mode(this, SOAP_IO_KEEPALIVE);
    fget = &Worker::get;
    fclosesocket = &Worker::closeSocket;
    // The poller has read the whole request: the runtime reads it from
    // there, and a worker never waits for a peer's bytes.
    frecv = &Worker::recvRequest;
    // Before it sends a fault, the runtime polls the connection and takes a
    // peer that has shut down its sending side (as an HTTP client may once
    // its request is out) for one that has gone, so that client never heard
    // why it was refused. The fault is sent, and to a peer that has really
    // gone the send fails.
    fpoll = [](struct soap*) { return static_cast<int>(SOAP_OK); };
  }
  quarnSOAPService* copy() override { return nullptr; }

  bool stopAsked = false;
  bool closed = false;  // the connection being served was closed by the runtime
  Conn job;             // the connection being served, with its request
  size_t jobRead = 0;   // bytes of job.in handed to the runtime
  bool headOnly = false;  // answering a HEAD: the head of the GET's answer

  static size_t recvRequest(struct soap* s, char* buf, size_t len) {
    Worker* w = of(s);
    const size_t n = std::min(len, w->job.in.size() - w->jobRead);
    std::memcpy(buf, w->job.in.data() + w->jobRead, n);
    w->jobRead += n;
    return n;
  }

  // One request of the connection in `socket`, as one turn of the
  // skeleton's serve(); true when the connection stays open for another.
  // The runtime announces the count it is given as the requests left on the
  // connection; no count is kept, so it announces what serve() would at a
  // connection's start.
  bool serveOne() {
    keep_alive = SOAP_MAXKEEPALIVE;
    const bool failed = soap_begin_serve(this) != SOAP_OK;
    if (failed && error < SOAP_STOP) return false;
    if (!failed && (dispatch() || (fserveloop && fserveloop(this))) && error && error < SOAP_STOP) {
      soap_send_fault(this);
      return false;
    }
    return keep_alive != 0 && !closed;
  }

  // ---- lists ----
  int getModuleList(int, ns1__getModuleListResponse& r) override {
    SharedGate gate;
    if (int rc = admit(false)) return rc;
    r.idlist = ids(Index::get().moduleIds());
    return SOAP_OK;
  }
  int getRunManagerList(int, ns1__getRunManagerListResponse& r) override {
    SharedGate gate;
    if (int rc = admit(false)) return rc;
    r.idlist = ids(Index::get().runManagerIds());
    return SOAP_OK;
  }
  int getRunManagerModules(const std::string& daqid, ns1__getRunManagerModulesResponse& r) override {
    SharedGate gate;
    if (int rc = admit(false)) return rc;
    Pinned<RunManager> rm(daqid);
    if (!rm) return notRunManager(daqid);
    r.idlist = soap_new_ns1__DAQidList(this);
    for (Observer* o : (*rm.get())()->Observers())
      if (Module* m = dynamic_cast<Module*>(o)) r.idlist->item.push_back(m->get_id().str());
    return SOAP_OK;
  }
  int getParameterNames(const std::string& daqid, ns1__getParameterNamesResponse& r) override {
    SharedGate gate;
    if (int rc = admit(false)) return rc;
    Target t(daqid);
    if (!t.object()) return unknown(daqid);
    r.idlist = soap_new_ns1__DAQidList(this);
    for (const auto& kv : *t.object()) r.idlist->item.push_back(kv.first);
    return SOAP_OK;
  }

  // ---- statuses and parameters ----
  int getStatus(const std::string& daqid, ns1__getStatusResponse& r) override {
    SharedGate gate;
    if (int rc = admit(false)) return rc;
    Target t(daqid);
    if (!t.object()) return unknown(daqid);
    r.status = status_of(this, t.object());
    return SOAP_OK;
  }
  int getParameter(ns1__ParameterID* id, ns1__getParameterResponse& r) override {
    SharedGate gate;
    if (int rc = admit(false)) return rc;
    if (!id) return fault("the request names no parameter");
    Target t(id->daqid);
    if (!t.object()) return unknown(id->daqid);
    Parameter* p = t.object()->get_par(id->name.c_str());
    if (!p) return fault(quote(id->daqid) + " has no parameter " + quote(id->name));
    r.param = wire_parameter(this, id->daqid, p);
    if (!r.param) return fault("parameter " + quote(id->name) + " of " + quote(id->daqid) + " has a value type the wire does not carry");
    return SOAP_OK;
  }
  int setParameter(ns1__Parameter* param, int& result) override {
    SharedGate gate;
    if (int rc = admit(true)) return rc;
    if (!param || !param->value || !param->value->values) return fault("the request carries no parameter value");
    Target t(param->daqid);
    DAQObject* obj = t.object();
    if (!obj) return unknown(param->daqid);
    const std::string& name = param->value->name;
    Parameter* p = obj->get_par(name.c_str());
    if (!p) return fault(quote(param->daqid) + " has no parameter " + quote(name));
    Token token(obj);
    // A running object's hooks read their parameters in the loop's thread.
    RunState::StatusType st = obj->get_status().get_status();
    if (in_run(st))
      return fault("cannot change " + quote(name) + " while " + quote(param->daqid) + " is " + RunState::status_str(st));
    const std::vector<xsd__anyType*>& vals = param->value->values->item;
    std::string why;
    SetResult done = SetResult::other;
#define QUARN_SERVICE_WRITE(Type, anyType, builtin) \
  if (done == SetResult::other) done = write_as<Type>(p, vals, why);
    QUARN_CLIENT_VALUE_ROWS(QUARN_SERVICE_WRITE)
#undef QUARN_SERVICE_WRITE
    if (done == SetResult::other) return fault("parameter " + quote(name) + " of " + quote(param->daqid) + " has a value type the wire does not carry");
    if (done == SetResult::refused) return fault("type mismatch: parameter " + quote(name) + " of " + quote(param->daqid) + " " + why);
    result = 1;
    return SOAP_OK;
  }
  int sendUpdate(int, ns1__sendUpdateResponse& r) override {
    SharedGate gate;
    if (int rc = admit(false)) return rc;
    r.update = soap_new_ns1__Update(this);
    r.update->states = soap_new_ns1__StatusList(this);
    r.update->params = soap_new_ns1__ParameterList(this);
    for (const std::string& id : Index::get().runManagerIds()) {
      Pinned<RunManager> rm(id);
      if (rm) add(r.update, rm.get());
    }
    for (const std::string& id : Index::get().moduleIds()) {
      Pinned<Module> m(id);
      if (m) add(r.update, m.get());
    }
    return SOAP_OK;
  }

  // ---- run control ----
  int activateRunManager(const std::string& daqid, int& result) override {
    return command(daqid, result, [](RunManager* rm, std::string&) {
      rm->Activate();
      return true;
    });
  }
  int StartRunManager(const std::string& daqid, int& result) override {
    return command(daqid, result, [](RunManager* rm, std::string& why) {
      RunState::StatusType st = rm->get_status().get_status();
      if (in_run(st)) return refuse(why, rm, st, "start");
      DAQmanager::theDAQmanager()->startRunManager(rm);
      return true;
    });
  }
  int StopRunManager(const std::string& daqid, int& result) override {
    return command(daqid, result, [](RunManager* rm, std::string& why) {
      RunState::StatusType st = rm->get_status().get_status();
      // Activated and not in a run: the stop undoes the activation.
      if (!in_run(st) && rm->isActive()) {
        rm->deActivate();
        rm->get_status().set_status(RunState::Ready);
        return true;
      }
      if (!in_run(st) || st == RunState::Stopping) return refuse(why, rm, st, "stop");
      DAQmanager::theDAQmanager()->stopRunManager(rm);
      return true;
    });
  }
  int GetReady(const std::string& daqid, int& result) override {
    return command(daqid, result, [](RunManager* rm, std::string& why) {
      RunState::StatusType st = rm->get_status().get_status();
      if (in_run(st)) return refuse(why, rm, st, "get ready");
      return apart(rm, [rm] { rm->GetReady(); });
    });
  }
  int Pause(const std::string& daqid, int& result) override {
    return command(daqid, result, [](RunManager* rm, std::string& why) {
      RunState::StatusType st = rm->get_status().get_status();
      if (st != RunState::Running) return refuse(why, rm, st, "pause");
      return apart(rm, [rm] { rm->Pause(); });
    });
  }
  int Continue(const std::string& daqid, int& result) override {
    return command(daqid, result, [](RunManager* rm, std::string& why) {
      RunState::StatusType st = rm->get_status().get_status();
      if (st != RunState::Paused) return refuse(why, rm, st, "continue");
      return apart(rm, [rm] { rm->Continue(); });
    });
  }
  int Reset(const std::string& daqid, int& result) override {
    return command(daqid, result, [](RunManager* rm, std::string& why) {
      RunState::StatusType st = rm->get_status().get_status();
      if (in_run(st)) return refuse(why, rm, st, "reset");
      return apart(rm, [rm] { rm->Reset(); });
    });
  }
  int setMaxEvents(ns1__MaxEvents* m, int& result) override {
    if (int rc = admit(true)) return rc;
    if (!m) return fault("the request names no run manager");
    if (m->nevts < 0) return fault("bad input: the number of events " + std::to_string(m->nevts) + " is negative");
    const int n = m->nevts;
    return command(m->daqid, result, [n](RunManager* rm, std::string&) {
      rm->set_max_events(static_cast<unsigned>(n));
      return true;
    });
  }

  // ---- monitoring ----
  int getMonitorData(const std::string& daqid, xsd__base64Binary& r) override {
    SharedGate gate;
    if (int rc = admit(false)) return rc;
    Target t(daqid);
    if (!t.object()) return unknown(daqid);
    r.soap_default(this);
    PlainLock hold(Index::get().monitor);
    int size = 0;
    char* data = nullptr;
    if (t.object()->get_monitor_data(size, &data) && data && size > 0) {
      r.__ptr = static_cast<unsigned char*>(soap_malloc(this, static_cast<size_t>(size)));
      if (!r.__ptr) return fault("out of memory for the monitoring data");
      std::memcpy(r.__ptr, data, static_cast<size_t>(size));
      r.__size = size;
    }
    return SOAP_OK;
  }
  int resetMonitorData(const std::string& daqid, int& result) override {
    SharedGate gate;
    if (int rc = admit(true)) return rc;
    Target t(daqid);
    if (!t.object()) return unknown(daqid);
    PlainLock hold(Index::get().monitor);
    t.object()->reset_monitor_data();
    result = 1;
    return SOAP_OK;
  }

  int stopServer(int, int& result) override {
    SharedGate gate;
    if (int rc = admit(true)) return rc;
    stopAsked = true;
    result = 1;
    return SOAP_OK;
  }

 private:
  static std::string quote(const std::string& s) { return "\"" + s + "\""; }
  int fault(const std::string& text) { return soap_senderfault(text.c_str(), nullptr); }
  int unknown(const std::string& id) { return fault("no module or run manager " + quote(id)); }
  int notRunManager(const std::string& id) {
    Pinned<Module> m(id);
    if (m) return fault(quote(id) + " is not a run manager");
    return fault("no run manager " + quote(id));
  }
  static bool refuse(std::string& why, RunManager* rm, RunState::StatusType st, const char* what) {
    why = std::string("cannot ") + what + " " + quote(rm->get_id().str()) + ": it is " +
          RunState::status_str(st);
    return false;
  }

  // Runs op on a run manager the loop of a run in progress leaves alone
  // meanwhile (the acquisition manager takes it out of the active set,
  // waiting for the event in progress, and puts it back after), without
  // letting the run end while it is out.
  template <class Op>
  static bool apart(RunManager* rm, Op op) {
    DAQmanager::theDAQmanager()->runApart(rm, op);
    return true;
  }

  // A command on a run manager: admitted, found, one at a time, carried out
  // or refused with the reason.
  template <class Op>
  int command(const std::string& daqid, int& result, Op op) {
    SharedGate gate;
    if (int rc = admit(true)) return rc;
    Pinned<RunManager> rm(daqid);
    if (!rm) return notRunManager(daqid);
    std::string why;
    {
      Token token(rm.get());
      if (!op(rm.get(), why)) return fault(why);
    }
    result = 1;
    return SOAP_OK;
  }

  void add(ns1__Update* u, DAQObject* obj) {
    u->states->item.push_back(status_of(this, obj));
    const std::string owner = obj->get_id().str();
    for (const auto& kv : *obj)
      if (ns1__Parameter* p = wire_parameter(this, owner, kv.second)) u->params->item.push_back(p);
  }

  ns1__DAQidList* ids(std::vector<std::string> v) {
    ns1__DAQidList* l = soap_new_ns1__DAQidList(this);
    l->item = std::move(v);
    return l;
  }

  // 0 when the request may go on, else what to answer.
  int admit(bool isCommand) {
    if (!_s.credentials()) return SOAP_OK;
    // The poller has turned away every request without a credential.
    if (job.role == Role::none) {
      authrealm = "quarn";
      return 401;
    }
    if (isCommand && job.role != Role::op) return fault("access refused: the observer credential may not send commands");
    return SOAP_OK;
  }

  static Worker* of(struct soap* s) { return static_cast<Worker*>(static_cast<quarnSOAPService*>(s)); }

  static int get(struct soap* s) {
    Worker* w = of(s);
    const std::string path = s->path;
    if (path.size() >= 5 && path.compare(path.size() - 5, 5, "?wsdl") == 0) {
      const std::string wsdl = w->servedWsdl();
      return w->send("text/xml; charset=utf-8", 200, wsdl.data(), wsdl.size());
    }
    if (!w->_s.serving.pages) return w->notFound();
    if (w->_s.credentials() && w->job.role == Role::none) {
      s->authrealm = "quarn";
      return 401;
    }
    quarnService::Page page;
    bool found = false;
    try {
      found = w->_s.serving.pages(path, page);
    } catch (...) {
      return 500;
    }
    if (!found) return w->notFound();
    return w->send(page.type.c_str(), page.status, page.body.data(), page.body.size());
  }

  // The WSDL with the address it was fetched at: the request's Host when
  // it is well-formed, else the address the connection reached.
  std::string servedWsdl() {
    const char* scheme = _s.serving.tls() ? "https://" : "http://";
    std::string host = job.host;
    if (host.empty()) {
      sockaddr_storage a{};
      socklen_t len = sizeof a;
      char text[INET6_ADDRSTRLEN] = "127.0.0.1";
      int port = _s.servingPort;
      if (::getsockname(job.fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        if (a.ss_family == AF_INET6) {
          const sockaddr_in6& x = reinterpret_cast<const sockaddr_in6&>(a);
          ::inet_ntop(AF_INET6, &x.sin6_addr, text, sizeof text);
          port = ntohs(x.sin6_port);
          host = std::string("[") + text + "]";
        } else {
          const sockaddr_in& x = reinterpret_cast<const sockaddr_in&>(a);
          ::inet_ntop(AF_INET, &x.sin_addr, text, sizeof text);
          port = ntohs(x.sin_port);
          host = text;
        }
      } else {
        host = text;
      }
      host += ":" + std::to_string(port);
    }
    std::string wsdl = quarnServiceWsdl;
    static const char mark[] = "location=\"http://localhost\"";
    const std::string address = std::string("location=\"") + scheme + host + "\"";
    for (size_t at = wsdl.find(mark); at != std::string::npos; at = wsdl.find(mark, at + address.size()))
      wsdl.replace(at, sizeof mark - 1, address);
    return wsdl;
  }

  int notFound() {
    static const char text[] = "not found\n";
    return send("text/plain; charset=utf-8", 404, text, sizeof text - 1);
  }

  // A page ends its connection: simple readers read a page to the end of
  // the connection.
  int send(const char* type, int status, const char* body, size_t n) {
    keep_alive = 0;
    http_content = type;
    // A HEAD: the GET's whole answer is made aside, and its head sent.
    std::ostringstream aside;
    if (headOnly) os = &aside;
    int rc = soap_response(this, status == 200 ? SOAP_FILE : SOAP_FILE + status);
    if (!rc) rc = soap_send_raw(this, body, n);
    if (!rc) rc = soap_end_send(this);
    if (headOnly) {
      os = nullptr;
      const std::string whole = aside.str();
      const size_t end = whole.find("\r\n\r\n");
      if (!rc && end != std::string::npos) rc = fsend(this, whole.data(), end + 4);
    }
    return rc;
  }

  // Closes under the queue's lock, so a stop never shuts down a descriptor
  // number that was closed and handed out again.
  static int closeSocket(struct soap* s, SOAP_SOCKET fd) {
    Worker* w = of(s);
    PlainLock hold(w->_s.qm);
    w->_s.busy.erase(fd);
    w->closed = true;
    return ::close(fd) == 0 ? SOAP_OK : SOAP_EOF;
  }

  quarnService::Impl& _s;
};

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool loopback(const sockaddr* a) {
  if (a->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127;
  if (a->sa_family == AF_INET6) {
    const in6_addr& x = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&x)) return true;
    return IN6_IS_ADDR_V4MAPPED(&x) && x.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

namespace {

const char* reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// The poller's own answers, each ending its connection.
std::string canned(int status, const std::string& why) {
  const std::string body = why + "\n";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n";
  if (status == 401) out += "WWW-Authenticate: Basic realm=\"quarn\"\r\n";
  if (status == 503) out += "Retry-After: 1\r\n";
  return out + "\r\n" + body;
}

void set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

std::string peer_key(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    const sockaddr_in& x = reinterpret_cast<const sockaddr_in&>(a);
    return std::string(reinterpret_cast<const char*>(&x.sin_addr), sizeof x.sin_addr);
  }
  if (a.ss_family == AF_INET6) {
    const sockaddr_in6& x = reinterpret_cast<const sockaddr_in6&>(a);
    // An IPv4 peer reached over an IPv6 socket is the same host.
    if (IN6_IS_ADDR_V4MAPPED(&x.sin6_addr)) return std::string(reinterpret_cast<const char*>(&x.sin6_addr) + 12, 4);
    return std::string(reinterpret_cast<const char*>(&x.sin6_addr), sizeof x.sin6_addr);
  }
  return std::string();
}

// The poller's side of the connections: TLS handshakes and requests read
// without blocking until they are complete, deadlines, the bounds of
// connections, and the answers that end a connection before any worker
// sees it.
class Poller {
 public:
  explicit Poller(quarnService::Impl& s) : _s(s), _l(s.serving.limits) {
    _req.maxBody = _l.maxRequest;
    _req.maxElements = _l.maxElements;
    _req.maxAttributes = _l.maxAttributes;
  }
  ~Poller() {
    for (Waiting& w : _waiting) drop(w);
  }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      {
        PlainLock hold(_s.qm);
        if (_s.stopping) break;
      }
      fds.clear();
      fds.push_back({_s.listenFd, POLLIN, 0});
      fds.push_back({_s.wakeFd[0], POLLIN, 0});
      int64_t t = now_ms();
      int timeout = 1000;
      for (const Waiting& w : _waiting) {
        fds.push_back({w.c.fd, w.phase == Waiting::handshake ? w.events : static_cast<short>(POLLIN), 0});
        timeout = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(timeout, w.deadline - t)));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
      if (fds[1].revents) {
        char buf[64];
        while (::read(_s.wakeFd[0], buf, sizeof buf) > 0) {
        }
      }
      _now = now_ms();
      const size_t polled = _waiting.size();
      for (size_t i = 0; i < polled; ++i) {
        Waiting& w = _waiting[i];
        if (w.done) continue;
        if (fds[i + 2].revents)
          step(w);
        else if (_now >= w.deadline)
          drop(w);
      }
      // Taken after the wake-up bytes are read: a connection kept later comes
      // with a byte of its own.
      std::vector<Conn> back;
      {
        PlainLock hold(_s.qm);
        back.swap(_s.kept);
      }
      for (Conn& c : back) {
        set_blocking(c.fd, false);
        Waiting w;
        w.c = std::move(c);
        w.c.in.swap(w.c.rest);
        w.started = !w.c.in.empty();
        w.deadline = _now + 1000ll * (w.started ? _l.requestTimeout : _l.idleTimeout);
        admit(std::move(w));
      }
      if (fds[0].revents & POLLIN) acceptSome();
      _waiting.erase(std::remove_if(_waiting.begin(), _waiting.end(), [](const Waiting& w) { return w.done; }),
                     _waiting.end());
    }
  }

 private:
  struct Waiting {
    Conn c;
    uint64_t seq = 0;  // order of arrival: the lowest is the oldest
    int64_t deadline = 0;
    enum Phase { handshake, request, linger } phase = request;
    short events = POLLIN;  // what the handshake waits for
    bool started = false;   // a byte of the request has come
    bool continued = false; // "100 Continue" sent
    bool eof = false;       // the peer has shut its sending side
    bool counted = true;    // holds a place among the open connections
    bool done = false;      // handed on or closed: leaves the list
  };

  void admit(Waiting&& w) {
    w.seq = ++_seq;
    _waiting.push_back(std::move(w));
    step(_waiting.back());
  }

  // A burst of new connections, each checked against the bounds; the
  // requests already waiting get their turn between bursts.
  void acceptSome() {
    for (int i = 0; i < 64; ++i) {
      sockaddr_storage a{};
      socklen_t len = sizeof a;
      const int fd = ::accept4(_s.listenFd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      Waiting w;
      w.c.fd = fd;
      w.c.peer = peer_key(a);
      w.deadline = _now + 1000ll * _l.requestTimeout;
      if (!makeRoom(w.c.peer)) {
        // Nothing to give way: told so over plain HTTP; a TLS peer cannot be
        // told before a handshake, which would take the room it lacks.
        w.counted = false;
        if (_s.serving.tls())
          drop(w);
        else
          answer(w, canned(503, "the service has too many connections; try again"));
        if (!w.done) _waiting.push_back(std::move(w));
        continue;
      }
      {
        PlainLock hold(_s.qm);
        _s.opened(w.c.peer);
      }
      if (_s.serving.tls()) {
        w.c.ssl = SSL_new(static_cast<SSL_CTX*>(_s.tls->ctx));
        if (!w.c.ssl || SSL_set_fd(w.c.ssl, fd) != 1) {
          drop(w);
          continue;
        }
        w.phase = Waiting::handshake;
      }
      admit(std::move(w));
    }
  }

  // Room for one more connection of peer: at the bound of its peer, or at
  // the bound of all, the oldest connection without a complete request
  // (the peer's own, at its bound) is closed. False when there is none.
  bool makeRoom(const std::string& peer) {
    bool peerFull, allFull;
    {
      PlainLock hold(_s.qm);
      std::map<std::string, unsigned>::const_iterator it = _s.perPeer.find(peer);
      peerFull = _l.perPeer != 0 && it != _s.perPeer.end() && it->second >= _l.perPeer;
      allFull = _s.openCount >= _l.connections;
    }
    if (!peerFull && !allFull) return true;
    Waiting* oldest = nullptr;
    for (Waiting& w : _waiting)
      if (!w.done && w.counted && w.phase != Waiting::linger && (!peerFull || w.c.peer == peer) &&
          (!oldest || w.seq < oldest->seq))
        oldest = &w;
    if (!oldest) return false;
    drop(*oldest);
    return true;
  }

  void drop(Waiting& w) {
    if (w.done) return;
    w.done = true;
    if (w.c.ssl) SSL_free(w.c.ssl);
    w.c.ssl = nullptr;
    ::close(w.c.fd);
    if (w.counted) _s.closed(w.c.peer);
    ERR_clear_error();
  }

  // Sends text and ends the connection; the peer's bytes still coming are
  // read and dropped for a moment, so it reads the answer instead of a reset.
  void answer(Waiting& w, const std::string& text) {
    if (w.c.ssl)
      (void)SSL_write(w.c.ssl, text.data(), static_cast<int>(text.size()));
    else
      (void)!::send(w.c.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(w.c.fd, SHUT_WR);
    if (w.counted) {
      w.counted = false;
      _s.closed(w.c.peer);
    }
    if (_lingering >= kMaxLingering) {
      drop(w);
      return;
    }
    ++_lingering;
    w.phase = Waiting::linger;
    w.deadline = _now + 1000;
  }

  void step(Waiting& w) {
    if (w.phase == Waiting::linger) {
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(w.c.fd, buf, sizeof buf, 0)) > 0) {
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || _now >= w.deadline) {
        --_lingering;
        drop(w);
      }
      return;
    }
    if (w.phase == Waiting::handshake) {
      ERR_clear_error();
      const int r = SSL_accept(w.c.ssl);
      if (r != 1) {
        const int e = SSL_get_error(w.c.ssl, r);
        if (e == SSL_ERROR_WANT_READ)
          w.events = POLLIN;
        else if (e == SSL_ERROR_WANT_WRITE)
          w.events = POLLOUT;
        else
          drop(w);  // a plain HTTP client, a peer that does not trust the certificate
        return;
      }
      w.phase = Waiting::request;
    }
    if (!readSome(w)) return;
    using quarn_service::Framing;
    quarn_service::Request r;
    int status = 0;
    std::string why;
    Framing f = quarn_service::frame(w.c.in, _req, r, status, why);
    if (f == Framing::refused) return answer(w, canned(status, why));
    if (r.headEnd == 0) {
      if (w.eof) drop(w);
      return;
    }
    // The credential before anything else of the request is looked at; the
    // WSDL is public.
    w.c.role = r.hasCredential && _s.credentials() ? _s.role(r.user, r.password) : Role::none;
    const bool wsdl = (r.method == "GET" || r.method == "HEAD") && r.target.size() >= 5 &&
                      r.target.compare(r.target.size() - 5, 5, "?wsdl") == 0;
    if (_s.credentials() && w.c.role == Role::none && !wsdl)
      return answer(w, canned(401, "wrong or missing credential"));
    if (f == Framing::incomplete && r.expectLength != 0 && !w.continued) {
      // The runtime would answer it again: the poller answers and the
      // worker never sees the line.
      w.continued = true;
      w.c.in.erase(r.expectLine, r.expectLength);
      static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (w.c.ssl)
        (void)SSL_write(w.c.ssl, cont, sizeof cont - 1);
      else
        (void)!::send(w.c.fd, cont, sizeof cont - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      f = quarn_service::frame(w.c.in, _req, r, status, why);
      if (f == Framing::refused) return answer(w, canned(status, why));
    }
    if (f == Framing::incomplete) {
      if (w.eof) drop(w);
      return;
    }
    const char* body = r.chunked ? r.chunkedBody.data() : w.c.in.data() + r.headEnd;
    const size_t bodyLen = r.chunked ? r.chunkedBody.size() : r.end - r.headEnd;
    if (!quarn_service::xml_within(body, bodyLen, _req.maxElements, _req.maxAttributes, why))
      return answer(w, canned(413, why));
    w.c.host = quarn_service::well_formed_host(r.host) ? r.host : std::string();
    // The runtime answers a HEAD by itself, with no length: it is served as
    // its GET, without the body.
    w.c.headOnly = r.method == "HEAD";
    if (w.c.headOnly) {
      w.c.in.replace(0, 4, "GET");
      --r.end;
    }
    w.c.rest = w.c.in.substr(r.end);
    w.c.in.resize(r.end);
    set_blocking(w.c.fd, true);
    w.done = true;
    PlainLock hold(_s.qm);
    _s.ready.push_back(std::move(w.c));
    _s.qcv.notify_all();
  }

  // Reads what has come; false when the connection is gone. A read of 0
  // bytes sets eof: a request complete by then is still served.
  bool readSome(Waiting& w) {
    const size_t cap = _req.maxHead + _req.maxBody + 64 * 1024;
    char buf[16384];
    while (w.c.in.size() < cap) {
      int n;
      if (w.c.ssl) {
        ERR_clear_error();
        n = SSL_read(w.c.ssl, buf, sizeof buf);
        if (n <= 0) {
          const int e = SSL_get_error(w.c.ssl, n);
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
          if (e != SSL_ERROR_ZERO_RETURN) {
            drop(w);
            return false;
          }
          w.eof = true;
          break;
        }
      } else {
        const ssize_t got = ::recv(w.c.fd, buf, sizeof buf, 0);
        if (got < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
          drop(w);
          return false;
        }
        if (got == 0) {
          w.eof = true;
          break;
        }
        n = static_cast<int>(got);
      }
      if (!w.started) {
        // A kept connection's time for its next request starts with its
        // first byte.
        w.started = true;
        w.deadline = std::min<int64_t>(w.deadline, _now + 1000ll * _l.requestTimeout);
      }
      w.c.in.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  static constexpr size_t kMaxLingering = 64;
  quarnService::Impl& _s;
  const quarnService::Limits& _l;
  quarn_service::RequestLimits _req;
  std::vector<Waiting> _waiting;
  uint64_t _seq = 0;
  size_t _lingering = 0;
  int64_t _now = 0;
};

// OpenSSL writes to the socket without MSG_NOSIGNAL: a peer that has
// closed raises SIGPIPE in the writing thread, which would end the program.
// Blocked in the service's threads, it stays with them and goes with them.
void block_sigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace

void quarnService::Impl::pollLoop() {
  block_sigpipe();
  Poller p(*this);
  p.run();
}

void quarnService::Impl::workLoop() {
  block_sigpipe();
  Worker w(*this);
  for (;;) {
    {
      PlainLock hold(qm);
      while (!stopping && ready.empty()) qcv.wait(qm);
      if (stopping) break;
      w.job = std::move(ready.front());
      ready.pop_front();
      busy.insert(w.job.fd);
    }
    const int fd = w.job.fd;
    w.jobRead = 0;
    w.headOnly = w.job.headOnly;
    w.socket = fd;
    // The TLS session is the context's while it serves.
    w.ssl = w.job.ssl;
    w.job.ssl = nullptr;
    w.stopAsked = false;
    w.closed = false;
    // Told that connections are kept, the runtime keeps what a broken
    // request left in the context's buffer for the connection's next one:
    // it must never reach another connection.
    w.bufidx = w.buflen = 0;
    bool again = w.serveOne();
    w.destroy();
    if (w.ssl) {
      SSL_free(static_cast<SSL*>(w.ssl));
      w.ssl = nullptr;
      again = false;
    }
    ERR_clear_error();
    if (again && !w.stopAsked) {
      // Back to the poller until the client's next request; after a stop
      // the poller is gone, and join() closes what it left.
      {
        PlainLock hold(qm);
        busy.erase(fd);
        Conn k;
        k.fd = fd;
        k.peer = w.job.peer;
        k.rest = std::move(w.job.rest);
        kept.push_back(std::move(k));
      }
      wake();
      w.socket = SOAP_INVALID_SOCKET;
      continue;
    }
    // The descriptor number may belong to another connection by now: it is
    // closed here only when the runtime did not close it.
    if (!w.closed) {
      PlainLock hold(qm);
      busy.erase(fd);
      ::close(fd);
    }
    w.socket = SOAP_INVALID_SOCKET;
    closed(w.job.peer);
    if (w.stopAsked) beginStop();
  }
}

void quarnService::Impl::join() {
  beginStop();
  if (poller.joinable()) poller.join();
  for (std::thread& t : workers)
    if (t.joinable()) t.join();
  workers.clear();
  {
    PlainLock hold(qm);
    for (Conn& c : ready) {
      if (c.ssl) SSL_free(c.ssl);
      ::close(c.fd);
    }
    ready.clear();
    for (Conn& c : kept) ::close(c.fd);
    kept.clear();
    openCount = 0;
    perPeer.clear();
    live = false;
    qcv.notify_all();
  }
  if (tls) soap_free(tls);
  tls = nullptr;
  if (listenFd >= 0) ::close(listenFd);
  for (int& fd : wakeFd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  listenFd = -1;
  boundPort = 0;
}

// ---- quarnService --------------------------------------------------------------

quarnService::Exclusive::Exclusive() { Index::get().enterExclusive(); }
quarnService::Exclusive::~Exclusive() { Index::get().leaveExclusive(); }

quarnService::quarnService() : _impl(new Impl) {}

quarnService::~quarnService() { stop(); }

void quarnService::set_limits(const Limits& l) {
  PlainLock hold(_impl->control);
  Limits& to = _impl->next.limits;
  to = l;
  if (to.workers == 0) to.workers = 1;
  if (to.connections == 0) to.connections = 1;
  if (to.requestTimeout < 1) to.requestTimeout = 1;
}

void quarnService::set_observer(const std::string& user, const std::string& password) {
  PlainLock hold(_impl->control);
  _impl->next.observerUser = user;
  _impl->next.observerPassword = password;
}

void quarnService::set_operator(const std::string& user, const std::string& password) {
  PlainLock hold(_impl->control);
  _impl->next.operatorUser = user;
  _impl->next.operatorPassword = password;
}

bool quarnService::set_operator_from_environment() {
  const char* user = std::getenv("QUARN_USER");
  if (!user || !*user) return false;
  const char* password = std::getenv("QUARN_PASSWORD");
  set_operator(user, password ? password : "");
  return true;
}

void quarnService::allow_open_access(bool open) {
  PlainLock hold(_impl->control);
  _impl->next.open = open;
}

void quarnService::set_certificate(const std::string& certFile, const std::string& keyFile,
                                   const std::string& keyPassword) {
  PlainLock hold(_impl->control);
  _impl->next.certFile = certFile;
  _impl->next.keyFile = keyFile;
  _impl->next.keyPassword = keyPassword;
}

void quarnService::allow_plain_credentials(bool allow) {
  PlainLock hold(_impl->control);
  _impl->next.plainCredentials = allow;
}

void quarnService::set_page_handler(PageHandler h) {
  PlainLock hold(_impl->control);
  _impl->next.pages = std::move(h);
}

void quarnService::visit_objects(const std::function<void(Quarn::DAQObject&, bool)>& visit) {
  SharedGate gate;
  for (const std::string& id : Index::get().runManagerIds()) {
    Pinned<RunManager> rm(id);
    if (rm) visit(*rm.get(), true);
  }
  for (const std::string& id : Index::get().moduleIds()) {
    Pinned<Module> m(id);
    if (m) visit(*m.get(), false);
  }
}

bool quarnService::start(const std::string& host, int port) {
  Impl& s = *_impl;
  PlainLock hold(s.control);
  bool live;
  {
    PlainLock q(s.qm);
    live = s.live;
  }
  if (live) {
    s.error = "the service runs already";
    return false;
  }
  if (port < 0 || port > 65535) {
    s.error = "bad port " + std::to_string(port);
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res)) {
    s.error = "cannot resolve " + host + ": " + gai_strerror(rc);
    return false;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addrs(res, freeaddrinfo);
  const bool beyondLoopback = !loopback(res->ai_addr);
  if (!s.next.credentials() && !s.next.open && beyondLoopback) {
    s.error = "refusing to serve " + host + " without credentials: set them, or allow open access";
    log_error(s.error);
    return false;
  }
  if (s.next.credentials() && !s.next.tls() && !s.next.plainCredentials && beyondLoopback) {
    s.error = "refusing to serve " + host +
              " with credentials over plain HTTP, where anyone on the network can read them: "
              "give a certificate and key, or allow plain credentials";
    log_error(s.error);
    return false;
  }
  // The poller's TLS context, which every handshake uses.
  struct soap* tlsContext = nullptr;
  std::unique_ptr<struct soap, void (*)(struct soap*)> ownTls(nullptr, [](struct soap* c) { soap_free(c); });
  if (s.next.tls()) {
    // The files are read here once, so a wrong one fails the start instead
    // of every connection.
    tlsContext = soap_new();
    std::string why;
    const bool ok = tlsContext && tls_context(tlsContext, s.next, why);
    ownTls.reset(tlsContext);
    if (!ok) {
      s.error = tlsContext ? why : std::string("out of memory");
      log_error(s.error);
      return false;
    }
  }
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, res->ai_protocol);
  if (fd < 0) {
    s.error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
    s.error = "cannot bind " + host + ":" + service + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  s.boundPort = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  if (::pipe2(s.wakeFd, O_CLOEXEC | O_NONBLOCK) != 0) {
    s.error = std::string("pipe: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  s.listenFd = fd;
  s.tls = ownTls.release();
  s.serving = s.next;
  s.servingPort = s.boundPort;
  Index::get().attach();
  {
    PlainLock q(s.qm);
    s.stopping = false;
    s.live = true;
    s.openCount = 0;
  }
  s.poller = std::thread([&s] { s.pollLoop(); });
  for (unsigned i = 0; i < s.serving.limits.workers; ++i) s.workers.emplace_back([&s] { s.workLoop(); });
  s.error.clear();
  return true;
}

int quarnService::port() const {
  PlainLock hold(_impl->control);
  return _impl->boundPort;
}

bool quarnService::running() const {
  PlainLock hold(_impl->qm);
  return _impl->live && !_impl->stopping;
}

void quarnService::stop() {
  PlainLock hold(_impl->control);
  bool live;
  {
    PlainLock q(_impl->qm);
    live = _impl->live;
  }
  if (live) _impl->join();
}

void quarnService::wait() {
  {
    Impl& s = *_impl;
    PlainLock q(s.qm);
    while (s.live && !s.stopping) s.qcv.wait(s.qm);
  }
  stop();
}

const std::string& quarnService::last_error() const { return _impl->error; }
