// The catalogue in a PostgreSQL database, for a set-up of many programs on
// many machines: libpq takes the URI as it is. Numbering is serialised by
// the row lock of the experiment's counter (UPDATE ... RETURNING in a
// transaction); schema changes by a transaction-scoped advisory lock.
// Times are timestamptz, read back as ISO 8601 text in UTC.
#include <libpq-fe.h>

#include <string>

#include "Backend.h"

namespace Quarn {
namespace catalog {

namespace {

// Works by joining string literals, so col must be a literal and not a variable. The conversion to
// UTC makes the text independent of the session's time zone, and US gives six digits of
// microseconds, as in 2027-01-04T11:43:20.123456Z.
#define QUARN_UTC(col) "to_char(" col " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')"

// Indexed by the value of Stmt, so the texts must stand in the order of the enum, and $1, $2 and
// so on must follow the order in which callers pass the values. nextNumber takes the larger of the
// counter and the highest stored run: with last_run 4 and a run 7 present it returns 8. The put
// statements carry ON CONFLICT clauses, so sending one again with the same values leaves a single
// row. closeCrashed touches only runs without an end.
const char* const kSql[] = {
    /* lockSchema */ "SELECT pg_advisory_xact_lock(2025122501)",
    /* readVersion */ "SELECT max(version) FROM schema_version",
    /* setVersion */ "INSERT INTO schema_version(version) VALUES($1)",
    /* ensureExperiment */ "INSERT INTO experiments(experiment, last_run) VALUES($1, 0) ON CONFLICT(experiment) DO NOTHING",
    /* nextNumber */
    "UPDATE experiments SET last_run = greatest(last_run, (SELECT coalesce(max(run), 0) FROM runs"
    " WHERE experiment = $1)) + 1 WHERE experiment = $1 RETURNING last_run",
    /* insertRun */
    "INSERT INTO runs(experiment, run, program, host, run_manager, started_at, process)"
    " VALUES($1, $2, $3, $4, $5, $6, $7)",
    /* openRuns */
    "SELECT run, process FROM runs WHERE experiment = $1 AND program = $2 AND host = $3 AND ended_at IS NULL",
    /* closeCrashed */
    "UPDATE runs SET ended_at = $3, end_reason = 'crashed',"
    " bytes = (SELECT coalesce(sum(f.bytes), 0) FROM run_files f WHERE f.experiment = $1 AND f.run = $2)"
    " WHERE experiment = $1 AND run = $2 AND ended_at IS NULL",
    /* endRun */
    "UPDATE runs SET ended_at = $3, end_reason = $4, end_user = $5, triggered = $6, written = $7, bytes = $8,"
    " efficiency = $9 WHERE experiment = $1 AND run = $2",
    /* putParameter */
    "INSERT INTO run_parameters(experiment, run, object, name, type, value) VALUES($1, $2, $3, $4, $5, $6)"
    " ON CONFLICT(experiment, run, object, name) DO UPDATE SET type = excluded.type, value = excluded.value",
    /* putFile */
    "INSERT INTO run_files(experiment, run, name, bytes, events, cut) VALUES($1, $2, $3, $4, $5, $6::integer <> 0)"
    " ON CONFLICT(experiment, run, name) DO UPDATE SET bytes = excluded.bytes, events = excluded.events,"
    " cut = excluded.cut",
    /* putComment */
    "INSERT INTO run_comments(experiment, run, at, \"user\", text) VALUES($1, $2, $3, $4, $5)"
    " ON CONFLICT(experiment, run, at, \"user\") DO NOTHING",
    /* listRuns */
    "SELECT experiment, run, program, host, run_manager, " QUARN_UTC("started_at") ", " QUARN_UTC("ended_at")
    ", end_reason, end_user, triggered, written, bytes, efficiency FROM runs WHERE experiment = $1"
    " ORDER BY run DESC LIMIT $2",
    /* getRun */
    "SELECT experiment, run, program, host, run_manager, " QUARN_UTC("started_at") ", " QUARN_UTC("ended_at")
    ", end_reason, end_user, triggered, written, bytes, efficiency FROM runs WHERE experiment = $1 AND run = $2",
    /* getParameters */
    "SELECT object, name, type, value FROM run_parameters WHERE experiment = $1 AND run = $2 ORDER BY object, name",
    /* getFiles */
    "SELECT name, bytes, events, CASE WHEN cut THEN 1 ELSE 0 END FROM run_files WHERE experiment = $1 AND run = $2"
    " ORDER BY name",
    /* getComments */
    "SELECT " QUARN_UTC("at") ", \"user\", text FROM run_comments WHERE experiment = $1 AND run = $2 ORDER BY at",
};
// Checks the count only; the order has to be kept by hand when a statement is added.
static_assert(sizeof kSql / sizeof kSql[0] == static_cast<size_t>(Stmt::count), "one text per statement");

// A null ended_at marks a run as open. The partial index runs_open covers just those rows and the
// three columns that openRuns filters on. The column "user" needs its quotes in each statement, as
// the bare word is reserved in PostgreSQL.
const std::vector<const char*> kSchemaV1 = {
    "CREATE TABLE IF NOT EXISTS experiments(experiment text PRIMARY KEY, last_run bigint NOT NULL)",
    "CREATE TABLE IF NOT EXISTS runs(experiment text NOT NULL, run bigint NOT NULL, program text NOT NULL,"
    " host text NOT NULL, run_manager text NOT NULL, started_at timestamptz NOT NULL, ended_at timestamptz,"
    " end_reason text, end_user text, triggered bigint NOT NULL DEFAULT 0, written bigint NOT NULL DEFAULT 0,"
    " bytes bigint NOT NULL DEFAULT 0, efficiency double precision NOT NULL DEFAULT 0, process text,"
    " PRIMARY KEY(experiment, run))",
    "CREATE INDEX IF NOT EXISTS runs_open ON runs(experiment, program, host) WHERE ended_at IS NULL",
    "CREATE TABLE IF NOT EXISTS run_parameters(experiment text NOT NULL, run bigint NOT NULL, object text NOT NULL,"
    " name text NOT NULL, type text NOT NULL, value text NOT NULL, PRIMARY KEY(experiment, run, object, name))",
    "CREATE TABLE IF NOT EXISTS run_files(experiment text NOT NULL, run bigint NOT NULL, name text NOT NULL,"
    " bytes bigint NOT NULL, events bigint NOT NULL, cut boolean NOT NULL DEFAULT false,"
    " PRIMARY KEY(experiment, run, name))",
    "CREATE TABLE IF NOT EXISTS run_comments(experiment text NOT NULL, run bigint NOT NULL, at timestamptz NOT NULL,"
    " \"user\" text NOT NULL, text text NOT NULL, PRIMARY KEY(experiment, run, at, \"user\"))",
};
// Creates the table that readVersion and setVersion work on, so it has to exist before either of
// them runs.
const std::vector<const char*> kSchemaV0 = {
    "CREATE TABLE IF NOT EXISTS schema_version(version integer NOT NULL)",
};
const std::vector<const char*> kNone;

// Owns one libpq connection, opened by connect() and held in _conn until drop(). The statement
// calls never reconnect by themselves: once the connection is lost they fail with "not connected"
// until connect() is called again.
class Postgres : public Backend {
 public:
  Postgres(const std::string& uri, int timeout_ms) : _uri(uri), _timeout_ms(timeout_ms) {}
  ~Postgres() override { drop(); }

