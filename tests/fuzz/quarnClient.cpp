// The remote-control client decoding an arbitrary byte stream as the whole
// HTTP reply to each of the nineteen operations in turn: sixteen through the
// client, the three the client does not wrap through its proxy. No socket:
// the proxy's context opens a pretend connection, drops what it sends and
// receives the input from its start at every connection. Nothing may crash,
// leak or hang; every object a call hands out is deleted.
#include <quarn/soap/clientParams.h>
#include <quarn/soap/quarnClient.h>
#include <quarn/soap/quarnWire.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

namespace {

// The reply every connection of this run receives; one thread only.
struct Reply {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
} reply;

// A descriptor number no real file has: it is never handed to the system,
// since every hook that would use it is replaced.
constexpr SOAP_SOCKET kPretendSocket = 1 << 28;

SOAP_SOCKET pretend_open(struct soap*, const char*, const char*, int) {
  reply.pos = 0;
  return kPretendSocket;
}

int pretend_close(struct soap* soap) {
  soap->socket = SOAP_INVALID_SOCKET;
  return SOAP_OK;
}

int pretend_close_socket(struct soap*, SOAP_SOCKET) { return SOAP_OK; }
int pretend_shutdown(struct soap*, SOAP_SOCKET, int) { return SOAP_OK; }
int drop_sent(struct soap*, const char*, size_t) { return SOAP_OK; }

size_t receive(struct soap*, char* buf, size_t len) {
  size_t n = reply.size - reply.pos;
  if (n > len) n = len;
  std::memcpy(buf, reply.data + reply.pos, n);
  reply.pos += n;
  return n;
}

class FuzzClient : public quarnClient {
 public:
  FuzzClient() : quarnClient("http://fuzz.invalid:8080/quarn") {
    quarnSOAPProxy* p = proxy();
    p->fopen = pretend_open;
    p->fclose = pretend_close;
    p->fclosesocket = pretend_close_socket;
    p->fshutdownsocket = pretend_shutdown;
    p->fsend = drop_sent;
    p->frecv = receive;
    // Without a poll hook every call opens a fresh (pretend) connection.
    p->fpoll = nullptr;
  }
  quarnSOAPProxy* wire() const { return proxy(); }

  // The monitoring data is read to its end, as an application would.
  void monitor_data(std::istream& in) override {
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes += all.size();
  }
  size_t bytes = 0;
};

template <class T>
void delete_all(std::vector<T*>& v) {
  for (T* p : v) delete p;
  v.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reply = Reply{data, size, 0};
  FuzzClient client;
  const std::string id = "16";

  quarnClient::NameList names;
  client.getModuleList(names);
  client.getRunManagerList(names);
  client.getRunManagerModules(id, names);
  client.getParametersList(id, names);

  Quarn::RunState status{Quarn::DAQid(id)};
  client.getStatus(id, status);

  client.GetReady(id);
  client.Pause(id);
  client.Continue(id);
  client.Reset(id);
  client.StartRunManager(id);
  client.StopRunManager(id);
  client.resetMonitorData(id);
  client.setMaxEvents(id, 1000);
  client.stopServer();
  client.getMonitorData(id);

  quarnClient::ParameterList params;
  quarnClient::StateList states;
  client.sendUpdate(params, states);
  delete_all(params);
  delete_all(states);

  // The operations only the proxy offers; a parameter received is converted
  // as an application would, and the decoded reply released after each call.
  quarnSOAPProxy* wire = client.wire();
  {
    ns1__ParameterID parID;
    parID.daqid = id;
    parID.name = "gain";
    ns1__getParameterResponse r;
    if (wire->getParameter(&parID, r) == SOAP_OK) delete get_parameter(r.param);
    wire->destroy();
  }
  {
    ns1__Parameter param;
    param.daqid = id;
    int result = 0;
    wire->setParameter(&param, result);
    wire->destroy();
  }
  {
    int result = 0;
    wire->activateRunManager(id, result);
    wire->destroy();
  }
  return 0;
}
