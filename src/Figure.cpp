#include <quarn/Figure.h>

#include <quarn/DAQmanager.h>

namespace Quarn {

namespace {

// A metric's name allows [a-zA-Z_:][a-zA-Z0-9_:]*; the kind keeps to the
// lower-case part of it, and an empty kind still names something.
std::string metric_stem(const std::string& kind) {
  std::string out;
  for (char c : kind) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    out += ok ? c : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : '_';
  }
  return out.empty() ? "count" : out;
}

}  // namespace

Figure::Figure(const DAQid& id, const std::string& kind, const std::string& help)
    : PassiveModule(id), _kind(metric_stem(kind)), _help(help) {}

Figure::~Figure() { DAQmanager::theDAQmanager()->deleteModule(this); }

void Figure::set(uint64_t v) {
  _value.store(v, std::memory_order_relaxed);
  status.set_ntrigger(static_cast<int>(static_cast<uint32_t>(v)));
}

}  // namespace Quarn
