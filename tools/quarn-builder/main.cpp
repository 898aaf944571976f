// quarn-builder: the event builder, a Quarn program steered like any other.
// One module per expected source reads that source's stream from a PULL
// socket; the run manager "builder" puts each event number together from
// every source and writes the built events into rotating gzip files
// DIR/runK_000.dat, ... for its run K. K goes on from the highest run whose
// files are in DIR (1 in an empty one), or with --catalog is the number the
// catalogue gave the run; files are never overwritten: a run whose first
// file exists moves on to the next free number and says so (with
// --catalog it writes nothing, and says so).
//
//   quarn-builder --serve [HOST:]PORT --source ID=ENDPOINT[,ENDPOINT...] ...
//                 [-o dir] [-m max-file-kB] [--window N] [--timeout S]
//                 [--flush S] [--drop-incomplete] [--catalog URL [--experiment NAME]]
//   quarn-builder --check -o dir -r K --sources ID,ID,... [--events N]
//                 [--allow-incomplete] [--records]
//
// Serving: each --source binds its endpoints (tcp://127.0.0.1:* picks a
// free port; every endpoint is printed as bound), the remote-control service
// answers on HOST:PORT (port 0: a free one, printed), and each start of
// "builder" is a run. The modules source<ID> show per source the messages
// received, the blocks placed and (as expected) the events seen, TimeOut
// while a source is missing; the figures "incomplete", "dropped",
// "duplicates", "stale", "stray", "malformed<ID>", "incomplete<ID>" count
// the rest, and "on-disk" the built events a reader decodes from the files
// should the builder die now: compressed events are flushed at least every
// --flush seconds (1). SIGINT, SIGTERM or stopServer end it: 0, or
// 128 + the signal.
// --catalog URL (sqlite:PATH or postgresql://USER@HOST:PORT/DB) records
// each run in the run catalogue, of the experiment NAME (default
// quarn-builder): its number, set-up, end and files, and as the parameter
// "run" of each module source<ID> the front-ends' run that source sent; a
// run the catalogue cannot number does not start, and records it cannot
// write wait in DIR.
// --check reads run K's files: every event 0..N-1 (with --events; else
// every event found) exactly once, each with every source's block once
// (unless --allow-incomplete); --records also checks that each block starts
// with its event number and its own length, as the demo's records do.
// Exit status: 0 sound; 1 unsound (or no files); 2 bad arguments; 3 cut:
// the last file ends early (a builder killed, a full disk) and every event
// before the cut is sound: "cut, N events readable" names the file.
#include <quarn/zmq/EventBuilder.h>

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "builder.h"

using namespace Quarn;

