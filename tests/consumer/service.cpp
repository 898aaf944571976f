// Embeds the service as an acquisition program does, and asks it over
// loopback through the client: both libraries and libquarn are found from
// the installed prefix alone. It defines no quarn_wait: the service library
// supplies the one the client calls.
#include <quarn/soap/quarnClient.h>
#include <quarn/soap/quarnService.h>

#include <iostream>
#include <string>

int main() {
  quarnService service;
  if (!service.start()) {
    std::cerr << "service does not start: " << service.last_error() << "\n";
    return 1;
  }
  quarnClient client(("http://127.0.0.1:" + std::to_string(service.port())).c_str());
  quarnClient::NameList runManagers;
  const int rc = client.getRunManagerList(runManagers);
  const int stopped = client.stopServer();
  service.wait();
  std::cout << "embedded service answers " << rc << ", stopServer " << stopped << "\n";
  return rc == 0 && stopped == 1 && !service.running() ? 0 : 1;
}
