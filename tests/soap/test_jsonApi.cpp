// The service's JSON API over real loopback HTTP: objects, run control,
// typed parameters, the history and log rings, the run catalogue's
// endpoints with records held in memory, and the checks every change
// passes (credentials, origin, content type, body).
#include <quarn/RunRecords.h>
#include <quarn/logger.h>
#include <quarn/soap/quarnClient.h>
#include <quarn/soap/quarnService.h>

#include "FakeRunRecords.h"
#include "LoopbackHttp.h"
#include "TestSupport.h"
#include "history.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using nlohmann::json;
using Quarn::DAQid;
using Quarn::Par;
using Quarn::RunState;
using quarn_test::mgr;

namespace {

// Drives a real quarnService over loopback sockets and checks its answers against the objects in
// the same process. Requests are written out by hand by call(), which adds Basic credentials in
// base64 and turns the reply into a status, a header block and parsed JSON. The ApiTest fixture
// creates a run manager with one module and a second module left alone, but does not start the
// service: limits, users and a run catalogue are set first, then start() is called. The history
// rings are also tested directly, without a service.
std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    // Old bits may run off the top of acc; at most 12 are pending at once, and the mask by 63
    // ignores the rest.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) out += t[(acc >> (bits -= 6)) & 63];
  }
  // Left-over bits are moved to the top of a last six-bit group and the text is padded to a
  // multiple of four. For "w" (119) the loop gives 119 >> 2 = 29, 'd', and the remaining two bits
  // give 48, 'w', so the result is "dw==".
  if (bits) out += t[(acc << (6 - bits)) & 63];
  while (out.size() % 4) out += '=';
  return out;
}

// One reply taken apart. body stays null when the reply had none, and error() gives an empty
// string unless the body is an object with an "error" member, so it can be called on any answer.
struct Answer {
  int status = 0;
  std::string head;
  json body;
  std::string error() const {
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : "";
  }
};

// One request; a change carries the JSON content type unless headers say
// otherwise.
Answer call(int port, const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& credential = "", const std::string& headers = "Content-Type: application/json\r\n") {
  // Content-Length is sent even for an empty body, and Connection: close asks for one request per
  // connection.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // A GET goes out without these headers, which lets the tests show that reads need no content
  // type.
  if (method != "GET") req += headers;
  // An empty credential means no Authorization header at all, not an empty user.
  if (!credential.empty()) req += "Authorization: Basic " + base64(credential) + "\r\n";
  quarn_test::Reply r = quarn_test::http_exchange(port, req + "\r\n" + body);
  Answer a;
  a.status = r.status;
  a.head = r.head;
  // Parsing does not throw: malformed JSON gives a discarded value, which is no object, so the
  // following checks fail in the test instead of ending it with an exception.
  if (!r.body.empty()) a.body = json::parse(r.body, nullptr, false);
  return a;
}

Answer get(int port, const std::string& path, const std::string& credential = "") {
  return call(port, "GET", path, "", credential);
}

// A run manager that notes the cause its stop was given.
class CauseSeen : public quarn_test::Counting {
 public:
  using Counting::Counting;
  // The cause is read while the stop is being carried out, before the counting base class handles
  // it, and kept for the test to look at after the request has returned.
  void Stop() override {
    reason = Quarn::StopCause::reason();
    user = Quarn::StopCause::user();
    Counting::Stop();
  }
  Quarn::EndReason reason = Quarn::EndReason::none;
  std::string user;
};

// A module with one parameter for each kind the typed changes tell apart: whole numbers, a
// floating one, a truth value, a character, a string and a vector. It also has monitor data, which
// the lone module lacks.
class Pipe : public quarn_test::WithMonitorData<quarn_test::RecordingModule> {
 public:
  explicit Pipe(const DAQid& id) : WithMonitorData(id) {
    add_par("record_bytes", new Par<int>(64));
    add_par("weights", new Par<std::vector<double>>({1.5, 2.5}));
    add_par("label", new Par<std::string>("x"));
    add_par("gain", new Par<float>(1));
    add_par("on", new Par<bool>(false));
    add_par("port", new Par<unsigned short>(80));
    add_par("tag", new Par<char>('a'));
  }
  // Takes itself off the global manager, so the next test can create another "pipe".
  ~Pipe() override { mgr().deleteModule(this); }
};

