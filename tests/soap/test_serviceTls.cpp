// The remote-control service over HTTPS, with certificates the test makes
// itself with the openssl command: which clients it lets in, its
// credentials and status pages over TLS, the console with its CA option,
// the rule that keeps credentials off plain HTTP beyond loopback, and
// peers that break off a handshake. Skipped when there is no openssl.
#include <quarn/soap/quarnClient.h>
#include <quarn/soap/quarnService.h>
#include <quarn/soap/quarnWire.h>

#include "TestSupport.h"
#include "RawPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Quarn::DAQid;
using Quarn::RunState;
using quarn_test::connect_to;

namespace {

// A CA, a service certificate it signed for localhost and 127.0.0.1, one
// for localhost alone, one for another host name, and a second CA that
// signed nothing here. Made once per program in a scratch directory.
class Pki {
 public:
  static Pki& get() {
    static Pki pki;
    return pki;
  }
  bool ready() const { return _why.empty(); }
  const std::string& why() const { return _why; }
  std::string file(const char* name) const { return _dir.file(name); }

 private:
  Pki() {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
      _why = "no openssl command";
      return;
    }
    write("service.ext",
          "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    write("elsewhere.ext",
          "subjectAltName=DNS:elsewhere.example\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    write("by-name.ext", "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    for (const char* ca : {"ca", "other-ca"})
      if (!openssl(std::string("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                               "'/CN=Quarn test ") +
                   ca + "' -keyout " + q(ca, ".key") + " -out " + q(ca, ".pem")))
        return;
    int serial = 2;
    for (const char* leaf : {"service", "elsewhere", "by-name"}) {
      if (!openssl(std::string("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=Quarn ") + leaf +
                   "' -keyout " + q(leaf, ".key") + " -out " + q(leaf, ".csr")) ||
          !openssl("x509 -req -days 2 -set_serial " + std::to_string(serial++) + " -in " + q(leaf, ".csr") + " -CA " +
                   q("ca", ".pem") + " -CAkey " + q("ca", ".key") + " -extfile " + q(leaf, ".ext") + " -out " +
                   q(leaf, ".pem")))
        return;
    }
    // Certificate and key in one file, as some programs keep them.
    std::ofstream both(file("service-both.pem"));
    both << std::ifstream(file("service.pem")).rdbuf() << std::ifstream(file("service.key")).rdbuf();
  }
  std::string q(const char* name, const char* ext) const { return "'" + file((std::string(name) + ext).c_str()) + "'"; }
  void write(const char* name, const char* text) const { std::ofstream(file(name)) << text; }
  bool openssl(const std::string& args) {
    const std::string cmd = "openssl " + args + " >>'" + file("openssl.log") + "' 2>&1";
    if (std::system(cmd.c_str()) == 0) return true;
    std::ifstream log(file("openssl.log"));
    std::ostringstream text;
    text << log.rdbuf();
    _why = "openssl failed: " + cmd + "\n" + text.str();
    return false;
  }

  quarn_test::TempDir _dir;
  std::string _why;
};

#define REQUIRE_PKI()                                          \
  do {                                                         \
    if (!Pki::get().ready()) GTEST_SKIP() << Pki::get().why(); \
  } while (0)

std::string https(const std::string& host, const quarnService& s) {
  return "https://" + host + ":" + std::to_string(s.port());
}

// A service speaking HTTPS with the service certificate, with an observer
// and an operator, and a run manager to ask about.
class TlsService : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PKI();
    service.set_certificate(Pki::get().file("service.pem"), Pki::get().file("service.key"));
    service.set_observer("watch", "w-pw");
    service.set_operator("boss", "b-pw");
    ASSERT_TRUE(service.start()) << service.last_error();
  }
  // A client of the service as the operator, trusting the test's CA.
  std::unique_ptr<quarnClient> trusting(const std::string& host = "127.0.0.1") {
    std::unique_ptr<quarnClient> c(new quarnClient);
    c->set_ca_file(Pki::get().file("ca.pem"));
    c->set_credentials("boss", "b-pw");
    c->connect(https(host, service).c_str());
    return c;
  }
  quarn_test::Counting rm{DAQid("secured")};
  quarnService service;
};

