// The local spool: writes the database could not take wait in a file of
// the process (one JSON line each, synced), replayed once it is back. The
// file is locked while its process lives, so a later start of the same
// program finds the spools of processes that died and replays them.
// Not thread-safe: the catalogue's writer alone uses it.
#pragma once

#include <string>
#include <vector>

#include "Backend.h"

namespace Quarn {
namespace catalog {

// One write the catalogue makes after a run's start: a statement and its
// parameters. Each is idempotent (an upsert keyed by experiment and run),
// so replaying one twice records it once.
struct Op {
  Stmt stmt = Stmt::endRun;
  std::vector<Value> params;
};

// Whether ops of this statement are spooled (and so accepted from a spool).
bool spoolable(Stmt s);

class Spool {
 public:
  // dir/prefix.PID.spool; nothing is created until something is spooled.
  Spool(const std::string& dir, const std::string& prefix);
  ~Spool();  // removes its file when it holds nothing
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Appends ops and syncs them to the disk; false says why.
  bool append(const std::vector<Op>& ops, std::string& error);
  bool empty() const { return _count == 0; }
  size_t size() const { return _count; }
  // What the file holds, in order.
  bool read(std::vector<Op>& ops, std::string& error);
  // Everything in it is recorded: it starts empty again.
  void clear();
  const std::string& path() const { return _path; }

  // The spools of dead processes of the same prefix in dir (their locks
  // free), each locked for the caller: read with readFile, then dropped
  // with release(remove).
  struct Orphan {
    std::string path;
    int fd = -1;
  };
  static std::vector<Orphan> orphans(const std::string& dir, const std::string& prefix);
  static bool readFile(int fd, std::vector<Op>& ops, std::string& error);
  static void release(Orphan& o, bool remove);

 private:
  bool ensureOpen(std::string& error);

  std::string _path;
  int _fd = -1;
  size_t _count = 0;
};

}  // namespace catalog
}  // namespace Quarn
