// A program of the PostgreSQL tests, run as processes of its own:
//   catalog_child number URL EXPERIMENT N   takes N runs of one event, printing each number
//   catalog_child hold URL EXPERIMENT DIR   starts a run and keeps it going until killed
//   catalog_child outage URL EXPERIMENT DIR starts a run, stops it as an operator once
//                                           DIR/stop exists, then waits until its record
//                                           is in the database
// Each prints "started N" once its run is under way (hold, outage); exit 0
// when it did what it was asked.
#include <quarn/DAQmanager.h>
#include <quarn/catalog/Catalog.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "CatalogSupport.h"

using namespace Quarn;
using catalog_test::Rig;
using quarn_test::mgr;

namespace {

bool waitFor(const std::function<bool()>& pred, int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: catalog_child number|hold|outage URL EXPERIMENT N|DIR\n";
    return 2;
  }
  const std::string mode = argv[1], url = argv[2], arg = argv[4];
  CatalogOptions o;
  o.experiment = argv[3];
  o.program = "catalog_child";
  o.busy_ms = 2000;
  const std::string dir = mode == "number" ? std::string("/tmp") : arg;
  o.spool_dir = dir;
  std::string error;
  std::unique_ptr<Catalog> cat = Catalog::open(url, o, error);
  if (!cat) {
    std::cerr << "catalog_child: " << error << "\n";
    return 1;
  }
  Rig rig(dir);
  cat->follow(rig.rm.get());
  if (mode == "number") {
    for (int i = 0, n = std::atoi(arg.c_str()); i < n; ++i) {
      rig.runTo(1);
      if (rig.rm->get_status().n_trigger() != 1) return 1;  // refused
      std::cout << rig.rm->get_run_number() << std::endl;
    }
    return cat->flush() ? 0 : 1;
  }
  mgr().StartRun(DAQmanager::Loop);
  mgr().startRunManager(rig.rm.get());
  if (!waitFor([&] { return rig.rm->get_status().n_trigger() > 100; }, 60)) return 1;
  if (!cat->flush()) return 1;
  std::cout << "started " << rig.rm->get_run_number() << std::endl;
  if (mode == "hold") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (!waitFor([&] { return ::access((dir + "/stop").c_str(), F_OK) == 0; }, 120)) return 1;
  {
    StopCause cause(EndReason::operator_, "night-shift");
    mgr().stopRunManager(rig.rm.get());
  }
  mgr().StopRun();
  // The server is down now: the end goes to the spool, and into the
  // database once the test has started the server again.
  if (!waitFor([&] { return !cat->trouble().empty(); }, 60)) return 1;
  std::cout << "spooled: " << cat->trouble() << std::endl;
  if (!waitFor([&] { return cat->trouble().empty(); }, 120)) return 1;
  std::cout << "recorded" << std::endl;
  return 0;
}
