// The live status pages of an acquisition program, served by quarnService on
// its own port: "/" (the operator's console, a self-contained page over the
// JSON API), "/status.json" and "/metrics" (Prometheus text format).
// Every function is safe from any thread; nothing to derive.
//
// A quarnService answers with these pages unless the program sets a page
// handler of its own; a handler that adds pages calls statusPages() for the
// rest. The figures are read through quarnService::visit_objects, so they
// see the objects once a service of this process has started.
#pragma once

#include <quarn/Export.h>
#include <quarn/soap/quarnService.h>

#include <string>

namespace Quarn {

// Answers GET of "/" (also "/index.html"), "/status.json" and "/metrics",
// with or without a query; false for any other path. Blocks while a
// quarnService::Exclusive section runs.
QUARN_EXPORT quarnService::PageHandler statusPages();

// The bodies the handler sends, for programs that serve them elsewhere.
// Each blocks while a quarnService::Exclusive section runs.
//
// {"runManagers": [{"id", "status", "triggered", "written", "expected",
//   "maxEvents", "active", "rate", "efficiency", "bytes", "throughput",
//   "elapsed", "modules": [module objects]}], "unattached": [module objects]}
// where a module object has the same figures without maxEvents, active and
// modules; rate in events/s, efficiency in per cent, bytes written, throughput
// in bytes/s, elapsed in seconds; a Figure also has "figure" (its kind) and
// "value" (its whole count). Identifiers that are not valid UTF-8 carry
// U+FFFD in place of the bad bytes.
QUARN_EXPORT std::string statusJson();
// Counters as quarn_*_total, the other figures as gauges, each sample
// labelled with the object's id and kind ("run_manager" or "module"); each
// kind of Figure as quarn_<kind>_total, labelled id, kind "figure" and owner.
QUARN_EXPORT std::string statusMetrics();
// The console page: no external resources; it reads api/... next to itself.
QUARN_EXPORT const std::string& statusPageHtml();

}  // namespace Quarn
