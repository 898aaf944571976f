// A program that embeds the service gets the client's sleep from the service
// library; one that defines its own (built with QUARN_OWN_WAIT) has the
// client's calls land in its definition. Exits 0 when so.
#include <quarn/soap/quarnClient.h>
#include <quarn/soap/quarnService.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#ifdef QUARN_OWN_WAIT
static int calls = 0;
void quarn_wait(double) { ++calls; }
#endif

int main() {
  quarnService service;  // linked for real, not only named
  const auto before = std::chrono::steady_clock::now();
  quarnClient::wait(0.05);  // the client library calls quarn_wait
  const double slept = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
#ifdef QUARN_OWN_WAIT
  if (calls != 1) {
    std::fprintf(stderr, "the client's call reached %d times the program's own quarn_wait\n", calls);
    return 1;
  }
#else
  Dl_info where{};
  if (!::dladdr(reinterpret_cast<void*>(&quarn_wait), &where) || !where.dli_fname ||
      !std::strstr(where.dli_fname, "libsoapquarnService")) {
    std::fprintf(stderr, "quarn_wait comes from %s, not the service library\n",
                 where.dli_fname ? where.dli_fname : "nowhere");
    return 1;
  }
  if (slept < 0.04) {
    std::fprintf(stderr, "quarn_wait(0.05) returned after %.3f s\n", slept);
    return 1;
  }
#endif
  (void)slept;
  return 0;
}