// SetUp leaves the service stopped on purpose, since each test configures it first and then calls
// start(). The objects are held by plain pointers and deleted in TearDown.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rm = new CauseSeen(DAQid("daq"));
    pipe = new Pipe(DAQid("pipe"));
    loose = new quarn_test::NullModule(DAQid("lone module"));
    // Only pipe is attached; the other module has to turn up under "unattached".
    rm->addModule(pipe);
  }
  void start() { ASSERT_TRUE(service.start()) << service.last_error(); }
  void TearDown() override {
    // The service goes first, so that no request can reach the objects deleted below, and a run
    // still going is stopped while its run manager exists.
    service.stop();
    if (mgr().isRunning()) mgr().StopRun();
    delete rm;
    delete pipe;
    delete loose;
  }
  int port() const { return service.port(); }
  // Asks the run manager directly, so that a status claimed in an answer can be checked against
  // the real one.
  std::string status() const { return RunState::status_str(rm->get_status().get_status()); }

  quarnService service;
  CauseSeen* rm = nullptr;
  Pipe* pipe = nullptr;
  quarn_test::NullModule* loose = nullptr;
};

// Gives a JSON null when the name is absent, so the comparison at the caller fails with a readable
// message rather than an exception.
json param(const json& obj, const std::string& name) {
  for (const json& p : obj.at("parameters"))
    if (p.at("name") == name) return p;
  return nullptr;
}

TEST_F(ApiTest, ObjectsWithModulesParametersAndCommands) {
  start();
  Answer a = get(port(), "/api/objects");
  ASSERT_EQ(a.status, 200) << a.head;
  EXPECT_NE(a.head.find("application/json"), std::string::npos);
  // With neither an observer nor an operator set, the caller's role is "open".
  EXPECT_EQ(a.body["role"], "open");
  EXPECT_TRUE(a.body["run"].is_null());
  EXPECT_EQ(a.body["address"], "127.0.0.1:" + std::to_string(port()));
  EXPECT_FALSE(a.body["program"].get<std::string>().empty());
  ASSERT_EQ(a.body["runManagers"].size(), 1u);
  const json& d = a.body["runManagers"][0];
  EXPECT_EQ(d["id"], "daq");
  EXPECT_EQ(d["kind"], "run_manager");
  EXPECT_EQ(d["run"], 0);
  // The commands are those allowed in the present state; they change as the run control test moves
  // through the states.
  EXPECT_EQ(d["commands"], json({"getready", "start", "reset"}));
  ASSERT_EQ(d["modules"].size(), 1u);
  const json& p = d["modules"][0];
  EXPECT_EQ(p["id"], "pipe");
  // Comparing the whole object also catches a member too many, not just a wrong value.
  EXPECT_EQ(param(p, "record_bytes"), json({{"name", "record_bytes"}, {"type", "int"}, {"value", 64}}));
  EXPECT_EQ(param(p, "weights")["type"], "vector<double>");
  EXPECT_EQ(param(p, "weights")["value"], json({1.5, 2.5}));
  EXPECT_EQ(param(p, "port")["type"], "ushort");
  EXPECT_EQ(param(p, "tag"), json({{"name", "tag"}, {"type", "char"}, {"value", "a"}}));
  EXPECT_EQ(param(p, "label")["type"], "string");
  ASSERT_EQ(a.body["unattached"].size(), 1u);
  EXPECT_EQ(a.body["unattached"][0]["id"], "lone module");

  // One object, its identifier percent-encoded; an unknown one.
  EXPECT_EQ(get(port(), "/api/objects/lone%20module").body["kind"], "module");
  EXPECT_EQ(get(port(), "/api/objects/daq").body["modules"][0]["id"], "pipe");
  Answer none = get(port(), "/api/objects/nobody");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.error(), "no module or run manager \"nobody\"");

  // The monitor's bytes as text, and its reset.
  Answer m = get(port(), "/api/objects/pipe/monitor");
  ASSERT_EQ(m.status, 200);
  // The length is given because the text holds a zero byte after "mon"; without it the string
  // would end after three characters instead of nine.
  EXPECT_EQ(m.body["text"], std::string("mon\0data1", 9));
  EXPECT_EQ(m.body["bytes"], 9);
  // The reset answers with the monitor's text as well.
  EXPECT_EQ(call(port(), "POST", "/api/objects/pipe/resetmonitor").body["text"], std::string("mon\0data1", 9));
  EXPECT_EQ(get(port(), "/api/objects/lone%20module/monitor").status, 404);
}

