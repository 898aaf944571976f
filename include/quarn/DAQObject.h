// Parameter holders (owned parameters whose changes reach the holder's
// observers) and DAQ objects, the base of modules and run managers.
// No lock: one thread at a time adds, looks up, notifies or destroys.
// Derived classes override add_par, get_monitor_data, reset_monitor_data.
#pragma once

#include <quarn/DAQid.h>
#include <quarn/Export.h>
#include <quarn/ObserverModel.h>
#include <quarn/Parameter.h>
#include <quarn/RunState.h>

#include <map>
#include <string>

namespace Quarn {

// An ordered map from name to parameter (ascending byte order of the names)
// that owns its parameters: each is deleted when it is displaced or when the
// holder goes. Every stored parameter is non-null, carries the name it is
// stored under and is watched once by the holder's forwarding observer.
class QUARN_EXPORT ParameterHolder : public std::map<std::string, Parameter*> {
 public:
  // Watches the holder's parameters and hands each of their notifications on
  // to its own observers, with the notifying parameter as the source and the
  // argument unchanged, synchronously and in registration order.
  class QUARN_EXPORT LocalObserver : public Observer, public Observable {
   public:
    LocalObserver(ParameterHolder& h) : H(&h), O(nullptr) {}
    ~LocalObserver() override {}

    void update(Observable* o, Argument* arg) override {
      O = o;
      notifyObservers(arg);
    }
    // Walks by position and re-reads the size after every call, as the
    // plain observable does. Re-entrant: the source is read once, so an
    // observer that changes another parameter of the holder (which forwards
    // that change first) does not make later observers hear the wrong one.
    void notifyObservers(Argument* arg) override {
      Observable* source = O;
      for (ObserverList::size_type i = 0; i < observers.size(); ++i) observers[i]->update(source, arg);
    }
    ParameterHolder* get_holder() { return H; }

    LocalObserver(const LocalObserver&) = delete;
    LocalObserver& operator=(const LocalObserver&) = delete;

   private:
    ParameterHolder* H;
    Observable* O;  // the parameter whose notification is passed on
  };

  ParameterHolder() : observer(*this) {}
  // Two holders would own (and delete) the same parameters.
  ParameterHolder(const ParameterHolder&) = delete;
  ParameterHolder& operator=(const ParameterHolder&) = delete;
  // Detaches and deletes every parameter, in name order.
  virtual ~ParameterHolder() {
    for (iterator it = begin(); it != end(); ++it) {
      it->second->deleteObservers();
      delete it->second;
    }
    clear();
  }

  // Takes ownership of par and stores it under pnam: names it pnam, stamps it
  // with *id when id is not null, and watches it. A different parameter
  // stored under pnam before is detached and deleted; the same pointer again
  // is kept once (renamed if it was stored under another name). A null name
  // or parameter is ignored.
  virtual void add_par(const char* pnam, Parameter* par, const DAQid* id = nullptr) {
    if (!pnam || !par) return;
    std::string key(pnam);
    // One parameter, one entry: a parameter stored under another name moves.
    for (iterator it = begin(); it != end();) {
      if (it->second == par && it->first != key)
        it = erase(it);
      else
        ++it;
    }
    Parameter*& slot = (*this)[key];
    if (slot && slot != par) {
      slot->deleteObservers();
      delete slot;
    }
    slot = par;
    par->set_name(key);
    if (id) par->set_id(*id);
    if (par->find(observer) == par->end()) par->addObserver(observer);
  }

  // The parameter stored under name, or null when there is none.
  Parameter* get_par(const char* name) {
    if (!name) return nullptr;
    iterator it = find(name);
    return it == end() ? nullptr : it->second;
  }
  bool has_par(const std::string& name) { return find(name) != end(); }

  // o hears every notification of every parameter of the holder.
  void addObserver(Observer& o) { observer.addObserver(o); }
  void deleteObserver(Observer& o) { observer.deleteObserver(o); }

 protected:
  LocalObserver observer;
};

// The base of modules and run managers: an identifier, a run state with the
// same identifier, and parameters that always name this object as owner.
class QUARN_EXPORT DAQObject : public ParameterHolder {
 public:
  // Identifier "???", the owner text of a parameter that belongs to nobody.
  DAQObject() : _id("???"), status(_id) {}
  DAQObject(const DAQid& id) : _id(id), status(id) {}
  ~DAQObject() override {}

  const DAQid& get_id() const { return _id; }
  const RunState GetStatus() const { return status; }
  RunState& get_status() { return status; }

  // As the holder's, but the parameter is always stamped with this object's
  // identifier; id is ignored.
  void add_par(const char* pnam, Parameter* par, const DAQid* id = nullptr) override {
    (void)id;
    ParameterHolder::add_par(pnam, par, &_id);
  }

  // Monitoring data for remote control. The default has none: size 0, *data
  // null, false. An override returns true with bytes it owns, valid until
  // its next get_monitor_data or reset_monitor_data call or its destruction.
  virtual bool get_monitor_data(int& size, char** data) {
    size = 0;
    if (data) *data = nullptr;
    return false;
  }
  // Discards accumulated monitoring data; the default has none.
  virtual void reset_monitor_data() {}

 protected:
  DAQid _id;
  RunState status;
};

}  // namespace Quarn
