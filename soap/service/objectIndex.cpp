// The service's index of the live objects: the notices that feed it, the
// pins, the tokens and the gate.
#include "objectIndex.h"

using Quarn::DAQmanager;
using Quarn::Module;
using Quarn::RunManager;
using Quarn::detail::NoCancel;
using Quarn::detail::PlainLock;

namespace quarn_service {

namespace {

template <class T>
std::vector<std::string> keys(const std::map<std::string, T*>& m) {
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& kv : m) out.push_back(kv.first);
  return out;
}

}  // namespace

Index& Index::get() {
  static Index* index = new Index;
  return *index;
}

void Index::attach() {
  std::call_once(_attached, [this] {
    DAQmanager* mgr = DAQmanager::theDAQmanager();
    {
      PlainLock hold(_m);
      _modules = mgr->ModuleMap();
      _rms = mgr->RunMmap();
    }
    mgr->addObserver(*this);
  });
}

void Index::update(Observable*, Argument* arg) {
  const DAQmanager::MessageArg* a = dynamic_cast<const DAQmanager::MessageArg*>(arg);
  // A notice whose argument is of another type casts to null and is ignored.
  if (!a) return;
  const DAQmanager::Message& msg = (*a)();
  switch (msg.first) {
    case DAQmanager::nwModule: enter(reinterpret_cast<Module*>(msg.second)); break;
    case DAQmanager::nwRunManager: enter(reinterpret_cast<RunManager*>(msg.second)); break;
    case DAQmanager::rmModule: leave(reinterpret_cast<Module*>(msg.second)); break;
    case DAQmanager::rmRunManager: leave(reinterpret_cast<RunManager*>(msg.second)); break;
    default: break;
  }
}

void Index::unpin(const void* obj) {
  PlainLock hold(_m);
  std::map<const void*, int>::iterator it = _pins.find(obj);
  if (it == _pins.end()) return;
  // With two requests on one object the count goes 2, 1, 0. Only the last unpin erases the entry,
  // and leave() waits for the entry to be gone, not for a number.
  if (--it->second == 0) {
    _pins.erase(it);
    _cv.notify_all();
  }
}

std::vector<std::string> Index::moduleIds() {
  PlainLock hold(_m);
  return keys(_modules);
}

std::vector<std::string> Index::runManagerIds() {
  PlainLock hold(_m);
  return keys(_rms);
}

void Index::takeToken(const void* obj) {
  PlainLock hold(_m);
  while (_busy.count(obj) != 0) _cv.wait(_m);
  // Tokens do not nest: a thread that takes the same object's token twice waits for itself.
  _busy.insert(obj);
}

void Index::giveToken(const void* obj) {
  PlainLock hold(_m);
  _busy.erase(obj);
  // Pins, tokens and the gate share one condition, so waking a single thread could pick one that
  // waits for something else.
  _cv.notify_all();
}

void Index::enterShared() {
  PlainLock hold(_m);
  while (_writer || _writersWaiting != 0) _cv.wait(_m);
  // A thread already inside must not enter again: with a writer waiting, each would wait for the
  // other.
  ++_readers;
}

void Index::leaveShared() {
  PlainLock hold(_m);
  if (--_readers == 0) _cv.notify_all();
}

void Index::enterExclusive() {
  NoCancel nocancel;
  PlainLock hold(_m);
  // Counted before the wait, so enterShared() holds new requests back and _readers can only fall.
  ++_writersWaiting;
  while (_writer || _readers != 0) _cv.wait(_m);
  --_writersWaiting;
  _writer = true;
}

void Index::leaveExclusive() {
  PlainLock hold(_m);
  _writer = false;
  _cv.notify_all();
}

template <class T>
void Index::enter(T* obj) {
  if (!obj) return;
  const std::string key = obj->get_id().str();
  PlainLock hold(_m);
  // A later object with the same identifier replaces the earlier one here.
  mapOf(obj)[key] = obj;
}

// In the thread that destroys obj: out of the index, then no request may
// still use it.
template <class T>
void Index::leave(T* obj) {
  if (!obj) return;
  const std::string key = obj->get_id().str();
  NoCancel nocancel;
  PlainLock hold(_m);
  std::map<std::string, T*>& m = mapOf(obj);
  typename std::map<std::string, T*>::iterator it = m.find(key);
  // If B has replaced A under this key, A's leaving must not remove B's entry.
  if (it != m.end() && it->second == obj) m.erase(it);
  // With the entry gone, pin() no longer finds obj, so its pins only drain. A thread that itself
  // pins obj would wait here forever.
  const void* p = obj;
  while (_pins.count(p) != 0) _cv.wait(_m);
}

}  // namespace quarn_service
