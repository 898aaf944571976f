// Helpers of the demo's process tests: what a demo process wrote, the
// numbers in it, and the demo's series checker run as a process.
// Not thread-safe; nothing to derive.
#pragma once

#include <sys/wait.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace demo_test {

// The checker's status for a series that ends in a cut file.
const int kExitCut = 3;

using quarn_test::slurp;

// The decimal number that follows the first "prefix" in text, or -1.
inline long long numberAfter(const std::string& text, const std::string& prefix) {
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return -1;
  size_t end = at + prefix.size();
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  if (end == at + prefix.size()) return -1;
  return std::stoll(text.substr(at + prefix.size(), end - at - prefix.size()));
}

// The last "N on disk" of the plain demo's progress line in its log; 0
// when it has shown none yet.
inline long long lastOnDisk(const std::string& log) {
  const std::string text = slurp(log);
  const size_t at = text.rfind(" on disk");
  if (at == std::string::npos) return 0;
  size_t begin = at;
  while (begin > 0 && std::isdigit(static_cast<unsigned char>(text[begin - 1]))) --begin;
  return begin == at ? 0 : std::stoll(text.substr(begin, at - begin));
}

// What one run of a program did: its exit status (-1: killed or hung) and
// its standard output and error together.
struct Check {
  int exit = -1;
  std::string out;
};

// Runs program with args (in dir's scratch file check.out); blocks until it
// ends, within the process helper's bound.
inline Check check(const std::string& program, std::vector<std::string> args, const quarn_test::TempDir& dir) {
  args.insert(args.begin(), program);
  Check c;
  {
    quarn_test::ChildProcess p(args, dir.file("check.out"));
    int status = 0;
    if (p.pid() > 0 && p.wait(status) && WIFEXITED(status)) c.exit = WEXITSTATUS(status);
  }
  c.out = slurp(dir.file("check.out"));
  return c;
}

}  // namespace demo_test
