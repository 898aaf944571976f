// The remote-control service in this process, reached through the real
// client over loopback and through raw sockets.
#include <quarn/FileIOManager.h>
#include <quarn/soap/quarnClient.h>
#include <quarn/soap/quarnService.h>
#include <quarn/soap/quarnWire.h>

#include "TestSupport.h"
#include "RawPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <climits>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Quarn::DAQid;
using Quarn::DAQmanager;
using Quarn::Par;
using Quarn::Parameter;
using Quarn::RunState;
using quarn_test::connect_to;
using quarn_test::gzipped;
using quarn_test::mgr;

namespace {

// A module whose monitoring data and parameters come from its own members:
// it leaves the registry first, as such a class must.
class Monitored : public quarn_test::WithMonitorData<quarn_test::RecordingModule> {
 public:
  explicit Monitored(const DAQid& id) : WithMonitorData(id) {
    add_par("gain", new Par<int>(3));
    add_par("weights", new Par<std::vector<double>>({1.5, 2.5}));
    add_par("label", new Par<std::string>("x"));
  }
  ~Monitored() override { mgr().deleteModule(this); }
};

struct Counter : Observer {
  std::atomic<int> n{0};
  void update(Observable*, Argument*) override { ++n; }
};

std::string url(const quarnService& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rm = new quarn_test::Counting(DAQid("rm-α"));
    mod = new Monitored(DAQid("détecteur"));
    rm->addModule(mod);
    ASSERT_TRUE(service.start()) << service.last_error();
    client.connect(url(service).c_str());
  }
  void TearDown() override {
    service.stop();
    if (mgr().isRunning()) mgr().StopRun();
    delete rm;
    delete mod;
  }
  quarnService service;
  quarnClient client;
  quarn_test::Counting* rm = nullptr;
  Monitored* mod = nullptr;
};

TEST_F(ServiceTest, ListsAndStatusesWithUtf8Identifiers) {
  quarnClient::NameList mods, rms, members, names;
  ASSERT_EQ(client.getModuleList(mods), 0) << client.last_error();
  EXPECT_EQ(mods, quarnClient::NameList({"détecteur"}));
  ASSERT_EQ(client.getRunManagerList(rms), 0);
  EXPECT_EQ(rms, quarnClient::NameList({"rm-α"}));
  ASSERT_EQ(client.getRunManagerModules("rm-α", members), 0);
  EXPECT_EQ(members, quarnClient::NameList({"détecteur"}));
  ASSERT_EQ(client.getParametersList("détecteur", names), 0);
  EXPECT_EQ(names, quarnClient::NameList({"gain", "label", "weights"}));

  rm->get_status().set_status(RunState::Stopped);
  rm->get_status().set_ntrigger(42);
  RunState st;
  ASSERT_EQ(client.getStatus("rm-α", st), 0);
  EXPECT_EQ(st.get_status(), RunState::Ready);  // Stopped travels as Ready
  EXPECT_EQ(st.n_trigger(), 42u);
  EXPECT_EQ(st.get_name(), "rm-α");
  mod->get_status().set_status(RunState::TimeOut);
  ASSERT_EQ(client.getStatus("détecteur", st), 0);
  EXPECT_EQ(st.get_status(), RunState::TimeOut);

  // Unknown identifiers and modules asked for run-manager things are faults.
  quarnClient::NameList none;
  EXPECT_NE(client.getRunManagerModules("détecteur", none), 0);
  EXPECT_NE(client.last_error().find("not a run manager"), std::string::npos) << client.last_error();
  EXPECT_NE(client.getStatus("nobody", st), 0);
  EXPECT_NE(client.last_error().find("\"nobody\""), std::string::npos) << client.last_error();
  EXPECT_NE(client.getParametersList("nobody", none), 0);
  EXPECT_TRUE(none.empty());
}

TEST_F(ServiceTest, RunControlThroughTheManager) {
  EXPECT_EQ(client.GetReady("rm-α"), 1) << client.last_error();
  EXPECT_EQ(rm->get_status().get_status(), RunState::Ready);
  EXPECT_EQ(client.setMaxEvents("rm-α", 1000000000), 1);
  EXPECT_EQ(rm->get_max_events(), 1000000000u);
  EXPECT_EQ(client.StartRunManager("rm-α"), 1) << client.last_error();
  EXPECT_EQ(rm->get_status().get_status(), RunState::Running);
  // Refused commands say why.
  EXPECT_EQ(client.StartRunManager("rm-α"), 0);
  EXPECT_NE(client.last_error().find("Running"), std::string::npos) << client.last_error();
  EXPECT_EQ(client.Continue("rm-α"), 0);
  EXPECT_EQ(client.Pause("rm-α"), 1);
  EXPECT_EQ(rm->get_status().get_status(), RunState::Paused);
  EXPECT_EQ(client.Continue("rm-α"), 1);
  EXPECT_EQ(client.StopRunManager("rm-α"), 1) << client.last_error();
  EXPECT_EQ(rm->get_status().get_status(), RunState::Ready);
  EXPECT_EQ(client.StopRunManager("rm-α"), 0);
  EXPECT_EQ(client.Reset("rm-α"), 1);
  EXPECT_EQ(rm->get_status().get_status(), RunState::NotReady);

  // Module, unknown identifier and bad input.
  for (int rc : {client.GetReady("détecteur"), client.StartRunManager("nobody"), client.setMaxEvents("rm-α", -1)})
    EXPECT_EQ(rc, 0);
  EXPECT_NE(client.last_error().find("negative"), std::string::npos) << client.last_error();
}

