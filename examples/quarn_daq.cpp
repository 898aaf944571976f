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
//   quarn_daq [-n events] [-b block-bytes] [-m max-file-kB] [-o dir] [-z engine[:threads]] [--overwrite]
//   quarn_daq_serve --serve [HOST:]PORT [-n events] [-b ...] [-m ...] [-o dir] [-z ...]
//   quarn_daq -c [-r run] [-b block-bytes] [-o dir]
//   quarn_daq_serve --serve ... --send ENDPOINT [--send ...] [--source ID]
//                   [--drop] [--no-files]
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
// --serve (in quarn_daq_serve, built with the remote-control service) takes
// no data by itself: it serves on HOST:PORT (HOST 127.0.0.1 when omitted;
// port 0 picks a free one, printed) and each start of the run manager
// "daq" is a run of its maximum number of events (-n at first) into the
// files runk_000.dat, ... for run k, checked once it is over; k goes on after
// the highest run whose files the directory holds. Its settings are
// parameters, set between runs: record_bytes of module pipe; max_file_kb,
// compressors and max_events of daq (max_events and the max-events command
// set one limit). Pause holds the data back until continue; reset-monitor
// clears the monitor's counts. The figure on-disk (a module of daq) shows
// the run's events known to be on disk. It ends on the stopServer operation
// or SIGINT/SIGTERM, a run in progress stopped and its files finished; 0
// (128 + the signal) when every run's files held its written events exactly
// once, 1 otherwise. QUARN_USER and QUARN_PASSWORD give the operator's
// credential; without one it serves loopback only.
// --send (where quarn_daq_serve is built with the ZeroMQ transport) sends
// each served run's records through a sink, module "sink", to the event
// builders at the endpoints given (tcp://HOST:PORT, ipc://PATH), each
// with the event number of its record, from source ID (default 1), as well
// as writing the files; --no-files only sends. The sink waits for room
// unless --drop, which counts and drops what finds none (the sink's
// triggered minus written, and with --no-files the run manager's too).
// Exit statuses: 0 when the files hold every event exactly once (-c: the
// series is whole), 128 + the signal's number (130 for SIGINT, 143 for
// SIGTERM) when a signal stopped the run and the files hold every event
// taken exactly once, 1 when they do not (or the run could not be made, or
// -c found a file damaged, missing its trailer with files after it, or the
// events out of order), 2 for bad arguments, 3 when -c read a series cut
// by a kill.
#include <quarn/DAQmanager.h>
#include <quarn/Fifo.h>
#include <quarn/Figure.h>
#include <quarn/FileIOManager.h>
#include <quarn/Module.h>
#include <quarn/Monitor.h>
#include <quarn/Progress.h>
#include <quarn/RunManager.h>
#include <quarn/StopSignal.h>
#include <quarn/logger.h>
#ifdef QUARN_DAQ_SERVE
#include <quarn/soap/quarnClient.h>
#include <quarn/soap/quarnService.h>

#include "SettingsPage.h"
#endif
#ifdef QUARN_DAQ_ZMQ
#include <quarn/zmq/ZmqSink.h>
#endif

#include <fcntl.h>
#include <getopt.h>
#include <sched.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef QUARN_DAQ_SERVE
// The remote-control libraries sleep through this when they wait.
void quarn_wait(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }
#endif

using namespace Quarn;
namespace fs = std::filesystem;

namespace {

const unsigned kRunNumber = 1;
// The checker's status for a series that ends in a cut file.
const int kExitCut = 3;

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

// The producer, its pipe and the Fifo that a reader thread fills from it:
// one stream of events 0, 1, ... A served run gets a stream of its own, so
// the bytes a stopped run left in the pipe never reach the next one.
class Source {
 public:
  Source(uint32_t events, int record_bytes) : _events(events), _bytes(record_bytes), _fifo(1 << 16) {}
  ~Source() { close(); }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Empty text when the pipe and the Fifo's reader thread are set up.
  std::string open() {
    if (::pipe2(_fd, O_CLOEXEC) != 0) {
      _fd[0] = _fd[1] = -1;
      return std::string("pipe: ") + std::strerror(errno);
    }
    // Starts small; the reader thread grows it (up to its ceiling) when the
    // loop falls behind, and leaves the rest in the pipe beyond that.
    if (_fifo.attach(_fd[0]) != 0) return "the Fifo's reader thread did not start";
    _producer = std::make_unique<Producer>(_fd[1], _events, _bytes);
    return "";
  }
  void start() {
    if (_producer) _producer->start();
  }
  // Blocks until the producer's thread has ended; the Fifo keeps what it read.
  void stop_producer() {
    ThreadCancelState hold(nullptr);
    if (_producer) _producer->stop();
  }
  // The producer, then the Fifo's reader thread, and only then the pipe, so
  // that no thread still uses a descriptor when it is closed (and perhaps
  // reused). Whichever thread drops the last reference runs it, so nothing
  // here may be cut half-way.
  void close() {
    ThreadCancelState hold(nullptr);
    if (_producer) _producer->stop();
    _fifo.detach();
    for (int& fd : _fd)
      if (fd >= 0) ::close(fd), fd = -1;
  }
  Fifo& fifo() { return _fifo; }
  int producer_error() const { return _producer ? _producer->error() : 0; }

 private:
  uint32_t _events;
  int _bytes;
  int _fd[2] = {-1, -1};
  Fifo _fifo;
  std::unique_ptr<Producer> _producer;
};

// ---- the module ---------------------------------------------------------------
// Reads records out of a Fifo that a reader thread fills from the pipe. The
// Fifo only tells "some bytes are there", and a record may arrive in many
// pieces, so the module builds the record as its bytes come: collect() moves
// what the Fifo holds into the block of the record being built and waits
// only when the Fifo is empty. Waiting for the Fifo to hold a whole record
// instead would turn into a busy loop while a record is half there.
// collect() runs in the loop's thread, inside the trigger; a stop or reset
// from the remote-control service reaches Stop/Reset in another thread
// while the trigger may be waiting, so the record being built and the
// source sit behind one lock, which is never held while waiting.
class PipeModule : public Module {
 public:
  explicit PipeModule(const DAQid& id) : Module(id) {}
  // Its hooks use its members: out of the registry (and out of reach of any
  // request) before they go.
  ~PipeModule() override {
    DAQmanager::theDAQmanager()->deleteModule(this);
    drop();
  }

  // The stream to read from now on; a record half built from the previous
  // one is given back. Null: none.
  void set_source(std::shared_ptr<Source> s) {
    std::lock_guard<std::mutex> hold(_mtx);
    drop_locked();
    _source = std::move(s);
    _broken = false;
  }

