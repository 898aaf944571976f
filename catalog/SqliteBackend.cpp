// The catalogue in an SQLite file: WAL, so readers never wait for the writer;
// a busy time-out, so several processes of one machine share the file; a
// writing transaction taken at its start (BEGIN IMMEDIATE), so numbering is
// serialised between them. Times are ISO 8601 text in UTC.
#include <sqlite3.h>

#include <string>

#include "Backend.h"

namespace Quarn {
namespace catalog {

namespace {

// Runs the catalogue's statements on one SQLite connection: each Stmt value indexes both this
// table of texts and the slot where Sqlite keeps the prepared form. connect comes first, since
// begin, commit, exec and execSchema fail while there is no connection. exec prepares a statement
// at its first use, binds the parameters in order, steps it to the end and leaves it ready for
// reuse. After a failure, ask unavailable() before any further call, rollback included: it reads
// the connection's latest error code, which the next call may replace.
const char* const kSql[] = {
    /* lockSchema */ "SELECT 1",
    /* readVersion */ "SELECT max(version) FROM schema_version",
    /* setVersion */ "INSERT INTO schema_version(version) VALUES(?1)",
    /* ensureExperiment */ "INSERT INTO experiments(experiment, last_run) VALUES(?1, 0) ON CONFLICT(experiment) DO NOTHING",
    /* nextNumber */
    "UPDATE experiments SET last_run = max(last_run, (SELECT coalesce(max(run), 0) FROM runs WHERE experiment = ?1)) + 1"
    " WHERE experiment = ?1 RETURNING last_run",
    /* insertRun */
    "INSERT INTO runs(experiment, run, program, host, run_manager, started_at, process)"
    " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
    /* openRuns */
    "SELECT run, process FROM runs WHERE experiment = ?1 AND program = ?2 AND host = ?3 AND ended_at IS NULL",
    /* closeCrashed */
    "UPDATE runs SET ended_at = ?3, end_reason = 'crashed',"
    " bytes = (SELECT coalesce(sum(f.bytes), 0) FROM run_files f WHERE f.experiment = ?1 AND f.run = ?2)"
    " WHERE experiment = ?1 AND run = ?2 AND ended_at IS NULL",
    /* endRun */
    "UPDATE runs SET ended_at = ?3, end_reason = ?4, end_user = ?5, triggered = ?6, written = ?7, bytes = ?8,"
    " efficiency = ?9 WHERE experiment = ?1 AND run = ?2",
    /* putParameter */
    "INSERT INTO run_parameters(experiment, run, object, name, type, value) VALUES(?1, ?2, ?3, ?4, ?5, ?6)"
    " ON CONFLICT(experiment, run, object, name) DO UPDATE SET type = excluded.type, value = excluded.value",
    /* putFile */
    "INSERT INTO run_files(experiment, run, name, bytes, events, cut) VALUES(?1, ?2, ?3, ?4, ?5, ?6)"
    " ON CONFLICT(experiment, run, name) DO UPDATE SET bytes = excluded.bytes, events = excluded.events,"
    " cut = excluded.cut",
    /* putComment */
    "INSERT INTO run_comments(experiment, run, at, \"user\", text) VALUES(?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT(experiment, run, at, \"user\") DO NOTHING",
    /* listRuns */
    "SELECT experiment, run, program, host, run_manager, started_at, ended_at, end_reason, end_user, triggered,"
    " written, bytes, efficiency FROM runs WHERE experiment = ?1 ORDER BY run DESC LIMIT ?2",
    /* getRun */
    "SELECT experiment, run, program, host, run_manager, started_at, ended_at, end_reason, end_user, triggered,"
    " written, bytes, efficiency FROM runs WHERE experiment = ?1 AND run = ?2",
    /* getParameters */
    "SELECT object, name, type, value FROM run_parameters WHERE experiment = ?1 AND run = ?2 ORDER BY object, name",
    /* getFiles */
    "SELECT name, bytes, events, cut FROM run_files WHERE experiment = ?1 AND run = ?2 ORDER BY name",
    /* getComments */
    "SELECT at, \"user\", text FROM run_comments WHERE experiment = ?1 AND run = ?2 ORDER BY at",
};
// Only the number of texts is checked here. Their order must follow Stmt by hand, as two swapped
// entries would still compile.
static_assert(sizeof kSql / sizeof kSql[0] == static_cast<size_t>(Stmt::count), "one text per statement");

// The primary keys are also the conflict targets of the upserts in kSql: SQLite refuses to prepare
// an ON CONFLICT clause that matches no unique key, so change both together. The partial index
// holds only runs without an end, which is what openRuns looks for.
const std::vector<const char*> kSchemaV1 = {
    "CREATE TABLE IF NOT EXISTS experiments(experiment TEXT PRIMARY KEY, last_run INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS runs(experiment TEXT NOT NULL, run INTEGER NOT NULL, program TEXT NOT NULL,"
    " host TEXT NOT NULL, run_manager TEXT NOT NULL, started_at TEXT NOT NULL, ended_at TEXT, end_reason TEXT,"
    " end_user TEXT, triggered INTEGER NOT NULL DEFAULT 0, written INTEGER NOT NULL DEFAULT 0,"
    " bytes INTEGER NOT NULL DEFAULT 0, efficiency REAL NOT NULL DEFAULT 0, process TEXT,"
    " PRIMARY KEY(experiment, run))",
    "CREATE INDEX IF NOT EXISTS runs_open ON runs(experiment, program, host) WHERE ended_at IS NULL",
    "CREATE TABLE IF NOT EXISTS run_parameters(experiment TEXT NOT NULL, run INTEGER NOT NULL, object TEXT NOT NULL,"
    " name TEXT NOT NULL, type TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(experiment, run, object, name))",
    "CREATE TABLE IF NOT EXISTS run_files(experiment TEXT NOT NULL, run INTEGER NOT NULL, name TEXT NOT NULL,"
    " bytes INTEGER NOT NULL, events INTEGER NOT NULL, cut INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY(experiment, run, name))",
    "CREATE TABLE IF NOT EXISTS run_comments(experiment TEXT NOT NULL, run INTEGER NOT NULL, at TEXT NOT NULL,"
    " \"user\" TEXT NOT NULL, text TEXT NOT NULL, PRIMARY KEY(experiment, run, at, \"user\"))",
};
// Kept apart from version 1 because readVersion needs this table to exist. While the table is
// empty, max(version) still gives one row, holding NULL.
const std::vector<const char*> kSchemaV0 = {
    "CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL)",
};
// A named object, because schema() returns a reference that must outlive the call.
const std::vector<const char*> kNone;

class Sqlite : public Backend {
 public:
  Sqlite(const std::string& path, int busy_ms) : _path(path), _busy_ms(busy_ms) {}
  // Statements go first: sqlite3_close refuses to close a connection that still has prepared ones.
  // Finalizing a slot never used is a no-op.
  ~Sqlite() override {
    for (sqlite3_stmt*& s : _stmts) sqlite3_finalize(s);
    if (_db) sqlite3_close(_db);
  }

