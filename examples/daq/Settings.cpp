// The demo's settings, held as parameters of its objects.
#include "Settings.h"

#include <quarn/logger.h>

#include <cstdint>

#include "Record.h"

using namespace Quarn;

namespace quarn_daq {

// Ties four parameters to the values the runs use. The constructor creates them, copies the
// starting values and then observes both objects; from there update() routes each change through
// take(), which keeps a value in range or restores the last one. Accepted numbers land in _values
// for the setting thread and in atomics for readers elsewhere, while the event limit lives in the
// run manager. The destructor needs both objects alive to unregister.
Settings::Settings(Module& pipe, RunManager& rm, const SettingValues& v) : _pipe(pipe), _rm(rm) {
  pipe.add_par("record_bytes", _record_bytes = new Par<int>(v.record_bytes));
  rm.add_par("max_file_kb", _max_file_kb = new Par<unsigned int>(v.max_file_kb));
  rm.add_par("compressors", _compressors = new Par<int>(v.compressors));
  rm.add_par("max_events", _max_events = new Par<unsigned int>(v.max_events));
  _values = v;
  _bytes = v.record_bytes;
  _kb = v.max_file_kb;
  _threads = v.compressors;
  rm.set_max_events(v.max_events);
  pipe.addObserver(*this);
  rm.addObserver(*this);
}

Settings::~Settings() {
  _pipe.deleteObserver(*this);
  _rm.deleteObserver(*this);
}

void Settings::show_max_events() {
  const unsigned n = _rm.get_max_events();
  if (_max_events->get_value() != n) _max_events->set_value(n, false);
}

std::string Settings::json() const {
  struct Row {
    const char *id, *name, *type, *xsd;
    // Wide enough for the signed and unsigned settings alike, up to UINT32_MAX.
    unsigned long long value, lo, hi;
  };
  const Row rows[] = {
      {"pipe", "record_bytes", "int", "xsd:int", static_cast<unsigned long long>(_bytes.load()), kHeaderBytes,
       kMaxRecordBytes},
      {"daq", "max_file_kb", "unsigned int", "xsd:unsignedInt", _kb.load(), 0, 4194304},
      {"daq", "compressors", "int", "xsd:int", static_cast<unsigned long long>(_threads.load()), 0, 64},
      {"daq", "max_events", "unsigned int", "xsd:unsignedInt", _rm.get_max_events(), 0, UINT32_MAX},
  };
  std::string out = "[";
  for (const Row& r : rows)
    out += std::string(out.size() > 1 ? "," : "") + "{\"id\":\"" + r.id + "\",\"name\":\"" + r.name + "\",\"type\":\"" +
           r.type + "\",\"xsd\":\"" + r.xsd + "\",\"value\":" + std::to_string(r.value) +
           ",\"min\":" + std::to_string(r.lo) + ",\"max\":" + std::to_string(r.hi) + "}";
  return out + "]";
}

void Settings::update(Observable* o, Argument*) {
  if (o == _record_bytes) {
    // The atomic is stored after take(), from the kept value, so it is right either way: with 4
    // compressors in force, a request for 65 leaves both at 4.
    take(_record_bytes, kHeaderBytes, kMaxRecordBytes, _values.record_bytes);
    _bytes = _values.record_bytes;
  } else if (o == _max_file_kb) {
    // The u suffixes matter: T is deduced from every argument and must come out as unsigned int.
    take(_max_file_kb, 0u, 4194304u, _values.max_file_kb);
    _kb = _values.max_file_kb;
  } else if (o == _compressors) {
    take(_compressors, 0, 64, _values.compressors);
    _threads = _values.compressors;
  } else if (o == _max_events) {
    _values.max_events = _max_events->get_value();
    _rm.set_max_events(_values.max_events);
  }
}

// A value in [lo, hi] is kept; any other is put back to the last sound one.
template <class T>
void Settings::take(Par<T>* p, T lo, T hi, T& kept) {
  // Copied first, since the parameter is overwritten before the log line names the refused value.
  const T v = p->get_value();
  if (v >= lo && v <= hi) {
    kept = v;
    return;
  }
  p->set_value(kept, false);
  Quarn::ostream log;
  log << loglevel(Log::error) << "quarn_daq: " << p->get_name() << " " << v << " refused (" << lo << " to " << hi
      << "); it stays " << kept << std::endl;
}

}  // namespace quarn_daq
