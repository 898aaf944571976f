#include <quarn/RunRecords.h>

#include <algorithm>
#include <vector>

#include "detail/Locks.h"

namespace Quarn {

namespace {

// The watchers and the notices in progress: a notice is given outside the
// lock (a start may wait on a database while the loop's thread tells of a
// stop), and remove() waits until none is in progress.
detail::PlainMutex g_watchMtx;
detail::PlainCondition g_watchIdle;
std::vector<RunWatcher*>* g_watchers QUARN_GUARDED_BY(g_watchMtx) = nullptr;  // never destroyed
unsigned g_notices QUARN_GUARDED_BY(g_watchMtx) = 0;

// One notice: the watchers as they are now, counted in progress meanwhile.
class Notice {
 public:
  Notice() {
    detail::PlainLock hold(g_watchMtx);
    if (g_watchers) watchers = *g_watchers;
    ++g_notices;
  }
  ~Notice() {
    detail::PlainLock hold(g_watchMtx);
    if (--g_notices == 0) g_watchIdle.notify_all();
  }
  Notice(const Notice&) = delete;
  Notice& operator=(const Notice&) = delete;

  detail::NoCancel nocancel;  // first: the count always comes down again
  std::vector<RunWatcher*> watchers;
};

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

void RunWatcher::add(RunWatcher* w) {
  if (!w) return;
  detail::PlainLock hold(g_watchMtx);
  if (!g_watchers) g_watchers = new std::vector<RunWatcher*>;
  if (std::find(g_watchers->begin(), g_watchers->end(), w) == g_watchers->end()) g_watchers->push_back(w);
}

void RunWatcher::remove(RunWatcher* w) {
  detail::NoCancel nocancel;
  detail::PlainLock hold(g_watchMtx);
  if (g_watchers) g_watchers->erase(std::remove(g_watchers->begin(), g_watchers->end(), w), g_watchers->end());
  while (g_notices != 0) g_watchIdle.wait(g_watchMtx);
}

bool RunWatcher::starting(RunManager& rm, std::string& why) {
  Notice n;
  for (RunWatcher* w : n.watchers)
    if (!w->run_starting(rm, why)) return false;
  return true;
}

void RunWatcher::started(RunManager& rm) {
  Notice n;
  for (RunWatcher* w : n.watchers) w->run_started(rm);
}

void RunWatcher::stopped(RunManager& rm) {
  Notice n;
  for (RunWatcher* w : n.watchers) w->run_stopped(rm);
}

}  // namespace Quarn
