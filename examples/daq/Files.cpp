// The demo's output files: header and trailer, compression, the series.
#include "Files.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <thread>

using namespace Quarn;
namespace fs = std::filesystem;

namespace quarn_daq {

namespace {

// Writes events as a series of compressed files, each between two text blocks of fixed size, and
// finds such series again by their names. The base class calls header() and trailer() around each
// file: header() notes the name and sets the record count to 0, write() raises it, and trailer()
// prints it. All three work under the manager's lock, which keeps the count in step with the file.
std::string text_block(std::string text) {
  text.resize(kTextBytes - 1, ' ');
  return text + '\n';
}

// The cores this process may run on.
int cores() {
  // The affinity mask counts only the cores granted to this process, which may be fewer than the
  // machine has. The fallback may report 0 when unknown, hence the minimum of 1.
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

bool parse_threads(const char* text, long long& out) {
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an old error would otherwise reject a
  // good number.
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  // Refuses an empty text and trailing characters: both "isal:" and "isal:4x" fail.
  if (errno || end == text || *end || v < 0 || v > 64) return false;
  out = v;
  return true;
}

}  // namespace

std::string header_text(unsigned run, int file) {
  // For run 7, file 2 the text has 22 characters; spaces fill it to 63 and the newline makes 64.
  return text_block("quarn_daq run " + std::to_string(run) + " file " + std::to_string(file));
}

std::string trailer_text(int file, uint32_t records) {
  return text_block("end of file " + std::to_string(file) + ": " + std::to_string(records) + " events");
}

// ---- compression --------------------------------------------------------------
Compression fastest_compression() {
  Compression c;
  // Tried fastest first; with neither built in, c keeps its default, zlib.
  for (FileIOManager::Engine e : {FileIOManager::Engine::isal, FileIOManager::Engine::libdeflate})
    if (FileIOManager::has_engine(e)) {
      c.engine = e;
      break;
    }
  // 8 cores give 6 threads, 1 or 2 cores give 0, and 100 cores give 64, the most parse_compression
  // accepts too.
  c.threads = std::min(64, std::max(0, cores() - 2));
  return c;
}

bool parse_compression(const std::string& text, Compression& c) {
  const size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  long long threads = 0;
  // Without a colon the whole text is the name and threads stays 0. c is written only once the
  // engine is found, so each failure leaves it as it was.
  if (colon != std::string::npos && !parse_threads(text.c_str() + colon + 1, threads)) return false;
  for (FileIOManager::Engine e :
       {FileIOManager::Engine::zlib, FileIOManager::Engine::libdeflate, FileIOManager::Engine::isal}) {
    if (name != FileIOManager::engine_name(e)) continue;
    if (!FileIOManager::has_engine(e)) {
      std::cerr << "quarn_daq: this build of the library has no " << name << "\n";
      return false;
    }
    c.engine = e;
    c.threads = static_cast<int>(threads);
    return true;
  }
  return false;
}

std::string compression_text(FileIOManager::Engine engine, int threads) {
  return std::string(FileIOManager::engine_name(engine)) + " with " + std::to_string(threads) + " compressor thread" +
         (threads == 1 ? "" : "s") + (threads == 0 ? " (in the loop's thread)" : "");
}

// ---- the files ----------------------------------------------------------------
DataFiles::DataFiles(unsigned long max_bytes, unsigned run, const Compression& compression)
    : FileIOManager(true, max_bytes), _run(run), _engine(compression.engine) {
  set_compression(compression.engine, compression.threads);
  // The callbacks are static, so the object travels as their user pointer and is cast back there.
  set_header_func(&DataFiles::header, reinterpret_cast<char*>(this));
  set_tail_func(&DataFiles::trailer, reinterpret_cast<char*>(this));
}

int DataFiles::write(const char* ptr, size_t bflen) {
  mtx.acquire();
  const int rc = FileIOManager::write(ptr, bflen);
  // Only a record written whole counts.
  if (rc == static_cast<int>(bflen)) ++_in_file;
  mtx.release();
  return rc;
}

void DataFiles::configure(unsigned long max_bytes, int threads) {
  set_max_size(max_bytes);
  set_compression(_engine, threads);
}

namespace {
// Hands text to the manager, which delete[]s the block.
int give(const std::string& text, const char** data) {
  // The block has no terminating zero; its length goes back as the return value.
  char* block = new char[text.size()];
  std::memcpy(block, text.data(), text.size());
  *data = block;
  return static_cast<int>(text.size());
}
}  // namespace

// Both callbacks run with the manager's lock held (in open, in close and in
// the size watcher's rotation).
int DataFiles::header(const char** data, char* user) {
  DataFiles* self = reinterpret_cast<DataFiles*>(user);
  // The list is emptied when a new series starts, not at close, so names() still serves after the
  // end.
  if (self->file_number() == 0) self->_names.clear();
  self->_names.push_back(self->get_file_name());
  self->_in_file = 0;
  return give(header_text(self->_run, self->file_number()), data);
}

int DataFiles::trailer(const char** data, char* user) {
  DataFiles* self = reinterpret_cast<DataFiles*>(user);
  return give(trailer_text(self->file_number(), self->_in_file), data);
}

// ---- series in a directory ----------------------------------------------------
bool make_directory(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The return value of create_directories is no help, being false also when the directory already
  // exists.
  if (ec || !fs::is_directory(dir)) {
    std::cerr << "quarn_daq: cannot make the directory " << dir << ": "
              << (ec ? ec.message() : "a file of that name is in the way") << "\n";
    return false;
  }
  return true;
}

std::vector<std::string> plain_series_in(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  // With an error code given, a directory that cannot be read yields no entries instead of an
  // exception.
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    // In run_000.dat the first non-digit from position 4 is at 7, which is 11 - 4, where .dat
    // begins. More than 8 characters means at least one digit.
    if (name.size() > 8 && name.compare(0, 4, "run_") == 0 && name.compare(name.size() - 4, 4, ".dat") == 0 &&
        name.find_first_not_of("0123456789", 4) == name.size() - 4)
      found.push_back(e.path().string());
  }
  // Directory order is unspecified; zero padding lets a sort by text put run_002.dat before
  // run_010.dat.
  std::sort(found.begin(), found.end());
  return found;
}

std::string series_name(unsigned run, int file) {
  // 16 bytes hold even the longest int: 11 characters, .dat and the terminating zero.
  char number[16];
  std::snprintf(number, sizeof number, "%03d.dat", file);
  // Run 12, file 3 gives run12_003.dat.
  return (run == 0 ? std::string("run_") : "run" + std::to_string(run) + "_") + number;
}

std::vector<std::string> series_files(const std::string& dir, unsigned run) {
  std::vector<std::string> files;
  for (int i = 0;; ++i) {
    const std::string path = dir + "/" + series_name(run, i);
    if (!fs::exists(path)) break;
    files.push_back(path);
  }
  return files;
}

unsigned highest_run(const std::string& dir) {
  unsigned long long highest = 0;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() < 10 || name.compare(0, 3, "run") != 0 || name.compare(name.size() - 4, 4, ".dat") != 0) continue;
    const size_t bar = name.find('_');
    // bar == 3 is the plain series, which has no run number. bar <= 13 allows at most 10 digits,
    // so stoull cannot overflow. For run12_003.dat bar is 5 and the run is 12.
    if (bar == std::string::npos || bar == 3 || bar > 13 || name.find_first_not_of("0123456789", 3) != bar ||
        name.find_first_not_of("0123456789", bar + 1) != name.size() - 4 || bar + 1 == name.size() - 4)
      continue;
    highest = std::max(highest, std::stoull(name.substr(3, bar - 3)));
  }
  // Capped one below the maximum, so that the result plus 1 still fits and does not wrap to 0, the
  // plain series.
  return static_cast<unsigned>(std::min<unsigned long long>(highest, UINT32_MAX - 1));
}

}  // namespace quarn_daq
