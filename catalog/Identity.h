// Who and when a run record names: the time now as the records write it,
// the process that holds a run open (told from a later one that reuses its
// id) and the host. Every function is safe from any thread.
#pragma once

#include <string>

namespace Quarn {
namespace catalog {

// UTC now, ISO 8601 with microseconds ("2027-01-04T11:43:20.123456Z").
std::string nowIso();
// "PID/START" of this process, START its start in clock ticks since boot.
std::string thisProcess();
// Whether the process a thisProcess() text names still runs (the same id
// started at the same tick).
bool processAlive(const std::string& who);
// The host's name, "localhost" when it cannot be read.
std::string hostName();

}  // namespace catalog
}  // namespace Quarn
