// The remote-control client against a real service generated from the same
// definition (in this process, on a loopback port the system picks), and
// against a raw socket server that sends broken or hostile replies.
#include <quarn/soap/quarnClient.h>
#include <quarn/soap/quarnWire.h>

#include "TestSupport.h"
#include "RawPeer.h"
#include "SkeletonRunner.h"
#include "soapquarnSOAPService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

using Quarn::Parameter;
using Quarn::RunState;
using quarn_test::gzipped;

namespace {

// ---- the scripted service -----------------------------------------------------

struct StatusData {
  // Plain values that a test fills with a brace list such as {"7", "crate",
  // ns1__StatusType__TimeOut, 1500, 10.0}, so the member order is part of the contract.
  // ScriptedService::status() copies them into a fresh gSOAP object for the reply, which leaves
  // this struct free of any context ownership.
  std::string daqid, name;
  ns1__StatusType state = ns1__StatusType__NotDefined;
  unsigned ntrigger = 0;
  double time = 0;
};

// Also filled by brace lists in member order: {"5", "odd", {}, true} describes a parameter whose
// single value is of the foreign class, and {"2", "window", {4, 5}, false} one with two integers.
struct ParamData {
  std::string daqid, name;
  std::vector<int> ints;  // each becomes an xsd__int
  bool foreign = false;   // one value of a class outside the nine wrappers
};

// What the service answers and what it was asked; shared with the test thread.
struct Script {
  // Guards the members below, because the handlers and the test both touch them. It is not
  // recursive: a handler that holds it must not call code() or list(), which lock it themselves.
  std::mutex m;
  int code = 0;
  // Stays in force until a test clears it, so loops that run a faulty call last must reset it
  // before the next good one.
  bool fault = false;
  std::vector<std::string> names;
  StatusData status;
  std::string monitor;
  std::vector<StatusData> states;
  std::vector<ParamData> params;
  // requests seen
  int calls = 0;
  // Grows by one entry for each request and is never cleared here, so its length also proves how
  // many requests arrived. A request without user and password leaves ":".
  std::vector<std::string> credentials;  // "user:password" of each request
  std::string op, daqid, action;
  int nevts = 0;
};

// Each handler follows one path: lock the script, record the request, then return the scripted
// fault or fill the response from the script. Response objects are allocated from this service's
// own gSOAP context, which releases them at its cleanup, so no handler frees anything.
class ScriptedService : public quarnSOAPService {
 public:
  explicit ScriptedService(Script& s) : _s(s) {}
  // Returns null, so this service suits a runner that serves requests on the object itself and not
  // on copies of it.
  quarnSOAPService* copy() override { return nullptr; }

  int getModuleList(int, ns1__getModuleListResponse& r) override { return list("getModuleList", "", r.idlist); }
  int getRunManagerList(int, ns1__getRunManagerListResponse& r) override {
    return list("getRunManagerList", "", r.idlist);
  }
  int getParameterNames(const std::string& id, ns1__getParameterNamesResponse& r) override {
    return list("getParameterNames", id, r.idlist);
  }
  int getRunManagerModules(const std::string& id, ns1__getRunManagerModulesResponse& r) override {
    return list("getRunManagerModules", id, r.idlist);
  }
  // Locks here and not in status(), because record() and the read of the scripted status must
  // happen under the same lock.
  int getStatus(const std::string& id, ns1__getStatusResponse& r) override {
    std::lock_guard<std::mutex> g(_s.m);
    if (int e = record("getStatus", id)) return e;
    r.status = status(_s.status);
    return SOAP_OK;
  }
  // The 0 is a null result pointer: code() then records the request and writes nothing, which
  // leaves the response as it was with no parameter in it.
  int getParameter(ns1__ParameterID*, ns1__getParameterResponse&) override { return code("getParameter", "", 0); }
  int setParameter(ns1__Parameter*, int& r) override { return code("setParameter", "", &r); }
  int activateRunManager(const std::string& id, int& r) override { return code("activateRunManager", id, &r); }
  int StartRunManager(const std::string& id, int& r) override { return code("StartRunManager", id, &r); }
  int StopRunManager(const std::string& id, int& r) override { return code("StopRunManager", id, &r); }
  int GetReady(const std::string& id, int& r) override { return code("GetReady", id, &r); }
  int Pause(const std::string& id, int& r) override { return code("Pause", id, &r); }
  int Continue(const std::string& id, int& r) override { return code("Continue", id, &r); }
  int Reset(const std::string& id, int& r) override { return code("Reset", id, &r); }
  int resetMonitorData(const std::string& id, int& r) override { return code("resetMonitorData", id, &r); }
  int stopServer(int, int& r) override { return code("stopServer", "", &r); }
  // The inner block must end before code() is called, since code() takes the same mutex and would
  // otherwise block forever. A request without its part is stored as -12345, a value that cannot
  // be mistaken for the 1000 the tests send.
  int setMaxEvents(ns1__MaxEvents* m, int& r) override {
    {
      std::lock_guard<std::mutex> g(_s.m);
      _s.nevts = m ? m->nevts : -12345;
    }
    return code("setMaxEvents", m ? m->daqid : "", &r);
  }
  int getMonitorData(const std::string& id, xsd__base64Binary& r) override {
    std::lock_guard<std::mutex> g(_s.m);
    if (int e = record("getMonitorData", id)) return e;
    // No data at all when there are none, as a service's empty part is.
    if (_s.monitor.empty()) return SOAP_OK;
    // The bytes are copied into context memory because the reply is written after this handler
    // returns and the lock is released; pointing into the script's string would let a test change
    // it meanwhile. An explicit size travels with the pointer, so zero bytes are ordinary content.
    r.__size = static_cast<int>(_s.monitor.size());
    r.__ptr = static_cast<unsigned char*>(soap_malloc(this, _s.monitor.size()));
    std::copy(_s.monitor.begin(), _s.monitor.end(), r.__ptr);
    return SOAP_OK;
  }
  int sendUpdate(int, ns1__sendUpdateResponse& r) override {
    std::lock_guard<std::mutex> g(_s.m);
    if (int e = record("sendUpdate", "")) return e;
    // The whole tree is built in the service's context: an update with a state list and a
    // parameter list, both present even when empty. Items keep the order of the script, which the
    // client test relies on when it checks positions.
    r.update = soap_new_ns1__Update(this);
    r.update->states = soap_new_ns1__StatusList(this);
    for (const StatusData& d : _s.states) r.update->states->item.push_back(status(d));
    r.update->params = soap_new_ns1__ParameterList(this);
    for (const ParamData& d : _s.params) r.update->params->item.push_back(parameter(d));
    return SOAP_OK;
  }

