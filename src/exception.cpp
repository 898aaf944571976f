// The exception family and its pool of message texts.
#include <quarn/exception.h>

#include <unistd.h>

#include <cstring>
#include <sstream>

#include "detail/Locks.h"

namespace Quarn {

namespace {
constexpr std::size_t kPoolSize = 51;

struct MessagePool {
  detail::PlainMutex lock;
  std::deque<char*> texts QUARN_GUARDED_BY(lock);
};

// Created on first use and never destroyed, so what() keeps working while
// static objects are torn down at exit.
MessagePool& pool() {
  static MessagePool* const p = new MessagePool;
  return *p;
}

const char* const kFallback = "Quarn::Exception";

// "process (<pid>)" + sep + text, as both families format it.
std::string processText(const char* sep, const std::string& text) {
  std::ostringstream os;
  os << "process (" << getpid() << ")" << sep << text;
  return os.str();
}
}  // namespace

Exception::Exception() = default;
Exception::Exception(const Exception& e) : std::exception(e), _why(e._why) {}
Exception::~Exception() = default;

std::deque<char*>& Exception::messages() { return pool().texts; }

const char* Exception::new_message(const std::string& s) const {
  char* text = new char[s.size() + 1];
  std::memcpy(text, s.c_str(), s.size() + 1);
  char* evicted = nullptr;
  {
    MessagePool& p = pool();
    detail::PlainLock hold(p.lock);
    if (p.texts.size() >= kPoolSize) {
      evicted = p.texts.front();
      p.texts.pop_front();
    }
    p.texts.push_back(text);
  }
  delete[] evicted;
  return text;
}

const char* Exception::what() const noexcept {
  try {
    return new_message(processText(": ", _why.empty() ? std::string(kFallback) : _why));
  } catch (const std::exception&) {
    // Out of memory: a constant text is better than none.
    return kFallback;
  }
}

IOException::IOException(const std::string& s) { _why = s; }

NoMemoryException::NoMemoryException(const std::string& s) { _why = s; }

ParameterException::ParameterException(const std::string& pname) : name(pname) {}

const char* ParameterException::what() const noexcept {
  try {
    return new_message(processText(" : ", _why));
  } catch (const std::exception&) {
    return kFallback;
  }
}

std::string ParameterException::get_name() const { return name; }

ParameterTypeDoesNotMatch::ParameterTypeDoesNotMatch(const std::string& n) : ParameterException(n) {
  _why = "Parameter type of " + n + " does not match";
}

ParameterNonExistent::ParameterNonExistent(const std::string& n) : ParameterException(n) {
  _why = "Parameter " + n + " does not exist";
}

}  // namespace Quarn

std::ostream& operator<<(std::ostream& os, const Quarn::Exception& ex) { return os << ex.what(); }
