// A complete acquisition program, with every part of the data path at work:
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
//   quarn_daq [-n events] [-b block-bytes] [-m max-file-kB] [-o dir]
//   quarn_daq -c [-b block-bytes] [-o dir]
//
// Defaults: 200000 events of 512 bytes (the whole record, its 8-byte header
// included), files of at most 4096 kB, in the directory quarn-data (created
// when missing; files of an earlier run there are overwritten as the new
// series reaches their numbers). -m 0 never starts a new file.
// SIGINT or SIGTERM stops the run cleanly: the events taken so far are
// written, every file is finished and checked. A second one ends the
// program at once.
// -c takes no data: it checks the files run_000.dat, run_001.dat, ... of
// the directory, up to the first number missing, as a run would.
// Exits with 0 when the files hold every event exactly once, 128 + the
// signal's number (130 for SIGINT, 143 for SIGTERM) when a signal stopped
// the run and the files hold every event taken exactly once, 1 when they do
// not (or the run could not be made), 2 for bad arguments.
#include <quarn/DAQmanager.h>
#include <quarn/Fifo.h>
#include <quarn/FileIOManager.h>
#include <quarn/Module.h>
#include <quarn/Monitor.h>
#include <quarn/Progress.h>
#include <quarn/RunManager.h>
#include <quarn/StopSignal.h>
#include <quarn/logger.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

using namespace Quarn;
namespace fs = std::filesystem;

namespace {

const unsigned kRunNumber = 1;

// ---- the event record -------------------------------------------------------
// A record is a header (event number, then the record's whole length in
// bytes, both 32-bit in host order) followed by a payload that is a function
// of the event number. So every record tells by itself whether it is the
// event it claims to be, whoever looks at it: the monitor, or the reader of
// the files.
const int kHeaderBytes = 8;

struct RecordHeader {
  uint32_t number;
  uint32_t bytes;
};

RecordHeader header_of(const char* p) {
  RecordHeader h;
  std::memcpy(&h.number, p, 4);
  std::memcpy(&h.bytes, p + 4, 4);
  return h;
}

// Word k of the payload of event n: well mixed, so that a record moved, cut
// or mixed with another is caught; only half of each byte is random, so the
// files compress to about half their size, as real data often does.
uint32_t payload_word(uint32_t n, uint32_t k) {
  uint32_t x = n * 0x9E3779B1u + k * 0x85EBCA77u + 1;
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  x ^= x >> 12;
  x *= 0x297A2D39u;
  x ^= x >> 15;
  return x & 0x0F0F0F0Fu;
}

void make_record(uint32_t n, int bytes, char* out) {
  const uint32_t head[2] = {n, static_cast<uint32_t>(bytes)};
  std::memcpy(out, head, kHeaderBytes);
  uint32_t k = 0;
  for (int i = kHeaderBytes; i < bytes; i += 4, ++k) {
    const uint32_t w = payload_word(n, k);
    std::memcpy(out + i, &w, static_cast<size_t>(std::min(4, bytes - i)));
  }
}

// Null when the size bytes at p are a sound record of its own event number
// (stored in *number), else what is wrong with them.
const char* record_fault(const char* p, int size, uint32_t* number) {
  if (!p || size < kHeaderBytes) return "a block too short to hold a record header";
  const RecordHeader h = header_of(p);
  *number = h.number;
  if (h.bytes != static_cast<uint32_t>(size)) return "a record whose length field does not match its size";
  uint32_t k = 0;
  for (int i = kHeaderBytes; i < size; i += 4, ++k) {
    const uint32_t w = payload_word(h.number, k);
    if (std::memcmp(p + i, &w, static_cast<size_t>(std::min(4, size - i))) != 0)
      return "a record whose payload does not belong to its event number";
  }
  return nullptr;
}

// ---- the data source --------------------------------------------------------
// Stands in for the front-end electronics: writes the records of events
// 0..n-1 into a pipe in chunks of random size, so that records reach the
// reading side cut anywhere, as bytes from a device would. Stopped by its
// owner with stop(); a write blocked on a full pipe is a cancellation point.
class Producer : public Thread {
 public:
  Producer(int fd, uint32_t events, int record_bytes)
      : _fd(fd), _events(events), _bytes(record_bytes) {}