TEST_F(ServiceTest, StartAndStopDuringALoop) {
  quarn_test::Counting other(DAQid("other"));
  other.Activate();
  mgr().StartRun(DAQmanager::Loop);
  EXPECT_EQ(client.StartRunManager("rm-α"), 1) << client.last_error();
  ASSERT_TRUE(quarn_test::eventually([&] { return rm->events.load() > 10; }));
  EXPECT_EQ(client.Pause("rm-α"), 1);
  EXPECT_EQ(client.Continue("rm-α"), 1);
  EXPECT_EQ(client.StopRunManager("rm-α"), 1);
  EXPECT_TRUE(mgr().isRunning());
  mgr().StopRun();
}

// A run manager whose run-control hooks take their time, so that a run left
// without members meanwhile would show.
class SlowControl : public quarn_test::Counting {
 public:
  using Counting::Counting;
  void Pause() override {
    linger();
    Counting::Pause();
  }
  void Continue() override {
    linger();
    Counting::Continue();
  }

 private:
  static void linger() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }
};

// Run control on the only run manager of a run that does not loop keeps the
// run going while the run manager is out of the loop for the command.
TEST_F(ServiceTest, RunControlKeepsALoneRunGoing) {
  quarn_test::RecordingModule source(DAQid("lone-source"));
  SlowControl lone(DAQid("lone"));
  lone.addModule(&source);
  lone.set_max_events(1000000000);
  lone.Activate();
  mgr().StartRun(DAQmanager::Threaded);
  ASSERT_TRUE(quarn_test::eventually([&] { return lone.events.load() > 10; }));
  struct Case {
    const char* what;
    int (quarnClient::*command)(const std::string&);
    RunState::StatusType after;
  } cases[] = {
      {"pause", &quarnClient::Pause, RunState::Paused},
      {"continue", &quarnClient::Continue, RunState::Running},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((client.*c.command)("lone"), 1) << c.what << ": " << client.last_error();
    EXPECT_EQ(lone.get_status().get_status(), c.after) << c.what;
    EXPECT_TRUE(mgr().isRunning()) << "the run ended during " << c.what;
  }
  const int seen = lone.events.load();
  EXPECT_TRUE(quarn_test::eventually([&] { return lone.events.load() > seen + 10; })) << "no events after continue";
  mgr().StopRun();
}

