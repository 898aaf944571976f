// The remote-control client: a thin facade over one generated proxy.
#include <quarn/soap/quarnClient.h>
#include <quarn/soap/clientParams.h>
#include <quarn/soap/quarnWire.h>

#include "wire/wireConversions.h"

#include <openssl/ssl.h>

#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "detail/Locks.h"
#include "logging.h"

namespace {

bool https(const char* uri) { return uri && ::strncasecmp(uri, "https://", 8) == 0; }

// OpenSSL writes to its socket without MSG_NOSIGNAL, so a service that has
// closed its end would raise SIGPIPE, which ends a program by default.
// While the runtime sends, receives (TLS may answer while it reads),
// connects or closes over TLS, SIGPIPE is blocked in the calling thread;
// one raised meanwhile is taken back before the thread's mask is restored.
// Nothing in here is a cancellation point but sigtimedwait, which runs with
// cancellation off, as it may run in a destructor.
class NoSigpipe {
 public:
  explicit NoSigpipe(bool on) : _on(on) {
    if (!_on) return;
    sigemptyset(&_pipe);
    sigaddset(&_pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &_pipe, &_old);
    sigset_t pending;
    sigpending(&pending);
    _wasPending = sigismember(&pending, SIGPIPE) == 1;
  }
  ~NoSigpipe() {
    if (!_on) return;
    sigset_t pending;
    sigpending(&pending);
    if (!_wasPending && sigismember(&pending, SIGPIPE) == 1) {
      Quarn::detail::NoCancel nocancel;
      const timespec now{0, 0};
      while (sigtimedwait(&_pipe, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &_old, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  bool _on;
  bool _wasPending = false;
  sigset_t _pipe, _old;
};

// The runtime's TLS set-up, once per process, while the library is loaded:
// before any thread of the program can make a context.
const bool tlsInitialised = (soap_ssl_init(), true);

// Stands in for the runtime's TLS set-up of a proxy whose CA file could not
// be read: each connection fails, saying why, and nothing is sent.
int refuse_tls(struct soap* s) {
  const std::string why = std::string("cannot read the CA file ") + (s->cafile ? s->cafile : "");
  return soap_set_sender_error(s, "SSL/TLS error", soap_strdup(s, why.c_str()), SOAP_SSL_ERROR);
}

// The runtime's own I/O of a context, taken from the first one given TLS
// below, before its hooks are replaced; the same functions serve every
// context.
struct RuntimeIo {
  int (*send)(struct soap*, const char*, size_t);
  size_t (*recv)(struct soap*, char*, size_t);
  SOAP_SOCKET (*open)(struct soap*, const char*, const char*, int);
  int (*close)(struct soap*);
};
const RuntimeIo& runtime_io(const struct soap* first = nullptr) {
  static const RuntimeIo io = {first->fsend, first->frecv, first->fopen, first->fclose};
  return io;
}

int quiet_send(struct soap* s, const char* b, size_t n) {
  NoSigpipe quiet(true);
  return runtime_io().send(s, b, n);
}
size_t quiet_recv(struct soap* s, char* b, size_t n) {
  NoSigpipe quiet(true);
  return runtime_io().recv(s, b, n);
}
SOAP_SOCKET quiet_open(struct soap* s, const char* endpoint, const char* host, int port) {
  NoSigpipe quiet(true);
  return runtime_io().open(s, endpoint, host, port);
}
int quiet_close(struct soap* s) {
  NoSigpipe quiet(true);
  return runtime_io().close(s);
}

// What the runtime's hooks of the current proxy reach through its user
// pointer: the credential, given again to every request, whoever makes the
// call (the runtime forgets it after a call), and what came back of the
// last request, which tells a service that turned the connection away.
struct Link {
  std::string user, password;
  int (*post)(struct soap*, const char*, const char*, int, const char*, const char*, ULONG64) = nullptr;
  size_t (*recv)(struct soap*, char*, size_t) = nullptr;
  SOAP_SOCKET (*open)(struct soap*, const char*, const char*, int) = nullptr;
  bool posted = false;    // the request's header went out
  size_t received = 0;    // bytes of the reply since
  bool timedOut = false;  // a receive ended by its time-out
  bool ended = false;     // the peer closed the connection (or it timed out)

  static Link& of(struct soap* s) { return *static_cast<Link*>(s->user); }

  static int post_with_credential(struct soap* s, const char* endpoint, const char* host, int port, const char* path,
                                  const char* action, ULONG64 count) {
    Link& w = of(s);
    s->userid = w.user.empty() ? nullptr : w.user.c_str();
    s->passwd = w.user.empty() ? nullptr : w.password.c_str();
    w.posted = true;
    w.received = 0;
    w.timedOut = false;
    w.ended = false;
    return w.post(s, endpoint, host, port, path, action, count);
  }

  static size_t counting_recv(struct soap* s, char* b, size_t n) {
    Link& w = of(s);
    const auto began = std::chrono::steady_clock::now();
    size_t got = w.recv(s, b, n);
    w.received += got;
    if (got == 0) {
      w.ended = true;
      // The runtime's time-out: seconds when positive, microseconds when not.
      const double limit = s->recv_timeout > 0 ? s->recv_timeout : -s->recv_timeout / 1e6;
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      w.timedOut = w.timedOut || (limit > 0 && took >= 0.9 * limit);
    }
    return got;
  }

  // A new connection: nothing of the request has gone out on it yet.
  static SOAP_SOCKET noting_open(struct soap* s, const char* endpoint, const char* host, int port) {
    Link& w = of(s);
    w.posted = false;
    return w.open(s, endpoint, host, port);
  }

  // Puts the hooks on a new proxy, over the runtime's own functions; TLS
  // replaces those below them with the ones that keep it quiet.
  void attach(quarnSOAPProxy* p) {
    p->user = this;
    post = p->fpost;
    p->fpost = post_with_credential;
    recv = p->frecv;
    p->frecv = counting_recv;
    open = p->fopen;
    p->fopen = noting_open;
    posted = false;
  }
};

// A new TLS context for the proxy: the service's certificate must chain to
// caFile (or the system's store without one); TLS 1.2 or later. The runtime
// checks the host name (or address) of the endpoint against the certificate
// on every connection. The context is built now, so a CA file that cannot
// be read is known at once; the runtime keeps the pointer to caFile.
void use_tls(quarnSOAPProxy* p, const std::string& caFile) {
  (void)tlsInitialised;
  static int (*const runtimeAuth)(struct soap*) = p->fsslauth;
  p->fsend = quiet_send;
  p->fclose = quiet_close;
  Link::of(p).recv = quiet_recv;
  Link::of(p).open = quiet_open;
  soap_force_closesock(p);
  if (p->ctx) {
    SSL_CTX_free(p->ctx);
    p->ctx = nullptr;
  }
  p->fsslauth = runtimeAuth;
  if (soap_ssl_client_context(p, SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION | SOAP_TLSv1_2 | SOAP_TLSv1_3, nullptr, nullptr,
                              caFile.empty() ? nullptr : caFile.c_str(), nullptr, nullptr) != SOAP_OK) {
    // A half-made context would trust what it has: none is kept.
    if (p->ctx) {
      SSL_CTX_free(p->ctx);
      p->ctx = nullptr;
    }
    p->fsslauth = refuse_tls;
  }
  p->error = SOAP_OK;
}

using quarn_wire::Release;

void set_limits(quarnSOAPProxy* p) {
  p->connect_timeout = quarnClient::connectTimeout;
  p->send_timeout = quarnClient::ioTimeout;
  p->recv_timeout = quarnClient::ioTimeout;
  p->transfer_timeout = quarnClient::transferTimeout;
  p->recv_maxlength = quarnClient::maxMessage;
  p->maxlevel = quarnClient::maxNesting;
  // A peer that closes early must give an error, not a SIGPIPE.
  p->socket_flags = MSG_NOSIGNAL;
  soap_set_mode(p, quarnWireMode);
}

// What a toolkit error code means for a call, in words; null for the codes
// a reply of this interface does not give.
const char* meaning(int status) {
  switch (status) {
    case SOAP_TAG_MISMATCH: return "the reply holds an element where another was expected";
    case SOAP_TYPE: return "type mismatch in the reply";
    case SOAP_SYNTAX_ERROR: return "the reply is not well-formed XML";
    case SOAP_NO_TAG: return "the reply is not a SOAP envelope";
    case SOAP_IOB: return "an array of the reply is out of bounds";
    case SOAP_MUSTUNDERSTAND: return "the reply has a header entry this client does not understand";
    case SOAP_NAMESPACE: return "the reply uses namespaces this client does not know";
    case SOAP_NO_METHOD: return "the reply carries no response";
    case SOAP_NO_DATA: return "the reply carries no data";
    case SOAP_EOM: return "out of memory, or the reply is larger than allowed";
    case SOAP_NULL: return "the reply leaves out a value it must carry";
    case SOAP_DUPLICATE_ID:
    case SOAP_MISSING_ID:
    case SOAP_HREF: return "the reply holds references, which this interface does not use";
    case SOAP_HTTP_ERROR: return "the reply is not an HTTP answer";
    case SOAP_SSL_ERROR: return "no trusted TLS connection";
    case SOAP_ZLIB_ERROR: return "the compressed reply is broken";
    case SOAP_DIME_ERROR:
    case SOAP_DIME_HREF:
    case SOAP_DIME_MISMATCH:
    case SOAP_DIME_END:
    case SOAP_MIME_ERROR:
    case SOAP_MIME_HREF:
    case SOAP_MIME_END: return "the reply has attachments this interface does not use";
    case SOAP_VERSIONMISMATCH: return "the reply speaks another SOAP version";
    case SOAP_REQUIRED:
    case SOAP_PROHIBITED:
    case SOAP_OCCURS:
    case SOAP_LENGTH:
    case SOAP_PATTERN:
    case SOAP_FIXED:
    case SOAP_EMPTY: return "the reply does not keep to the interface's schema";
    case SOAP_FD_EXCEEDED: return "too many open files in this process";
    case SOAP_UTF_ERROR: return "the reply is not valid UTF-8";
    case SOAP_LEVEL: return "the reply nests deeper than allowed";
    case SOAP_END_TAG: return "an element of the reply is not closed";
    default: return nullptr;
  }
}

const char* const turnedAway = "the program turned the connection away (too many connections)";

// Why a call failed, read before the reply is released: the text of the
// fault the service sent, or what happened in words, with the toolkit's
// detail (such as the system's reason) when it has one. Empty after a call
// that succeeded.
std::string cause(quarnSOAPProxy* p, int status) {
  Link& w = Link::of(p);
  const bool posted = w.posted, received = w.received > 0, early = !w.timedOut, ended = w.ended;
  w.posted = false;
  if (status == SOAP_OK) return std::string();
  const char* text = p->soap_fault_string();
  const char* detail = p->soap_fault_detail();
  if (status == SOAP_FAULT || status == SOAP_CLI_FAULT || status == SOAP_SVR_FAULT)
    return text && *text ? text : "the program refused without saying why";
  std::string out;
  if (status == 503) {
    out = turnedAway;
  } else if (status == 401) {
    out = "wrong or missing credential (HTTP 401)";
  } else if (status == 403) {
    out = "the credential does not allow this (HTTP 403)";
  } else if (status >= 200 && status < 300) {
    // An answer whose body is no SOAP envelope, or one cut short.
    out = ended && early ? "the connection broke off in the middle of the reply"
          : ended        ? "no answer in time (time-out)"
                         : "the reply is not a SOAP envelope";
  } else if (status >= 100 && status < 600) {
    out = "the program answered HTTP " + std::to_string(status);
  } else if (status == SOAP_EOF || status == SOAP_TCP_ERROR) {
    // Closed before a byte of the reply, right away: a service at its
    // connection limit does that when it cannot say so.
    if (posted && !received && early && p->errnum != ECONNRESET && p->errnum != EPIPE && p->errnum != 0)
      out = std::string("the connection broke off: ") + std::strerror(p->errnum);
    else if (posted && !received && early)
      out = turnedAway;
    else if (posted && p->recv_maxlength && w.received >= p->recv_maxlength)
      out = "the reply is larger than the " + std::to_string(p->recv_maxlength) + " bytes allowed";
    else if (posted && !early)
      out = "no answer in time (time-out)";
    else if (posted)
      out = "the connection broke off in the middle of the reply";
    else if (p->errnum == ECONNREFUSED)
      out = "connection refused";
    else if (p->errnum)
      out = std::string("cannot connect: ") + std::strerror(p->errnum);
    else
      out = "cannot connect";
  } else if (const char* m = meaning(status)) {
    out = m;
  } else {
    out = "toolkit error " + std::to_string(status);
  }
  // The toolkit's own words add what it found and where; for an HTTP
  // status they only repeat it.
  if (status >= 100 && status < 600) text = nullptr;
  for (const char* more : {text, detail})
    if (more && *more && out.find(more) == std::string::npos) out.append(": ").append(more);
  return out;
}

const char* const notConnected = "not connected";

// A list operation: appends the identifiers of a complete reply; a failed
// call or a reply without its list appends nothing.
template <class Request, class Response, class Arg>
int names(quarnSOAPProxy* server, std::string& error, int (quarnSOAPProxy::*call)(Request, Response&),
          const Arg& request, quarnClient::NameList& lst) {
  if (!server) {
    error = notConnected;
    return -1;
  }
  Release release(server);
  Response r;
  int status = (server->*call)(request, r);
  error = cause(server, status);
  if (status == SOAP_OK && r.idlist) lst.insert(lst.end(), r.idlist->item.begin(), r.idlist->item.end());
  return status;
}

// A command: request in, reply code out. The proxy overwrites the preset -1
// once the request went out: with 0 when no complete reply came back, with
// the service's code otherwise.
template <class Request, class Arg>
int command(quarnSOAPProxy* server, std::string& error, int (quarnSOAPProxy::*call)(Request, int&),
            const Arg& request) {
  if (!server) {
    error = notConnected;
    return -1;
  }
  Release release(server);
  int result = -1;
  error = cause(server, (server->*call)(request, result));
  return result;
}

// The reply of getMonitorData, read as the generated proxy reads it (any
// name for the response element, other parts passed over), and noting
// whether the data part was there: empty data and a reply without them
// decode alike otherwise.
int receive_monitor_data(quarnSOAPProxy* p, xsd__base64Binary& out, bool& present) {
  struct soap* s = p;
  if (soap_begin_recv(s) || soap_envelope_begin_in(s) || soap_recv_header(s) || soap_body_begin_in(s))
    return soap_closesock(s);
  if (soap_recv_fault(s, 1)) return s->error;
  if (soap_element_begin_in(s, "", 0, nullptr)) return soap_recv_fault(s, 0);
  if (s->body) {
    for (;;) {
      s->error = SOAP_TAG_MISMATCH;
      if (!present && out.soap_in(s, "getMonitorDataResponse", "xsd:base64Binary")) {
        present = true;
        continue;
      }
      if (s->error == SOAP_TAG_MISMATCH) s->error = soap_ignore_element(s);
      if (s->error == SOAP_NO_TAG) break;
      if (s->error) return soap_recv_fault(s, 0);
    }
    if (soap_element_end_in(s, "")) return soap_recv_fault(s, 0);
  }
  if (soap_body_end_in(s) || soap_envelope_end_in(s) || soap_end_recv(s)) {
    present = false;
    return soap_closesock(s);
  }
  return soap_closesock(s);
}

}  // namespace

struct quarnClient::Wire : Link {};

quarnClient::quarnClient(const char* uri) : server(nullptr), _wire(new Wire) {
  if (uri) connect(uri);
}

quarnClient::~quarnClient() {
  {
    NoSigpipe quiet(server && https(server->soap_endpoint));
    delete server;
  }
  delete _wire;
}

void quarnClient::connect(const char* uri) {
  {
    NoSigpipe quiet(server && https(server->soap_endpoint));
    delete server;
  }
  server = nullptr;
  // The proxy keeps a pointer to its endpoint text: it points at our copy,
  // never at the caller's, which may be gone by the next call.
  if (uri) _uri = uri;
  server = new quarnSOAPProxy(uri ? _uri.c_str() : nullptr);
  set_limits(server);
  runtime_io(server);
  _wire->attach(server);
  _error.clear();
  if (https(server->soap_endpoint)) use_tls(server, _caFile);
}

void quarnClient::set_ca_file(const std::string& file) {
  _caFile = file;
  if (server && https(server->soap_endpoint)) use_tls(server, _caFile);
}

void quarnClient::set_credentials(const std::string& user, const std::string& password) {
  _wire->user = user;
  _wire->password = password;
}

int quarnClient::note_call(int status) {
  _error = server ? cause(server, status) : notConnected;
  return status;
}

void quarnClient::set_logging(int opt) {
  if (!server || !(opt & (debugIN | debugOUT))) return;
  if (!soap_lookup_plugin(server, logging_id) && soap_register_plugin_arg(server, logging, nullptr) != SOAP_OK) return;
  if (opt & debugOUT) soap_set_logging_outbound(server, stdout);
  if (opt & debugIN) soap_set_logging_inbound(server, stdout);
}

void quarnClient::wait(double s) { quarn_wait(s); }

int quarnClient::getModuleList(NameList& lst) { return names(server, _error, &quarnSOAPProxy::getModuleList, 0, lst); }

int quarnClient::getRunManagerList(NameList& lst) {
  return names(server, _error, &quarnSOAPProxy::getRunManagerList, 0, lst);
}

int quarnClient::getRunManagerModules(const std::string& daqid, NameList& lst) {
  return names(server, _error, &quarnSOAPProxy::getRunManagerModules, daqid, lst);
}

int quarnClient::getParametersList(const std::string& daqid, NameList& lst) {
  return names(server, _error, &quarnSOAPProxy::getParameterNames, daqid, lst);
}

int quarnClient::getStatus(const std::string& daqid, Quarn::RunState& status) {
  if (!server) {
    _error = notConnected;
    return 1;
  }
  Release release(server);
  ns1__getStatusResponse r;
  // A reply that broke off may leave a half-decoded status behind: only a
  // complete one is taken.
  int rc = server->getStatus(daqid, r);
  _error = cause(server, rc);
  if (rc != SOAP_OK) return rc;
  if (!r.status) {
    _error = "the reply carries no status";
    return SOAP_NO_DATA;
  }
  transform_state(&status, r.status);
  return 0;
}

int quarnClient::GetReady(const std::string& daqid) {
  return command(server, _error, &quarnSOAPProxy::GetReady, daqid);
}

int quarnClient::Pause(const std::string& daqid) { return command(server, _error, &quarnSOAPProxy::Pause, daqid); }

int quarnClient::Continue(const std::string& daqid) {
  return command(server, _error, &quarnSOAPProxy::Continue, daqid);
}

int quarnClient::Reset(const std::string& daqid) { return command(server, _error, &quarnSOAPProxy::Reset, daqid); }

int quarnClient::StartRunManager(const std::string& daqid) {
  return command(server, _error, &quarnSOAPProxy::StartRunManager, daqid);
}

int quarnClient::StopRunManager(const std::string& daqid) {
  return command(server, _error, &quarnSOAPProxy::StopRunManager, daqid);
}

int quarnClient::resetMonitorData(const std::string& daqid) {
  return command(server, _error, &quarnSOAPProxy::resetMonitorData, daqid);
}

int quarnClient::setMaxEvents(const std::string& daqid, int nevts) {
  ns1__MaxEvents request;
  request.daqid = daqid;
  request.nevts = nevts;
  return command(server, _error, &quarnSOAPProxy::setMaxEvents, &request);
}

int quarnClient::stopServer() { return command(server, _error, &quarnSOAPProxy::stopServer, 0); }

int quarnClient::getMonitorData(const std::string& daqid) {
  if (!server) {
    _error = notConnected;
    return -1;
  }
  Release release(server);
  xsd__base64Binary data;
  data.soap_default(server);
  std::string bytes;
  bool present = false;
  int rc = server->send_getMonitorData(nullptr, nullptr, daqid);
  if (rc == SOAP_OK) rc = receive_monitor_data(server, data, present);
  _error = cause(server, rc);
  if (rc == SOAP_OK && !present) {
    rc = SOAP_NO_DATA;
    _error = "the reply carries no monitoring data";
  }
  if (rc == SOAP_OK && data.__ptr && data.__size > 0)
    bytes.assign(reinterpret_cast<const char*>(data.__ptr), static_cast<size_t>(data.__size));
  std::istringstream in(bytes, std::ios::in);
  monitor_data(in);
  return rc;
}

void quarnClient::monitor_data(std::istream&) {}

const std::string& quarnClient::last_error() const { return _error; }

int quarnClient::sendUpdate(ParameterList& parList, StateList& stateList) {
  if (!server) {
    _error = notConnected;
    return -1;
  }
  Release release(server);
  ns1__sendUpdateResponse r;
  int status = server->sendUpdate(0, r);
  _error = cause(server, status);
  if (status != SOAP_OK || !r.update) return status;
  if (const ns1__StatusList* states = r.update->states) {
    for (ns1__Status* st : states->item) {
      if (!st) continue;
      Quarn::RunState* rs = new Quarn::RunState(Quarn::DAQid(st->daqid));
      transform_state(rs, st);
      stateList.push_back(rs);
    }
  }
  if (const ns1__ParameterList* params = r.update->params)
    for (ns1__Parameter* p : params->item) parList.push_back(get_parameter(p));
  return status;
}