  bool connect(std::string& error) override {
    if (_db) return true;
    sqlite3* db = nullptr;
    // Created when missing, never truncated; one connection per catalogue,
    // used by one thread at a time.
    const int rc = sqlite3_open_v2(_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
      // A failed open usually still yields a handle, which carries the message and has to be
      // closed. It is null only when SQLite could not allocate it, and closing null does nothing.
      error = "cannot open " + _path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
      sqlite3_close(db);
      return false;
    }
    sqlite3_busy_timeout(db, _busy_ms);
    sqlite3_extended_result_codes(db, 1);
    _db = db;
    // WAL mode stays with the file, while the other two settings belong to this connection and are
    // needed at each connect. With WAL, NORMAL may lose the latest commits in a power cut but
    // keeps the file consistent.
    if (!execSchema("PRAGMA journal_mode=WAL", error) || !execSchema("PRAGMA synchronous=NORMAL", error) ||
        !execSchema("PRAGMA foreign_keys=OFF", error)) {
      error = _path + ": " + error;
      sqlite3_close(_db);
      _db = nullptr;
      return false;
    }
    return true;
  }

  bool connected() const override { return _db != nullptr; }
  bool unavailable() const override {
    if (!_db) return true;
    // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, or 2 *
    // 256 + 5, and masks to 5, SQLITE_BUSY.
    switch (sqlite3_extended_errcode(_db) & 0xff) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
      case SQLITE_IOERR:
      case SQLITE_FULL:
      case SQLITE_CANTOPEN:
      case SQLITE_READONLY:
      case SQLITE_PROTOCOL: return true;
      default: return false;
    }
  }