 private:
  // Records the request; a scripted fault is the reply when asked for.
  int record(const char* op, const std::string& id) {
    // The caller must hold the script's mutex. The request is noted before the fault is
    // considered, so a test can still see what arrived when the reply was a fault. A nonzero
    // result is meant to be returned from the handler at once.
    ++_s.calls;
    // gSOAP leaves both pointers null when the request had no credential, hence the fallback to
    // empty text. User "op" with password "pw" is stored as "op:pw".
    _s.credentials.push_back(std::string(userid ? userid : "") + ":" + (passwd ? passwd : ""));
    _s.op = op;
    _s.daqid = id;
    _s.action = action ? action : "";
    return _s.fault ? soap_senderfault("scripted fault", nullptr) : SOAP_OK;
  }
  // Common path of the operations that answer with one integer. The result is written after
  // record() has succeeded, so with a scripted fault the variable behind r is left alone; a null r
  // means the operation has no integer to return.
  int code(const char* op, const std::string& id, int* r) {
    std::lock_guard<std::mutex> g(_s.m);
    if (int e = record(op, id)) return e;
    if (r) *r = _s.code;
    return SOAP_OK;
  }
  // Takes the response's list pointer by reference, because the list object does not exist yet and
  // has to be created in this context. With a scripted fault the pointer stays as it was.
  int list(const char* op, const std::string& id, ns1__DAQidList*& out) {
    std::lock_guard<std::mutex> g(_s.m);
    if (int e = record(op, id)) return e;
    out = soap_new_ns1__DAQidList(this);
    out->item = _s.names;
    return SOAP_OK;
  }
  ns1__Status* status(const StatusData& d) {
    ns1__Status* st = soap_new_ns1__Status(this);
    st->daqid = d.daqid;
    st->name = d.name;
    st->state = d.state;
    st->ntrigger = d.ntrigger;
    st->time = d.time;
    return st;
  }
  // Each integer gets its own wrapper object, since the value list holds pointers to a common base
  // class: {4, 5} becomes two xsd__int items. That same list accepts the MaxEvents object of a
  // foreign value, which is well formed on the wire but is not a parameter value the client can
  // convert.
  ns1__Parameter* parameter(const ParamData& d) {
    ns1__Parameter* p = soap_new_ns1__Parameter(this);
    p->daqid = d.daqid;
    p->value = soap_new_ns1__ParameterValue(this);
    p->value->name = d.name;
    p->value->values = soap_new_ns1__valueType(this);
    for (int v : d.ints) {
      xsd__int* x = soap_new_xsd__int(this);
      x->__item = v;
      p->value->values->item.push_back(x);
    }
    if (d.foreign) p->value->values->item.push_back(soap_new_ns1__MaxEvents(this));
    return p;
  }

  // A reference, so the script must outlive the service; fixtures and tests therefore declare the
  // script before the runner.
  Script& _s;
};

// The scripted service on a free loopback port.
class ServiceRunner : public quarn_test::SkeletonRunner {
 public:
  explicit ServiceRunner(Script& s) : SkeletonRunner(new ScriptedService(s)) {}
};

// Keeps what the hook received.
class RecordingClient : public quarnClient {
 public:
  using quarnClient::quarnClient;
  // Reads through stream buffer iterators, which hand over every byte; formatted extraction would
  // drop white space. The assignment replaces the data of an earlier call, while the counter keeps
  // growing, so a delivery of nothing can be told from no delivery.
  void monitor_data(std::istream& in) override {
    ++hooks;
    received.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  int hooks = 0;
  std::string received;
};

// Gives each test its own script, running service and connected client. Tests change the script
// through set() and look at what arrived through seen(), so they never touch the shared members
// without the lock.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : runner(script), client(runner.url().c_str()) {}
  template <typename F>
  void set(F f) {
    // The function runs with the lock held, so it must not call set() or seen() itself.
    std::lock_guard<std::mutex> g(script.m);
    f(script);
  }
  template <typename T>
  T seen(T Script::*field) {
    // Returns a copy made under the lock, so the comparison that follows can take place without
    // it. The type comes from the member pointer: &Script::op gives a string, &Script::nevts an
    // int.
    std::lock_guard<std::mutex> g(script.m);
    return script.*field;
  }

