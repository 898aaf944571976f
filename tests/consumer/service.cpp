// Embeds the service and defines no quarn_wait: the service library supplies
// the sleep the client library calls.
#include <quarn/soap/quarnService.h>

#include <iostream>

int main() {
  quarnService service;  // not started
  std::cout << "service consumer links without a quarn_wait of its own\n";
  return service.port() == 0 ? 0 : 1;
}
