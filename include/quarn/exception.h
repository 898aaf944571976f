// The exception family for applications and parameter code (the libraries
// themselves never throw). what() returns a pointer into a process-wide
// pool of the 51 most recent texts, guarded by its own lock, so the text
// outlives the exception object. Subclasses set _why or override what().
#pragma once

#include <deque>
#include <exception>
#include <ostream>
#include <string>

#include <quarn/Export.h>

namespace Quarn {

class QUARN_EXPORT Exception : public std::exception {
 public:
  Exception();
  Exception(const Exception& e);
  Exception& operator=(const Exception& e) = default;
  ~Exception() override;

  // "process (<pid>): " + reason, or + "Quarn::Exception" when the reason is
  // empty. The pointer stays valid until at least 50 further texts have been
  // produced by any exception of the process.
  const char* what() const noexcept override;

 protected:
  // Adds a copy of s to the pool (dropping the oldest beyond 51) and returns
  // it. Thread-safe.
  const char* new_message(const std::string& s) const;
  // The pool of texts, oldest first. Only touch it through new_message.
  static std::deque<char*>& messages();

  std::string _why;
};

class QUARN_EXPORT IOException : public Exception {
 public:
  IOException(const std::string& s);
};

class QUARN_EXPORT NoMemoryException : public Exception {
 public:
  NoMemoryException(const std::string& s);
};

class QUARN_EXPORT ParameterException : public Exception {
 public:
  ParameterException(const std::string& pname);

  // "process (<pid>) : " + reason (no default for an empty reason).
  const char* what() const noexcept override;
  std::string get_name() const;

 protected:
  std::string name;
};

class QUARN_EXPORT ParameterTypeDoesNotMatch : public ParameterException {
 public:
  ParameterTypeDoesNotMatch(const std::string& name);
};

class QUARN_EXPORT ParameterNonExistent : public ParameterException {
 public:
  ParameterNonExistent(const std::string& name);
};

}  // namespace Quarn

// Writes ex.what(); each use adds one text to the pool.
QUARN_EXPORT std::ostream& operator<<(std::ostream& os, const Quarn::Exception& ex);
