// The local spool: JSON lines in a file of the process, locked with flock.
#include "Spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace Quarn {
namespace catalog {

namespace {

// A line longer than this is no line the catalogue wrote.
const size_t kMaxLine = 16u << 20;

// These words are the file format: a spool left by an earlier process is read back by them, and
// parseLine() drops a line whose word is unknown. A null result marks a statement that cannot be
// spooled, which is what spoolable() tests.
const char* stmtName(Stmt s) {
  switch (s) {
    case Stmt::endRun: return "end";
    case Stmt::putParameter: return "parameter";
    case Stmt::putFile: return "file";
    case Stmt::putComment: return "comment";
    default: return nullptr;
  }
}

// Parameters each spooled statement takes.
size_t arity(Stmt s) {
  // Has to agree with the number of $ placeholders in the statement's SQL.
  switch (s) {
    case Stmt::endRun: return 9;
    case Stmt::putParameter: return 6;
    case Stmt::putFile: return 6;
    case Stmt::putComment: return 5;
    default: return 0;
  }
}

// Parses without exceptions and returns false for a line that does not fit; op may be partly
// filled by then and must not be used.
bool parseLine(const std::string& line, Op& op) {
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  const auto s = j.find("s");
  const auto p = j.find("p");
  if (s == j.end() || p == j.end() || !s->is_string() || !p->is_array()) return false;
  bool known = false;
  for (Stmt t : {Stmt::endRun, Stmt::putParameter, Stmt::putFile, Stmt::putComment})
    if (*s == stmtName(t)) {
      op.stmt = t;
      known = true;
    }
  if (!known || p->size() != arity(op.stmt)) return false;
  op.params.clear();
  // The reverse of lineOf(): null, unsigned number and string are the kinds it writes, so any
  // other, such as a negative number, rejects the line.
  for (const nlohmann::json& v : *p) {
    if (v.is_null())
      op.params.emplace_back();
    else if (v.is_number_unsigned())
      op.params.push_back(Value::number(v.get<unsigned long long>()));
    else if (v.is_string())
      op.params.emplace_back(v.get<std::string>());
    else
      return false;
  }
  return true;
}

// Gives one line per operation, such as {"p":["e",7,"f",100,20,0],"s":"file"}. JSON escapes a
// newline inside a text, so a raw one only ever ends a record.
std::string lineOf(const Op& op) {
  nlohmann::json p = nlohmann::json::array();
  for (const Value& v : op.params) {
    if (v.null)
      p.push_back(nullptr);
    else if (v.integer)
      p.push_back(std::stoull(v.text));
    else
      p.push_back(v.text);
  }
  // Text from a peer (a comment, a parameter) is kept as its bytes are.
  return nlohmann::json{{"s", stmtName(op.stmt)}, {"p", p}}.dump(-1, ' ', false,
                                                                  nlohmann::json::error_handler_t::replace) +
         "\n";
}

// write() may take only part of the text or be interrupted by a signal, so it goes on from the
// bytes already done.
bool writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool spoolable(Stmt s) { return stmtName(s) != nullptr; }

// Only builds the path; the file is created by the first append(). Process 42 with an empty dir
// and prefix "x" gets "./x.42.spool".
Spool::Spool(const std::string& dir, const std::string& prefix)
    : _path((dir.empty() ? std::string(".") : dir) + "/" + prefix + "." + std::to_string(::getpid()) + ".spool") {}

Spool::~Spool() {
  if (_fd < 0) return;
  // A spool that still holds operations stays on disk, where a later start finds it through
  // orphans().
  if (_count == 0) ::unlink(_path.c_str());
  ::close(_fd);
}

// The lock taken here is held as long as _fd is open; it is how orphans() in another process tells
// a spool in use from one left behind.
bool Spool::ensureOpen(std::string& error) {
  for (int tries = 0; _fd < 0 && tries < 3; ++tries) {
    const int fd = ::open(_path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      error = "cannot create the spool " + _path + ": " + std::strerror(errno);
      return false;
    }
    ::flock(fd, LOCK_EX);
    // A later start may have taken the file for an orphan and removed it
    // between the open and the lock: then the path names another file.
    struct stat a, b;
    // The same inode and device show that the path still names the locked file; otherwise it is
    // closed and opened anew, up to three times.
    if (::fstat(fd, &a) == 0 && ::stat(_path.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev) {
      _fd = fd;
      break;
    }
    ::close(fd);
  }
  if (_fd < 0) error = "cannot keep the spool " + _path;
  return _fd >= 0;
}

bool Spool::append(const std::vector<Op>& ops, std::string& error) {
  if (ops.empty()) return true;
  if (!ensureOpen(error)) return false;
  std::string text;
  for (const Op& op : ops) text += lineOf(op);
  // The data is synced before success is reported, so operations acknowledged here survive a crash
  // of the process.
  if (!writeAll(_fd, text) || ::fdatasync(_fd) != 0) {
    error = "cannot write the spool " + _path + ": " + std::strerror(errno);
    return false;
  }
  _count += ops.size();
  return true;
}

bool Spool::read(std::vector<Op>& ops, std::string& error) {
  if (_fd < 0) return true;
  return readFile(_fd, ops, error);
}

void Spool::clear() {
  // The count falls to zero only if the file was really emptied; otherwise the destructor would
  // remove operations still in it. O_APPEND makes the next write start at the new end.
  if (_fd >= 0 && ::ftruncate(_fd, 0) == 0) _count = 0;
}

bool Spool::readFile(int fd, std::vector<Op>& ops, std::string& error) {
  std::string text, line;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    // Reads at its own offset, so it starts from the beginning whatever was read or written
    // through fd before.
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::string("cannot read a spool: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    at += n;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        // An overlong line is dropped up to its end.
        if (line.size() < kMaxLine) line.push_back(buf[i]);
        continue;
      }
      Op op;
      // A line that reached the limit or does not parse is skipped, and reading goes on with the
      // next.
      if (line.size() < kMaxLine && parseLine(line, op)) ops.push_back(std::move(op));
      line.clear();
    }
  }
  // A last line without its end was cut by a crash while it was written;
  // it was never acknowledged.
  return true;
}

// Each entry returned holds an open, locked descriptor, which the caller has to give back through
// release(). A directory that cannot be opened yields an empty list.
std::vector<Spool::Orphan> Spool::orphans(const std::string& dir, const std::string& prefix) {
  std::vector<Orphan> out;
  const std::string d = dir.empty() ? std::string(".") : dir;
  DIR* dp = ::opendir(d.c_str());
  if (!dp) return out;
  const std::string head = prefix + ".";
  const std::string own = head + std::to_string(::getpid()) + ".spool";
  while (dirent* e = ::readdir(dp)) {
    const std::string name = e->d_name;
    // The 6 is the length of ".spool"; the size test asks for at least one character between
    // prefix and ending, so "x.42.spool" passes and "x..spool" does not.
    if (name.size() <= head.size() + 6 || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - 6, 6, ".spool") != 0 || name == own)
      continue;
    Orphan o;
    o.path = d + "/" + name;
    o.fd = ::open(o.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (o.fd < 0) continue;
    // Does not wait: a blocking lock would hang here for as long as the other process runs.
    if (::flock(o.fd, LOCK_EX | LOCK_NB) != 0) {  // its process lives
      ::close(o.fd);
      continue;
    }
    out.push_back(o);
  }
  ::closedir(dp);
  return out;
}

void Spool::release(Orphan& o, bool remove) {
  if (o.fd < 0) return;
  // Removed while the lock is still held, so no other start can claim the file in between. Without
  // remove it stays for a later scan.
  if (remove) ::unlink(o.path.c_str());
  ::close(o.fd);
  o.fd = -1;
}

}  // namespace catalog
}  // namespace Quarn
