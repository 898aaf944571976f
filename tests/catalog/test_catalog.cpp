// The run catalogue on SQLite: numbers across catalogues and restarts,
// every column of a run's record, the reasons a run ends, comments, the
// schema made in an empty file (and a newer one refused), runs refused
// while the database is out of reach, the spool replayed once, and runs
// left open by a process that died closed as crashed.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <quarn/RunRecords.h>
#include <quarn/catalog/Catalog.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "CatalogSupport.h"
#include "TestSupport.h"

using namespace Quarn;
using catalog_test::Rig;
using quarn_test::eventually;
using quarn_test::mgr;
using quarn_test::TempDir;

namespace {

// The test's own look at the file, through SQLite itself.
class Raw {
 public:
  explicit Raw(const std::string& path) {
    sqlite3_open(path.c_str(), &_db);
    sqlite3_busy_timeout(_db, 20000);
  }
  ~Raw() { sqlite3_close(_db); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  // The first column of every row of sql, as text.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(_db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(_db);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(st);
    return out;
  }
  int exec(const std::string& sql) { return sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, nullptr); }

 private:
  sqlite3* _db = nullptr;
};

// "2027-01-04T11:43:20.123456Z": UTC with microseconds.
bool isoTime(const std::string& t) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  if (t.size() != shape.size()) return false;
  for (size_t i = 0; i < t.size(); ++i)
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) return false;
  return true;
}

class CatalogTest : public quarn_test::ManagerTest {
 protected:
  std::unique_ptr<Catalog> openCatalog(CatalogOptions o = CatalogOptions()) {
    if (o.experiment.empty()) o.experiment = "exp";
    if (o.program.empty()) o.program = "prog";
    if (o.spool_dir.empty()) o.spool_dir = dir.path().string();
    std::string error;
    std::unique_ptr<Catalog> c = Catalog::open(url(), o, error);
    EXPECT_TRUE(c) << error;
    return c;
  }
  std::string file() const { return dir.path().string() + "/runs.db"; }
  std::string url() const { return "sqlite:" + file(); }
  RunRecord record(Catalog& c, uint32_t n) {
    RunRecord r;
    std::string error;
    EXPECT_TRUE(c.run(n, r, error)) << error;
    return r;
  }
  // A run in loop mode, stopped from this thread under cause (none: the
  // program's own stop).
  void runAndStop(Rig& s, EndReason reason, const std::string& user) {
    mgr().StartRun(DAQmanager::Loop);
    mgr().startRunManager(s.rm.get());
    ASSERT_TRUE(eventually([&] { return s.rm->get_status().n_trigger() > 10; }));
    if (reason == EndReason::program) {
      mgr().stopRunManager(s.rm.get());
    } else {
      StopCause cause(reason, user);
      mgr().stopRunManager(s.rm.get());
    }
    mgr().StopRun();
  }

  TempDir dir;
};

TEST_F(CatalogTest, RecordsEveryColumnOfARun) {
  auto cat = openCatalog();
  Rig s(dir.path().string(), "daq", 600);  // 16-byte blocks: several files a run
  cat->follow(s.rm.get());
  s.runTo(100);
  ASSERT_TRUE(cat->flush());

  EXPECT_EQ(s.rm->get_run_number(), 1u);
  const RunRecord r = record(*cat, 1);
  EXPECT_EQ(r.experiment, "exp");
  EXPECT_EQ(r.run, 1u);
  EXPECT_EQ(r.program, "prog");
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(r.host, host);
  EXPECT_EQ(r.run_manager, "daq");
  EXPECT_TRUE(isoTime(r.started_at)) << r.started_at;
  EXPECT_TRUE(isoTime(r.ended_at)) << r.ended_at;
  EXPECT_LE(r.started_at, r.ended_at);
  EXPECT_EQ(r.end_reason, EndReason::max_events);
  EXPECT_EQ(r.end_user, "");
  EXPECT_EQ(r.triggered, 100u);
  EXPECT_EQ(r.written, 100u);
  EXPECT_EQ(r.bytes, 1600u);
  EXPECT_DOUBLE_EQ(r.efficiency, 100.0);

  std::map<std::string, std::pair<std::string, std::string>> pars;
  for (const auto& p : r.parameters) pars[p.object + "." + p.name] = {p.type, p.value};
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"daq.gain", {"int", "7"}},
      {"daq.thresholds", {"vector<double>", "[1.5,2.25]"}},
      {"daq.label", {"string", "cosmics"}},
      {"daq-pipe.channels", {"vector<int>", "[1,2,3]"}},
      {"daq-pipe.enabled", {"bool", "true"}}};
  EXPECT_EQ(pars, want);

  // Every file of the run, as big as it is on disk, its blocks counted.
  ASSERT_GE(r.files.size(), 2u);
  uint64_t events = 0;
  for (const auto& f : r.files) {
    struct stat st;
    ASSERT_EQ(::stat(f.name.c_str(), &st), 0) << f.name;
    EXPECT_EQ(f.bytes, static_cast<uint64_t>(st.st_size)) << f.name;
    EXPECT_FALSE(f.cut);
    events += f.events;
  }
  EXPECT_EQ(events, 100u);
  EXPECT_TRUE(cat->trouble().empty()) << cat->trouble();
}

