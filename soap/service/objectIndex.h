// The service's index of the live objects: a process-wide mirror of the
// acquisition manager's registry, fed by its notices, with the pins that
// keep an object alive for a request, the command tokens that let one
// command at a time reach an object, and the gate between requests and the
// program's Exclusive sections.
// Every member is safe from any thread; the waits block as each one says.
#pragma once

#include <quarn/DAQmanager.h>
#include <quarn/Module.h>
#include <quarn/RunManager.h>

#include "detail/Locks.h"

#include <map>
#include <mutex>  // once_flag
#include <set>
#include <string>
#include <vector>

namespace quarn_service {

// One mutex guards the maps, the pins, the tokens and the gate; each is held
// for a few map operations, or released while waiting. The waits that run
// in the program's threads (a destructor's notice, an Exclusive section)
// hold cancellation off: a destructor must not reach a cancellation point,
// and a gate left half-entered would hold every request off for good.
class Index : public Observer {
 public:
  // The one index of the process; never destroyed, so a notice at any time
  // finds it.
  static Index& get();

  // Once per process: takes the objects registered so far, then follows the
  // manager's notices.
  void attach();
  // The manager's notices: an object enters, or leaves (blocking until its
  // pins have dropped, in the thread that destroys it).
  void update(Observable*, Argument* arg) override;

  // The object registered under id, pinned; null when there is none.
  template <class T>
  T* pin(const std::string& id);
  // Drops a pin that pin() took.
  void unpin(const void* obj);

  // The identifiers registered, in their order.
  std::vector<std::string> moduleIds();
  std::vector<std::string> runManagerIds();

  // One command at a time per object: blocks while another holds obj's
  // token. Only the service's workers take one.
  void takeToken(const void* obj);
  void giveToken(const void* obj);

  // The gate between requests that read module lists and the program's
  // changes of them; an exclusive section waiting keeps new requests out.
  // Both enters block; enterExclusive holds cancellation off while it waits.
  void enterShared();
  void leaveShared();
  void enterExclusive();
  void leaveExclusive();

  // Monitor hooks hand out bytes valid until their next call: one call at a
  // time in the process, the bytes copied before the next.
  Quarn::detail::PlainMutex monitor;

 private:
  Index() = default;

  Quarn::DAQmanager::ModulesMap& mapOf(Quarn::Module*) QUARN_REQUIRES(_m) { return _modules; }
  Quarn::DAQmanager::RunManagerMap& mapOf(Quarn::RunManager*) QUARN_REQUIRES(_m) { return _rms; }
  template <class T>
  T* find(T* kind, const std::string& id) QUARN_REQUIRES(_m);
  template <class T>
  void enter(T* obj);
  template <class T>
  void leave(T* obj);

  // Guards attach()'s one run.
  std::once_flag _attached;
  // Guards everything below.
  Quarn::detail::PlainMutex _m;
  // Waited on with _m: pins dropped, tokens given back, the gate opened.
  Quarn::detail::PlainCondition _cv;
  // The registered modules and run managers, by identifier text.
  Quarn::DAQmanager::ModulesMap _modules QUARN_GUARDED_BY(_m);
  Quarn::DAQmanager::RunManagerMap _rms QUARN_GUARDED_BY(_m);
  // Requests using each object.
  std::map<const void*, int> _pins QUARN_GUARDED_BY(_m);
  // Objects a command holds the token of.
  std::set<const void*> _busy QUARN_GUARDED_BY(_m);
  // Requests inside the gate.
  int _readers QUARN_GUARDED_BY(_m) = 0;
  // Exclusive sections waiting for the gate.
  int _writersWaiting QUARN_GUARDED_BY(_m) = 0;
  // An exclusive section holds the gate.
  bool _writer QUARN_GUARDED_BY(_m) = false;
};

template <class T>
T* Index::pin(const std::string& id) {
  Quarn::detail::PlainLock hold(_m);
  T* obj = find(static_cast<T*>(nullptr), id);
  if (obj) ++_pins[obj];
  return obj;
}

template <class T>
T* Index::find(T* kind, const std::string& id) {
  const std::map<std::string, T*>& m = mapOf(kind);
  typename std::map<std::string, T*>::const_iterator it = m.find(id);
  return it == m.end() ? nullptr : it->second;
}

// A pinned object for the span of a scope.
template <class T>
class Pinned {
 public:
  explicit Pinned(const std::string& id) : _obj(Index::get().pin<T>(id)) {}
  ~Pinned() {
    if (_obj) Index::get().unpin(_obj);
  }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  T* get() const { return _obj; }
  T* operator->() const { return _obj; }
  explicit operator bool() const { return _obj != nullptr; }

 private:
  T* _obj;
};

// A run manager, or else a module, under one identifier, pinned.
struct Target {
  explicit Target(const std::string& id) : rm(id), mod(rm ? std::string() : id) {}
  Quarn::DAQObject* object() const {
    if (rm) return rm.get();
    return mod.get();
  }
  Pinned<Quarn::RunManager> rm;
  Pinned<Quarn::Module> mod;
};

// An object's command token for the span of a scope; blocks until it is free.
class Token {
 public:
  explicit Token(const void* obj) : _obj(obj) { Index::get().takeToken(obj); }
  ~Token() { Index::get().giveToken(_obj); }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

 private:
  const void* _obj;
};

// A request's place inside the gate for the span of a scope; blocks while
// an Exclusive section runs or waits.
class SharedGate {
 public:
  SharedGate() { Index::get().enterShared(); }
  ~SharedGate() { Index::get().leaveShared(); }
  SharedGate(const SharedGate&) = delete;
  SharedGate& operator=(const SharedGate&) = delete;
};

}  // namespace quarn_service
