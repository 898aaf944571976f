// The demo's data source: a producer thread that stands in for the
// front-end electronics, the pipe and Fifo it feeds (one stream of events),
// and the module and trigger through which the acquisition loop takes one
// record per event. The module's hooks and collect() may meet in different
// threads (the service's and the loop's); what each class allows says so.
#pragma once

#include <quarn/DAQmanager.h>
#include <quarn/Fifo.h>
#include <quarn/Module.h>
#include <quarn/RunManager.h>
#include <quarn/Thread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Record.h"

namespace quarn_daq {

// Writes the records of events 0..n-1 into a pipe in chunks of random size,
// so that records reach the reading side cut anywhere, as bytes from a
// device would. Stopped by its owner with stop(); a write blocked on a full
// pipe is a cancellation point.
class Producer : public Quarn::Thread {
 public:
  Producer(int fd, uint32_t events, int record_bytes) : _fd(fd), _events(events), _bytes(record_bytes) {}

  void run() override;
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
  std::string open();
  void start();
  // Blocks until the producer's thread has ended; the Fifo keeps what it read.
  void stop_producer();
  // Blocks until the producer and the Fifo's reader thread have ended, then
  // closes the pipe; runs with cancellation off, in whichever thread drops
  // the last reference.
  void close();
  Quarn::Fifo& fifo() { return _fifo; }
  int producer_error() const { return _producer ? _producer->error() : 0; }

 private:
  uint32_t _events;
  int _bytes;
  int _fd[2] = {-1, -1};
  Quarn::Fifo _fifo;
  std::unique_ptr<Producer> _producer;
};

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
class PipeModule : public Quarn::Module {
 public:
  explicit PipeModule(const Quarn::DAQid& id) : Module(id) {}
  // Its hooks use its members: out of the registry (and out of reach of any
  // request) before they go.
  ~PipeModule() override;

  // The stream to read from now on; a record half built from the previous
  // one is given back. Null: none.
  void set_source(std::shared_ptr<Source> s);

  int GetReady() override { return 0; }
  int PrepareForRun() override { return 0; }
  int Start(int) override;
  // A record half built when the run stops is given back, and the stream
  // with it: the loop's trigger goes on collecting after the stop, and would
  // start a record in the middle of one (a stream lost, as the run's report
  // would say). Each run is given a stream of its own.
  int Stop(int) override;
  // A paused run takes no events: the module holds its data back (the
  // record being built stays, the rest waits in the Fifo and the pipe,
  // where the producer blocks once they are full) until Continue.
  int Pause() override;
  int Continue() override;
  int Reset() override;
  int Trigger() override { return 0; }
  void flush() override {}

  // Blocks up to timeout_us microseconds each time the Fifo runs dry; true
  // once a whole record is ready for getData. A cancellation point while
  // it waits, with no lock held.
  bool collect(int timeout_us);

  bool hasData() override;
  // Hands out the record built by collect(); the run manager gives the
  // block back through deallocate once it is written.
  char* getData(int& size) override;

  // The stream cannot be followed any more (a length no record can have):
  // there is no telling where the next record starts.
  bool broken() const { return _broken; }
  int producer_error();

 private:
  bool take();
  void begin_record();
  void drop();
  void leave();
  void drop_locked();

  std::mutex _mtx;                  // guards everything below but _broken
  std::shared_ptr<Source> _source;  // shared with a collect() that waits on it
  char _head[kHeaderBytes] = {};
  int _head_got = 0;                 // header bytes read so far
  char* _block = nullptr;            // the record being built, from allocate
  int _size = 0;                     // its length, from its header
  int _got = 0;                      // bytes of it read so far
  std::atomic<bool> _broken{false};  // read by main as well
  std::atomic<bool> _paused{false};  // set by the service's thread, read in the loop's
};

// Tells the loop that an event is there once the module has a whole record.
// It returns false when no byte came for a while, so the loop goes round
// (and may be stopped) instead of hanging on a silent source.
class RecordTrigger : public Quarn::DAQTrigger {
 public:
  // lost: what a stream that cannot be followed ends; null, the whole run.
  RecordTrigger(PipeModule& m, int timeout_us, Quarn::RunManager* lost = nullptr)
      : _module(m), _timeout(timeout_us), _lost(lost) {}
  // Blocks up to the time-out each time the Fifo runs dry.
  bool operator()() override;
  unsigned timeouts() const { return _timeouts; }

 private:
  PipeModule& _module;
  int _timeout;
  Quarn::RunManager* _lost;
  std::atomic<unsigned> _timeouts{0};
};

}  // namespace quarn_daq
