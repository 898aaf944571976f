#include "GzipMembers.h"

#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#ifdef QUARN_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif
#ifdef QUARN_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace Quarn {
namespace detail {

namespace {

// Each engine at the level that compresses the data of an acquisition
// about as well as zlib's level 2 (the classic "wb2" stream), at its own
// speed: zlib 2, libdeflate 1, ISA-L 1.
class ZlibEncoder : public MemberEncoder {
 public:
  ZlibEncoder() {
    std::memset(&_s, 0, sizeof _s);
    // 31: a gzip wrapper around the deflate data.
    _ok = deflateInit2(&_s, 2, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~ZlibEncoder() override {
    if (_ok) deflateEnd(&_s);
  }
  bool ok() const { return _ok; }
  bool encode(const char* in, size_t n, std::vector<char>& out) override {
    if (deflateReset(&_s) != Z_OK) return false;
    out.resize(deflateBound(&_s, static_cast<uLong>(n)));
    _s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    _s.avail_in = static_cast<uInt>(n);
    _s.next_out = reinterpret_cast<Bytef*>(out.data());
    _s.avail_out = static_cast<uInt>(out.size());
    if (deflate(&_s, Z_FINISH) != Z_STREAM_END) return false;
    out.resize(_s.total_out);
    return true;
  }

 private:
  z_stream _s;
  bool _ok;
};

#ifdef QUARN_HAVE_LIBDEFLATE
class LibdeflateEncoder : public MemberEncoder {
 public:
  LibdeflateEncoder() : _c(libdeflate_alloc_compressor(1)) {}
  ~LibdeflateEncoder() override {
    if (_c) libdeflate_free_compressor(_c);
  }
  bool ok() const { return _c != nullptr; }
  bool encode(const char* in, size_t n, std::vector<char>& out) override {
    out.resize(libdeflate_gzip_compress_bound(_c, n));
    const size_t len = libdeflate_gzip_compress(_c, in, n, out.data(), out.size());
    out.resize(len);
    return len > 0;
  }

 private:
  libdeflate_compressor* _c;
};
#endif

#ifdef QUARN_HAVE_ISAL
class IsalEncoder : public MemberEncoder {
 public:
  IsalEncoder() : _s(new (std::nothrow) isal_zstream) {
    if (_s) _level_buf.reset(new (std::nothrow) uint8_t[kLevelBuf]);
  }
  bool ok() const { return _s && _level_buf; }
  bool encode(const char* in, size_t n, std::vector<char>& out) override {
    isal_zstream& s = *_s;
    isal_deflate_init(&s);
    s.level = 1;
    s.level_buf = _level_buf.get();
    s.level_buf_size = kLevelBuf;
    s.gzip_flag = IGZIP_GZIP;
    s.flush = NO_FLUSH;
    s.end_of_stream = 1;
    s.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in));
    s.avail_in = static_cast<uint32_t>(n);
    // Stored blocks bound the growth of data that does not compress.
    out.resize(n + n / 16 + 1024);
    s.next_out = reinterpret_cast<uint8_t*>(out.data());
    s.avail_out = static_cast<uint32_t>(out.size());
    for (int round = 0; round < 64; ++round) {
      if (isal_deflate(&s) != COMP_OK) return false;
      if (s.internal_state.state == ZSTATE_END) {
        out.resize(s.total_out);
        return true;
      }
      if (s.avail_out == 0) {
        const size_t done = s.total_out;
        out.resize(out.size() * 2);
        s.next_out = reinterpret_cast<uint8_t*>(out.data() + done);
        s.avail_out = static_cast<uint32_t>(out.size() - done);
      }
    }
    return false;
  }

 private:
  static const uint32_t kLevelBuf = ISAL_DEF_LVL1_DEFAULT;
  std::unique_ptr<isal_zstream> _s;
  std::unique_ptr<uint8_t[]> _level_buf;
};
#endif

template <class E>
std::unique_ptr<MemberEncoder> made() {
  std::unique_ptr<E> e(new (std::nothrow) E);
  if (!e || !e->ok()) return nullptr;
  return std::unique_ptr<MemberEncoder>(e.release());
}

// 0, or the errno of the failure; every byte or none.
int write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno != 0 ? errno : EIO;
    }
    if (w == 0) return EIO;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

}  // namespace