// Which clients get through, and what the others are told.
TEST_F(TlsService, OnlyAClientThatTrustsItsCertificateGetsIn) {
  struct Case {
    const char* what;
    const char* scheme;  // of the URL the client uses
    const char* ca;      // file name in the scratch directory; null: none set
    bool in;
    const char* says;  // part of last_error() when refused
    bool sent;         // a refused request went out all the same
  } cases[] = {
      {"our CA", "https", "ca.pem", true, "", true},
      {"the system's store", "https", nullptr, false, "certificate", false},
      {"another CA", "https", "other-ca.pem", false, "certificate", false},
      {"a CA file that is not there", "https", "missing.pem", false, "CA file", false},
      {"plain HTTP", "http", "ca.pem", false, "", true},
  };
  for (const Case& c : cases) {
    quarnClient client;
    if (c.ca) client.set_ca_file(Pki::get().file(c.ca));
    client.set_credentials("boss", "b-pw");
    const std::string u = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(service.port());
    client.connect(u.c_str());
    RunState st;
    const int rc = client.getStatus("secured", st);
    EXPECT_EQ(rc == 0, c.in) << c.what << ": " << client.last_error();
    if (!c.in) {
      EXPECT_FALSE(client.last_error().empty()) << c.what;
      EXPECT_NE(client.last_error().find(c.says), std::string::npos) << c.what << ": " << client.last_error();
      EXPECT_EQ(client.setMaxEvents("secured", 7), c.sent ? 0 : -1) << c.what << ": " << client.last_error();
    }
  }
  EXPECT_NE(rm.get_max_events(), 7u);
  // The host name counts as much as the address.
  std::unique_ptr<quarnClient> byName = trusting("localhost");
  RunState st;
  EXPECT_EQ(byName->getStatus("secured", st), 0) << byName->last_error();
}

// The CA file can be given after the connection was made, and changed.
TEST_F(TlsService, CaFileAppliesToTheCurrentConnection) {
  quarnClient client(https("127.0.0.1", service).c_str());
  client.set_credentials("watch", "w-pw");
  RunState st;
  EXPECT_NE(client.getStatus("secured", st), 0);
  client.set_ca_file(Pki::get().file("ca.pem"));
  EXPECT_EQ(client.getStatus("secured", st), 0) << client.last_error();
  client.set_ca_file(Pki::get().file("other-ca.pem"));
  EXPECT_NE(client.getStatus("secured", st), 0);
}

// A certificate that our CA signed lets a client in only under a host
// name or address it names.
TEST(TlsHost, TheCertificateMustNameTheHostAsTheClientReachesIt) {
  REQUIRE_PKI();
  struct Case {
    const char* cert;
    const char* host;
    bool in;
  } cases[] = {
      {"elsewhere", "127.0.0.1", false},
      {"elsewhere", "localhost", false},
      {"by-name", "127.0.0.1", false},
      {"by-name", "localhost", true},
  };
  quarn_test::Counting rm(DAQid("named"));
  for (const Case& c : cases) {
    quarnService s;
    s.set_certificate(Pki::get().file((std::string(c.cert) + ".pem").c_str()),
                      Pki::get().file((std::string(c.cert) + ".key").c_str()));
    ASSERT_TRUE(s.start()) << s.last_error();
    quarnClient client;
    client.set_ca_file(Pki::get().file("ca.pem"));
    client.connect(https(c.host, s).c_str());
    RunState st;
    EXPECT_EQ(client.getStatus("named", st) == 0, c.in) << c.cert << " at " << c.host << ": " << client.last_error();
    if (!c.in) {
      EXPECT_NE(client.last_error().find("host name"), std::string::npos) << client.last_error();
    }
  }
}

