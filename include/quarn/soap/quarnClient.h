// Remote control of an acquisition program over SOAP: lists its run managers,
// modules and parameters, drives run managers, reads statuses, monitoring data
// and updates into core objects. One thread at a time per client; nothing is
// locked. Derived classes override monitor_data to receive monitoring data.
#pragma once

#include <quarn/Export.h>
#include <quarn/Parameter.h>
#include <quarn/RunState.h>

#include <istream>
#include <string>
#include <vector>

class quarnSOAPProxy;

// Sleeps for the given seconds; supplied by the program that links the client
// (exported, so the library finds it in a program built with hidden symbols).
// The service library has one, which a program's own definition overrides.
QUARN_EXPORT void quarn_wait(double seconds);

class QUARN_EXPORT quarnClient {
 public:
  enum DebugOption { debugIN = 1, debugOUT = 2 };
  typedef std::vector<std::string> NameList;
  typedef std::vector<Quarn::Parameter*> ParameterList;
  typedef std::vector<Quarn::RunState*> StateList;

  // Limits of every connection, so a broken or hostile service gives an
  // error instead of a hang or unbounded memory. Time-outs in seconds.
  static constexpr int connectTimeout = 10;                // to establish the connection
  static constexpr int ioTimeout = 10;                     // per blocking send or receive
  static constexpr int transferTimeout = 60;               // whole request or reply
  static constexpr unsigned long maxMessage = 16ul << 20;  // bytes per reply
  static constexpr unsigned maxNesting = 128;              // XML element depth

  // Not connected when uri is null, else connect(uri).
  explicit quarnClient(const char* uri = nullptr);
  virtual ~quarnClient();
  quarnClient(const quarnClient&) = delete;
  quarnClient& operator=(const quarnClient&) = delete;

  // Replaces the connection (and its logging) by a new one to uri, whose
  // text is copied; null uri: the service's default endpoint. An https://
  // uri speaks TLS 1.2 or later and trusts the service only when its
  // certificate chains to the CA file (set_ca_file), or to the system's
  // store without one, and names the host or address of uri.
  void connect(const char* uri);
  // The CA certificates (a PEM file) that verify an https:// service; empty:
  // the system's store. Kept across connect; applies to the current
  // connection from its next call on. A file that cannot be read fails every
  // https call with the reason in last_error().
  void set_ca_file(const std::string& file);
  // Copies the messages of this connection to standard output: debugIN the
  // incoming, debugOUT the outgoing ones. Nothing when not connected.
  void set_logging(int opt);
  // The credential sent with every request (HTTP basic authentication), kept
  // across connect; an empty user sends none. It goes with every request of
  // the proxy, over a kept connection too, and with calls made directly
  // through proxy().
  void set_credentials(const std::string& user, const std::string& password);
  // Blocks: calls quarn_wait(s).
  static void wait(double s);

  // List operations: 0 with the names appended to lst (never cleared), the
  // gSOAP error code with nothing appended, -1 when not connected. Block
  // until the reply comes or a time-out passes, as all operations below.
  int getModuleList(NameList& lst);
  int getRunManagerList(NameList& lst);
  int getRunManagerModules(const std::string& daqid, NameList& lst);
  int getParametersList(const std::string& daqid, NameList& lst);

  // 0 when status was filled from a complete reply; 1 when not connected;
  // otherwise the gSOAP error code (SOAP_NO_DATA for a reply without a
  // status) with status left unchanged.
  int getStatus(const std::string& daqid, Quarn::RunState& status);

  // Command operations: the service's reply code; -1 when not connected or
  // the request could not be sent; 0 when no complete reply came back.
  int GetReady(const std::string& daqid);
  int Pause(const std::string& daqid);
  int Continue(const std::string& daqid);
  int Reset(const std::string& daqid);
  int StartRunManager(const std::string& daqid);
  int StopRunManager(const std::string& daqid);
  int resetMonitorData(const std::string& daqid);
  int setMaxEvents(const std::string& daqid, int nevts);
  int stopServer();

  // -1 when not connected; otherwise calls monitor_data once with the
  // received bytes (an empty stream when the call failed) and returns 0
  // after a complete reply, the gSOAP error code after a failed call
  // (SOAP_NO_DATA for a reply without its data part, as getStatus).
  int getMonitorData(const std::string& daqid);
  // The stream lives only during the call. Default: ignores the data.
  virtual void monitor_data(std::istream& idata);

  // Appends new RunState objects, then new parameters (null for one whose
  // values cannot be converted), all owned by the caller. 0 on success, the
  // gSOAP error code with nothing appended, -1 when not connected.
  int sendUpdate(ParameterList& parList, StateList& stateList);

  // Why the last operation failed: the text of the fault the service sent,
  // or what happened in words ("connection refused", "type mismatch in the
  // reply", "the reply carries no status", "the program turned the
  // connection away (too many connections)" for an HTTP 503 or a connection
  // closed before any reply...), with the toolkit's detail where it has one;
  // "not connected". Empty when the last operation succeeded, and after
  // connect. Tells a command's 0 for "no complete reply" from the service's
  // own 0.
  const std::string& last_error() const;

 protected:
  // The proxy of the current connection, null while not connected, for
  // derived classes that tune its context (time-outs, for instance) or call
  // it directly. The next connect replaces it, with the default limits again.
  quarnSOAPProxy* proxy() const { return server; }
  // After a call made directly through proxy(), before its reply is
  // released: puts why it failed into last_error() (empty for SOAP_OK), in
  // the words of the client's own operations; returns status.
  int note_call(int status);

 private:
  struct Wire;             // what the proxy's hooks reach: credential, last exchange
  quarnSOAPProxy* server;  // owned; null while not connected
  Wire* _wire;             // owned; lives as long as the client
  std::string _uri;        // the endpoint text the proxy points at
  std::string _error;      // cause of the last operation's failure
  std::string _caFile;     // the proxy's TLS context points at this
};
