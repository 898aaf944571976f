// A served program with both credentials and parameters of many types, for
// the console's observer and its typed input: run manager "daq" with module
// "pipe", whose parameters are "threshold" (int 10), "offset" (short),
// "mask" (ulong), "gain" (float), "enabled" (bool), "mode" (char), "label"
// (string) and "channels" (vector<int> of 3). The operator's credential comes
// from QUARN_USER/QUARN_PASSWORD, the observer's from
// QUARN_OBSERVER_USER/QUARN_OBSERVER_PASSWORD. Serves on 127.0.0.1 (a free
// port, printed) until its standard input closes.
#include <quarn/DAQmanager.h>
#include <quarn/PassiveModule.h>
#include <quarn/Parameter.h>
#include <quarn/RunManager.h>
#include <quarn/soap/quarnService.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class Pipe : public Quarn::PassiveModule {
 public:
  explicit Pipe(const Quarn::DAQid& id) : PassiveModule(id) {
    add_par("threshold", new Quarn::Par<int>(10));
    add_par("offset", new Quarn::Par<short>(0));
    add_par("mask", new Quarn::Par<unsigned long>(0));
    add_par("gain", new Quarn::Par<float>(1.0f));
    add_par("enabled", new Quarn::Par<bool>(true));
    add_par("mode", new Quarn::Par<char>('a'));
    add_par("label", new Quarn::Par<std::string>("none"));
    add_par("channels", new Quarn::Par<std::vector<int>>(std::vector<int>{0, 0, 0}));
  }
  ~Pipe() override { Quarn::DAQmanager::theDAQmanager()->deleteModule(this); }
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main() {
  Quarn::RunManager* rm = new Quarn::RunManager(Quarn::DAQid("daq"));
  Pipe* pipe = new Pipe(Quarn::DAQid("pipe"));
  rm->addModule(pipe);
  quarnService service;
  if (!service.set_operator_from_environment() || env("QUARN_OBSERVER_USER").empty()) {
    std::fprintf(stderr, "QUARN_USER and QUARN_OBSERVER_USER must be set\n");
    return 2;
  }
  service.set_observer(env("QUARN_OBSERVER_USER"), env("QUARN_OBSERVER_PASSWORD"));
  if (!service.start("127.0.0.1", 0)) {
    std::fprintf(stderr, "cannot serve: %s\n", service.last_error().c_str());
    return 1;
  }
  std::printf("serving on 127.0.0.1:%d\n", service.port());
  std::fflush(stdout);
  // The test that started it ends it by closing the pipe, and so does a
  // test that dies without a word.
  while (std::getchar() != EOF) {
  }
  service.stop();
  delete rm;
  delete pipe;
  return 0;
}
