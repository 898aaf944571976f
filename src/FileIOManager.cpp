#include <quarn/FileIOManager.h>

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <quarn/logger.h>

#include "detail/Locks.h"

namespace Quarn {

namespace {

// Period of the size watcher, in microseconds.
const long spy_period_us = 25000;

using Lock = detail::MutexLock;
using detail::NoCancel;

}  // namespace

void FileIOManager::IOthread::run() {
  if (iom) iom->spy_size();
}

FileIOManager::FileIOManager(bool use_compress, unsigned long mx_size)
    : fd(-1), zfd(nullptr), thread(this), extension("data"), ifile(-1), zcomp(use_compress),
      _size(0), _max_size(mx_size), doSpy(true), get_header(nullptr), header_data(nullptr),
      get_tail(nullptr), tail_data(nullptr), shown_file(-1) {}

FileIOManager::~FileIOManager() {
  // Leaving an open file to the owner would truncate a gzip stream and drop
  // the trailer; finish it here instead. close() also stops the watcher,
  // whether or not a file was open.
  FileIOManager::close();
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
  if (extension.empty()) return base_name + num;
  return base_name + num + "." + extension;
}

void FileIOManager::split_name(const std::string& fnam, std::string& stem, std::string& ext) {
  // Only the last component can carry the extension; a dot that starts it
  // (a hidden file's) is part of the name, as everywhere else on Unix.
  const std::string::size_type slash = fnam.rfind('/');
  const std::string::size_type from = slash == std::string::npos ? 0 : slash + 1;
  const std::string::size_type dot = fnam.rfind('.');
  if (dot == std::string::npos) {
    stem = fnam;
    ext = "data";
  } else if (fnam.find_first_not_of('.', from) > dot) {
    stem = fnam;
    ext.clear();
  } else {
    stem = fnam.substr(0, dot);
    ext = fnam.substr(dot + 1);
  }
}

int FileIOManager::open(const std::string& fnam) {
  int rc;
  {
    Lock l(mtx);
    if (fd >= 0) return -1;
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
  thread.start();
  return 0;
}

int FileIOManager::close_file() {
  int rc;
  if (zfd)
    rc = gzclose(zfd);
  else
    rc = ::close(fd);
  zfd = nullptr;
  fd = -1;
  return rc;
}

int FileIOManager::close() {
  int rc = -1;
  {
    Lock l(mtx);
    if (fd >= 0) {
      doSpy = false;
      write_header_tail(get_tail, tail_data);
      rc = close_file();
    }
  }
  // Outside mtx, so a watcher waiting for it can see the file closed.
  thread.stop();
  return rc;
}

int FileIOManager::write_unlocked(const char* ptr, size_t bflen) {
  if (fd < 0) return -1;
  if (bflen == 0) return 0;
  // The result must be able to report the whole count.
  if (bflen > static_cast<size_t>(INT_MAX)) {
    errno = EINVAL;
    return -1;
  }
  if (zfd) return gzwrite(zfd, ptr, static_cast<unsigned>(bflen)) > 0 ? static_cast<int>(bflen) : -1;
  size_t done = 0;
  while (done < bflen) {
    ssize_t n = ::write(fd, ptr + done, bflen - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

int FileIOManager::write(const char* ptr, size_t bflen) {
  Lock l(mtx);
  // A file found beyond its limit is finished before the block, so a block
  // and whatever a derived class counts after it land in the same file. The
  // writer judges this itself: one that re-takes the lock at once can keep
  // the watcher waiting for as long as it writes.
  const unsigned long mx = _max_size;
  if (fd >= 0 && mx > 0 && _size > mx) {
    // A rotation is never cut half-way, whoever the writer is.
    NoCancel guard;
    new_file();
  }
  const int rc = write_unlocked(ptr, bflen);
  if (rc <= 0) return rc;
  if (zfd) {
    // What zlib has handed to the descriptor, as the disk sees it.
    const z_off_t on_disk = gzoffset(zfd);
    if (on_disk >= 0) _size = static_cast<unsigned long>(on_disk);
  } else {
    _size += static_cast<unsigned long>(rc);
  }
  return rc;
}

int FileIOManager::write_header_tail(HeaderFunc ff, char* dt) {
  if (!ff) return 0;
  const char* data = nullptr;
  int len = ff(&data, dt);
  _size = len > 0 ? static_cast<unsigned long>(len) : 0;
  int rc = 0;
  if (len > 0 && data) rc = write_unlocked(data, static_cast<size_t>(len));
  // Released even when it is not written, so a zero length does not leak it.
  delete[] data;
  return rc;
}

int FileIOManager::new_file() {
  // A failed first file is reported by open() on the standard error stream;
  // a failed rotation has nobody else to report it.
  const bool rotating = fd >= 0;
  // The mode is taken before the new number shows: a Compress() made after
  // file_number() has moved on applies to the file after this one.
  const bool compress = zcomp;
  const int rc = open_next(compress, rotating);
  // Shown only once its file is open (or its creation has failed), so
  // whoever sees the number finds the file; the header callback sees it too.
  shown_file = static_cast<int>(ifile);
  if (rc == 0) write_header_tail(get_header, header_data);
  return rc;
}

int FileIOManager::open_next(bool compress, bool rotating) {
  if (rotating) {
    write_header_tail(get_tail, tail_data);
    std::string done = file_name;
    if (close_file() != 0) {
      Quarn::ostream os;
      os << loglevel(Log::error) << "FileIOManager could not finish " << done << std::endl;
    }
  }
  ++ifile;
  file_name = new_name();
  _size = 0;
  fd = ::creat(file_name.c_str(), 0660);
  if (fd < 0) {
    int err = errno;
    if (rotating) {
      Quarn::ostream os;
      os << loglevel(Log::error) << "FileIOManager cannot create " << file_name << ": "
         << std::strerror(err) << std::endl;
    }
    return -1;
  }
  if (compress) {
    zfd = gzdopen(fd, "wb2");
    if (!zfd) {
      ::close(fd);
      fd = -1;
      if (rotating) {
        Quarn::ostream os;
        os << loglevel(Log::error) << "FileIOManager cannot open a gzip stream on " << file_name
           << std::endl;
      }
      return -1;
    }
  }
  return 0;
}

void FileIOManager::spy_size() {
  for (;;) {
    struct timeval tv;
    tv.tv_sec = 0;
    tv.tv_usec = spy_period_us;
    if (::select(0, nullptr, nullptr, nullptr, &tv) < 0 && errno != EINTR) {
      int err = errno;
      Quarn::ostream os;
      os << loglevel(Log::error) << "Error in FileIOManager::spy_size" << std::strerror(err)
         << std::endl;
    }
    // Not cancelled half-way through a rotation, nor with mtx held.
    NoCancel guard;
    Lock l(mtx);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0) _size = static_cast<unsigned long>(st.st_size);
    unsigned long mx = _max_size;
    if (mx > 0 && _size > mx) new_file();
  }
}

}  // namespace Quarn
