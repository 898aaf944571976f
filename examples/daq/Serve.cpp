// The served demo: run after run, steered from outside.
#include "Serve.h"

#include <quarn/DAQmanager.h>
#include <quarn/Figure.h>
#include <quarn/Module.h>
#include <quarn/StopSignal.h>
#include <quarn/soap/quarnClient.h>
#include <quarn/soap/quarnService.h>

#include <chrono>
#include <cstring>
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

namespace {

// SIGINT and SIGTERM end serving: main stops a run in progress, closes its
// files and checks them.
class QuitSignal : public StopSignal {
 public:
  explicit QuitSignal(Session& s) : _session(s) {}
  ~QuitSignal() override { remove(); }
  void stop() override { _session.quit(signal()); }

 private:
  Session& _session;
};

// [HOST:]PORT, HOST possibly in brackets; the host defaults to loopback.
bool parse_address(const std::string& text, std::string& host, int& port) {
  const size_t colon = text.rfind(':');
  std::string p = colon == std::string::npos ? text : text.substr(colon + 1);
  host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  long long v = 0;
  if (host.empty() || !parse_number(p.c_str(), 0, 65535, v)) return false;
  port = static_cast<int>(v);
  return true;
}

}  // namespace

int serve(const Options& o, const MakeOutput& make_output) {
  const std::string& address = o.serve_at;
  const std::string& dir = o.dir;
  const SendOptions& send = o.send;
  const SettingValues values = o.values();
  std::string host;
  int port = 0;
  if (!parse_address(address, host, port)) {
    std::cerr << "quarn_daq: --serve wants [HOST:]PORT, not " << address << "\n";
    return 2;
  }
  // A restart meets the files of the runs before: it numbers on after them.
  const unsigned last_run = send.files ? highest_run(dir) : 0;
  DataFiles files(values.max_file_kb * 1024UL, 0, o.compression);
  auto module = std::make_unique<PipeModule>(DAQid("pipe"));
  Session session(dir, last_run, files, *module);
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
  session.set_output(send.files, send.drop);
  // The sending program's output follows the run manager: its markers go
  // with each run.
  std::unique_ptr<RecordOutput> output;
  if (make_output) {
    output = make_output(*rm);
    if (!output) return 1;  // it said why
    rm->set_output(output.get(), send.files);
  }

  DAQmanager* mgr = DAQmanager::theDAQmanager();
  RecordTrigger trigger(*module, 100000, rm.get());
  mgr->set_trigger(&trigger);

  QuitSignal quit(session);
  if (!quit.install()) return 1;  // it said why

  quarnService service;
  // The console's variables give the operator's credential, so a demo
  // served beyond loopback is steered only by who knows it.
  service.set_operator_from_environment();
  service.set_page_handler(demo_pages::settingsPages([&settings] { return settings.json(); }));
  // Registers with the manager: before the loop starts.
  if (!service.start(host, port)) {
    std::cerr << "quarn_daq: cannot serve on " << address << ": " << service.last_error() << "\n";
    mgr->set_trigger(nullptr);
    return 1;
  }
  // Loop mode: the loop rests while no run manager is in the run, takes the
  // run manager in when it is started and out when its run is over.
  mgr->StartRun(DAQmanager::Loop);
  if (last_run != 0)
    say(std::cout, "quarn_daq: " + dir + " holds the files of run " + std::to_string(last_run) +
                       "; the runs go on from run " + std::to_string(last_run + 1));
  say(std::cout, "quarn_daq: serving on " + host + ":" + std::to_string(service.port()) +
                     "; run manager daq, module pipe, " +
                     (values.max_events ? std::to_string(values.max_events) : std::string("no limit of")) +
                     " events a run" +
                     (send.files ? ", files in " + dir + " compressed by " +
                                       compression_text(o.compression.engine, values.compressors)
                                 : std::string()) +
                     (send.endpoints.empty() ? std::string()
                                             : ", sent as source " + std::to_string(send.source) +
                                                   (send.drop ? " (dropping what finds no room)" : "")));

  bool sound = true;
  while (service.running() && session.signal() == 0) {
    for (const RunRecord& r : session.take(200)) sound = report(r) && sound;
    if (on_disk) on_disk->set(files.blocks_on_disk());
  }

  // ---- everything down, in order ----
  // No request any more; a run still going is stopped after its event in
  // progress, which closes its files; then the loop, then the last stream.
  service.stop();
  if (rm->get_status().isRunning()) mgr->stopRunManager(rm.get());
  mgr->StopRun();
  mgr->set_trigger(nullptr);
  session.release();
  for (const RunRecord& r : session.take(0)) sound = report(r) && sound;
  if (Module::countBlocks() != 0) {
    say(std::cerr, "quarn_daq: " + std::to_string(Module::countBlocks()) + " data blocks were never given back");
    sound = false;
  }
  const int signo = session.signal();
  say(std::cout, std::string("quarn_daq: served; ") + (signo ? std::string("ended by ") + strsignal(signo)
                                                                : std::string("ended by the stopServer command")));
  if (!sound) return 1;
  return signo != 0 ? 128 + signo : 0;
}

}  // namespace quarn_daq