  void run() override {
    // A fixed seed, so that every run cuts the stream the same way.
    std::minstd_rand rng(20240601);
    std::uniform_int_distribution<size_t> chunk(1, 4096);
    const size_t bytes = static_cast<size_t>(_bytes);
    std::vector<char> batch;
    uint64_t next = 0;
    while (next < _events) {
      // Records are made in batches of about 64 kB and sent in random cuts.
      batch.clear();
      while (next < _events && (batch.empty() || batch.size() + bytes <= 65536)) {
        batch.resize(batch.size() + bytes);
        make_record(static_cast<uint32_t>(next++), _bytes, batch.data() + batch.size() - bytes);
      }
      for (size_t off = 0; off < batch.size();) {
        const size_t len = std::min(chunk(rng), batch.size() - off);
        const ssize_t n = ::write(_fd, batch.data() + off, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          _error = errno;
          return;
        }
        off += static_cast<size_t>(n);
      }
    }
  }

  int error() const { return _error; }  // errno of a failed write, 0 if none

 private:
  int _fd;
  uint32_t _events;
  int _bytes;
  std::atomic<int> _error{0};
};

// ---- the module ---------------------------------------------------------------
// Reads records out of a Fifo that a reader thread fills from the pipe. The
// Fifo only tells "some bytes are there", and a record may arrive in many
// pieces, so the module builds the record as its bytes come: collect() moves
// what the Fifo holds into the block of the record being built and waits
// only when the Fifo is empty. Waiting for the Fifo to hold a whole record
// instead would turn into a busy loop while a record is half there.
// All of it runs in the loop's thread, so nothing here is locked.
class PipeModule : public Module {
 public:
  PipeModule(const DAQid& id, Fifo& fifo) : Module(id), _fifo(fifo) {}
  ~PipeModule() override { drop(); }

  int GetReady() override { return 0; }
  int PrepareForRun() override { return 0; }
  int Start(int) override { return 0; }
  // A record half built when the run stops is given back; the rest of it is
  // still in the Fifo, so a later run could not use it anyway.
  int Stop(int) override {
    drop();
    return 0;
  }
  int Pause() override { return 0; }
  int Continue() override { return 0; }
  int Reset() override {
    drop();
    return 0;
  }
  int Trigger() override { return 0; }
  void flush() override {}

  // Blocks up to timeout_us microseconds each time the Fifo runs dry; true
  // once a whole record is ready for getData.
  bool collect(int timeout_us) {
    while (!hasData()) {
      if (_broken) return false;
      int avail = _fifo.data_available();
      if (avail == 0 && (avail = _fifo.wait_for_data(timeout_us)) == 0) return false;
      // Never more than the record still needs: the next record's bytes
      // stay in the Fifo. With one consumer, reading no more than is
      // available never blocks.
      if (!_block) {
        const int n = std::min(avail, kHeaderBytes - _head_got);
        _head_got += _fifo.read(_head + _head_got, n);
        if (_head_got == kHeaderBytes) begin_record();
      } else {
        const int n = std::min(avail, _size - _got);
        _got += _fifo.read(_block + _got, n);
      }
    }
    return true;
  }

  bool hasData() override { return _block && _got == _size; }

  // Hands out the record built by collect(); the run manager gives the
  // block back through deallocate once it is written.
  char* getData(int& size) override {
    if (!hasData()) return nullptr;
    char* block = _block;
    size = _size;
    _block = nullptr;
    _head_got = _got = 0;
    return block;
  }

  // The stream cannot be followed any more (a length no record can have):
  // there is no telling where the next record starts.
  bool broken() const { return _broken; }

 private:
  static const int kMaxRecord = 1 << 20;

