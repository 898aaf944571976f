// Uses only the client library, through every public header: the generated
// headers they include must be found without an include path of their own.
#include <quarn/soap/clientParams.h>
#include <quarn/soap/quarnClient.h>
#include <quarn/soap/quarnWire.h>

#include <unistd.h>

#include <iostream>

void quarn_wait(double seconds) { ::usleep(static_cast<useconds_t>(seconds * 1e6)); }

int main() {
  quarnClient client;  // not connected
  quarnClient::NameList modules;
  int rc = client.getModuleList(modules);
  std::cout << "unconnected client answers " << rc << " (" << client.last_error() << ")\n";
  quarnSOAPProxy proxy(quarnWireMode);
  bool modes = (proxy.imode & quarnWireMode) == quarnWireMode;
  return rc == -1 && modules.empty() && !client.last_error().empty() && modes ? 0 : 1;
}
