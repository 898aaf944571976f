// The demo programs' command line.
#include "Options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "Record.h"

namespace quarn_daq {

namespace {

// The usage on err (2), or with --help on standard output (0).
int usage(const char* prog, Build build, bool help = false) {
  std::ostream& out = help ? std::cout : std::cerr;
  out << "usage: " << prog
            << " [-n events (1-4294967295)] [-b block-bytes (8-1048576)] [-m max-file-kB (0-4194304)]"
               " [-o dir] [-z engine[:threads]]\n       "
            << prog
            << " --serve [HOST:]PORT [-n events (0: no limit)] [-b block-bytes] [-m max-file-kB] [-o dir]"
               " [-z engine[:threads]]\n       "
            << prog << " -c [-r run] [-b block-bytes] [-o dir]\n       " << prog << " --help\n"
            << "       (plain, also: --overwrite, which replaces a series the directory holds)\n"
            << "exit status: 0 sound; 1 data lost or damaged, or the run could not be made; 2 bad arguments;\n"
            << "  3 (-c) the series ends in a file cut by a kill, every event before the cut readable;\n"
            << "  128 + N a signal N stopped the run, every event taken sound\n";
  if (build != Build::plain)
    out << "       (served, also: --catalog URL [--experiment NAME]: the run catalogue, sqlite:PATH or\n"
           "        postgresql://USER@HOST:PORT/DB, numbers and records every run (run N's files are runN_*.dat)\n"
           "        of the experiment NAME, default the program's name; a run it cannot number does not\n"
           "        start; records it cannot write wait in the directory's spool)\n";
  if (build == Build::sending)
    out << "       (served, also: --send ENDPOINT ... [--source ID] [--drop] [--no-files])\n";
  return help ? 0 : 2;
}

}  // namespace

// The output is written only on success, so a caller's default survives a bad argument. The whole
// text has to be the number: "12k" stops at the k and fails, and "" fails because no digit was
// consumed.
bool parse_number(const char* text, long long lo, long long hi, long long& out) {
  char* end = nullptr;
  // strtoll reports overflow only through errno and never clears it, so a value left by an earlier
  // call would make a good number fail.
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno || end == text || *end || v < lo || v > hi) return false;
  out = v;
  return true;
}

// A max_events of 0 is passed on as it stands and means no limit.
SettingValues Options::values() const {
  SettingValues v;
  v.record_bytes = record_bytes;
  v.max_file_kb = max_kb;
  v.compressors = compression.threads;
  v.max_events = events;
  return v;
}