TEST_F(ApiTest, RunControlAndItsRefusals) {
  start();
  // Each call goes to the one run manager "daq"; what is the command at the end of the path.
  auto post = [&](const std::string& what, const std::string& body = "") {
    return call(port(), "POST", "/api/objects/daq/" + what, body);
  };
  Answer a = post("getready");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["status"], "Ready");
  a = post("start");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(status(), "Running");
  EXPECT_EQ(a.body["commands"], json({"stop", "pause"}));
  a = post("start");
  EXPECT_EQ(a.status, 409);
  // A command that does not fit the state is refused with 409, and the message names the state
  // that stood in the way.
  EXPECT_EQ(a.error(), "cannot start \"daq\": it is Running");
  EXPECT_EQ(post("continue").status, 409);
  EXPECT_EQ(post("pause").body["commands"], json({"stop", "continue"}));
  EXPECT_EQ(status(), "Paused");
  EXPECT_EQ(post("continue").status, 200);
  a = post("stop");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(status(), "Ready");
  // The stop names its operator: no credential here, so nobody.
  EXPECT_EQ(rm->reason, Quarn::EndReason::operator_);
  // The run has already ended, so a second stop is a conflict and not a silent success.
  EXPECT_EQ(post("stop").status, 409);
  EXPECT_EQ(post("reset").body["status"], "NotReady");

  // Maximum events: a count, refused when negative or not whole.
  struct Case {
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {R"({"value": 1000})", 200, ""},
      {R"({"value": 0})", 200, ""},
      {R"({"value": -1})", 400, "bad input: the number of events -1 is negative"},
      {R"({"value": 2.5})", 400, "bad input: the body must be {\"value\": N} with N a whole number of events"},
      {R"({"value": "7"})", 400, "bad input: the body must be {\"value\": N} with N a whole number of events"},
      {R"({"value": 99999999999})", 400, "bad input: the number of events 99999999999 is too large"},
  };
  // The rows run in order against the same run manager. The second sets 0 after the 1000 of the
  // first, and all the later rows are refused.
  for (const Case& c : cases) {
    a = post("maxevents", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.error(), c.error) << c.body;
  }
  // Still the 0 of the second row, so none of the refused values got through.
  EXPECT_EQ(rm->get_max_events(), 0u);
  EXPECT_EQ(post("maxevents", R"({"value": 7})").body["maxEvents"], 7);

  // A module is no run manager; a path or method the API does not have.
  a = call(port(), "POST", "/api/objects/pipe/start");
  // The object exists but is of the wrong kind; that is a 404 like an unknown name, told apart by
  // the message.
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.error(), "\"pipe\" is not a run manager");
  EXPECT_EQ(call(port(), "POST", "/api/objects/nobody/start").error(), "no run manager \"nobody\"");
  EXPECT_EQ(call(port(), "POST", "/api/objects/daq/explode").status, 404);
  EXPECT_EQ(get(port(), "/api/nothing").status, 404);
  a = get(port(), "/api/objects/daq/start");
  EXPECT_EQ(a.status, 405);
  // A known path with the wrong method gives 405 and lists the methods that would do, unlike the
  // unknown paths above, which give 404.
  EXPECT_NE(a.head.find("Allow: POST"), std::string::npos) << a.head;
  a = call(port(), "DELETE", "/api/objects");
  EXPECT_EQ(a.status, 405);
  EXPECT_NE(a.head.find("Allow: GET, HEAD"), std::string::npos) << a.head;
}

