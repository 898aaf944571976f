// Figures: a count of a run manager's own (blocks dropped, events
// incomplete, events on disk) shown as a module of its own, so the console's
// object list, the status page, /status.json and /metrics all carry it.
// set() from one thread at a time, value() from any. Nothing to derive.
#pragma once

#include <quarn/Export.h>
#include <quarn/PassiveModule.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace Quarn {

class QUARN_EXPORT Figure : public PassiveModule {
 public:
  // kind names what is counted, as the metric names it: /metrics shows the
  // figure as quarn_<kind>_total (characters outside [a-z0-9_] become '_').
  // help is the metric's one-line description. Registers as a module.
  Figure(const DAQid& id, const std::string& kind, const std::string& help);
  // Leaves the registry first: the status pages read the members.
  ~Figure() override;

  // The whole count; the run state's triggered count shows it too (as the
  // console reads it), wrapping at 2^32 as event counts do.
  void set(uint64_t v);
  uint64_t value() const { return _value.load(std::memory_order_relaxed); }
  const std::string& kind() const { return _kind; }
  const std::string& help() const { return _help; }

 private:
  std::string _kind;
  std::string _help;
  std::atomic<uint64_t> _value{0};
};

}  // namespace Quarn
