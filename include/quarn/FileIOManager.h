// FileIOManager: writes a data stream into a numbered, optionally gzipped
// series of files (base_000.ext, ...), rotated when a file is beyond its
// limit: by the next write, or by a size-watcher thread within 25 ms;
// compressed by zlib in the writer's thread, or by compressor threads.
// Thread-safe: writes, rotation and closing are serialised by one lock.
// Derived classes may override open, close, write and new_name (the naming).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <quarn/Export.h>
#include <quarn/Thread.h>

struct gzFile_s;

namespace Quarn {

namespace detail {
class MemberPipeline;
}

class QUARN_EXPORT FileIOManager {
 public:
  // Stores in *data a block allocated with new[] (or null) and returns its
  // length in bytes; the manager writes the block, then delete[]s it.
  typedef int (*HeaderFunc)(const char** data, char* user);

  // The size watcher: checks the current file every 25 ms and rotates it.
  class QUARN_EXPORT IOthread : public Thread {
   public:
    explicit IOthread(FileIOManager* m = nullptr) : iom(m) {}
    void run() override;
    // Starts the thread; false when it could not be created.
    bool launch();

    FileIOManager* iom;
  };

  // The deflate implementations a compressed file can be made with. zlib is
  // always there; the others where the library was built with them.
  enum class Engine { zlib, libdeflate, isal };
  static bool has_engine(Engine e);
  // "zlib", "libdeflate", "isal".
  static const char* engine_name(Engine e);

  // A file of a series once it is finished (closed at rotation or close).
  struct FinishedFile {
    const FileIOManager* manager;
    std::string name;
    uint64_t bytes = 0;   // its size on disk
    uint64_t blocks = 0;  // blocks written into it (headers, trailers not counted)
    bool cut = false;     // its trailer or close failed, or the series failed in it
  };
  // Told of every file any FileIOManager of the process finishes, in the
  // thread that finishes it (writer, watcher or closer) with the manager's
  // lock held: quick, and never back into the manager.
  class QUARN_EXPORT FileObserver {
   public:
    virtual ~FileObserver() {}
    virtual void file_finished(const FinishedFile& f) = 0;
  };
  // o is not owned; added once. Any thread.
  static void add_file_observer(FileObserver* o);
  // Blocks until no notice to any observer is in progress, so o may go once
  // it returns; never call it from a notice.
  static void remove_file_observer(FileObserver* o);

  // mx_size: rotation threshold in bytes on disk; 0 means never rotate.
  FileIOManager(bool use_compress, unsigned long mx_size);
  // Closes a file still open (trailer written, gzip stream finished) and
  // stops the watcher. Runs this class's close(), not an override; a class
  // that overrides new_name() closes in its own destructor, since the
  // watcher may rotate (and name a file) until the file is closed.
  virtual ~FileIOManager();

  FileIOManager(const FileIOManager&) = delete;
  FileIOManager& operator=(const FileIOManager&) = delete;

  // Creates the first file of fnam's series and starts the watcher; 0, or -1
  // when a file is already open or the first file cannot be created (or
  // cannot take its header). Unless overwrite() is set, files are created
  // exclusively and a series of which any file exists already is refused
  // (last_error() EEXIST, a log line naming the file). A watcher that cannot
  // be started (thread limit reached) is logged and the series opens anyway:
  // write() rotates by itself, so only a file left idle beyond its limit
  // waits. The number goes before the extension of the last path component
  // only: "a.b/run.dat" gives "a.b/run_000.dat", "run." gives "run_000.", and
  // a last component without one gets "data" ("./run" gives "./run_000.data").
  virtual int open(const std::string& fnam);
  // Writes the trailer, closes the file and stops the watcher (blocks until
  // it has ended). Returns the closing call's result: non-zero when the
  // trailer or the close failed (then last_error() says why), -1 when
  // nothing is open.
  virtual int close();
  // Writes all bflen bytes to the current file (finishing short writes and
  // retrying interrupted ones); returns bflen, or -1 with errno set on
  // failure or when no file is open. Blocks while a rotation is in progress.
  // A file found beyond its limit on disk is finished first and the block
  // starts the next one (trailer and header callbacks then run in this
  // call), so no file outgrows its limit by more than one block.
  // A compressed block is acknowledged once the compressor (zlib's stream,
  // or the chunks of the compressor threads) holds it: if it cannot reach
  // the disk later, that write, the next ones and close() fail;
  // blocks_on_disk() tells which blocks a reader would find after a kill. A
  // rotation (here or in the watcher) whose trailer or close fails closes
  // the series, so the writer hears it at its next write. A raw block that
  // fails half-way is cut off again, so a raw file holds whole blocks.
  virtual int write(const char* ptr, size_t bflen);
  // Name of the file numbered ifile: base_name, "_", ifile at least 3
  // digits wide, ".", extension. Runs on the thread that opens or rotates.
  virtual std::string new_name();