TEST_F(ServiceTest, ParametersOfEveryTypeAndTheirFaults) {
  Counter heard;
  mod->addObserver(heard);
  // Each of the nine types, scalar and vector, read and set back.
  mod->add_par("b", new Par<bool>(true));
  mod->add_par("s", new Par<short>(-2));
  mod->add_par("us", new Par<unsigned short>(2));
  mod->add_par("i", new Par<int>(-3));
  mod->add_par("ui", new Par<unsigned int>(3));
  mod->add_par("l", new Par<long>(-4));
  mod->add_par("ul", new Par<unsigned long>(4));
  mod->add_par("f", new Par<float>(1.5f));
  mod->add_par("d", new Par<double>(2.5));
  mod->add_par("vi", new Par<std::vector<int>>({1, 2, 3}));
  mod->add_par("vb", new Par<std::vector<bool>>({true, false}));
  mod->add_par("vul", new Par<std::vector<unsigned long>>({7, 8}));

  quarnClient::ParameterList pars;
  quarnClient::StateList states;
  ASSERT_EQ(client.sendUpdate(pars, states), 0) << client.last_error();
  ASSERT_EQ(states.size(), 2u);  // the run manager, then the module
  EXPECT_EQ(states[0]->get_daqid().str(), "rm-α");
  std::map<std::string, std::string> text;
  for (Parameter* p : pars) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->get_id().str(), "détecteur");
    text[p->get_name()] = p->get_as_string();
  }
  EXPECT_EQ(text.count("label"), 0u);  // strings have no wire form
  for (const auto& kv : text) EXPECT_EQ(kv.second, mod->get_par(kv.first.c_str())->get_as_string()) << kv.first;
  EXPECT_EQ(text.size(), 14u);

  // Setting through the raw proxy: matching values are taken and heard.
  const std::string endpoint = url(service);
  quarnSOAPProxy proxy(endpoint.c_str(), quarnWireMode);
  auto set = [&](const char* name, std::vector<xsd__anyType*> values) {
    ns1__Parameter p;
    ns1__ParameterValue v;
    ns1__valueType list;
    list.item = values;
    v.name = name;
    v.values = &list;
    p.daqid = "détecteur";
    p.value = &v;
    int result = -1;
    int rc = proxy.setParameter(&p, result);
    std::string why = rc ? proxy.soap_fault_string() : "";
    proxy.destroy();
    return std::make_pair(result, why);
  };
  xsd__int seven;
  seven.__item = 7;
  xsd__int eight;
  eight.__item = 8;
  xsd__double half;
  half.__item = 0.5;
  xsd__double quarter;
  quarter.__item = 0.25;
  const int before = heard.n;
  EXPECT_EQ(set("gain", {&seven}).first, 1);
  EXPECT_EQ(static_cast<Par<int>*>(mod->get_par("gain"))->get_value(), 7);
  EXPECT_EQ(set("weights", {&half, &quarter}).first, 1);
  EXPECT_EQ(static_cast<Par<std::vector<double>>*>(mod->get_par("weights"))->get_value(),
            std::vector<double>({0.5, 0.25}));
  EXPECT_EQ(heard.n, before + 2);
  struct Bad {
    const char* name;
    std::vector<xsd__anyType*> values;
    const char* says;
  } bad[] = {
      {"gain", {&half}, "takes one int"},
      {"gain", {&seven, &eight}, "takes one int"},
      {"weights", {&half}, "takes 2 double values"},
      {"weights", {&seven}, "takes 2 double"},
      {"label", {&seven}, "does not carry"},
      {"nothing", {&seven}, "no parameter"},
  };
  for (const Bad& b : bad) {
    auto r = set(b.name, b.values);
    EXPECT_EQ(r.first, 0) << b.name;
    EXPECT_NE(r.second.find(b.says), std::string::npos) << b.name << ": " << r.second;
  }
  EXPECT_EQ(heard.n, before + 2);

  // Any numeric wire type whose value the parameter holds exactly, as
  // other toolkits send them (a Python int as xsd:long, a float as
  // xsd:float); the reason when it does not.
  xsd__long big;
  big.__item = 3000000000L;
  xsd__long fortyTwo;
  fortyTwo.__item = 42;
  xsd__float f25;
  f25.__item = 2.5f;
  xsd__double whole;
  whole.__item = -6.0;
  xsd__double third;
  third.__item = 1.0 / 3;
  xsd__unsignedLong huge;
  huge.__item = 18446744073709551615UL;
  xsd__int minus;
  minus.__item = -1;
  xsd__boolean yes;
  yes.__item = true;
  xsd__anyType notNumber;
  struct Conv {
    const char* name;
    xsd__anyType* value;
    const char* gives;  // the value read back, or a part of the reason
    bool taken;
  } conv[] = {
      {"i", &fortyTwo, "42", true},
      {"i", &whole, "-6", true},
      {"i", &big, "out of its range", false},
      {"i", &f25, "not a whole number", false},
      {"i", &notNumber, "not a number", false},
      {"i", &yes, "truth value is not a number", false},
      {"us", &minus, "out of its range", false},
      {"ul", &huge, "18446744073709551615", true},
      {"l", &huge, "out of its range", false},
      {"f", &f25, "2.5", true},
      {"f", &fortyTwo, "42", true},
      {"f", &third, "not held exactly", false},
      {"d", &f25, "2.5", true},
      {"d", &big, "3e+09", true},
      {"b", &minus, "not a truth value", false},
  };
  for (const Conv& c : conv) {
    auto r = set(c.name, {c.value});
    EXPECT_EQ(r.first, c.taken ? 1 : 0) << c.name << " " << c.gives << ": " << r.second;
    const std::string now = mod->get_par(c.name)->get_as_string();
    if (c.taken)
      EXPECT_EQ(now, c.gives) << c.name;
    else
      EXPECT_NE(r.second.find(c.gives), std::string::npos) << c.name << ": " << r.second;
  }
  mod->get_status().set_status(RunState::Running);
  EXPECT_NE(set("gain", {&eight}).second.find("while"), std::string::npos);
  mod->get_status().set_status(RunState::Ready);
  mod->deleteObserver(heard);
  for (Parameter* p : pars) delete p;
  for (RunState* s : states) delete s;
}

struct Bytes : quarnClient {
  using quarnClient::quarnClient;
  void monitor_data(std::istream& in) override {
    std::ostringstream o;
    o << in.rdbuf();
    got = o.str();
  }
  std::string got;
};

TEST_F(ServiceTest, MonitorDataThroughTheHooks) {
  Bytes b(url(service).c_str());
  ASSERT_EQ(b.getMonitorData("détecteur"), 0);
  EXPECT_EQ(b.got, std::string("mon\0data1", 9));
  EXPECT_EQ(b.resetMonitorData("détecteur"), 1);
  ASSERT_EQ(b.getMonitorData("détecteur"), 0);
  EXPECT_EQ(b.got, std::string("mon\0data1", 9));
  ASSERT_EQ(b.getMonitorData("rm-α"), 0);  // the default hook has none
  EXPECT_EQ(b.got, "");
  EXPECT_NE(b.getMonitorData("nobody"), 0);
}

TEST_F(ServiceTest, StopServerAnswersThenEnds) {
  std::thread waiter([&] { service.wait(); });
  EXPECT_EQ(client.stopServer(), 1);
  waiter.join();
  EXPECT_FALSE(service.running());
  quarnClient::NameList l;
  EXPECT_NE(client.getModuleList(l), 0);
}

// ---- access -------------------------------------------------------------------

