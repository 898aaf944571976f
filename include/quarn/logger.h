// Process-wide levelled logging: each flush of a Quarn::ostream becomes
// headed log lines on every sink of the one logger that accepts the level.
// All flushes are serialised by the sink list's lock; a Quarn::ostream
// belongs to one thread. Sinks derive from StreamItem: write, flush, close.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <locale>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <quarn/Export.h>
#include <quarn/Thread.h>

namespace Quarn {

namespace Log {
// One bit per level, so that a sink's mask selects any subset.
enum LogLevel {
  none = 1,  // text without header
  fatal = 2,
  error = 4,
  critical = 8,
  warning = 16,
  message = 32,
  info = 64,
  debug = 128
};
}  // namespace Log

// An output sink accepting the levels of its mask (255: all).
class QUARN_EXPORT StreamItem {
 public:
  StreamItem(unsigned short m = 255);
  virtual ~StreamItem();

  virtual int write(const char* b, size_t sz) = 0;
  virtual int flush() = 0;
  virtual int close() = 0;

  // Level and mask share a bit. Inline: every flush asks it of every sink.
  bool check_mask(unsigned int level) const { return (level & mask) != 0; }
  unsigned int get_mask() const;

 protected:
  void set_mask(unsigned int m);

  unsigned int mask;
};

// A sink on a standard I/O stream. The destructor does not close it; the
// sink list does, through close(), when it goes.
class QUARN_EXPORT IOStreamItem : public StreamItem {
 public:
  IOStreamItem(FILE* ff, unsigned short m);
  IOStreamItem(const IOStreamItem& other);  // shares the stream
  IOStreamItem& operator=(const IOStreamItem&) = delete;
  ~IOStreamItem() override;

  int write(const char* b, size_t sz) override;  // bytes written
  int flush() override;
  int close() override;
  FILE* file();

  // Open a new sink (fopen / fdopen with mode "w"); null on failure, which
  // is logged at level info. The caller owns the result until it hands it to
  // Logger::add_stream.
  static StreamItem* create(const char* fname, unsigned int mask);
  static StreamItem* create(int fd, unsigned int mask);

 protected:
  FILE* pf;
};

// The sinks of the process, owned, with the lock that guards the sequence
// and serialises all output. acquire()/release() are re-entrant. The
// sequence is this object's base, which the analysis cannot mark as guarded:
// whoever walks or changes it holds mutex().
class QUARN_EXPORT StreamList : public std::vector<StreamItem*> {
 public:
  StreamList();
  StreamList(const StreamList&) = delete;
  StreamList& operator=(const StreamList&) = delete;
  ~StreamList();  // closes and destroys every sink

  int acquire() QUARN_ACQUIRE(_mtx);  // blocks
  int release() QUARN_RELEASE(_mtx);
  Mutex& mutex() QUARN_RETURN_CAPABILITY(_mtx) { return _mtx; }

 private:
  Mutex _mtx;
};

// The one logger of the process, created on first use (thread-safely) with a
// sink on standard output, and never destroyed.
class QUARN_EXPORT Logger {
 public:
  Logger& operator=(const Logger&) = delete;
  static Logger& instance();
  void add_stream(StreamItem* item);  // takes ownership; null is ignored
  StreamList* streams();

 protected:
  Logger();
  Logger(const Logger&);  // an empty sink list
  ~Logger();

  StreamList _streams;
  static Logger* _instance;
};

// The buffer behind a log stream. Each flush cuts the pending text into
// lines, heads the first with date, time and level, indents the rest, and
// writes them to every sink of the list that accepts the level. Its storage
// is kept from one flush to the next, so a reused buffer allocates nothing.
class QUARN_EXPORT StreamBuf : public std::stringbuf {
 public:
  StreamBuf(StreamList* l);  // l is not owned
  ~StreamBuf() override;     // flushes what is pending

  int sync() override;  // blocks on the sink list's lock
  void set_level(Log::LogLevel s) { log_level = s; }

 protected:
  // Text that fits goes straight into the storage.
  std::streamsize xsputn(const char* s, std::streamsize n) override;

  // Indexed by bit position of the level; constant, so usable to the end.
  static const char* const loglevel_names[8];

 private:
  std::string LineHeader();
  // Write the header, or its time part, into h (kHeaderMax bytes at least)
  // and return its length.
  static constexpr size_t kHeaderMax = 96;
  size_t header(char* h);
  size_t timeStamp(char* h);
  // Lays out the text [p, end), whose first newline is nl (or null), in
  // _line with a header whose stamp has that length; returns the length.
  size_t compose(const char* p, const char* end, const char* nl, size_t stampLength);
  // To every sink of the level: one line, or each line of [p, end).
  void writeLine(const char* p, size_t n);
  void writeLines(const char* p, const char* end);
  friend class ostream;

  Log::LogLevel log_level;
  StreamList* slist;
  std::string _line;  // the lines being written; its size only grows

  // The time part of the header, formatted once per second.
  time_t _stampSecond = -1;
  size_t _stampLength = 0;
  char _stamp[80];

  // The locale the last stream on this buffer started with, and the facets
  // that stream looked up in it: the next stream of the same locale takes
  // them from here.
  std::locale _facetLocale;
  const std::ctype<char>* _ctype = nullptr;
  const std::num_put<char>* _numPut = nullptr;
  const std::num_get<char>* _numGet = nullptr;
};

// An output stream into the process-wide logger. Owns its buffer; the
// destructor flushes any text still pending. Each thread keeps the buffer of
// its last stream for its next one.
class QUARN_EXPORT ostream : public std::ostream {
 public:
  ostream();
  ~ostream() override;

  void loglevel(Log::LogLevel lvl);

 private:
  StreamBuf* _own;  // the buffer made (or reused) for this stream
};

// Manipulator: inserting loglevel(l) into a log stream sets the level of its
// next flush; other streams are left unchanged.
class QUARN_EXPORT loglevel {
 public:
  loglevel(Log::LogLevel l);
  std::ostream& operator()(std::ostream& os) const;

 private:
  Log::LogLevel _level;
};

QUARN_EXPORT std::ostream& operator<<(std::ostream& os, const loglevel& l);

}  // namespace Quarn