  bool connect(std::string& error) override {
    // PQstatus reports what libpq last saw and sends nothing, so a server that has just vanished
    // shows up only at the next statement.
    if (_conn && PQstatus(_conn) == CONNECTION_OK) return true;
    // Frees a broken connection before _conn is overwritten, which would otherwise leak it.
    drop();
    // The URI as given, after defaults it may override: a connection
    // time-out, and keep-alives with a user time-out, so a server that
    // vanished ends a call within seconds instead of the system's minutes.
    const std::string timeout = std::to_string(_timeout_ms / 1000 > 0 ? _timeout_ms / 1000 : 1);
    // connect_timeout counts whole seconds and tcp_user_timeout milliseconds: 2500 gives 2 and
    // 2500, 500 gives 1 and 500. Neither may become 0, which would switch the limit off or leave
    // it to the system.
    const std::string user_timeout = std::to_string(_timeout_ms > 0 ? _timeout_ms : 1000);
    const char* keys[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                          "keepalives_count", "tcp_user_timeout", "dbname", nullptr};
    // Paired with keys by position, both ending in a null pointer. An idle connection is probed
    // after 5 seconds, then every 2, and given up after 3 unanswered probes, so after about 11
    // seconds.
    const char* vals[] = {timeout.c_str(), "1", "5", "2", "3", user_timeout.c_str(), _uri.c_str(), nullptr};
    // The last argument lets libpq expand dbname as a whole connection URI. Settings in it replace
    // those listed earlier, which is why dbname stands last.
    _conn = PQconnectdbParams(keys, vals, 1);
    if (!_conn || PQstatus(_conn) != CONNECTION_OK) {
      // A failed attempt still returns an object that holds the message, so the text is copied
      // before drop() frees it. Only a lack of memory returns null.
      error = _conn ? trim(PQerrorMessage(_conn)) : std::string("out of memory");
      drop();
      return false;
    }
    // Silences the notices that CREATE ... IF NOT EXISTS raises for objects already there.
    PGresult* r = PQexec(_conn, "SET client_min_messages = warning");
    PQclear(r);
    return true;
  }

