// Compressed output made of independent gzip members, for FileIOManager.
// The written stream is cut into chunks; each chunk becomes one whole gzip
// member (header, deflate data, CRC and length), so members can be made by
// several threads at once and still be written in order: concatenated, they
// are one valid gzip file for zlib's gzread and the gzip program.
//
// MemberEncoder is one deflate engine's way of making a member; a
// MemberPipeline owns the chunks, the compressor threads and the order of
// the writes. The pipeline's producer side (put, finish, flush_idle, begin)
// is called by one thread at a time (FileIOManager holds its lock); the
// workers never take that lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Locks.h"

namespace Quarn {
namespace detail {

// The deflate implementations, numbered as FileIOManager::Engine.
enum class Deflater { zlib = 0, libdeflate = 1, isal = 2 };

// True when the library was built with the engine.
bool deflater_built(Deflater d);

// Makes whole gzip members; one per thread, reused member after member.
class MemberEncoder {
 public:
  virtual ~MemberEncoder() {}
  // Compresses in[0..n) into one gzip member that replaces the content of
  // out (grown as needed); false when the engine fails (out of memory).
  virtual bool encode(const char* in, size_t n, std::vector<char>& out) = 0;
};

// Null when the engine is not built in or cannot be set up.
std::unique_ptr<MemberEncoder> make_encoder(Deflater d);

class MemberPipeline {
 public:
  // Bytes of written data per member.
  static const size_t kChunk = 256 * 1024;

  // threads 0: every member is made and written in the producer's thread.
  // The chunks in flight are bounded: 2 per thread and 2 more. blocks_out,
  // if given, is set to the mark of every member written (see put).
  MemberPipeline(Deflater d, int threads, std::atomic<uint64_t>* blocks_out = nullptr);
  // Joins the workers (stop()).
  ~MemberPipeline();
  MemberPipeline(const MemberPipeline&) = delete;
  MemberPipeline& operator=(const MemberPipeline&) = delete;

  // Creates the encoders and starts the workers; false when not even the
  // producer's own encoder can be made. Fewer workers than asked (thread
  // limit) make the pipeline slower, never wrong; none: compression runs
  // in the producer's thread.
  bool start();
  int workers() const { return static_cast<int>(_threads.size()); }
  // The most bytes of data the pipeline holds before they are compressed.
  size_t capacity() const { return _slots.size() * kChunk; }

  // A new file on fd; nothing may be in flight (after finish()). Clears the
  // error and the count of bytes written.
  void begin(int fd);
  // Takes n bytes. Blocks while the chunks it needs are in flight; a
  // cancellation takes effect only before the first byte is taken (for a
  // block within the pipeline's capacity), so a block is taken whole or
  // not at all. 0, or -1 with errno when a member of this
  // file could not be made or written (also a failure found earlier).
  // mark: the producer's count of blocks once this one is in, stored to
  // blocks_out when the member holding its last byte is written.
  int put(const char* p, size_t n, uint64_t mark);
  // Hands over the chunk being filled and blocks until every member of the
  // file is written; 0, or -1 with errno as put. Never cancelled half-way.
  int finish();
  // Hands over the chunk being filled when nothing was put since the last
  // call, so the data of a pause reaches the disk.
  void flush_idle();
  // Hands over the chunk being filled, so what was put reaches the disk as
  // whole members.
  void flush();
  // Bytes written to the file since begin(): the size on disk.
  uint64_t on_disk() const { return _on_disk.load(std::memory_order_relaxed); }
  // Waits for the workers to finish what they hold and joins them.
  void stop();

 private:
  // One chunk: filled by the producer, then owned by the worker that took
  // it, then by the thread that writes it; the counters under _m say who.
  struct Slot {
    std::vector<char> raw;  // kChunk bytes, `used` of them taken
    size_t used = 0;
    std::vector<char> out;  // its member, once compressed
    bool compressed = false;
    bool failed = false;  // the engine could not make the member
    uint64_t mark = 0;    // the producer's block count where the chunk ends
  };
  struct Worker {
    MemberPipeline* pipeline;
    std::unique_ptr<MemberEncoder> encoder;
    pthread_t thread;
  };

  static void* worker_main(void* worker);
  void work(MemberEncoder& enc) QUARN_EXCLUDES(_m);
  // Hands the chunk being filled over to the workers (or compresses and
  // writes it here without them).
  void submit() QUARN_EXCLUDES(_m);
  // Waits, a cancellation point, until the chunks a block of n bytes will
  // start are free, so the block is then taken without waiting.
  void reserve(size_t n) QUARN_EXCLUDES(_m);
  // Waits for a free chunk, not cancelled, and starts filling it.
  void acquire() QUARN_EXCLUDES(_m);
  // Compresses chunk seq into its member; _m not held.
  void compress(MemberEncoder& enc, uint64_t seq);
  // Writes the compressed members that are next in order, unless another
  // thread is already at it.
  void drain() QUARN_REQUIRES(_m);
  // Keeps the first failure of the file.
  void set_error(int err) QUARN_REQUIRES(_m);
  int error_result() QUARN_REQUIRES(_m);

  const Deflater _deflater;
  const int _want_threads;
  std::vector<Slot> _slots;
  std::unique_ptr<MemberEncoder> _own;  // the producer's, without workers
  std::vector<std::unique_ptr<Worker>> _threads;

  mutable PlainMutex _m;
  PlainCondition _work;   // workers: a chunk to compress, or stop
  PlainCondition _space;  // producer: a chunk written (free again)
  int _fd QUARN_GUARDED_BY(_m) = -1;
  int _error QUARN_GUARDED_BY(_m) = 0;  // errno of the first failure of this file
  bool _stopping QUARN_GUARDED_BY(_m) = false;
  bool _writing QUARN_GUARDED_BY(_m) = false;
  uint64_t _submitted QUARN_GUARDED_BY(_m) = 0;  // chunks handed over
  uint64_t _taken QUARN_GUARDED_BY(_m) = 0;      // chunks a worker took
  uint64_t _written QUARN_GUARDED_BY(_m) = 0;    // chunks written (or dropped)
  // The producer's side, under FileIOManager's lock only.
  bool _filling = false;   // chunk _fill_seq is being filled
  uint64_t _fill_seq = 0;  // equals _submitted, read without _m
  uint64_t _puts = 0, _puts_seen = 0;
  uint64_t _mark = 0;  // the mark of the last block put
  std::atomic<uint64_t>* const _blocks_out;
  std::atomic<uint64_t> _on_disk{0};
  std::atomic<bool> _failed{false};  // _error != 0, read without _m
};

}  // namespace detail
}  // namespace Quarn