  void begin_record() {
    const RecordHeader h = header_of(_head);
    if (h.bytes < static_cast<uint32_t>(kHeaderBytes) || h.bytes > static_cast<uint32_t>(kMaxRecord) ||
        !(_block = allocate(static_cast<int>(h.bytes)))) {
      Quarn::ostream log;
      log << loglevel(Log::error) << "PipeModule: cannot take a record of " << h.bytes << " bytes (event "
          << h.number << "); the stream is lost" << std::endl;
      _broken = true;
      return;
    }
    _size = static_cast<int>(h.bytes);
    std::memcpy(_block, _head, kHeaderBytes);
    _got = kHeaderBytes;
  }

  void drop() {
    if (_block) deallocate(_block);
    _block = nullptr;
    _head_got = _got = 0;
  }

  Fifo& _fifo;
  char _head[kHeaderBytes] = {};
  int _head_got = 0;         // header bytes read so far
  char* _block = nullptr;    // the record being built, from allocate
  int _size = 0;             // its length, from its header
  int _got = 0;              // bytes of it read so far
  std::atomic<bool> _broken{false};  // read by main as well
};

// Tells the loop that an event is there once the module has a whole record.
// It returns false when no byte came for a while, so the loop goes round
// (and may be stopped) instead of hanging on a silent source.
class RecordTrigger : public DAQTrigger {
 public:
  RecordTrigger(PipeModule& m, int timeout_us) : _module(m), _timeout(timeout_us) {}
  bool operator()() override {
    if (_module.collect(_timeout)) return true;
    if (_module.broken()) {
      // No record can be found in this stream any more: end the run (from
      // inside the loop this returns at once; the loop leaves after this
      // pass) instead of asking again and again.
      DAQmanager::theDAQmanager()->StopRun();
      return false;
    }
    ++_timeouts;
    return false;
  }
  unsigned timeouts() const { return _timeouts; }

 private:
  PipeModule& _module;
  int _timeout;
  std::atomic<unsigned> _timeouts{0};
};

// ---- output files -------------------------------------------------------------
// Every file starts with a header block and ends with a trailer block, both
// lines of text padded to a fixed size so a reader can strip them without
// parsing. The trailer counts the records written into its file, so a
// reader can tell that the file holds all of them.
const size_t kTextBytes = 64;

std::string text_block(std::string text) {
  text.resize(kTextBytes - 1, ' ');
  return text + '\n';
}

std::string header_text(unsigned run, int file) {
  return text_block("quarn_daq run " + std::to_string(run) + " file " + std::to_string(file));
}

std::string trailer_text(int file, uint32_t records) {
  return text_block("end of file " + std::to_string(file) + ": " + std::to_string(records) + " events");
}

class DataFiles : public FileIOManager {
 public:
  DataFiles(unsigned long max_bytes, unsigned run) : FileIOManager(true, max_bytes), _run(run) {
    set_header_func(&DataFiles::header, reinterpret_cast<char*>(this));
    set_tail_func(&DataFiles::trailer, reinterpret_cast<char*>(this));
  }
  // The trailer uses this class's members, which are gone by the time the
  // base destructor would write it.
  ~DataFiles() override { close(); }

  // Counts the record under the manager's own (re-entrant) lock: a rotation
  // writes the trailer under the same lock, so it can never fall between a
  // write and its count.
  int write(const char* ptr, size_t bflen) override {
    mtx.acquire();
    const int rc = FileIOManager::write(ptr, bflen);
    if (rc == static_cast<int>(bflen)) ++_in_file;
    mtx.release();
    return rc;
  }

  // The files of the last series, in order. Stable once closed.
  const std::vector<std::string>& names() const { return _names; }