TEST_F(ApiTest, TypedParameterChanges) {
  start();
  struct Case {
    const char* name;
    const char* body;
    int status;
    // Refused rows carry null here, which the loop does not look at.
    json after;         // the value afterwards when accepted
    const char* error;  // a part of the refusal
  } cases[] = {
      {"record_bytes", R"({"value": 128})", 200, 128, ""},
      {"record_bytes", R"({"value": 2.5})", 400, nullptr, "2.5 is not a whole number"},
      {"record_bytes", R"({"value": 3.0})", 200, 3, ""},
      {"record_bytes", R"({"value": 3000000000})", 400, nullptr, "3000000000 is out of its range"},
      {"record_bytes", R"({"value": "12"})", 400, nullptr, "not a number"},
      {"record_bytes", R"({"value": [1, 2]})", 400, nullptr, "takes one int, not 2 values"},
      {"port", R"({"value": -1})", 400, nullptr, "-1 is out of its range"},
      {"port", R"({"value": 65535})", 200, 65535, ""},
      {"on", R"({"value": true})", 200, true, ""},
      {"on", R"({"value": 2})", 400, nullptr, "2 is not a truth value"},
      {"gain", R"({"value": 0.1})", 200, static_cast<double>(0.1f), ""},
      {"gain", R"({"value": 1e300})", 400, nullptr, "is not held exactly"},
      {"weights", R"({"value": [3, 4.25]})", 200, json({3.0, 4.25}), ""},
      {"weights", R"({"value": [3]})", 400, nullptr, "takes 2 double values, not 1"},
      {"weights", R"({"value": [3, "x"]})", 400, nullptr, "value 2: the value sent is not a number"},
      {"label", R"({"value": "new label"})", 200, "new label", ""},
      {"label", R"({"value": 5})", 400, nullptr, "takes a string"},
      {"tag", R"({"value": "z"})", 200, "z", ""},
      {"tag", R"({"value": "zz"})", 400, nullptr, "takes one character"},
      {"record_bytes", R"({"wrong": 1})", 400, nullptr, "the body must be {\"value\": V}"},
      {"nothing", R"({"value": 1})", 404, nullptr, "\"pipe\" has no parameter \"nothing\""},
  };
  // The rows share one module and are not undone, so their order matters: record_bytes goes to
  // 128, then to 3, and stays there through the refusals that follow. The value 3.0 is taken for
  // an int because it is whole, 2.5 is not.
  for (const Case& c : cases) {
    Answer a = call(port(), "PUT", std::string("/api/objects/pipe/parameters/") + c.name, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << " " << c.body << " " << a.body;
    if (c.status == 200) {
      // The gain row expects the double nearest to what a float can hold of 0.1, not 0.1 itself,
      // since the parameter is stored as a float.
      EXPECT_EQ(a.body["value"], c.after) << c.name << " " << c.body;
      // A second request reads the value back, so an answer that merely repeated the input would
      // not pass.
      EXPECT_EQ(param(get(port(), "/api/objects/pipe").body, c.name)["value"], c.after) << c.name;
    } else {
      EXPECT_NE(a.error().find(c.error), std::string::npos) << c.name << " " << c.body << ": " << a.error();
    }
  }
  // The typed parameter itself, not its JSON form: 3 from the last accepted row.
  EXPECT_EQ(dynamic_cast<Par<int>*>(pipe->get_par("record_bytes"))->get_value(), 3);
  // Not while the object is in a run.
  pipe->get_status().set_status(RunState::Running);
  // The status was set by hand, without a run, which shows that the check looks at the module's
  // own status.
  Answer a = call(port(), "PUT", "/api/objects/pipe/parameters/record_bytes", R"({"value": 9})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.error(), "cannot change \"record_bytes\" while \"pipe\" is Running");
}

TEST_F(ApiTest, EveryChangeIsChecked) {
  service.set_limits([] {
    quarnService::Limits l;
    // Small enough that the 5000-character body in the table goes over it while the other bodies
    // stay well below.
    l.maxRequest = 4096;
    return l;
  }());
  start();
  // The port is known only once the service has started, so this cannot be built earlier.
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port()) + "\r\n";
  const std::string json_type = "Content-Type: application/json\r\n";
  struct Case {
    const char* what;
    std::string headers, body;
    int status;
    const char* error;  // a part of it
  } cases[] = {
      {"no content type", "", "", 415, "Content-Type: application/json"},
      {"another content type", "Content-Type: text/plain\r\n", "", 415, "Content-Type"},
      {"json with a charset", "Content-Type: application/json; charset=utf-8\r\n", "", 200, ""},
      {"the program's own origin", json_type + own, "", 200, ""},
      {"its origin with the default port", json_type + "Origin: http://localhost\r\n", "", 403, "localhost"},
      {"another origin", json_type + "Origin: http://evil.example\r\n", "", 403, "evil.example"},
      {"an opaque origin", json_type + "Origin: null\r\n", "", 403, "null"},
      {"malformed JSON", json_type, "{\"value\": ", 400, "malformed JSON"},
      {"JSON nested too deep", json_type, std::string(200, '[') + std::string(200, ']'), 400, "deeper than 64"},
      {"a body beyond the bound", json_type, "{\"x\": \"" + std::string(5000, 'x') + "\"}", 413, "too large"},
  };
  // Each row posts the same getready, so the accepted ones repeat it on a run manager that is
  // already Ready, and it has to succeed there too.
  for (const Case& c : cases) {
    Answer a = call(port(), "POST", "/api/objects/daq/getready", c.body, "", c.headers);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.head;
    // Rows that succeed have an empty text here, and an empty string is found in any error text;
    // for them the status is the real check.
    EXPECT_NE(a.error().find(c.error), std::string::npos) << c.what << ": " << a.error();
  }
  // A read needs none of it.
  EXPECT_EQ(get(port(), "/api/objects").status, 200);
}

