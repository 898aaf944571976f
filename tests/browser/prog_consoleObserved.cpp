// A served program with both credentials, for the console's observer: run
// manager "daq" with module "pipe" (an int parameter "threshold"), the
// operator's credential from QUARN_USER/QUARN_PASSWORD and the observer's
// from QUARN_OBSERVER_USER/QUARN_OBSERVER_PASSWORD. Serves on 127.0.0.1 (a
// free port, printed) until its standard input closes.
#include <quarn/DAQmanager.h>
#include <quarn/PassiveModule.h>
#include <quarn/Parameter.h>
#include <quarn/RunManager.h>
#include <quarn/soap/quarnService.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class Pipe : public Quarn::PassiveModule {
 public:
  explicit Pipe(const Quarn::DAQid& id) : PassiveModule(id) { add_par("threshold", new Quarn::Par<int>(10)); }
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
