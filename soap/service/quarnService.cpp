// The remote-control service's facade: the settings a program makes, the
// start that binds and begins the threads, the stop and the wait, and the
// access to the objects that the status pages read through.
#include <quarn/soap/quarnService.h>

#include <quarn/logger.h>
#include <quarn/Module.h>
#include <quarn/RunManager.h>

#include "api/logRing.h"
#include "objectIndex.h"
#include "server.h"
#include "serviceTls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#pragma GCC visibility push(default)
#include "soapH.h"
#pragma GCC visibility pop

using Quarn::Module;
using Quarn::RunManager;
using Quarn::detail::NoCancel;
using Quarn::detail::PlainLock;
using quarn_service::Index;
using quarn_service::Pinned;
using quarn_service::SharedGate;

namespace {

void log_error(const std::string& text) {
  NoCancel nocancel;
  Quarn::ostream os;
  os << Quarn::loglevel(Quarn::Log::error) << "quarnService: " << text << std::endl;
}

bool loopback(const sockaddr* a) {
  if (a->sa_family == AF_INET) return (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127;
  if (a->sa_family == AF_INET6) {
    const in6_addr& x = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&x)) return true;
    return IN6_IS_ADDR_V4MAPPED(&x) && x.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

quarnService::Exclusive::Exclusive() { Index::get().enterExclusive(); }
quarnService::Exclusive::~Exclusive() { Index::get().leaveExclusive(); }

quarnService::quarnService() : _impl(new Impl) {}

quarnService::~quarnService() { stop(); }

// Like the other setters, this writes only to next, which start copies into serving, so a running
// service keeps its settings. The floors matter: zero workers would start no worker thread, zero
// connections would make the poller find itself full at once, and a zero request timeout would
// expire on arrival.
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

// Returns false and leaves the operator as it was when QUARN_USER is unset or empty; a missing
// QUARN_PASSWORD becomes an empty password. set_operator takes the control lock itself, so none is
// held here.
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

void quarnService::set_run_records(Quarn::RunRecords* records) {
  PlainLock hold(_impl->control);
  _impl->next.runRecords = records;
}

// The shared gate covers the whole walk, but each object is pinned only around its own call, so
// visit must not keep the reference. The flag is true for run managers and false for modules.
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

// Holds the control lock throughout, so setters, stop and another start wait. The checks, the bind
// and the pipe come before live is set and any thread begins; a failure there leaves its reason in
// error and returns false.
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
  // Frees the list on every path out. Only its first address is used, for the loopback test and
  // for the bind.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addrs(res, freeaddrinfo);
  // Judged from the resolved address, not the text of host: an empty host resolves, through
  // AI_PASSIVE, to the wildcard address and so needs credentials or open access.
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
    const bool ok = tlsContext && quarn_service::tls_context(tlsContext, s.next, why);
    // Taken over before ok is looked at, so a context whose files were wrong is freed by the
    // return below.
    ownTls.reset(tlsContext);
    if (!ok) {
      s.error = tlsContext ? why : std::string("out of memory");
      log_error(s.error);
      return false;
    }
  }
  // Non-blocking because the poller's acceptSome calls accept until it fails; a blocking socket
  // would hold the poller up after the last waiting connection.
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, res->ai_protocol);
  if (fd < 0) {
    s.error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
    // The message is built before close, which may change errno.
    s.error = "cannot bind " + host + ":" + service + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // Port 0 lets the system choose, so the port in use is read back from the socket.
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  s.boundPort = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  // The poller reads this pipe until nothing is left, which needs the non-blocking mode.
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
    // Cleared before the poller starts: its loop ends on the first pass if stopping is still set.
    s.stopping = false;
    s.live = true;
    s.openCount = 0;
  }
  s.poller = std::thread([&s] { s.pollLoop(); });
  for (unsigned i = 0; i < s.serving.limits.workers; ++i) s.workers.emplace_back([&s] { s.workLoop(); });
  // The program's log lines from now on, for the JSON API.
  quarn_api::LogRing::attach();
  s.history.start();
  s.error.clear();
  return true;
}

int quarnService::port() const {
  PlainLock hold(_impl->control);
  return _impl->boundPort;
}

// Turns false as soon as stopping is set, even while live is still true.
bool quarnService::running() const {
  PlainLock hold(_impl->qm);
  return _impl->live && !_impl->stopping;
}

// Does nothing when the service is not live. qm is released before join, because the poller takes
// it on every pass to see stopping and could not end while it was held here.
void quarnService::stop() {
  PlainLock hold(_impl->control);
  bool live;
  {
    PlainLock q(_impl->qm);
    live = _impl->live;
  }
  if (live) _impl->join();
}

// Waits on qm alone, leaving the control lock free for a stop from another thread, and tests again
// after each wake-up. The inner block gives qm back before stop, which locks it itself.
void quarnService::wait() {
  {
    Impl& s = *_impl;
    PlainLock q(s.qm);
    while (s.live && !s.stopping) s.qcv.wait(s.qm);
  }
  stop();
}

const std::string& quarnService::last_error() const { return _impl->error; }