TEST_F(CatalogTest, NumbersGoOnAcrossCataloguesAndRestarts) {
  Rig a(dir.path().string(), "a"), b(dir.path().string(), "b");
  {
    auto one = openCatalog();
    auto two = openCatalog();  // another program of the same experiment, on the same file
    one->follow(a.rm.get());
    two->follow(b.rm.get());
    a.runTo(5);
    b.runTo(5);
    a.runTo(5);
    EXPECT_EQ(a.rm->get_run_number(), 3u);
    EXPECT_EQ(b.rm->get_run_number(), 2u);
    uint32_t n = 0;
    std::string at;
    ASSERT_TRUE(one->current("a", n, at));
    EXPECT_EQ(n, 3u);
    EXPECT_FALSE(one->current("b", n, at));
  }
  auto again = openCatalog();
  again->follow_all();
  b.runTo(5);
  EXPECT_EQ(b.rm->get_run_number(), 4u);
  ASSERT_TRUE(again->flush());
  std::vector<RunRecord> runs;
  std::string error;
  ASSERT_TRUE(again->runs(2, runs, error)) << error;
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].run, 4u);
  EXPECT_EQ(runs[1].run, 3u);
  ASSERT_TRUE(again->runs(0, runs, error)) << error;
  EXPECT_EQ(runs.size(), 4u);

  // Another experiment counts from 1.
  CatalogOptions other;
  other.experiment = "other";
  auto third = openCatalog(other);
  third->follow(a.rm.get());
  a.runTo(5);
  EXPECT_EQ(a.rm->get_run_number(), 1u);
}

TEST_F(CatalogTest, TheReasonARunEnded) {
  struct Case {
    const char* what;
    EndReason reason;
    const char* user;
  };
  const Case cases[] = {{"operator", EndReason::operator_, "alice"},
                        {"signal", EndReason::signal, ""},
                        {"program", EndReason::program, ""},
                        {"error", EndReason::error, ""}};
  auto cat = openCatalog();
  Rig s(dir.path().string());
  cat->follow(s.rm.get());
  uint32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runAndStop(s, c.reason, c.user);
    ++n;
    ASSERT_TRUE(cat->flush());
    const RunRecord r = record(*cat, n);
    EXPECT_EQ(r.end_reason, c.reason);
    EXPECT_EQ(r.end_user, c.user);
    EXPECT_FALSE(r.ended_at.empty());
    EXPECT_GT(r.triggered, 10u);
  }
  // The loop's end leaves a run open when StopRun stops no run manager:
  // the record is closed as the program's own end.
  s.rm->set_max_events(0);
  s.rm->Activate();
  mgr().StartRun(DAQmanager::Threaded);
  ASSERT_TRUE(eventually([&] { return s.rm->get_status().n_trigger() > 10; }));
  mgr().StopRun();
  ASSERT_TRUE(cat->flush());
  EXPECT_EQ(record(*cat, n + 1).end_reason, EndReason::program);
  mgr().stopRunManager(s.rm.get());
}

