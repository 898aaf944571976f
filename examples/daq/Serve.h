// The served demo: serves the remote-control service and runs the run
// manager "daq" each time it is started, until the stopServer operation or
// SIGINT/SIGTERM. Runs in main's thread and owns every thread it starts.
#pragma once

#include <functional>
#include <memory>

#include "DaqRunManager.h"
#include "Options.h"

namespace quarn_daq {

// What the sending program adds to the run manager: where its records go
// besides (or instead of) the files. Called once, after the run manager is
// made and before the service starts; null (it said why) ends serving with
// status 1. The output lives until serving ends.
using MakeOutput = std::function<std::unique_ptr<RecordOutput>(DaqRunManager& rm)>;

// Blocks until serving ends. Returns the exit status: 0 on stopServer, 128
// + the signal, when every run's files held its written events exactly
// once; 1 otherwise, or when it cannot serve; 2 for a bad address. o.dir
// exists; make_output may be empty (files only).
int serve(const Options& o, const MakeOutput& make_output = nullptr);

}  // namespace quarn_daq
