// The served demo: run after run, steered from outside.
#include "Serve.h"

#include <quarn/Figure.h>
#include <quarn/Module.h>
#include <quarn/RunRecords.h>
#ifdef QUARN_DAQ_CATALOG
#include <quarn/catalog/Catalog.h>
#endif
#include <quarn/soap/quarnClient.h>
#include <quarn/soap/servedProgram.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "CheckingMonitor.h"
#include "Files.h"
#include "Print.h"
#include "Session.h"
#include "SettingsPage.h"
#include "Source.h"

// The remote-control libraries sleep through this when they wait.
void quarn_wait(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

using namespace Quarn;

namespace quarn_daq {

#ifdef QUARN_DAQ_CATALOG
std::unique_ptr<RunRecords> open_catalog(const Options& o, std::string& why) {
  CatalogOptions co;
  co.experiment = o.experiment;
  // Beside the data: what waits for the database is found by the next start.
  co.spool_dir = o.dir;
  return Catalog::open(o.catalog, co, why);
}

void follow_in_catalog(RunRecords& records, RunManager* rm, const FileIOManager* files) {
  Catalog& c = static_cast<Catalog&>(records);
  c.follow(rm);
  c.files_of(files, rm);
}
#else
std::unique_ptr<RunRecords> open_catalog(const Options&, std::string& why) {
  why = "this build has no run catalogue (it needs SQLite)";
  return nullptr;
}

void follow_in_catalog(RunRecords&, RunManager*, const FileIOManager*) {}
#endif

int serve(const Options& o, const MakeOutput& make_output) {
  // The run catalogue, when asked for: before the service, which shows its
  // records, and outliving it.
  std::unique_ptr<RunRecords> catalog;
  if (!o.catalog.empty()) {
    std::string why;
    catalog = open_catalog(o, why);
    if (!catalog) {
      say(std::cerr, "quarn_daq: " + why);
      return 1;
    }
  }
  // First: the session queues each finished run on it, so it outlives the
  // session.
  ServedProgram served("quarn_daq");
  if (!served.set_address(o.serve_at)) return 2;  // it said why
  const std::string& dir = o.dir;
  const SendOptions& send = o.send;
  const SettingValues values = o.values();
  // A restart meets the files of the runs before: it numbers on after them
  // (the catalogue, when there is one, numbers the runs itself).
  const unsigned last_run = send.files && !catalog ? highest_run(dir) : 0;
  DataFiles files(values.max_file_kb * 1024UL, 0, o.compression);
  auto module = std::make_unique<PipeModule>(DAQid("pipe"));
  Session session(dir, last_run, files, *module, served);
  // Built before the service starts: no request can find either half made.
  auto rm = std::make_unique<DaqRunManager>(DAQid("daq"), files, nullptr, &session);
  rm->addModule(module.get());
  Settings settings(*module, *rm, values);
  // The events of the run known to be on disk (a kill cannot take them
  // back), beside the written ones; main keeps it up to date.
  std::unique_ptr<Figure> on_disk;
  if (send.files) {
    on_disk = std::make_unique<Figure>(DAQid("on-disk"), "events_on_disk",
                                       "Events of the run whose bytes are on disk, readable after a crash.");
    rm->addModule(on_disk.get());
  }
  auto* monitor = new CheckingMonitor(256);
  rm->set_monitor(monitor);  // which owns it from now on
  session.attach(rm.get(), monitor, &settings);
  if (catalog) {
    follow_in_catalog(*catalog, rm.get(), &files);
    session.number_by_catalogue();
    served.service().set_run_records(catalog.get());
  }
  session.set_output(send.files, send.drop);
  // The sending program's output follows the run manager: its markers go
  // with each run.
  std::unique_ptr<RecordOutput> output;
  if (make_output) {
    output = make_output(*rm);
    if (!output) return 1;  // it said why
    rm->set_output(output.get(), send.files);
  }

  RecordTrigger trigger(*module, 100000, rm.get());
  // The console's variables give the operator's credential, so a demo
  // served beyond loopback is steered only by who knows it.
  served.service().set_operator_from_environment();
  served.service().set_page_handler(demo_pages::settingsPages([&settings] { return settings.json(); }));
  if (!served.start(&trigger)) return 1;  // it said why
  if (catalog)
    say(std::cout, "quarn_daq: runs numbered and recorded by the catalogue " + o.catalog + " for the experiment " +
                       catalog->experiment());
  if (last_run != 0)
    say(std::cout, "quarn_daq: " + dir + " holds the files of run " + std::to_string(last_run) +
                       "; the runs go on from run " + std::to_string(last_run + 1));
  say(std::cout,
      "quarn_daq: serving on " + served.host() + ":" + std::to_string(served.port()) +
          "; run manager daq, module pipe, " +
          (values.max_events ? std::to_string(values.max_events) : std::string("no limit of")) + " events a run" +
          (send.files
               ? ", files in " + dir + " compressed by " + compression_text(o.compression.engine, values.compressors)
               : std::string()) +
          (send.endpoints.empty() ? std::string()
                                  : ", sent as source " + std::to_string(send.source) +
                                        (send.drop ? " (dropping what finds no room)" : "")));

  served.serve([&] {
    if (on_disk) on_disk->set(files.blocks_on_disk());
  });

  // Everything down in order (see ServedProgram::stop), then the last
  // stream, then the reports of the runs that ended meanwhile.
  served.stop(rm.get(), [&] { session.release(); });
  bool sound = true;
  if (Module::countBlocks() != 0) {
    say(std::cerr, "quarn_daq: " + std::to_string(Module::countBlocks()) + " data blocks were never given back");
    sound = false;
  }
  return served.ended(sound);
}

}  // namespace quarn_daq
