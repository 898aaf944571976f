// quarnctl: the operator console of acquisition programs built on Quarn.
// One quarnClient per program addressed; every command runs on all of them
// at once, one thread per program, and their output is printed in the order
// the programs were named, so the lines of a set-up never interleave.
// This file is the command line: options, the command and its words.
#include "console.h"

#include <quarn/DAQid.h>

#include "wire/wireConversions.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <thread>

// Turns the command line into one call of a command and its exit status. The environment gives
// defaults, a first pass over argv takes the general options wherever they stand, and what remains
// becomes the command and its words; a second pass takes the options of the command itself. No
// Program is built until the words, the set-up file and the URLs have passed their checks, so a
// mistake in them ends with a usage or set-up status. Then watch, a set-up's start or stop, and a
// plain start go to their own drivers, while other commands run through on_all, print and
// first_failure.
void quarn_wait(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

namespace quarnctl {

namespace {

// The numbers here repeat the values of enum Exit by hand, so a change to either needs the same
// change in the other. It is appended to the general help, the set-up help and the help of a
// single command.
const char* const exitHelp =
    "Exit status:\n"
    "  0  done\n"
    "  1  the program refused (its reason is printed)\n"
    "  2  bad command line, or a malformed set-up file\n"
    "  3  cannot reach the program (connection refused, unknown host, connection lost,\n"
    "     turned away at its connection limit, a TLS certificate not trusted)\n"
    "  4  time-out: the program did not answer in time\n"
    "  5  unknown identifier or parameter\n"
    "  6  wrong or missing credential\n"
    "  7  not a Quarn service, or a broken reply\n"
    "  8  a local failure (an output file cannot be written, a set-up file cannot be read)\n"
    "With several programs: the status of the first, in --url order, that failed; with\n"
    "--setup, start and stop give the status of the program that ended them.\n";

// The stream is the caller's choice: standard output when help was asked for, standard error when
// the command is missing.
void tool_help(std::ostream& os) {
  os << "Usage: quarnctl [--url URL]... [--user U --password P] [--cacert FILE] [--json] [--timeout S]\n"
        "                COMMAND [ARG...]\n"
        "       quarnctl --setup FILE [OPTION]... start|stop [RM...] | COMMAND [ARG...]\n"
        "Steers acquisition programs through their remote-control service. Options may stand\n"
        "before or after the command; \"--\" ends them (a negative number is a value anyway).\n\n"
        "Options:\n"
        "  -u, --url URL      the program to address, as http://HOST:PORT, https://HOST:PORT or\n"
        "                     HOST:PORT (plain HTTP); give it several times to address several\n"
        "                     programs at once (output lines then start with \"HOST:PORT: \").\n"
        "                     Default: $QUARN_URL\n"
        "      --setup FILE   the programs named in a set-up file, builders and front-ends:\n"
        "                     start and stop take them in order, output lines start with\n"
        "                     \"NAME: \" (\"quarnctl help setup\" tells the format and the order)\n"
        "      --cacert FILE  the CA certificates (PEM) that an https:// program's certificate must\n"
        "                     chain to; its host name or address must match too. Default:\n"
        "                     $QUARN_CACERT, else the system's store\n"
        "      --user U       user for HTTP basic authentication (default $QUARN_USER)\n"
        "      --password P   its password (default $QUARN_PASSWORD, which keeps it out of ps)\n"
        "  -j, --json         one JSON object per program and line, with \"host\", \"command\", \"ok\"\n"
        "      --timeout S    seconds to wait to connect and for each answer (default 10)\n"
        "  -h, --help         this text; \"quarnctl COMMAND --help\" tells about one command\n\n"
        "Commands:\n";
  for (const Command& c : commands()) {
    // Pads name and arguments to column 40, so a left part of 12 characters gets 28 spaces; one of
    // 40 or more still gets a single space, which keeps it apart from its summary.
    std::string lhs = std::string(c.name) + (*c.args ? " " : "") + c.args;
    os << "  " << lhs << std::string(lhs.size() < 40 ? 40 - lhs.size() : 1, ' ') << c.summary << '\n';
  }
  os << "Identifiers are those of the program (\"16\", \"0x10\" and \"020\" name the same object).\n\n" << exitHelp;
}

// Returns exitUsage so that main can report and leave in one return statement.
int usage_error(const std::string& what) {
  std::cerr << "quarnctl: " << what << "\nTry \"quarnctl --help\".\n";
  return exitUsage;
}

}  // namespace

}  // namespace quarnctl

using namespace quarnctl;

int main(int argc, char** argv) {
  Options o;
  // The environment is read before the options, so an option given on the command line overrides
  // its variable.
  if (const char* u = std::getenv("QUARN_USER")) o.user = u;
  if (const char* p = std::getenv("QUARN_PASSWORD")) o.password = p;
  if (const char* ca = std::getenv("QUARN_CACERT")) o.cacert = ca;
  // Kept apart from o.password because an empty password is a valid one: the checks further down
  // ask whether a password was given, not whether it has characters.
  bool passwordGiven = std::getenv("QUARN_PASSWORD") != nullptr;
  // Options are taken wherever they stand, before the command or after it;
  // "--" ends them. What is left, in order, is the command and its words.
  Args words;
  bool help = false;
  // The largest size_t stands for "no -- seen". The value 0 means that -- came before the command
  // itself, a case told apart below.
  size_t literal = std::numeric_limits<size_t>::max();  // words from here on follow "--"
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      literal = words.size();
      words.insert(words.end(), argv + i + 1, argv + argc);
      break;
    }
    // A negative number is a value, not an option.
    if (a.size() < 2 || a[0] != '-' || std::isdigit(static_cast<unsigned char>(a[1])) || a[1] == '.') {
      // A lone "-" also lands here, as do "-5" and "-.5".
      words.push_back(a);
      continue;
    }
    std::string name = a, value;
    bool attached = false;
    if (a.compare(0, 2, "--") == 0 && a.find('=') != std::string::npos) {
      // Splits at the first '=', so a value may itself contain '='.
      name = a.substr(0, a.find('='));
      value = a.substr(a.find('=') + 1);
      attached = true;
    } else if (a.size() > 2 && a[1] == 'u') {
      // The short form with its value joined on: "-uhost:80" becomes "-u" with the value
      // "host:80".
      name = "-u";
      value = a.substr(2);
      attached = true;
    }
    static const char* const flags[] = {"--json", "-j", "--help", "-h"};
    static const char* const valued[] = {"--url", "-u", "--user", "--password", "--timeout", "--setup", "--cacert"};
    const bool isFlag =
        std::find_if(std::begin(flags), std::end(flags), [&](const char* f) { return name == f; }) != std::end(flags);
    const bool isValued = std::find_if(std::begin(valued), std::end(valued),
                                       [&](const char* f) { return name == f; }) != std::end(valued);
    if (!isFlag && !isValued) {
      // The command's own options (monitor -o, watch --interval ...) are
      // looked at with the command.
      words.push_back(a);
      // The word is kept whole, with any "=value" part. Which command it belongs to may not be
      // known yet, so judging it waits until the command has been found.
      continue;
    }
    if (isFlag && attached) return usage_error(name + " takes no value");
    if (isValued && !attached) {
      if (i + 1 >= argc) return usage_error(name + " needs a value");
      // The next word is taken whatever it looks like, so a password may start with a dash.
      value = argv[++i];
    }
    if (name == "--url" || name == "-u") {
      // Repeated --url options add up, in order; for the other valued options the last one wins.
      o.urls.push_back(value);
    } else if (name == "--user") {
      o.user = value;
    } else if (name == "--password") {
      o.password = value;
      passwordGiven = true;
    } else if (name == "--json" || name == "-j") {
      o.json = true;
    } else if (name == "--setup") {
      o.setup = value;
    } else if (name == "--cacert") {
      o.cacert = value;
    } else if (name == "--timeout") {
      // Zero and negative values are refused because this number goes straight into the gSOAP
      // time-outs, where 0 means wait without limit and a negative value counts microseconds.
      if (!quarn_wire::parse_text(value, o.timeout) || o.timeout <= 0)
        return usage_error("--timeout takes a number of seconds");
    } else {
      help = true;
    }
  }
  if (words.empty()) {
    // With a command present, --help falls through to the help of that command below.
    if (help) return tool_help(std::cout), exitOk;
    tool_help(std::cerr);
    return exitUsage;
  }
  // A dashed word left in first place is an option that nothing above knew, or a command's own
  // option put before the command. After a leading "--" it is looked up as a command name instead.
  if (literal > 0 && words[0].size() > 1 && words[0][0] == '-') return usage_error("unknown option " + words[0]);
  // Must outlive cmd, which is an iterator into it and is still used by the threads of on_all.
  const std::vector<Command> table = commands();
  std::string name = words[0];
  Args args(words.begin() + 1, words.end());
  // Index in args of the first word after "--".
  const size_t plain = literal == std::numeric_limits<size_t>::max() ? args.size() : literal > 0 ? literal - 1 : 0;
  if (name == "help") {
    if (args.empty()) return tool_help(std::cout), exitOk;
    // "setup" is a help topic answered before the table is searched; other names after "help" take
    // the same path as COMMAND --help.
    if (args[0] == "setup") return std::cout << setupHelp << '\n' << exitHelp, exitOk;
    name = args[0];
    help = true;
  }
  auto cmd = std::find_if(table.begin(), table.end(), [&](const Command& k) { return name == k.name; });
  if (cmd == table.end()) return usage_error("unknown command \"" + name + "\"");
  const std::string usage =
      std::string("usage: quarnctl [OPTION]... ") + cmd->name + (*cmd->args ? " " : "") + cmd->args;
  if (help) {
    std::cout << usage << "\n" << cmd->help << "\n\n" << exitHelp;
    return exitOk;
  }

  // Options of the commands that have some.
  std::string outFile;
  double interval = 1.0;
  bool untilIdle = false;
  {
    // Collects what is not an option, so the argument count checked below leaves the options out.
    Args rest;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // Words after "--" are arguments even with a leading dash. For "comment 5 -- -x" the words
      // are comment, 5, -x with literal 2, so plain is 1 and "-x" at index 1 is kept as text.
      if (i >= plain) {
        rest.push_back(a);
      } else if (name == "monitor" && (a == "-o" || a == "--output") && i + 1 < args.size()) {
        // An option standing last without its value fails the size test in its condition and falls
        // through to the "missing value" error below.
        outFile = args[++i];
      } else if (name == "runs" && a == "--last" && i + 1 < args.size()) {
        if (!quarn_wire::parse_text(args[++i], o.last) || o.last < 1 || o.last > 10000)
          return usage_error("runs: --last takes a number of runs, from 1 to 10000");
      } else if (name == "comment" && a == "--run" && i + 1 < args.size()) {
        unsigned n = 0;
        // Run 0 is refused because a zero in Options::run already means the current or last run.
        if (!quarn_wire::parse_text(args[++i], n) || n < 1) return usage_error("comment: --run takes a run number");
        o.run = n;
      } else if (name == "watch" && a == "--until-idle") {
        untilIdle = true;
      } else if (name == "watch" && (a == "--interval" || a == "-n") && i + 1 < args.size()) {
        // The range test is written as a negation so that a NaN, which fails both comparisons, is
        // refused too.
        if (!quarn_wire::parse_text(args[++i], interval) || !(interval >= 0.1 && interval <= 3600))
          return usage_error("watch: --interval takes seconds, from 0.1 to 3600");
      } else if (a.size() > 1 && a[0] == '-' && !std::isdigit(static_cast<unsigned char>(a[1])) && a[1] != '.') {
        return usage_error(name + ": unknown option or missing value: " + a + "\n" + usage);
      } else {
        rest.push_back(a);
      }
    }
    args = rest;
  }
  // With a set-up, start and stop take any number of run managers, none for all.
  const bool sequence = !o.setup.empty() && (name == "start" || name == "stop");
  // Has to come before args is indexed below, and before monitor's file name is appended, which
  // would otherwise be counted as an argument.
  if (!sequence && (args.size() < cmd->min || args.size() > cmd->max)) return usage_error(usage);
  // Identifiers in their canonical text, as the program keys its registry.
  const bool catalogue = name == "runs" || name == "run" || name == "comment";
  // How many leading arguments are identifiers: none for the catalogue commands, all for status,
  // watch and a set-up's start or stop, otherwise at most the first. In "max-events 0x10 500" only
  // "0x10" is rewritten and "500" stays as typed.
  const size_t ids = catalogue                                         ? 0
                     : name == "status" || name == "watch" || sequence ? args.size()
                                                                       : std::min<size_t>(args.size(), 1);
  for (size_t i = 0; i < ids; ++i) args[i] = Quarn::DAQid(args[i]).str();
  if (name == "max-events") {
    int n = 0;
    // Checked once here, so a bad number is refused before any program is addressed; args keeps
    // the text.
    if (!quarn_wire::parse_text(args[1], n) || n < 0)
      return usage_error("max-events: N must be a number of events, 0 or more");
  }
  // Appended even when empty, so the handler finds the file name as its last argument in either
  // case.
  if (name == "monitor") args.push_back(outFile);
  if (name == "run") {
    unsigned n = 0;
    if (!quarn_wire::parse_text(args[0], n) || n < 1) return usage_error("run: N must be a run number");
    // Written back in decimal, so the handler gets one spelling of the number.
    args[0] = std::to_string(n);
  }

  std::vector<Member> members;
  if (!o.setup.empty()) {
    // Keeps o.urls purely the members' URLs, in their order; the loop that names the programs
    // pairs the two lists by index.
    if (!o.urls.empty()) return usage_error("--setup and --url exclude each other");
    // read_setup has already reported the fault, so its status is passed on without a second
    // message.
    if (int e = read_setup(o.setup, members)) return e;
    for (const Member& m : members) o.urls.push_back(m.url);
  }
  if (o.urls.empty()) {
    // Consulted only when neither --url nor a set-up has supplied a URL.
    const char* env = std::getenv("QUARN_URL");
    if (!env || !*env) return usage_error("no program given: use --url URL or set QUARN_URL");
    o.urls.push_back(env);
  }
  if (!o.user.empty() && !passwordGiven) return usage_error("--user needs --password (or QUARN_PASSWORD)");
  // A password that comes from the environment without a user is tolerated: Program sets
  // credentials only when there is a user, so it goes unused.
  if (o.user.empty() && passwordGiven && std::getenv("QUARN_PASSWORD") == nullptr)
    return usage_error("--password needs --user");
  for (const std::string& u : o.urls) {
    const std::string why = bad_url(u);
    if (!why.empty()) return usage_error("cannot speak to \"" + printable(u) + "\": " + why);
  }
  // Tested after the set-up's URLs have been added, so a set-up of two programs counts as several.
  if (name == "monitor" && o.urls.size() > 1 && outFile.empty())
    return usage_error("monitor: with several programs, -o FILE is needed");

  std::vector<std::unique_ptr<Program>> programs;
  for (const std::string& u : o.urls) programs.emplace_back(new Program(normal_url(u), o));
  // Without --setup members is empty, the names stay empty, and label() falls back to host:port.
  for (size_t i = 0; i < members.size(); ++i) {
    programs[i]->name = members[i].name;
    programs[i]->kind = members[i].kind;
  }

  // Commands that leave from here on down to start do not use the handler in their table entry;
  // the entry has served for the lookup, the argument count and the help.
  if (name == "watch") {
    // While blocked, the two signals stay pending instead of ending the process, which leaves
    // do_watch to decide when to stop.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Before any thread starts, so every thread inherits the mask.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return do_watch(programs, args, o, interval, untilIdle);
  }
  if (sequence) {
    return run_setup(programs, members, args, o, name == "start");
  }
  if (name == "start") return do_start(programs, args, o);
  std::vector<Result> results;
  // The threads share args and o, which handlers take as const, and each writes only to its own
  // Result.
  on_all(programs, results, [&](Program& p, Result& r) { cmd->run(p, args, o, r); });
  print(o, programs, results, cmd->name);
  // Goes by position, not by severity: results with statuses 0, 5 and 3 give 5.
  return first_failure(results);
}