  // The order of these three members matters. The service refers to the script and the client
  // needs the runner's address, so they are built in this order; destruction runs backwards, which
  // removes the client first and the script last.
  Script script;
  ServiceRunner runner;
  RecordingClient client;
};

// ---- every command ------------------------------------------------------------

struct CommandCase {
  // One row per client call that returns a plain integer code. Several tests run the same table
  // under different conditions, so a command added here is checked against a live service, a
  // stopped one, no connection at all and the broken replies.
  const char* op;
  std::function<int(quarnClient&)> call;
  const char* daqid;  // what the service must see
};

// The service's stopServer only reports the scripted code and ends nothing, so its row can run in
// a loop like the rest. The 1000 in the setMaxEvents row is checked by the first test after its
// loop.
const CommandCase commandCases[] = {
    {"GetReady", [](quarnClient& c) { return c.GetReady("rm1"); }, "rm1"},
    {"Pause", [](quarnClient& c) { return c.Pause("rm1"); }, "rm1"},
    {"Continue", [](quarnClient& c) { return c.Continue("rm1"); }, "rm1"},
    {"Reset", [](quarnClient& c) { return c.Reset("rm1"); }, "rm1"},
    {"StartRunManager", [](quarnClient& c) { return c.StartRunManager("rm1"); }, "rm1"},
    {"StopRunManager", [](quarnClient& c) { return c.StopRunManager("rm1"); }, "rm1"},
    {"resetMonitorData", [](quarnClient& c) { return c.resetMonitorData("mod 2"); }, "mod 2"},
    {"setMaxEvents", [](quarnClient& c) { return c.setMaxEvents("rm1", 1000); }, "rm1"},
    {"stopServer", [](quarnClient& c) { return c.stopServer(); }, ""},
};

// The good call comes before the faulty one in each round, so from the second command on the empty
// last_error() also proves that a success clears the message of the failure before it. A fault
// yields 0, which a service could also return as its code; the message tells the two apart.
TEST_F(ClientTest, CommandsReturnTheServiceCodeAndZeroOnAFault) {
  for (const CommandCase& c : commandCases) {
    SCOPED_TRACE(c.op);
    set([](Script& s) {
      s.code = 5;
      s.fault = false;
    });
    EXPECT_EQ(c.call(client), 5);
    EXPECT_EQ(client.last_error(), "");
    EXPECT_EQ(seen(&Script::op), c.op);
    EXPECT_EQ(seen(&Script::daqid), c.daqid);
    EXPECT_EQ(seen(&Script::action), std::string("http://localhost/quarn/") + c.op);
    set([](Script& s) { s.fault = true; });
    EXPECT_EQ(c.call(client), 0);
    EXPECT_EQ(client.last_error(), "scripted fault");
  }
  EXPECT_EQ(seen(&Script::nevts), 1000);
}

// With no service to connect to, the request cannot be sent and a command gives -1. That differs
// from the 0 it gives when the request went out but brought no usable code.
TEST_F(ClientTest, EveryOperationFailsCleanlyOnceTheServiceIsGone) {
  runner.stop();
  for (const CommandCase& c : commandCases) {
    EXPECT_EQ(c.call(client), -1) << c.op;
    EXPECT_NE(client.last_error(), "") << c.op;
  }

  // The list starts with an entry so that a failing call which clears it, or appends to it, would
  // be noticed.
  quarnClient::NameList names{"kept"};
  EXPECT_NE(client.getModuleList(names), 0);
  EXPECT_NE(client.getRunManagerModules("rm1", names), 0);
  EXPECT_EQ(names, quarnClient::NameList{"kept"});

  RunState status;
  status.set_name("before");
  EXPECT_NE(client.getStatus("rm1", status), 0);
  EXPECT_EQ(status.get_name(), "before");
  EXPECT_NE(client.last_error(), "");

  EXPECT_NE(client.getMonitorData("rm1"), 0);
  // The hook runs even though the call failed, with an empty stream. A subclass of the client must
  // therefore cope with a stream that holds nothing, and cannot take the call of the hook as a
  // sign of success.
  EXPECT_EQ(client.hooks, 1);
  EXPECT_EQ(client.received, "");

  quarnClient::ParameterList pars;
  quarnClient::StateList states;
  EXPECT_NE(client.sendUpdate(pars, states), 0);
  EXPECT_TRUE(pars.empty() && states.empty());
}

// ---- lists, status, monitoring data, update --------------------------------------

TEST_F(ClientTest, ListsAreAppendedInOrder) {
  // The operation name is kept apart from the client method because they differ in one row:
  // getParametersList sends the operation getParameterNames.
  const struct {
    const char* op;
    std::function<int(quarnClient&, quarnClient::NameList&)> call;
    const char* daqid;
  } cases[] = {
      {"getModuleList", [](quarnClient& c, quarnClient::NameList& l) { return c.getModuleList(l); }, ""},
      {"getRunManagerList", [](quarnClient& c, quarnClient::NameList& l) { return c.getRunManagerList(l); }, ""},
      {"getRunManagerModules",
       [](quarnClient& c, quarnClient::NameList& l) { return c.getRunManagerModules("rm1", l); }, "rm1"},
      {"getParameterNames", [](quarnClient& c, quarnClient::NameList& l) { return c.getParametersList("mod", l); },
       "mod"},
  };
  set([](Script& s) { s.names = {"16", "adc", "tdc"}; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // Two entries are there before the call and three come from the service, so the good call must
    // leave five. The faulty call that follows uses the same list and must leave it at five.
    quarnClient::NameList names{"a", "b"};
    set([](Script& s) { s.fault = false; });
    EXPECT_EQ(c.call(client, names), 0);
    EXPECT_EQ(names, (quarnClient::NameList{"a", "b", "16", "adc", "tdc"}));
    EXPECT_EQ(seen(&Script::op), c.op);
    EXPECT_EQ(seen(&Script::daqid), c.daqid);

    set([](Script& s) { s.fault = true; });
    EXPECT_NE(c.call(client, names), 0);
    EXPECT_EQ(names.size(), 5u);
  }
}

TEST_F(ClientTest, StatusIsFilledFromACompleteReplyOnly) {
  set([](Script& s) { s.status = {"7", "crate", ns1__StatusType__TimeOut, 1500, 10.0}; });
  // The caller's object has its own id, and the call must fill in the rest without replacing it:
  // the service reports "7" while the object still says "mine" at the end.
  RunState status(Quarn::DAQid("mine"));
  EXPECT_EQ(client.getStatus("7", status), 0);
  EXPECT_EQ(seen(&Script::daqid), "7");
  EXPECT_EQ(status.get_name(), "crate");
  EXPECT_EQ(status.get_status(), RunState::TimeOut);
  EXPECT_EQ(status.n_trigger(), 1500u);
  // The time travels as decimal text, so the test allows a small difference instead of asking for
  // equality.
  EXPECT_NEAR(status.time(), 10.0, 1e-6);
  EXPECT_EQ(status.get_daqid().str(), "mine");

  set([](Script& s) { s.fault = true; });
  // A fresh object, so that any field filled from the faulty reply would show as a change from its
  // default.
  RunState untouched;
  EXPECT_NE(client.getStatus("7", untouched), 0);
  EXPECT_EQ(client.last_error(), "scripted fault");
  EXPECT_EQ(untouched.get_name(), "");
  EXPECT_EQ(untouched.get_status(), RunState::NotDefined);
}

TEST_F(ClientTest, MonitorBytesArriveIntactZerosIncluded) {
  // The length is given explicitly because the text begins with a zero byte; without it the string
  // would be empty. Ten bytes are three groups of three and one left over, so the base64 form ends
  // in padding, which must not turn into extra data.
  const std::string bytes("\0\1\2\0\xff\0ab\0\n", 10);
  set([&](Script& s) { s.monitor = bytes; });
  EXPECT_EQ(client.getMonitorData("mon"), 0);
  EXPECT_EQ(client.hooks, 1);
  EXPECT_EQ(client.received, bytes);
  EXPECT_EQ(seen(&Script::daqid), "mon");

  // No data is a complete reply too, unlike a reply without its data part.
  set([&](Script& s) { s.monitor.clear(); });
  // An empty result still counts as success and still runs the hook, so the counter goes from 1 to
  // 2 while the received text becomes empty.
  EXPECT_EQ(client.getMonitorData("mon"), 0) << client.last_error();
  EXPECT_EQ(client.hooks, 2);
  EXPECT_EQ(client.received, "");
}

TEST_F(ClientTest, UpdateAppendsNewStatesThenParameters) {
  set([](Script& s) {
    // The id "0x2" is written in hexadecimal on purpose: the client reads ids as numbers, and the
    // state built from this entry gives "2" back.
    s.states = {{"1", "rm one", ns1__StatusType__Running, 10, 1.0}, {"0x2", "rm two", ns1__StatusType__Ready, 20, 2.0}};
    s.params = {{"1", "gain", {3}, false}, {"5", "odd", {}, true}, {"2", "window", {4, 5}, false}};
  });
  // Already in the list when the update arrives. It must stay first and keep its address, with the
  // two new states behind it, which makes three.
  RunState* old = new RunState;
  quarnClient::StateList states{old};
  quarnClient::ParameterList pars;
  EXPECT_EQ(client.sendUpdate(pars, states), 0);

  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0], old);
  EXPECT_EQ(states[1]->get_daqid().str(), "1");
  EXPECT_EQ(states[1]->get_name(), "rm one");
  EXPECT_EQ(states[1]->get_status(), RunState::Running);
  EXPECT_EQ(states[2]->get_daqid().str(), "2");
  EXPECT_EQ(states[2]->n_trigger(), 20u);

  ASSERT_EQ(pars.size(), 3u);
  ASSERT_NE(pars[0], nullptr);
  EXPECT_EQ(pars[0]->get_name(), "gain");
  EXPECT_EQ(pars[0]->get_as_string(), "3");
  // A parameter whose value cannot be converted leaves a null entry and is not dropped, so
  // positions still match what the service sent. Code that walks this list has to test for null.
  EXPECT_EQ(pars[1], nullptr);
  ASSERT_NE(pars[2], nullptr);
  EXPECT_EQ(pars[2]->get_id().str(), "2");
  // One value prints as itself, "3" above, while several print between angle brackets.
  EXPECT_EQ(pars[2]->get_as_string(), "< 4 5 >");
  // The objects that sendUpdate appends belong to the caller, so the test deletes them together
  // with its own. Deleting the null entry does nothing.
  for (RunState* s : states) delete s;
  for (Parameter* p : pars) delete p;
}

// ---- text beyond ASCII --------------------------------------------------------------

const char* const utf8Texts[] = {"Ωμέγα μέτρηση", "検出器 三号", "run 😀", "<a & \"b\"> 'c' ]]>", "mixed Ω検😀&"};

TEST_F(ClientTest, TextRoundTripsUnchanged) {
  // Each text is tried in both directions: as a name in the replies, and as an id in the requests,
  // where the script records what the service decoded. The states are left empty, so there are
  // just parameters to delete.
  for (const char* text : utf8Texts) {
    SCOPED_TRACE(text);
    set([&](Script& s) {
      s.names = {text, "plain"};
      s.status = {"1", text, ns1__StatusType__Ready, 0, 0.0};
      s.params = {{"1", text, {1}, false}};
      s.states = {};
    });
    quarnClient::NameList names;
    EXPECT_EQ(client.getModuleList(names), 0);
    EXPECT_EQ(names, (quarnClient::NameList{text, "plain"}));

    RunState status;
    EXPECT_EQ(client.getStatus(text, status), 0);
    EXPECT_EQ(seen(&Script::daqid), text);
    EXPECT_EQ(status.get_name(), text);

    EXPECT_EQ(client.GetReady(text), 0);
    EXPECT_EQ(seen(&Script::daqid), text);

    quarnClient::ParameterList pars;
    quarnClient::StateList states;
    EXPECT_EQ(client.sendUpdate(pars, states), 0);
    ASSERT_EQ(pars.size(), 1u);
    ASSERT_NE(pars[0], nullptr);
    EXPECT_EQ(pars[0]->get_name(), text);
    for (Parameter* p : pars) delete p;
  }
}

// ---- connection and logging ---------------------------------------------------------