  // Number of the current file, shown once that file is open (or its
  // creation has failed), before its header is written; the last file's
  // number after close(). Inside new_name(), on the thread naming the file,
  // it is the number being named.
  int file_number() const;
  void set_max_size(unsigned long sz) { _max_size = sz; }
  unsigned long get_max_size() const { return _max_size; }
  unsigned long size() const { return _size; }
  // How far the current file is toward rotation; 0 when it never rotates.
  double relative_size() const;
  void Compress(bool c) { zcomp = c; }
  bool Compress() const { return zcomp; }
  // Stable while no rotation can happen (after close, for instance).
  const std::string& get_file_name() const { return file_name; }
  void set_header_func(HeaderFunc f, char* data);
  void reset_header_func() { set_header_func(nullptr, nullptr); }
  void set_tail_func(HeaderFunc f, char* data);
  void reset_tail_func() { set_tail_func(nullptr, nullptr); }
  // How the compressed files of the series opened next are made. zlib with
  // 0 threads, the default, is one gzip stream made by zlib at level 2 in
  // the writer's thread. Anything else cuts the data into chunks of 256 kB,
  // each compressed into an independent gzip member by `threads` compressor
  // threads (0: in the writer's thread), written in order: one standard
  // gzip file, readable by gzread and gzip. write() then blocks while
  // 2 * threads + 2 chunks are in flight; close() and rotation wait for
  // them, and a member that cannot be written fails the next write or
  // close. false, and nothing changes, when e is not built in or threads is
  // beyond 0-64. Takes effect at the next open().
  bool set_compression(Engine e, int threads);
  Engine compression_engine() const { return static_cast<Engine>(_engine.load()); }
  int compression_threads() const { return _threads; }
  // Whether open() may truncate and reuse existing files of the series;
  // false, the default: an existing file is never overwritten. Takes effect
  // at the next open().
  void set_overwrite(bool yes) { _overwrite = yes; }
  bool overwrite() const { return _overwrite; }
  // Longest time, in seconds, a block written to a compressed file waits
  // before it is flushed so that a gzip reader decodes up to it (zlib's
  // stream: a sync flush; members: the chunk in progress becomes a member);
  // up to two of the watcher's periods (25 ms) come on top, and a series
  // without a watcher is flushed at rotation and close only. Default 1.0; 0
  // flushes at every check of the watcher, a negative value counts as 0.
  // Takes effect at once.
  void set_flush_interval(double seconds);
  double flush_interval() const { return _flush_interval; }
  // Blocks write() took since open(), across rotations (headers, trailers and
  // empty blocks not counted); safe from any thread.
  uint64_t blocks_written() const { return _blocks_written.load(std::memory_order_relaxed); }
  // Of those, the ones a reader decodes from the files should the process die
  // now: raw ones at once, compressed ones once flushed, their member written
  // or their file finished. Safe from any thread.
  uint64_t blocks_on_disk() const { return _blocks_on_disk.load(std::memory_order_acquire); }
  // The system error number of the last failure of the current series (a
  // write, a header or trailer, finishing or creating a file), 0 when none;
  // kept after the series has closed, until the next open().
  int last_error() const { return _error; }

