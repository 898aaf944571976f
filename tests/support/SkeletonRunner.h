// Serves a service built on the generated skeleton from a thread of its own,
// on a free loopback port, one connection at a time, until stop() or until
// `ended` says the service was told to end; then the port refuses
// connections. Compiled once, in quarn_test_skeleton, which brings the
// skeleton's objects with it.
#pragma once

#include "soapquarnSOAPService.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quarn_test {

class SkeletonRunner {
 public:
  // Takes ownership of service; throws std::runtime_error when no loopback
  // port can be bound.
  explicit SkeletonRunner(quarnSOAPService* service, std::function<bool()> ended = {});
  // Blocks until the serving thread has ended.
  ~SkeletonRunner();
  SkeletonRunner(const SkeletonRunner&) = delete;
  SkeletonRunner& operator=(const SkeletonRunner&) = delete;

  // Blocks until the serving thread has ended; afterwards the port refuses
  // connections.
  void stop();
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
