// quarn-builder --check: reads a run's files and says whether every event
// is there once, whole, and (with --records) each block is its record.
#include <quarn/zmq/BuiltEvent.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "builder.h"

using namespace Quarn;
namespace fs = std::filesystem;

namespace builder {

// Gathers up to 20 findings rather than stopping at the first, then gives the status: 1 if there
// is any finding, else 3 if the last file is cut, else 0. An event may list its blocks only in the
// order that sources has.
int check(const std::string& dir, unsigned run, const std::vector<uint32_t>& sources, unsigned long long events,
          bool bounded, bool allow_incomplete, bool records) {
  std::vector<std::string> files;
  // Numbers run without gaps from 000, so the first name that does not exist ends the list: for
  // run 7, run7_000.dat, run7_001.dat and so on.
  for (int i = 0;; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%03d.dat", i);
    const std::string f = dir + "/run" + std::to_string(run) + "_" + number;
    if (!fs::exists(f)) break;
    files.push_back(f);
  }
  if (files.empty()) {
    std::cerr << "quarn-builder: no file run" << run << "_000.dat in " << dir << "\n";
    return 1;
  }
  std::map<uint32_t, unsigned> seen;
  std::vector<std::string> problems;
  uint64_t total = 0, incomplete = 0;
  auto problem = [&problems](const std::string& p) {
    // The cap only shortens the report; a single entry is enough for status 1.
    if (problems.size() < 20) problems.push_back(p);
  };
  std::string cutFile;
  for (const std::string& f : files) {
    BuiltEventReader r;
    if (!r.open(f)) {
      problem(r.error());
      continue;
    }
    BuiltEvent ev;
    while (r.next(ev)) {
      ++total;
      if (ev.header.run != run) problem(f + ": an event of run " + std::to_string(ev.header.run));
      // Testing for exactly 2 names a repeated event once, however many further copies follow.
      if (++seen[ev.header.event] == 2) problem("event " + std::to_string(ev.header.event) + " is there twice");
      const bool flagged = ev.header.flags & BuiltEventHeader::kIncomplete;
      if (flagged) ++incomplete;
      if (flagged && !allow_incomplete) problem("event " + std::to_string(ev.header.event) + " is incomplete");
      // k only moves forward through sources. With sources 1,2,3, blocks 1,3 pass by skipping 2,
      // while 3,1 or 1,1 run k to the end and are out of place.
      size_t k = 0;
      for (const auto& b : ev.blocks) {
        while (k < sources.size() && sources[k] != b.first) ++k;
        if (k == sources.size()) {
          problem("event " + std::to_string(ev.header.event) + " has a block of source " + std::to_string(b.first) +
                  " out of place");
          break;
        }
        ++k;
        if (records) {
          uint32_t head[2] = {0, 0};
          // The copy needs 8 bytes to be there; a shorter block keeps the zeros and is reported by
          // its size.
          if (b.second.size() >= 8) std::memcpy(head, b.second.data(), 8);
          if (b.second.size() < 8 || head[0] != ev.header.event || head[1] != b.second.size())
            problem("event " + std::to_string(ev.header.event) + ": the block of source " + std::to_string(b.first) +
                    " is not its record");
        }
      }
      // The walk above lets a skipped source pass, so the count finds it: blocks 1,3 of three
      // sources give 2 against 3.
      if (!flagged && ev.blocks.size() != sources.size())
        problem("event " + std::to_string(ev.header.event) + " lacks a block without being flagged");
    }
    if (!r.error().empty()) problem(f + ": " + r.error());
    // Only the last file can be left open by a builder that died; one cut
    // before it is damage.
    if (r.cut() && f != files.back()) problem(f + ": the file is cut, and files follow it");
    if (r.cut() && f == files.back()) cutFile = f;
  }
  // After a cut the events that did not reach the disk are missing by
  // nature; what was read must still be sound.
  if (bounded && cutFile.empty()) {
    uint64_t absent = 0;
    // e is wider than an event number because events may be 4294967296, which a 32-bit counter
    // would never reach. Every absence is counted but only five are named: with 7 absent, five
    // lines and then the total.
    for (unsigned long long e = 0; e < events; ++e)
      if (!seen.count(static_cast<uint32_t>(e)) && ++absent <= 5) problem("event " + std::to_string(e) + " is missing");
    if (absent > 5) problem(std::to_string(absent) + " events are missing in all");
  }
  if (bounded) {
    // The map is sorted, so its last key is the highest event read. This holds after a cut too,
    // since a cut can only take events away.
    if (!seen.empty() && seen.rbegin()->first >= events)
      problem("event " + std::to_string(seen.rbegin()->first) + " is beyond the " + std::to_string(events) +
              " expected");
  }
  for (const std::string& p : problems) std::cerr << "quarn-builder: run " << run << ": " << p << "\n";
  if (!problems.empty()) return 1;
  if (!cutFile.empty()) {
    std::cout << "quarn-builder: run " << run << ": " << cutFile << " is cut; cut, " << total << " events readable ("
              << incomplete << " incomplete) of " << sources.size() << " sources in " << files.size() << " files"
              << std::endl;
    return 3;
  }
  std::cout << "verified " << total << " built events (" << incomplete << " incomplete) of " << sources.size()
            << " sources in " << files.size() << " files" << std::endl;
  return 0;
}

}  // namespace builder
