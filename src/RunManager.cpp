#include <quarn/RunManager.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <quarn/DAQmanager.h>
#include <quarn/Module.h>
#include <quarn/Monitor.h>

#include "detail/Loop.h"

namespace Quarn {

unsigned long RunManager::cntr = 0;

namespace {
// The modules among a command's observers, in list order, so that detaching
// them does not disturb the walk.
std::vector<Module*> modulesOf(RunCommand* cmd) {
  std::vector<Module*> mods;
  for (Observer* o : cmd->Observers())
    if (Module* m = dynamic_cast<Module*>(o)) mods.push_back(m);
  return mods;
}
}  // namespace

RunManager::RunManager(const DAQid& id, RunCommand* rc)
    : DAQObject(id),
      cmd(rc),
      monitor(nullptr),
      active(false),
      has_to_stop(0),
      max_events(0),
      run_number(0),
      event_number(0) {
  if (!cmd) cmd = new RunCommand;
  status.set_name(_id.str());
  DAQmanager::theDAQmanager()->addRunManager(this);
}

RunManager::RunManager(RunCommand* rc) : RunManager(DAQid(++cntr), rc) {}

RunManager::~RunManager() {
  DAQmanager* mgr = DAQmanager::theDAQmanager();
  // Out of the loop before anything the loop may touch goes away.
  mgr->retireRunManager(this);
  set_monitor(nullptr);  // stops and deletes the monitor
  deActivate();
  mgr->deleteRunManager(this);
  for (Module* m : modulesOf(cmd)) m->UnRegisterDAQ(true);
  delete cmd;
}

void RunManager::set_monitor(Monitor* m) {
  Monitor* old;
  bool was;
  {
    // Start and Stop act on the monitor in place under the same lock, so the
    // old one keeps the state it had at the swap, and the new one takes it.
    detail::MutexLock hold(monitorSwitch);
    old = monitor.exchange(m);
    if (!old || old == m) return;
    was = old->is_running();
    if (was && m && !m->is_running()) m->start_monitor();
  }
  // The loop may have read the old pointer in the event in progress.
  detail::loopLetGo();
  if (was) old->stop_monitor();
  delete old;
}

int RunManager::countModules() { return static_cast<int>(modulesOf(cmd).size()); }

void RunManager::addModule(Module* m) {
  if (!m || cmd->find(*m) != cmd->end()) return;
  m->RegisterDAQ(cmd);  // which leaves any command the module followed before
}

void RunManager::deleteModule(Module* m) {
  if (m) m->UnRegisterDAQ(true);
}

void RunManager::deleteModules() {
  for (Module* m : modulesOf(cmd)) deleteModule(m);
}

void RunManager::moveModules(RunManager* from, RunManager* to) {
  to->deleteModules();
  for (Module* m : modulesOf(from->cmd)) {
    from->deleteModule(m);
    to->addModule(m);
  }
}

void RunManager::Activate() {
  if (active) return;
  active = true;
  DAQmanager::theDAQmanager()->addActiveRunManager(this);
}

void RunManager::deActivate() {
  if (!active) return;
  // Cleared first: during a run the manager only tells the loop that a
  // member has left, and the loop looks at this flag once told.
  active = false;
  DAQmanager::theDAQmanager()->removeActiveRunManager(this);
}

void RunManager::PrepareForRun() {}
void RunManager::EndOfRun() {}
void RunManager::EndOfEvent() {}

bool RunManager::CheckEndOfRun() {
  unsigned mx = get_max_events();
  return mx != 0 && status.n_trigger() >= mx;
}

void RunManager::GetReady() {
  has_to_stop = 0;
  cmd->send_command(RunCommand::getready);
  status.set_status(RunState::Ready);
}

void RunManager::Start() {
  status.reset();
  status.start();
  has_to_stop = 0;
  cmd->send_command(RunCommand::initrun);
  status.set_status(RunState::Starting);
  cmd->send_command(RunCommand::run);
  status.set_status(RunState::Running);
  detail::MutexLock hold(monitorSwitch);
  if (Monitor* mon = monitor.load()) mon->start_monitor();
}

void RunManager::Stop() {
  status.set_status(RunState::Stopping);
  status.stop();
  cmd->send_command(RunCommand::stop);
  EndOfRun();
  status.set_status(RunState::Stopped);
  detail::MutexLock hold(monitorSwitch);
  if (Monitor* mon = monitor.load()) mon->stop_monitor();
}

void RunManager::Pause() {
  cmd->send_command(RunCommand::pauserun);
  status.set_status(RunState::Paused);
}

void RunManager::Continue() {
  cmd->send_command(RunCommand::resume);
  status.set_status(RunState::Running);
}

void RunManager::Reset() {
  cmd->send_command(RunCommand::send_reset);
  status.set_status(RunState::NotReady);
}

void RunManager::Trigger() { cmd->send_trigger(); }

namespace {
// The monitor's copy, out of the way of the path without one.
__attribute__((noinline)) void copyToMonitor(Monitor* mon, int size, const char* data) { mon->push_copy(size, data); }

// One module's block while the run goes on; internal, so the per-module
// path inlines into the walk below.
// The expectations lay out a module that has a block, written in full,
// without a monitor, as one straight run of code.
inline bool takeRunningBlock(RunManager* rm, RunState& st, Module* m) {
  if (__builtin_expect(!m->hasData(), 0)) return false;
  int size = 0;
  char* data = m->getData(size);
  if (__builtin_expect(!data, 0)) return false;
  if (Monitor* mon = rm->get_monitor()) copyToMonitor(mon, size, data);
  const int nw = rm->writeData(size, data);
  if (__builtin_expect(nw != 0, 1)) st.add_throughput(nw);
  m->deallocate(data);
  m->get_status().new_trigger();
  return true;
}

// The same, as ModuleAcquire::take does it.
inline bool takeBlock(RunManager* rm, RunState& st, Module* m) { return st.isRunning() && takeRunningBlock(rm, st, m); }
}  // namespace

void RunManager::Acquire() {
  if (__builtin_expect(!active.load(std::memory_order_acquire) || !status.isRunning(), 0)) return;
  const uint64_t b0 = status.get_total_throughput();
  // Walked by position with the size read afresh, so a hook that changes the
  // list never makes the walk leave it. An entry cast before is taken as it
  // was cast while no module has come or gone since (checked entry by entry,
  // so a hook that destroys a module is seen at once); at the first entry
  // the casts do not cover they are renewed from the list as it is then,
  // which holds that entry where it was met. No entry is taken once the run
  // is over, so the walk ends there: the run is looked at on entry and
  // again only before a next entry, not after the last one.
  const Observable::ObserverList& obs = cmd->Observers();
  int ndata = 0;
  for (size_t i = 0; i < obs.size() && (i == 0 || status.isRunning()); ++i) {
    Observer* o = obs[i];
    if (__builtin_expect(i >= casts.size() || casts[i].from != o || Module::lifetimes() != castLifetimes, 0))
      renewCasts();
    Module* m = casts[i].to;
    if (m && takeRunningBlock(this, status, m)) ++ndata;
  }
  if (__builtin_expect(ndata == 0, 0)) return;
  status.new_trigger();
  if (status.get_total_throughput() > b0) status.new_written();
  EndOfEvent();
}

void RunManager::renewCasts() {
  const Observable::ObserverList& obs = cmd->Observers();
  castLifetimes = Module::lifetimes();
  casts.clear();
  for (Observer* o : obs) casts.push_back({o, dynamic_cast<Module*>(o)});
}

int RunManager::writeData(int size, const char*) { return size; }

void ModuleAcquire::operator()(Observer* o) {
  if (!rm->get_status().isRunning()) return;
  Module* m = dynamic_cast<Module*>(o);
  if (m) take(m);
}

void ModuleAcquire::take(Module* m) {
  if (takeBlock(rm, rm->get_status(), m)) ++ndata;
}

}  // namespace Quarn
