// The demo's series checker: reads a series of files back with zlib and
// checks that they hold the events 0, 1, ... in order, each record intact,
// each file with its header and its trailer's count. Plain functions that
// only read files, safe from any thread; a series still being written reads
// as cut.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarn_daq {

// The checker's status for a series that ends in a cut file.
const int kExitCut = 3;

// Reads every file back and checks that they hold the events 0, 1, ... in
// order, and how many (in *found). Empty text when they do, else what is
// wrong. With cut, the last file may end short (*cut says whether it does):
// the series of a killed program; any other file ending short is a fault.
std::string verify_files(const std::vector<std::string>& files, unsigned run, int record_bytes, uint64_t* found,
                         bool* cut = nullptr);

// As verify_files, and the files must hold exactly the events 0..events-1.
std::string verify(const std::vector<std::string>& files, unsigned run, uint32_t events, int record_bytes);

// The -c mode: checks the series in dir, as a run with DataFiles names it
// (run 0: the plain series; k: served run k), and says what it found.
// record_bytes 0: as its first record says. Returns the exit status: 0
// whole, kExitCut cut by a kill, 1 otherwise.
int check_directory(const std::string& dir, int record_bytes, unsigned run);

}  // namespace quarn_daq