 private:
  // Both callbacks run with the manager's lock held (in open, in close and
  // in the size watcher's rotation); the manager delete[]s the block.
  static int header(const char** data, char* user) {
    DataFiles* self = reinterpret_cast<DataFiles*>(user);
    if (self->file_number() == 0) self->_names.clear();
    self->_names.push_back(self->get_file_name());
    self->_in_file = 0;
    return give(header_text(self->_run, self->file_number()), data);
  }
  static int trailer(const char** data, char* user) {
    DataFiles* self = reinterpret_cast<DataFiles*>(user);
    return give(trailer_text(self->file_number(), self->_in_file), data);
  }
  static int give(const std::string& text, const char** data) {
    char* block = new char[text.size()];
    std::memcpy(block, text.data(), text.size());
    *data = block;
    return static_cast<int>(text.size());
  }

  unsigned _run;
  uint32_t _in_file = 0;
  std::vector<std::string> _names;
};

// ---- the progress line ----------------------------------------------------------
// The display thread redraws on its own clock, so its last line may lag the
// run by up to one period. finish() draws the final count before the line is
// ended; show() is serialised so the two redraws never cross.
class ProgressLine : public Progress {
 public:
  explicit ProgressLine(double events)
      : Progress(0, events, show_status | show_value | show_time | show_left) {
    set_update(250000);
  }
  void show() override {
    std::lock_guard<std::mutex> hold(_drawing);
    Progress::show();
  }
  void finish(double events) {
    update(events);
    show();
    stop();
  }

 private:
  std::mutex _drawing;
};

// ---- monitoring -------------------------------------------------------------------
// Sees copies of the events in its own thread. The acquisition never waits
// for it: when its queue is full, copies are not made, so event numbers may
// skip, but they never repeat or go backwards.
class CheckingMonitor : public Monitor {
 public:
  explicit CheckingMonitor(int queue) : Monitor(queue) {}
  // user_run uses this class's members: stop the consumer while they exist.
  ~CheckingMonitor() override {
    if (is_running()) stop_monitor();
  }

  bool user_run(Event* ev) override {
    uint32_t number = 0;
    if (record_fault(ev->data(), ev->size(), &number) || (_seen > 0 && number <= _last)) {
      ++_faults;
    } else {
      _skipped += number - (_seen > 0 ? uint64_t(_last) + 1 : 0);
      ++_seen;
      _last = number;
    }
    return true;
  }

  // Read once the consumer has been stopped (joined).
  uint64_t seen() const { return _seen; }
  uint64_t skipped() const { return _skipped; }
  uint64_t faults() const { return _faults; }

 private:
  uint64_t _seen = 0, _skipped = 0, _faults = 0;
  uint32_t _last = 0;
};

// ---- the run manager ----------------------------------------------------------------
// Writes each event's block into the files and moves the progress line.
class DaqRunManager : public RunManager {
 public:
  DaqRunManager(const DAQid& id, DataFiles& files, ProgressLine& progress)
      : RunManager(id), _files(files), _progress(progress) {}

  int writeData(int size, const char* data) override {
    const int n = _files.write(data, static_cast<size_t>(size));
    if (n == size) return n;
    // Data that cannot be written ends the run: a short run is better than
    // one that goes on losing events.
    if (!_write_failed.exchange(true)) {
      Quarn::ostream log;
      log << loglevel(Log::error) << "cannot write to " << _files.get_file_name() << "; stopping the run"
          << std::endl;
    }
    PrepareToStop(true);
    return 0;
  }

  void EndOfEvent() override { _progress.update(status.n_trigger()); }

  bool write_failed() const { return _write_failed; }

 private:
  DataFiles& _files;
  ProgressLine& _progress;
  std::atomic<bool> _write_failed{false};
};

// ---- reading the files back -----------------------------------------------------------
// Unread bytes of a gzip stream, refilled on demand.
class GzBuffer {
 public:
  explicit GzBuffer(gzFile in) : _in(in), _data(1 << 16) {}

