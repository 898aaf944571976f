// A served program with both credentials and parameters of many types, for
// the console's observer and its typed input: run manager "daq" with module
// "pipe", whose parameters are "threshold" (int 10), "offset" (short),
// "mask" (ulong), "gain" (float), "enabled" (bool), "mode" (char), "label"
// (string) and "channels" (vector<int> of 3); its records say run manager
// "daq" is in run 7, started 2027-01-04T11:43:20Z. The operator's credential comes
// from QUARN_USER/QUARN_PASSWORD, the observer's from
// QUARN_OBSERVER_USER/QUARN_OBSERVER_PASSWORD. Serves on 127.0.0.1 (a free
// port, printed) until its standard input closes.
#include <quarn/DAQmanager.h>
#include <quarn/PassiveModule.h>
#include <quarn/Parameter.h>
#include <quarn/RunManager.h>
#include <quarn/RunRecords.h>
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

// Records of one open run, for the page's header.
class OneRun : public Quarn::RunRecords {
 public:
  std::string experiment() const override { return "console"; }
  bool runs(unsigned, std::vector<Quarn::RunRecord>& out, std::string&) override {
    out.assign(1, record());
    return true;
  }
  bool run(uint32_t number, Quarn::RunRecord& out, std::string& error) override {
    if (number != 7) {
      error = "no run " + std::to_string(number);
      return false;
    }
    out = record();
    return true;
  }
  bool current(const std::string& runManager, uint32_t& run, std::string& started_at) override {
    if (runManager != "daq") return false;
    run = 7;
    started_at = kStarted;
    return true;
  }
  bool comment(uint32_t, const std::string&, const std::string&, std::string& error) override {
    error = "comments are not kept here";
    return false;
  }

 private:
  static constexpr const char* kStarted = "2027-01-04T11:43:20.000000Z";
  static Quarn::RunRecord record() {
    Quarn::RunRecord r;
    r.experiment = "console";
    r.run = 7;
    r.run_manager = "daq";
    r.started_at = kStarted;
    return r;
  }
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
  OneRun records;  // outlives the serving
  service.set_run_records(&records);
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
