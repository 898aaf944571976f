// Fixtures for tests of parameters, modules and the manager: observers that
// record what they hear, and a module whose hooks do nothing (a base for test
// modules that care about a few hooks only).
#pragma once

#include <quarn/DAQmanager.h>
#include <quarn/Module.h>
#include <quarn/ObserverModel.h>

#include <vector>

namespace quarn_test {

// Every update, in order: the source and the very argument passed.
struct Recorder : Observer {
  struct Call {
    Observable* source;
    Argument* arg;
  };
  std::vector<Call> calls;
  void update(Observable* o, Argument* arg) override { calls.push_back({o, arg}); }
};

// Every message of an acquisition manager, as (kind, pointer).
struct ManagerLog : Observer {
  std::vector<Quarn::DAQmanager::Message> seen;
  void update(Observable*, Argument* arg) override {
    seen.push_back((*static_cast<Quarn::DAQmanager::MessageArg*>(arg))());
  }
};

// A module with no data and hooks that do nothing.
struct NullModule : Quarn::Module {
  explicit NullModule(const Quarn::DAQid& id) : Module(id) {}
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

}  // namespace quarn_test
