// What the catalogue's tests share: a run manager whose blocks go into
// rotating files, with parameters of several types on it and its module,
// and runs driven through the acquisition manager as a program drives them.
#pragma once

#include <quarn/DAQmanager.h>
#include <quarn/FileIOManager.h>
#include <quarn/Parameter.h>
#include <quarn/RunManager.h>

#include <memory>
#include <string>
#include <vector>

#include "../../support/Doubles.h"

namespace catalog_test {

using quarn_test::mgr;

// Writes every block into dir/runN.dat (N its run number), files of at
// most maxBytes.
class FileRun : public quarn_test::Counting {
 public:
  FileRun(const Quarn::DAQid& id, const std::string& dir, unsigned long maxBytes = 0)
      : Counting(id), files(false, maxBytes), _dir(dir) {
    add_par("gain", new Quarn::Par<int>(7));
    add_par("thresholds", new Quarn::Par<std::vector<double>>({1.5, 2.25}));
    add_par("label", new Quarn::Par<std::string>("cosmics"));
  }
  ~FileRun() override { mgr().retireRunManager(this); }

  void PrepareForRun() override {
    files.set_overwrite(true);
    opened = files.open(_dir + "/run" + std::to_string(get_run_number()) + ".dat") == 0;
  }
  void EndOfRun() override {
    Counting::EndOfRun();
    if (opened) files.close();
    opened = false;
  }
  int writeData(int size, const char* data) override {
    Counting::writeData(size, data);
    return opened ? files.write(data, static_cast<size_t>(size)) : size;
  }

  Quarn::FileIOManager files;
  bool opened = false;

 private:
  std::string _dir;
};

// A run manager with its module, as a program sets them up.
struct Rig {
  Rig(const std::string& dir, const std::string& id = "daq", unsigned long maxBytes = 0)
      : rm(new FileRun(id, dir, maxBytes)), module(new quarn_test::RecordingModule(id + "-pipe", 16)) {
    module->record = false;
    module->add_par("channels", new Quarn::Par<std::vector<int>>({1, 2, 3}));
    module->add_par("enabled", new Quarn::Par<bool>(true));
    rm->addModule(module.get());
  }
  ~Rig() {
    rm->deleteModules();
    rm.reset();
  }
  // One run of n events in the caller's thread, ended at its maximum.
  void runTo(unsigned n) {
    rm->set_max_events(n);
    rm->Activate();
    mgr().StartRun();
  }

  std::unique_ptr<FileRun> rm;
  std::unique_ptr<quarn_test::RecordingModule> module;
};

}  // namespace catalog_test
