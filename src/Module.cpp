// Modules: registration, the command dispatch and the record of data blocks.
#include <quarn/Module.h>

#include <quarn/DAQmanager.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "detail/Locks.h"

namespace Quarn {

namespace {

// The record of data blocks, shared by every module of the process. Created
// on first use and never destroyed: modules deleted by the manager at process
// exit still return their blocks here. The lock lets modules allocate in
// their own threads; nothing inside it is a cancellation point.
// The records of returned blocks are kept (up to kSpareRecords) for the
// next blocks, so a module that takes a block per event and gets it back
// allocates no record on its way: one is taken out of the map and put back.
struct BlockRecord {
  static constexpr size_t kSpareRecords = 64;

  BlockRecord() { spare.reserve(kSpareRecords); }

  detail::PlainMutex mtx;
  Module::AllocatorMap allocator_map QUARN_GUARDED_BY(mtx);
  std::vector<Module::AllocatorMap::node_type> spare QUARN_GUARDED_BY(mtx);
  std::allocator<char> data_allocator;
};

BlockRecord& blocks() {
  static BlockRecord* record = new BlockRecord;
  return *record;
}

}  // namespace

// Constant-initialised, so modules built by other libraries' static
// constructors count from the start.
std::atomic<unsigned long> Module::s_lifetimes{0};

Module::Module(const DAQid& id) : DAQObject(id), cmd(nullptr), local(false) {
  s_lifetimes.fetch_add(1, std::memory_order_release);
  init();
}

void Module::init() {
  status.set_name(_id.str());
  DAQmanager::theDAQmanager()->addModule(this);
}

Module::~Module() {
  UnRegisterDAQ(true);
  DAQmanager::theDAQmanager()->deleteModule(this);
  s_lifetimes.fetch_add(1, std::memory_order_release);
}

void Module::RegisterDAQ(RunCommand* rc) {
  // Leaving the old command first keeps the module on one command's list
  // only; the same command twice keeps one entry.
  if (cmd && cmd != rc) cmd->deleteObserver(*this);
  cmd = rc;
  local = false;
  if (rc && rc->find(*this) == rc->end()) rc->addObserver(*this);
}

void Module::UnRegisterDAQ(bool reset) {
  if (!cmd) return;
  cmd->deleteObserver(*this);
  if (reset) cmd = nullptr;
}

bool Module::is_global() const {
  // A module that left its command but kept its address (UnRegisterDAQ
  // without reset) follows nothing.
  if (local || !cmd) return false;
  const Observable::ObserverList& followers = cmd->Observers();
  return std::find(followers.begin(), followers.end(), static_cast<const Observer*>(this)) != followers.end();
}

void Module::in_global(RunCommand* rc) { RegisterDAQ(rc); }

void Module::in_local() {
  UnRegisterDAQ(true);
  local = true;
}

void Module::update(Observable* o, Argument* arg) {
  if (!o || !arg) return;
  RunCommand::CommandType command = (*static_cast<Arg<RunCommand::CommandType>*>(arg))();
  // Sent once per event during a run: the module stays where it is, so its
  // watchers are not told of a change that did not happen. Tested first, as
  // every other command comes once per run.
  if (command == RunCommand::trigger) {
    Trigger();
    return;
  }
  follow(command);
}

void Module::follow(RunCommand::CommandType command) {
  RunState::StatusType next;
  switch (command) {
    case RunCommand::getready:
      status.reset();
      GetReady();
      next = RunState::Ready;
      break;
    case RunCommand::initrun:
      PrepareForRun();
      next = RunState::Starting;
      break;
    case RunCommand::run:
      // Counters at zero and the stopwatch running from this very moment.
      status.start();
      status.reset();
      Start(0);
      next = RunState::Running;
      break;
    case RunCommand::stop:
      status.stop();
      Stop(0);
      next = RunState::Ready;
      break;
    case RunCommand::pauserun:
      Pause();
      next = RunState::Paused;
      break;
    case RunCommand::resume:
      Continue();
      next = RunState::Running;
      break;
    case RunCommand::send_reset:
      status.stop();
      status.reset();
      Reset();
      next = RunState::NotReady;
      break;
    case RunCommand::gettingready: next = RunState::GettingReady; break;
    default: next = RunState::NotDefined; break;
  }
  status.set_status(next);
}

char* Module::allocate_real(int size) {
  if (size < 0) return nullptr;
  BlockRecord& r = blocks();
  char* ptr;
  try {
    ptr = r.data_allocator.allocate(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  try {
    detail::PlainLock lock(r.mtx);
    if (r.spare.empty()) {
      r.allocator_map[ptr] = size;
    } else {
      // A live block's address cannot be recorded already: the insertion
      // always takes the node.
      Module::AllocatorMap::node_type record = std::move(r.spare.back());
      r.spare.pop_back();
      record.key() = ptr;
      record.mapped() = size;
      r.allocator_map.insert(std::move(record));
    }
  } catch (const std::bad_alloc&) {
    // A block without record could never be returned: give it back now.
    r.data_allocator.deallocate(ptr, static_cast<size_t>(size));
    return nullptr;
  }
  return ptr;
}

void Module::deallocate_real(char* ptr) {
  if (!ptr) return;
  BlockRecord& r = blocks();
  int32_t size;
  {
    // Taking the record out under the lock makes a block returned by two
    // threads at once released by one of them only.
    detail::PlainLock lock(r.mtx);
    AllocatorMap::iterator it = r.allocator_map.find(ptr);
    if (it == r.allocator_map.end()) return;
    size = it->second;
    Module::AllocatorMap::node_type record = r.allocator_map.extract(it);
    // Within the reserved capacity: keeping it never allocates.
    if (r.spare.size() < r.spare.capacity()) r.spare.push_back(std::move(record));
  }
  r.data_allocator.deallocate(ptr, static_cast<size_t>(size));
}

int Module::countBlocks() {
  BlockRecord& r = blocks();
  detail::PlainLock lock(r.mtx);
  return static_cast<int>(r.allocator_map.size());
}

}  // namespace Quarn
