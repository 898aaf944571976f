#include "SkeletonRunner.h"

#include <quarn/soap/quarnWire.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quarn_test {

SkeletonRunner::SkeletonRunner(quarnSOAPService* service, std::function<bool()> ended)
    : _service(service), _ended(std::move(ended)) {
  _service->bind_flags = SO_REUSEADDR;
  _service->accept_timeout = -100000;  // wake every 0.1 s to see a stop
  _service->recv_timeout = _service->send_timeout = 10;
  soap_set_mode(_service.get(), quarnWireMode);
  if (!soap_valid_socket(_service->bind("127.0.0.1", 0, 16))) throw std::runtime_error("bind failed");
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(_service->master, reinterpret_cast<sockaddr*>(&a), &len);
  _address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  _url = "http://" + _address;
  _thread = std::thread([this] {
    while (!_stop && !(_ended && _ended())) {
      if (!soap_valid_socket(_service->accept())) continue;
      _service->serve();
      _service->destroy();
    }
    ::close(_service->master);
    _service->master = SOAP_INVALID_SOCKET;
  });
}

SkeletonRunner::~SkeletonRunner() { stop(); }

void SkeletonRunner::stop() {
  if (!_service) return;
  _stop = true;
  _thread.join();
  _service.reset();
}

}  // namespace quarn_test