TEST_F(ApiTest, CredentialsAndRoles) {
  // The users are set before the start. From then on even reads need a credential, as the first
  // row shows.
  service.set_observer("watch", "w");
  service.set_operator("shift", "s");
  start();
  struct Case {
    const char* credential;
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"", "GET", "/api/objects", 401},
      {"shift:wrong", "GET", "/api/objects", 401},
      {"watch:w", "GET", "/api/objects", 200},
      {"watch:w", "POST", "/api/objects/daq/getready", 403},
      {"watch:w", "PUT", "/api/objects/pipe/parameters/record_bytes", 403},
      {"", "POST", "/api/objects/daq/getready", 401},
      {"shift:s", "POST", "/api/objects/daq/getready", 200},
      {"shift:s", "GET", "/api/log", 200},
  };
  for (const Case& c : cases) {
    // The PUT row sends a well-formed change, so its 403 can only come from the observer's role
    // and not from the body.
    Answer a = call(port(), c.method, c.path, c.method == std::string("PUT") ? "{\"value\": 1}" : "", c.credential);
    EXPECT_EQ(a.status, c.status) << c.credential << " " << c.method << " " << c.path;
    // A missing or wrong credential is 401 and must carry the challenge; a valid observer trying a
    // change is known but not allowed, which is 403.
    if (a.status == 401) {
      EXPECT_NE(a.head.find("WWW-Authenticate: Basic realm=\"quarn\""), std::string::npos);
    }
    if (a.status >= 400) {
      EXPECT_FALSE(a.error().empty()) << a.head;
    }
  }
  EXPECT_EQ(get(port(), "/api/objects", "watch:w").body["role"], "observer");
  EXPECT_EQ(get(port(), "/api/objects", "shift:s").body["role"], "operator");

  // The operator's stop, through the API and through SOAP, names its user.
  ASSERT_EQ(call(port(), "POST", "/api/objects/daq/start", "", "shift:s").status, 200);
  ASSERT_EQ(call(port(), "POST", "/api/objects/daq/stop", "", "shift:s").status, 200);
  EXPECT_EQ(rm->reason, Quarn::EndReason::operator_);
  EXPECT_EQ(rm->user, "shift");
  // Emptied so that the check after the SOAP stop cannot pass on the name left by the stop through
  // the API.
  rm->user.clear();
  quarnClient client;
  // SOAP calls go to the same port as the JSON API and use the same credentials.
  client.connect(("http://127.0.0.1:" + std::to_string(port())).c_str());
  client.set_credentials("shift", "s");
  ASSERT_EQ(client.StartRunManager("daq"), 1) << client.last_error();
  ASSERT_EQ(client.StopRunManager("daq"), 1) << client.last_error();
  EXPECT_EQ(rm->reason, Quarn::EndReason::operator_);
  EXPECT_EQ(rm->user, "shift");
}