 protected:
  // Protected, as a class overriding new_name() needs base_name, extension and ifile.
  void set_file_name(const std::string& nm);
  void set_size(unsigned long sz) { _size = sz; }

  Mutex mtx;
  int fd QUARN_GUARDED_BY(mtx);
  gzFile_s* zfd QUARN_GUARDED_BY(mtx);
  IOthread thread;
  std::string base_name;
  std::string extension;
  std::atomic<int> ifile;
  std::atomic<bool> zcomp;
  std::atomic<unsigned long> _size;
  std::atomic<unsigned long> _max_size;
  std::string file_name;
  std::atomic<bool> doSpy;
  HeaderFunc get_header QUARN_GUARDED_BY(mtx);
  char* header_data QUARN_GUARDED_BY(mtx);
  HeaderFunc get_tail QUARN_GUARDED_BY(mtx);
  char* tail_data QUARN_GUARDED_BY(mtx);

 private:
  void spy_size() QUARN_EXCLUDES(mtx);
  int new_file() QUARN_REQUIRES(mtx);
  // Writes the trailer and closes the current file; -1 (series closed,
  // error recorded and logged) when either fails.
  int finish_current() QUARN_REQUIRES(mtx);
  // Creates the next file, without its header.
  int open_next(bool compress, bool rotating) QUARN_REQUIRES(mtx);
  // Records err (errno; 0: keep the reason known) as last_error(); -1.
  int fail(int err);
  // Cuts off the done bytes of a raw block that failed half-way.
  void drop_partial(size_t done) QUARN_REQUIRES(mtx);
  static void split_name(const std::string& fnam, std::string& stem, std::string& ext);
  int write_header_tail(HeaderFunc ff, char* dt) QUARN_REQUIRES(mtx);
  // Writes to the current file; the caller holds mtx. A counted block is one
  // of the application's (not a header or trailer).
  int write_unlocked(const char* ptr, size_t bflen, bool counted) QUARN_REQUIRES(mtx);
  // Makes every block written so far decodable from the disk (see
  // set_flush_interval); -1 when the flush failed (the series then fails).
  int flush_now() QUARN_REQUIRES(mtx);
  // The path of a file of the series that exists already, "" when none: names
  // of the default rule, in the directory of base_name.
  std::string existing_file() const QUARN_REQUIRES(mtx);
  // Closes the current file (gzip stream or descriptor); returns that result.
  int close_file() QUARN_REQUIRES(mtx);
  // Tells the file observers of the file just closed.
  void tell_finished(bool cut) QUARN_REQUIRES(mtx);

  // Compressor threads and chunks for the series, once a compressed file
  // of it asks for them; dropped (workers joined) by close() and open().
  int start_members() QUARN_REQUIRES(mtx);
  void drop_members() QUARN_REQUIRES(mtx);

  // The number file_number() reads; ifile moves before its file exists,
  // since new_name() needs it.
  std::atomic<int> shown_file;
  std::atomic<int> _error;
  std::atomic<int> _engine;      // for the next series
  std::atomic<int> _threads;     // for the next series
  std::atomic<bool> _overwrite;  // for the next series
  std::atomic<double> _flush_interval;
  // Set by the watcher when a flush is due, so a writer that keeps the lock
  // busy does the flush itself.
  std::atomic<bool> _flush_due;
  std::atomic<uint64_t> _blocks_written;
  std::atomic<uint64_t> _blocks_on_disk;
  uint64_t _file_first_block QUARN_GUARDED_BY(mtx) = 0;  // blocks written before the current file
  bool _series_overwrite QUARN_GUARDED_BY(mtx);
  bool _series_members QUARN_GUARDED_BY(mtx);  // the open series makes members
  int _series_engine QUARN_GUARDED_BY(mtx);
  int _series_threads QUARN_GUARDED_BY(mtx);
  detail::MemberPipeline* _members QUARN_GUARDED_BY(mtx);  // owned
  bool _zmembers QUARN_GUARDED_BY(mtx);                    // the current file is made of members
};

}  // namespace Quarn
