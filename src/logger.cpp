// Process-wide levelled logging.
#include <quarn/logger.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <typeinfo>

#include "detail/Locks.h"

namespace Quarn {

// ---- StreamItem / IOStreamItem -------------------------------------------------

StreamItem::StreamItem(unsigned short m) : mask(m) {}
StreamItem::~StreamItem() = default;

unsigned int StreamItem::get_mask() const { return mask; }
void StreamItem::set_mask(unsigned int m) { mask = m; }

IOStreamItem::IOStreamItem(FILE* ff, unsigned short m) : StreamItem(m), pf(ff) {}
IOStreamItem::IOStreamItem(const IOStreamItem& other) : StreamItem(other), pf(other.pf) {}
IOStreamItem::~IOStreamItem() = default;

// A closed sink keeps no stream: later writes fail instead of touching freed
// memory, and flush never turns into fflush(NULL) of every stream.
int IOStreamItem::write(const char* b, size_t sz) {
  if (!pf) return -1;
  return static_cast<int>(std::fwrite(b, 1, sz, pf));
}

int IOStreamItem::flush() { return pf ? std::fflush(pf) : EOF; }

int IOStreamItem::close() {
  if (!pf) return EOF;
  int rc = std::fclose(pf);
  pf = nullptr;
  return rc;
}

FILE* IOStreamItem::file() { return pf; }

namespace {
void logInfo(const std::string& text) {
  Quarn::ostream os;
  os << loglevel(Log::info) << text << std::endl;
}
}  // namespace

StreamItem* IOStreamItem::create(const char* fname, unsigned int mask) {
  FILE* f = fname ? std::fopen(fname, "w") : nullptr;
  if (!f) {
    logInfo(std::string("Could not create stream ") + (fname ? fname : ""));
    return nullptr;
  }
  return new IOStreamItem(f, static_cast<unsigned short>(mask));
}

StreamItem* IOStreamItem::create(int fd, unsigned int mask) {
  FILE* f = fdopen(fd, "w");
  if (!f) {
    logInfo("Could not create stream with file descriptor fd=" + std::to_string(fd));
    return nullptr;
  }
  return new IOStreamItem(f, static_cast<unsigned short>(mask));
}

// ---- StreamList ----------------------------------------------------------------

// The sink list's lock is held with cancellation off, so a cancelled thread
// never leaves the lock held or a message half written; the scope hands it
// back when a sink throws, too.
using detail::MutexLock;
using detail::NoCancel;

StreamList::StreamList() = default;

StreamList::~StreamList() {
  NoCancel nc;
  MutexLock lock(_mtx);
  for (StreamItem* s : *this) {
    s->close();
    delete s;
  }
  clear();
}

int StreamList::acquire() { return _mtx.acquire(); }
int StreamList::release() { return _mtx.release(); }

// ---- Logger --------------------------------------------------------------------

Logger* Logger::_instance = nullptr;

Logger::Logger() { _streams.push_back(new IOStreamItem(stdout, 255)); }
Logger::Logger(const Logger&) {}
Logger::~Logger() = default;

Logger& Logger::instance() {
  // Created once, thread-safely, and never destroyed: code that logs while
  // other static objects are torn down at exit still finds it.
  static Logger* const one = (_instance = new Logger());
  return *one;
}

void Logger::add_stream(StreamItem* item) {
  if (!item) return;
  NoCancel nc;
  MutexLock lock(_streams.mutex());
  _streams.push_back(item);
}

StreamList* Logger::streams() { return &_streams; }

// ---- StreamBuf -----------------------------------------------------------------

const char* const StreamBuf::loglevel_names[8] = {"None",    "FATAL",   "ERROR", "CRITICAL",
                                                  "WARNING", "MESSAGE", "INFO",  "DEBUG"};

StreamBuf::StreamBuf(StreamList* l)
    : std::stringbuf(std::ios_base::in | std::ios_base::out), log_level(Log::none), slist(l) {}

StreamBuf::~StreamBuf() { sync(); }

std::streamsize StreamBuf::xsputn(const char* s, std::streamsize n) {
  if (n > 0 && n <= epptr() - pptr() && n <= std::numeric_limits<int>::max()) {
    std::memcpy(pptr(), s, static_cast<size_t>(n));
    pbump(static_cast<int>(n));
    return n;
  }
  return std::stringbuf::xsputn(s, n);
}

namespace {
// The names of loglevel_names as the header prints them, padded to eight
// and closed; a value that is not one level gets the blank entry.
constexpr size_t kNameWidth = 10;
const char kNames[9][kNameWidth + 1] = {"None    ] ", "FATAL   ] ", "ERROR   ] ", "CRITICAL] ", "WARNING ] ",
                                        "MESSAGE ] ", "INFO    ] ", "DEBUG   ] ", "        ] "};

const char* levelName(Log::LogLevel level) {
  const unsigned int v = static_cast<unsigned int>(level);
  return kNames[v != 0 && (v & (v - 1)) == 0 && v <= Log::debug ? __builtin_ctz(v) : 8];
}
}  // namespace

size_t StreamBuf::timeStamp(char* out) {
  const time_t now = time(nullptr);
  if (now != _stampSecond) {
    struct tm tmv;
    localtime_r(&now, &tmv);
    _stampLength = strftime(_stamp, sizeof _stamp, "[%d/%m/%y %T - ", &tmv);
    _stampSecond = now;
  }
  std::memcpy(out, _stamp, _stampLength);
  return _stampLength;
}

size_t StreamBuf::header(char* h) {
  const size_t n = timeStamp(h);
  std::memcpy(h + n, levelName(log_level), kNameWidth);
  return n + kNameWidth;
}

std::string StreamBuf::LineHeader() {
  char h[kHeaderMax];
  return std::string(h, header(h));
}

size_t StreamBuf::compose(const char* p, const char* end, const char* nl, size_t stampLength) {
  // Room for the stamp, the level's name, then the lines, each after the
  // header's width of blanks but the first; the stamp goes in under the lock.
  const size_t hlen = stampLength + kNameWidth;
  const size_t text = static_cast<size_t>(end - p);
  size_t need = hlen + text;
  if (nl && nl + 1 != end) need += hlen * static_cast<size_t>(std::count(nl + 1, end - 1, '\n') + 1);
  if (_line.size() < need) _line.resize(need);
  char* const out = &_line[0];
  std::memcpy(out + stampLength, levelName(log_level), kNameWidth);
  size_t n = hlen;
  for (;;) {
    const char* stop = nl ? nl + 1 : end;
    std::memcpy(out + n, p, static_cast<size_t>(stop - p));
    n += static_cast<size_t>(stop - p);
    p = stop;
    if (p == end) break;
    std::memset(out + n, ' ', hlen);
    n += hlen;
    nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
  }
  return n;
}

void StreamBuf::writeLine(const char* p, size_t n) {
  for (StreamItem* s : *slist) {
    if (!s->check_mask(log_level)) continue;
    s->write(p, n);
    s->flush();
  }
}

void StreamBuf::writeLines(const char* p, const char* end) {
  // No header, no blanks and no newline contains a newline, so the lines are
  // found again by their ends.
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = nl ? nl + 1 : end;
    writeLine(p, static_cast<size_t>(stop - p));
    p = stop;
  }
}