TEST_F(ApiTest, RunsFromTheCatalogue) {
  start();
  // Without a catalogue.
  for (const char* path : {"/api/runs", "/runs.json", "/api/runs/1"}) {
    Answer a = get(port(), path);
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.error(), "no run catalogue is attached") << path;
  }
  // The catalogue is attached while the service is stopped. Later requests ask port() afresh, so a
  // different port after the restart does no harm.
  service.stop();
  quarn_test::FakeRunRecords records(3, "daq");
  service.set_run_records(&records);
  start();
  // Matches the run manager's own number to the open run of the catalogue, so that both sources
  // name run 3.
  rm->set_run_number(3);

  for (const char* path : {"/api/runs?last=2", "/runs.json?last=2"}) {
    Answer a = get(port(), path);
    ASSERT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.body["experiment"], "exp");
    // The newest two of three: run 3, still open and so with null for its end, then run 2, an even
    // run that ended at maximum events.
    ASSERT_EQ(a.body["runs"].size(), 2u);
    EXPECT_EQ(a.body["runs"][0]["run"], 3);
    EXPECT_TRUE(a.body["runs"][0]["endedAt"].is_null());
    EXPECT_TRUE(a.body["runs"][0]["endReason"].is_null());
    EXPECT_EQ(a.body["runs"][1]["endReason"], "max-events");
    // The list leaves parameters out altogether; the request for a single run supplies them.
    EXPECT_FALSE(a.body["runs"][0].contains("parameters"));
  }
  EXPECT_EQ(get(port(), "/api/runs").body["runs"].size(), 3u);
  // Zero is refused here although the catalogue's own read takes it as no limit; leaving last out
  // is the way to ask without a number.
  for (const char* query : {"last=0", "last=x", "last=10001"})
    EXPECT_EQ(get(port(), std::string("/api/runs?") + query).status, 400);

  for (const char* path : {"/api/runs/1", "/runs/1.json"}) {
    Answer a = get(port(), path);
    ASSERT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.body["endReason"], "operator");
    EXPECT_EQ(a.body["endUser"], "shift");
    // The catalogue keeps values as text, and the API turns them back into JSON by their type:
    // "[1.5,2]" becomes an array.
    EXPECT_EQ(a.body["parameters"][1],
              json({{"object", "pipe"}, {"name", "gains"}, {"type", "vector<double>"}, {"value", {1.5, 2}}}));
    EXPECT_EQ(a.body["parameters"][2]["value"], "12");  // a string stays one
    EXPECT_EQ(a.body["files"][0], json({{"name", "run1.dat"}, {"bytes", 6400}, {"events", 100}, {"cut", false}}));
  }
  Answer a = get(port(), "/api/runs/99");
  EXPECT_EQ(a.status, 404);
  // The wording is the catalogue's own error, passed on unchanged.
  EXPECT_EQ(a.error(), "no run 99 in experiment exp");

  // Comments: to the current run when none is named, or to the one named.
  a = call(port(), "POST", "/api/runs/comments", R"({"text": "beam off"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["run"], 3);
  EXPECT_EQ(a.body["text"], "beam off");
  EXPECT_EQ(a.body["at"], "2027-01-04T12:00:00.000000Z");
  EXPECT_EQ(call(port(), "POST", "/runs/comments", R"({"text": "late note", "run": 1})").body["run"], 1);
  EXPECT_EQ(get(port(), "/api/runs/1").body["comments"][0]["text"], "late note");
  EXPECT_EQ(call(port(), "POST", "/api/runs/comments", R"({"text": "x", "run": 42})").status, 404);
  // An empty text, a text of the wrong type, no text and a negative run are bad requests, in
  // contrast to the 404 for a well-formed comment on run 42.
  for (const char* body : {R"({"text": ""})", R"({"text": 5})", R"({"run": 1})", R"({"text": "x", "run": -1})"})
    EXPECT_EQ(call(port(), "POST", "/api/runs/comments", body).status, 400) << body;

  // The objects, the status page's JSON and the metrics name the run.
  Answer o = get(port(), "/api/objects");
  // The start time comes from the catalogue, where run 3 began at 11:03.
  EXPECT_EQ(o.body["run"], json({{"number", 3}, {"startedAt", "2027-01-04T11:03:00.000000Z"}}));
  EXPECT_EQ(o.body["runManagers"][0]["run"], 3);
  EXPECT_EQ(o.body["runManagers"][0]["startedAt"], "2027-01-04T11:03:00.000000Z");
  json st = json::parse(quarn_test::get(port(), "/status.json").body);
  EXPECT_EQ(st["runManagers"][0]["run"], 3);
  EXPECT_EQ(st["runManagers"][0]["startedAt"], "2027-01-04T11:03:00.000000Z");
  EXPECT_NE(quarn_test::get(port(), "/metrics").body.find("quarn_run_number{id=\"daq\",kind=\"run_manager\"} 3\n"),
            std::string::npos);
}

