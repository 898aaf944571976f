// The catalogue's database, behind one interface: a connection that runs
// the catalogue's fixed statements with bound parameters. One SQL text per
// statement and dialect; nothing is ever spliced into a statement. Not
// thread-safe: the catalogue serialises every use of a backend.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Quarn {
namespace catalog {

// A bound parameter or a result column: text, or SQL NULL.
// Whole numbers are marked, for the backends that bind them as such.
struct Value {
  bool null = true;
  bool integer = false;
  std::string text;
  Value() {}
  Value(const std::string& t) : null(false), text(t) {}  // NOLINT: values read as text
  Value(const char* t) : null(false), text(t) {}         // NOLINT
  static Value number(unsigned long long n) {
    Value v(std::to_string(n));
    v.integer = true;
    return v;
  }
};
typedef std::vector<Value> Row;

// The statements the catalogue runs; each backend has its text for each.
enum class Stmt {
  lockSchema,        // serialises schema changes between processes (in a transaction)
  readVersion,       // max(version), NULL when none
  setVersion,        // $1 version
  ensureExperiment,  // $1 experiment: its counter row, once
  nextNumber,        // $1 experiment: counts on, returns the new number
  insertRun,         // $1 experiment $2 run $3 program $4 host $5 run_manager $6 started_at $7 process
  openRuns,          // $1 experiment $2 program $3 host: run, process of the open runs
  closeCrashed,      // $1 experiment $2 run $3 ended_at
  endRun,   // $1 experiment $2 run $3 ended_at $4 end_reason $5 end_user $6 triggered $7 written $8 bytes $9 efficiency
  putParameter,  // $1 experiment $2 run $3 object $4 name $5 type $6 value
  putFile,       // $1 experiment $2 run $3 name $4 bytes $5 events $6 cut
  putComment,    // $1 experiment $2 run $3 at $4 user $5 text
  listRuns,      // $1 experiment $2 limit
  getRun,        // $1 experiment $2 run
  getParameters,  // $1 experiment $2 run
  getFiles,       // $1 experiment $2 run
  getComments,    // $1 experiment $2 run
  count
};

class Backend {
 public:
  virtual ~Backend() {}

  // Connects unless connected; false says why.
  virtual bool connect(std::string& error) = 0;
  // Whether the connection is there, as far as the last call could tell.
  virtual bool connected() const = 0;
  // Whether the last failure was the database's being out of reach (gone,
  // busy beyond the time-out, its disk full): worth trying again later, as
  // opposed to a statement the database refuses.
  virtual bool unavailable() const = 0;
  // The schema's statements, in order, for a version from 0 to the
  // library's (each list brings the schema from the version before).
  virtual const std::vector<const char*>& schema(int version) const = 0;

  // A transaction that writes: taken at once, waiting for other writers up
  // to the busy time-out.
  virtual bool begin(std::string& error) = 0;
  virtual bool commit(std::string& error) = 0;
  virtual void rollback() = 0;

  // Runs s with params; rows (when given) receives the result rows. False
  // says why; connected() then tells whether the connection was lost.
  virtual bool exec(Stmt s, const std::vector<Value>& params, std::vector<Row>* rows, std::string& error) = 0;
  // Runs a statement of schema() (no parameters).
  virtual bool execSchema(const char* sql, std::string& error) = 0;
};

// The highest schema version this library knows.
const int kSchemaVersion = 1;

// "sqlite:PATH"; busy_ms: how long a writer waits for another.
std::unique_ptr<Backend> makeSqlite(const std::string& path, int busy_ms);
// A libpq connection URI; null when the library was built without libpq.
std::unique_ptr<Backend> makePostgres(const std::string& uri, int timeout_ms);

}  // namespace catalog
}  // namespace Quarn