int StreamBuf::sync() {
  // The pending text belongs to this stream alone, so an empty buffer (the
  // destructor's flush after std::endl) returns without taking the lock.
  const char* p = pbase();
  const char* end = pptr();
  if (!slist || p == end) return 0;
  {
    // Headed text is laid out in this buffer's own string before the lock is
    // taken, with room for the time stamp, which is read under the lock so
    // that lines stay in time order. A sink that logs from its write uses
    // another buffer, and the storage of both is kept for their next flushes.
    // The usual message is one line, found by one search.
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const bool oneLine = !nl || nl + 1 == end;
    const bool headed = log_level != Log::none;
    size_t stamp = 0, length = 0;
    if (headed) {
      // Before the first stamp, the length of "[dd/mm/yy hh:mm:ss - ".
      stamp = _stampLength != 0 ? _stampLength : 21;
      length = compose(p, end, nl, stamp);
    }
    NoCancel nc;
    MutexLock lock(slist->mutex());
    if (!headed) {
      if (oneLine) {
        writeLine(p, static_cast<size_t>(end - p));
      } else {
        writeLines(p, end);
      }
    } else {
      char now[kHeaderMax];
      const size_t n = timeStamp(now);
      if (n != stamp) length = compose(p, end, nl, n);
      std::memcpy(&_line[0], now, n);
      if (oneLine) {
        writeLine(_line.data(), length);
      } else {
        writeLines(_line.data(), _line.data() + length);
      }
    }
  }
  // Keep the storage, forget the text, as seekpos(0) would: the get area
  // keeps the high-water mark of the text.
  char* const top = std::max(egptr(), pptr());
  setg(eback(), eback(), top);
  setp(pbase(), epptr());
  return 0;
}

// ---- ostream / loglevel --------------------------------------------------------

namespace {
// Each thread keeps one buffer between its streams: the framework makes a
// fresh stream per message, and a kept buffer spares it an allocation and the
// growth of the text and line storage every time. The pointer is plain
// thread-local data; a thread-specific key, set once per thread, frees the
// kept buffer when the thread ends (cancelled ones too). A thread that logs
// again from a later key destructor sets the key anew, and the next round of
// destructors frees that buffer; the main thread's stays until the process
// ends. The library is linked, not loaded later, so its few bytes of
// thread-local data sit in the static block and cost one load to reach.
struct Kept {
  StreamBuf* buf;
  bool keyed;
};
#if defined(__GNUC__)
__attribute__((tls_model("initial-exec")))
#endif
thread_local Kept kept = {nullptr, false};

pthread_key_t keptKey() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, [](void*) {
      kept.keyed = false;
      delete kept.buf;
      kept.buf = nullptr;
    });
    return k;
  }();
  return key;
}

