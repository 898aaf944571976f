// Process-wide levelled logging.
#include <quarn/logger.h>

#include <pthread.h>
#include <time.h>

#include <cstring>
#include <typeinfo>

#include "detail/Locks.h"

namespace Quarn {

// ---- StreamItem / IOStreamItem -------------------------------------------------

StreamItem::StreamItem(unsigned short m) : mask(m) {}
StreamItem::~StreamItem() = default;

bool StreamItem::check_mask(unsigned int level) const { return (level & mask) != 0; }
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

void StreamBuf::set_level(Log::LogLevel s) { log_level = s; }

namespace {
// The time part of the header, formatted once per second and thread. Plain
// thread-local data, constant-initialised and trivially destroyed, so it
// serves every flush up to the thread's (and the process's) last one.
thread_local time_t stampSecond = -1;
thread_local size_t stampLength = 0;
thread_local char stampText[80];

size_t timeStamp(char* out) {
  const time_t now = time(nullptr);
  if (now != stampSecond) {
    struct tm tmv;
    localtime_r(&now, &tmv);
    stampLength = strftime(stampText, sizeof stampText, "[%d/%m/%y %T - ", &tmv);
    stampSecond = now;
  }
  std::memcpy(out, stampText, stampLength);
  return stampLength;
}
}  // namespace

size_t StreamBuf::header(char* h) const {
  // Levels are single bits; anything else has no name.
  unsigned int v = static_cast<unsigned int>(log_level);
  const char* name = "";
  if (v != 0 && (v & (v - 1)) == 0 && v <= Log::debug) name = loglevel_names[__builtin_ctz(v)];
  size_t n = timeStamp(h);
  const size_t len = std::strlen(name);
  std::memcpy(h + n, name, len);
  n += len;
  if (len < 8) {
    std::memset(h + n, ' ', 8 - len);
    n += 8 - len;
  }
  h[n++] = ']';
  h[n++] = ' ';
  return n;
}

std::string StreamBuf::LineHeader() {
  char h[kHeaderMax];
  return std::string(h, header(h));
}

int StreamBuf::sync() {
  // The pending text belongs to this stream alone, so an empty buffer (the
  // destructor's flush after std::endl) returns without taking the lock.
  const char* p = pbase();
  const char* end = pptr();
  if (!slist || p == end) return 0;
  NoCancel nc;
  MutexLock lock(slist->mutex());

  // The header goes on the stack and each line into this buffer's own
  // string: a sink that logs from its write uses another buffer, and the
  // storage of both is kept for their next flushes.
  char head[kHeaderMax];
  const size_t hlen = log_level != Log::none ? header(head) : 0;
  for (bool first = true; p < end; first = false) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = nl ? nl + 1 : end;
    if (first) {
      _line.assign(head, hlen);
    } else {
      _line.assign(hlen, ' ');
    }
    _line.append(p, static_cast<size_t>(stop - p));
    for (StreamItem* s : *slist) {
      if (!s->check_mask(log_level)) continue;
      s->write(_line.data(), _line.size());
      s->flush();
    }
    p = stop;
  }
  // Keep the storage, forget the text.
  seekpos(0, std::ios_base::in | std::ios_base::out);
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
// ends.
thread_local StreamBuf* keptBuf = nullptr;
thread_local bool keyed = false;

pthread_key_t keptKey() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, [](void*) {
      keyed = false;
      delete keptBuf;
      keptBuf = nullptr;
    });
    return k;
  }();
  return key;
}

StreamBuf* takeBuf() {
  StreamList* list = Logger::instance().streams();
  if (StreamBuf* b = keptBuf) {
    keptBuf = nullptr;
    return b;
  }
  return new StreamBuf(list);
}

void keepBuf(StreamBuf* b) {
  if (!keptBuf && !keyed) {
    // Any non-null value makes the destructor run; it frees what is kept.
    static char mark;
    keyed = pthread_setspecific(keptKey(), &mark) == 0;
  }
  if (keptBuf || !keyed) {
    delete b;
    return;
  }
  keptBuf = b;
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
  _own->sync();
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
