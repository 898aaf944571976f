// Serves a service built on the generated skeleton from a thread of its own,
// on a free loopback port, one connection at a time, until stop() or until
// `ended` says the service was told to end; then the port refuses
// connections.
#pragma once

#include <quarn/soap/quarnWire.h>

#include "soapquarnSOAPService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace quarn_test {

class SkeletonRunner {
 public:
  // Takes ownership of service.
  explicit SkeletonRunner(quarnSOAPService* service, std::function<bool()> ended = {})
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
  ~SkeletonRunner() { stop(); }
  SkeletonRunner(const SkeletonRunner&) = delete;
  SkeletonRunner& operator=(const SkeletonRunner&) = delete;

  // Blocks until the serving thread has ended; afterwards the port refuses
  // connections.
  void stop() {
    if (!_service) return;
    _stop = true;
    _thread.join();
    _service.reset();
  }
  const std::string& address() const { return _address; }  // 127.0.0.1:PORT
  const std::string& url() const { return _url; }          // http://127.0.0.1:PORT

 private:
  std::unique_ptr<quarnSOAPService> _service;
  std::function<bool()> _ended;
  std::string _address, _url;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

}  // namespace quarn_test
