// The run catalogue: follows run managers through the run watchers' notices,
// the acquisition manager's and the output files', numbers each run in the
// database as it starts, and has its writer thread record the rest.
#include <quarn/catalog/Catalog.h>

#include <quarn/DAQmanager.h>
#include <quarn/FileIOManager.h>
#include <quarn/RunManager.h>
#include <quarn/Thread.h>
#include <quarn/logger.h>

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <utility>

#include "Backend.h"
#include "Identity.h"
#include "Parameters.h"
#include "Spool.h"
#include "detail/Locks.h"

namespace Quarn {

using catalog::Backend;
using catalog::hostName;
using catalog::nowIso;
using catalog::Op;
using catalog::processAlive;
using catalog::Row;
using catalog::Spool;
using catalog::Stmt;
using catalog::thisProcess;
using catalog::Value;
using detail::MutexLock;
using detail::NoCancel;
using detail::PlainLock;
using detail::PlainMutex;

namespace {

// Texts from a peer (an operator's comment) are bounded before they are kept.
const size_t kMaxCommentBytes = 64 * 1024;
const size_t kMaxUserBytes = 256;
// How often the writer tries the database again while the spool holds
// records.
const int kRetryUs = 1000000;

// A name as a part of a file name.
std::string fileSafe(const std::string& s) {
  // Replacing every other character with an underscore keeps path separators out of the name:
  // "beam/test 2" becomes "beam_test_2". The cut at 64 characters bounds the length of each part.
  std::string out;
  for (char c : s) out.push_back((std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_');
  return out.substr(0, 64);
}

std::string fixed(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

// NULL and text without leading digits both read as 0, which callers take for "no number": run
// numbers start at 1 here.
uint64_t toU64(const Value& v) { return v.null ? 0 : std::strtoull(v.text.c_str(), nullptr, 10); }

void logLine(Log::LogLevel level, const std::string& text) {
  Quarn::ostream os;
  os << loglevel(level) << "Catalog: " << text << std::endl;
}

// The writes queued for the writer, and what it has done of them.
class WorkQueue : public Condition {
 public:
  // Closing counts as work too, otherwise a writer waiting on an empty queue would not wake to
  // end.
  bool condition() QUARN_REQUIRES(this) override { return !ops.empty() || closing; }
  std::vector<Op> ops QUARN_GUARDED_BY(this);
  bool closing QUARN_GUARDED_BY(this) = false;
  // Only rises, and in the same lock as the push to ops, so it serves as a ticket: flush() takes
  // its value as the target and the writer publishes it as drained.done.
  uint64_t queued QUARN_GUARDED_BY(this) = 0;  // ops ever queued
};

// What flush() waits on. The one want is shared by all who flush and only rises: with targets 5
// and 8, want is 8 and both callers return once done reaches 8.
class Drained : public Condition {
 public:
  bool condition() QUARN_REQUIRES(this) override { return done >= want; }
  uint64_t done QUARN_GUARDED_BY(this) = 0;  // ops written or spooled
  uint64_t want QUARN_GUARDED_BY(this) = 0;
};

}  // namespace

// Notices arrive on the callers' threads, change the maps under stateMtx and leave their writes in
// the queue; the writer thread takes them from there to the database or the spool. Only a run's
// number, and a comment when the database answers, are written on the caller's thread. Where dbMtx
// and stateMtx are held together, as in open(), dbMtx is taken first.
struct Catalog::Impl : public RunWatcher, public FileIOManager::FileObserver, public Observer {
  // A run of this process: open while its run manager runs.
  struct OpenRun {
    uint32_t run = 0;
    std::string id, started_at;
  };

  class Writer : public Thread {
   public:
    explicit Writer(Impl& i) : impl(i) {}
    void run() override { impl.writerLoop(); }
    // open() learns from the thread handle whether start() gave it a thread.
    bool launched() const { return _thread != 0; }
    Impl& impl;
  };

  std::string url, experiment, program, host, process;
  CatalogOptions options;

  PlainMutex dbMtx;  // one user of the connection at a time
  std::unique_ptr<Backend> db QUARN_GUARDED_BY(dbMtx);
  bool prepared QUARN_GUARDED_BY(dbMtx) = false;  // see ready()
  std::string spoolPrefix;

  WorkQueue queue;
  Drained drained;
  Writer writer{*this};
  // The writer's alone (and open()'s, before the writer starts).
  std::unique_ptr<Spool> spool;
  std::vector<Op> held;  // neither written nor spooled yet (the spool failed)

  // Held for short work on the maps, with no database call under it, so a slow database does not
  // hold up those who only ask for the current run or the trouble.
  PlainMutex stateMtx;
  bool all QUARN_GUARDED_BY(stateMtx) = false;
  std::set<RunManager*> followed QUARN_GUARDED_BY(stateMtx);
  // An entry lives from a numbered start until endRun() takes it out. A run started without a
  // record has no entry, so the later notices about it find nothing and write nothing.
  std::map<RunManager*, OpenRun> open QUARN_GUARDED_BY(stateMtx);
  // Set at the start of a run and again at its end. Keyed by id and not by pointer, so it still
  // answers after the run manager is gone; files, notes and comments that come after a run's end
  // find their number here.
  std::map<std::string, OpenRun> last QUARN_GUARDED_BY(stateMtx);  // by run manager id
  std::map<const FileIOManager*, RunManager*> fileOwners QUARN_GUARDED_BY(stateMtx);
  std::string trouble QUARN_GUARDED_BY(stateMtx);
  bool attached = false;

  ~Impl() override {}

  // ---- the database ----------------------------------------------------

  // Runs ops in one transaction; false (nothing done) says why.
  bool writeOps(const std::vector<Op>& ops, std::string& error, bool& unavailable) QUARN_REQUIRES(dbMtx) {
    // Also set when the connection cannot be made, so callers keep the records for later and do
    // not take them for refused ones.
    unavailable = false;
    if (!db->connect(error)) {
      unavailable = true;
      return false;
    }
    // Each step runs only if the ones before it succeeded, so error keeps the reason of the first
    // failure.
    bool ok = db->begin(error);
    for (size_t i = 0; ok && i < ops.size(); ++i) ok = db->exec(ops[i].stmt, ops[i].params, nullptr, error);
    if (ok) ok = db->commit(error);
    if (!ok) {
      // Read before the rollback, which is itself a call on the backend and could change what it
      // says of the last failure.
      unavailable = db->unavailable();
      db->rollback();
    }
    return ok;
  }

  // Writes ops; a statement the database refuses (while it is there) is
  // dropped with a log line so it cannot hold up the others. False when the
  // database is out of reach: nothing was written then.
  bool writeOrDrop(const std::vector<Op>& ops, std::string& error) {
    PlainLock hold(dbMtx);
    return writeOrDropLocked(ops, error);
  }

  bool writeOrDropLocked(const std::vector<Op>& ops, std::string& error) QUARN_REQUIRES(dbMtx) {
    if (!ready(error)) return false;
    bool unavailable = false;
    if (writeOps(ops, error, unavailable)) return true;
    if (unavailable) return false;
    // The batch was rolled back as a whole, so each record is tried again in a transaction of its
    // own. Of three records with the second refused, the first and third are written and the
    // second is logged.
    for (const Op& op : ops) {
      std::string why;
      if (writeOps({op}, why, unavailable)) continue;
      if (unavailable) {
        error = why;
        return false;
      }
      logLine(Log::error, "a record the database refuses is dropped: " + why);
    }
    return true;
  }

  // Connected, the schema made or migrated, what dead processes of this
  // program left in their spools written and their open runs closed: once
  // per catalogue, at its open or, when the database was out of reach
  // then, at its first use after. False (unavailable set when it is worth
  // trying later) says why.
  bool ready(std::string& error) QUARN_REQUIRES(dbMtx) {
    bool unavailable = false;
    return ready(error, unavailable);
  }
  bool ready(std::string& error, bool& unavailable) QUARN_REQUIRES(dbMtx) {
    unavailable = false;
    // Once set, this returns without touching the connection, so true does not mean that the
    // database is reachable now.
    if (prepared) return true;
    if (!db->connect(error) || !migrate(error)) {
      unavailable = !db->connected() || db->unavailable();
      return false;
    }
    // Before closeCrashed(): a dead process may have spooled the proper end of its run, and that
    // has to be in the database before runs still open are taken for crashed ones.
    for (Spool::Orphan& o : Spool::orphans(options.spool_dir, spoolPrefix)) {
      std::vector<Op> ops;
      std::string why;
      bool done = Spool::readFile(o.fd, ops, why);
      if (done) {
        bool gone = false;
        done = writeOps(ops, why, gone);
        // One by one, dropping what the database refuses, as the writer does.
        if (!done && !gone) {
          // Refused records do not count against the file, since trying them again would not help;
          // only losing the database on the way leaves the file as not done.
          done = true;
          for (const Op& op : ops)
            if (!writeOps({op}, why, gone)) {
              if (gone) {
                done = false;
                break;
              }
              logLine(Log::error, "a record the database refuses is dropped: " + why);
            }
        }
      }
      if (done)
        logLine(Log::info, "wrote " + std::to_string(ops.size()) + " records left in " + o.path);
      else
        logLine(Log::warning, "cannot write the records left in " + o.path + " yet: " + why);
      // A file that could not be written is logged and released as not done, but does not make
      // ready() fail.
      Spool::release(o, done);
    }
    // On failure prepared stays false, so the next use of the database goes through all of these
    // steps again.
    if (!closeCrashed(error)) {
      unavailable = !db->connected() || db->unavailable();
      return false;
    }
    prepared = true;
    return true;
  }

  // The whole migration is one transaction with the schema lock taken first: of two processes
  // starting together, the second reads the version the first has set, and a failure half way is
  // rolled back together with the version number.
  bool migrate(std::string& error) QUARN_REQUIRES(dbMtx) {
    bool ok = db->begin(error);
    std::vector<Row> rows;
    if (ok) ok = db->exec(Stmt::lockSchema, {}, nullptr, error);
    // These run at each preparation, before the version can be read, so a version 0 statement has
    // to bear being repeated on a schema that is already there.
    for (const char* sql : db->schema(0))
      if (ok) ok = db->execSchema(sql, error);
    if (ok) ok = db->exec(Stmt::readVersion, {}, &rows, error);
    int version = 0;
    // No row, or NULL from an empty version table, leaves 0. With kSchemaVersion at 1, a stored 0
    // runs the list for 1 and records it, a stored 1 runs nothing, and a stored 2 is refused
    // below.
    if (ok && !rows.empty() && !rows[0].empty() && !rows[0][0].null) version = std::atoi(rows[0][0].text.c_str());
    if (ok && version > catalog::kSchemaVersion) {
      error = "its schema is version " + std::to_string(version) + ", newer than this library's " +
              std::to_string(catalog::kSchemaVersion);
      ok = false;
    }
    // One version at a time, because each list builds on the schema of the version before it.
    for (int v = version + 1; ok && v <= catalog::kSchemaVersion; ++v) {
      for (const char* sql : db->schema(v))
        if (ok) ok = db->execSchema(sql, error);
      if (ok) ok = db->exec(Stmt::setVersion, {Value::number(static_cast<unsigned>(v))}, nullptr, error);
    }
    if (ok) ok = db->commit(error);
    if (!ok) db->rollback();
    return ok;
  }

  // Closes the runs that earlier processes of this program on this host
  // left open and that no living process holds.
  bool closeCrashed(std::string& error) QUARN_REQUIRES(dbMtx) {
    // Limited to this host because processAlive() can only judge processes of the machine it runs
    // on.
    std::vector<Row> rows;
    if (!db->exec(Stmt::openRuns, {experiment, program, host}, &rows, error)) return false;
    for (const Row& r : rows) {
      // A run without a recorded process counts as left behind; one whose process lives is
      // skipped, so two copies of a program running at once do not close each other's runs.
      if (r.size() < 2 || (!r[1].null && processAlive(r[1].text))) continue;
      // The moment of the crash is not known, so the run ends at the time it is found.
      const std::string at = nowIso();
      if (!db->exec(Stmt::closeCrashed, {experiment, Value::number(toU64(r[0])), at}, nullptr, error)) return false;
      logLine(Log::warning, "run " + r[0].text + " of " + experiment + " was left open by a process that ended; " +
                                "closed as crashed");
    }
    return true;
  }

  // ---- the writer --------------------------------------------------------

  void enqueue(std::vector<Op> ops) {
    if (ops.empty()) return;
    MutexLock hold(queue);
    queue.queued += ops.size();
    for (Op& op : ops) queue.ops.push_back(std::move(op));
    queue.notify_all();
  }

  // Takes stateMtx itself, so the caller must not hold it.
  void setTrouble(const std::string& t) {
    PlainLock hold(stateMtx);
    trouble = t;
  }

  // Puts ops in the spool (or holds them while the spool cannot take them).
  void toSpool(std::vector<Op>& ops, const std::string& why) {
    if (ops.empty()) return;
    std::string error;
    // Appending is tried first and memory is the fallback; held records are put back in front of
    // the next batch by writeBatch().
    if (!spool->append(ops, error)) {
      logLine(Log::error, error + "; " + std::to_string(ops.size()) + " records are held in memory");
      for (Op& op : ops) held.push_back(std::move(op));
      setTrouble("the database is out of reach (" + why + ") and " + error);
      return;
    }
    setTrouble("the database is out of reach (" + why + "): " + std::to_string(spool->size()) + " records wait in " +
               spool->path());
  }

  // Writes what the spool holds once the database takes it.
  void replay() {
    std::vector<Op> ops;
    std::string error;
    // An unreadable spool is left as it is and tried again at the writer's next pass.
    if (!spool->read(ops, error)) {
      logLine(Log::error, error);
      return;
    }
    if (!writeOrDrop(ops, error)) {
      setTrouble("the database is out of reach (" + error + "): " + std::to_string(spool->size()) +
                 " records wait in " + spool->path());
      return;
    }
    // Cleared only after the database has taken the records; until then the file is their only
    // copy.
    spool->clear();
    logLine(Log::info, "the database is back: " + std::to_string(ops.size()) + " spooled records written");
    setTrouble(std::string());
  }

  void writeBatch(std::vector<Op>& batch) {
    if (!held.empty()) {
      // Held records are older than the batch, so they go in front of it: an end must not be
      // written ahead of what was queued before it.
      batch.insert(batch.begin(), std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()));
      held.clear();
    }
    if (batch.empty()) return;
    std::string error;
    // Behind what waits in the spool, so records keep their order.
    if (spool->empty() && writeOrDrop(batch, error)) return;
    // Still empty only when the write was not tried, because the spool already had records.
    if (error.empty()) error = "earlier records wait";
    // Logged only as the spool begins to fill; later batches of the same outage find it filled and
    // stay quiet.
    if (spool->empty())
      logLine(Log::warning, "the database is out of reach: " + error + "; spooling to " + spool->path());
    toSpool(batch, error);
  }

  void writerLoop() {
    NoCancel nocancel;  // cancelled only in its wait
    for (;;) {
      {
        // The one place where the thread may be cancelled: no batch is in hand here, so cancelling
        // cannot cut a write in two.
        detail::CancelWindow window(true);
        // With nothing left over the wait has no limit and only new records or closing end it.
        // With records spooled or held it also ends after kRetryUs, one second, so the database is
        // tried again even if no new record comes.
        queue.wait(spool->empty() && held.empty() ? 0 : kRetryUs);
      }
      std::vector<Op> batch;
      bool closing;
      uint64_t upTo;
      {
        MutexLock hold(queue);
        // Takes the whole queue in one step, so those who add records wait for the swap and not
        // for the database.
        batch.swap(queue.ops);
        closing = queue.closing;
        // Read in the same lock as the swap, so it covers exactly the records taken so far: with 7
        // ever queued and 3 of them in this batch, done becomes 7 below.
        upTo = queue.queued;
      }
      writeBatch(batch);
      // Also run right after a batch has gone to the spool, so a short outage can be over within
      // the same pass.
      if (!spool->empty()) replay();
      {
        MutexLock hold(drained);
        // Counts records as done once they have been dealt with, in the spool as well as in the
        // database, so flush() does not hang while the database is away.
        drained.done = upTo;
        drained.notify_all();
      }
      if (closing) {
        // Records may have been added while the batch was being written; the thread ends only when
        // none are left, and otherwise makes another pass.
        MutexLock hold(queue);
        if (queue.ops.empty()) return;
      }
    }
  }

  // ---- following ---------------------------------------------------------

  bool follows(RunManager* rm) QUARN_REQUIRES(stateMtx) { return all || followed.count(rm) != 0; }

  // Must run on the thread that stops the run, whose StopCause it reads. No cause means the
  // program itself ended the run; a user is recorded only for an operator's stop and is NULL
  // otherwise.
  Op endOp(RunManager& rm, const OpenRun& r) {
    RunState& st = rm.get_status();
    EndReason reason = StopCause::reason();
    if (reason == EndReason::none) reason = EndReason::program;
    Op op;
    op.stmt = Stmt::endRun;
    op.params = {experiment,
                 Value::number(r.run),
                 nowIso(),
                 end_reason_name(reason),
                 reason == EndReason::operator_ && !StopCause::user().empty() ? Value(StopCause::user()) : Value(),
                 Value::number(st.n_trigger()),
                 Value::number(st.n_written()),
                 Value::number(st.get_total_throughput()),
                 fixed(st.eff())};
    return op;
  }

  // Ends rm's open run (if it has one) with the cause of the calling thread.
  void endRun(RunManager& rm) {
    std::vector<Op> ops;
    {
      PlainLock hold(stateMtx);
      // Whichever notice comes first takes the entry out, and later ones find none. So a stop
      // followed by the run manager's removal or the end of the loop records one end only.
      auto it = open.find(&rm);
      if (it == open.end()) return;
      ops.push_back(endOp(rm, it->second));
      last[it->second.id] = it->second;
      open.erase(it);
    }
    enqueue(std::move(ops));
  }

  // Numbers the run on the caller's thread, because the number must be known before the run goes
  // on. Returning false with why set refuses the start.
  bool run_starting(RunManager& rm, std::string& why) override {
    {
      PlainLock hold(stateMtx);
      if (!follows(&rm)) return true;
    }
    // A run started again without a stop the catalogue heard (a program
    // that calls Start itself) ends the one before, so none stays open.
    endRun(rm);
    const std::string id = rm.get_id().str();
    const std::string at = nowIso();
    std::string error;
    uint32_t number = 0;
    bool ok;
    {
      PlainLock hold(dbMtx);
      ok = ready(error);
      // ready() returns at once after its first success, so a connection lost since then is made
      // again here.
      if (ok) ok = db->connect(error);
      // The counter and the run's row change in one transaction: if the insert fails, the count is
      // rolled back too and the number is not used up.
      if (ok) ok = db->begin(error);
      std::vector<Row> rows;
      if (ok) ok = db->exec(Stmt::ensureExperiment, {experiment}, nullptr, error);
      if (ok) ok = db->exec(Stmt::nextNumber, {experiment}, &rows, error);
      // 0 stands for "no run" throughout this code, and a number above 4294967295 would be cut by
      // the cast to 32 bits.
      if (ok && (rows.empty() || rows[0].empty() || toU64(rows[0][0]) == 0 || toU64(rows[0][0]) > UINT32_MAX)) {
        error = "the experiment's run counter is out of range";
        ok = false;
      }
      if (ok) {
        number = static_cast<uint32_t>(toU64(rows[0][0]));
        ok = db->exec(Stmt::insertRun, {experiment, Value::number(number), program, host, id, at, process}, nullptr,
                      error);
      }
      if (ok) ok = db->commit(error);
      if (!ok) db->rollback();
    }
    if (!ok) {
      setTrouble("the run catalogue cannot number runs: " + error);
      // The run goes ahead with no number from here and no entry in open, so its parameters and
      // its end are not recorded either.
      if (options.allow_unrecorded) {
        logLine(Log::warning, "run manager " + id + " starts a run without a record: " + error);
        return true;
      }
      why = "the run catalogue cannot number the run: " + error;
      return false;
    }
    rm.set_run_number(number);
    PlainLock hold(stateMtx);
    OpenRun& r = open[&rm];
    r.run = number;
    r.id = id;
    r.started_at = at;
    last[id] = r;
    return true;
  }

  void run_started(RunManager& rm) override {
    // Copied out under the lock, so the parameters are collected without holding stateMtx.
    uint32_t number;
    {
      PlainLock hold(stateMtx);
      auto it = open.find(&rm);
      if (it == open.end()) return;
      number = it->second.run;
    }
    std::vector<Op> ops;
    for (const RunRecord::Parameter& p : catalog::parametersOf(rm)) {
      Op op;
      op.stmt = Stmt::putParameter;
      op.params = {experiment, Value::number(number), p.object, p.name, p.type, p.value};
      ops.push_back(std::move(op));
    }
    enqueue(std::move(ops));
  }

  void run_stopped(RunManager& rm) override { endRun(rm); }

  void file_finished(const FileIOManager::FinishedFile& f) override {
    uint32_t number = 0;
    {
      PlainLock hold(stateMtx);
      // A file with a known owner goes to the owner's open run, or to its last one when the file
      // is finished after the stop. Without a known owner it can be placed only if exactly one run
      // is open; with two or more the number stays 0 and the file is logged as not recorded.
      auto owner = fileOwners.find(f.manager);
      if (owner != fileOwners.end()) {
        auto it = open.find(owner->second);
        if (it != open.end()) {
          number = it->second.run;
        } else {
          auto l = last.find(owner->second->get_id().str());
          if (l != last.end()) number = l->second.run;
        }
      } else if (open.size() == 1) {
        number = open.begin()->second.run;
      } else if (open.empty()) {
        return;  // a file of no run this catalogue follows
      }
    }
    if (number == 0) {
      logLine(Log::warning, "the file " + f.name + " belongs to no run it can tell; not recorded");
      return;
    }
    Op op;
    op.stmt = Stmt::putFile;
    op.params = {experiment,
                 Value::number(number),
                 f.name,
                 Value::number(f.bytes),
                 Value::number(f.blocks),
                 Value::number(f.cut ? 1 : 0)};
    enqueue({op});
  }

  // The acquisition manager's notices: a run manager that goes ends its run;
  // the loop's end ends the runs it leaves open (a StopRun stops no run
  // manager).
  void update(Observable*, Argument* arg) override {
    auto* m = dynamic_cast<DAQmanager::MessageArg*>(arg);
    if (!m) return;
    const DAQmanager::Message msg = m->get_value();
    if (msg.first == DAQmanager::rmRunManager) {
      RunManager* rm = reinterpret_cast<RunManager*>(msg.second);
      // Before the lock below, since endRun() takes stateMtx itself.
      endRun(*rm);
      PlainLock hold(stateMtx);
      // The pointer is forgotten everywhere, so a later run manager at the same address is not
      // taken for this one.
      followed.erase(rm);
      for (auto it = fileOwners.begin(); it != fileOwners.end();)
        it = it->second == rm ? fileOwners.erase(it) : std::next(it);
    } else if (msg.first == DAQmanager::stopDAQ) {
      // The pointers are copied first because endRun() locks stateMtx and erases from open, which
      // would upset a loop over the map.
      std::vector<RunManager*> still;
      {
        PlainLock hold(stateMtx);
        for (auto& kv : open) still.push_back(kv.first);
      }
      for (RunManager* rm : still) endRun(*rm);
    }
  }

  // ---- reading -------------------------------------------------------------

  static void fill(const Row& r, RunRecord& out) {
    // Reads columns 0 to 12 unchecked, so callers must first make sure that the row has at least
    // 13.
    out.experiment = r[0].text;
    out.run = static_cast<uint32_t>(toU64(r[1]));
    out.program = r[2].text;
    out.host = r[3].text;
    out.run_manager = r[4].text;
    out.started_at = r[5].text;
    out.ended_at = r[6].null ? std::string() : r[6].text;
    out.end_reason = EndReason::none;
    // NULL is a run that has not ended; its reason stays none.
    if (!r[7].null) end_reason_from_name(r[7].text, out.end_reason);
    out.end_user = r[8].null ? std::string() : r[8].text;
    out.triggered = toU64(r[9]);
    out.written = toU64(r[10]);
    out.bytes = toU64(r[11]);
    out.efficiency = r[12].null ? 0 : std::strtod(r[12].text.c_str(), nullptr);
  }

  bool readRun(uint32_t number, RunRecord& out, std::string& error) QUARN_REQUIRES(dbMtx) {
    std::vector<Row> rows;
    const std::vector<Value> key = {experiment, Value::number(number)};
    if (!ready(error) || !db->exec(Stmt::getRun, key, &rows, error)) return false;
    // This failure comes while the database answers, which is how comment() tells an unknown run
    // from an outage.
    if (rows.empty() || rows[0].size() < 13) {
      error = "no run " + std::to_string(number) + " of " + experiment;
      return false;
    }
    // Reset only once the run is found, so a wrong number leaves the caller's record untouched.
    out = RunRecord();
    fill(rows[0], out);
    rows.clear();
    if (!db->exec(Stmt::getParameters, key, &rows, error)) return false;
    for (const Row& r : rows)
      if (r.size() >= 4) out.parameters.push_back({r[0].text, r[1].text, r[2].text, r[3].text});
    rows.clear();
    if (!db->exec(Stmt::getFiles, key, &rows, error)) return false;
    for (const Row& r : rows)
      if (r.size() >= 4) {
        RunRecord::File f;
        f.name = r[0].text;
        f.bytes = toU64(r[1]);
        f.events = toU64(r[2]);
        f.cut = toU64(r[3]) != 0;
        out.files.push_back(f);
      }
    rows.clear();
    if (!db->exec(Stmt::getComments, key, &rows, error)) return false;
    for (const Row& r : rows)
      if (r.size() >= 3) out.comments.push_back({r[0].text, r[1].text, r[2].text});
    return true;
  }
};

// ---- the public face ----------------------------------------------------------

Catalog::Catalog(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}

// The steps build on each other: the database is prepared first, then the writer starts, and only
// then are the observers registered, so no notice arrives before there is a thread to take its
// records. A failure before that returns null with nothing registered.
std::unique_ptr<Catalog> Catalog::open(const std::string& url, const CatalogOptions& options, std::string& error) {
  NoCancel nocancel;
  std::unique_ptr<Impl> impl(new Impl);
  Impl& i = *impl;
  i.url = url;
  i.options = options;
  i.program = options.program.empty() ? std::string(program_invocation_short_name) : options.program;
  i.experiment = options.experiment.empty() ? i.program : options.experiment;
  i.host = hostName();
  i.process = thisProcess();
  // Zero or a negative time-out becomes 1 ms.
  const int busy = options.busy_ms > 0 ? options.busy_ms : 1;
  std::unique_ptr<Backend> db;
  // More than 7 characters, so a bare "sqlite:" without a path is refused as a bad URL.
  if (url.compare(0, 7, "sqlite:") == 0 && url.size() > 7) {
    db = catalog::makeSqlite(url.substr(7), busy);
  } else if (url.compare(0, 13, "postgresql://") == 0 || url.compare(0, 11, "postgres://") == 0) {
#ifdef QUARN_CATALOG_POSTGRESQL
    db = catalog::makePostgres(url, busy);
#else
    error = "this catalogue library was built without PostgreSQL";
    return nullptr;
#endif
  } else {
    error = "a catalogue URL is sqlite:PATH or postgresql://USER@HOST:PORT/DB, not " + url;
    return nullptr;
  }
  // Made of experiment and program, without the process, so a later start of the same program
  // finds the spools of earlier ones.
  i.spoolPrefix = "quarn-catalog-" + fileSafe(i.experiment) + "-" + fileSafe(i.program);
  i.spool.reset(new Spool(options.spool_dir, i.spoolPrefix));
  const bool remote = url.compare(0, 7, "sqlite:") != 0;
  {
    PlainLock hold(i.dbMtx);
    i.db = std::move(db);
    std::string why;
    bool unavailable = false;
    if (!i.ready(why, unavailable)) {
      // A server may come back; a file that cannot be opened, or a schema
      // this library does not know, will not.
      if (!remote || !unavailable) {
        error = "cannot open the run catalogue " + url + ": " + why;
        return nullptr;
      }
      logLine(Log::warning, "the run catalogue " + url + " is out of reach for now: " + why);
      // Taken inside dbMtx; this sets the order in which the two may be held together.
      PlainLock state(i.stateMtx);
      i.trouble = "the database is out of reach: " + why;
    }
  }
  i.writer.start();
  if (!i.writer.launched()) {
    error = "cannot start the run catalogue's writer thread";
    return nullptr;
  }
  RunWatcher::add(&i);
  FileIOManager::add_file_observer(&i);
  DAQmanager::theDAQmanager()->addObserver(i);
  i.attached = true;
  return std::unique_ptr<Catalog>(new Catalog(std::move(impl)));
}

// Observers go first so that no new run or file comes in, then the open runs are ended, which
// queues their last records, and only then is the writer told to close. After it has stopped, held
// and spool can be read here without a lock.
Catalog::~Catalog() {
  NoCancel nocancel;
  Impl& i = *_impl;
  if (i.attached) {
    DAQmanager::theDAQmanager()->deleteObserver(i);
    FileIOManager::remove_file_observer(&i);
    RunWatcher::remove(&i);
  }
  std::vector<RunManager*> still;
  {
    PlainLock hold(i.stateMtx);
    for (auto& kv : i.open) still.push_back(kv.first);
  }
  for (RunManager* rm : still) i.endRun(*rm);
  {
    MutexLock hold(i.queue);
    i.queue.closing = true;
    i.queue.notify_all();
  }
  // Waits without limit until the writer has dealt with everything queued, the ends of the runs
  // just closed included.
  flush(0);
  i.writer.stop();
  if (!i.held.empty())
    logLine(Log::error, std::to_string(i.held.size()) + " records could be neither written nor spooled; lost");
  if (!i.spool->empty())
    logLine(Log::warning, std::to_string(i.spool->size()) + " records wait in " + i.spool->path() +
                              " for the next start of " + i.program);
}

void Catalog::follow(RunManager* rm) {
  if (!rm) return;
  PlainLock hold(_impl->stateMtx);
  // Looked at when a run starts, so a run already under way is not picked up; it takes effect with
  // the next one.
  _impl->followed.insert(rm);
}

void Catalog::follow_all() {
  PlainLock hold(_impl->stateMtx);
  _impl->all = true;
}

void Catalog::files_of(const FileIOManager* io, RunManager* rm) {
  if (!io || !rm) return;
  PlainLock hold(_impl->stateMtx);
  _impl->fileOwners[io] = rm;
}

// Adds a parameter to the open run, or to the last run under this id when none is open. True means
// it is queued, not yet written; false means there was no run to put it on.
bool Catalog::note(RunManager* rm, const RunRecord::Parameter& p) {
  if (!rm) return false;
  Impl& i = *_impl;
  uint32_t number = 0;
  {
    PlainLock hold(i.stateMtx);
    auto it = i.open.find(rm);
    if (it != i.open.end()) {
      number = it->second.run;
    } else {
      auto l = i.last.find(rm->get_id().str());
      if (l != i.last.end()) number = l->second.run;
    }
  }
  if (number == 0) return false;
  Op op;
  op.stmt = Stmt::putParameter;
  op.params = {i.experiment, Value::number(number), p.object, p.name, p.type, p.value};
  i.enqueue({op});
  return true;
}

// Waits until the writer has dealt with all that was queued before the call; the records may then
// be in the spool and not in the database. The limit is in milliseconds and the wait takes
// microseconds: 250 becomes 250000, and 0 or less means no limit.
bool Catalog::flush(int timeout_ms) {
  uint64_t target;
  {
    MutexLock hold(_impl->queue);
    target = _impl->queue.queued;
    _impl->queue.notify_all();
  }
  {
    MutexLock hold(_impl->drained);
    // Only raised, so a second caller with a smaller target does not cut short the wait of the
    // first.
    if (_impl->drained.want < target) _impl->drained.want = target;
  }
  // Without a limit only the writer's progress ends the wait.
  return _impl->drained.wait(timeout_ms > 0 ? timeout_ms * 1000 : 0);
}

const std::string& Catalog::url() const { return _impl->url; }

std::string Catalog::experiment() const { return _impl->experiment; }

bool Catalog::runs(unsigned last, std::vector<RunRecord>& out, std::string& error) {
  NoCancel nocancel;
  Impl& i = *_impl;
  std::vector<Row> rows;
  {
    PlainLock hold(i.dbMtx);
    // 0 asks for all runs. 2^62 is more than there can be run numbers and still fits the signed
    // 64-bit integers of SQL.
    const unsigned long long limit = last == 0 ? (1ULL << 62) : last;
    if (!i.ready(error) || !i.db->exec(Stmt::listRuns, {i.experiment, Value::number(limit)}, &rows, error))
      return false;
  }
  // Cleared only after the query succeeded, so a failure leaves the caller's list as it was.
  out.clear();
  for (const Row& r : rows) {
    if (r.size() < 13) continue;
    RunRecord rec;
    Impl::fill(r, rec);
    out.push_back(std::move(rec));
  }
  return true;
}

bool Catalog::run(uint32_t number, RunRecord& out, std::string& error) {
  NoCancel nocancel;
  PlainLock hold(_impl->dbMtx);
  return _impl->readRun(number, out, error);
}

bool Catalog::current(const std::string& runManager, uint32_t& run, std::string& started_at) {
  Impl& i = *_impl;
  PlainLock hold(i.stateMtx);
  // An open run goes before the last one. After a stop the last run is still reported, so true
  // does not mean that a run is under way.
  for (auto& kv : i.open)
    if (kv.second.id == runManager) {
      run = kv.second.run;
      started_at = kv.second.started_at;
      return true;
    }
  auto l = i.last.find(runManager);
  if (l == i.last.end()) return false;
  run = l->second.run;
  started_at = l->second.started_at;
  return true;
}

// True means the comment is in the database, or queued because the database was out of reach; in
// the second case nobody has checked that the run exists.
bool Catalog::comment(uint32_t number, const std::string& user, const std::string& text, std::string& error) {
  NoCancel nocancel;
  Impl& i = *_impl;
  if (text.empty() || text.size() > kMaxCommentBytes) {
    error = "a comment has 1 to " + std::to_string(kMaxCommentBytes) + " bytes";
    return false;
  }
  if (user.size() > kMaxUserBytes) {
    error = "a user name has at most " + std::to_string(kMaxUserBytes) + " bytes";
    return false;
  }
  if (number == 0) {
    // The newest run open in this process, else the last one it had.
    PlainLock hold(i.stateMtx);
    // Numbers only rise within the experiment, so the highest is the newest: with 41 and 43 open,
    // the comment goes to 43.
    for (auto& kv : i.open) number = std::max(number, kv.second.run);
    if (number == 0)
      for (auto& kv : i.last) number = std::max(number, kv.second.run);
    if (number == 0) {
      error = "this program has had no run yet";
      return false;
    }
  }
  Op op;
  op.stmt = Stmt::putComment;
  op.params = {i.experiment, Value::number(number), nowIso(), user, text};
  {
    PlainLock hold(i.dbMtx);
    RunRecord r;
    std::string why;
    // Reading first checks that the run exists, so a wrong number is reported to the caller at
    // once.
    if (i.readRun(number, r, why)) {
      bool unavailable = false;
      // Written past the queue, so a reader sees it as soon as this returns. The run's row is
      // already there, as run_starting() commits it before the run goes on.
      if (i.writeOps({op}, error, unavailable)) return true;
      if (!unavailable) return false;
    } else if (i.db->connected() && !i.db->unavailable()) {
      error = why;
      return false;
    }
  }
  // Out of reach: it waits in the spool with the rest.
  i.enqueue({op});
  return true;
}

std::string Catalog::trouble() {
  // The text is returned as a copy made under the lock, because the writer may replace it at any
  // time.
  PlainLock hold(_impl->stateMtx);
  return _impl->trouble;
}

}  // namespace Quarn
