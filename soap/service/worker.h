// A worker of the service's pool: one gSOAP context that serves one ready
// connection at a time, answering the SOAP operations (operations.cpp) and
// the plain GET pages and the WSDL (workerIo.cpp).
// One worker belongs to one thread; it shares only the service's state.
#pragma once

#include <quarn/RunManager.h>
#include <quarn/RunState.h>
#include <quarn/soap/quarnWire.h>

#pragma GCC visibility push(default)
#include "soapquarnSOAPService.h"
#pragma GCC visibility pop

#include "control.h"
#include "request.h"
#include "server.h"

#include <string>
#include <vector>

namespace quarn_service {

class Worker : public quarnSOAPService {
 public:
  // Takes the limits and the mode from the settings served with.
  explicit Worker(quarnService::Impl& s);
  // Workers are never copied by the runtime.
  quarnSOAPService* copy() override { return nullptr; }

  bool stopAsked = false;  // the request served asked the service to stop
  bool closed = false;     // the connection being served was closed by the runtime
  Conn job;                // the connection being served, with its request
  size_t jobRead = 0;      // bytes of job.in handed to the runtime
  bool headOnly = false;   // answering a HEAD: the head of the GET's answer

  // The runtime's receive: the request the poller read, never the socket.
  static size_t recvRequest(struct soap* s, char* buf, size_t len);
  // One request of the connection in `socket`, as one turn of the
  // skeleton's serve(); true when the connection stays open for another.
  // The runtime announces the count it is given as the requests left on the
  // connection; no count is kept, so it announces what serve() would at a
  // connection's start.
  bool serveOne();
  // One request of the JSON API (api/api.h), answered without the runtime;
  // true when the connection stays open for another.
  bool serveApi(const Request& r);
  // Writes out whole to the connection (its TLS session, if any); false
  // when the peer has gone or a write overran the send time-out.
  bool sendAll(const std::string& out);

  // The operations, one method each. Every one admits the request by its
  // credential and holds the gate; those on an object pin it, commands hold
  // its token.
  // ---- lists ----
  int getModuleList(int, ns1__getModuleListResponse& r) override;
  int getRunManagerList(int, ns1__getRunManagerListResponse& r) override;
  int getRunManagerModules(const std::string& daqid, ns1__getRunManagerModulesResponse& r) override;
  int getParameterNames(const std::string& daqid, ns1__getParameterNamesResponse& r) override;
  // ---- statuses and parameters ----
  int getStatus(const std::string& daqid, ns1__getStatusResponse& r) override;
  int getParameter(ns1__ParameterID* id, ns1__getParameterResponse& r) override;
  // Refused while the object is in a run, whose hooks read their parameters.
  int setParameter(ns1__Parameter* param, int& result) override;
  int sendUpdate(int, ns1__sendUpdateResponse& r) override;
  // ---- run control ----
  int activateRunManager(const std::string& daqid, int& result) override;
  int StartRunManager(const std::string& daqid, int& result) override;
  int StopRunManager(const std::string& daqid, int& result) override;
  int GetReady(const std::string& daqid, int& result) override;
  int Pause(const std::string& daqid, int& result) override;
  int Continue(const std::string& daqid, int& result) override;
  int Reset(const std::string& daqid, int& result) override;
  int setMaxEvents(ns1__MaxEvents* m, int& result) override;
  // ---- monitoring ----
  int getMonitorData(const std::string& daqid, xsd__base64Binary& r) override;
  int resetMonitorData(const std::string& daqid, int& result) override;
  // The reply is sent first; the worker then begins the stop.
  int stopServer(int, int& result) override;

 private:
  static std::string quote(const std::string& s) { return "\"" + s + "\""; }
  // A sender fault with text.
  int fault(const std::string& text) { return soap_senderfault(text.c_str(), nullptr); }
  // The fault for an identifier the index does not hold.
  int unknown(const std::string& id) { return fault(unknown_object(id).text); }
  // The fault for an identifier that names no run manager (perhaps a module).
  int notRunManager(const std::string& id);
  // A command on a run manager: admitted, then carried out or refused with
  // the reason (control.h).
  int command(const std::string& daqid, int& result, Command c);
  // obj's status and parameters into an update.
  void add(ns1__Update* u, Quarn::DAQObject* obj);
  // A wire list of identifiers.
  ns1__DAQidList* ids(std::vector<std::string> v);
  // 0 when the request may go on, else what to answer.
  int admit(bool isCommand);

  static Worker* of(struct soap* s) { return static_cast<Worker*>(static_cast<quarnSOAPService*>(s)); }
  // The runtime's GET: the WSDL, else the page handler's pages.
  static int get(struct soap* s);
  // The address a request reached: its Host when it is well-formed, else
  // the address of the connection's own end.
  std::string servedHost();
  // The WSDL with the address it was fetched at.
  std::string servedWsdl();
  int notFound();
  // A page ends its connection: simple readers read a page to the end of
  // the connection.
  int send(const char* type, int status, const char* body, size_t n);
  // Closes under the queue's lock, so a stop never shuts down a descriptor
  // number that was closed and handed out again.
  static int closeSocket(struct soap* s, SOAP_SOCKET fd);

  // The service this worker serves for.
  quarnService::Impl& _s;
};

}  // namespace quarn_service
