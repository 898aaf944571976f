#include <quarn/FileIOManager.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <vector>

#include <quarn/logger.h>

#include "detail/GzipMembers.h"
#include "detail/Locks.h"

namespace Quarn {

namespace {

// Period of the size watcher, in microseconds.
const long spy_period_us = 25000;

using Lock = detail::MutexLock;
using detail::NoCancel;

// The manager whose new_name() runs on this thread, so file_number() there
// tells the number being named.
thread_local const FileIOManager* t_naming = nullptr;

// True when name is stem + "_" + at least 3 digits + "." + ext.
bool series_name(const std::string& name, const std::string& stem, const std::string& ext) {
  const size_t fixed = stem.size() + 1 + 1 + ext.size();
  if (name.size() < fixed + 3) return false;
  if (name.compare(0, stem.size(), stem) != 0 || name[stem.size()] != '_') return false;
  if (name.compare(name.size() - ext.size() - 1, std::string::npos, "." + ext) != 0) return false;
  for (size_t i = stem.size() + 1; i < name.size() - ext.size() - 1; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

// Whoever is told of finished files; held while one is told, so a
// removal waits for the notice in progress.
detail::PlainMutex g_fileObsMtx;
std::vector<FileIOManager::FileObserver*>* g_fileObs QUARN_GUARDED_BY(g_fileObsMtx) = nullptr;  // never destroyed

}  // namespace

void FileIOManager::add_file_observer(FileObserver* o) {
  if (!o) return;
  detail::PlainLock hold(g_fileObsMtx);
  if (!g_fileObs) g_fileObs = new std::vector<FileObserver*>;
  if (std::find(g_fileObs->begin(), g_fileObs->end(), o) == g_fileObs->end()) g_fileObs->push_back(o);
}

void FileIOManager::remove_file_observer(FileObserver* o) {
  detail::PlainLock hold(g_fileObsMtx);
  if (g_fileObs) g_fileObs->erase(std::remove(g_fileObs->begin(), g_fileObs->end(), o), g_fileObs->end());
}

void FileIOManager::tell_finished(bool cut) {
  NoCancel guard;
  detail::PlainLock hold(g_fileObsMtx);
  if (!g_fileObs || g_fileObs->empty()) return;
  FinishedFile f;
  f.manager = this;
  f.name = file_name;
  struct stat st;
  if (::stat(file_name.c_str(), &st) == 0) f.bytes = static_cast<uint64_t>(st.st_size);
  f.blocks = _blocks_written.load(std::memory_order_relaxed) - _file_first_block;
  f.cut = cut || _error != 0;
  for (FileObserver* o : *g_fileObs) o->file_finished(f);
}

void FileIOManager::IOthread::run() {
  if (iom) iom->spy_size();
}

FileIOManager::FileIOManager(bool use_compress, unsigned long mx_size)
    : fd(-1),
      zfd(nullptr),
      thread(this),
      extension("data"),
      ifile(-1),
      zcomp(use_compress),
      _size(0),
      _max_size(mx_size),
      doSpy(true),
      get_header(nullptr),
      header_data(nullptr),
      get_tail(nullptr),
      tail_data(nullptr),
      shown_file(-1),
      _error(0),
      _engine(0),
      _threads(0),
      _overwrite(false),
      _flush_interval(1.0),
      _flush_due(false),
      _blocks_written(0),
      _blocks_on_disk(0),
      _series_overwrite(false),
      _series_members(false),
      _series_engine(0),
      _series_threads(0),
      _members(nullptr),
      _zmembers(false) {}

FileIOManager::~FileIOManager() {
  // Leaving an open file to the owner would truncate a gzip stream and drop
  // the trailer; finish it here instead. close() also stops the watcher,
  // whether or not a file was open.
  FileIOManager::close();
}

bool FileIOManager::has_engine(Engine e) { return detail::deflater_built(static_cast<detail::Deflater>(e)); }

const char* FileIOManager::engine_name(Engine e) {
  switch (e) {
    case Engine::zlib: return "zlib";
    case Engine::libdeflate: return "libdeflate";
    case Engine::isal: return "isal";
  }
  return "?";
}

bool FileIOManager::set_compression(Engine e, int threads) {
  if (!has_engine(e) || threads < 0 || threads > 64) return false;
  Lock l(mtx);
  _engine = static_cast<int>(e);
  _threads = threads;
  return true;
}

int FileIOManager::file_number() const { return t_naming == this ? ifile.load() : shown_file.load(); }

void FileIOManager::set_flush_interval(double seconds) {
  _flush_interval = std::isnan(seconds) || seconds < 0 ? 0.0 : seconds;
}

double FileIOManager::relative_size() const {
  unsigned long mx = _max_size;
  return mx == 0 ? 0.0 : static_cast<double>(_size) / static_cast<double>(mx);
}

void FileIOManager::set_header_func(HeaderFunc f, char* data) {
  Lock l(mtx);
  get_header = f;
  header_data = data;
}

void FileIOManager::set_tail_func(HeaderFunc f, char* data) {
  Lock l(mtx);
  get_tail = f;
  tail_data = data;
}

void FileIOManager::set_file_name(const std::string& nm) {
  Lock l(mtx);
  file_name = nm;
}

std::string FileIOManager::new_name() {
  char num[16];
  std::snprintf(num, sizeof num, "_%03d", static_cast<int>(ifile));
  return base_name + num + "." + extension;
}

void FileIOManager::split_name(const std::string& fnam, std::string& stem, std::string& ext) {
  // Only the last component can carry the extension; the dots that start it
  // (a hidden file's) are part of the name, as everywhere else on Unix.
  const std::string::size_type slash = fnam.rfind('/');
  const std::string::size_type from = slash == std::string::npos ? 0 : slash + 1;
  const std::string::size_type dot = fnam.rfind('.');
  if (dot == std::string::npos || dot < from || fnam.find_first_not_of('.', from) > dot) {
    stem = fnam;
    ext = "data";
  } else {
    stem = fnam.substr(0, dot);
    ext = fnam.substr(dot + 1);
  }
}

std::string FileIOManager::existing_file() const {
  const std::string::size_type slash = base_name.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".")
                          : slash == 0               ? std::string("/")
                                                     : base_name.substr(0, slash);
  const std::string prefix = slash == std::string::npos ? std::string() : base_name.substr(0, slash + 1);
  const std::string stem = slash == std::string::npos ? base_name : base_name.substr(slash + 1);
  DIR* d = ::opendir(dir.c_str());
  // An unreadable directory leaves it to the exclusive creation of each file.
  if (!d) return std::string();
  std::string found;
  while (const struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!series_name(name, stem, extension)) continue;
    // The lowest number, as the series would meet it first.
    if (found.empty() || name.size() < found.size() || (name.size() == found.size() && name < found)) found = name;
  }
  ::closedir(d);
  return found.empty() ? found : prefix + found;
}

int FileIOManager::open(const std::string& fnam) {
  int rc;
  {
    Lock l(mtx);
    if (fd >= 0) return -1;
    _error = 0;
    // Workers left by a series that a failed rotation closed go first.
    drop_members();
    _series_engine = _engine;
    _series_threads = _threads;
    _series_overwrite = _overwrite;
    _blocks_written.store(0, std::memory_order_relaxed);
    _blocks_on_disk.store(0, std::memory_order_relaxed);
    _flush_due = false;
    _series_members = !(_series_engine == static_cast<int>(Engine::zlib) && _series_threads == 0);
    split_name(fnam, base_name, extension);
    ifile = -1;
    rc = new_file();
  }
  if (rc != 0) {
    std::cerr << "FileIOManager::open failed with " << fnam << std::endl;
    return -1;
  }
  // A watcher left over from a failed rotation has ended by itself; clear
  // it before starting the one for this series.
  thread.stop();
  doSpy = true;
  if (!thread.launch()) {
    // write() rotates by itself, so the series stays within its limits;
    // only a file that stays idle beyond its limit waits for the next block.
    Quarn::ostream os;
    os << loglevel(Log::warning) << "FileIOManager: no size watcher for " << fnam << "; files are rotated by write only"
       << std::endl;
  }
  return 0;
}

bool FileIOManager::IOthread::launch() {
  start();
  return _thread != 0;
}

int FileIOManager::fail(int err) {
  // A failure that tells no reason (zlib after an earlier error) keeps the
  // one already known.
  if (err == 0) err = _error != 0 ? _error.load() : EIO;
  _error = err;
  return -1;
}

int FileIOManager::close_file() {
  int rc;
  errno = 0;
  if (_zmembers) {
    // Every member in flight is on disk, or its failure is known, before
    // the descriptor goes.
    rc = _members->finish();
    int err = rc != 0 ? errno : 0;
    if (::close(fd) != 0 && rc == 0) {
      rc = -1;
      err = errno;
    }
    _zmembers = false;
    errno = err;
  } else if (zfd) {
    rc = gzclose(zfd);
    // A finished stream decodes to its end.
    if (rc == Z_OK) _blocks_on_disk.store(_blocks_written.load(std::memory_order_relaxed), std::memory_order_release);
  } else {
    rc = ::close(fd);
  }
  const int err = errno;
  zfd = nullptr;
  fd = -1;
  errno = err;
  return rc;
}

int FileIOManager::close() {
  // Never left half-done: a file without its trailer, or members still in
  // flight, would be lost.
  NoCancel guard;
  int rc = -1;
  {
    Lock l(mtx);
    if (fd >= 0) {
      doSpy = false;
      // A file without its trailer is not finished, whatever close says.
      const int tail = write_header_tail(get_tail, tail_data);
      const int tail_err = errno;
      rc = close_file();
      if (rc != 0)
        fail(errno);
      else if (tail < 0)
        rc = fail(tail_err);
      tell_finished(rc != 0);
    }
    drop_members();
  }
  // Outside mtx, so a watcher waiting for it can see the file closed.
  thread.stop();
  return rc;
}

int FileIOManager::write_unlocked(const char* ptr, size_t bflen, bool counted) {
  if (fd < 0) {
    // A series closed by a failure keeps telling why.
    errno = _error != 0 ? _error.load() : EBADF;
    return -1;
  }
  if (bflen == 0) return 0;
  // The result must be able to report the whole count.
  if (bflen > static_cast<size_t>(INT_MAX)) {
    errno = EINVAL;
    return -1;
  }
  if (_zmembers) {
    const uint64_t mark = _blocks_written.load(std::memory_order_relaxed) + (counted ? 1 : 0);
    if (_members->put(ptr, bflen, mark) == 0) return static_cast<int>(bflen);
    // The member of an earlier block may have failed: the file is cut.
    return fail(errno);
  }
  if (zfd) {
    errno = 0;
    if (gzwrite(zfd, ptr, static_cast<unsigned>(bflen)) > 0) return static_cast<int>(bflen);
    // zlib keeps the error: the stream takes nothing more.
    return fail(errno);
  }
  size_t done = 0;
  while (done < bflen) {
    ssize_t n = ::write(fd, ptr + done, bflen - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      drop_partial(done);
      return fail(err);
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

void FileIOManager::drop_partial(size_t done) {
  // The part of a failed block that reached the file goes again, so a raw
  // file always ends with a whole block (a pipe or a device keeps it).
  if (done == 0) return;
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end < static_cast<off_t>(done)) return;
  const off_t keep = end - static_cast<off_t>(done);
  if (::ftruncate(fd, keep) == 0) ::lseek(fd, keep, SEEK_SET);
}

int FileIOManager::write(const char* ptr, size_t bflen) {
  Lock l(mtx);
  // A file found beyond its limit is finished before the block, so a block
  // and whatever a derived class counts after it land in the same file. The
  // writer judges this itself: one that re-takes the lock at once can keep
  // the watcher waiting for as long as it writes.
  const unsigned long mx = _max_size;
  // Members reach the disk behind the writer's back: judged as they stand.
  if (_zmembers) _size = static_cast<unsigned long>(_members->on_disk());
  if (fd >= 0 && mx > 0 && _size > mx) {
    // A rotation is never cut half-way, whoever the writer is.
    NoCancel guard;
    new_file();
  }
  // The watcher found a flush due but may not get the lock from a busy writer.
  if (_flush_due.load(std::memory_order_relaxed) && fd >= 0) {
    NoCancel guard;
    flush_now();
  }
  const int rc = write_unlocked(ptr, bflen, true);
  if (rc <= 0) return rc;
  // One writer at a time (mtx): no read-modify-write needed.
  const uint64_t blocks = _blocks_written.load(std::memory_order_relaxed) + 1;
  _blocks_written.store(blocks, std::memory_order_relaxed);
  if (_zmembers) {
    // What the compressor threads have written so far.
    _size = static_cast<unsigned long>(_members->on_disk());
  } else if (zfd) {
    // What zlib has handed to the descriptor, as the disk sees it.
    const z_off_t on_disk = gzoffset(zfd);
    if (on_disk >= 0) _size = static_cast<unsigned long>(on_disk);
  } else {
    _size += static_cast<unsigned long>(rc);
    _blocks_on_disk.store(blocks, std::memory_order_release);
  }
  return rc;
}

int FileIOManager::flush_now() {
  _flush_due.store(false, std::memory_order_relaxed);
  if (_zmembers) {
    // Its member reaches the disk behind the writer's back.
    _members->flush();
  } else if (zfd) {
    // A stream that failed once takes nothing more; it was said already.
    if (_error != 0) return -1;
    const uint64_t blocks = _blocks_written.load(std::memory_order_relaxed);
    if (_blocks_on_disk.load(std::memory_order_relaxed) >= blocks) return 0;
    errno = 0;
    if (gzflush(zfd, Z_SYNC_FLUSH) != Z_OK) {
      // zlib keeps the error: the next write and close fail with it.
      const int err = errno;
      Quarn::ostream os;
      os << loglevel(Log::error) << "FileIOManager cannot flush " << file_name << ": "
         << std::strerror(err != 0 ? err : EIO) << std::endl;
      return fail(err);
    }
    _blocks_on_disk.store(blocks, std::memory_order_release);
    const z_off_t on_disk = gzoffset(zfd);
    if (on_disk >= 0) _size = static_cast<unsigned long>(on_disk);
  }
  return 0;
}

int FileIOManager::write_header_tail(HeaderFunc ff, char* dt) {
  if (!ff) return 0;
  const char* data = nullptr;
  int len = ff(&data, dt);
  _size = len > 0 ? static_cast<unsigned long>(len) : 0;
  int rc = 0;
  if (len > 0 && data) rc = write_unlocked(data, static_cast<size_t>(len), false);
  const int err = errno;
  // Released even when it is not written, so a zero length does not leak it.
  delete[] data;
  errno = err;
  return rc;
}

int FileIOManager::new_file() {
  // A failed first file is reported by open() on the standard error stream;
  // a failed rotation has nobody else to report it.
  const bool rotating = fd >= 0;
  // The mode is taken before the new number shows: a Compress() made after
  // file_number() has moved on applies to the file after this one.
  const bool compress = zcomp;
  // A previous file that cannot be finished ends the series: no next file.
  if (rotating && finish_current() < 0) return -1;
  _file_first_block = _blocks_written.load(std::memory_order_relaxed);
  int rc = open_next(compress, rotating);
  // Shown only once its file is open (or its creation has failed), so
  // whoever sees the number finds the file; the header callback sees it too.
  shown_file = static_cast<int>(ifile);
  if (rc == 0 && write_header_tail(get_header, header_data) < 0) {
    // A file that cannot take its header takes no data either.
    const int err = errno;
    if (rotating) {
      Quarn::ostream os;
      os << loglevel(Log::error) << "FileIOManager cannot write the header of " << file_name << ": "
         << std::strerror(err) << std::endl;
    }
    close_file();
    rc = fail(err);
    tell_finished(true);
  }
  return rc;
}

int FileIOManager::finish_current() {
  // Blocks that write() acknowledged may still sit in zlib: a file whose
  // trailer or close fails has lost them, so the series stops here, and the
  // writer hears it at its next write and at close.
  const int tail = write_header_tail(get_tail, tail_data);
  const int tail_err = errno;
  const int rc = close_file();
  if (rc != 0)
    fail(errno);
  else if (tail < 0)
    fail(tail_err);
  tell_finished(rc != 0 || tail < 0);
  if (rc == 0 && tail >= 0) return 0;
  Quarn::ostream os;
  os << loglevel(Log::error) << "FileIOManager could not finish " << file_name << ": " << std::strerror(_error)
     << "; the series is closed" << std::endl;
  return -1;
}

int FileIOManager::open_next(bool compress, bool rotating) {
  ++ifile;
  {
    // file_number() in new_name() is the number being named.
    const FileIOManager* outer = t_naming;
    t_naming = this;
    file_name = new_name();
    t_naming = outer;
  }
  _size = 0;
  if (!rotating && !_series_overwrite) {
    // A series that would run into an older file mid-run is refused now. A
    // class with its own naming relies on the exclusive creation instead.
    char num[16];
    std::snprintf(num, sizeof num, "_%03d.", static_cast<int>(ifile));
    const std::string older = file_name == base_name + num + extension ? existing_file() : std::string();
    if (!older.empty()) {
      Quarn::ostream os;
      os << loglevel(Log::error) << "FileIOManager: " << older << " exists; the series " << file_name
         << " is not started, so as not to overwrite it" << std::endl;
      fd = -1;
      return fail(EEXIST);
    }
  }
  // Created exclusively: an existing data file is never overwritten behind
  // the program's back. Only a program that called set_overwrite(true) for
  // this series has asked for an existing file to be truncated.
  const int existing = _series_overwrite ? O_TRUNC : O_EXCL;
  fd = ::open(file_name.c_str(), O_WRONLY | O_CREAT | existing, 0660);
  if (fd < 0) {
    int err = errno;
    fail(err);
    if (rotating || err == EEXIST) {
      Quarn::ostream os;
      os << loglevel(Log::error) << "FileIOManager cannot create " << file_name << ": " << std::strerror(err)
         << std::endl;
    }
    return -1;
  }
  if (compress && _series_members) {
    const int err = start_members();
    if (err != 0) {
      fail(err);
      ::close(fd);
      fd = -1;
      if (rotating) {
        Quarn::ostream os;
        os << loglevel(Log::error) << "FileIOManager cannot set up the compressor for " << file_name << std::endl;
      }
      return -1;
    }
    _members->begin(fd);
    _zmembers = true;
  } else if (compress) {
    zfd = gzdopen(fd, "wb2");
    if (!zfd) {
      fail(errno != 0 ? errno : ENOMEM);
      ::close(fd);
      fd = -1;
      if (rotating) {
        Quarn::ostream os;
        os << loglevel(Log::error) << "FileIOManager cannot open a gzip stream on " << file_name << std::endl;
      }
      return -1;
    }
  }
  return 0;
}

int FileIOManager::start_members() {
  if (_members) return 0;
  const auto engine = static_cast<detail::Deflater>(_series_engine);
  detail::MemberPipeline* p = new (std::nothrow) detail::MemberPipeline(engine, _series_threads, &_blocks_on_disk);
  if (!p || !p->start()) {
    delete p;
    return ENOMEM;
  }
  _members = p;
  if (p->workers() < _series_threads) {
    Quarn::ostream os;
    os << loglevel(Log::warning) << "FileIOManager: " << p->workers() << " of " << _series_threads
       << " compressor threads started for " << file_name
       << (p->workers() == 0 ? "; compressing in the writer's thread" : "") << std::endl;
  }
  return 0;
}

void FileIOManager::drop_members() {
  // Not cut half-way: the workers are joined once they are done.
  NoCancel guard;
  delete _members;
  _members = nullptr;
  _zmembers = false;
}

void FileIOManager::spy_size() {
  using Clock = std::chrono::steady_clock;
  // The blocks waiting to be flushed since a check, and that check's time.
  bool pending = false;
  uint64_t target = 0;
  Clock::time_point since;
  for (;;) {
    struct timeval tv;
    tv.tv_sec = 0;
    tv.tv_usec = spy_period_us;
    if (::select(0, nullptr, nullptr, nullptr, &tv) < 0 && errno != EINTR) {
      int err = errno;
      Quarn::ostream os;
      os << loglevel(Log::error) << "Error in FileIOManager::spy_size" << std::strerror(err) << std::endl;
    }
    // Judged without the lock, so a busy writer hears of a due flush.
    const Clock::time_point now = Clock::now();
    const uint64_t written = _blocks_written.load(std::memory_order_relaxed);
    const uint64_t on_disk = _blocks_on_disk.load(std::memory_order_acquire);
    if (pending && on_disk >= target) pending = false;
    if (!pending && on_disk < written) {
      pending = true;
      target = written;
      since = now;
    }
    if (pending && std::chrono::duration<double>(now - since).count() >= _flush_interval.load())
      _flush_due.store(true, std::memory_order_relaxed);
    // Not cancelled half-way through a rotation, nor with mtx held.
    NoCancel guard;
    Lock l(mtx);
    if (fd < 0) return;
    if (_flush_due.load(std::memory_order_relaxed)) flush_now();
    // The data of a pause reaches the disk within two periods.
    if (_zmembers) _members->flush_idle();
    struct stat st;
    if (::fstat(fd, &st) == 0) _size = static_cast<unsigned long>(st.st_size);
    unsigned long mx = _max_size;
    if (mx > 0 && _size > mx) new_file();
  }
}

}  // namespace Quarn
