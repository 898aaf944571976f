// Synchronous notifications: an Observable keeps an ordered list of Observers
// and hands each an Argument, in the notifying thread, one after the other.
// No locking: one thread at a time changes or notifies a given list.
// Observers override update(); payloads derive from Argument (usually Arg<T>).
#pragma once

#include <quarn/Export.h>

#include <algorithm>
#include <string>
#include <vector>

// Base of all notification payloads; code is free-form (the framework's own
// notifications leave it empty).
class QUARN_EXPORT Argument {
 public:
  Argument() {}
  Argument(const std::string& code) : code(code) {}
  virtual ~Argument() {}

  const std::string& get_code() const { return code; }
  void set_code(const std::string& c) { code = c; }

 private:
  std::string code;
};

// A payload carrying one value. The receiver knows which T its subjects send.
template <class T>
class QUARN_EXPORT Arg : public Argument {
 public:
  Arg(const T& value, const std::string& code) : Argument(code), value(value) {}
  // With the empty code, without building a text for it.
  explicit Arg(const T& value) : value(value) {}

  T& get_value() { return value; }
  operator T() const { return value; }
  const T& operator()() const { return value; }

 private:
  T value;
};

class Observable;

// A listener. Destroying it does not detach it: whoever registered it removes
// it from its observables first.
class QUARN_EXPORT Observer {
 public:
  virtual ~Observer() {}
  // Called in the notifying thread; arg belongs to the notifier and must not
  // be kept beyond the call.
  virtual void update(Observable* o, Argument* arg) = 0;
};

// A subject with an ordered, non-owning list of observers (duplicates allowed).
// Copies share the observers and the change flag. The change flag is for
// subclasses marking pending changes; notification neither reads nor clears it.
class QUARN_EXPORT Observable {
 public:
  typedef std::vector<Observer*> ObserverList;
  typedef ObserverList::iterator iterator;

 private:
  bool changed;

 protected:
  ObserverList observers;

  virtual void setChanged() { changed = true; }
  virtual void clearChanged() { changed = false; }

 public:
  Observable() : changed(false) {}
  // Releases the list only; the observers are not told.
  virtual ~Observable() {}

  // Appends at the end, no duplicate check.
  virtual void addObserver(Observer& o) { observers.push_back(&o); }
  // Removes the earliest occurrence of o, if any, keeping the order of the rest.
  virtual void deleteObserver(Observer& o) {
    iterator it = find(o);
    if (it != observers.end()) observers.erase(it);
  }
  virtual void deleteObservers() { observers.clear(); }
  virtual int countObservers() const { return static_cast<int>(observers.size()); }
  virtual bool hasChanged() const { return changed; }

  // Calls update(this, arg) on each entry in list order, synchronously.
  // Walks by position and re-reads the size after every call, so an update
  // that changes this list never makes the walk touch freed storage.
  virtual void notifyObservers(Argument* arg) {
    for (ObserverList::size_type i = 0; i < observers.size(); ++i) observers[i]->update(this, arg);
  }

  // First occurrence of o, or end().
  iterator find(Observer& o) { return std::find(observers.begin(), observers.end(), &o); }
  iterator begin() { return observers.begin(); }
  iterator end() { return observers.end(); }
  const ObserverList& Observers() { return observers; }
};
