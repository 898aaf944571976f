// Passive modules: a module that takes part in runs with hooks that do
// nothing and hands out no blocks (a transport's sink or source, a figure),
// so a derived module overrides only what it does. Thread-safety as Module's.
#pragma once

#include <quarn/Export.h>
#include <quarn/Module.h>

namespace Quarn {

class QUARN_EXPORT PassiveModule : public Module {
 public:
  explicit PassiveModule(const DAQid& id) : Module(id) {}

  int PrepareForRun() override { return 0; }
  int Start(int) override { return 0; }
  int Stop(int) override { return 0; }
  int Pause() override { return 0; }
  int Continue() override { return 0; }
  int Reset() override { return 0; }
  int GetReady() override { return 0; }
  int Trigger() override { return 0; }
  void flush() override {}
  bool hasData() override { return false; }
  char* getData(int& size) override {
    size = 0;
    return nullptr;
  }
};

}  // namespace Quarn