  // Tries to hold at least want unread bytes; returns how many it holds
  // (fewer only at the end of the stream, or on an error).
  size_t fill(size_t want) {
    if (held() >= want) return held();
    std::memmove(_data.data(), _data.data() + _pos, held());
    _end -= _pos;
    _pos = 0;
    if (_data.size() < want) _data.resize(want);
    while (held() < want && !_error) {
      const int n = gzread(_in, _data.data() + _end, static_cast<unsigned>(_data.size() - _end));
      if (n < 0) _error = true;
      if (n <= 0) break;
      _end += static_cast<size_t>(n);
    }
    return held();
  }
  size_t held() const { return _end - _pos; }
  const char* at() const { return _data.data() + _pos; }
  void consume(size_t n) { _pos += n; }
  bool error() const { return _error; }

 private:
  gzFile _in;
  std::vector<char> _data;
  size_t _pos = 0, _end = 0;
  bool _error = false;
};

// Checks one file: its header, then records that must be the events from
// *next on, then its trailer. Advances *next past the file's records.
// Returns an empty text when the file is sound, else what is wrong.
std::string check_stream(gzFile in, unsigned run, int file, int record_bytes, uint64_t* next) {
  GzBuffer buf(in);
  const bool whole_header = buf.fill(kTextBytes) >= kTextBytes;
  // zlib reads a file that is not gzip as it is; the output must be gzip.
  if (gzdirect(in)) return "it is not a gzip stream";
  if (!whole_header || std::memcmp(buf.at(), header_text(run, file).data(), kTextBytes) != 0)
    return "it does not start with its header";
  buf.consume(kTextBytes);

  // A trailer's worth of bytes is always held back, so that the trailer is
  // never taken for a record.
  const size_t step = static_cast<size_t>(record_bytes);
  uint32_t records = 0;
  while (buf.fill(step + kTextBytes) >= step + kTextBytes) {
    uint32_t number = 0;
    if (const char* fault = record_fault(buf.at(), record_bytes, &number))
      return std::string("after ") + std::to_string(records) + " events it holds " + fault;
    if (number != *next)
      return "after " + std::to_string(records) + " events it holds event " + std::to_string(number) +
             " where event " + std::to_string(*next) + " was due";
    buf.consume(step);
    ++records;
    ++*next;
  }
  if (buf.error()) return "its gzip stream is damaged";
  if (buf.held() != kTextBytes) return "it ends with a part of a record, or its trailer is cut";
  if (std::memcmp(buf.at(), trailer_text(file, records).data(), kTextBytes) != 0)
    return "its trailer does not say it holds the " + std::to_string(records) + " events found in it";
  return "";
}

// Reads every file back and checks that they hold the events 0, 1, ... in
// order, and how many (in *found). Empty text when they do, else what is
// wrong.
std::string verify_files(const std::vector<std::string>& files, unsigned run, int record_bytes,
                         uint64_t* found) {
  uint64_t& next = *found;
  next = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    gzFile in = gzopen(files[i].c_str(), "rb");
    if (!in) return files[i] + ": cannot be opened: " + std::strerror(errno);
    gzbuffer(in, 1 << 17);
    std::string fault = check_stream(in, run, static_cast<int>(i), record_bytes, &next);
    // A gzip stream cut short reads as a clean end of file: only closing
    // tells, and then that is what went wrong, whatever the bytes showed.
    if (gzclose(in) != Z_OK) fault = "its gzip stream is cut short or damaged";
    if (!fault.empty()) return files[i] + ": " + fault;
  }
  return "";
}

// As verify_files, and the files must hold exactly the events 0..events-1.
std::string verify(const std::vector<std::string>& files, unsigned run, uint32_t events, int record_bytes) {
  uint64_t next = 0;
  const std::string fault = verify_files(files, run, record_bytes, &next);
  if (!fault.empty()) return fault;
  if (next != events)
    return "the files hold " + std::to_string(next) + " events instead of " + std::to_string(events);
  return "";
}

// ---- command line ---------------------------------------------------------------------
bool parse(const char* text, long long lo, long long hi, long long& out) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno || end == text || *end || v < lo || v > hi) return false;
  out = v;
  return true;
}

int usage(const char* prog) {
  std::cerr << "usage: " << prog
            << " [-n events (1-4294967295)] [-b block-bytes (8-1048576)] [-m max-file-kB (0-4194304)]"
               " [-o dir]\n       "
            << prog << " -c [-b block-bytes] [-o dir]\n";
  return 2;
}

