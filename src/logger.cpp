// Process-wide levelled logging.
#include <quarn/logger.h>

#include <time.h>

#include <cstring>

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

std::string StreamBuf::LineHeader() {
  // Levels are single bits; anything else has no name.
  unsigned int v = static_cast<unsigned int>(log_level);
  const char* name = "";
  if (v != 0 && (v & (v - 1)) == 0 && v <= Log::debug) name = loglevel_names[__builtin_ctz(v)];

  char stamp[80];
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  size_t n = strftime(stamp, sizeof stamp, "[%d/%m/%y %T - ", &tmv);

  std::string header(stamp, n);
  header += name;
  size_t len = std::strlen(name);
  if (len < 8) header.append(8 - len, ' ');
  header += "] ";
  return header;
}

int StreamBuf::sync() {
  // The pending text belongs to this stream alone, so an empty buffer (the
  // destructor's flush after std::endl) returns without taking the lock.
  const char* p = pbase();
  const char* end = pptr();
  if (!slist || p == end) return 0;
  NoCancel nc;
  MutexLock lock(slist->mutex());

  const std::string header = log_level != Log::none ? LineHeader() : std::string();
  std::string line;
  for (bool first = true; p < end; first = false) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = nl ? nl + 1 : end;
    if (first) {
      line.assign(header);
    } else {
      line.assign(header.size(), ' ');
    }
    line.append(p, static_cast<size_t>(stop - p));
    for (StreamItem* s : *slist) {
      if (!s->check_mask(log_level)) continue;
      s->write(line.data(), line.size());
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
void applyLevel(std::ostream& os, Log::LogLevel lvl) {
  if (StreamBuf* b = dynamic_cast<StreamBuf*>(os.rdbuf())) b->set_level(lvl);
}
}  // namespace

ostream::ostream() : std::ostream(new StreamBuf(Logger::instance().streams())) {}

// The base classes never touch the buffer on their way out.
ostream::~ostream() { delete rdbuf(); }

void ostream::loglevel(Log::LogLevel lvl) { applyLevel(*this, lvl); }

loglevel::loglevel(Log::LogLevel l) : _level(l) {}

std::ostream& loglevel::operator()(std::ostream& os) const {
  applyLevel(os, _level);
  return os;
}

std::ostream& operator<<(std::ostream& os, const loglevel& l) { return l(os); }

}  // namespace Quarn