bool deflater_built(Deflater d) {
  switch (d) {
    case Deflater::zlib: return true;
    case Deflater::libdeflate:
#ifdef QUARN_HAVE_LIBDEFLATE
      return true;
#else
      return false;
#endif
    case Deflater::isal:
#ifdef QUARN_HAVE_ISAL
      return true;
#else
      return false;
#endif
  }
  return false;
}

std::unique_ptr<MemberEncoder> make_encoder(Deflater d) {
  switch (d) {
    case Deflater::zlib: return made<ZlibEncoder>();
    case Deflater::libdeflate:
#ifdef QUARN_HAVE_LIBDEFLATE
      return made<LibdeflateEncoder>();
#else
      return nullptr;
#endif
    case Deflater::isal:
#ifdef QUARN_HAVE_ISAL
      return made<IsalEncoder>();
#else
      return nullptr;
#endif
  }
  return nullptr;
}

// ---- the pipeline -------------------------------------------------------------

MemberPipeline::MemberPipeline(Deflater d, int threads, std::atomic<uint64_t>* blocks_out)
    : _deflater(d), _want_threads(threads < 0 ? 0 : threads), _blocks_out(blocks_out) {}

MemberPipeline::~MemberPipeline() { stop(); }

bool MemberPipeline::start() {
  _own = make_encoder(_deflater);
  if (!_own) return false;
  _slots.resize(_want_threads == 0 ? 1 : static_cast<size_t>(2 * _want_threads + 2));
  for (Slot& s : _slots) s.raw.resize(kChunk);
  // Workers take no signals: those are for the application's threads, and
  // a write to disk is never interrupted.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  for (int i = 0; i < _want_threads; ++i) {
    std::unique_ptr<Worker> w(new (std::nothrow) Worker{this, make_encoder(_deflater), pthread_t()});
    if (!w || !w->encoder) break;
    if (pthread_create(&w->thread, nullptr, &MemberPipeline::worker_main, w.get()) != 0) break;
    _threads.push_back(std::move(w));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return true;
}

void* MemberPipeline::worker_main(void* arg) {
  // Nobody cancels a worker: stop() lets it finish what it holds.
  NoCancel::off();
  Worker* w = static_cast<Worker*>(arg);
  w->pipeline->work(*w->encoder);
  return nullptr;
}

void MemberPipeline::work(MemberEncoder& enc) {
  _m.lock();
  for (;;) {
    while (!_stopping && _taken == _submitted) _work.wait(_m);
    if (_taken == _submitted) break;  // stopping, and nothing left
    const uint64_t seq = _taken++;
    const bool skip = _error != 0;
    _m.unlock();
    if (!skip) compress(enc, seq);
    _m.lock();
    _slots[seq % _slots.size()].compressed = true;
    drain();
  }
  _m.unlock();
}

void MemberPipeline::compress(MemberEncoder& enc, uint64_t seq) {
  Slot& s = _slots[seq % _slots.size()];
  s.failed = !enc.encode(s.raw.data(), s.used, s.out);
}

void MemberPipeline::drain() {
  const uint64_t n = _slots.size();
  while (!_writing && _written < _taken && _slots[_written % n].compressed) {
    Slot& s = _slots[_written % n];
    if (s.failed) set_error(ENOMEM);
    const bool skip = _error != 0;
    const int fd = _fd;
    _writing = true;
    _m.unlock();
    // A failure drops the members after it: the file is cut there, and
    // the producer hears of it at its next put or finish.
    const int err = skip ? 0 : write_all(fd, s.out.data(), s.out.size());
    if (!skip && err == 0) {
      _on_disk.fetch_add(s.out.size(), std::memory_order_relaxed);
      // Members are written in order: the marks only grow.
      if (_blocks_out) _blocks_out->store(s.mark, std::memory_order_release);
    }
    _m.lock();
    if (err != 0) set_error(err);
    s.compressed = s.failed = false;
    s.used = 0;
    ++_written;
    _writing = false;
    _space.notify_all();
  }
}

