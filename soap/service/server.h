// The service's shared state: the settings of one time of serving, the
// connections on their way between the poller and the workers, and the
// threads. Each member says what guards it; members written by start()
// before the threads begin are read by them without a lock.
#pragma once

#include <quarn/soap/quarnService.h>
#include <quarn/soap/statusPages.h>

#include "api/history.h"
#include "detail/Locks.h"

#include <openssl/ssl.h>

#include <unistd.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct soap;

namespace quarn_service {

// What a program sets before start: the settings of one time of serving.
struct ServiceSettings {
  quarnService::Limits limits;
  std::string observerUser, observerPassword, operatorUser, operatorPassword;
  bool open = false;
  std::string certFile, keyFile, keyPassword;  // no certificate: plain HTTP
  bool plainCredentials = false;
  quarnService::PageHandler pages = Quarn::statusPages();
  Quarn::RunRecords* runRecords = nullptr;  // not owned

  bool credentials() const { return !observerUser.empty() || !operatorUser.empty(); }
  bool tls() const { return !certFile.empty(); }
};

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
  std::string user;       // the credential's user, when it gave a role
  bool headOnly = false;  // a HEAD, handed on as the GET it asks about
};

// OpenSSL writes to the socket without MSG_NOSIGNAL: a peer that has
// closed raises SIGPIPE in the writing thread, which would end the program.
// Each of the service's threads blocks it first.
void block_sigpipe();

}  // namespace quarn_service

// Lock order: control, then qm. The index's lock stands apart: no section
// holds it together with either.
struct quarnService::Impl {
  Quarn::detail::PlainMutex control;  // start, stop and the threads
  // What the setters write; start() copies it into `serving`.
  quarn_service::ServiceSettings next QUARN_GUARDED_BY(control);
  // Written by start() before the threads begin and read-only while they
  // run, so the threads read it without a lock; a setter called meanwhile
  // changes only `next`, for the next start.
  quarn_service::ServiceSettings serving;
  std::string error;  // start()'s cause, for the thread that calls start
  // Set by start() before the threads begin, closed by join() after they end.
  int listenFd = -1;
  int wakeFd[2] = {-1, -1};
  struct soap* tls = nullptr;  // holds the poller's TLS context (HTTPS only)
  int servingPort = 0;         // boundPort, for the threads
  int boundPort QUARN_GUARDED_BY(control) = 0;
  std::thread poller QUARN_GUARDED_BY(control);
  std::vector<std::thread> workers QUARN_GUARDED_BY(control);
  // Samples the run managers for the JSON API while the service runs.
  quarn_api::History history;

  // Connections: waiting ones belong to the poller until their request is
  // complete; ready ones queue for a worker; busy ones are being served;
  // kept ones were served and stay open for the client's next request, on
  // their way back to the poller.
  Quarn::detail::PlainMutex qm;
  Quarn::detail::PlainCondition qcv;  // waited on with qm: ready, stopping, live
  std::deque<quarn_service::Conn> ready QUARN_GUARDED_BY(qm);
  std::set<int> busy QUARN_GUARDED_BY(qm);
  std::vector<quarn_service::Conn> kept QUARN_GUARDED_BY(qm);
  unsigned openCount QUARN_GUARDED_BY(qm) = 0;                   // waiting + ready + busy + kept
  std::map<std::string, unsigned> perPeer QUARN_GUARDED_BY(qm);  // the same, by peer
  bool stopping QUARN_GUARDED_BY(qm) = false;
  bool live QUARN_GUARDED_BY(qm) = false;  // threads started and not yet joined

  // Whether the settings served with name a credential.
  bool credentials() const { return serving.credentials(); }
  // Wakes the poller from its poll.
  void wake() {
    if (wakeFd[1] >= 0) {
      const char c = 1;
      (void)!::write(wakeFd[1], &c, 1);
    }
  }
  // Shuts down the requests in progress and wakes every thread for the stop.
  void beginStop();
  // One connection of peer more.
  void opened(const std::string& peer) QUARN_REQUIRES(qm) {
    ++openCount;
    ++perPeer[peer];
  }
  // One connection of peer fewer; takes qm.
  void closed(const std::string& peer);
  // The role a credential gives; every stored credential is compared, in
  // time that does not depend on where a guess goes wrong.
  quarn_service::Role role(const std::string& user, const std::string& password) const;
  // The poller thread: accepts connections and reads their requests.
  void pollLoop();
  // A worker thread: serves one ready connection at a time until the stop.
  void workLoop();
  // Stops the threads, blocks until they are joined, closes what they left.
  void join() QUARN_REQUIRES(control);
};
