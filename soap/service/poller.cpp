// The service's poller: TLS handshakes and requests read without blocking
// until they are complete, deadlines, the bounds of connections, and the
// answers that end a connection before any worker sees it. One thread.
#include "server.h"

#include "api/api.h"
#include "request.h"
#include "serviceTls.h"

#include <quarn/soap/quarnWire.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

using Quarn::detail::PlainLock;

namespace quarn_service {

namespace {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const char* reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// The poller's own answers, each ending its connection; to the JSON API's
// requests in its error form.
std::string canned(int status, const std::string& why, bool api = false) {
  const std::string body = api ? quarn_api::error(status, why).body : why + "\n";
  const char* type = api ? "application/json; charset=utf-8" : "text/plain; charset=utf-8";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\nContent-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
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
    short events = POLLIN;   // what the handshake waits for
    bool started = false;    // a byte of the request has come
    bool continued = false;  // "100 Continue" sent
    bool eof = false;        // the peer has shut its sending side
    bool counted = true;     // holds a place among the open connections
    bool done = false;       // handed on or closed: leaves the list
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
    const bool api = quarn_api::is_api_target(r.target);
    if (f == Framing::refused) return answer(w, canned(status, why, api));
    if (r.headEnd == 0) {
      if (w.eof) drop(w);
      return;
    }
    // The credential before anything else of the request is looked at; the
    // WSDL is public.
    w.c.role = r.hasCredential && _s.credentials() ? _s.role(r.user, r.password) : Role::none;
    if (w.c.role != Role::none) w.c.user = r.user;
    const bool wsdl = (r.method == "GET" || r.method == "HEAD") && r.target.size() >= 5 &&
                      r.target.compare(r.target.size() - 5, 5, "?wsdl") == 0;
    if (_s.credentials() && w.c.role == Role::none && !wsdl)
      return answer(w, canned(401, "wrong or missing credential", api));
    // An observer's change to the JSON API is refused before its body comes.
    if (api && w.c.role == Role::observer && r.method != "GET" && r.method != "HEAD")
      return answer(w, canned(403, "access refused: the observer credential may not send commands", true));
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
      if (f == Framing::refused) return answer(w, canned(status, why, api));
    }
    if (f == Framing::incomplete) {
      if (w.eof) drop(w);
      return;
    }
    const char* body = r.chunked ? r.chunkedBody.data() : w.c.in.data() + r.headEnd;
    const size_t bodyLen = r.chunked ? r.chunkedBody.size() : r.end - r.headEnd;
    // A JSON body's bounds are the API's own (its depth, the body's size).
    if (!api && !quarn_service::xml_within(body, bodyLen, _req.maxElements, _req.maxAttributes, why))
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

}  // namespace

}  // namespace quarn_service

void quarnService::Impl::pollLoop() {
  quarn_service::block_sigpipe();
  quarn_service::Poller p(*this);
  p.run();
}
