// The demo programs' command line: one option set for the plain, served and
// sending programs, read by each main with what its build can do. Not
// thread-safe: read once, in main, before any thread starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Files.h"
#include "Settings.h"

namespace quarn_daq {

// What a program was built with: the plain program (quarn_daq), the served
// one (quarn_daq_serve with the remote-control service), and the served one
// that can also send its records (with the ZeroMQ transport).
enum class Build { plain, served, sending };

// Where a served run's records go besides (or instead of) the files.
struct SendOptions {
  std::vector<std::string> endpoints;  // none: files only
  uint32_t source = 1;
  bool drop = false;
  bool files = true;
};

struct Options {
  uint32_t events = 200000;  // -n; 0 (served only): no limit
  int record_bytes = 512;    // -b
  bool bytes_given = false;
  unsigned max_kb = 4096;  // -m
  std::string dir = "quarn-data";
  unsigned run = 0;  // -r, with -c
  bool check_only = false, overwrite = false;
  std::string serve_at;  // --serve
  // --catalog URL: the run catalogue that numbers and records the served
  // runs; --experiment NAME: whose runs they count (default: the program's).
  std::string catalog, experiment;
  SendOptions send;
  Compression compression;  // -z; the fastest built in unless given

  // The settings the first run goes by.
  SettingValues values() const;
};

// Reads argv into o. -1 when the program goes on with o (o.check_only: it
// checks a series; o.serve_at set: it serves; else a plain run); otherwise
// the exit status, 2, the usage or why printed.
int read_command_line(int argc, char** argv, Build build, Options& o);

// Text as a decimal number in [lo, hi] into out; false, leaving out, when it
// is none.
bool parse_number(const char* text, long long lo, long long hi, long long& out);

}  // namespace quarn_daq
