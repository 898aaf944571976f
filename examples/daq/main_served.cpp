// quarn_daq_serve where there is no ZeroMQ transport: quarn_daq (see
// main_plain.cpp), steerable from outside.
//
//   quarn_daq_serve --serve [HOST:]PORT [-n events] [-b ...] [-m ...] [-o dir] [-z ...]
//
// --serve takes no data by itself: it serves on HOST:PORT (HOST 127.0.0.1
// when omitted; port 0 picks a free one, printed) and each start of the run
// manager "daq" is a run of its maximum number of events (-n at first; 0,
// no limit) into the files runk_000.dat, ... for run k, checked once it is
// over; k goes on after the highest run whose files the directory holds.
// Its settings are parameters, set between runs: record_bytes of module
// pipe; max_file_kb, compressors and max_events of daq (max_events and the
// max-events command set one limit). Pause holds the data back until
// continue; reset-monitor clears the monitor's counts. The figure on-disk (a
// module of daq) shows the run's events known to be on disk. It ends on the
// stopServer operation or SIGINT/SIGTERM, a run in progress stopped and its
// files finished; 0 (128 + the signal) when every run's files held its
// written events exactly once, 1 otherwise. QUARN_USER and QUARN_PASSWORD
// give the operator's credential; without one it serves loopback only.
// Without --serve it runs and checks as quarn_daq does; the options that
// send records are refused (main_sending.cpp has them).
#include "Files.h"
#include "Options.h"
#include "PlainRun.h"
#include "Serve.h"
#include "Verify.h"

using namespace quarn_daq;

int main(int argc, char** argv) {
  Options o;
  const int status = read_command_line(argc, argv, Build::served, o);
  if (status >= 0) return status;
  if (o.check_only) return check_directory(o.dir, o.bytes_given ? o.record_bytes : 0, o.run);
  if (!make_directory(o.dir)) return 1;
  return o.serve_at.empty() ? run_plain(o) : serve(o);
}
