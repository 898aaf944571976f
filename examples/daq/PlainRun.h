// The plain demo's run: one series of events 0..n-1 from the source through
// the loop into the files, with a monitor and a progress line, then every
// file read back. Runs in main's thread and owns every thread it starts.
#pragma once

#include "Options.h"

namespace quarn_daq {

// Blocks until the run is over and its files are checked; SIGINT or
// SIGTERM stop it cleanly meanwhile. Returns the exit status: 0 every event
// on disk exactly once, 128 + the signal when one stopped the run and the
// files hold every event taken, 1 otherwise. o.dir exists.
int run_plain(const Options& o);

}  // namespace quarn_daq
