// The parameters of a run manager and its modules as a run starts, typed:
// scalars in their text form, vectors as JSON arrays.
#pragma once

#include <quarn/RunRecords.h>

#include <vector>

namespace Quarn {

class RunManager;

namespace catalog {

// Reads rm's and its modules' parameters: call between runs or at a start,
// when nothing changes them.
std::vector<RunRecord::Parameter> parametersOf(RunManager& rm);

}  // namespace catalog
}  // namespace Quarn