TEST_F(ApiTest, LogKeepsTheLastLinesNewestFirst) {
  start();
  // 520 lines, then two and one more, make 523, so the oldest 23 have to drop out of a log of 500.
  // Odd numbers are warnings, even ones infos, which lets the checks below tie a level to its
  // line.
  for (int i = 0; i < 520; ++i) {
    Quarn::ostream os;
    os << Quarn::loglevel(i % 2 ? Quarn::Log::warning : Quarn::Log::info) << "api line " << i << std::endl;
  }
  {
    Quarn::ostream os;
    // One message with a line break becomes two entries of the same level, the second half being
    // the newer.
    os << Quarn::loglevel(Quarn::Log::error) << "first of two\nsecond of two" << std::endl;
  }
  {
    Quarn::ostream os;
    os << Quarn::loglevel(Quarn::Log::error) << std::string(5000, 'y') << std::endl;
  }
  Answer a = get(port(), "/api/log");
  ASSERT_EQ(a.status, 200);
  const json& lines = a.body["lines"];
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines[0]["level"], "error");
  // The 5000-character line is cut, not dropped.
  EXPECT_LT(lines[0]["text"].get<std::string>().size(), 2100u);
  // The time cannot be predicted, so it is copied from the entry itself; the comparison then
  // covers the rest and rules out further members.
  EXPECT_EQ(lines[1], json({{"t", lines[1]["t"]}, {"level", "error"}, {"text", "second of two"}}));
  EXPECT_EQ(lines[2]["text"], "first of two");
  EXPECT_EQ(lines[3]["text"], "api line 519");
  EXPECT_EQ(lines[3]["level"], "warning");
  EXPECT_EQ(lines[4]["text"], "api line 518");
  EXPECT_EQ(lines[4]["level"], "info");
  // Going down the list, times may stay equal but not grow.
  EXPECT_GE(lines[3]["t"].get<double>(), lines[4]["t"].get<double>());
  EXPECT_EQ(get(port(), "/api/log?limit=2").body["lines"].size(), 2u);
  EXPECT_EQ(get(port(), "/api/log?limit=x").status, 400);
}

