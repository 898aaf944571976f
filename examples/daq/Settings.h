// The demo's settings as parameters of its objects, so a console reads and
// sets them: record_bytes of module pipe; max_file_kb, compressors and
// max_events of run manager daq. The service sets a parameter only while its
// object is out of a run, and each run reads them as it is set up, so a
// value set between runs is the next run's. A value out of range is put
// back at once (and logged): no run ever sees it. The values in force may
// be read from any thread.
#pragma once

#include <quarn/Module.h>
#include <quarn/ObserverModel.h>
#include <quarn/Parameter.h>
#include <quarn/RunManager.h>

#include <atomic>
#include <string>

namespace quarn_daq {

struct SettingValues {
  int record_bytes = 512;
  unsigned max_file_kb = 4096;
  int compressors = 0;
  unsigned max_events = 200000;
};

class Settings : public Observer {
 public:
  // Adds the parameters to pipe and rm (which own them) and hears their
  // changes; rm's limit becomes v.max_events.
  Settings(Quarn::Module& pipe, Quarn::RunManager& rm, const SettingValues& v);
  // Before the objects (which own the parameters) go.
  ~Settings() override;
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // The values in force, from any thread.
  int record_bytes() const { return _bytes.load(); }
  unsigned long max_file_bytes() const { return static_cast<unsigned long>(_kb.load()) * 1024; }
  int compressors() const { return _threads.load(); }

  // As a run is set up (the service's start, which no parameter change
  // overlaps): the max_events parameter shows the limit the run goes by,
  // whether the parameter or the max-events command set it last.
  void show_max_events();

  // The settings in force as the settings page lists them, from any thread:
  // object, name, wire type, value and range of each.
  std::string json() const;

  // A parameter of pipe or daq was set (in the thread that set it).
  void update(Observable* o, Argument*) override;

 private:
  template <class T>
  void take(Quarn::Par<T>* p, T lo, T hi, T& kept);

  Quarn::Module& _pipe;
  Quarn::RunManager& _rm;
  Quarn::Par<int>* _record_bytes;
  Quarn::Par<unsigned int>* _max_file_kb;
  Quarn::Par<int>* _compressors;
  Quarn::Par<unsigned int>* _max_events;
  SettingValues _values;  // the last sound values, in the setting thread
  std::atomic<int> _bytes{0}, _threads{0};
  std::atomic<unsigned> _kb{0};
};

}  // namespace quarn_daq