TEST(ServiceAccess, CredentialsAndOpenAddresses) {
  quarn_test::Counting rm(DAQid("guarded"));
  quarnService s;
  s.set_observer("watch", "w-pw");
  // The operator's credential as the console's variables give it.
  ::unsetenv("QUARN_USER");
  EXPECT_FALSE(s.set_operator_from_environment());
  ::setenv("QUARN_USER", "boss", 1);
  ::setenv("QUARN_PASSWORD", "b-pw", 1);
  EXPECT_TRUE(s.set_operator_from_environment());
  ::unsetenv("QUARN_USER");
  ::unsetenv("QUARN_PASSWORD");
  ASSERT_TRUE(s.start());
  struct Case {
    const char* user;
    const char* password;
    bool reads, commands;
  } cases[] = {
      {"", "", false, false},
      {"boss", "wrong", false, false},
      {"watch", "w-pw", true, false},
      {"boss", "b-pw", true, true},
  };
  for (const Case& c : cases) {
    quarnClient client(url(s).c_str());
    client.set_credentials(c.user, c.password);
    RunState st;
    EXPECT_EQ(client.getStatus("guarded", st) == 0, c.reads) << c.user << " " << client.last_error();
    EXPECT_EQ(client.setMaxEvents("guarded", 5) == 1, c.commands) << c.user << " " << client.last_error();
    if (c.reads && !c.commands) {
      EXPECT_NE(client.last_error().find("observer"), std::string::npos);
    }
  }
  s.stop();

  // Without credentials, only loopback unless the program asks otherwise.
  quarnService open;
  EXPECT_FALSE(open.start("0.0.0.0", 0));
  EXPECT_NE(open.last_error().find("credentials"), std::string::npos);
  open.allow_open_access(true);
  EXPECT_TRUE(open.start("0.0.0.0", 0)) << open.last_error();
}

// ---- plain GET and raw sockets -----------------------------------------------