// A kept buffer belongs to the logger, which therefore exists already.
StreamBuf* takeBuf() {
  if (StreamBuf* b = kept.buf) {
    kept.buf = nullptr;
    return b;
  }
  return new StreamBuf(Logger::instance().streams());
}

void keepBuf(StreamBuf* b) {
  Kept& k = kept;
  if (!k.buf && !k.keyed) {
    // Any non-null value makes the destructor run; it frees what is kept.
    static char mark;
    k.keyed = pthread_setspecific(keptKey(), &mark) == 0;
  }
  if (k.buf || !k.keyed) {
    delete b;
    return;
  }
  k.buf = b;
}

void applyLevel(std::ostream& os, Log::LogLevel lvl) {
  std::streambuf* sb = os.rdbuf();
  if (!sb) return;
  // The logger's own buffers are told by their exact type, without a cast
  // that walks the hierarchy; buffers of derived classes still are found.
  if (typeid(*sb) == typeid(StreamBuf)) {
    static_cast<StreamBuf*>(sb)->set_level(lvl);
  } else if (StreamBuf* b = dynamic_cast<StreamBuf*>(sb)) {
    b->set_level(lvl);
  }
}
}  // namespace

#if defined(__GLIBCXX__)
namespace {
// Selects the output stream's constructor that leaves the set-up to the most
// derived class; the object is never used.
std::iostream& noInit() {
  static std::iostream* const unused = new std::iostream(nullptr);
  return *unused;
}
}  // namespace

// A new stream starts as std::basic_ios::init() would start it: default
// flags, precision and width, no exceptions, no tie, a blank fill to be set
// on first use, the global locale (taken by the base's own constructor), and
// the locale's facets the formatting uses. Looking those up is most of the
// cost of a new stream, so the kept buffer remembers the last locale and its
// facets, and a stream of the same locale object takes them from there.
ostream::ostream() : std::ios(), std::ostream(noInit()), _own(takeBuf()) {
  _M_precision = 6;
  _M_width = 0;
  _M_flags = std::ios_base::skipws | std::ios_base::dec;
  _M_exception = std::ios_base::goodbit;
  _M_streambuf_state = std::ios_base::goodbit;
  _M_tie = nullptr;
  _M_fill = char();
  _M_fill_init = false;
  _M_streambuf = _own;
  // One locale object is one pointer; equal bytes mean the same locale, not
  // merely one of the same name.
  static_assert(sizeof(std::locale) == sizeof(void*), "a locale is a handle");
  if (_own->_ctype && std::memcmp(&_own->_facetLocale, &_M_ios_locale, sizeof(std::locale)) == 0) {
    _M_ctype = _own->_ctype;
    _M_num_put = _own->_numPut;
    _M_num_get = _own->_numGet;
    return;
  }
  _M_cache_locale(_M_ios_locale);
  // A new buffer takes the global locale too; a kept one follows it.
  _own->pubimbue(_M_ios_locale);
  _own->_facetLocale = _M_ios_locale;
  _own->_ctype = _M_ctype;
  _own->_numPut = _M_num_put;
  _own->_numGet = _M_num_get;
}
#else
ostream::ostream() : std::ostream(takeBuf()), _own(static_cast<StreamBuf*>(rdbuf())) {}
#endif

// The base classes never touch the buffer on their way out. The buffer is
// flushed as its destructor would, then kept for the thread's next stream
// with the level a new stream starts at.
ostream::~ostream() {
  std::streambuf* b = rdbuf();
  if (b != _own || !_own) {
    delete b;
    return;
  }
  _own->StreamBuf::sync();
  _own->set_level(Log::none);
#if defined(__GLIBCXX__)
  // A stream given another locale gave it to its buffer too: the next stream
  // looks its facets up again and hands the buffer its own locale.
  if (std::memcmp(&_own->_facetLocale, &_M_ios_locale, sizeof(std::locale)) != 0) _own->_ctype = nullptr;
#endif
  keepBuf(_own);
}

void ostream::loglevel(Log::LogLevel lvl) { applyLevel(*this, lvl); }

loglevel::loglevel(Log::LogLevel l) : _level(l) {}

std::ostream& loglevel::operator()(std::ostream& os) const {
  applyLevel(os, _level);
  return os;
}

std::ostream& operator<<(std::ostream& os, const loglevel& l) { return l(os); }

}  // namespace Quarn
