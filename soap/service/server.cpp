// The service's threads: the workers' loop, the stop that ends them and the
// join that closes what they left; the credentials' roles.
#include "server.h"

#include "request.h"
#include "worker.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

using Quarn::detail::PlainLock;
using quarn_service::Conn;
using quarn_service::Role;

namespace quarn_service {

// OpenSSL writes to the socket without MSG_NOSIGNAL: a peer that has
// closed raises SIGPIPE in the writing thread, which would end the program.
// Blocked in the service's threads, it stays with them and goes with them.
void block_sigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace quarn_service

void quarnService::Impl::beginStop() {
  {
    PlainLock hold(qm);
    stopping = true;
    // Requests in progress end at once: their reads and writes fail.
    for (int fd : busy) ::shutdown(fd, SHUT_RDWR);
    qcv.notify_all();
  }
  wake();
}

void quarnService::Impl::closed(const std::string& peer) {
  PlainLock hold(qm);
  --openCount;
  std::map<std::string, unsigned>::iterator it = perPeer.find(peer);
  if (it != perPeer.end() && --it->second == 0) perPeer.erase(it);
}

Role quarnService::Impl::role(const std::string& user, const std::string& password) const {
  using quarn_service::same_secret;
  const quarn_service::ServiceSettings& c = serving;
  const bool opUser = same_secret(user, c.operatorUser), opPassword = same_secret(password, c.operatorPassword);
  const bool obsUser = same_secret(user, c.observerUser), obsPassword = same_secret(password, c.observerPassword);
  const bool op = !c.operatorUser.empty() && opUser && opPassword;
  const bool obs = !c.observerUser.empty() && obsUser && obsPassword;
  return op ? Role::op : obs ? Role::observer : Role::none;
}

void quarnService::Impl::workLoop() {
  quarn_service::block_sigpipe();
  quarn_service::Worker w(*this);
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
  history.stop();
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
