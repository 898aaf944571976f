// The descriptors of this process's unix stream sockets connected to an
// ipc:// endpoint, for tests and benchmarks that look at the kernel's side
// of ZeroMQ's connections. Header-only; no GoogleTest.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace quarn_test {

// Sockets whose peer is the endpoint's path ("ipc://PATH"; a PATH starting
// with '@' names the abstract namespace). The accepting side's sockets have
// no peer name, so only the connecting side's are found.
inline std::vector<int> socketsConnectedTo(const std::string& endpoint) {
  std::string path = endpoint.substr(6);
  if (!path.empty() && path[0] == '@') path[0] = '\0';
  std::vector<int> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(e.path().filename().c_str());
    sockaddr_un peer;
    socklen_t pl = sizeof peer;
    std::memset(&peer, 0, sizeof peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || peer.sun_family != AF_UNIX) continue;
    const size_t n = pl - offsetof(sockaddr_un, sun_path);
    if (std::string(peer.sun_path, path[0] ? std::strlen(peer.sun_path) : n) == path) found.push_back(fd);
  }
  return found;
}

}  // namespace quarn_test
