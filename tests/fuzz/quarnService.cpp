// The remote-control service decoding an arbitrary byte stream as what one
// peer sends on one connection, and the status pages' handler taking it as a
// path. The service is reached only through its listening socket, so one
// service runs on loopback for the whole process; each input is sent on a
// fresh connection whose writing half is then shut, and its reply read to
// the end. The registry holds a run manager and a module with parameters of
// several types, made afresh for every input so that no input sees what an
// earlier one changed. Nothing may crash, leak or hang.
#include <quarn/DAQmanager.h>
#include <quarn/Module.h>
#include <quarn/Parameter.h>
#include <quarn/RunManager.h>
#include <quarn/soap/quarnService.h>
#include <quarn/soap/statusPages.h>

#include "../../support/Doubles.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Quarn::DAQid;
using Quarn::DAQmanager;
using Quarn::Par;

DAQmanager& mgr() { return *DAQmanager::theDAQmanager(); }

// Hooks that do nothing; monitoring data and parameters of its own, so it
// leaves the registry first.
class FuzzModule : public quarn_test::WithMonitorData<quarn_test::NullModule> {
 public:
  explicit FuzzModule(const DAQid& id) : WithMonitorData(id) {
    add_par("gain", new Par<int>(3));
    add_par("on", new Par<bool>(true));
    add_par("limit", new Par<unsigned long>(1000));
    add_par("scale", new Par<double>(0.5));
    add_par("offsets", new Par<std::vector<short>>({-1, 2}));
    add_par("weights", new Par<std::vector<float>>({1.5f, 2.5f}));
    add_par("label", new Par<std::string>("x"));
  }
  ~FuzzModule() override { mgr().deleteModule(this); }
};

class FuzzRunManager : public Quarn::RunManager {
 public:
  explicit FuzzRunManager(const DAQid& id) : RunManager(id) {}
  ~FuzzRunManager() override { mgr().retireRunManager(this); }
  int writeData(int size, const char*) override { return size; }
};

// The objects of one input, made and destroyed with every request held off.
struct Registry {
  Registry() {
    quarnService::Exclusive hold;
    rm.reset(new FuzzRunManager(DAQid("rm")));
    mod.reset(new FuzzModule(DAQid("adc")));
    rm->addModule(mod.get());
  }
  ~Registry() {
    quarnService::Exclusive hold;
    if (mgr().isRunning()) mgr().StopRun();
    rm.reset();
    mod.reset();
  }
  std::unique_ptr<FuzzRunManager> rm;
  std::unique_ptr<FuzzModule> mod;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_quarnService: %s (%s)\n", what, std::strerror(errno));
  std::abort();
}

// One service for the process, with an operator and an observer credential
// so both the refusals and the handlers behind them are reached. A
// stopServer request ends it; the next input starts it again.
quarnService& service() {
  static quarnService* s = [] {
    auto* svc = new quarnService;
    quarnService::Limits l;
    l.workers = 1;
    l.ioTimeout = 5;
    l.messageTimeout = 5;
    l.idleTimeout = 5;
    svc->set_limits(l);
    svc->set_operator("op", "secret");
    svc->set_observer("look", "only");
    return svc;
  }();
  if (!s->running()) {
    s->stop();
    if (!s->start("127.0.0.1", 0)) fail(s->last_error().c_str());
  }
  return *s;
}

// Sends the input and reads the reply to its end, both at once so neither
// side blocks on a full buffer; false if the service closed its listening
// socket before accepting.
bool exchange(int port, const uint8_t* data, size_t size, std::string& reply) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return false;
  }
  size_t sent = 0;
  bool shut = false;
  char buf[4096];
  // Well beyond the service's own time-outs: a reply that takes longer hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (!shut && sent == size) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    if (std::chrono::steady_clock::now() > deadline) fail("the service did not answer in time");
    if (::poll(&p, 1, 1000) < 0 && errno != EINTR) fail("poll");
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0)
        sent += static_cast<size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR)
        sent = size;  // the service closed first
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        reply.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        const bool refused = n < 0 && errno == ECONNREFUSED;
        ::close(fd);
        return !refused;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Registry objects;
  std::string reply;
  quarnService& s = service();
  if (!exchange(s.port(), data, size, reply)) {
    // Stopped between the check and the connection: once more.
    s.wait();
    reply.clear();
    if (!exchange(service().port(), data, size, reply)) fail("the service refuses connections");
  }
  // An accepted stopServer ends the service right after its reply; the next
  // input starts it again. The text may also be an echo of the input, so the
  // wait is bounded.
  if (reply.find("stopServerResponse>") != std::string::npos)
    for (int i = 0; i < 2000 && s.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // The pages' own reading of a path, with the input as the path.
  quarnService::Page page;
  Quarn::statusPages()(std::string(reinterpret_cast<const char*>(data), size), page);
  return 0;
}