void MemberPipeline::set_error(int err) {
  if (_error != 0) return;
  _error = err;
  _failed.store(true, std::memory_order_release);
}

int MemberPipeline::error_result() {
  if (_error == 0) return 0;
  errno = _error;
  return -1;
}

void MemberPipeline::begin(int fd) {
  PlainLock l(_m);
  _fd = fd;
  _error = 0;
  _failed.store(false, std::memory_order_relaxed);
  _on_disk.store(0, std::memory_order_relaxed);
}

void MemberPipeline::acquire() {
  {
    // After reserve() this waits only inside a block larger than the
    // whole pipeline: never cut there.
    NoCancel guard;
    PlainLock l(_m);
    while (_fill_seq - _written >= _slots.size()) _space.wait(_m);
  }
  Slot& s = _slots[_fill_seq % _slots.size()];
  s.used = 0;
  s.compressed = s.failed = false;
  // A chunk in the middle of a block ends no block.
  s.mark = _mark;
  _filling = true;
}

void MemberPipeline::reserve(size_t n) {
  const size_t size = _slots.size();
  const size_t room = _filling ? kChunk - _slots[_fill_seq % size].used : 0;
  if (n <= room) return;
  // Chunks this block starts, beyond the one being filled; a block larger
  // than the whole pipeline waits for the rest as it goes.
  const size_t own = _filling ? 1 : 0;
  const size_t need = std::min((n - room + kChunk - 1) / kChunk, size - own);
  PlainLock l(_m);
  while (size - own - (_fill_seq - _written) < need) _space.wait(_m);
}

void MemberPipeline::submit() {
  if (!_filling) return;
  _filling = false;
  ++_fill_seq;
  if (!_threads.empty()) {
    PlainLock l(_m);
    ++_submitted;
    _work.notify_all();
    return;
  }
  // No workers: compressed and written here and now, never cut half-way
  // (drain lets go of _m around the write).
  NoCancel guard;
  uint64_t seq;
  bool skip;
  {
    PlainLock l(_m);
    ++_submitted;
    seq = _taken++;
    skip = _error != 0;
  }
  if (!skip) compress(*_own, seq);
  PlainLock l(_m);
  _slots[seq % _slots.size()].compressed = true;
  drain();
}

int MemberPipeline::put(const char* p, size_t n, uint64_t mark) {
  // The lock only once something failed: a block costs a copy, no more.
  if (_failed.load(std::memory_order_acquire)) {
    PlainLock l(_m);
    return error_result();
  }
  ++_puts;
  reserve(n);
  size_t taken = 0;
  while (taken < n) {
    if (!_filling) acquire();
    Slot& s = _slots[_fill_seq % _slots.size()];
    const size_t k = std::min(n - taken, kChunk - s.used);
    std::memcpy(s.raw.data() + s.used, p + taken, k);
    s.used += k;
    taken += k;
    if (taken == n) s.mark = _mark = mark;
    if (s.used == kChunk) submit();
  }
  if (!_failed.load(std::memory_order_acquire)) return 0;
  PlainLock l(_m);
  return error_result();
}

int MemberPipeline::finish() {
  NoCancel guard;
  if (_filling && _slots[_fill_seq % _slots.size()].used > 0) submit();
  PlainLock l(_m);
  while (_written < _submitted) _space.wait(_m);
  return error_result();
}

void MemberPipeline::flush_idle() {
  if (_puts == _puts_seen && _filling && _slots[_fill_seq % _slots.size()].used > 0) submit();
  _puts_seen = _puts;
}

void MemberPipeline::flush() {
  if (_filling && _slots[_fill_seq % _slots.size()].used > 0) submit();
}

void MemberPipeline::stop() {
  NoCancel guard;
  {
    PlainLock l(_m);
    _stopping = true;
    _work.notify_all();
  }
  for (auto& w : _threads) pthread_join(w->thread, nullptr);
  _threads.clear();
}

}  // namespace detail
}  // namespace Quarn
