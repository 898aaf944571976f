// A worker's side of the runtime: its limits and hooks, one request served
// from the bytes the poller read, and the GET answers (the WSDL with the
// address it was fetched at, the page handler's pages, HEAD).
#include "worker.h"

#include "api/api.h"
#include "api/servingRecords.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <sstream>

// The WSDL generated from the service definition, embedded at build time.
extern const char quarnServiceWsdl[];

using Quarn::detail::PlainLock;

namespace quarn_service {

Worker::Worker(quarnService::Impl& s) : quarnSOAPService(quarnWireMode), _s(s) {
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

size_t Worker::recvRequest(struct soap* s, char* buf, size_t len) {
  Worker* w = of(s);
  const size_t n = std::min(len, w->job.in.size() - w->jobRead);
  std::memcpy(buf, w->job.in.data() + w->jobRead, n);
  w->jobRead += n;
  return n;
}

namespace {

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

bool asks_close(const Request& r) {
  std::string c;
  for (char ch : r.connection) c += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return c.find("close") != std::string::npos;
}

}  // namespace

bool Worker::serveOne() {
  {
    // The poller has framed the request whole; framing it again only finds
    // its parts.
    RequestLimits l;
    l.maxBody = _s.serving.limits.maxRequest;
    Request r;
    int status = 0;
    std::string why;
    if (frame(job.in, l, r, status, why) == Framing::complete && quarn_api::is_api_target(r.target)) return serveApi(r);
  }
  keep_alive = SOAP_MAXKEEPALIVE;
  const bool failed = soap_begin_serve(this) != SOAP_OK;
  if (failed && error < SOAP_STOP) return false;
  if (!failed && (dispatch() || (fserveloop && fserveloop(this))) && error && error < SOAP_STOP) {
    soap_send_fault(this);
    return false;
  }
  return keep_alive != 0 && !closed;
}

int Worker::get(struct soap* s) {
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
    quarn_api::ServingRecords records(w->_s.serving.runRecords);
    found = w->_s.serving.pages(path, page);
  } catch (...) {
    return 500;
  }
  if (!found) return w->notFound();
  return w->send(page.type.c_str(), page.status, page.body.data(), page.body.size());
}

bool Worker::serveApi(const Request& h) {
  const std::string scheme = _s.serving.tls() ? "https://" : "http://";
  quarn_api::Request q;
  q.method = h.method;
  const size_t mark = h.target.find('?');
  q.path = h.target.substr(0, mark);
  if (mark != std::string::npos) q.query = h.target.substr(mark + 1);
  q.body = h.chunked ? h.chunkedBody : job.in.substr(h.headEnd, h.end - h.headEnd);
  q.contentType = h.contentType;
  q.origin = h.origin;
  q.hasOrigin = h.hasOrigin;
  q.address = servedHost();
  if (!job.host.empty()) q.ownOrigin = scheme + job.host;
  q.role = job.role;
  q.user = job.user;
  quarn_api::Reply rep;
  try {
    quarn_api::Context cx{_s.serving, this, _s.history};
    rep = quarn_api::answer(q, cx);
  } catch (const std::exception& e) {
    rep = quarn_api::error(500, std::string("the request failed: ") + e.what());
  }
  // Over TLS a connection is one request, as for the SOAP operations.
  const bool keep = !_s.serving.tls() && h.version == "1.1" && !asks_close(h) && !stopAsked;
  std::string out =
      "HTTP/1.1 " + std::to_string(rep.status) + " " + reason(rep.status) +
      "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(rep.body.size()) +
      "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
  for (const auto& kv : rep.headers) out += kv.first + ": " + kv.second + "\r\n";
  if (!keep) out += "Connection: close\r\n";
  out += "\r\n";
  if (!headOnly) out += rep.body;
  const bool sent = sendAll(out);
  if (keep && sent) return true;
  // Closed as the runtime closes: a TLS session ends with its notice.
  keep_alive = 0;
  soap_closesock(this);
  return false;
}

bool Worker::sendAll(const std::string& out) {
  // Each blocking write within the send time-out, as the runtime's are.
  timeval tv{send_timeout > 0 ? send_timeout : 10, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  size_t done = 0;
  while (done < out.size()) {
    const size_t left = std::min<size_t>(out.size() - done, 1 << 20);
    if (ssl) {
      const int n = SSL_write(static_cast<SSL*>(ssl), out.data() + done, static_cast<int>(left));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    } else {
      const ssize_t n = ::send(socket, out.data() + done, left, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
  }
  return true;
}

std::string Worker::servedHost() {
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
  return host;
}

std::string Worker::servedWsdl() {
  const char* scheme = _s.serving.tls() ? "https://" : "http://";
  const std::string host = servedHost();
  std::string wsdl = quarnServiceWsdl;
  static const char mark[] = "location=\"http://localhost\"";
  const std::string address = std::string("location=\"") + scheme + host + "\"";
  for (size_t at = wsdl.find(mark); at != std::string::npos; at = wsdl.find(mark, at + address.size()))
    wsdl.replace(at, sizeof mark - 1, address);
  return wsdl;
}

int Worker::notFound() {
  static const char text[] = "not found\n";
  return send("text/plain; charset=utf-8", 404, text, sizeof text - 1);
}

int Worker::send(const char* type, int status, const char* body, size_t n) {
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

int Worker::closeSocket(struct soap* s, SOAP_SOCKET fd) {
  Worker* w = of(s);
  PlainLock hold(w->_s.qm);
  w->_s.busy.erase(fd);
  w->closed = true;
  return ::close(fd) == 0 ? SOAP_OK : SOAP_EOF;
}

}  // namespace quarn_service