  const std::vector<const char*>& schema(int version) const override {
    return version == 0 ? kSchemaV0 : version == 1 ? kSchemaV1 : kNone;
  }

  // Taking the write lock here keeps nextNumber's read and update together. With last_run 4 and a
  // highest recorded run of 7 it stores and returns 8; another process waits in its own BEGIN, up
  // to the busy time-out, before it can get 9.
  bool begin(std::string& error) override { return execSchema("BEGIN IMMEDIATE", error); }
  bool commit(std::string& error) override { return execSchema("COMMIT", error); }
  void rollback() override {
    std::string ignored;
    // SQLite ends a transaction by itself after some errors, such as a full disk. Autocommit is
    // then on again, and a ROLLBACK would only fail.
    if (_db && !sqlite3_get_autocommit(_db)) execSchema("ROLLBACK", ignored);
  }

  bool execSchema(const char* sql, std::string& error) override {
    if (!_db) {
      error = "not connected";
      return false;
    }
    char* msg = nullptr;
    if (sqlite3_exec(_db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
    // The message belongs to the caller: it is copied before it is freed, and freeing null is
    // harmless.
    error = msg ? msg : sqlite3_errmsg(_db);
    sqlite3_free(msg);
    return false;
  }

  bool exec(Stmt s, const std::vector<Value>& params, std::vector<Row>* rows, std::string& error) override {
    if (!_db) {
      error = "not connected";
      return false;
    }
    // A reference to the slot, so the prepared statement stays there for the next call. A failed
    // prepare leaves it null, and the next call tries again.
    sqlite3_stmt*& st = _stmts[static_cast<size_t>(s)];
    if (!st && sqlite3_prepare_v3(_db, kSql[static_cast<size_t>(s)], -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
                   SQLITE_OK) {
      error = sqlite3_errmsg(_db);
      return false;
    }
    // A reset keeps the old bindings. Without the clearing, a call with fewer parameters would
    // silently reuse values of the call before; now they are NULL.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    for (size_t i = 0; i < params.size(); ++i) {
      const Value& v = params[i];
      const int at = static_cast<int>(i + 1);
      // SQLITE_TRANSIENT makes SQLite copy the text, as the cached statement keeps its bindings
      // after params is gone. A number sent as text is converted by the column's type, as for
      // efficiency, which is REAL.
      const int rc = v.null      ? sqlite3_bind_null(st, at)
                     : v.integer ? sqlite3_bind_int64(st, at, static_cast<sqlite3_int64>(std::stoull(v.text)))
                                 : sqlite3_bind_text(st, at, v.text.data(), static_cast<int>(v.text.size()),
                                                     SQLITE_TRANSIENT);
      if (rc != SQLITE_OK) {
        error = sqlite3_errmsg(_db);
        return false;
      }
    }
    // Stepped to SQLITE_DONE even when the caller wants no rows: only then is the statement
    // complete and, outside a transaction, committed.
    for (;;) {
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        error = sqlite3_errmsg(_db);
        sqlite3_reset(st);
        return false;
      }
      if (!rows) continue;
      Row row;
      const int n = sqlite3_column_count(st);
      for (int c = 0; c < n; ++c) {
        // For NULL sqlite3_column_text returns a null pointer, from which no std::string may be
        // built.
        if (sqlite3_column_type(st, c) == SQLITE_NULL) {
          row.emplace_back();
          continue;
        }
        // The text is fetched before its length, because the fetch may convert the value (an
        // integer to its digits) and the byte count must be that of the result.
        const unsigned char* t = sqlite3_column_text(st, c);
        row.emplace_back(std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, c))));
      }
      // Rows are appended to what the caller passed in, and those read before an error remain
      // there.
      rows->push_back(std::move(row));
    }
    sqlite3_reset(st);
    return true;
  }

 private:
  std::string _path;
  int _busy_ms;
  sqlite3* _db = nullptr;
  sqlite3_stmt* _stmts[static_cast<size_t>(Stmt::count)] = {};
};

}  // namespace

// Opens nothing yet, so a bad path shows only at connect.
std::unique_ptr<Backend> makeSqlite(const std::string& path, int busy_ms) {
  return std::unique_ptr<Backend>(new Sqlite(path, busy_ms));
}

}  // namespace catalog
}  // namespace Quarn
