// A served program with typed parameters, for the tests that steer it from
// other SOAP toolkits: run manager "rm" with module "adc", whose parameters
// are an int "threshold", a double "gain" and an unsigned short "channel".
// Serves on 127.0.0.1 (a free port, printed), until stopServer.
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
    add_par("channel", new Quarn::Par<unsigned short>(0));
  }
  ~Adc() override { Quarn::DAQmanager::theDAQmanager()->deleteModule(this); }
};

}  // namespace

int main() {
  Quarn::RunManager* rm = new Quarn::RunManager(Quarn::DAQid("rm"));
  Adc* adc = new Adc(Quarn::DAQid("adc"));
  rm->addModule(adc);
  quarnService service;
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