namespace {

int usage() {
  std::cerr << "usage: quarn-builder --serve [HOST:]PORT --source ID=ENDPOINT[,ENDPOINT...] ... [-o dir]\n"
               "                     [-m max-file-kB] [--window N] [--timeout S] [--flush S] [--drop-incomplete]\n"
               "                     [--catalog URL [--experiment NAME]]\n"
               "       quarn-builder --check -o dir -r K --sources ID,ID,... [--events N] [--allow-incomplete]\n"
               "                     [--records]\n";
  return 2;
}

bool parse_number(const std::string& s, unsigned long long max, unsigned long long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (errno || *end || v > max || s[0] == '-') return false;
  out = v;
  return true;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep))
    if (!cur.empty()) out.push_back(cur);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  enum {
    kServe = 1000,
    kSource,
    kWindow,
    kTimeout,
    kFlush,
    kDrop,
    kCheck,
    kSources,
    kEvents,
    kAllow,
    kRecords,
    kCatalog,
    kExperiment
  };
  static const option longs[] = {
      {"serve", required_argument, nullptr, kServe},   {"source", required_argument, nullptr, kSource},
      {"window", required_argument, nullptr, kWindow}, {"timeout", required_argument, nullptr, kTimeout},
      {"flush", required_argument, nullptr, kFlush},   {"drop-incomplete", no_argument, nullptr, kDrop},
      {"check", no_argument, nullptr, kCheck},         {"sources", required_argument, nullptr, kSources},
      {"events", required_argument, nullptr, kEvents}, {"allow-incomplete", no_argument, nullptr, kAllow},
      {"records", no_argument, nullptr, kRecords},     {"catalog", required_argument, nullptr, kCatalog},
      {"experiment", required_argument, nullptr, kExperiment}, {nullptr, 0, nullptr, 0}};
  builder::CatalogArg catalog;
  EventBuilder::Options opt;
  opt.dir = "quarn-built";
  std::string serve_at;
  std::vector<builder::SourceArg> sources;
  std::vector<uint32_t> expect;
  bool check_only = false, bounded = false, allow_incomplete = false, records = false;
  unsigned long long run = 0, events = 0, v = 0;
  for (int o; (o = ::getopt_long(argc, argv, "o:m:r:", longs, nullptr)) != -1;) {
    bool ok = true;
    switch (o) {
      case 'o':
        opt.dir = optarg;
        ok = *optarg != '\0';
        break;
      case 'm':
        ok = parse_number(optarg, 4194304, v);
        opt.max_file_bytes = static_cast<unsigned long>(v) * 1024;
        break;
      case 'r': ok = parse_number(optarg, 4294967295ull, run) && run > 0; break;
      case kServe:
        serve_at = optarg;
        ok = *optarg != '\0';
        break;
      case kSource: {
        const std::string a = optarg;
        const size_t eq = a.find('=');
        builder::SourceArg s;
        ok = eq != std::string::npos && parse_number(a.substr(0, eq), 4294967295ull, v);
        if (ok) {
          s.id = static_cast<uint32_t>(v);
          s.endpoints = split(a.substr(eq + 1), ',');
          ok = !s.endpoints.empty();
          sources.push_back(s);
        }
        break;
      }
      case kWindow:
        ok = parse_number(optarg, 1u << 24, v) && v > 0;
        opt.window = v;
        break;
      case kTimeout: {
        char* end = nullptr;
        opt.timeout = std::strtod(optarg, &end);
        ok = *optarg && !*end && opt.timeout > 0 && opt.timeout < 1e6;
        break;
      }
      case kFlush: {
        char* end = nullptr;
        opt.flush_interval = std::strtod(optarg, &end);
        ok = *optarg && !*end && opt.flush_interval >= 0 && opt.flush_interval < 1e6;
        break;
      }
      case kDrop: opt.keep_incomplete = false; break;
      case kCheck: check_only = true; break;
      case kSources:
        for (const std::string& s : split(optarg, ',')) {
          ok = ok && parse_number(s, 4294967295ull, v);
          expect.push_back(static_cast<uint32_t>(v));
        }
        ok = ok && !expect.empty();
        break;
      case kEvents:
        ok = parse_number(optarg, 4294967296ull, events);
        bounded = true;
        break;
      case kAllow: allow_incomplete = true; break;
      case kRecords: records = true; break;
      case kCatalog:
        catalog.url = optarg;
        ok = *optarg != '\0';
        break;
      case kExperiment:
        catalog.experiment = optarg;
        ok = *optarg != '\0' && catalog.experiment.size() <= 200;
        break;
      default: ok = false;
    }
    if (!ok) return usage();
  }
  if (optind != argc) return usage();
  if (check_only) {
    if (run == 0 || expect.empty() || !serve_at.empty() || !catalog.url.empty()) return usage();
    return builder::check(opt.dir, static_cast<unsigned>(run), expect, events, bounded, allow_incomplete, records);
  }
  if (serve_at.empty() || sources.empty() || (!catalog.experiment.empty() && catalog.url.empty())) return usage();
  return builder::serve(serve_at, sources, opt, catalog);
}