  bool connected() const override { return _conn && PQstatus(_conn) == CONNECTION_OK; }
  // A refused statement leaves the connection as it was.
  bool unavailable() const override { return !connected(); }

  const std::vector<const char*>& schema(int version) const override {
    // A version without a list of its own gets the empty one. The lists are static, so the
    // reference stays valid.
    return version == 0 ? kSchemaV0 : version == 1 ? kSchemaV1 : kNone;
  }

  bool begin(std::string& error) override { return execSchema("BEGIN", error); }
  bool commit(std::string& error) override { return execSchema("COMMIT", error); }
  void rollback() override {
    // Without a connection there is nothing to undo here: the server rolls back an open
    // transaction when its session ends.
    if (!connected()) return;
    std::string ignored;
    execSchema("ROLLBACK", ignored);
  }

  // Runs fixed text without parameters; any rows it returns are discarded, so a SELECT counts as
  // success too.
  bool execSchema(const char* sql, std::string& error) override {
    if (!connected()) {
      error = "not connected";
      return false;
    }
    PGresult* r = PQexec(_conn, sql);
    const bool ok = r && (PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK);
    // Without a result object the reason is found only on the connection. PQclear below accepts
    // null.
    if (!ok) error = trim(r ? PQresultErrorMessage(r) : PQerrorMessage(_conn));
    PQclear(r);
    return ok;
  }

  // Sends values as text and lets the server infer their types from the statement. Rows are
  // appended to what the caller's vector already holds, and rows may be null when the result is
  // not wanted.
  bool exec(Stmt s, const std::vector<Value>& params, std::vector<Row>* rows, std::string& error) override {
    if (!connected()) {
      error = "not connected";
      return false;
    }
    std::vector<const char*> vals;
    // A null pointer is how libpq takes SQL NULL, as distinct from an empty string. The other
    // pointers borrow from params, which must stay unchanged until the call returns.
    for (const Value& v : params) vals.push_back(v.null ? nullptr : v.text.c_str());
    PGresult* r = PQexecParams(_conn, kSql[static_cast<size_t>(s)], static_cast<int>(vals.size()), nullptr,
                               vals.data(), nullptr, nullptr, 0);
    const ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      error = trim(r ? PQresultErrorMessage(r) : PQerrorMessage(_conn));
      // Falls back to the connection's message when the result has none, so that the caller gets a
      // reason where libpq has one.
      if (error.empty()) error = trim(PQerrorMessage(_conn));
      PQclear(r);
      return false;
    }
    if (rows) {
      const int n = PQntuples(r), m = PQnfields(r);
      for (int i = 0; i < n; ++i) {
        Row row;
        for (int c = 0; c < m; ++c) {
          // PQgetvalue returns an empty string for NULL as well, so the null test has to come
          // first to keep the two apart.
          if (PQgetisnull(r, i, c))
            row.emplace_back();
          else
            row.emplace_back(std::string(PQgetvalue(r, i, c), static_cast<size_t>(PQgetlength(r, i, c))));
        }
        rows->push_back(std::move(row));
      }
    }
    PQclear(r);
    return true;
  }

 private:
  // libpq ends its messages with a newline, which would break up the text they are put into.
  static std::string trim(const char* m) {
    std::string s = m ? m : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  // Resetting the pointer makes a second call harmless, as when the destructor runs after a failed
  // connect().
  void drop() {
    if (_conn) PQfinish(_conn);
    _conn = nullptr;
  }

  std::string _uri;
  int _timeout_ms;
  PGconn* _conn = nullptr;
};

}  // namespace

// The backend comes back unconnected; connect() has to succeed before any statement does.
std::unique_ptr<Backend> makePostgres(const std::string& uri, int timeout_ms) {
  return std::unique_ptr<Backend>(new Postgres(uri, timeout_ms));
}

}  // namespace catalog
}  // namespace Quarn
