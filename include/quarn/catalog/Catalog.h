// The run catalogue: numbers every run of the run managers it follows and
// records it (set-up, end, files, comments) in SQLite or PostgreSQL, from
// one call. Thread-safe; its notices run in the threads that start and stop
// runs and finish files, and it writes from a thread of its own, so the
// per-event path never meets it. Nothing to derive.
#pragma once

#include <quarn/Export.h>
#include <quarn/RunRecords.h>

#include <memory>
#include <string>

namespace Quarn {

class FileIOManager;
class RunManager;

struct CatalogOptions {
  // The experiment whose runs the numbers count; empty: the program's name.
  std::string experiment;
  // The program the records name; empty: the name it was started by.
  std::string program;
  // Runs start without a record (keeping the number the program gave them)
  // when the database cannot be reached at their start; by default such a
  // run does not start.
  bool allow_unrecorded = false;
  // Where what cannot be written meanwhile waits for the database: empty,
  // the current directory.
  std::string spool_dir;
  // How long one writer waits for another (SQLite), or for a connection
  // (PostgreSQL), in milliseconds.
  int busy_ms = 10000;
};

class QUARN_EXPORT Catalog : public RunRecords {
 public:
  // Opens the catalogue at url, "sqlite:PATH" or "postgresql://USER@HOST:PORT/DB"
  // (any libpq URI), creating or updating its tables; replays what earlier
  // runs of the same program left in the spool and closes as `crashed` the
  // runs they left open. Null (error says why) when the URL is none of
  // these, the SQLite file cannot be opened, or the schema is newer than
  // this library. A PostgreSQL server out of reach is tried again at each
  // use (runs are refused meanwhile, trouble() says why). Blocks on the
  // database. Open it before the threads that start runs.
  static std::unique_ptr<Catalog> open(const std::string& url, const CatalogOptions& options, std::string& error);
  // Writes (or spools) what is queued, closes the runs still open as the
  // program's own end, and stops following. Blocks until it is written.
  ~Catalog() override;
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Numbers and records every run of rm from its next start on (rm stays
  // the caller's); follow_all() does so for every run manager.
  void follow(RunManager* rm);
  void follow_all();
  // The files io finishes belong to rm's runs. Without this, a finished file
  // belongs to the one run open when it is finished (none, or several:
  // to no run, said in the log).
  void files_of(const FileIOManager* io, RunManager* rm);

  // Adds (or replaces) a parameter of rm's current run, or of its last one,
  // for a value known only once the run is under way (the front-ends' run
  // a builder builds). False when rm has had no run recorded. Never blocks
  // beyond a short lock.
  bool note(RunManager* rm, const RunRecord::Parameter& p);

  // Blocks until everything queued so far is in the database or in the
  // spool, or timeout_ms have passed; false on the time-out.
  bool flush(int timeout_ms = 10000);
  // The URL it was opened with.
  const std::string& url() const;

  // RunRecords; each call may block on the database.
  std::string experiment() const override;
  bool runs(unsigned last, std::vector<RunRecord>& out, std::string& error) override;
  bool run(uint32_t number, RunRecord& out, std::string& error) override;
  bool current(const std::string& runManager, uint32_t& run, std::string& started_at) override;
  // A comment the database cannot take now is spooled and recorded once it
  // is back (true).
  bool comment(uint32_t number, const std::string& user, const std::string& text, std::string& error) override;
  std::string trouble() override;

  struct Impl;

 private:
  explicit Catalog(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> _impl;
};

}  // namespace Quarn