TEST_F(TlsService, CredentialsOverTls) {
  struct Case {
    const char* user;
    const char* password;
    int read;      // getStatus's result
    bool command;  // setMaxEvents taken
  } cases[] = {
      {"", "", 401, false},
      {"boss", "wrong", 401, false},
      {"watch", "w-pw", 0, false},
      {"boss", "b-pw", 0, true},
  };
  for (const Case& c : cases) {
    std::unique_ptr<quarnClient> client = trusting();
    client->set_credentials(c.user, c.password);
    RunState st;
    EXPECT_EQ(client->getStatus("secured", st), c.read) << c.user << ": " << client->last_error();
    EXPECT_EQ(client->setMaxEvents("secured", 5) == 1, c.command) << c.user << ": " << client->last_error();
    if (c.read == 0 && !c.command) {
      EXPECT_NE(client->last_error().find("observer"), std::string::npos) << client->last_error();
    }
  }
  EXPECT_EQ(rm.get_max_events(), 5u);
}

// A request over TLS with the runtime's own client: status and body. A
// body is POSTed as JSON; origin, when given, goes in an Origin field.
struct Got {
  int status = 0;
  std::string body;
};
Got https_request(const std::string& url, const char* user, const char* password, const std::string* post = nullptr,
                  const std::string& origin = "") {
  Got g;
  struct soap* s = soap_new();
  soap_ssl_client_context(s, SOAP_SSL_DEFAULT, nullptr, nullptr, Pki::get().file("ca.pem").c_str(), nullptr, nullptr);
  s->userid = user;
  s->passwd = password;
  s->recv_timeout = s->send_timeout = s->connect_timeout = 20;
  const std::string extra = origin.empty() ? std::string() : "Origin: " + origin;
  if (!extra.empty()) s->http_extra_header = extra.c_str();
  int rc;
  if (post) {
    // Stored whole first, so it goes with its Content-Length.
    soap_set_omode(s, SOAP_IO_STORE);
    rc = soap_POST(s, url.c_str(), nullptr, "application/json");
    if (rc == SOAP_OK) rc = soap_send_raw(s, post->data(), post->size());
    if (rc == SOAP_OK) rc = soap_end_send(s);
  } else {
    rc = soap_GET(s, url.c_str(), nullptr);
  }
  if (rc == SOAP_OK && soap_begin_recv(s) == SOAP_OK) {
    size_t n = 0;
    const char* body = soap_http_get_body(s, &n);
    if (body) g.body.assign(body, n);
    soap_end_recv(s);
    g.status = 200;
  } else {
    g.status = s->error;
  }
  soap_closesock(s);
  soap_destroy(s);
  soap_end(s);
  soap_free(s);
  return g;
}
Got https_get(const std::string& url, const char* user, const char* password) {
  return https_request(url, user, password);
}

TEST_F(TlsService, StatusPagesOverTls) {
  const struct {
    const char* path;
    const char* holds;
  } pages[] = {
      {"/", "<html"},
      {"/status.json", "\"secured\""},
      {"/metrics", "quarn_status"},
      {"/?wsdl", "<definitions"},
  };
  for (const auto& p : pages) {
    Got g = https_get(https("127.0.0.1", service) + p.path, "watch", "w-pw");
    EXPECT_EQ(g.status, 200) << p.path;
    EXPECT_NE(g.body.find(p.holds), std::string::npos) << p.path << ": " << g.body.substr(0, 200);
  }
  EXPECT_EQ(https_get(https("127.0.0.1", service) + "/status.json", "watch", "nope").status, 401);
}

