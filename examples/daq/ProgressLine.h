// The plain demo's progress line: the run's events, its time, and the events
// known to be on disk, which a kill cannot take back. The display thread
// redraws on its own clock, so its last line may lag the run by up to one
// period; show() is serialised, so it may be called from any thread.
#pragma once

#include <quarn/Progress.h>

#include <mutex>

#include "Files.h"

namespace quarn_daq {

class ProgressLine : public Quarn::Progress {
 public:
  // files: whose blocks on disk the line ends with; outlives the line.
  ProgressLine(double events, const DataFiles& files);
  // The bar gives up the room for the count on disk.
  void show() override;
  // Draws the final count, then stops the display thread (blocks until it
  // has ended) and ends the line.
  void finish(double events);

 private:
  const DataFiles& _files;
  std::mutex _drawing;
};

}  // namespace quarn_daq