TEST(UnconnectedClient, RefusesEverythingWithoutCrashing) {
  // A null address leaves the client without a connection. The calls must then return before any
  // proxy is used, and setting the logging in that state must do no harm either.
  RecordingClient client(nullptr);
  quarn_test::CaptureFd out;
  client.set_logging(quarnClient::debugIN | quarnClient::debugOUT);
  for (const CommandCase& c : commandCases) EXPECT_EQ(c.call(client), -1) << c.op;
  RunState status;
  // The status call reports a missing connection as 1, while the other calls here return -1.
  // Callers that test for nonzero handle both.
  EXPECT_EQ(client.getStatus("x", status), 1);
  EXPECT_EQ(client.getMonitorData("x"), -1);
  // With no connection the hook is not run at all, unlike a failed call on a client that has an
  // address, where it runs once with nothing.
  EXPECT_EQ(client.hooks, 0);
  quarnClient::NameList names;
  EXPECT_EQ(client.getModuleList(names), -1);
  EXPECT_EQ(client.getRunManagerList(names), -1);
  EXPECT_EQ(client.getRunManagerModules("x", names), -1);
  EXPECT_EQ(client.getParametersList("x", names), -1);
  quarnClient::ParameterList pars;
  quarnClient::StateList states;
  EXPECT_EQ(client.sendUpdate(pars, states), -1);
  EXPECT_TRUE(names.empty() && pars.empty() && states.empty());
  EXPECT_EQ(client.last_error(), "not connected");
  EXPECT_EQ(out.release(), "");
}

TEST_F(ClientTest, ConnectKeepsItsOwnCopyOfTheAddress) {
  set([](Script& s) { s.code = 3; });
  {
    std::string uri = runner.url();
    client.connect(uri.c_str());
    // The new text has the same length, so it overwrites the old characters in place. A client
    // that had kept the pointer would now read a row of x characters, and after the block it would
    // read freed memory.
    uri.assign(uri.size(), 'x');  // a proxy pointing here would now fail
  }
  EXPECT_EQ(client.GetReady("rm1"), 3);
}

TEST_F(ClientTest, LoggingShowsTheChosenDirectionsUntilTheNextConnect) {
  const struct {
    // Each row gives the option bits and whether the request and the reply should appear. The
    // value 4 selects neither direction, so it must print nothing.
    int opt;
    bool out, in;
  } cases[] = {{quarnClient::debugOUT, true, false},
               {quarnClient::debugIN, false, true},
               {quarnClient::debugIN | quarnClient::debugOUT, true, true},
               {4, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opt);
    // Connecting anew in each round drops the logging of the round before; otherwise the
    // directions would add up and the later rows would prove nothing.
    client.connect(runner.url().c_str());
    client.set_logging(c.opt);
    quarn_test::CaptureFd out;
    client.GetReady("rm1");
    std::string text = out.release();
    // "POST " begins the request and "HTTP/1.1 200 OK" begins the reply, so each text stands for
    // one direction of the traffic.
    EXPECT_EQ(text.find("POST ") != std::string::npos, c.out) << text;
    EXPECT_EQ(text.find("HTTP/1.1 200 OK") != std::string::npos, c.in) << text;
  }
  client.connect(runner.url().c_str());
  quarn_test::CaptureFd out;
  client.GetReady("rm1");
  EXPECT_EQ(out.release(), "");
}

// ---- the proxy itself ---------------------------------------------------------------

TEST_F(ClientTest, ProxyKeepsAnExplicitEndpointAndReportsFaults) {
  quarnSOAPProxy proxy;
  int result = -1;
  set([](Script& s) { s.code = 9; });
  EXPECT_EQ(proxy.StartRunManager(runner.url().c_str(), nullptr, "rm1", result), SOAP_OK);
  EXPECT_EQ(result, 9);
  // The address was a temporary string that no longer exists here, so the proxy must hold its own
  // copy. The short form of the call below depends on it.
  EXPECT_EQ(std::string(proxy.soap_endpoint), runner.url());

  set([](Script& s) { s.fault = true; });
  result = -1;
  EXPECT_NE(proxy.StartRunManager("rm1", result), SOAP_OK);  // short form: same endpoint
  // The failing call overwrites the -1 with 0, so a caller who looks at the result alone sees 0,
  // not the old value. The return code is what shows the failure.
  EXPECT_EQ(result, 0);
  ASSERT_NE(proxy.soap_fault_string(), nullptr);
  EXPECT_STREQ(proxy.soap_fault_string(), "scripted fault");
  EXPECT_EQ(seen(&Script::calls), 2);
}

// Built from a copy of a context, a proxy has no endpoint of its own: its
// calls go to the default one. Built over poisoned memory, so a pointer left
// unset shows.
TEST(Proxy, FromAContextStartsWithoutAnEndpoint) {
  quarnSOAPProxy model;
  alignas(quarnSOAPProxy) unsigned char memory[sizeof(quarnSOAPProxy)];
  std::fill(std::begin(memory), std::end(memory), 0xa5);
  // The cast selects the constructor that takes a plain gSOAP context; without it the copy
  // constructor of the proxy would be chosen. Since the object lives in a local buffer, its
  // destructor is called by hand and delete must not be used.
  quarnSOAPProxy* proxy = new (memory) quarnSOAPProxy(static_cast<const soap&>(model));
  EXPECT_EQ(proxy->soap_endpoint, nullptr);
  EXPECT_EQ(proxy->namespaces, model.namespaces);
  proxy->~quarnSOAPProxy();
}

// ---- a raw server with broken and hostile replies -------------------------------------

// Accepts connections on a loopback port, reads each request and answers it
// with the bytes its reply function gives; or keeps the connection open and
// silent until the peer leaves; or closes it at once, unread.
class RawServer {
 public:
  enum Mode { answer, hang, slam };
  // The zeroed address asks the system for any free port, and getsockname() reads back which one
  // was given. The socket is already listening when the thread starts, so a client may connect as
  // soon as the constructor returns; its connection waits in the queue until run() accepts it.
  explicit RawServer(std::function<std::string()> reply, Mode mode = answer) : _reply(std::move(reply)), _mode(mode) {
    _fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(_fd, 16) != 0 ||
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("raw server socket");
    _url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    _thread = std::thread([this] { run(); });
  }
  ~RawServer() {
    // The thread is joined before the listening socket is closed, so it never polls a closed
    // descriptor. An idle thread sees the flag when its current poll ends, after 100 ms at most.
    _stop = true;
    _thread.join();
    ::close(_fd);
  }
  const std::string& url() const { return _url; }
  // The last request read, HTTP header and envelope.
  std::string request() {
    std::lock_guard<std::mutex> g(_m);
    return _request;
  }

