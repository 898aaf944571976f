// Shared fixtures of the test programs: capture of what the code writes on
// standard output or standard error, scratch directories, and polling with
// generous bounds (tests wait for conditions, never for exact durations).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

namespace quarn_test {

// Redirects a file descriptor (1 or 2) into a temporary file for its
// lifetime; text() returns everything written so far. C and C++ streams are
// flushed at both ends so buffered text lands on the right side.
class CaptureFd {
 public:
  explicit CaptureFd(int fd = STDOUT_FILENO) : _fd(fd) {
    flushAll();
    char path[] = "/tmp/quarn-capture-XXXXXX";
    _file = ::mkstemp(path);
    if (_file < 0) throw std::runtime_error("mkstemp failed");
    ::unlink(path);
    _saved = ::dup(_fd);
    ::dup2(_file, _fd);
  }
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;
  ~CaptureFd() { release(); }

  // Everything written to the descriptor since the capture began.
  std::string text() {
    flushAll();
    std::string out;
    char buf[4096];
    off_t pos = 0;
    for (;;) {
      ssize_t n = ::pread(_file, buf, sizeof buf, pos);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      pos += n;
    }
    return out;
  }

  // Ends the capture early and returns what was captured.
  std::string release() {
    if (_saved < 0) return _last;
    _last = text();
    ::dup2(_saved, _fd);
    ::close(_saved);
    ::close(_file);
    _saved = -1;
    return _last;
  }

 private:
  static void flushAll() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
  }
  int _fd;
  int _file = -1;
  int _saved = -1;
  std::string _last;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quarn-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    _path = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
  }
  const std::filesystem::path& path() const { return _path; }
  std::string file(const std::string& name) const { return (_path / name).string(); }

 private:
  std::filesystem::path _path;
};

// Polls pred every millisecond until it holds or the (generous) bound passes.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quarn_test
