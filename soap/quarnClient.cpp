// The remote-control client: a thin facade over one generated proxy.
#include <quarn/soap/quarnClient.h>
#include <quarn/soap/clientParams.h>
#include <quarn/soap/quarnWire.h>

#include <openssl/ssl.h>

#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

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
      int state;
      pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
      const timespec now{0, 0};
      while (sigtimedwait(&_pipe, nullptr, &now) < 0 && errno == EINTR) {
      }
      pthread_setcancelstate(state, nullptr);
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

// A new TLS context for the proxy: the service's certificate must chain to
// caFile (or the system's store without one); TLS 1.2 or later. The runtime
// checks the host name (or address) of the endpoint against the certificate
// on every connection. The context is built now, so a CA file that cannot
// be read is known at once; the runtime keeps the pointer to caFile.
void use_tls(quarnSOAPProxy* p, const std::string& caFile) {
  (void)tlsInitialised;
  static int (*const runtimeAuth)(struct soap*) = p->fsslauth;
  runtime_io(p);
  p->fsend = quiet_send;
  p->frecv = quiet_recv;
  p->fopen = quiet_open;
  p->fclose = quiet_close;
  soap_force_closesock(p);
  if (p->ctx) {
    SSL_CTX_free(p->ctx);
    p->ctx = nullptr;
  }
  p->fsslauth = runtimeAuth;
  if (soap_ssl_client_context(p, SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION | SOAP_TLSv1_2 | SOAP_TLSv1_3, nullptr,
                              nullptr, caFile.empty() ? nullptr : caFile.c_str(), nullptr, nullptr) != SOAP_OK) {
    // A half-made context would trust what it has: none is kept.
    if (p->ctx) {
      SSL_CTX_free(p->ctx);
      p->ctx = nullptr;
    }
    p->fsslauth = refuse_tls;
  }
  p->error = SOAP_OK;
}

// Every result is copied out of the reply, so the decoded data is released
// after each call: a long-lived client does not grow with the calls it makes.
// The runtime forgets the credential after a call; it is set again for the
// next one.
class Release {
 public:
  explicit Release(quarnSOAPProxy* p) : _p(p), _user(p->userid), _password(p->passwd) {}
  ~Release() {
    _p->destroy();
    _p->userid = _user;
    _p->passwd = _password;
  }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

 private:
  quarnSOAPProxy* _p;
  const char* _user;
  const char* _password;
};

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

// Why a call failed, read before the reply is released: the text of the
// fault the service sent, or the toolkit's description of its own error
// (its detail, such as the system's reason, added when there is one).
std::string cause(quarnSOAPProxy* p, int status) {
  if (status == SOAP_OK) return std::string();
  const char* text = p->soap_fault_string();
  std::string out = text && *text ? text : "error " + std::to_string(status);
  const char* detail = p->soap_fault_detail();
  if (status != SOAP_FAULT && detail && *detail) out.append(": ").append(detail);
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

}  // namespace

quarnClient::quarnClient(const char* uri) : server(nullptr) {
  if (uri) connect(uri);
}

quarnClient::~quarnClient() {
  NoSigpipe quiet(server && https(server->soap_endpoint));
  delete server;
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
  set_credentials(_user, _password);
  _error.clear();
  if (https(server->soap_endpoint)) use_tls(server, _caFile);
}

void quarnClient::set_ca_file(const std::string& file) {
  _caFile = file;
  if (server && https(server->soap_endpoint)) use_tls(server, _caFile);
}

void quarnClient::set_credentials(const std::string& user, const std::string& password) {
  if (&user != &_user) _user = user;
  if (&password != &_password) _password = password;
  if (!server) return;
  server->userid = _user.empty() ? nullptr : _user.c_str();
  server->passwd = _user.empty() ? nullptr : _password.c_str();
}

void quarnClient::set_logging(int opt) {
  if (!server || !(opt & (debugIN | debugOUT))) return;
  if (!soap_lookup_plugin(server, logging_id) && soap_register_plugin_arg(server, logging, nullptr) != SOAP_OK)
    return;
  if (opt & debugOUT) soap_set_logging_outbound(server, stdout);
  if (opt & debugIN) soap_set_logging_inbound(server, stdout);
}

void quarnClient::wait(double s) { quarn_wait(s); }

int quarnClient::getModuleList(NameList& lst) {
  return names(server, _error, &quarnSOAPProxy::getModuleList, 0, lst);
}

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

int quarnClient::Pause(const std::string& daqid) {
  return command(server, _error, &quarnSOAPProxy::Pause, daqid);
}

int quarnClient::Continue(const std::string& daqid) {
  return command(server, _error, &quarnSOAPProxy::Continue, daqid);
}

int quarnClient::Reset(const std::string& daqid) {
  return command(server, _error, &quarnSOAPProxy::Reset, daqid);
}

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
  int rc = server->getMonitorData(daqid, data);
  _error = cause(server, rc);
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
