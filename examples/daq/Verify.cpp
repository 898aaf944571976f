// The demo's series checker: every file read back, record by record.
#include "Verify.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "Files.h"
#include "Record.h"

namespace quarn_daq {

namespace {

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
  return h.bytes >= static_cast<uint32_t>(kHeaderBytes) && h.bytes <= static_cast<uint32_t>(kMaxRecordBytes)
             ? static_cast<int>(h.bytes)
             : 512;
}

}  // namespace

std::string verify_files(const std::vector<std::string>& files, unsigned run, int record_bytes, uint64_t* found,
                         bool* cut) {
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

std::string verify(const std::vector<std::string>& files, unsigned run, uint32_t events, int record_bytes) {
  uint64_t next = 0;
  const std::string fault = verify_files(files, run, record_bytes, &next);
  if (!fault.empty()) return fault;
  if (next != events) return "the files hold " + std::to_string(next) + " events instead of " + std::to_string(events);
  return "";
}

int check_directory(const std::string& dir, int record_bytes, unsigned run) {
  const std::vector<std::string> files = series_files(dir, run);
  if (files.empty()) {
    std::cerr << "quarn_daq: no file " << series_name(run, 0) << " in " << dir << "\n";
    return 1;
  }
  if (record_bytes == 0) record_bytes = first_record_bytes(files.front());
  uint64_t found = 0;
  bool cut = false;
  const std::string fault = verify_files(files, run == 0 ? kRunNumber : run, record_bytes, &found, &cut);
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

}  // namespace quarn_daq
