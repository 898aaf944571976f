// The demo's data source: the producer, its stream, and the module and
// trigger that take records out of it.
#include "Source.h"

#include <quarn/logger.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

using namespace Quarn;

namespace quarn_daq {

// ---- the producer -----------------------------------------------------------
void Producer::run() {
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

// ---- the stream ---------------------------------------------------------------
std::string Source::open() {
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

void Source::start() {
  if (_producer) _producer->start();
}

void Source::stop_producer() {
  ThreadCancelState hold(nullptr);
  if (_producer) _producer->stop();
}

// The producer, then the Fifo's reader thread, and only then the pipe, so
// that no thread still uses a descriptor when it is closed (and perhaps
// reused). Whichever thread drops the last reference runs it, so nothing
// here may be cut half-way.
void Source::close() {
  ThreadCancelState hold(nullptr);
  if (_producer) _producer->stop();
  _fifo.detach();
  for (int& fd : _fd)
    if (fd >= 0) ::close(fd), fd = -1;
}

// ---- the module -----------------------------------------------------------------
PipeModule::~PipeModule() {
  DAQmanager::theDAQmanager()->deleteModule(this);
  drop();
}

void PipeModule::set_source(std::shared_ptr<Source> s) {
  std::lock_guard<std::mutex> hold(_mtx);
  drop_locked();
  _source = std::move(s);
  _broken = false;
}

int PipeModule::Start(int) {
  _paused = false;
  return 0;
}

int PipeModule::Stop(int) {
  _paused = false;
  leave();
  return 0;
}

int PipeModule::Pause() {
  _paused = true;
  return 0;
}

int PipeModule::Continue() {
  _paused = false;
  return 0;
}

int PipeModule::Reset() {
  _paused = false;
  leave();
  return 0;
}

bool PipeModule::collect(int timeout_us) {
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

bool PipeModule::hasData() {
  if (_paused) return false;
  std::lock_guard<std::mutex> hold(_mtx);
  return _block && _got == _size;
}

char* PipeModule::getData(int& size) {
  std::lock_guard<std::mutex> hold(_mtx);
  if (!(_block && _got == _size)) return nullptr;
  char* block = _block;
  size = _size;
  _block = nullptr;
  _head_got = _got = 0;
  return block;
}

int PipeModule::producer_error() {
  std::lock_guard<std::mutex> hold(_mtx);
  return _source ? _source->producer_error() : 0;
}

// Under _mtx, with a source: moves what its Fifo holds, never more than
// the record still needs, so the next record's bytes stay in the Fifo.
// Each piece is one locked step of the Fifo that never blocks; false when
// the Fifo had nothing for it.
bool PipeModule::take() {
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

// Under _mtx, with a whole header read: the block for its record.
void PipeModule::begin_record() {
  const RecordHeader h = header_of(_head);
  if (h.bytes < static_cast<uint32_t>(kHeaderBytes) || h.bytes > static_cast<uint32_t>(kMaxRecordBytes) ||
      !(_block = allocate(static_cast<int>(h.bytes)))) {
    Quarn::ostream log;
    log << loglevel(Log::error) << "PipeModule: cannot take a record of " << h.bytes << " bytes (event " << h.number
        << "); the stream is lost" << std::endl;
    _broken = true;
    return;
  }
  _size = static_cast<int>(h.bytes);
  std::memcpy(_block, _head, kHeaderBytes);
  _got = kHeaderBytes;
}

void PipeModule::drop() {
  std::lock_guard<std::mutex> hold(_mtx);
  drop_locked();
}

// The stream's owner (main, or the session) keeps it alive and stops it.
void PipeModule::leave() {
  std::lock_guard<std::mutex> hold(_mtx);
  drop_locked();
  _source.reset();
}

void PipeModule::drop_locked() {
  if (_block) deallocate(_block);
  _block = nullptr;
  _head_got = _got = 0;
}

// ---- the trigger ------------------------------------------------------------------
bool RecordTrigger::operator()() {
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

}  // namespace quarn_daq
