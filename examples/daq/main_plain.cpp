// quarn_daq, a complete acquisition program with every part of the data
// path at work:
//
//   producer thread --pipe--> Fifo (reader thread) --> PipeModule
//     --> acquisition loop (manager's thread, paced by RecordTrigger)
//     --> DaqRunManager::writeData --> DataFiles (rotating gzip files)
//     \-> a copy of each event --> CheckingMonitor (its own thread)
//   and a Progress line redrawn by its display thread.
//
// When the run is over every file is read back with zlib and must hold
// exactly the events 0..n-1, in order and intact.
//
//   quarn_daq [-n events] [-b block-bytes] [-m max-file-kB] [-o dir] [-z engine[:threads]] [--overwrite]
//   quarn_daq -c [-r run] [-b block-bytes] [-o dir]
//
// Defaults: 200000 events of 512 bytes (the whole record, its 8-byte header
// included), files of at most 4096 kB, in the directory quarn-data (created
// when missing). A directory that holds a series already (run_000.dat, ...)
// is refused, naming the file, and nothing in it is touched; --overwrite
// removes that series first. -m 0 never starts a new file.
// -z chooses how the files are compressed: the engine zlib, libdeflate or
// isal (those the library was built with), with as many compressor threads
// (0 when left out: in the loop's thread). The default is the fastest engine
// built in (isal, then libdeflate, then zlib) with a compressor thread for
// each core beyond two (the loop's and the producer's); the program prints
// which. -z zlib:0 gives zlib's single stream at level 2, the library's own
// default. Compressed data is flushed within a second, so a kill loses no
// more than that: the progress line ends with the events known to be on
// disk.
// SIGINT or SIGTERM stops the run cleanly: the events taken so far are
// written, every file is finished and checked. A second one ends the
// program at once.
// -c takes no data: it checks the files run_000.dat, run_001.dat, ... of
// the directory (with -r k, those of served run k: runk_000.dat, ...), up to
// the first number missing, as a run would, with records of -b bytes (by
// default as long as the first record says). A series whose last file ends
// short of its trailer (the program was killed while writing it) is read to
// the cut: "cut, N events readable", the cut file named, status 3.
// Exit statuses: 0 when the files hold every event exactly once (-c: the
// series is whole), 128 + the signal's number (130 for SIGINT, 143 for
// SIGTERM) when a signal stopped the run and the files hold every event
// taken exactly once, 1 when they do not (or the run could not be made, or
// -c found a file damaged, missing its trailer with files after it, or the
// events out of order), 2 for bad arguments, 3 when -c read a series cut
// by a kill.
// This build has neither the remote-control service (quarn_daq_serve,
// main_served.cpp) nor the sending of records (main_sending.cpp).
#include "Files.h"
#include "Options.h"
#include "PlainRun.h"
#include "Verify.h"

using namespace quarn_daq;

int main(int argc, char** argv) {
  Options o;
  const int status = read_command_line(argc, argv, Build::plain, o);
  if (status >= 0) return status;
  if (o.check_only) return check_directory(o.dir, o.bytes_given ? o.record_bytes : 0, o.run);
  if (!make_directory(o.dir)) return 1;
  return run_plain(o);
}
