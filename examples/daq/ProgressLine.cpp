// The plain demo's progress line.
#include "ProgressLine.h"

#include <algorithm>
#include <cstdio>
#include <string>

using namespace Quarn;

namespace quarn_daq {

ProgressLine::ProgressLine(double events, const DataFiles& files)
    : Progress(0, events, show_status | show_value | show_time | show_left), _files(files) {
  set_update(250000);
}

void ProgressLine::show() {
  std::lock_guard<std::mutex> hold(_drawing);
  std::string line = str();
  const std::string disk = " | " + std::to_string(_files.blocks_on_disk()) + " on disk";
  const size_t open = line.find(" ["), close = line.find("] ");
  if (open != std::string::npos && close != std::string::npos && close > open + 2) {
    const size_t bar = close - open - 2, marks = line.find_first_not_of('#', open + 2) - (open + 2);
    const size_t room = bar - std::min(bar, disk.size()), shown = room * std::min(marks, bar) / bar;
    line.replace(open + 2, bar, std::string(shown, '#') + std::string(room - shown, ' '));
  }
  line += disk;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  update();
}

// The final count is drawn before the line is ended; show() is serialised,
// so this redraw and the display thread's never cross.
void ProgressLine::finish(double events) {
  update(events);
  show();
  stop();
}

}  // namespace quarn_daq