 private:
  // Also true when the peer has closed or the socket has an error, so callers must still look at
  // the result of recv() to tell data from an end. The short default wait lets the loops check the
  // stop flag regularly.
  static bool readable(int fd, int ms = 100) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  // Serves one connection at a time and closes it after one exchange, so a client needs a new
  // connection for each call and replies never overlap.
  void run() {
    while (!_stop) {
      if (!readable(_fd)) continue;
      int c = ::accept(_fd, nullptr, nullptr);
      if (c < 0) continue;
      if (_mode == slam) {
        ::close(c);
        continue;
      }
      std::string req = readRequest(c);
      {
        // The request is stored before the reply is sent. A test that calls request() after its
        // client call has returned therefore gets the request of that very call.
        std::lock_guard<std::mutex> g(_m);
        _request = req;
      }
      if (_mode == hang) {
        char b;
        // Each turn waits up to 100 ms for data. Bytes that still arrive are read and thrown away;
        // a result of 0 or less means that the client has left. The stop flag ends the wait too,
        // so the destructor does not hang.
        while (!_stop && !(readable(c) && ::recv(c, &b, 1, 0) <= 0)) {
        }
      } else {
        std::string r = _reply();
        // send() may take only part of a long reply, so the loop goes on from the offset reached.
        // A client that gives up early, for instance at its size limit, makes send() fail;
        // MSG_NOSIGNAL turns that into an error code where a signal would end the whole test
        // program.
        for (size_t off = 0; off < r.size();) {
          ssize_t n = ::send(c, r.data() + off, r.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
      }
      ::close(c);
    }
  }
  // Reads up to the end of the request envelope (bounded, with a generous
  // wait for a slow client), so the reply never races the request.
  std::string readRequest(int c) {
    std::string req;
    char buf[4096];
    // The opening tag has attributes after the word Envelope, so "Envelope>" first appears in the
    // closing tag and marks the end of the request. Reading also stops at about 1 MB, or when
    // nothing arrives for 20 seconds, and whatever has been read is returned.
    while (req.find("Envelope>") == std::string::npos && req.size() < (1u << 20) && readable(c, 20000)) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    return req;
  }

  std::function<std::string()> _reply;
  Mode _mode;
  int _fd = -1;
  std::string _url;
  std::atomic<bool> _stop{false};
  std::mutex _m;
  std::string _request;
  std::thread _thread;
};

// Both declarations bind the same prefixes and differ in the addresses of the envelope and
// encoding namespaces, so envelope() can build either version of SOAP from the same text.
const char* const soap11 =
    "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"";
const char* const soap12 =
    "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"";

// Takes three bytes as one 24-bit number and cuts it into four 6-bit indexes: "mon" gives "bW9u".
// One or two bytes left over are filled up with "==" or "=". The casts to unsigned char keep bytes
// from 0x80 up from turning into negative numbers, and comparing i + 2 with the size avoids a wrap
// below zero on short input.
std::string base64(const std::string& in) {
  static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i < in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (i + 1 < in.size() ? (unsigned char)in[i + 1] << 8 : 0);
    out += {t[v >> 18], t[(v >> 12) & 63], i + 1 < in.size() ? t[(v >> 6) & 63] : '=', '='};
  }
  return out;
}

// One envelope that answers every operation the checks below make: each
// response structure picks its own part and passes over the others. The
// response element's name is deliberately none of the operations' names.
std::string envelope(const char* ns, const std::string& monitor) {
  // Used twice, as the status part and as the single state of the update, so getStatus and
  // sendUpdate must both arrive at a running state; its trigger count is 42.
  const std::string status =
      "<daqid>4</daqid><name>remote</name><state>Running</state><nexpected>0</nexpected>"
      "<ntrigger>42</ntrigger><nwritten>0</nwritten><eff>0</eff><rate>0</rate>"
      "<throughput>0</throughput><time>1</time>";
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope ") + ns +
         " xmlns:ns1=\"http://localhost/quarn/\"><SOAP-ENV:Body><ns1:anyReply>"
         "<StartRunManagerResponse>5</StartRunManagerResponse>"
         "<idlist><item>m1</item><item>m2</item></idlist>"
         "<status>" +
         status +
         "</status>"
         "<getMonitorDataResponse>" +
         base64(monitor) +
         "</getMonitorDataResponse>"
         "<update><states><item>" +
         status +
         "</item></states><params><item><daqid>4</daqid><value>"
         "<name>gain</name><type>int</type><values><item xsi:type=\"xsd:int\">8</item></values>"
         "</value></item></params></update>"
         "</ns1:anyReply></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// The length is taken from the body as given. A body cut before this call is thus a complete HTTP
// message with broken XML in it, whereas cutting the returned text makes a message shorter than it
// claims to be.
std::string http(const std::string& body, const char* status = "200 OK") {
  return std::string("HTTP/1.1 ") + status +
         "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

const std::string monitorBytes("mon\0itor", 8);

struct RawCase {
  const char* what;
  // Called once for each connection that gets an answer, so every operation of the test receives
  // the same bytes.
  std::function<std::string()> reply;
  bool good;
};

// The broken cases fail at different layers: the HTTP message, the XML text, the SOAP structure,
// and the bounds on depth and size. For the last one the raw data alone is as long as the limit,
// and base64 makes it a third longer.
const RawCase rawCases[] = {
    {"SOAP 1.1 reply", [] { return http(envelope(soap11, monitorBytes)); }, true},
    {"SOAP 1.2 namespaces", [] { return http(envelope(soap12, monitorBytes)); }, true},
    {"garbage", [] { return std::string("\x01\xff\xfe garbage \0\0 trailing", 22); }, false},
    {"not XML", [] { return http("this is { not xml ]"); }, false},
    {"HTTP error without body", [] { return http("", "500 Internal Server Error"); }, false},
    {"truncated XML",
     [] {
       std::string e = envelope(soap11, monitorBytes);
       return http(e.substr(0, e.size() / 2));
     },
     false},
    {"closed mid-reply",
     [] {
       // The closing tags after the last part take 51 characters, so removing 40 breaks the text
       // inside the first of them. All response parts have arrived whole by then, and the call
       // must still fail, because a reply counts only once it is complete.
       std::string r = http(envelope(soap11, monitorBytes));
       return r.substr(0, r.size() - 40);
     },
     false},
    {"no reply at all", [] { return std::string(); }, false},
    {"empty body",
     [] {
       return http(std::string("<SOAP-ENV:Envelope ") + soap11 +
                   "><SOAP-ENV:Body></SOAP-ENV:Body></SOAP-ENV:Envelope>");
     },
     false},
    {"endless nesting",
     [] {
       // A hundred thousand opening tags and no closing one. The parser has to give up at some
       // depth with an error; following them all would need ever more stack or memory.
       std::string e = std::string("<SOAP-ENV:Envelope ") + soap11 + "><SOAP-ENV:Body><ns1:r xmlns:ns1=\"x\">";
       for (int i = 0; i < 100000; ++i) e += "<a>";
       return http(e);
     },
     false},
    {"reply above the size limit", [] { return http(envelope(soap11, std::string(quarnClient::maxMessage, 'z'))); },
     false},
};

// GoogleTest finds this by the argument's type and prints the case's description in place of a
// dump of its bytes.
void PrintTo(const RawCase& c, std::ostream* os) { *os << c.what; }

class RawReplies : public ::testing::TestWithParam<RawCase> {};

// Every operation that can tell a failure from a success is tried against the
// same reply: a good reply is read, a bad one is an error and leaves the
// caller's data untouched.
TEST_P(RawReplies, GiveResultsOrCleanErrors) {
  const RawCase& c = GetParam();
  RawServer server(c.reply);
  RecordingClient client(server.url().c_str());

  // A command has just its return value to report with, and 0 covers the bad replies, so the next
  // check needs last_error() to separate the two outcomes.
  EXPECT_EQ(client.StartRunManager("rm"), c.good ? 5 : 0);
  EXPECT_EQ(client.last_error().empty(), c.good) << client.last_error();

  quarnClient::NameList names{"kept"};
  int rc = client.getModuleList(names);
  EXPECT_EQ(rc == SOAP_OK, c.good) << rc;
  EXPECT_EQ(names, (c.good ? quarnClient::NameList{"kept", "m1", "m2"} : quarnClient::NameList{"kept"}));

  RunState status;
  EXPECT_EQ(client.getStatus("4", status) == 0, c.good);
  EXPECT_EQ(status.n_trigger(), c.good ? 42u : 0u);
  EXPECT_EQ(status.get_name(), c.good ? "remote" : "");

  EXPECT_EQ(client.getMonitorData("4") == 0, c.good);
  // One call of the hook is expected for good and bad replies alike; the bad ones hand over an
  // empty stream.
  EXPECT_EQ(client.hooks, 1);
  EXPECT_EQ(client.received, c.good ? monitorBytes : "");

  quarnClient::ParameterList pars;
  quarnClient::StateList states;
  rc = client.sendUpdate(pars, states);
  EXPECT_EQ(rc == SOAP_OK, c.good) << rc;
  // These two sizes are asserted, not just expected, because the lines below index into the lists
  // and would read past the end of an empty one.
  ASSERT_EQ(states.size(), c.good ? 1u : 0u);
  ASSERT_EQ(pars.size(), c.good ? 1u : 0u);
  if (c.good) {
    EXPECT_EQ(states[0]->get_status(), RunState::Running);
    ASSERT_NE(pars[0], nullptr);
    EXPECT_EQ(pars[0]->get_as_string(), "8");
  }
  for (RunState* s : states) delete s;
  for (Parameter* p : pars) delete p;
}

INSTANTIATE_TEST_SUITE_P(Server, RawReplies, ::testing::ValuesIn(rawCases),
                         quarn_test::caseName<::testing::TestParamInfo<RawCase>>);

// ---- what goes over the wire ------------------------------------------------------

// A reply that carries every int response part, each with its own code, so a
// command reads its code only when it looks for its own part's name.
std::string commandReplies() {
  // The position in this list decides the code: GetReady gets 11, Pause 12, and so on to
  // stopServer with 19, activateRM with 20 and setParameter with 21. The wire tests expect these
  // numbers, so a new name belongs at the end.
  const char* const parts[] = {"GetReady",        "Pause",          "Continue",         "Reset",
                               "StartRunManager", "StopRunManager", "resetMonitorData", "setMaxEvents",
                               "stopServer",      "activateRM",     "setParameter"};
  std::string body = "<param><daqid>p9</daqid></param>";
  int code = 11;
  for (const char* p : parts)
    body += std::string("<") + p + "Response>" + std::to_string(code++) + "</" + p + "Response>";
  return http(std::string("<SOAP-ENV:Envelope ") + soap11 +
              " xmlns:ns1=\"http://localhost/quarn/\"><SOAP-ENV:Body><ns1:reply>" + body +
              "</ns1:reply></SOAP-ENV:Body></SOAP-ENV:Envelope>");
}

struct WireCase {
  const char* op;
  std::function<int(quarnClient&)> call;
  // A bare pointer into a string owned by the test, which must therefore live as long as the
  // table.
  const char* parts;  // the request element's typed parts
  int result;
};

std::string idPart(const char* id) { return std::string("<daqid xsi:type=\"xsd:string\">") + id + "</daqid>"; }
// Operations without an argument still send one part, an integer 0 under a name of its own, for
// example <stopServerRequest xsi:type="xsd:int">0</stopServerRequest>.
std::string zeroPart(const char* name) { return std::string("<") + name + " xsi:type=\"xsd:int\">0</" + name + ">"; }

// The service is built elsewhere: the request element, its part names and
// types, the action and the encoding style are the contract it reads.
TEST(Wire, RequestsAndRepliesUseTheServiceNames) {
  quarnClient::NameList names;
  RunState status;
  quarnClient::ParameterList pars;
  quarnClient::StateList states;
  const std::string maxEvents = std::string("<maxEvents xsi:type=\"ns1:MaxEvents\">") + idPart("rm1") +
                                "<nevts xsi:type=\"xsd:int\">1000</nevts></maxEvents>";
  // The fragments are kept in named variables because the table stores their c_str() pointers.
  // Calling idPart() inside the table would leave pointers to strings that are already destroyed.
  const std::string rm1 = idPart("rm1");
  const std::string module = idPart("mod 2");
  const std::string moduleList = zeroPart("getModuleListRequest");
  const std::string managerList = zeroPart("getRunManagerListRequest");
  const std::string stop = zeroPart("stopServerRequest");
  const std::string update = zeroPart("sendUpdateRequest");
  // The server's reply has no status, data, list or update part. For getStatus and getMonitorData
  // that is an incomplete answer, reported as SOAP_NO_DATA, while the list calls and sendUpdate
  // return 0 and add nothing.
  const WireCase cases[] = {
      {"getModuleList", [&](quarnClient& c) { return c.getModuleList(names); }, moduleList.c_str(), 0},
      {"getRunManagerList", [&](quarnClient& c) { return c.getRunManagerList(names); }, managerList.c_str(), 0},
      {"getParameterNames", [&](quarnClient& c) { return c.getParametersList("mod 2", names); }, module.c_str(), 0},
      {"getStatus", [&](quarnClient& c) { return c.getStatus("rm1", status); }, rm1.c_str(), SOAP_NO_DATA},
      {"GetReady", [](quarnClient& c) { return c.GetReady("rm1"); }, rm1.c_str(), 11},
      {"Pause", [](quarnClient& c) { return c.Pause("rm1"); }, rm1.c_str(), 12},
      {"Continue", [](quarnClient& c) { return c.Continue("rm1"); }, rm1.c_str(), 13},
      {"Reset", [](quarnClient& c) { return c.Reset("rm1"); }, rm1.c_str(), 14},
      {"StartRunManager", [](quarnClient& c) { return c.StartRunManager("rm1"); }, rm1.c_str(), 15},
      {"StopRunManager", [](quarnClient& c) { return c.StopRunManager("rm1"); }, rm1.c_str(), 16},
      {"resetMonitorData", [](quarnClient& c) { return c.resetMonitorData("mod 2"); }, module.c_str(), 17},
      {"setMaxEvents", [](quarnClient& c) { return c.setMaxEvents("rm1", 1000); }, maxEvents.c_str(), 18},
      {"getMonitorData", [](quarnClient& c) { return c.getMonitorData("mod 2"); }, module.c_str(), SOAP_NO_DATA},
      {"stopServer", [](quarnClient& c) { return c.stopServer(); }, stop.c_str(), 19},
      {"sendUpdate", [&](quarnClient& c) { return c.sendUpdate(pars, states); }, update.c_str(), 0},
      {"getRunManagerModules", [&](quarnClient& c) { return c.getRunManagerModules("rm1", names); }, rm1.c_str(), 0},
  };
  RawServer server(commandReplies);
  quarnClient client(server.url().c_str());
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(c.call(client), c.result);
    const std::string req = server.request();
    EXPECT_NE(req.find(std::string("SOAPAction: \"http://localhost/quarn/") + c.op + "\""), std::string::npos) << req;
    // Looked for as one unbroken text from the body tag to the end of the operation element, so an
    // extra part, a missing one or a changed type makes the search fail.
    EXPECT_NE(req.find("<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
                       "<ns1:" +
                       std::string(c.op) + ">" + c.parts + "</ns1:" + c.op + ">"),
              std::string::npos)
        << req;
    EXPECT_NE(req.find("xmlns:ns1=\"http://localhost/quarn/\""), std::string::npos) << req;
  }
  EXPECT_TRUE(names.empty() && pars.empty() && states.empty());
}

// The three operations only the proxy offers, with their own names.
TEST(Wire, ProxyOnlyOperationsUseTheServiceNames) {
  RawServer server(commandReplies);
  quarnSOAPProxy proxy(server.url().c_str());
  // Checks the action and the start of the operation element. activateRunManager passes its
  // closing tag along and so fixes its whole content; the other two check the beginning of a
  // larger structure.
  auto sent = [&](const char* op, const std::string& parts) {
    const std::string req = server.request();
    EXPECT_NE(req.find(std::string("SOAPAction: \"http://localhost/quarn/") + op + "\""), std::string::npos) << req;
    EXPECT_NE(req.find(std::string("<ns1:") + op + ">" + parts), std::string::npos) << req;
  };
  int result = -1;
  EXPECT_EQ(proxy.activateRunManager("rm1", result), SOAP_OK);
  // The reply part is called activateRMResponse although the operation is activateRunManager. The
  // code 20 shows that the proxy looked for the shorter name.
  EXPECT_EQ(result, 20);
  sent("activateRunManager", idPart("rm1") + "</ns1:activateRunManager>");

  ns1__Parameter par;
  par.daqid = "p9";
  result = -1;
  EXPECT_EQ(proxy.setParameter(&par, result), SOAP_OK);
  EXPECT_EQ(result, 21);
  sent("setParameter", "<param xsi:type=\"ns1:Parameter\">" + idPart("p9"));

  ns1__ParameterID id;
  id.daqid = "p9";
  ns1__getParameterResponse reply;
  EXPECT_EQ(proxy.getParameter(&id, reply), SOAP_OK);
  ASSERT_NE(reply.param, nullptr);
  // The parameter was allocated in the proxy's context, so it must be read while the proxy still
  // holds its data.
  EXPECT_EQ(reply.param->daqid, "p9");
  sent("getParameter", "<parID xsi:type=\"ns1:ParameterID\">" + idPart("p9"));
}

// What an independent toolkit sees and sends: the text itself in UTF-8 (only
// the XML specials escaped), and character references or raw UTF-8 read back
// into the same UTF-8 bytes.
TEST(Wire, TextTravelsAsUtf8) {
  // The second item mixes decimal and hexadecimal references: &#937; is Ω, &#x691C; is 検 and
  // &#252; is ü. The first and third carry raw UTF-8, and the client must return one encoding for
  // both forms.
  const std::string reply = http(std::string("<SOAP-ENV:Envelope ") + soap11 +
                                 " xmlns:ns1=\"http://localhost/quarn/\"><SOAP-ENV:Body><ns1:r><idlist>"
                                 "<item>Grüße Ω</item><item>&#937;&#x691C;&#252;</item><item>検出器😀</item>"
                                 "<item>&lt;a &amp; b&gt;</item></idlist></ns1:r></SOAP-ENV:Body></SOAP-ENV:Envelope>");
  RawServer server([&] { return reply; });
  quarnClient client(server.url().c_str());
  quarnClient::NameList names;
  EXPECT_EQ(client.getRunManagerModules("Ω検😀 <&>", names), 0);
  EXPECT_EQ(names, (quarnClient::NameList{"Grüße Ω", "Ω検ü", "検出器😀", "<a & b>"}));
  const std::string req = server.request();
  EXPECT_NE(req.find("<daqid xsi:type=\"xsd:string\">Ω検😀 &lt;&amp;&gt;</daqid>"), std::string::npos) << req;
}

// Reaches the proxy's context, to check the limits and to shorten a wait.
class TunedClient : public quarnClient {
 public:
  using quarnClient::note_call;
  using quarnClient::proxy;
  using quarnClient::quarnClient;
};

// A service that takes the request and never answers: the receive time-out
// ends the call with an error. Every new connection carries the default
// limits; this test alone waits with a one-second receive time-out.
TEST(SilentServer, CallEndsWithATimeOut) {
  // The reply function is never called in this mode; it is there because the constructor requires
  // one.
  RawServer server([] { return std::string(); }, RawServer::hang);
  TunedClient client(server.url().c_str());
  // The first round checks the limits set by the constructor, the second those after another
  // connect(), so a connection made later cannot lack a time-out or the size bound.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round) client.connect(server.url().c_str());
    ASSERT_NE(client.proxy(), nullptr);
    EXPECT_EQ(client.proxy()->connect_timeout, quarnClient::connectTimeout);
    EXPECT_EQ(client.proxy()->recv_timeout, quarnClient::ioTimeout);
    EXPECT_EQ(client.proxy()->send_timeout, quarnClient::ioTimeout);
    EXPECT_EQ(client.proxy()->transfer_timeout, quarnClient::transferTimeout);
    EXPECT_EQ(client.proxy()->recv_maxlength, quarnClient::maxMessage);
  }
  // Set after the loop, because connect() would put the default back. A positive value counts in
  // seconds, so the call below ends after about one second of silence.
  client.proxy()->recv_timeout = 1;
  quarnClient::NameList names;
  EXPECT_NE(client.getModuleList(names), 0);
  EXPECT_TRUE(names.empty());
}

// A peer that drops the connection while a large request is still being
// written: the write fails, and must not raise SIGPIPE.
TEST(SlammingServer, LargeRequestFailsWithoutASignal) {
  RawServer server([] { return std::string(); }, RawServer::slam);
  quarnClient client(server.url().c_str());
  // 32 MB is far more than the socket buffers hold, so the client is still writing when the peer
  // closes. The request never went out whole, hence -1 and not 0. A SIGPIPE would end the test
  // program, so reaching the check is itself part of the result.
  EXPECT_EQ(client.setMaxEvents(std::string(32u << 20, 'r'), 1), -1);
}

// ---- hostile replies ------------------------------------------------------------------

// Replies with ids and references, none of which the interface uses, and
// one that inflates beyond the bound: every
// operation of the client and the proxy fails cleanly (a command reads 0,
// no complete reply, with a cause; the others an error code), the caller's
// data untouched.
struct HostileCase {
  const char* what;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  std::string (*body)();
};

// A reply whose every response part carries the given attributes and
// content, each part given twice; it breaks off before the envelope ends, so
// no operation finds a complete reply, but every id in it has been read.
std::string everyPart(const std::string& attrs, const std::string& content) {
  // The response parts of all operations, commands as well as lists, status, update and parameter.
  // An operation that was left out would find nothing of its own and would no longer have its ids
  // read.
  const char* const parts[] = {"GetReadyResponse",
                               "PauseResponse",
                               "ContinueResponse",
                               "ResetResponse",
                               "StartRunManagerResponse",
                               "StopRunManagerResponse",
                               "resetMonitorDataResponse",
                               "setMaxEventsResponse",
                               "stopServerResponse",
                               "activateRMResponse",
                               "setParameterResponse",
                               "getMonitorDataResponse",
                               "idlist",
                               "status",
                               "update",
                               "param"};
  std::string body;
  // The second pass repeats each part, so an id is met again after it has already been registered
  // for an earlier element, of the same or another type.
  for (int twice = 0; twice < 2; ++twice)
    for (const char* p : parts) body += std::string("<") + p + " " + attrs + ">" + content + "</" + p + ">";
  return http(std::string("<SOAP-ENV:Envelope ") + soap11 +
              " xmlns:ns1=\"http://localhost/quarn/\"><SOAP-ENV:Body><ns1:r>" + body);
}

const HostileCase hostileCases[] = {
    // The smallest form: one value with an id and content that is no number.
    {"id on a value that does not parse",
     [] { return http("<Envelope><Body><r><StartRunManagerResponse id=\"a\">x</StartRunManagerResponse>"); }},
    {"the same id on every part",
     [] { return everyPart("id=\"d\"", "x<item id=\"d\">x</item><states><item id=\"d\">x</item></states>"); }},
    {"references to ids",
     [] { return everyPart("id=\"d\" href=\"#d\"", "<item href=\"#e\"/><item id=\"e\">x</item>"); }},
    // The runtime inflates compressed replies: 32 kB that would inflate to
    // 32 MB, beyond the reply bound.
    {"a compressed reply beyond the bound",
     [] {
       // Both strings are static, so the 32 MB text is built and compressed once, although the
       // test makes 19 requests against this case.
       static const std::string text = std::string("<SOAP-ENV:Envelope ") + soap11 +
                                       " xmlns:ns1=\"http://localhost/quarn/\"><SOAP-ENV:Body><ns1:r><daqid>" +
                                       std::string(32 << 20, 'x') + "</daqid>";
       static const std::string body = gzipped(text);
       return std::string(
                  "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Encoding: gzip\r\n"
                  "Content-Length: ") +
              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
     }},
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.what; }

class HostileReplies : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileReplies, EveryOperationFailsCleanly) {
  RawServer server(GetParam().body);
  RecordingClient client(server.url().c_str());
  for (const CommandCase& c : commandCases) {
    SCOPED_TRACE(c.op);
    // The request is delivered each time and the reply is what fails, so the commands give 0 here
    // and not -1.
    EXPECT_EQ(c.call(client), 0);
    EXPECT_NE(client.last_error(), "");
  }

