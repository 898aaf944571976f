#include <quarn/soap/quarnClient.h>

#include <unistd.h>

#include <iostream>

void quarn_wait(double seconds) { ::usleep(static_cast<useconds_t>(seconds * 1e6)); }

int main() {
  quarnClient client;  // not connected
  quarnClient::NameList modules;
  int rc = client.getModuleList(modules);
  std::cout << "unconnected client answers " << rc << "\n";
  return rc == -1 && modules.empty() ? 0 : 1;
}
