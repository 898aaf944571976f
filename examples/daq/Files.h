// The demo's output files: a series of rotating gzip files, each with a
// header block and a trailer block that counts its records, the choice of
// their compression, and the series a directory holds. DataFiles is used by
// the loop's thread (write) and the manager's own threads under its lock;
// the rest are plain functions.
#pragma once

#include <quarn/FileIOManager.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quarn_daq {

// The run named in the plain series' headers (run_000.dat, ...).
const unsigned kRunNumber = 1;

// ---- header and trailer -------------------------------------------------------
// Both lines of text padded to a fixed size, so a reader can strip them
// without parsing. The trailer counts the records written into its file, so
// a reader can tell that the file holds all of them.
const size_t kTextBytes = 64;

std::string header_text(unsigned run, int file);
std::string trailer_text(int file, uint32_t records);

// ---- compression --------------------------------------------------------------
// How a series is compressed: an engine built into the library, with as
// many compressor threads (0: in the loop's thread).
struct Compression {
  Quarn::FileIOManager::Engine engine = Quarn::FileIOManager::Engine::zlib;
  int threads = 0;
};

// The demo's default: the fastest engine built in (isal, then libdeflate,
// then zlib), with a compressor thread for each core beyond the two that
// the loop and the producer keep busy. zlib:0, zlib's single stream in the
// loop's thread, is the library's own default.
Compression fastest_compression();

// engine[:threads] (0-64 threads) into c; false, leaving c, when the text is
// not one, with why on standard error when the engine is not built in.
bool parse_compression(const std::string& text, Compression& c);

// "isal with 2 compressor threads", as the program prints it.
std::string compression_text(Quarn::FileIOManager::Engine engine, int threads);

// ---- the files ----------------------------------------------------------------
class DataFiles : public Quarn::FileIOManager {
 public:
  DataFiles(unsigned long max_bytes, unsigned run, const Compression& compression);
  // The trailer uses this class's members, which are gone by the time the
  // base destructor would write it.
  ~DataFiles() override { close(); }

  // Counts the record under the manager's own (re-entrant) lock: a rotation
  // writes the trailer under the same lock, so it can never fall between a
  // write and its count.
  int write(const char* ptr, size_t bflen) override;

  // The run named in the headers of the next series; set while closed.
  void set_run(unsigned run) { _run = run; }
  // File size and compressor threads of the next series; set while closed.
  void configure(unsigned long max_bytes, int threads);
  Engine engine() const { return _engine; }
  // The files of the last series, in order. Stable once closed.
  const std::vector<std::string>& names() const { return _names; }

 private:
  static int header(const char** data, char* user);
  static int trailer(const char** data, char* user);

  unsigned _run;
  Engine _engine;
  uint32_t _in_file = 0;
  std::vector<std::string> _names;
};

// ---- series in a directory ----------------------------------------------------
// Makes dir (and its parents) when missing; false, with why on standard
// error, when it cannot be made or is not a directory.
bool make_directory(const std::string& dir);

// The files of the plain series in dir that exist: run_000.dat, ... (any
// number, gaps included), in order.
std::vector<std::string> plain_series_in(const std::string& dir);

// File number file of series run, as DataFiles names it: run_000.dat, ...
// for the plain series (run 0), runk_000.dat, ... for served run k.
std::string series_name(unsigned run, int file);

// The files of series run in dir, up to the first number missing.
std::vector<std::string> series_files(const std::string& dir, unsigned run);

// The highest k of the served runs' files runk_NNN.dat in dir; 0 when none.
unsigned highest_run(const std::string& dir);

}  // namespace quarn_daq
