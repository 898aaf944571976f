// The remote-control service's rows of the score: what a console polling
// every object costs the acquisition loop, and the service's getStatus round
// trips against a bare service built from the same generated skeleton.
#include <quarn/DAQmanager.h>
#include <quarn/Module.h>
#include <quarn/RunManager.h>
#include <quarn/soap/quarnClient.h>
#include <quarn/soap/quarnService.h>
#include <quarn/soap/quarnWire.h>

#pragma GCC visibility push(default)
#include "soapquarnSOAPService.h"
#pragma GCC visibility pop

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../support/Doubles.h"
#include "score.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Quarn;

namespace {

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A client that keeps its connection open between calls, as the console does.
class KeptClient : public quarnClient {
 public:
  explicit KeptClient(const std::string& url) : quarnClient(url.c_str()) { soap_set_mode(proxy(), SOAP_IO_KEEPALIVE); }
};

std::string loopbackUrl(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// One run manager with its modules, registered as a program registers them.
struct Objects {
  std::vector<std::unique_ptr<ScoreSource>> modules;
  std::unique_ptr<RunManager> rm;
  std::vector<std::string> ids;  // the run manager's, then every module's
  Objects(const std::string& name, int nmodules) {
    rm = std::make_unique<RunManager>(DAQid(name));
    ids.push_back(rm->get_id().str());
    for (int m = 0; m < nmodules; ++m) {
      modules.push_back(std::make_unique<ScoreSource>(DAQid(name + "." + std::to_string(m)), 64));
      rm->addModule(modules.back().get());
      ids.push_back(modules.back()->get_id().str());
    }
  }
  ~Objects() { rm.reset(); }  // the run manager first: it detaches the modules
  Objects(const Objects&) = delete;
  Objects& operator=(const Objects&) = delete;
};

// ---- the loop under a polling console -----------------------------------------

constexpr int pollModules = 4;
constexpr unsigned pollEvents = 6000000;  // about a second of the loop at 4 modules

// Asks for every object's status ten times a second until stopped; the first
// round is done (the connection open) before the constructor returns.
class Console {
 public:
  Console(int port, std::vector<std::string> ids) : _ids(std::move(ids)), _client(loopbackUrl(port)) {
    _ok = round();
    _thread = std::thread([this] {
      std::unique_lock<std::mutex> hold(_m);
      while (!_stop) {
        if (_cv.wait_for(hold, std::chrono::milliseconds(100), [this] { return _stop; })) break;
        hold.unlock();
        const bool ok = round();
        hold.lock();
        _ok = _ok && ok;
      }
    });
  }
  ~Console() {
    {
      std::lock_guard<std::mutex> hold(_m);
      _stop = true;
    }
    _cv.notify_all();
    _thread.join();
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  bool ok() {
    std::lock_guard<std::mutex> hold(_m);
    return _ok;
  }
  unsigned rounds() {
    std::lock_guard<std::mutex> hold(_m);
    return _rounds;
  }

 private:
  bool round() {
    bool ok = true;
    for (const std::string& id : _ids) {
      RunState st;
      ok = ok && _client.getStatus(id, st) == 0;
    }
    std::lock_guard<std::mutex> hold(_m);
    ++_rounds;
    return ok;
  }

  std::vector<std::string> _ids;
  KeptClient _client;  // used by one thread at a time: the constructor's, then the console's
  std::mutex _m;
  std::condition_variable _cv;
  bool _stop = false;
  bool _ok = false;
  unsigned _rounds = 0;
  std::thread _thread;
};

// Module-events per second through one run of the framework's loop; with
// `polled`, the service runs and a console polls every object meanwhile:
// the run manager and its modules, and as many more idle objects (a second
// run manager with modules of its own, not in the run) as make `objects`.
double loopRate(bool polled, size_t objects) {
  Objects objs("svcscore", pollModules);
  std::unique_ptr<Objects> idle;
  if (objects > objs.ids.size()) idle = std::make_unique<Objects>("svcidle", static_cast<int>(objects - objs.ids.size() - 1));
  objs.rm->set_max_events(pollEvents);
  objs.rm->Activate();
  quarnService service;
  std::unique_ptr<Console> console;
  if (polled) {
    if (!service.start()) return 0;
    std::vector<std::string> ids = objs.ids;
    if (idle) ids.insert(ids.end(), idle->ids.begin(), idle->ids.end());
    console = std::make_unique<Console>(service.port(), ids);
  }
  const auto t0 = Clock::now();
  DAQmanager::theDAQmanager()->StartRun(0);
  const double t = seconds(t0);
  if (console) {
    const bool ok = console->ok() && console->rounds() >= 2;
    console.reset();
    service.stop();
    if (!ok) return 0;
  }
  return static_cast<double>(pollEvents) * pollModules / t;
}

// ---- getStatus round trips --------------------------------------------------------

constexpr int tripModules = 4;
constexpr int trips = 10000;

// getStatus calls per second from one client on one kept connection.
double roundTrips(int port, const std::string& id) {
  KeptClient client(loopbackUrl(port));
  RunState st;
  if (client.getStatus(id, st) != 0) return 0;  // connects
  const auto t0 = Clock::now();
  for (int i = 0; i < trips; ++i)
    if (client.getStatus(id, st) != 0) return 0;
  return trips / seconds(t0);
}

double serviceTrips() {
  Objects objs("svctrips", tripModules);
  quarnService service;
  if (!service.start()) return 0;
  const double rate = roundTrips(service.port(), objs.ids.back());
  service.stop();
  return rate;
}

// The generated skeleton with one constant answer to getStatus and a fault
// for everything else, served by one thread from accept to serve, connection
// after connection, as the skeleton's own documentation has it.
class BareService : public quarnSOAPService {
 public:
  // Connections stay open between calls when the client asks, as the
  // runtime does for a service in keep-alive mode.
  BareService() : quarnSOAPService(quarnWireMode | SOAP_IO_KEEPALIVE) {}
  quarnSOAPService* copy() override { return nullptr; }

  int getStatus(const std::string& daqid, ns1__getStatusResponse& r) override {
    ns1__Status* st = soap_new_ns1__Status(this);
    st->daqid = daqid;
    st->name = "bare";
    st->state = ns1__StatusType__Running;
    st->nexpected = 1000;
    st->ntrigger = 500;
    st->nwritten = 500;
    st->eff = 100.0;
    st->rate = 1000.0;
    st->throughput = 32000.0;
    st->time = 0.5;
    r.status = st;
    return SOAP_OK;
  }
  int getModuleList(int, ns1__getModuleListResponse&) override { return no(); }
  int getRunManagerList(int, ns1__getRunManagerListResponse&) override { return no(); }
  int getParameterNames(const std::string&, ns1__getParameterNamesResponse&) override { return no(); }
  int getParameter(ns1__ParameterID*, ns1__getParameterResponse&) override { return no(); }
  int setParameter(ns1__Parameter*, int&) override { return no(); }
  int activateRunManager(const std::string&, int&) override { return no(); }
  int StartRunManager(const std::string&, int&) override { return no(); }
  int StopRunManager(const std::string&, int&) override { return no(); }
  int GetReady(const std::string&, int&) override { return no(); }
  int Pause(const std::string&, int&) override { return no(); }
  int Continue(const std::string&, int&) override { return no(); }
  int Reset(const std::string&, int&) override { return no(); }
  int setMaxEvents(ns1__MaxEvents*, int&) override { return no(); }
  int getMonitorData(const std::string&, xsd__base64Binary&) override { return no(); }
  int stopServer(int, int&) override { return no(); }
  int resetMonitorData(const std::string&, int&) override { return no(); }
  int sendUpdate(int, ns1__sendUpdateResponse&) override { return no(); }
  int getRunManagerModules(const std::string&, ns1__getRunManagerModulesResponse&) override { return no(); }

 private:
  int no() { return soap_senderfault("not served here", nullptr); }
};

double bareTrips() {
  BareService bare;
  bare.bind_flags = SO_REUSEADDR;
  bare.accept_timeout = -100000;  // looks at the stop flag every 0.1 s
  bare.recv_timeout = bare.send_timeout = 10;
  if (!soap_valid_socket(bare.bind("127.0.0.1", 0, 16))) return 0;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(bare.master, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<bool> stop{false};
  std::thread server([&bare, &stop] {
    while (!stop) {
      if (!soap_valid_socket(bare.accept())) continue;
      bare.serve();
      bare.destroy();
    }
  });
  const double rate = roundTrips(ntohs(a.sin_port), "bare.0");
  stop = true;
  server.join();
  return rate;
}

}  // namespace

void addServicePairings(std::vector<Pairing>& table) {
  table.push_back({"service: loop, 4 modules, console polling at 10 Hz", "the same loop, no service",
                   [] { return loopRate(true, 0); }, [] { return loopRate(false, 0); }, 0.98, ">= 0.98 (< 2% slower)",
                   "mod-ev/s"});
  // The objects are there on both sides; only the polling differs.
  table.push_back({"service: loop, 100 objects polled at 10 Hz", "the same loop and objects, no service",
                   [] { return loopRate(true, 100); }, [] { return loopRate(false, 100); }, 0.98,
                   ">= 0.98 (< 2% slower)", "mod-ev/s"});
  table.push_back({"service: getStatus round trips, loopback", "bare generated service, constant status", serviceTrips,
                   bareTrips, 0.9, ">= 0.9", "calls/s"});
}
