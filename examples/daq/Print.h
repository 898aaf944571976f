// Whole lines to a stream from any thread: the lines of the service's
// threads, the loop's and main's never cross.
#pragma once

#include <ostream>
#include <string>

namespace quarn_daq {

// Writes line and its end to out; blocks while another thread writes one.
void say(std::ostream& out, const std::string& line);

}  // namespace quarn_daq
