#include <quarn/RunRecords.h>

namespace Quarn {

namespace {

const char* const kNames[] = {"", "max-events", "operator", "program", "signal", "error", "crashed"};

thread_local const StopCause* innermost = nullptr;

}  // namespace

const char* end_reason_name(EndReason r) {
  const auto i = static_cast<unsigned>(r);
  return i < sizeof kNames / sizeof kNames[0] ? kNames[i] : "";
}

bool end_reason_from_name(const std::string& name, EndReason& r) {
  for (unsigned i = 0; i < sizeof kNames / sizeof kNames[0]; ++i)
    if (name == kNames[i]) {
      r = static_cast<EndReason>(i);
      return true;
    }
  return false;
}

StopCause::StopCause(EndReason reason, const std::string& user) : _reason(reason), _user(user), _outer(innermost) {
  innermost = this;
}

StopCause::~StopCause() { innermost = _outer; }

EndReason StopCause::reason() { return innermost ? innermost->_reason : EndReason::program; }

std::string StopCause::user() { return innermost ? innermost->_user : std::string(); }

}  // namespace Quarn