int read_command_line(int argc, char** argv, Build build, Options& o) {
  // parse_number writes long long, so the numbers are collected here and narrowed after the loop.
  // Those with a default in Options start from it, so an option not given leaves it unchanged.
  long long events = o.events, bytes = o.record_bytes, max_kb = o.max_kb, run = 0, source_id = 1;
  // Set before the loop, since afterwards it would overwrite the choice of -z.
  o.compression = fastest_compression();  // unless -z chooses
  // The last field is what getopt_long returns for the long name. None of these letters is in the
  // short option string, so -s or -h is an unknown option and not a short form. The all-null entry
  // ends the table.
  static const option longs[] = {{"serve", required_argument, nullptr, 's'},
                                 {"send", required_argument, nullptr, 'S'},
                                 {"source", required_argument, nullptr, 'I'},
                                 {"drop", no_argument, nullptr, 'D'},
                                 {"no-files", no_argument, nullptr, 'F'},
                                 {"overwrite", no_argument, nullptr, 'O'},
                                 {"catalog", required_argument, nullptr, 'C'},
                                 {"experiment", required_argument, nullptr, 'E'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  // Any of the sending options; only the sending program reads them, the
  // others say they cannot send.
  bool sending = false;
  const bool serves = build != Build::plain;
  for (int opt; (opt = ::getopt_long(argc, argv, "n:b:m:o:cr:z:", longs, nullptr)) != -1;) {
    bool ok = true;
    switch (opt) {
      case 'S':
        // Noted in every build, but the value is read only where the program serves. A plain
        // program given "--source abc" thus answers that it does not send, not with the usage.
        sending = true;
        if (serves) {
          ok = *optarg != '\0';
          o.send.endpoints.push_back(optarg);
        }
        break;
      case 'I':
        sending = true;
        if (serves) {
          ok = parse_number(optarg, 0, 4294967295LL, source_id);
          o.send.source = static_cast<uint32_t>(source_id);
        }
        break;
      case 'D':
        sending = true;
        if (serves) o.send.drop = true;
        break;
      case 'F':
        sending = true;
        if (serves) o.send.files = false;
        break;
      // Returns at once, so whatever follows --help is not looked at.
      case 'h': return usage(argv[0], build, true);
      case 'C':
        ok = *optarg != '\0';
        o.catalog = optarg;
        break;
      case 'E':
        ok = *optarg != '\0' && std::strlen(optarg) <= 200;
        o.experiment = optarg;
        break;
      case 'c': o.check_only = true; break;
      case 'O': o.overwrite = true; break;
      // The range starts at 1, which leaves run == 0 to mean that -r was not given.
      case 'r': ok = parse_number(optarg, 1, 4294967295LL, run); break;
      case 's':
        ok = *optarg != '\0';
        o.serve_at = optarg;
        break;
      // 0 passes here because --serve may still follow; whether it is allowed is decided after the
      // loop.
      case 'n': ok = parse_number(optarg, 0, 4294967295LL, events); break;
      case 'b':
        // The smallest record, 8 bytes, is a header with no payload.
        ok = parse_number(optarg, kHeaderBytes, kMaxRecordBytes, bytes);
        // The size alone cannot tell an explicit "-b 512" from the default.
        o.bytes_given = true;
        break;
      case 'm': ok = parse_number(optarg, 0, 4194304, max_kb); break;
      case 'o':
        ok = *optarg != '\0';
        o.dir = optarg;
        break;
      case 'z': ok = parse_compression(optarg, o.compression); break;
      // An unknown option or a missing argument arrives here as '?', after getopt_long has printed
      // its own message.
      default: ok = false;
    }
    if (!ok) return usage(argv[0], build);
  }
  // The casts lose nothing: each value is a default or has passed its range check, and 4294967295
  // is the largest a uint32_t holds.
  o.events = static_cast<uint32_t>(events);
  o.record_bytes = static_cast<int>(bytes);
  o.max_kb = static_cast<unsigned>(max_kb);
  o.run = static_cast<unsigned>(run);
  // Only a served run may take no limit: it is stopped from outside.
  const bool serve = !o.serve_at.empty();
  // Rules between options wait until all are read, so their order on the command line does not
  // matter. A leftover word makes optind differ from argc.
  if (optind != argc || (o.check_only && serve) || (run != 0 && !o.check_only) || (events == 0 && !serve) ||
      (o.overwrite && (o.check_only || serve)))
    return usage(argv[0], build);
  // The rules below concern runs only; a check returns before them.
  if (o.check_only) return -1;
  if (build != Build::sending && sending) {
    std::cerr << "quarn_daq: this build does not send; quarn_daq_serve built with the ZeroMQ transport does\n";
    return 2;
  }
  // --source, --drop and --no-files need at least one --send, and all four need --serve.
  if (build == Build::sending && sending && (!serve || o.send.endpoints.empty())) return usage(argv[0], build);
  // --experiment needs --catalog, and both need --serve.
  if ((!o.catalog.empty() || !o.experiment.empty()) && (!serve || o.catalog.empty())) return usage(argv[0], build);
  if (build == Build::plain && serve) {
    std::cerr << "quarn_daq: this build has no remote-control service; quarn_daq_serve has it\n";
    return 2;
  }
  // -1 cannot be confused with the exit statuses 0 and 2 returned above.
  return -1;
}

}  // namespace quarn_daq