  int GetReady() override { return 0; }
  int PrepareForRun() override { return 0; }
  int Start(int) override {
    _paused = false;
    return 0;
  }
  // A record half built when the run stops is given back, and the stream
  // with it: the loop's trigger goes on collecting after the stop, and would
  // start a record in the middle of one (a stream lost, as the run's report
  // would say). Each run is given a stream of its own.
  int Stop(int) override {
    _paused = false;
    leave();
    return 0;
  }
  // A paused run takes no events: the module holds its data back (the
  // record being built stays, the rest waits in the Fifo and the pipe,
  // where the producer blocks once they are full) until Continue.
  int Pause() override {
    _paused = true;
    return 0;
  }
  int Continue() override {
    _paused = false;
    return 0;
  }
  int Reset() override {
    _paused = false;
    leave();
    return 0;
  }
  int Trigger() override { return 0; }
  void flush() override {}

  // Blocks up to timeout_us microseconds each time the Fifo runs dry; true
  // once a whole record is ready for getData.
  bool collect(int timeout_us) {
    // Paused: nothing is collected, and the trigger says so after a short
    // rest, so the loop goes round (and sees a continue or a stop) without
    // spinning.
    if (_paused) {
      Quarn::wait(std::min(timeout_us, 10000) / 1e6);
      return false;
    }
    for (;;) {
      std::shared_ptr<Source> src;
      {
        ThreadCancelState hold_on(nullptr);
        std::lock_guard<std::mutex> hold(_mtx);
        if (_block && _got == _size) return true;
        if (_broken) return false;
        if (_source && take()) {
          if (_block && _got == _size) return true;
          continue;
        }
        // Kept alive while it is waited on without the lock.
        src = _source;
      }
      // Waiting, the one place a stop may cancel the loop here: no lock held.
      if (!src) {
        Quarn::wait(timeout_us / 1e6);
        return false;
      }
      if (src->fifo().wait_for_data(timeout_us) == 0) return false;
    }
  }

  bool hasData() override {
    if (_paused) return false;
    std::lock_guard<std::mutex> hold(_mtx);
    return _block && _got == _size;
  }

  // Hands out the record built by collect(); the run manager gives the
  // block back through deallocate once it is written.
  char* getData(int& size) override {
    std::lock_guard<std::mutex> hold(_mtx);
    if (!(_block && _got == _size)) return nullptr;
    char* block = _block;
    size = _size;
    _block = nullptr;
    _head_got = _got = 0;
    return block;
  }

  // The stream cannot be followed any more (a length no record can have):
  // there is no telling where the next record starts.
  bool broken() const { return _broken; }
  int producer_error() {
    std::lock_guard<std::mutex> hold(_mtx);
    return _source ? _source->producer_error() : 0;
  }

 private:
  static const int kMaxRecord = 1 << 20;

  // Under _mtx, with a source: moves what its Fifo holds, never more than
  // the record still needs, so the next record's bytes stay in the Fifo.
  // Each piece is one locked step of the Fifo that never blocks; false when
  // the Fifo had nothing for it.
  bool take() {
    Fifo& fifo = _source->fifo();
    int moved = 0;
    if (!_block) {
      const int got = fifo.read_available(_head + _head_got, kHeaderBytes - _head_got);
      _head_got += got;
      moved += got;
      if (_head_got < kHeaderBytes) return moved > 0;
      begin_record();
      if (!_block) return true;  // the stream is lost: collect() sees _broken
    }
    if (_got < _size) {
      const int got = fifo.read_available(_block + _got, _size - _got);
      _got += got;
      moved += got;
    }
    return moved > 0;
  }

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
    std::lock_guard<std::mutex> hold(_mtx);
    drop_locked();
  }
  // The stream's owner (main, or the session) keeps it alive and stops it.
  void leave() {
    std::lock_guard<std::mutex> hold(_mtx);
    drop_locked();
    _source.reset();
  }
  void drop_locked() {
    if (_block) deallocate(_block);
    _block = nullptr;
    _head_got = _got = 0;
  }

  std::mutex _mtx;                  // guards everything below but _broken
  std::shared_ptr<Source> _source;  // shared with a collect() that waits on it
  char _head[kHeaderBytes] = {};
  int _head_got = 0;         // header bytes read so far
  char* _block = nullptr;    // the record being built, from allocate
  int _size = 0;             // its length, from its header
  int _got = 0;              // bytes of it read so far
  std::atomic<bool> _broken{false};  // read by main as well
  std::atomic<bool> _paused{false};  // set by the service's thread, read in the loop's
};

// Tells the loop that an event is there once the module has a whole record.
// It returns false when no byte came for a while, so the loop goes round
// (and may be stopped) instead of hanging on a silent source.
class RecordTrigger : public DAQTrigger {
 public:
  // lost: what a stream that cannot be followed ends; null, the whole run.
  RecordTrigger(PipeModule& m, int timeout_us, RunManager* lost = nullptr)
      : _module(m), _timeout(timeout_us), _lost(lost) {}
  bool operator()() override {
    if (_module.collect(_timeout)) return true;
    if (_module.broken()) {
      // No record can be found in this stream any more: end the run (from
      // inside the loop this returns at once; the loop leaves after this
      // pass) instead of asking again and again.
      if (!_lost) {
        DAQmanager::theDAQmanager()->StopRun();
        return false;
      }
      // A loop that serves run after run goes on: only this run manager's
      // run ends. The loop looks at its stop request only after an event
      // was announced; it finds no data, so nothing is counted.
      _lost->PrepareToStop(true);
      return true;
    }
    ++_timeouts;
    return false;
  }
  unsigned timeouts() const { return _timeouts; }

