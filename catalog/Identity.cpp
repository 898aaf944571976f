#include "Identity.h"

#include <errno.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace Quarn {
namespace catalog {

namespace {

// The start time of process pid in clock ticks since boot (field 22 of its
// stat), "" when there is no such process.
std::string startTicks(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::string();
  const size_t paren = line.rfind(')');
  if (paren == std::string::npos) return std::string();
  std::istringstream rest(line.substr(paren + 1));
  std::string field;
  // Fields 3 to 22 follow the name.
  for (int i = 3; i <= 22 && (rest >> field); ++i) {
  }
  return field;
}

}  // namespace

std::string nowIso() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  gmtime_r(&tv.tv_sec, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(tv.tv_usec));
  return buf;
}

// Who holds a run open: the process id and its start, so a reused id is
// not taken for the process that died.
std::string thisProcess() {
  const long pid = static_cast<long>(::getpid());
  return std::to_string(pid) + "/" + startTicks(pid);
}

bool processAlive(const std::string& who) {
  const size_t slash = who.find('/');
  if (slash == std::string::npos || slash == 0) return false;
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(who.c_str(), &end, 10);
  if (errno || end != who.c_str() + slash || pid <= 0) return false;
  const std::string ticks = startTicks(pid);
  return !ticks.empty() && ticks == who.substr(slash + 1);
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

}  // namespace catalog
}  // namespace Quarn
