// Named, typed, observable values that belong to a module or run manager.
// No lock: a parameter is changed and notified by one thread at a time.
// Par<T> carries the value; an application may derive from it and override
// set_from_string (and get_as_string for a value type of its own).
#pragma once

#include <quarn/DAQid.h>
#include <quarn/Export.h>
#include <quarn/ObserverModel.h>

#include <string>
#include <vector>

namespace Quarn {

// The untyped face of every parameter: its name (its key in a holder), the
// identifier of the object it belongs to, and its observers.
class QUARN_EXPORT Parameter : public Observable {
 public:
  Parameter() : name("unnamed"), _id("???") {}
  // Copies name and owner, never the observers: they registered with the
  // original, not with the copy.
  Parameter(const Parameter& p) : Observable(), name(p.name), _id(p._id) {}
  // A parameter's name is its key in a holder and its owner is fixed by the
  // holder: assigning one Parameter to another would silently change both.
  Parameter& operator=(const Parameter&) = delete;
  // Detaches every observer first (nobody is told), so nothing keeps
  // watching a parameter that is gone.
  ~Parameter() override { deleteObservers(); }

  void set_name(const std::string& n) { name = n; }
  const std::string& get_name() const { return name; }
  const DAQid& get_id() const { return _id; }
  void set_id(const DAQid& id) { _id = id; }

  // Parsing is left to application-defined parameter classes; the
  // library's own Par<T> keep this no-op, so a call changes nothing and
  // notifies nobody.
  virtual void set_from_string(const std::string& s, bool notify) {
    (void)s;
    (void)notify;
  }
  virtual std::string get_as_string() { return "???"; }

 protected:
  std::string name;
  DAQid _id;
};

// "< e0 e1 ... >": each element in its scalar text form followed by a blank;
// an empty vector gives "< >". Provided by the library for bool, short,
// unsigned short, int, unsigned int, long, unsigned long, float and double.
template <class Type>
QUARN_EXPORT std::string dump_vector(const std::vector<Type>& v);

// A parameter holding a value of type T (owned; a vector's elements too).
// The library provides get_as_string for std::string, char, unsigned char,
// bool, the signed and unsigned short, int and long, float, double, and
// vectors of bool through double; other types read "???" unless the
// application specialises Par<T>::get_as_string.
template <class T>
class QUARN_EXPORT Par : public Parameter {
 public:
  Par() : Parameter(), value() {}
  Par(const T& v) : Parameter(), value(v) {}
  // A copy is a new parameter of the same owner and name with the same value
  // and no observers.
  Par(const Par& p) : Parameter(p), value(p.value) {}
  // Takes the value only: name, owner and observers stay this parameter's
  // own. Nobody is notified (as with the in-place operator()).
  Par& operator=(const Par& p) {
    value = p.value;
    return *this;
  }
  ~Par() override {}

  // Stores a copy of v. With notify, every observer then hears an Arg<T>
  // carrying the new value and the empty code, even when the value did not
  // change; the changed flag is set for the duration of the notification.
  void set_value(const T& v, bool notify = true) {
    value = v;
    if (!notify) return;
    setChanged();
    Arg<T> arg(value, "");
    notifyObservers(&arg);
    clearChanged();
  }

  // The non-constant forms change the value in place without notification.
  const T& operator()() const { return value; }
  T& operator()() { return value; }
  const T& get_value() const { return value; }
  T& get_value() { return value; }

  std::string get_as_string() override { return Parameter::get_as_string(); }

 protected:
  T value;
};

// The element types of vector parameters; each is a scalar type too. Applies
// X to each, so declarations and library definitions share one list.
#define QUARN_PAR_ELEMENT_TYPES(X) \
  X(bool)                          \
  X(short)                         \
  X(unsigned short)                \
  X(int)                           \
  X(unsigned int)                  \
  X(long)                          \
  X(unsigned long)                 \
  X(float)                         \
  X(double)

// Text forms of the supported value types, defined in the library.
#define QUARN_PAR_TEXT(T) \
  template <>             \
  QUARN_EXPORT std::string Par<T>::get_as_string();
#define QUARN_PAR_TEXTS(T) QUARN_PAR_TEXT(T) QUARN_PAR_TEXT(std::vector<T>)
QUARN_PAR_TEXT(std::string)
QUARN_PAR_TEXT(char)
QUARN_PAR_TEXT(unsigned char)
QUARN_PAR_ELEMENT_TYPES(QUARN_PAR_TEXTS)
#undef QUARN_PAR_TEXTS
#undef QUARN_PAR_TEXT

}  // namespace Quarn