 private:
  PipeModule& _module;
  int _timeout;
  RunManager* _lost;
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

// The compression of every series: by default the fastest engine built in,
// with a compressor thread for each core beyond the two that the loop and
// the producer keep busy; -z chooses another (zlib:0, zlib's single stream
// in the loop's thread, is the library's own default).
FileIOManager::Engine g_engine = FileIOManager::Engine::zlib;
int g_compressors = 0;

// The cores this process may run on.
int cores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void choose_fastest_compression() {
  g_engine = FileIOManager::Engine::zlib;
  for (FileIOManager::Engine e : {FileIOManager::Engine::isal, FileIOManager::Engine::libdeflate})
    if (FileIOManager::has_engine(e)) {
      g_engine = e;
      break;
    }
  g_compressors = std::min(64, std::max(0, cores() - 2));
}

std::string compression_text(int threads) {
  return std::string(FileIOManager::engine_name(g_engine)) + " with " + std::to_string(threads) +
         " compressor thread" + (threads == 1 ? "" : "s") + (threads == 0 ? " (in the loop's thread)" : "");
}

class DataFiles : public FileIOManager {
 public:
  DataFiles(unsigned long max_bytes, unsigned run) : FileIOManager(true, max_bytes), _run(run) {
    set_compression(g_engine, g_compressors);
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

  // The run named in the headers of the next series; set while closed.
  void set_run(unsigned run) { _run = run; }
  // File size and compressor threads of the next series; set while closed.
  void configure(unsigned long max_bytes, int threads) {
    set_max_size(max_bytes);
    set_compression(g_engine, threads);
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
// It ends with the events known to be on disk, which a kill cannot take
// back: the bar gives up the room for them.
class ProgressLine : public Progress {
 public:
  ProgressLine(double events, const DataFiles& files)
      : Progress(0, events, show_status | show_value | show_time | show_left), _files(files) {
    set_update(250000);
  }
  void show() override {
    std::lock_guard<std::mutex> hold(_drawing);
    std::string line = str();
    const std::string disk = " | " + std::to_string(_files.blocks_on_disk()) + " on disk";
    const size_t open = line.find(" ["), close = line.find("] ");
    if (open != std::string::npos && close != std::string::npos && close > open + 2) {
      const size_t bar = close - open - 2, marks = line.find_first_not_of('#', open + 2) - (open + 2);
      const size_t room = bar - std::min(bar, disk.size()), shown = room * std::min(marks, bar) / bar;
      line.replace(open + 2, bar, std::string(shown, '#') + std::string(room - shown, ' '));
    }
    line += disk;
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    update();
  }
  void finish(double events) {
    update(events);
    show();
    stop();
  }

 private:
  const DataFiles& _files;
  std::mutex _drawing;
};

// ---- monitoring -------------------------------------------------------------------
// Sees copies of the events in its own thread. The acquisition never waits
// for it: when its queue is full, copies are not made, so event numbers may
// skip, but they never repeat or go backwards. Its counts may be read from
// any thread while it runs (the remote-control service shows them).
class CheckingMonitor : public Monitor {
 public:
  explicit CheckingMonitor(int queue) : Monitor(queue) {}
  // user_run uses this class's members: stop the consumer while they exist.
  ~CheckingMonitor() override {
    if (is_running()) stop_monitor();
  }

  bool user_run(Event* ev) override {
    uint32_t number = 0;
    const bool first = !_have_last;
    if (record_fault(ev->data(), ev->size(), &number) || (!first && number <= _last)) {
      ++_faults;
    } else {
      _skipped += number - (first ? 0 : uint64_t(_last) + 1);
      _last = number;
      _have_last = true;
      ++_seen;
    }
    return true;
  }

  // For a new series of events 0, 1, ...; while the consumer is stopped.
  void reset() {
    clear_counts();
    _last = 0;
    _have_last = false;
  }
  // What the console's reset-monitor asks: the counts start again from 0,
  // from any thread and while the consumer runs; the order check goes on
  // from the last event seen, so no skip is made up across the reset.
  void clear_counts() { _seen = _skipped = _faults = 0; }

  uint64_t seen() const { return _seen; }
  uint64_t skipped() const { return _skipped; }
  uint64_t faults() const { return _faults; }
  uint32_t last() const { return _last; }

 private:
  std::atomic<uint64_t> _seen{0}, _skipped{0}, _faults{0};
  std::atomic<uint32_t> _last{0};
  std::atomic<bool> _have_last{false};
};

// ---- the run manager ----------------------------------------------------------------
// What a program that serves run after run does around each run; the
// DaqRunManager calls it from its run hooks.
class RunHooks {
 public:
  virtual ~RunHooks() {}
  virtual void prepare() = 0;  // PrepareForRun: before the modules get ready
  virtual void end() = 0;      // EndOfRun: the last event is written
  virtual void stopped() = 0;  // after Stop: the monitor has stopped too
};

// Writes each event's block into the files and moves the progress line
// (when there is one).
class DaqRunManager : public RunManager {
 public:
  DaqRunManager(const DAQid& id, DataFiles& files, ProgressLine* progress, RunHooks* hooks = nullptr)
      : RunManager(id), _files(files), _progress(progress), _hooks(hooks) {}
  // Its hooks use its members: out of the loop and the registry (and out of
  // reach of any request) before they go.
  ~DaqRunManager() override {
    DAQmanager* mgr = DAQmanager::theDAQmanager();
    mgr->retireRunManager(this);
    mgr->deleteRunManager(this);
  }

  int writeData(int size, const char* data) override {
#ifdef QUARN_DAQ_ZMQ
    if (_sink) {
      const bool sent = _sink->send(header_of(data).number, data, static_cast<size_t>(size));
      if (!_with_files) return sent ? size : 0;
    }
#endif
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

  void EndOfEvent() override {
    if (_progress) _progress->update(status.n_trigger());
  }

  void PrepareForRun() override {
    _write_failed = false;
    if (_hooks) _hooks->prepare();
  }
  void EndOfRun() override {
    if (_hooks) _hooks->end();
  }
  void Stop() override {
    RunManager::Stop();
    if (_hooks) _hooks->stopped();
  }

  // The monitor's counts as a line of text. The service serialises the
  // monitoring calls, so the text stays put until the next one.
  bool get_monitor_data(int& size, char** data) override {
    const CheckingMonitor* m = dynamic_cast<CheckingMonitor*>(get_monitor());
    if (!m) return RunManager::get_monitor_data(size, data);
    _monitor_text = "run " + std::to_string(_run) + ": " + std::to_string(m->seen()) +
                    " events checked, last " + std::to_string(m->last()) + ", " +
                    std::to_string(m->skipped()) + " skipped while it was busy, " +
                    std::to_string(m->faults()) + " faults\n";
    size = static_cast<int>(_monitor_text.size());
    if (data) *data = _monitor_text.data();
    return true;
  }

  // The console's reset-monitor: what get_monitor_data shows starts again
  // from 0 (the service serialises it with the monitoring calls).
  void reset_monitor_data() override {
    if (CheckingMonitor* m = dynamic_cast<CheckingMonitor*>(get_monitor())) m->clear_counts();
  }

  bool write_failed() const { return _write_failed; }
#ifdef QUARN_DAQ_ZMQ
  // Records go to sink as well, or (without files) only there.
  void set_sink(ZmqSink* sink, bool with_files) {
    _sink = sink;
    _with_files = with_files;
  }
#endif
  // The run number, also for threads other than the one that set it.
  void set_run(unsigned run) {
    _run = run;
    set_run_number(run);
  }

 private:
  DataFiles& _files;
  ProgressLine* _progress;
  RunHooks* _hooks;
  std::atomic<bool> _write_failed{false};
  std::atomic<unsigned> _run{0};
  std::string _monitor_text;
#ifdef QUARN_DAQ_ZMQ
  ZmqSink* _sink = nullptr;
  bool _with_files = true;
#endif
};

// ---- settings ---------------------------------------------------------------------------
// The demo's settings as parameters of its objects, so a console reads and
// sets them: record_bytes of module pipe; max_file_kb, compressors and
// max_events of run manager daq. The service sets a parameter only while its
// object is out of a run, and each run reads them as it is set up, so a
// value set between runs is the next run's. A value out of range is put
// back at once (and logged): no run ever sees it.
struct SettingValues {
  int record_bytes = 512;
  unsigned max_file_kb = 4096;
  int compressors = 0;
  unsigned max_events = 200000;
};

class Settings : public Observer {
 public:
  Settings(PipeModule& pipe, RunManager& rm, const SettingValues& v) : _pipe(pipe), _rm(rm) {
    pipe.add_par("record_bytes", _record_bytes = new Par<int>(v.record_bytes));
    rm.add_par("max_file_kb", _max_file_kb = new Par<unsigned int>(v.max_file_kb));
    rm.add_par("compressors", _compressors = new Par<int>(v.compressors));
    rm.add_par("max_events", _max_events = new Par<unsigned int>(v.max_events));
    _values = v;
    _bytes = v.record_bytes;
    _kb = v.max_file_kb;
    _threads = v.compressors;
    rm.set_max_events(v.max_events);
    pipe.addObserver(*this);
    rm.addObserver(*this);
  }
  // Before the objects (which own the parameters) go.
  ~Settings() override {
    _pipe.deleteObserver(*this);
    _rm.deleteObserver(*this);
  }
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // The values in force, from any thread.
  int record_bytes() const { return _bytes.load(); }
  unsigned long max_file_bytes() const { return static_cast<unsigned long>(_kb.load()) * 1024; }
  int compressors() const { return _threads.load(); }

  // As a run is set up (the service's start, which no parameter change
  // overlaps): the max_events parameter shows the limit the run goes by,
  // whether the parameter or the max-events command set it last.
  void show_max_events() {
    const unsigned n = _rm.get_max_events();
    if (_max_events->get_value() != n) _max_events->set_value(n, false);
  }

  // The settings in force as the settings page lists them, from any thread:
  // object, name, wire type, value and range of each.
  std::string json() const {
    struct Row {
      const char *id, *name, *type, *xsd;
      unsigned long long value, lo, hi;
    };
    const Row rows[] = {
        {"pipe", "record_bytes", "int", "xsd:int", static_cast<unsigned long long>(_bytes.load()), kHeaderBytes, 1 << 20},
        {"daq", "max_file_kb", "unsigned int", "xsd:unsignedInt", _kb.load(), 0, 4194304},
        {"daq", "compressors", "int", "xsd:int", static_cast<unsigned long long>(_threads.load()), 0, 64},
        {"daq", "max_events", "unsigned int", "xsd:unsignedInt", _rm.get_max_events(), 0, UINT32_MAX},
    };
    std::string out = "[";
    for (const Row& r : rows)
      out += std::string(out.size() > 1 ? "," : "") + "{\"id\":\"" + r.id + "\",\"name\":\"" + r.name +
             "\",\"type\":\"" + r.type + "\",\"xsd\":\"" + r.xsd + "\",\"value\":" + std::to_string(r.value) +
             ",\"min\":" + std::to_string(r.lo) + ",\"max\":" + std::to_string(r.hi) + "}";
    return out + "]";
  }

  // A parameter of pipe or daq was set (in the thread that set it).
  void update(Observable* o, Argument*) override {
    if (o == _record_bytes) {
      take(_record_bytes, kHeaderBytes, 1 << 20, _values.record_bytes);
      _bytes = _values.record_bytes;
    } else if (o == _max_file_kb) {
      take(_max_file_kb, 0u, 4194304u, _values.max_file_kb);
      _kb = _values.max_file_kb;
    } else if (o == _compressors) {
      take(_compressors, 0, 64, _values.compressors);
      _threads = _values.compressors;
    } else if (o == _max_events) {
      _values.max_events = _max_events->get_value();
      _rm.set_max_events(_values.max_events);
    }
  }

 private:
  template <class T>
  void take(Par<T>* p, T lo, T hi, T& kept) {
    const T v = p->get_value();
    if (v >= lo && v <= hi) {
      kept = v;
      return;
    }
    p->set_value(kept, false);
    Quarn::ostream log;
    log << loglevel(Log::error) << "quarn_daq: " << p->get_name() << " " << v << " refused (" << lo << " to " << hi
        << "); it stays " << kept << std::endl;
  }

  PipeModule& _pipe;
  RunManager& _rm;
  Par<int>* _record_bytes;
  Par<unsigned int>* _max_file_kb;
  Par<int>* _compressors;
  Par<unsigned int>* _max_events;
  SettingValues _values;  // the last sound values, in the setting thread
  std::atomic<int> _bytes{0}, _threads{0};
  std::atomic<unsigned> _kb{0};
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

// What reading one file back found.
struct FileCheck {
  std::string fault;  // empty: sound as far as it goes
  bool cut = false;   // it ends short of its trailer; what it holds is sound
};

// True when the held bytes (at most its length) begin text: a header or
// trailer cut short.
bool begins(const GzBuffer& buf, const std::string& text) {
  return std::memcmp(buf.at(), text.data(), std::min(buf.held(), text.size())) == 0;
}

// Checks one file: its header, then records that must be the events from
// *next on, then its trailer. Advances *next past the whole records it
// holds. A file that ends short of its trailer (its gzip stream cut, or
// whole members and no trailer: a process killed while writing it) is cut,
// not faulty, as long as what it holds is a header and sound records, up
// to a last record or trailer cut short.
FileCheck check_file(const std::string& path, unsigned run, int file, int record_bytes, uint64_t* next) {
  FileCheck r;
  gzFile in = gzopen(path.c_str(), "rb");
  if (!in) {
    r.fault = std::string("cannot be opened: ") + std::strerror(errno);
    return r;
  }
  gzbuffer(in, 1 << 17);
  GzBuffer buf(in);
  const size_t step = static_cast<size_t>(record_bytes);
  const std::string header = header_text(run, file);
  buf.fill(kTextBytes);
  // zlib reads a file that is not gzip as it is (an empty one too); the
  // output must be gzip, and a file killed right after it was made is empty.
  const bool empty = buf.held() == 0;
  uint32_t records = 0;
  bool header_whole = false;
  if (gzdirect(in) && !empty) {
    r.fault = "it is not a gzip stream";
  } else if (!empty && !begins(buf, header)) {
    r.fault = "it does not start with its header";
  } else if (buf.held() >= kTextBytes) {
    header_whole = true;
    buf.consume(kTextBytes);
    // A trailer's worth of bytes is always held back, so that the trailer
    // is never taken for a record.
    while (r.fault.empty() && buf.fill(step + kTextBytes) >= step + kTextBytes) {
      uint32_t number = 0;
      if (const char* fault = record_fault(buf.at(), record_bytes, &number))
        r.fault = "after " + std::to_string(records) + " events it holds " + fault;
      else if (number != *next)
        r.fault = "after " + std::to_string(records) + " events it holds event " + std::to_string(number) +
                  " where event " + std::to_string(*next) + " was due";
      buf.consume(step);
      ++records;
      ++*next;
    }
  }
  // A gzip stream cut short reads as a clean end of file: only zlib's error
  // state (and closing) tells, Z_BUF_ERROR for a cut, others for damage.
  int err = Z_OK;
  gzerror(in, &err);
  const int closed = gzclose(in);
  if (!r.fault.empty()) return r;
  const bool cut_stream = err == Z_BUF_ERROR || closed == Z_BUF_ERROR;
  if ((err != Z_OK && !cut_stream) || (closed != Z_OK && !cut_stream) || buf.error()) {
    r.fault = "its gzip stream is damaged";
    return r;
  }
  if (empty || buf.held() < kTextBytes || cut_stream || !begins(buf, trailer_text(file, records))) {
    // Ends short: the whole records that are there, then nothing but a
    // record or the trailer cut short.
    r.cut = true;
    if (!header_whole) return r;  // empty, or its header cut short
    while (buf.held() >= step && !begins(buf, trailer_text(file, records))) {
      uint32_t number = 0;
      if (const char* fault = record_fault(buf.at(), record_bytes, &number)) {
        r.fault = "after " + std::to_string(records) + " events it holds " + fault;
        return r;
      }
      if (number != *next) {
        r.fault = "after " + std::to_string(records) + " events it holds event " + std::to_string(number) +
                  " where event " + std::to_string(*next) + " was due";
        return r;
      }
      buf.consume(step);
      ++records;
      ++*next;
    }
    return r;
  }
  if (buf.held() != kTextBytes) r.fault = "it ends with a part of a record, or its trailer is cut";
  return r;
}

// Reads every file back and checks that they hold the events 0, 1, ... in
// order, and how many (in *found). Empty text when they do, else what is
// wrong. With cut, the last file may end short (*cut says whether it does):
// the series of a killed program; any other file ending short is a fault.
std::string verify_files(const std::vector<std::string>& files, unsigned run, int record_bytes, uint64_t* found,
                         bool* cut = nullptr) {
  uint64_t& next = *found;
  next = 0;
  if (cut) *cut = false;
  for (size_t i = 0; i < files.size(); ++i) {
    const FileCheck c = check_file(files[i], run, static_cast<int>(i), record_bytes, &next);
    if (!c.fault.empty()) return files[i] + ": " + c.fault;
    if (!c.cut) continue;
    if (!cut || i + 1 != files.size())
      return files[i] + ": it ends short of its trailer (its gzip stream cut short, or the trailer missing)" +
             (i + 1 != files.size() ? ", and files follow it" : "");
    *cut = true;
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

// Serialises the lines of the service's threads and of main (and the plain demo's).
std::mutex g_print;
void say(std::ostream& out, const std::string& line) {
  std::lock_guard<std::mutex> hold(g_print);
  out << line << std::endl;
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

// -z engine[:threads]: an engine built into the library, 0-64 threads.
bool parse_compression(const std::string& text) {
  const size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  long long threads = 0;
  if (colon != std::string::npos && !parse(text.c_str() + colon + 1, 0, 64, threads)) return false;
  for (FileIOManager::Engine e :
       {FileIOManager::Engine::zlib, FileIOManager::Engine::libdeflate, FileIOManager::Engine::isal}) {
    if (name != FileIOManager::engine_name(e)) continue;
    if (!FileIOManager::has_engine(e)) {
      std::cerr << "quarn_daq: this build of the library has no " << name << "\n";
      return false;
    }
    g_engine = e;
    g_compressors = static_cast<int>(threads);
    return true;
  }
  return false;
}

int usage(const char* prog) {
  std::cerr << "usage: " << prog
            << " [-n events (1-4294967295)] [-b block-bytes (8-1048576)] [-m max-file-kB (0-4194304)]"
               " [-o dir] [-z engine[:threads]]\n       "
            << prog << " --serve [HOST:]PORT [-n events (0: no limit)] [-b block-bytes] [-m max-file-kB] [-o dir]"
               " [-z engine[:threads]]\n       "
            << prog << " -c [-r run] [-b block-bytes] [-o dir]\n"
            << "       (plain, also: --overwrite, which replaces a series the directory holds)\n"
            << "exit status: 0 sound; 1 data lost or damaged, or the run could not be made; 2 bad arguments;\n"
            << "  3 (-c) the series ends in a file cut by a kill, every event before the cut readable;\n"
            << "  128 + N a signal N stopped the run, every event taken sound\n"
#ifdef QUARN_DAQ_ZMQ
            << "       (served, also: --send ENDPOINT ... [--source ID] [--drop] [--no-files])\n"
#endif
      ;
  return 2;
}

// The record size a series was written with, from the length field of the
// first record of its first file: a served run's record_bytes may have been
// set to anything. 512, the default, when there is no record to tell.
int first_record_bytes(const std::string& file) {
  char head[kTextBytes + kHeaderBytes];
  int got = 0;
  if (gzFile in = gzopen(file.c_str(), "rb")) {
    got = gzread(in, head, sizeof head);
    gzclose(in);
  }
  if (got != static_cast<int>(sizeof head)) return 512;
  const RecordHeader h = header_of(head + kTextBytes);
  return h.bytes >= static_cast<uint32_t>(kHeaderBytes) && h.bytes <= (1u << 20) ? static_cast<int>(h.bytes) : 512;
}

// The -c mode: the series in dir, as a run with DataFiles names it (a
// served run k as runk_000.dat, ...); record_bytes 0: as its first record
// says.
int check_directory(const std::string& dir, int record_bytes, long long run) {
  const std::string stem = run == 0 ? "/run_" : "/run" + std::to_string(run) + "_";
  std::vector<std::string> files;
  for (int i = 0;; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%03d.dat", i);
    if (!fs::exists(dir + stem + number)) break;
    files.push_back(dir + stem + number);
  }
  if (files.empty()) {
    std::cerr << "quarn_daq: no file " << stem.substr(1) << "000.dat in " << dir << "\n";
    return 1;
  }
  if (record_bytes == 0) record_bytes = first_record_bytes(files.front());
  uint64_t found = 0;
  bool cut = false;
  const std::string fault =
      verify_files(files, run == 0 ? kRunNumber : static_cast<unsigned>(run), record_bytes, &found, &cut);
  if (!fault.empty()) {
    std::cerr << "quarn_daq: " << fault << "\n";
    return 1;
  }
  if (cut) {
    std::cout << "cut, " << found << " events readable: " << files.back()
              << " ends short of its trailer (the program was killed while writing it); the " << files.size() - 1
              << " files before it are whole" << std::endl;
    return kExitCut;
  }
  std::cout << "verified " << found << " events in " << files.size() << " files" << std::endl;
  return 0;
}

// The files of the plain demo's series in dir that exist: run_000.dat, ...
// (any number, gaps included).
std::vector<std::string> series_in(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 8 && name.compare(0, 4, "run_") == 0 && name.compare(name.size() - 4, 4, ".dat") == 0 &&
        name.find_first_not_of("0123456789", 4) == name.size() - 4)
      found.push_back(e.path().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

#ifdef QUARN_DAQ_SERVE
// The highest k of the served runs' files runk_NNN.dat in dir; 0 when none.
unsigned highest_run(const std::string& dir) {
  unsigned long long highest = 0;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() < 10 || name.compare(0, 3, "run") != 0 || name.compare(name.size() - 4, 4, ".dat") != 0) continue;
    const size_t bar = name.find('_');
    if (bar == std::string::npos || bar == 3 || bar > 13 || name.find_first_not_of("0123456789", 3) != bar ||
        name.find_first_not_of("0123456789", bar + 1) != name.size() - 4 || bar + 1 == name.size() - 4)
      continue;
    highest = std::max(highest, std::stoull(name.substr(3, bar - 3)));
  }
  return static_cast<unsigned>(std::min<unsigned long long>(highest, UINT32_MAX - 1));
}
#endif

#ifdef QUARN_DAQ_SERVE
// ---- served: run after run, steered from outside ------------------------------------
// One finished run, as its run manager left it; main checks its files.
struct RunRecord {
  unsigned run = 0;
  std::vector<std::string> files;
  uint32_t events = 0, written = 0;
  std::string status;  // the run manager's status line
  std::string problem; // what went wrong while it ran; empty when nothing
  uint64_t seen = 0, skipped = 0, faults = 0;
  bool with_files = true;  // false: the records were only sent
  bool may_drop = false;   // the sink drops what finds no room
  int record_bytes = 0;    // the run's record size
};


// Sets each run up when the service starts the run manager (in a worker
// thread of the service, while the loop keeps the run manager out) and
// closes it when it stops (in the loop's thread after its last event, or in
// the service's thread for a stop command); finished runs queue up for main.
class Session : public RunHooks {
 public:
  // Runs are numbered on from last_run, the highest found in dir.
  Session(const std::string& dir, unsigned last_run, DataFiles& files, PipeModule& module)
      : _dir(dir), _files(files), _module(module), _runs(last_run) {}

  // Records only sent: no files; dropping: fewer written than taken is fine.
  void set_output(bool with_files, bool may_drop) {
    _with_files = with_files;
    _may_drop = may_drop;
  }

  void attach(DaqRunManager* rm, CheckingMonitor* monitor, Settings* settings) {
    _rm = rm;
    _monitor = monitor;
    _settings = settings;
  }

  void prepare() override {
    std::lock_guard<std::mutex> hold(_run_mtx);
    const unsigned run = ++_runs;
    _rm->set_run(run);
    _monitor->reset();
    _problem.clear();
    _settings->show_max_events();
    _bytes = _settings->record_bytes();
    _files.set_run(run);
    _files.configure(_settings->max_file_bytes(), _settings->compressors());
    const std::string base = _with_files ? _dir + "/run" + std::to_string(run) + ".dat" : std::string("none");
    // A series that cannot be opened fails the first write, which ends the
    // run with a line saying so.
    _open = _with_files && _files.open(base) == 0;
    if (!_open && _with_files) _problem = "the files " + base + " could not be opened";
    // The producer sends as many events as a run can count: the run ends at
    // its maximum whatever it is set to meanwhile, or when it is stopped.
    auto src = std::make_shared<Source>(UINT32_MAX, _bytes);
    const std::string why = src->open();
    if (!why.empty()) _problem = why;
    _module.set_source(src);
    _source = src;  // the previous stream goes with the last user
    src->start();
    say(std::cout, "run " + std::to_string(run) + ": started for " +
                       (_rm->get_max_events() ? std::to_string(_rm->get_max_events()) : std::string("unlimited")) +
                       " events of " + std::to_string(_bytes) + " bytes, files " + base +
                       (_with_files ? " of at most " + std::to_string(_settings->max_file_bytes() / 1024) +
                                          " kB, compressed by " + compression_text(_settings->compressors())
                                    : std::string()));
  }

  void end() override {
    std::lock_guard<std::mutex> hold(_run_mtx);
    if (_source) _source->stop_producer();
    if (_source && _source->producer_error())
      _problem = std::string("the producer failed: ") + std::strerror(_source->producer_error());
    if (_open && (_files.close() != 0 || _files.last_error() != 0))
      _problem = std::string("the files could not be finished: ") +
                 std::strerror(_files.last_error() != 0 ? _files.last_error() : EIO);
    _open = false;
  }

  void stopped() override {
    RunRecord r;
    {
      std::lock_guard<std::mutex> hold(_run_mtx);
      r.run = _runs;
      if (_with_files) r.files = _files.names();
      r.problem = _problem;
      r.with_files = _with_files;
      r.may_drop = _may_drop;
      r.record_bytes = _bytes;
    }
    const RunState& st = _rm->get_status();
    r.events = st.n_trigger();
    r.written = st.n_written();
    std::ostringstream line;
    line << st;
    r.status = line.str();
    if (_rm->write_failed()) r.problem = "the files could not be written";
    if (_module.broken()) r.problem = "the input stream was lost";
    r.seen = _monitor->seen();
    r.skipped = _monitor->skipped();
    r.faults = _monitor->faults();
    std::lock_guard<std::mutex> hold(_queue_mtx);
    _done.push_back(std::move(r));
    _wake.notify_all();
  }

  // Ctrl-C, SIGTERM: main ends serving.
  void quit(int signo) {
    std::lock_guard<std::mutex> hold(_queue_mtx);
    _signal = signo;
    _wake.notify_all();
  }
  int signal() {
    std::lock_guard<std::mutex> hold(_queue_mtx);
    return _signal;
  }

  // Blocks up to ms milliseconds for finished runs or a quit; takes the
  // runs finished so far.
  std::vector<RunRecord> take(int ms) {
    std::unique_lock<std::mutex> lock(_queue_mtx);
    _wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !_done.empty() || _signal != 0; });
    std::vector<RunRecord> out;
    out.swap(_done);
    return out;
  }

  // At exit, once no run can start: the last stream goes.
  void release() {
    _module.set_source(nullptr);
    std::lock_guard<std::mutex> hold(_run_mtx);
    _source.reset();
  }

 private:
  std::string _dir;
  DataFiles& _files;
  PipeModule& _module;
  DaqRunManager* _rm = nullptr;
  CheckingMonitor* _monitor = nullptr;
  Settings* _settings = nullptr;

  bool _with_files = true, _may_drop = false;

  std::mutex _run_mtx;  // the run being set up or closed
  unsigned _runs;
  int _bytes = 0;  // the record size of the run
  bool _open = false;
  std::string _problem;
  std::shared_ptr<Source> _source;

  std::mutex _queue_mtx;  // the finished runs and the quit
  std::condition_variable _wake;
  std::vector<RunRecord> _done;
  int _signal = 0;
};

// SIGINT and SIGTERM end serving: main stops a run in progress, closes its
// files and checks them.
class QuitSignal : public StopSignal {
 public:
  explicit QuitSignal(Session& s) : _session(s) {}
  ~QuitSignal() override { remove(); }
  void stop() override { _session.quit(signal()); }

 private:
  Session& _session;
};

// Checks a finished run's files and says what it did; false when they do
// not hold the events 0..n-1 the run wrote, each once.
bool report(const RunRecord& r) {
  std::vector<std::string> problems;
  if (!r.problem.empty()) problems.push_back(r.problem);
  if (r.written != r.events && !r.may_drop)
    problems.push_back("the run wrote " + std::to_string(r.written) + " of its " + std::to_string(r.events) +
                       " events");
  if (r.faults) problems.push_back("the monitor saw damaged or misordered events");
  const std::string fault = r.with_files ? verify(r.files, r.run, r.written, r.record_bytes) : std::string();
  if (!fault.empty()) problems.push_back(fault);
  const std::string head = "run " + std::to_string(r.run) + ": ";
  say(std::cout, head + r.status);
  say(std::cout, head + "monitor: " + std::to_string(r.seen) + " events checked, " + std::to_string(r.skipped) +
                     " skipped while it was busy, " + std::to_string(r.faults) + " faults");
  for (const std::string& p : problems) say(std::cerr, "quarn_daq: " + head + p);
  if (problems.empty() && r.with_files)
    say(std::cout, head + "verified " + std::to_string(r.written) + " events in " + std::to_string(r.files.size()) +
                       " files");
  return problems.empty();
}

// [HOST:]PORT, HOST possibly in brackets; the host defaults to loopback.
bool parse_address(const std::string& text, std::string& host, int& port) {
  const size_t colon = text.rfind(':');
  std::string p = colon == std::string::npos ? text : text.substr(colon + 1);
  host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  long long v = 0;
  if (host.empty() || !parse(p.c_str(), 0, 65535, v)) return false;
  port = static_cast<int>(v);
  return true;
}

// Where a served run's records go besides (or instead of) the files.
struct SendOptions {
  std::vector<std::string> endpoints;  // none: files only
  uint32_t source = 1;
  bool drop = false;
  bool files = true;
};

// The served mode: waits for commands, runs the run manager each time it is
// started, and ends on the stopServer operation or a signal.
int serve(const std::string& address, const std::string& dir, const SettingValues& values,
          const SendOptions& send) {
  std::string host;
  int port = 0;
  if (!parse_address(address, host, port)) {
    std::cerr << "quarn_daq: --serve wants [HOST:]PORT, not " << address << "\n";
    return 2;
  }
  // A restart meets the files of the runs before: it numbers on after them.
  const unsigned last_run = send.files ? highest_run(dir) : 0;
  DataFiles files(values.max_file_kb * 1024UL, 0);
  auto module = std::make_unique<PipeModule>(DAQid("pipe"));
  Session session(dir, last_run, files, *module);
  // Built before the service starts: no request can find either half made.
  auto rm = std::make_unique<DaqRunManager>(DAQid("daq"), files, nullptr, &session);
  rm->addModule(module.get());
  Settings settings(*module, *rm, values);
  // The events of the run known to be on disk (a kill cannot take them
  // back), beside the written ones; main keeps it up to date.
  std::unique_ptr<Figure> on_disk;
  if (send.files) {
    on_disk = std::make_unique<Figure>(DAQid("on-disk"), "events_on_disk",
                                       "Events of the run whose bytes are on disk, readable after a crash.");
    rm->addModule(on_disk.get());
  }
  auto* monitor = new CheckingMonitor(256);
  rm->set_monitor(monitor);  // which owns it from now on
  session.attach(rm.get(), monitor, &settings);
  session.set_output(send.files, send.drop);
#ifdef QUARN_DAQ_ZMQ
  // The sink follows the run manager: its markers go with each run.
  std::unique_ptr<ZmqSink> sink;
  if (!send.endpoints.empty()) {
    ZmqSink::Options so;
    so.endpoints = send.endpoints;
    so.source = send.source;
    so.flow = send.drop ? ZmqSink::Drop : ZmqSink::Block;
    try {
      sink = std::make_unique<ZmqSink>(DAQid("sink"), so);
    } catch (const std::exception& e) {
      std::cerr << "quarn_daq: " << e.what() << "\n";
      return 1;
    }
    sink->follow(rm.get());
    rm->set_sink(sink.get(), send.files);
  }
#endif

  DAQmanager* mgr = DAQmanager::theDAQmanager();
  RecordTrigger trigger(*module, 100000, rm.get());
  mgr->set_trigger(&trigger);

  QuitSignal quit(session);
  if (!quit.install()) return 1;  // it said why

  quarnService service;
  // The console's variables give the operator's credential, so a demo
  // served beyond loopback is steered only by who knows it.
  service.set_operator_from_environment();
  service.set_page_handler(demo_pages::settingsPages([&settings] { return settings.json(); }));
  // Registers with the manager: before the loop starts.
  if (!service.start(host, port)) {
    std::cerr << "quarn_daq: cannot serve on " << address << ": " << service.last_error() << "\n";
    mgr->set_trigger(nullptr);
    return 1;
  }
  // Loop mode: the loop rests while no run manager is in the run, takes the
  // run manager in when it is started and out when its run is over.
  mgr->StartRun(DAQmanager::Loop);
  if (last_run != 0)
    say(std::cout, "quarn_daq: " + dir + " holds the files of run " + std::to_string(last_run) +
                       "; the runs go on from run " + std::to_string(last_run + 1));
  say(std::cout, "quarn_daq: serving on " + host + ":" + std::to_string(service.port()) +
                     "; run manager daq, module pipe, " +
                     (values.max_events ? std::to_string(values.max_events) : std::string("no limit of")) +
                     " events a run" +
                     (send.files ? ", files in " + dir + " compressed by " + compression_text(values.compressors)
                                 : std::string()) +
                     (send.endpoints.empty() ? std::string()
                                             : ", sent as source " + std::to_string(send.source) +
                                                   (send.drop ? " (dropping what finds no room)" : "")));

  bool sound = true;
  while (service.running() && session.signal() == 0) {
    for (const RunRecord& r : session.take(200)) sound = report(r) && sound;
    if (on_disk) on_disk->set(files.blocks_on_disk());
  }

  // ---- everything down, in order ----
  // No request any more; a run still going is stopped after its event in
  // progress, which closes its files; then the loop, then the last stream.
  service.stop();
  if (rm->get_status().isRunning()) mgr->stopRunManager(rm.get());
  mgr->StopRun();
  mgr->set_trigger(nullptr);
  session.release();
  for (const RunRecord& r : session.take(0)) sound = report(r) && sound;
  if (Module::countBlocks() != 0) {
    say(std::cerr, "quarn_daq: " + std::to_string(Module::countBlocks()) + " data blocks were never given back");
    sound = false;
  }
  const int signo = session.signal();
  say(std::cout, std::string("quarn_daq: served; ") + (signo ? std::string("ended by ") + strsignal(signo)
                                                                : std::string("ended by the stopServer command")));
  if (!sound) return 1;
  return signo != 0 ? 128 + signo : 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  long long events = 200000, bytes = 512, max_kb = 4096;
  std::string dir = "quarn-data";
  long long run = 0;
  bool check_only = false, overwrite = false, bytes_given = false;
  std::string serve_at;
  choose_fastest_compression();  // unless -z chooses
#ifdef QUARN_DAQ_SERVE
  SendOptions send;
  long long source_id = 1;
#endif
  static const option longs[] = {{"serve", required_argument, nullptr, 's'},
                                 {"send", required_argument, nullptr, 'S'},
                                 {"source", required_argument, nullptr, 'I'},
                                 {"drop", no_argument, nullptr, 'D'},
                                 {"no-files", no_argument, nullptr, 'F'},
                                 {"overwrite", no_argument, nullptr, 'O'},
                                 {nullptr, 0, nullptr, 0}};
  bool sending = false;
  for (int opt; (opt = ::getopt_long(argc, argv, "n:b:m:o:cr:z:", longs, nullptr)) != -1;) {
    bool ok = true;
    switch (opt) {
#ifdef QUARN_DAQ_SERVE
      case 'S': ok = *optarg != '\0'; send.endpoints.push_back(optarg); sending = true; break;
      case 'I': ok = parse(optarg, 0, 4294967295LL, source_id); send.source = static_cast<uint32_t>(source_id); sending = true; break;
      case 'D': send.drop = true; sending = true; break;
      case 'F': send.files = false; sending = true; break;
#else
      case 'S': case 'I': case 'D': case 'F': sending = true; break;
#endif
      case 'c': check_only = true; break;
      case 'O': overwrite = true; break;
      case 'r': ok = parse(optarg, 1, 4294967295LL, run); break;
      case 's': ok = *optarg != '\0'; serve_at = optarg; break;
      case 'n': ok = parse(optarg, 0, 4294967295LL, events); break;
      case 'b': ok = parse(optarg, kHeaderBytes, 1 << 20, bytes); bytes_given = true; break;
      case 'm': ok = parse(optarg, 0, 4194304, max_kb); break;
      case 'o': ok = *optarg != '\0'; dir = optarg; break;
      case 'z': ok = parse_compression(optarg); break;
      default: ok = false;
    }
    if (!ok) return usage(argv[0]);
  }
  // Only a served run may take no limit: it is stopped from outside.
  if (optind != argc || (check_only && !serve_at.empty()) || (run != 0 && !check_only) ||
      (events == 0 && serve_at.empty()) || (overwrite && (check_only || !serve_at.empty())))
    return usage(argv[0]);
  const uint32_t n_events = static_cast<uint32_t>(events);
  const int record_bytes = static_cast<int>(bytes);
  if (check_only) return check_directory(dir, bytes_given ? record_bytes : 0, run);
#ifndef QUARN_DAQ_ZMQ
  if (sending) {
    std::cerr << "quarn_daq: this build does not send; quarn_daq_serve built with the ZeroMQ transport does\n";
    return 2;
  }
#else
  if (sending && (serve_at.empty() || send.endpoints.empty())) return usage(argv[0]);
#endif
#ifndef QUARN_DAQ_SERVE
  if (!serve_at.empty()) {
    std::cerr << "quarn_daq: this build has no remote-control service; quarn_daq_serve has it\n";
    return 2;
  }
#endif

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    std::cerr << "quarn_daq: cannot make the directory " << dir << ": "
              << (ec ? ec.message() : "a file of that name is in the way") << "\n";
    return 1;
  }
  SettingValues values;
  values.record_bytes = record_bytes;
  values.max_file_kb = static_cast<unsigned>(max_kb);
  values.compressors = g_compressors;
  values.max_events = n_events;
#ifdef QUARN_DAQ_SERVE
  if (!serve_at.empty()) return serve(serve_at, dir, values, send);
#endif

  // No file of an earlier series is ever overwritten unless asked: a run
  // meets one only by mistake, and its events would be lost.
  const std::vector<std::string> earlier = series_in(dir);
  if (!earlier.empty() && !overwrite) {
    std::cerr << "quarn_daq: " << earlier.front() << " exists: the directory holds an earlier series ("
              << earlier.size() << " files); choose another with -o, or replace it with --overwrite\n";
    return 1;
  }
  // Replaced as a whole, so no file of the old series is read as the new
  // one's.
  for (const std::string& f : earlier)
    if (!fs::remove(f, ec) && ec) {  // one gone meanwhile is gone
      std::cerr << "quarn_daq: cannot remove " << f << ": " << ec.message() << "\n";
      return 1;
    }
  say(std::cout, "quarn_daq: files compressed by " + compression_text(g_compressors) +
                     (earlier.empty() ? std::string() : "; the earlier series of " + std::to_string(earlier.size()) +
                                                            " files in " + dir + " was removed"));

  // ---- the data path, from source to disk ----
  // The monitor first, while this is the process's only thread: making the
  // first one sets up the process-wide barrier of its hand-off, which waits
  // for every running thread of the process to pass a grace period (tens of
  // milliseconds once the reader and compressor threads exist).
  std::unique_ptr<CheckingMonitor> checking(new CheckingMonitor(256));
  auto source = std::make_shared<Source>(n_events, record_bytes);
  if (const std::string why = source->open(); !why.empty()) {
    std::cerr << "quarn_daq: " << why << "\n";
    return 1;
  }
  // Opened before the run, so an unwritable directory is reported before any
  // data is taken.
  DataFiles files(static_cast<unsigned long>(max_kb) * 1024, kRunNumber);
  if (files.open(dir + "/run.dat") != 0) return 1;  // the manager said why
  ProgressLine progress(n_events, files);

  // Modules and run managers register with the manager as they are made.
  // These two refer to objects on this stack, so they are deleted (which
  // takes them out of the registry) before those go, rather than by the
  // manager at exit: declared after them, they are destroyed first.
  auto module = std::make_unique<PipeModule>(DAQid("pipe"));
  module->set_source(source);
  auto rm = std::make_unique<DaqRunManager>(DAQid("daq"), files, &progress);
  rm->set_run_number(kRunNumber);
  rm->addModule(module.get());
  rm->set_max_events(n_events);
  CheckingMonitor* monitor = checking.release();
  rm->set_monitor(monitor);  // which owns it from now on
  Settings settings(*module, *rm, values);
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
  mgr->StartRun(DAQmanager::Threaded);  // returns at once; the loop has its own thread
  // A signal caught before the run started found nothing to stop.
  if (stop_signal.signal() != 0) mgr->StopRun();
  source->start();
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
  // (producer, Fifo, pipe); the files last, which writes the last trailer.
  progress.finish(rm->get_status().n_trigger());
  const int producer_error = source->producer_error();
  module->set_source(nullptr);
  source->close();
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
  if (producer_error) problems.push_back(std::string("the producer failed: ") + std::strerror(producer_error));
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