  const std::function<int(quarnClient&, quarnClient::NameList&)> lists[] = {
      [](quarnClient& c, quarnClient::NameList& l) { return c.getModuleList(l); },
      [](quarnClient& c, quarnClient::NameList& l) { return c.getRunManagerList(l); },
      [](quarnClient& c, quarnClient::NameList& l) { return c.getRunManagerModules("rm", l); },
      [](quarnClient& c, quarnClient::NameList& l) { return c.getParametersList("rm", l); },
  };
  for (const auto& list : lists) {
    quarnClient::NameList names{"kept"};
    EXPECT_NE(list(client, names), SOAP_OK);
    EXPECT_EQ(names, quarnClient::NameList{"kept"});
  }

  RunState status;
  status.set_name("before");
  EXPECT_NE(client.getStatus("rm", status), 0);
  EXPECT_EQ(status.get_name(), "before");
  EXPECT_EQ(status.n_trigger(), 0u);

  EXPECT_NE(client.getMonitorData("rm"), 0);
  EXPECT_EQ(client.received, "");

  quarnClient::ParameterList pars;
  quarnClient::StateList states;
  EXPECT_NE(client.sendUpdate(pars, states), SOAP_OK);
  EXPECT_TRUE(pars.empty() && states.empty());

  // The operations only the proxy offers, in the modes of the wire.
  quarnSOAPProxy proxy(server.url().c_str(), quarnWireMode);
  int result = -1;
  EXPECT_NE(proxy.activateRunManager("rm", result), SOAP_OK);
  ns1__Parameter par;
  EXPECT_NE(proxy.setParameter(&par, result), SOAP_OK);
  ns1__ParameterID id;
  ns1__getParameterResponse reply;
  EXPECT_NE(proxy.getParameter(&id, reply), SOAP_OK);
}

