// Opens a run catalogue in a scratch SQLite file and reads its (empty)
// list of runs: the installed library, its header and SQLite behind it.
#include <quarn/catalog/Catalog.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp ? tmp : "/tmp") + "/quarn-catalog-consumer.db";
  std::string error;
  Quarn::CatalogOptions o;
  o.experiment = "consumer";
  std::unique_ptr<Quarn::Catalog> c = Quarn::Catalog::open("sqlite:" + path, o, error);
  if (!c) {
    std::cerr << "catalog_consumer: " << error << "\n";
    return 1;
  }
  std::vector<Quarn::RunRecord> runs;
  const bool ok = c->runs(0, runs, error);
  c.reset();
  std::remove(path.c_str());
  if (!ok) {
    std::cerr << "catalog_consumer: " << error << "\n";
    return 1;
  }
  std::cout << "catalog consumer: experiment consumer, " << runs.size() << " runs\n";
  return 0;
}