TEST_F(CatalogTest, Comments) {
  auto cat = openCatalog();
  Rig s(dir.path().string());
  std::string error;
  EXPECT_FALSE(cat->comment(0, "bob", "before any run", error));
  EXPECT_FALSE(error.empty());
  cat->follow(s.rm.get());
  s.runTo(3);
  s.runTo(3);
  EXPECT_TRUE(cat->comment(0, "bob", "the last run", error)) << error;
  EXPECT_TRUE(cat->comment(1, "carol", "the first, \"quoted\"; DROP TABLE runs; --", error)) << error;
  EXPECT_FALSE(cat->comment(9, "bob", "no such run", error));
  EXPECT_FALSE(cat->comment(1, "bob", "", error));
  EXPECT_FALSE(cat->comment(1, "bob", std::string(64 * 1024 + 1, 'x'), error));
  EXPECT_FALSE(cat->comment(1, std::string(257, 'u'), "x", error));

  const RunRecord first = record(*cat, 1), second = record(*cat, 2);
  ASSERT_EQ(first.comments.size(), 1u);
  EXPECT_EQ(first.comments[0].user, "carol");
  EXPECT_EQ(first.comments[0].text, "the first, \"quoted\"; DROP TABLE runs; --");
  ASSERT_EQ(second.comments.size(), 1u);
  EXPECT_EQ(second.comments[0].text, "the last run");
  EXPECT_EQ(Raw(file()).column("SELECT count(*) FROM runs"), std::vector<std::string>{"2"});
}

TEST_F(CatalogTest, MakesItsSchemaInAnEmptyFileAndRefusesANewerOne) {
  std::ofstream(file()).close();  // an empty file, as a user may create one
  { auto cat = openCatalog(); }
  Raw raw(file());
  EXPECT_EQ(raw.column("SELECT version FROM schema_version"), std::vector<std::string>{"1"});
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"experiments", "run_comments", "run_files", "run_parameters", "runs",
                                      "schema_version"}));
  EXPECT_EQ(raw.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  { auto again = openCatalog(); }  // opening again changes nothing
  EXPECT_EQ(raw.column("SELECT count(*) FROM schema_version"), std::vector<std::string>{"1"});

  ASSERT_EQ(raw.exec("INSERT INTO schema_version VALUES(2)"), SQLITE_OK);
  std::string error;
  CatalogOptions o;
  EXPECT_FALSE(Catalog::open(url(), o, error));
  EXPECT_NE(error.find("newer"), std::string::npos) << error;
  EXPECT_FALSE(Catalog::open("mysql://x", o, error));
  EXPECT_FALSE(Catalog::open("sqlite:" + dir.path().string() + "/no/such/dir/x.db", o, error));
}

