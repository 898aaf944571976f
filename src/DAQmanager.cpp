// The acquisition manager: the process-wide registry and its teardown at
// exit, followed by the acquisition loop.
#include <quarn/DAQmanager.h>

#include <quarn/Module.h>
#include <quarn/RunManager.h>

namespace Quarn {

// ==== registry ==============================================================

// Order at start-up and exit: theManager is the one process-wide object whose
// destructor does work. What that teardown uses (status and level names,
// the logger, the message pool, the block record, the default trigger) is
// either a constant table or created on first use and never destroyed, so
// it is still there however the objects of the libraries are ordered.
DAQmanager DAQmanager::theManager;

namespace {
// Set once the manager has been torn down: a module or run manager that some
// later exit code destroys then finds no registry rather than a destroyed
// one. A plain flag, constant-initialised, never destroyed.
bool registry_closed = false;

template <class Object>
Object* find_in(const std::map<std::string, Object*>& m, const DAQid& id) {
  typename std::map<std::string, Object*>::const_iterator it = m.find(id.str());
  return it == m.end() ? nullptr : it->second;
}

// Erases obj's entry only when obj is what is registered there.
template <class Object>
void erase_from(std::map<std::string, Object*>& m, Object* obj) {
  typename std::map<std::string, Object*>::iterator it = m.find(obj->get_id().str());
  if (it != m.end() && it->second == obj) m.erase(it);
}

// Deletes every object still registered, in key order. The map is read
// afresh after each deletion, because a destructor may delete (and so
// unregister) other registered objects too.
template <class Object>
void delete_all(std::map<std::string, Object*>& m) {
  while (!m.empty()) {
    typename std::map<std::string, Object*>::iterator first = m.begin();
    Object* obj = first->second;
    m.erase(first);
    delete obj;
  }
}
}  // namespace

DAQmanager::DAQinternal::DAQinternal() : mngr(&DAQmanager::theManager) {}

DAQTrigger* DAQmanager::default_trigger() {
  static DAQTrigger* t = new DAQTrigger;
  return t;
}

DAQmanager::DAQmanager() : state(0), trigger(default_trigger()) {}

DAQmanager::~DAQmanager() {
  if (isRunning()) StopRun();
  deleteObservers();
  delete_all(mmap);
  delete_all(runm);
  if (this == &theManager) registry_closed = true;
}

DAQmanager* DAQmanager::theDAQmanager() { return &theManager; }

void DAQmanager::new_obj(msg tp, char* ptr) {
  MessageArg arg(Message(tp, ptr), "");
  notifyObservers(&arg);
}

void DAQmanager::addModule(Module* m) {
  if (!m || registry_closed) return;
  mmap[m->get_id().str()] = m;
  new_obj(nwModule, reinterpret_cast<char*>(m));
}

Module* DAQmanager::deleteModule(Module* m) {
  if (!m || registry_closed) return m;
  erase_from(mmap, m);
  new_obj(rmModule, reinterpret_cast<char*>(m));
  return m;
}

Module* DAQmanager::find_module(const DAQid& id) { return find_in(mmap, id); }

const DAQmanager::ModulesMap& DAQmanager::ModuleMap() { return mmap; }

int DAQmanager::countModules() { return static_cast<int>(mmap.size()); }

void DAQmanager::addRunManager(RunManager* r) {
  if (!r || registry_closed) return;
  runm[r->get_id().str()] = r;
  new_obj(nwRunManager, reinterpret_cast<char*>(r));
}

RunManager* DAQmanager::deleteRunManager(RunManager* r) {
  if (!r || registry_closed) return r;
  erase_from(runm, r);
  new_obj(rmRunManager, reinterpret_cast<char*>(r));
  return r;
}

int DAQmanager::countRunManager() { return static_cast<int>(runm.size()); }

RunManager* DAQmanager::find_runmanager(const DAQid& id) { return find_in(runm, id); }

const DAQmanager::RunManagerMap& DAQmanager::RunMmap() { return runm; }

// ==== acquisition loop ======================================================

}  // namespace Quarn