INSTANTIATE_TEST_SUITE_P(Server, HostileReplies, ::testing::ValuesIn(hostileCases),
                         quarn_test::caseName<::testing::TestParamInfo<HostileCase>>);

// ---- the credential and the words of a failure ----------------------------------------

// The credential goes with every request: the client's own calls and those
// made directly through its proxy, in any order, each on a new connection or
// all on one kept open, and again after connect.
TEST(Credential, GoesWithEveryCallOnNewAndKeptConnections) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept connection" : "a connection per call");
    // New for each round, so the credentials counted at the end belong to one way of connecting.
    // It is declared before the runner because the service keeps a reference to it.
    Script script;
    ScriptedService* service = new ScriptedService(script);
    // A connection stays open only if both sides agree, so the mode is set on the service, before
    // the runner gets it, and on the client's proxy further down.
    if (keep) soap_set_mode(service, SOAP_IO_KEEPALIVE);
    quarn_test::SkeletonRunner runner(service);
    TunedClient client(runner.url().c_str());
    client.set_credentials("op", "pw");
    if (keep) soap_set_mode(client.proxy(), SOAP_IO_KEEPALIVE);
    quarnClient::NameList names;
    RunState status;
    int code = 0;
    EXPECT_EQ(client.getModuleList(names), 0);
    EXPECT_EQ(client.note_call(client.proxy()->activateRunManager("rm1", code)), 0);
    // Calls made directly through the proxy leave their data in its context, and this releases it.
    // The calls after it check that neither the credential nor a kept connection depends on that
    // data.
    client.proxy()->destroy();
    EXPECT_EQ(client.GetReady("rm1"), 0);
    EXPECT_EQ(client.getStatus("rm1", status), 0);
    ns1__getParameterResponse par;
    // note_call() takes the proxy's return code and passes the result on. The null argument is
    // fine here, as the scripted service does not look at it.
    EXPECT_EQ(client.note_call(client.proxy()->getParameter(nullptr, par)), 0);
    EXPECT_EQ(client.note_call(client.proxy()->setParameter(nullptr, code)), 0);
    client.proxy()->destroy();
    EXPECT_EQ(client.StopRunManager("rm1"), 0);
    if (keep) {
      EXPECT_TRUE(client.proxy()->keep_alive) << "the connection was not kept";
    }
    client.connect(runner.url().c_str());
    EXPECT_EQ(client.Reset("rm1"), 0);
    std::lock_guard<std::mutex> g(script.m);
    // Eight requests are made in the round: five through the client before connect(), if
    // getModuleList, GetReady, getStatus and StopRunManager are joined by Reset after it, and
    // three through the proxy. An exact comparison also catches a request that was repeated or
    // that came without its credential.
    EXPECT_EQ(script.credentials, std::vector<std::string>(8, "op:pw"));
  }
}