// While another connection holds the file locked the database is out of
// reach for a writer: a run does not start (unless allowed), and a run that
// started has its record spooled and completed once the lock goes.
TEST_F(CatalogTest, OutOfReach) {
  CatalogOptions o;
  o.busy_ms = 100;
  auto cat = openCatalog(o);
  Rig s(dir.path().string());
  cat->follow(s.rm.get());
  Raw locker(file());

  ASSERT_EQ(locker.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  {
    quarn_test::CaptureFd err(STDOUT_FILENO);
    s.runTo(3);
    EXPECT_NE(err.text().find("the run does not start: the run catalogue cannot number the run"), std::string::npos)
        << err.text();
  }
  EXPECT_EQ(s.rm->events.load(), 0);
  EXPECT_FALSE(s.rm->isActive());
  EXPECT_NE(cat->trouble().find("cannot number"), std::string::npos) << cat->trouble();
  locker.exec("ROLLBACK");

  // Started, then the file is locked until after its end: spooled, replayed.
  s.rm->set_max_events(0);
  mgr().StartRun(DAQmanager::Loop);
  mgr().startRunManager(s.rm.get());
  ASSERT_TRUE(eventually([&] { return s.rm->get_status().n_trigger() > 10; }));
  ASSERT_EQ(locker.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  mgr().stopRunManager(s.rm.get());
  mgr().StopRun();
  ASSERT_TRUE(cat->flush());
  EXPECT_NE(cat->trouble().find("wait in"), std::string::npos) << cat->trouble();
  std::string error;
  EXPECT_TRUE(cat->comment(0, "dave", "while out of reach", error)) << error;
  locker.exec("ROLLBACK");
  ASSERT_TRUE(eventually([&] { return cat->trouble().empty(); }));
  const RunRecord r = record(*cat, 1);
  EXPECT_EQ(r.end_reason, EndReason::program);
  EXPECT_EQ(r.triggered, static_cast<uint64_t>(s.rm->get_status().n_trigger()));
  EXPECT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.parameters.size(), 5u);
  ASSERT_EQ(r.comments.size(), 1u);

  // Allowed to: a run without a record, its number left as it was.
  CatalogOptions loose = o;
  loose.allow_unrecorded = true;
  auto lax = openCatalog(loose);
  cat.reset();
  lax->follow(s.rm.get());
  ASSERT_EQ(locker.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  s.rm->set_run_number(77);
  s.runTo(3);
  EXPECT_EQ(s.rm->get_status().n_trigger(), 3u);
  EXPECT_EQ(s.rm->get_run_number(), 77u);
  locker.exec("ROLLBACK");
}

// A spool left by a process that died (its lock free) is written at the
// next start, each record once however often it is replayed.
TEST_F(CatalogTest, ReplaysALeftSpoolOnce) {
  { auto first = openCatalog(); }
  Raw raw(file());
  ASSERT_EQ(raw.exec("INSERT INTO runs(experiment, run, program, host, run_manager, started_at, process)"
                     " VALUES('exp', 1, 'prog', 'h', 'daq', '2027-01-04T10:00:00.000000Z', '1/1')"),
            SQLITE_OK);
  const std::string line1 = R"({"s":"file","p":["exp",1,"/data/run1_000.dat",4096,10,"0"]})";
  const std::string line2 = R"({"s":"comment","p":["exp",1,"2027-01-04T10:00:01.000000Z","eve","hello"]})";
  const std::string line3 =
      R"({"s":"end","p":["exp",1,"2027-01-04T10:00:02.000000Z","signal",null,10,10,4096,"100.000000"]})";
  const std::string spool = dir.path().string() + "/quarn-catalog-exp-prog.999999999.spool";
  {
    std::ofstream out(spool);
    // Twice over, as a replay cut short before the spool was cleared
    // leaves it; then a line a crash cut off, and lines that are not ours.
    out << line1 << "\n" << line2 << "\n" << line3 << "\n" << line1 << "\n" << line2 << "\n" << line3 << "\n";
    out << R"({"s":"drop","p":[]})" << "\n" << R"({"s":"file","p":["exp"]})" << "\n" << "not json\n";
    out << R"({"s":"file","p":["exp",1,"/data/run1_001.dat")";
  }
  auto cat = openCatalog();
  EXPECT_NE(::access(spool.c_str(), F_OK), 0);
  const RunRecord r = record(*cat, 1);
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].bytes, 4096u);
  EXPECT_EQ(r.comments.size(), 1u);
  EXPECT_EQ(r.end_reason, EndReason::signal);
  EXPECT_EQ(r.ended_at, "2027-01-04T10:00:02.000000Z");
}

// Runs left open: closed as crashed when the process that held them is
// gone; one that a living process holds stays open.
TEST_F(CatalogTest, RunsOfADeadProcessAreClosedAsCrashed) {
  auto living = openCatalog();
  Rig s(dir.path().string());
  living->follow(s.rm.get());
  mgr().StartRun(DAQmanager::Loop);
  mgr().startRunManager(s.rm.get());  // run 1, held open by this process
  {
    Raw raw(file());
    ASSERT_EQ(raw.exec("INSERT INTO runs(experiment, run, program, host, run_manager, started_at, process)"
                       " SELECT 'exp', 2, 'prog', host, 'daq', '2027-01-04T10:00:00.000000Z', '999999999/5'"
                       " FROM runs WHERE run = 1"),
              SQLITE_OK);
    ASSERT_EQ(raw.exec("INSERT INTO run_files VALUES('exp', 2, 'f', 300, 3, 0)"), SQLITE_OK);
  }
  auto next = openCatalog();
  const RunRecord dead = record(*next, 2), alive = record(*next, 1);
  EXPECT_EQ(dead.end_reason, EndReason::crashed);
  EXPECT_FALSE(dead.ended_at.empty());
  EXPECT_EQ(dead.bytes, 300u);
  EXPECT_EQ(alive.end_reason, EndReason::none);
  EXPECT_TRUE(alive.ended_at.empty());
  mgr().stopRunManager(s.rm.get());
  mgr().StopRun();
}

}  // namespace
