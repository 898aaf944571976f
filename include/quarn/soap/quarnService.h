// The remote-control service an acquisition program embeds: answers the
// client's operations from the live process over HTTP or HTTPS, in threads
// of its own.
// start/stop/wait from one thread; everything else is safe from any thread.
// Nothing to derive: plain GET pages come through a PageHandler.
//
// How requests stay safe while the program creates, runs and destroys objects:
// - The service keeps its own index of the acquisition manager's modules and
//   run managers, fed by the manager's notices (nwModule, rmModule, ...) under
//   the service's index lock; the lock is held for map operations only.
// - A request pins the object it works on (a use count taken under that lock).
//   The rmModule / rmRunManager notice, which the framework's destructors
//   send, takes the object out of the index and blocks until its pins have
//   dropped; so no request ever sees a module or run manager whose base part
//   is being destroyed.
// - A derived class whose overrides (monitor hooks, run hooks) use members of
//   its own unregisters first in its own destructor, before those members go:
//   DAQmanager::theDAQmanager()->deleteModule(this) in a module,
//   retireRunManager(this) then deleteRunManager(this) in a run manager. The
//   framework's later call finds nothing left to do.
// - Objects register in their base constructor, before a derived one has
//   added its parameters, and module lists have no lock of their own: a
//   program that creates objects, changes module lists or destroys objects
//   without the first step above while the service runs does so inside a
//   quarnService::Exclusive section, which holds every request off meanwhile.
// - Requests never add anything to the loop's path; run-control commands
//   reach a run manager through the acquisition manager, which keeps it out
//   of the loop while they run without letting the run end meanwhile. No
//   lock is held while observers are told.
//
// The library defines quarn_wait (<quarn/soap/quarnClient.h>) by Quarn::wait,
// so a program that embeds the service needs none; one it defines itself
// takes precedence (the executable's symbol wins at dynamic link time).
#pragma once

#include <quarn/Export.h>

#include <functional>
#include <memory>
#include <string>

namespace Quarn {
class DAQObject;
class RunRecords;
}

class QUARN_EXPORT quarnService {
 public:
  // Bounds of what one peer can cost. Time-outs in seconds.
  struct Limits {
    unsigned workers = 4;  // requests served at once
    // Open connections, waiting ones included. At the bound, the oldest
    // connection that has not sent a complete request is closed for a new
    // one; with none such the new one is answered 503 (Retry-After).
    unsigned connections = 64;
    unsigned perPeer = 16;                 // the same, from one peer address (0: no bound)
    unsigned long maxRequest = 1ul << 20;  // bytes of one request's body
    unsigned maxNesting = 64;              // XML element depth
    unsigned maxElements = 20000;          // XML elements of one request
    unsigned maxAttributes = 64;           // XML attributes of one element
    // The TLS handshake and the whole request must come within it, counted
    // from the connection's start (for a kept connection, from the first
    // byte of its next request); they are read while no worker waits.
    int requestTimeout = 5;
    int idleTimeout = 10;     // a kept connection that sends nothing is closed
    int ioTimeout = 10;       // per blocking send of a reply
    int messageTimeout = 30;  // whole reply
  };

  // One answer to a plain HTTP GET.
  struct Page {
    int status = 200;
    std::string type = "text/plain; charset=utf-8";
    std::string body;
  };
  // Answers GET of path (with its query, e.g. "/status.json"); false: not
  // found. Runs in the service's worker threads, several at once.
  typedef std::function<bool(const std::string& path, Page& page)> PageHandler;

  // Holds every request off while it lives: blocks until the requests in
  // flight have ended. For creating objects and changing module lists while
  // the service runs.
  // Never from a hook or observer that runs inside a request, nor from the
  // loop's thread while a request waits for the loop (start/stop commands).
  class QUARN_EXPORT Exclusive {
   public:
    Exclusive();
    ~Exclusive();
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;
  };

  quarnService();
  // Stops the service (joins its threads).
  ~quarnService();
  quarnService(const quarnService&) = delete;
  quarnService& operator=(const quarnService&) = delete;

  // Set before start: each start serves with the settings made so far, and
  // a call while the service runs counts from the next start. Empty user:
  // that credential is not used. With any
  // credential set, every SOAP request needs one: the observer's may call
  // the reading operations, the operator's every operation.
  void set_limits(const Limits& l);
  void set_observer(const std::string& user, const std::string& password);
  void set_operator(const std::string& user, const std::string& password);
  // The operator's credential from QUARN_USER and QUARN_PASSWORD, the
  // variables the console reads, so a program and its operator share one
  // setting; true when QUARN_USER is set and not empty.
  bool set_operator_from_environment();
  // Without credentials the service binds only to loopback addresses unless
  // this is called with true.
  void allow_open_access(bool open);
  // With a certificate (PEM: the service's certificate, then any
  // intermediate ones) and its private key (PEM; empty: in the certificate
  // file; password empty for a key that is not encrypted) the service
  // speaks HTTPS only, status pages
  // included; empty file names: plain HTTP again. start() reads the files
  // and fails when they cannot be read or do not belong together.
  void set_certificate(const std::string& certFile, const std::string& keyFile,
                       const std::string& keyPassword = std::string());
  // With credentials and no certificate, the service binds only to loopback
  // addresses, since anyone on the network could read the credentials,
  // unless this is called with true.
  void allow_plain_credentials(bool allow);
  // The status pages (<quarn/soap/statusPages.h>) answer until this is
  // called; an empty handler answers every page but the WSDL with 404.
  void set_page_handler(PageHandler h);
  // The run records the pages, the JSON API and the console show (a run
  // catalogue); null: none. Not owned: it outlives the service's serving.
  void set_run_records(Quarn::RunRecords* records);

  // Calls visit for every run manager, then every module, each in the order
  // of its identifier, pinned for the call, with every run manager's module
  // list held still: blocks while an Exclusive section runs. Sees objects
  // once a service of this process has started. visit must not create or
  // delete objects, change module lists or wait for the loop.
  static void visit_objects(const std::function<void(Quarn::DAQObject& obj, bool isRunManager)>& visit);

  // Binds host:port (port 0: a free one) and serves in its own threads; its
  // sockets are close-on-exec, so child processes never inherit the port.
  // False, with the cause in last_error() (and in the log when access rules
  // or the certificate refuse), when the address cannot be bound, the
  // service runs already, access rules refuse the address or the
  // certificate cannot be used. The first
  // start of a process registers with the acquisition manager: call it while
  // no run is in progress.
  bool start(const std::string& host = "127.0.0.1", int port = 0);
  // The port bound; 0 while not started.
  int port() const;
  bool running() const;
  // Ends serving: requests in progress get a closed connection; joins the
  // threads. Blocks at most about one second beyond the longest request.
  void stop();
  // Blocks until the service has ended, by stop() or by the stopServer
  // operation (whose reply is sent first), and its threads are joined.
  void wait();
  const std::string& last_error() const;

  struct Impl;  // opaque: the threads, sockets and settings

 private:
  std::unique_ptr<Impl> _impl;
};