TEST(HistoryRings, BoundedWithRatesFromTheCounts) {
  quarn_api::HistoryRings h;
  typedef quarn_api::HistoryRings::Reading Reading;
  // Readings one second apart, each with 10 more events and 100 more bytes than the last. With 600
  // samples kept, the first 100 fall out, so the ring begins at 1100 and ends at 1699.
  for (int i = 0; i < 700; ++i) {
    Reading r;
    r.id = "daq";
    r.triggered = static_cast<uint32_t>(10 * i);
    r.bytes = 100.0 * i;
    r.elapsed = i;
    h.record(1000.0 + i, {r});
  }
  // A time before the first sample asks for everything kept.
  json j = h.since(-1);
  ASSERT_EQ(j["runManagers"].size(), 1u);
  const json& s = j["runManagers"][0]["samples"];
  ASSERT_EQ(s.size(), 600u);
  EXPECT_EQ(s[0]["t"], 1100.0);
  EXPECT_EQ(s[599]["t"], 1699.0);
  EXPECT_EQ(s[599]["triggered"], 6990);
  // Taken from neighbouring samples: (6990 - 6980) events over (699 - 698) seconds.
  EXPECT_DOUBLE_EQ(s[599]["rate"].get<double>(), 10.0);
  EXPECT_DOUBLE_EQ(s[599]["throughput"].get<double>(), 100.0);
  // The bound is exclusive: the samples at 1698 and 1699 are returned, the one at 1697 is not.
  EXPECT_EQ(h.since(1697.0)["runManagers"][0]["samples"].size(), 2u);

  // A new run restarts the counts: its rate is its own, not a negative one;
  // a count that wraps still gives the difference.
  struct Step {
    // The first step's elapsed time falls from 699 to 0.5, which marks a new run, so 20 events
    // over 0.5 s give 40. The last count goes from 4294967290 to 4: modulo 2^32 that is 10 events
    // in one second.
    uint32_t triggered;
    double elapsed, rate;
  } steps[] = {{20, 0.5, 40}, {4294967290u, 1.5, 4294967270.0}, {4, 2.5, 10}};
  for (const Step& st : steps) {
    Reading r;
    r.id = "daq";
    r.triggered = st.triggered;
    r.elapsed = st.elapsed;
    // One second after the newest sample, so that asking from t - 0.5 returns the new sample
    // alone.
    const double t = h.since(-1)["runManagers"][0]["samples"].back()["t"].get<double>() + 1;
    h.record(t, {r});
    EXPECT_DOUBLE_EQ(h.since(t - 0.5)["runManagers"][0]["samples"][0]["rate"].get<double>(), st.rate) << st.triggered;
  }
  // A run manager that has gone takes its ring with it.
  h.record(5000, {});
  EXPECT_TRUE(h.since(-1)["runManagers"].empty());
}

TEST_F(ApiTest, HistoryOverHttp) {
  start();
  // The service's sampler takes its first sample at the start.
  ASSERT_TRUE(quarn_test::eventually([&] {
    // Sampling runs apart from the requests, so the first answers may still be without samples;
    // the test asks again until one has arrived.
    Answer a = get(port(), "/api/history");
    return a.status == 200 && a.body["runManagers"].size() == 1 && !a.body["runManagers"][0]["samples"].empty();
  }));
  Answer a = get(port(), "/api/history");
  EXPECT_EQ(a.body["interval"], 1.0);
  EXPECT_EQ(a.body["runManagers"][0]["id"], "daq");
  // A run manager without newer samples is still listed, with an empty array, unlike one that has
  // gone.
  EXPECT_TRUE(get(port(), "/api/history?since=1e12").body["runManagers"][0]["samples"].empty());
  EXPECT_EQ(get(port(), "/api/history?since=soon").status, 400);
}

}  // namespace
