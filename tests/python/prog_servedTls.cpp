// A served program over HTTPS with both credentials, for the Python
// client's tests: run manager "rm" with module "adc" (an int "threshold", a
// double "gain"); the operator is shift/secret, the observer look/only.
// Arguments: the certificate and key files (PEM). Serves on 127.0.0.1 (a
// free port, printed), until stopServer or a signal ends it.
#include <quarn/DAQmanager.h>
#include <quarn/PassiveModule.h>
#include <quarn/Parameter.h>
#include <quarn/RunManager.h>
#include <quarn/soap/quarnService.h>

#include <cstdio>

namespace {

class Adc : public Quarn::PassiveModule {
 public:
  explicit Adc(const Quarn::DAQid& id) : PassiveModule(id) {
    add_par("threshold", new Quarn::Par<int>(10));
    add_par("gain", new Quarn::Par<double>(1.0));
  }
  ~Adc() override { Quarn::DAQmanager::theDAQmanager()->deleteModule(this); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CERT KEY\n", argv[0]);
    return 2;
  }
  Quarn::RunManager* rm = new Quarn::RunManager(Quarn::DAQid("rm"));
  Adc* adc = new Adc(Quarn::DAQid("adc"));
  rm->addModule(adc);
  quarnService service;
  service.set_certificate(argv[1], argv[2]);
  service.set_operator("shift", "secret");
  service.set_observer("look", "only");
  if (!service.start("127.0.0.1", 0)) {
    std::fprintf(stderr, "cannot serve: %s\n", service.last_error().c_str());
    return 1;
  }
  std::printf("serving on 127.0.0.1:%d\n", service.port());
  std::fflush(stdout);
  service.wait();
  delete rm;
  delete adc;
  return 0;
}