// The JSON API over TLS: objects read with either credential; a command
// only from the operator, and only from the program's own https origin.
TEST_F(TlsService, JsonApiOverTls) {
  const std::string base = https("127.0.0.1", service);
  Got objects = https_request(base + "/api/objects", "watch", "w-pw");
  EXPECT_EQ(objects.status, 200);
  EXPECT_NE(objects.body.find("\"secured\""), std::string::npos) << objects.body.substr(0, 300);
  EXPECT_NE(objects.body.find("\"observer\""), std::string::npos) << objects.body.substr(0, 300);
  EXPECT_EQ(https_request(base + "/api/objects", "watch", "nope").status, 401);

  const std::string body = "{\"value\": 11}";
  const std::string path = base + "/api/objects/secured/maxevents";
  struct Case {
    const char* what;
    const char* user;
    const char* password;
    std::string origin;
    int status;
  } cases[] = {
      {"the observer", "watch", "w-pw", "", 403},
      {"another site", "boss", "b-pw", "https://elsewhere.example", 403},
      {"its address over plain http", "boss", "b-pw", "http://127.0.0.1:" + std::to_string(service.port()), 403},
      {"no credential", "", "", "", 401},
      {"its own origin", "boss", "b-pw", base, 200},
      {"no origin (a script)", "boss", "b-pw", "", 200},
  };
  for (const Case& c : cases) {
    rm.set_max_events(3);
    Got g = https_request(path, c.user, c.password, &body, c.origin);
    EXPECT_EQ(g.status, c.status) << c.what << ": " << g.body;
    EXPECT_EQ(rm.get_max_events(), c.status == 200 ? 11u : 3u) << c.what;
  }
}

// ---- the console ----------------------------------------------------------------

