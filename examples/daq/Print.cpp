// Whole lines from any thread.
#include "Print.h"

#include <mutex>

namespace quarn_daq {

namespace {
std::mutex g_print;
}

void say(std::ostream& out, const std::string& line) {
  std::lock_guard<std::mutex> hold(g_print);
  out << line << std::endl;
}

}  // namespace quarn_daq