// A port nothing listens on.
std::string closed_port() {
  // Binding to port 0 makes the system choose a free port, whose number is read back before the
  // socket is closed. Since listen() was never called, a connection to it is refused.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Wraps the parts in a complete, well-formed reply, so a failure can come from the parts alone.
std::string reply(const std::string& parts) {
  return http(std::string("<SOAP-ENV:Envelope ") + soap11 +
              " xmlns:ns1=\"http://localhost/quarn/\"><SOAP-ENV:Body><ns1:r>" + parts +
              "</ns1:r></SOAP-ENV:Body></SOAP-ENV:Envelope>");
}

// last_error() says what happened; a service that turns the connection away
// is told from one that is not there.
TEST(FailureWords, SayWhatHappened) {
  const struct {
    const char* what;
    std::function<std::string()> reply;
    RawServer::Mode mode;
    // Only the beginning is compared, so the message may go on with details.
    const char* says;  // the start of last_error()
  } cases[] = {
      {"HTTP 503",
       [] {
         // Written out in full because http() always announces an XML body, and this answer has
         // none.
         return std::string(
             "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\n"
             "Connection: close\r\n\r\n");
       },
       RawServer::answer, "the program turned the connection away (too many connections)"},
      {"closed at once", [] { return std::string(); }, RawServer::slam,
       "the program turned the connection away (too many connections)"},
      {"closed after part of the reply", [] { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n<"); },
       RawServer::answer, "the connection broke off in the middle of the reply"},
      {"a code of the wrong type",
       [] { return reply("<StartRunManagerResponse xsi:type=\"xsd:string\">5</StartRunManagerResponse>"); },
       RawServer::answer, "type mismatch in the reply"},
      {"not XML", [] { return http("this is { not xml ]"); }, RawServer::answer, "the reply is not a SOAP envelope"},
      {"HTTP 404", [] { return http("", "404 Not Found"); }, RawServer::answer, "the program answered HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives for one round: its destructor stops the thread before the next case opens a port of
    // its own.
    RawServer server(c.reply, c.mode);
    quarnClient client(server.url().c_str());
    EXPECT_EQ(client.StartRunManager("rm"), 0);
    // Searching backwards from position 0 can match at the very start and nowhere else, so this
    // tests for a prefix.
    EXPECT_EQ(client.last_error().rfind(c.says, 0), 0u) << client.last_error();
    std::cerr << "WORDS " << client.last_error() << "\n";
    // gSOAP reports a lost connection with the code -1, which would tell a user nothing; the
    // message must put it into words.
    EXPECT_EQ(client.last_error().find("error -1"), std::string::npos) << client.last_error();
  }
  // The address is a temporary string that ends with this line, so the client has to keep its own
  // copy for the call below.
  quarnClient nobody(closed_port().c_str());
  quarnClient::NameList names;
  EXPECT_NE(nobody.getModuleList(names), 0);
  EXPECT_EQ(nobody.last_error().rfind("connection refused", 0), 0u) << nobody.last_error();
}

}  // namespace