#ifdef QUARNCTL_PATH
struct Console {
  int status = -1;
  std::string out, err;
};
// quarnctl with the arguments given, run through env so that the QUARN_
// variables given (and no others) reach it.
Console quarnctl(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  quarn_test::TempDir dir;
  std::vector<std::string> argv{"/usr/bin/env"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(QUARNCTL_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  Console c;
  quarn_test::ChildProcess p(argv, dir.file("out"), dir.file("err"));
  int st = 0;
  if (p.wait(st)) c.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  std::ostringstream out, err;
  out << std::ifstream(dir.file("out")).rdbuf();
  err << std::ifstream(dir.file("err")).rdbuf();
  c.out = out.str();
  c.err = err.str();
  return c;
}

TEST_F(TlsService, ConsoleTakesTheCaFromItsOptionOrTheEnvironment) {
  const std::string ca = Pki::get().file("ca.pem");
  const std::string u = https("127.0.0.1", service);
  const std::vector<std::string> who{"QUARN_USER=boss", "QUARN_PASSWORD=b-pw"};
  std::vector<std::string> withEnv = who;
  withEnv.push_back("QUARN_CACERT=" + ca);
  std::vector<std::string> otherEnv = who;
  otherEnv.push_back("QUARN_CACERT=" + Pki::get().file("other-ca.pem"));
  struct Case {
    const char* what;
    std::vector<std::string> env, args;
    int status;
    const char* out;  // part of standard output, or of standard error when it fails
  } cases[] = {
      {"--cacert", who, {"--url", u, "--cacert", ca, "status", "secured"}, 0, "secured NotDefined"},
      {"QUARN_CACERT", withEnv, {"--url", u, "list"}, 0, "runmanager secured"},
      {"--cacert over QUARN_CACERT", otherEnv, {"--url", u, "--cacert", ca, "list"}, 0, "runmanager secured"},
      {"no CA", who, {"--url", u, "list"}, 3, "--cacert"},
      {"another CA", otherEnv, {"--url", u, "list"}, 3, "certificate"},
      {"a command as the operator", withEnv, {"--url", u, "max-events", "secured", "9"}, 0, ""},
      {"a scheme it does not speak", who, {"--url", "ftp://127.0.0.1:1", "list"}, 2, "https://"},
  };
  for (const Case& c : cases) {
    Console r = quarnctl(c.env, c.args);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.out), std::string::npos) << c.what << "\n" << r.out << r.err;
  }
  EXPECT_EQ(rm.get_max_events(), 9u);
  Console help = quarnctl({}, {"--help"});
  EXPECT_NE(help.out.find("--cacert FILE"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("QUARN_CACERT"), std::string::npos) << help.out;
}
#endif

// ---- where the service may start ------------------------------------------------

TEST(TlsStart, CredentialsStayOffPlainHttpBeyondLoopback) {
  REQUIRE_PKI();
  const std::string cert = Pki::get().file("service.pem"), key = Pki::get().file("service.key");
  struct Case {
    const char* what;
    const char* host;
    bool credentials, certificate, allowPlain;
    bool starts;
    const char* says;
  } cases[] = {
      {"plain HTTP with credentials beyond loopback", "0.0.0.0", true, false, false, false, "plain HTTP"},
      {"the same, allowed by the program", "0.0.0.0", true, false, true, true, ""},
      {"HTTPS with credentials beyond loopback", "0.0.0.0", true, true, false, true, ""},
      {"plain HTTP with credentials on loopback", "127.0.0.1", true, false, false, true, ""},
      {"HTTPS without credentials beyond loopback", "0.0.0.0", false, true, false, false, "without credentials"},
  };
  for (const Case& c : cases) {
    quarnService s;
    if (c.credentials) s.set_operator("boss", "b-pw");
    if (c.certificate) s.set_certificate(cert, key);
    s.allow_plain_credentials(c.allowPlain);
    quarn_test::CaptureFd out(STDOUT_FILENO);
    EXPECT_EQ(s.start(c.host, 0), c.starts) << c.what << ": " << s.last_error();
    const std::string logged = out.release();
    if (!c.starts) {
      EXPECT_NE(s.last_error().find(c.says), std::string::npos) << c.what << ": " << s.last_error();
      EXPECT_NE(logged.find(s.last_error()), std::string::npos) << c.what << ": not logged: " << logged;
    }
  }
}

TEST(TlsStart, CertificatesThatCannotServeFailTheStart) {
  REQUIRE_PKI();
  const Pki& p = Pki::get();
  struct Case {
    const char* what;
    std::string cert, key, password;
    bool starts;
    const char* says;
  } cases[] = {
      {"certificate and key in one file", p.file("service-both.pem"), "", "", true, ""},
      {"no such certificate", p.file("missing.pem"), p.file("service.key"), "", false, "certificate"},
      {"no such key", p.file("service.pem"), p.file("missing.key"), "", false, "key"},
      {"a key of another certificate", p.file("service.pem"), p.file("elsewhere.key"), "", false, "does not belong"},
      {"a key file that is not a key", p.file("service.pem"), p.file("service.ext"), "", false, "key"},
  };
  for (const Case& c : cases) {
    quarnService s;
    s.set_certificate(c.cert, c.key, c.password);
    quarn_test::CaptureFd out(STDOUT_FILENO);
    EXPECT_EQ(s.start(), c.starts) << c.what << ": " << s.last_error();
    out.release();
    if (!c.starts) {
      EXPECT_NE(s.last_error().find(c.says), std::string::npos) << c.what << ": " << s.last_error();
    }
  }
}

// ---- peers that break off -----------------------------------------------------

// Peers that start a handshake and stop, send plain HTTP or garbage, hold
// every worker for a while at most: a trusting client is served after, and
// stop does not wait for them.
TEST(TlsPeers, BrokenHandshakesHoldNoWorkerForLong) {
  REQUIRE_PKI();
  quarn_test::Counting rm(DAQid("steady"));
  quarnService s;
  quarnService::Limits l;
  l.workers = 2;
  l.ioTimeout = 2;
  l.idleTimeout = 2;
  l.messageTimeout = 4;
  s.set_limits(l);
  s.set_certificate(Pki::get().file("service.pem"), Pki::get().file("service.key"));
  ASSERT_TRUE(s.start()) << s.last_error();
  // The first bytes of a TLS client hello, then nothing; plain HTTP; garbage.
  const std::string starts[] = {std::string("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11),
                                "GET / HTTP/1.1\r\nHost: x\r\n\r\n", std::string(3000, '\x16')};
  std::vector<int> peers;
  for (int round = 0; round < 4; ++round)
    for (const std::string& text : starts) {
      int fd = connect_to(s.port());
      ASSERT_GE(fd, 0);
      (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      peers.push_back(fd);
    }
  quarnClient client;
  client.set_ca_file(Pki::get().file("ca.pem"));
  client.connect(https("127.0.0.1", s).c_str());
  EXPECT_TRUE(quarn_test::eventually(
      [&] {
        RunState st;
        return client.getStatus("steady", st) == 0;
      },
      std::chrono::seconds(60)))
      << client.last_error();
  // Half a handshake again, then a stop: it ends them.
  for (int i = 0; i < 4; ++i) {
    int fd = connect_to(s.port());
    (void)!::send(fd, starts[0].data(), starts[0].size(), MSG_NOSIGNAL);
    peers.push_back(fd);
  }
  quarn_test::finishesWithin(30, "stop with handshakes half done", [&] { s.stop(); });
  for (int fd : peers) ::close(fd);
}

// A service that stops reading half-way through a large request and
// closes: the client's call fails, and no SIGPIPE ends the program.
TEST(TlsPeers, AServiceThatClosesMidRequestRaisesNoSignal) {
  REQUIRE_PKI();
  quarnService s;
  quarnService::Limits l;
  l.maxRequest = 4096;
  s.set_limits(l);
  s.set_certificate(Pki::get().file("service.pem"), Pki::get().file("service.key"));
  ASSERT_TRUE(s.start()) << s.last_error();
  quarnClient client;
  client.set_ca_file(Pki::get().file("ca.pem"));
  client.connect(https("127.0.0.1", s).c_str());
  for (int i = 0; i < 3; ++i) {
    RunState st;
    EXPECT_NE(client.getStatus(std::string(8 << 20, 'x'), st), 0);
    EXPECT_FALSE(client.last_error().empty());
  }
  // The thread's signal mask is as it was.
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
}

}  // namespace

// ---- an operator always gets in ---------------------------------------------

// Peers from another host (127.0.0.2) that hold connections without ever
// finishing a request: idle ones, ones that trickle a request one byte a
// second, ones that stop after the first bytes of a TLS client hello. Each
// opens its connection again a moment after the service closes it.
class Squatters {
 public:
  enum Kind { idle, trickle, stalledHello };
  Squatters(int port, int idles, int tricklers, int hellos) : _port(port) {
    for (int i = 0; i < idles + tricklers + hellos; ++i)
      _slots.push_back({-1, i < idles ? idle : i < idles + tricklers ? trickle : stalledHello, 0, 0});
    _thread = std::thread([this] { run(); });
  }
  ~Squatters() {
    _done = true;
    _thread.join();
    for (Slot& s : _slots)
      if (s.fd >= 0) ::close(s.fd);
  }
  int reopened() const { return _reopened; }

 private:
  struct Slot {
    int fd;
    Kind kind;
    size_t sent;
    int64_t due;  // ms: next reconnect or next byte
  };
  static int64_t now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  int open() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(_port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }
  void run() {
    static const std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789";
    static const std::string hello("\x16\x03\x01\x00\xc8", 5);
    std::vector<pollfd> fds;
    while (!_done) {
      const int64_t t = now();
      for (Slot& s : _slots) {
        if (s.fd < 0 && t >= s.due) {
          s.fd = open();
          s.sent = 0;
          s.due = t + 1000;
          if (s.fd < 0) s.due = t + 200;
        } else if (s.fd >= 0 && t >= s.due) {
          if (s.kind == stalledHello && s.sent == 0) {
            if (::send(s.fd, hello.data(), hello.size(), MSG_NOSIGNAL) > 0) s.sent = hello.size();
          } else if (s.kind == trickle && s.sent < request.size() - 1) {
            if (::send(s.fd, request.data() + s.sent, 1, MSG_NOSIGNAL) > 0) ++s.sent;
          }
          s.due = t + 1000;
        }
      }
      fds.clear();
      for (Slot& s : _slots) fds.push_back({s.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 50);
      for (size_t i = 0; i < fds.size(); ++i) {
        Slot& s = _slots[i];
        if (s.fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[512];
        if (::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
        ::close(s.fd);
        s.fd = -1;
        s.due = now() + 200;
        ++_reopened;
      }
    }
  }
  int _port;
  std::vector<Slot> _slots;
  std::atomic<bool> _done{false};
  std::atomic<int> _reopened{0};
  std::thread _thread;
};

long residentKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

size_t openDescriptors() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// 200 idle connections, 50 that trickle a request one byte a second and 50
// stalled TLS handshakes, all opened again whenever closed: a client's
// getStatus answers every time, long before a squatter's time-out, over HTTP and HTTPS, with
// credentials and without; threads, descriptors and memory come back.
TEST(TheDoor, AnOperatorAlwaysGetsIn) {
  REQUIRE_PKI();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizer builds run several times slower.
  const auto bound = std::chrono::milliseconds(5000);
#else
  // Well under the squatters' request time-out (5 s), which a locked door
  // would make every call wait for, and loose enough for a loaded machine;
  // the slowest call is kept as the test's property "slowest_ms_*" (a few
  // milliseconds on a quiet machine).
  const auto bound = std::chrono::milliseconds(3000);
#endif
  quarn_test::Counting rm(DAQid("steady"));
  struct Case {
    bool tls, credentials;
  } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tls ? "https" : "http") + (c.credentials ? " with credentials" : ""));
    quarnService s;
    if (c.tls) s.set_certificate(Pki::get().file("service.pem"), Pki::get().file("service.key"));
    if (c.credentials) s.set_operator("boss", "b-pw");
    ASSERT_TRUE(s.start()) << s.last_error();
    quarnClient warm;
    const std::string url = (c.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(s.port());
    auto call = [&](quarnClient& client) {
      client.set_ca_file(Pki::get().file("ca.pem"));
      if (c.credentials) client.set_credentials("boss", "b-pw");
      client.connect(url.c_str());
      RunState st;
      return client.getStatus("steady", st);
    };
    ASSERT_EQ(call(warm), 0) << warm.last_error();
    const size_t fdsBefore = openDescriptors(), threadsBefore = quarn_test::threadCount();
    const long rssBefore = residentKb();
    int slowest = 0;
    {
      Squatters squat(s.port(), 200, 50, 50);
      std::this_thread::sleep_for(std::chrono::seconds(1));  // every squatter in
      for (int i = 0; i < 12; ++i) {
        quarnClient client;
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = call(client);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        slowest = std::max(slowest, static_cast<int>(took.count()));
        EXPECT_EQ(rc, 0) << "call " << i << ": " << client.last_error();
        EXPECT_LE(took, bound) << "call " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
      }
      EXPECT_GT(squat.reopened(), 0) << "the squatters were never closed";
    }
    RecordProperty(std::string("slowest_ms_") + (c.tls ? "tls" : "plain") + (c.credentials ? "_cred" : ""), slowest);
    EXPECT_TRUE(quarn_test::eventually([&] { return openDescriptors() <= fdsBefore; }, std::chrono::seconds(30)))
        << openDescriptors() << " descriptors open, " << fdsBefore << " before";
    EXPECT_LE(quarn_test::threadCount(), threadsBefore);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(residentKb() - rssBefore, 16 * 1024) << "kB grown under the squatters";
#else
    (void)rssBefore;
#endif
    s.stop();
  }
}