// The -c mode: the series in dir, as a run with DataFiles names it.
int check_directory(const std::string& dir, int record_bytes) {
  std::vector<std::string> files;
  for (int i = 0;; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/run_%03d.dat", i);
    if (!fs::exists(dir + name)) break;
    files.push_back(dir + name);
  }
  if (files.empty()) {
    std::cerr << "quarn_daq: no file run_000.dat in " << dir << "\n";
    return 1;
  }
  uint64_t found = 0;
  const std::string fault = verify_files(files, kRunNumber, record_bytes, &found);
  if (!fault.empty()) {
    std::cerr << "quarn_daq: " << fault << "\n";
    return 1;
  }
  std::cout << "verified " << found << " events in " << files.size() << " files" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  long long events = 200000, bytes = 512, max_kb = 4096;
  std::string dir = "quarn-data";
  bool check_only = false;
  for (int opt; (opt = ::getopt(argc, argv, "n:b:m:o:c")) != -1;) {
    bool ok = true;
    switch (opt) {
      case 'c': check_only = true; break;
      case 'n': ok = parse(optarg, 1, 4294967295LL, events); break;
      case 'b': ok = parse(optarg, kHeaderBytes, 1 << 20, bytes); break;
      case 'm': ok = parse(optarg, 0, 4194304, max_kb); break;
      case 'o': ok = *optarg != '\0'; dir = optarg; break;
      default: ok = false;
    }
    if (!ok) return usage(argv[0]);
  }
  if (optind != argc) return usage(argv[0]);
  const uint32_t n_events = static_cast<uint32_t>(events);
  const int record_bytes = static_cast<int>(bytes);
  if (check_only) return check_directory(dir, record_bytes);

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    std::cerr << "quarn_daq: cannot make the directory " << dir << ": "
              << (ec ? ec.message() : "a file of that name is in the way") << "\n";
    return 1;
  }

  // ---- the data path, from source to disk ----
  int pipe_fd[2];
  if (::pipe2(pipe_fd, O_CLOEXEC) != 0) {
    std::cerr << "quarn_daq: pipe: " << std::strerror(errno) << "\n";
    return 1;
  }
  // Starts small; the reader thread grows it (up to its ceiling) when the
  // loop falls behind, and leaves the rest in the pipe beyond that.
  Fifo fifo(1 << 16);
  if (fifo.attach(pipe_fd[0]) != 0) {
    std::cerr << "quarn_daq: the Fifo's reader thread did not start\n";
    return 1;
  }
  // Opened before the run, so an unwritable directory is reported before any
  // data is taken.
  DataFiles files(static_cast<unsigned long>(max_kb) * 1024, kRunNumber);
  if (files.open(dir + "/run.dat") != 0) return 1;  // the manager said why
  ProgressLine progress(n_events);

  // Modules and run managers register with the manager as they are made.
  // These two refer to objects on this stack, so they are deleted (which
  // takes them out of the registry) before those go, rather than by the
  // manager at exit: declared after them, they are destroyed first.
  auto module = std::make_unique<PipeModule>(DAQid("pipe"), fifo);
  auto rm = std::make_unique<DaqRunManager>(DAQid("daq"), files, progress);
  rm->set_run_number(kRunNumber);
  rm->addModule(module.get());
  rm->set_max_events(n_events);
  auto* monitor = new CheckingMonitor(256);
  rm->set_monitor(monitor);  // which owns it from now on
  rm->Activate();

  DAQmanager* mgr = DAQmanager::theDAQmanager();
  RecordTrigger trigger(*module, 100000);
  mgr->set_trigger(&trigger);

  // ---- the run ----
  // From here on SIGINT and SIGTERM stop the run (the watcher calls
  // StopRun, which wakes the wait below) instead of ending the program
  // with its last file cut. It stays installed to the end, so a second
  // signal ends the program at once however far it got.
  StopSignal stop_signal;
  if (!stop_signal.install()) return 1;  // it said why
  Producer producer(pipe_fd[1], n_events, record_bytes);
  mgr->StartRun(DAQmanager::Threaded);  // returns at once; the loop has its own thread
  // A signal caught before the run started found nothing to stop.
  if (stop_signal.signal() != 0) mgr->StopRun();
  producer.start();
  progress.start();

  // The run ends by itself after n events. A source that falls silent would
  // leave it waiting for ever, so the wait is in steps, and the run is
  // stopped when no event came for 10 s.
  bool stalled = false;
  for (unsigned last = 0, idle = 0; mgr->isRunning() && !stalled;) {
    mgr->WaitForEndOfRun(1000000);
    const unsigned now = rm->get_status().n_trigger();
    idle = now == last ? idle + 1 : 0;
    last = now;
    stalled = mgr->isRunning() && idle >= 10;
  }
  // Joins the loop thread; after a stall it also ends the run. A run
  // manager that did not reach its last event is still running then: it is
  // stopped here, which stops its module and its monitor.
  mgr->StopRun();
  if (rm->get_status().isRunning()) mgr->stopRunManager(rm.get());
  mgr->set_trigger(nullptr);

  // ---- everything down, in order ----
  // The display first, so nothing overwrites what follows; then the source
  // and the Fifo's reader thread, and only then the pipe, so that no thread
  // still uses a descriptor when it is closed (and perhaps reused); the
  // files last, which writes the last trailer.
  progress.finish(rm->get_status().n_trigger());
  producer.stop();
  fifo.detach();
  ::close(pipe_fd[1]);
  ::close(pipe_fd[0]);
  const int closed = files.close();

  // ---- what the run did ----
  const RunState& st = rm->get_status();
  std::cout << st << std::endl;
  uintmax_t on_disk = 0;
  for (const std::string& f : files.names()) {
    const uintmax_t size = fs::file_size(f, ec);
    if (!ec) on_disk += size;
  }
  std::cout << "files: " << files.names().size() << " in " << dir << ", " << on_disk << " bytes on disk\n"
            << "monitor: " << monitor->seen() << " events checked, " << monitor->skipped()
            << " skipped while it was busy, " << monitor->faults() << " faults\n"
            << "trigger: " << trigger.timeouts() << " time-outs" << std::endl;

  // A run stopped by a signal must have written exactly the events it took.
  const int signo = stop_signal.signal();
  const uint32_t due = signo != 0 ? st.n_trigger() : n_events;
  std::vector<std::string> problems;
  if (module->broken()) problems.push_back("the input stream was lost");
  if (stalled) problems.push_back("no event came for 10 s: the run was stopped");
  if (rm->write_failed()) problems.push_back("the files could not be written");
  if (closed != 0 || files.last_error() != 0)
    problems.push_back(std::string("the files could not be finished: ") +
                       std::strerror(files.last_error() != 0 ? files.last_error() : EIO));
  if (producer.error()) problems.push_back(std::string("the producer failed: ") + std::strerror(producer.error()));
  if (st.n_trigger() != due)
    problems.push_back("the run took " + std::to_string(st.n_trigger()) + " events instead of " +
                       std::to_string(n_events));
  if (monitor->faults()) problems.push_back("the monitor saw damaged or misordered events");
  if (Module::countBlocks() != 0)
    problems.push_back(std::to_string(Module::countBlocks()) + " data blocks were never given back");
  const std::string fault = verify(files.names(), kRunNumber, due, record_bytes);
  if (!fault.empty()) problems.push_back(fault);

  if (!problems.empty()) {
    for (const std::string& p : problems) std::cerr << "quarn_daq: " << p << "\n";
    return 1;
  }
  std::cout << "verified " << due << " events in " << files.names().size() << " files";
  if (signo != 0) std::cout << "; the run was stopped by " << strsignal(signo);
  std::cout << std::endl;
  return signo != 0 ? 128 + signo : 0;
}
