// The two modes of quarn-builder and what its command line shares with them.
#pragma once

#include <quarn/zmq/EventBuilder.h>

#include <cstdint>
#include <string>
#include <vector>

namespace builder {

// One --source: its identifier and the endpoints its socket binds.
struct SourceArg {
  uint32_t id;
  std::vector<std::string> endpoints;
};

// Checks run's files in dir (see the exit statuses at the top of main.cpp).
int check(const std::string& dir, unsigned run, const std::vector<uint32_t>& sources, unsigned long long events,
          bool bounded, bool allow_incomplete, bool records);

// The run catalogue the runs are numbered and recorded in (url empty: none).
struct CatalogArg {
  std::string url, experiment;
};

// Serves on address until stopServer or a signal; the exit status.
int serve(const std::string& address, const std::vector<SourceArg>& args, const Quarn::EventBuilder::Options& opt,
          const CatalogArg& catalog);

}  // namespace builder