// Sends text, then reads until the peer closes or 20 s pass.
std::string exchange(int port, const std::string& text, bool close_write = true) {
  int fd = connect_to(port);
  if (fd < 0) return "connect failed";
  (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  if (close_write) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(ServicePages, WsdlAndTheHook) {
  quarnService s;
  s.set_page_handler([](const std::string& path, quarnService::Page& page) {
    if (path != "/status.json") return false;
    page.type = "application/json";
    page.body = "{\"ok\":true}";
    return true;
  });
  ASSERT_TRUE(s.start());
  std::string wsdl = exchange(s.port(), "GET /?wsdl HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(wsdl.find("200 OK"), std::string::npos) << wsdl.substr(0, 200);
  EXPECT_NE(wsdl.find("<definitions"), std::string::npos);
  EXPECT_NE(wsdl.find("getRunManagerModules"), std::string::npos);
  std::string json = exchange(s.port(), "GET /status.json HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(json.find("application/json"), std::string::npos) << json;
  EXPECT_NE(json.find("{\"ok\":true}"), std::string::npos);
  EXPECT_NE(exchange(s.port(), "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n").find("404"), std::string::npos);
}

// A client that keeps its connection between calls, as quarnctl does.
struct KeptClient : quarnClient {
  explicit KeptClient(const std::string& u) : quarnClient(u.c_str()) { soap_set_mode(proxy(), SOAP_IO_KEEPALIVE); }
};

// Sends one getStatus on fd and reads its reply, as far as its length says.
std::string statusOn(int fd, const std::string& id) {
  const std::string body =
      "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:ns1=\"http://localhost/quarn/\"><SOAP-ENV:Body><ns1:getStatus><daqid>" +
      id + "</daqid></ns1:getStatus></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  const std::string req =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nConnection: keep-alive\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    const size_t head = out.find("\r\n\r\n");
    const size_t len = out.find("Content-Length: ");
    if (head != std::string::npos && len != std::string::npos &&
        out.size() >= head + 4 + std::stoul(out.substr(len + 16)))
      return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return out;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// A connection kept between calls waits in the poller, not in a worker:
// with one worker and long time-outs, an idle kept connection leaves it free
// for everyone else, and comes back to be served again.
TEST(ServiceConnections, KeptConnectionsHoldNoWorker) {
  quarn_test::Counting rm(DAQid("kept"));
  quarnService s;
  quarnService::Limits l;
  l.workers = 1;
  l.idleTimeout = l.ioTimeout = l.messageTimeout = 120;
  s.set_limits(l);
  ASSERT_TRUE(s.start());
  int raw = connect_to(s.port());
  ASSERT_GE(raw, 0);
  EXPECT_NE(statusOn(raw, "kept").find(">kept</daqid>"), std::string::npos);
  KeptClient a(url(s)), b(url(s));
  RunState st;
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(a.getStatus("kept", st), 0) << a.last_error();
    EXPECT_EQ(b.getStatus("kept", st), 0) << b.last_error();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The first connection, idle all along, is served again on the same socket.
  const std::string again = statusOn(raw, "kept");
  EXPECT_NE(again.find("Connection: keep-alive"), std::string::npos) << again;
  EXPECT_NE(again.find(">kept</daqid>"), std::string::npos) << again;
  ::close(raw);
}

// A service with tight bounds, a client that keeps asking it for a status,
// and raw sockets that send it what no client should.
class ServiceBounds : public ::testing::Test {
 protected:
  // The tight bounds, with room for `connections` at once.
  static quarnService::Limits tight(unsigned connections) {
    quarnService::Limits l;
    l.workers = 4;
    l.connections = connections;
    l.perPeer = connections;  // every peer here is this host
    l.requestTimeout = 2;
    l.maxRequest = 64 * 1024;
    l.maxNesting = 32;
    l.idleTimeout = 2;
    l.ioTimeout = 2;
    l.messageTimeout = 4;
    return l;
  }
  void SetUp() override {
    s.set_limits(tight(64));
    ASSERT_TRUE(s.start());
    const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n";
    std::string deep;
    for (int i = 0; i < 1000; ++i) deep += "<a>";
    const std::string bomb = gzipped(
        "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:ns1=\"http://localhost/quarn/\"><SOAP-ENV:Body><ns1:getStatus><daqid>" +
        std::string(8 << 20, 'x') + "</daqid></ns1:getStatus></SOAP-ENV:Body></SOAP-ENV:Envelope>");
    const std::string env =
        "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:ns1=\"http://localhost/quarn/\"><SOAP-ENV:Body>";
    hostile = {
        "garbage\r\n\r\n",
        head + "Content-Length: 5\r\n\r\n<<<<<",
        head + "Content-Length: 20000\r\n\r\n" + env + deep,
        head + "Content-Length: 999999999\r\n\r\n" + env + std::string(200000, 'x'),
        head + "Content-Length: 300\r\n\r\n" + env + "<ns1:getStatus><daqid>ste",  // truncated
        head + "Content-Length: 100\r\n\r\n" + env + "<ns1:getStatus><daqid href=\"#x\"/></ns1:getStatus>",
        // The runtime inflates compressed requests: 8 kB that would inflate
        // to 8 MB, far beyond the request bound.
        head + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n\r\n" + bomb,
    };
  }

  // Sends threads x each hostile requests (every holdOpen-th one leaves its
  // connection open, as a peer that never finishes) while silent connections
  // stay open and the steady client keeps being served.
  void hammer(int threads, int each, int holdOpen, int silentCount) {
    std::atomic<bool> done{false};
    std::thread good([&] {
      quarnClient c(url(s).c_str());
      while (!done) {
        RunState st;
        const int rc = c.getStatus(pollId, st);
        if (rc == 0) {
          ++served;
        } else if (rc == SOAP_EOF || rc == 503) {
          ++turnedAway;  // at the bound of connections
        } else if (++failed == 1) {
          why = c.last_error();
        }
      }
    });
    // Silent connections hold a poll slot each, never a worker.
    std::vector<int> silent;
    for (int i = 0; i < silentCount; ++i) silent.push_back(connect_to(s.port()));
    std::vector<std::thread> bad;
    for (int t = 0; t < threads; ++t)
      bad.emplace_back([&, t] {
        for (int i = 0; i < each; ++i)
          exchange(s.port(), hostile[static_cast<size_t>(i + t) % hostile.size()], i % holdOpen != 0);
      });
    for (std::thread& t : bad) t.join();
    done = true;
    good.join();
    for (int fd : silent)
      if (fd >= 0) ::close(fd);
  }

  // doorMayClose: the peers open connections faster than a slow machine's
  // workers finish the dead ones, so the bound of connections may turn the
  // steady client away now and then; every answer it gets is still right.
  void expectStillServing(bool doorMayClose = false) {
    EXPECT_GT(served.load(), 0);
    EXPECT_EQ(failed.load(), 0) << why;
    if (doorMayClose)
      EXPECT_LT(turnedAway.load(), served.load()) << "turned away more often than served";
    else
      EXPECT_EQ(turnedAway.load(), 0) << "closed unanswered";
    quarnClient after(url(s).c_str());
    RunState st;
    EXPECT_EQ(after.getStatus("steady", st), 0) << after.last_error();
  }

  quarn_test::Counting rm{DAQid("steady")};
  quarnService s;
  std::vector<std::string> hostile;
  std::string pollId = "steady";  // what the well-behaved client asks about
  std::atomic<int> served{0}, failed{0}, turnedAway{0};
  std::string why;
};

TEST_F(ServiceBounds, HostileRequestsLeaveOthersServed) {
  hammer(3, 24, 2, 20);
  expectStillServing();
}

// Resident size of this process in kB.
long residentKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST_F(ServiceBounds, AThousandHostileRequestsInBoundedMemory) {
  hammer(4, 25, 25, 10);  // warm-up: every pool and buffer at its working size
  const long before = residentKb();
  // 1000 requests, 40 of them never finished, beside 40 silent connections.
  hammer(8, 125, 25, 40);
  const long after = residentKb();
  expectStillServing();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizer builds hold freed memory back on purpose; the plain build
  // shows what a peer can make the service keep.
  EXPECT_LT(after - before, 32 * 1024) << "kB grown by 1000 hostile requests";
#else
  (void)before;
  (void)after;
#endif
}

// ---- hostile peers while runs go on ------------------------------------------

// Every event gives a 16-byte block holding its sequence number, so the
// files show each block written once and in order.
struct Numbered : quarn_test::NullModule {
  explicit Numbered(const DAQid& id) : NullModule(id) {}
  bool hasData() override { return true; }
  char* getData(int& size) override {
    char* b = allocate(kBlock);
    const uint64_t seq = delivered++;
    std::memcpy(b, &seq, 8);
    std::memcpy(b + 8, "numbered", 8);
    size = kBlock;
    return b;
  }
  void deallocate(char* p) override {
    ++returned;
    Module::deallocate(p);
  }
  static constexpr int kBlock = 16;
  std::atomic<uint64_t> delivered{0}, returned{0};
};

// Writes every block through a rotating series of raw files.
class FileWriter : public Quarn::RunManager {
 public:
  FileWriter(const DAQid& id, const std::string& base) : RunManager(id), files(false, 64 * 1024) {
    opened = files.open(base) == 0;
  }
  ~FileWriter() override { mgr().retireRunManager(this); }
  int writeData(int size, const char* data) override {
    const int n = files.write(data, static_cast<size_t>(size));
    if (n != size) ++failures;
    return n;
  }
  Quarn::FileIOManager files;
  bool opened = false;
  std::atomic<int> failures{0};
};

size_t openDescriptors() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// A request the service answers, read whole: what the peers below break off.
std::string statusRequest(const std::string& id) {
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
      "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:ns1=\"http://localhost/quarn/\">"
      "<SOAP-ENV:Body><ns1:getStatus><daqid>" +
      id + "</daqid></ns1:getStatus></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  return "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml; charset=utf-8\r\nSOAPAction: \"\"\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A client that shuts down its sending side once its request is out is
// still a client: it gets its answer, a fault as much as a result, and
// pages alike.
TEST(ServicePages, AClientThatShutsItsSendingSideGetsItsAnswer) {
  quarn_test::Counting rm(DAQid("half-closed"));
  quarnService s;
  ASSERT_TRUE(s.start());
  const struct {
    std::string request;
    const char* answer;
  } cases[] = {
      {statusRequest("half-closed"), "getStatusResponse"},
      {statusRequest("nobody"), "no module or run manager"},
      {"GET /status.json HTTP/1.1\r\nHost: x\r\n\r\n", "half-closed"},
  };
  for (int i = 0; i < 10; ++i)
    for (const auto& c : cases) {
      const std::string got = exchange(s.port(), c.request);
      EXPECT_NE(got.find(c.answer), std::string::npos) << c.answer << ": [" << got << "]";
    }
}

// Peers that go away mid-call: half a request and close, a whole request
// and close before the reply, a connection reset (SO_LINGER 0) after a part
// or after all of a request.
enum class Leave { halfThenClose, wholeThenClose, resetAfterHalf, resetAfterWhole };
void leaveMidCall(int port, const std::string& request, Leave how) {
  int fd = connect_to(port);
  if (fd < 0) return;
  const bool whole = how == Leave::wholeThenClose || how == Leave::resetAfterWhole;
  const size_t n = whole ? request.size() : request.size() / 2;
  (void)!::send(fd, request.data(), n, MSG_NOSIGNAL);
  if (how == Leave::resetAfterHalf || how == Leave::resetAfterWhole) {
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  ::close(fd);
}

// A thousand hostile requests and silent connections, and peers that leave
// mid-call, while threaded runs acquire and write through a file series in
// this process: afterwards the service still answers, every block is in
// the files once and in order, and the descriptors, threads and memory are
// what they were.
TEST_F(ServiceBounds, HostilePeersWhileRunsGoOn) {
  // Room for the connections the peers below hold at once, the dead ones
  // waiting for a worker included, so the well-behaved client is seldom the
  // one turned away at the door (on a slow machine it may be, now and then).
  s.stop();
  s.set_limits(tight(256));
  ASSERT_TRUE(s.start()) << s.last_error();
  const std::string request = statusRequest("writer");
  quarn_test::TempDir dir;
  Numbered source(DAQid("numbered"));
  FileWriter writer(DAQid("writer"), dir.file("run.dat"));
  ASSERT_TRUE(writer.opened);
  writer.addModule(&source);
  writer.set_max_events(5000);
  pollId = "writer";
  const std::string whole = exchange(s.port(), request);
  ASSERT_NE(whole.find("200 OK"), std::string::npos) << whole;
  ASSERT_NE(whole.find("getStatusResponse"), std::string::npos) << whole;

  hammer(4, 25, 25, 10);  // warm-up, as above
  const size_t fdsBefore = openDescriptors();
  const size_t threadsBefore = quarn_test::threadCount();
  const long rssBefore = residentKb();
  uint64_t delivered = 0, returned = 0;
  int runs = 0, writeFailures = 0;
  {
    std::atomic<bool> hostileDone{false};
    std::thread runner([&] {
      while (!hostileDone || runs < 5) {
        writer.Activate();
        mgr().StartRun(DAQmanager::Threaded);
        mgr().WaitForEndOfRun(60000000);
        mgr().StopRun();
        ++runs;
        // Runs follow each other closely, not so closely that the files fill
        // the scratch disk.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    std::vector<std::thread> leavers;
    std::atomic<int> left{0};
    for (Leave how : {Leave::halfThenClose, Leave::wholeThenClose, Leave::resetAfterHalf, Leave::resetAfterWhole})
      leavers.emplace_back([&, how] {
        for (int i = 0; i < 100; ++i, ++left) leaveMidCall(s.port(), request, how);
      });
    // 1000 requests, 40 of them never finished, beside 40 silent connections.
    hammer(8, 125, 25, 40);
    for (std::thread& t : leavers) t.join();
    hostileDone = true;
    quarn_test::finishesWithin(120, "the runs beside the hostile peers", [&] { runner.join(); });
    EXPECT_EQ(left.load(), 400);
    EXPECT_EQ(writer.files.close(), 0) << writer.files.last_error();
    delivered = source.delivered;
    returned = source.returned;
    writeFailures = writer.failures;
  }
  const long rssAfter = residentKb();  // before the files are read back
  expectStillServing(true);
  EXPECT_GE(runs, 5);

  // The files hold blocks 0, 1, 2, ... each once.
  std::string bytes;
  for (int i = 0;; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "run_%03d.dat", i);
    std::ifstream in(dir.file(name), std::ios::binary);
    if (!in) break;
    bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(writeFailures, 0);
  EXPECT_EQ(returned, delivered);
  ASSERT_EQ(bytes.size(), delivered * Numbered::kBlock);
  uint64_t outOfPlace = 0;
  for (uint64_t i = 0; i < delivered; ++i) {
    uint64_t seq = 0;
    std::memcpy(&seq, bytes.data() + i * Numbered::kBlock, 8);
    if (seq != i) ++outOfPlace;
  }
  EXPECT_EQ(outOfPlace, 0u) << "of " << delivered << " blocks in " << runs << " runs";
  RecordProperty("runs", runs);
  RecordProperty("blocks", std::to_string(delivered));

  // Idle connections close within the idle time-out; nothing stays behind.
  EXPECT_TRUE(quarn_test::eventually([&] { return openDescriptors() <= fdsBefore; }, std::chrono::seconds(60)))
      << openDescriptors() << " descriptors open, " << fdsBefore << " before";
  EXPECT_TRUE(
      quarn_test::eventually([&] { return quarn_test::threadCount() <= threadsBefore; }, std::chrono::seconds(60)))
      << quarn_test::threadCount() << " threads, " << threadsBefore << " before";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(rssAfter - rssBefore, 48 * 1024) << "kB grown by the hostile peers and the runs";
#else
  (void)rssBefore;
  (void)rssAfter;
#endif
}

// ---- the door: what is read before a worker serves a request -----------------

std::string basic(const std::string& credential) {
  static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < credential.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(credential[i]) << 16;
    if (i + 1 < credential.size()) v |= static_cast<unsigned char>(credential[i + 1]) << 8;
    if (i + 2 < credential.size()) v |= static_cast<unsigned char>(credential[i + 2]);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += i + 1 < credential.size() ? t[(v >> 6) & 63] : '=';
    out += i + 2 < credential.size() ? t[v & 63] : '=';
  }
  return "Authorization: Basic " + out + "\r\n";
}

// With credentials: the whole decoded credential is compared; a request
// without a good one is answered 401 before its body is read or parsed,
// however large; a request within the bounds of elements and attributes
// is served, one beyond them refused.
TEST(ServiceDoor, CredentialFirstThenBoundedXml) {
  quarn_test::Counting rm(DAQid("door"));
  quarnService s;
  s.set_operator("op", "PASSWORD");
  ASSERT_TRUE(s.start());
  const std::string req = statusRequest("door");
  const size_t headEnd = req.find("\r\n") + 2;
  auto with = [&](const std::string& header, const std::string& r) {
    return r.substr(0, headEnd) + header + r.substr(headEnd);
  };
  std::string attrs;
  for (int i = 0; i < 60000; ++i) attrs += " a" + std::to_string(i) + "=\"1\"";
  std::string bulky = statusRequest("door");
  const size_t at = bulky.find("<ns1:getStatus") + 14;
  bulky.insert(at, attrs);
  const std::string bulkyBody = bulky.substr(bulky.find("\r\n\r\n") + 4);
  bulky = bulky.substr(0, bulky.find("Content-Length: ")) + "Content-Length: " + std::to_string(bulkyBody.size()) +
          "\r\n\r\n" + bulkyBody;
  const struct {
    std::string request;
    const char* answer;
  } cases[] = {
      {with(basic("op:PASSWORD"), req), "getStatusResponse"},
      {with(basic(std::string("op:PASSWORD\0junk", 16)), req), "401"},
      {with(basic("op:PASSWOR"), req), "401"},
      {req, "401"},
      {bulky, "401"},
      {with(basic("op:PASSWORD"), bulky), "413"},
      {"GET /?wsdl HTTP/1.1\r\nHost: x\r\n\r\n", "200 OK"},
  };
  for (const auto& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string got = exchange(s.port(), c.request);
    EXPECT_NE(got.find(c.answer), std::string::npos) << c.answer << ": [" << got.substr(0, 300) << "]";
    (void)t0;
  }
  // The unauthenticated bulk is answered from its head: the peer may stop
  // sending the body and still hears why.
  int fd = connect_to(s.port());
  ASSERT_GE(fd, 0);
  const std::string head = bulky.substr(0, bulky.find("\r\n\r\n") + 4);
  (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  pollfd p{fd, POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 20000), 0);
  char buf[256] = {};
  EXPECT_GT(::recv(fd, buf, sizeof buf - 1, 0), 0);
  EXPECT_NE(std::string(buf).find("401"), std::string::npos) << buf;
  ::close(fd);
}

// At the bound of connections the oldest one without a complete request
// gives way; when every one has a complete request, the newcomer is told
// 503 with Retry-After.
TEST(ServiceDoor, TheOldestIdleGivesWayElse503) {
  quarn_test::Counting rm(DAQid("crowded"));
  std::atomic<bool> release{false};
  quarnService s;
  quarnService::Limits l;
  l.workers = 1;
  l.connections = 3;
  s.set_limits(l);
  s.set_page_handler([&](const std::string& path, quarnService::Page& page) {
    while (path == "/hold" && !release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    page.body = "held";
    return true;
  });
  ASSERT_TRUE(s.start());
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(connect_to(s.port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  quarnClient c(url(s).c_str());
  RunState st;
  EXPECT_EQ(c.getStatus("crowded", st), 0) << c.last_error();
  // The first idle connection was closed to make room.
  pollfd p{idle[0], POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 20000), 0);
  char b;
  EXPECT_EQ(::recv(idle[0], &b, 1, 0), 0);
  for (int fd : idle) ::close(fd);

  // One request held by the worker, one complete waiting for it, one more
  // complete: no room is left for a fourth.
  std::vector<std::thread> holders;
  for (int i = 0; i < 3; ++i) {
    holders.emplace_back([&] { exchange(s.port(), "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const std::string refused = exchange(s.port(), "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  release = true;
  for (std::thread& t : holders) t.join();
  EXPECT_NE(refused.find("503"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Retry-After: 1"), std::string::npos) << refused;
  EXPECT_EQ(c.getStatus("crowded", st), 0) << c.last_error();
}

// The WSDL names the address it was fetched at; HEAD answers as GET would,
// without the body.
TEST(ServiceDoor, WsdlAddressAndHead) {
  quarnService s;
  ASSERT_TRUE(s.start());
  const std::string port = std::to_string(s.port());
  const struct {
    std::string host;
    std::string location;
  } cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", "location=\"http://127.0.0.1:" + port + "\""},
      {"Host: daq-7.example:8080\r\n", "location=\"http://daq-7.example:8080\""},
      {"Host: [::1]:9\r\n", "location=\"http://[::1]:9\""},
      {"Host: evil\"/><x a=\"\r\n", "location=\"http://127.0.0.1:" + port + "\""},
      {"", "location=\"http://127.0.0.1:" + port + "\""},
  };
  for (const auto& c : cases) {
    const std::string got = exchange(s.port(), "GET /?wsdl HTTP/1.1\r\n" + c.host + "\r\n");
    EXPECT_NE(got.find(c.location), std::string::npos) << c.host;
    EXPECT_EQ(got.find("localhost\""), std::string::npos) << c.host;
  }
  for (const char* path : {"/", "/metrics"}) {
    const std::string get = exchange(s.port(), std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string head = exchange(s.port(), std::string("HEAD ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const size_t getEnd = get.find("\r\n\r\n"), headEnd = head.find("\r\n\r\n");
    ASSERT_NE(getEnd, std::string::npos) << path;
    ASSERT_NE(headEnd, std::string::npos) << path;
    auto field = [](const std::string& text, const char* name) {
      const size_t at = text.find(name);
      return at == std::string::npos ? std::string() : text.substr(at, text.find("\r\n", at) - at);
    };
    EXPECT_EQ(field(head, "Content-Type:"), field(get, "Content-Type:")) << path;
    EXPECT_FALSE(field(head, "Content-Length:").empty()) << path << head;
    EXPECT_EQ(field(head, "Content-Length:"), field(get, "Content-Length:")) << path;
    EXPECT_EQ(std::to_string(get.size() - getEnd - 4), field(get, "Content-Length:").substr(16)) << path;
    EXPECT_EQ(head.size(), headEnd + 4) << path << ": a body after the head";
  }
}

// A run manager activated but not in a run: a stop undoes the activation.
TEST_F(ServiceTest, StopUndoesAnActivation) {
  EXPECT_EQ(client.StopRunManager("rm-α"), 0) << "neither active nor in a run: refused";
  rm->Activate();
  ASSERT_EQ(mgr().countActiveRunManager(), 1);
  EXPECT_EQ(client.StopRunManager("rm-α"), 1) << client.last_error();
  EXPECT_FALSE(rm->isActive());
  EXPECT_EQ(mgr().countActiveRunManager(), 0);
  EXPECT_EQ(rm->get_status().get_status(), RunState::Ready);
}

// ---- concurrency --------------------------------------------------------------

// Requests hammer the service while the program creates, runs and destroys
// modules and run managers.
TEST(ServiceConcurrency, RequestsWhileObjectsComeAndGo) {
  quarnService s;
  ASSERT_TRUE(s.start());
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&, t] {
      quarnClient c(url(s).c_str());
      while (!done) {
        quarnClient::NameList rms, mods;
        c.getRunManagerList(rms);
        c.getModuleList(mods);
        for (const std::string& id : rms) {
          quarnClient::NameList members;
          RunState st;
          c.getRunManagerModules(id, members);
          c.getStatus(id, st);
          if (t == 0) c.setMaxEvents(id, 50);
          if (t == 1) c.Pause(id), c.Continue(id);
        }
        for (const std::string& id : mods) {
          Bytes b(url(s).c_str());
          b.getMonitorData(id);
          quarnClient::NameList names;
          c.getParametersList(id, names);
        }
        quarnClient::ParameterList pars;
        quarnClient::StateList states;
        c.sendUpdate(pars, states);
        for (Parameter* p : pars) delete p;
        for (RunState* r : states) delete r;
        ++rounds;
      }
    });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int round = 0; round < 20 || (rounds < 200 && std::chrono::steady_clock::now() < until); ++round) {
    std::vector<quarn_test::Counting*> rms;
    std::vector<Monitored*> mods;
    {
      quarnService::Exclusive changes;
      for (int i = 0; i < 3; ++i) {
        rms.push_back(new quarn_test::Counting(DAQid("c" + std::to_string(i))));
        for (int j = 0; j < 2; ++j) {
          mods.push_back(new Monitored(DAQid("m" + std::to_string(i) + std::to_string(j))));
          rms.back()->addModule(mods.back());
        }
        rms.back()->set_max_events(200);
        rms.back()->Activate();
      }
    }
    mgr().StartRun(DAQmanager::Threaded);
    mgr().WaitForEndOfRun(20000000);
    mgr().StopRun();
    // Monitored leaves the registry first itself; Counting's hooks the
    // service calls are the framework's, but its vtable changes as it goes.
    {
      quarnService::Exclusive changes;
      for (quarn_test::Counting* r : rms) delete r;  // detaches its modules
    }
    for (Monitored* m : mods) delete m;
  }
  done = true;
  for (std::thread& t : clients) t.join();
}

}  // namespace
