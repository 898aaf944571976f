// quarnctl's run catalogue commands: the last runs, one run whole, and an
// operator's comment, through the program's JSON API.
#include "console.h"

#include <cstdio>
#include <sstream>

namespace quarnctl {

namespace {

// Carries out the run catalogue commands over the program's JSON API. run_commands ties each
// command word to its handler; a handler sends one request with api_call, returns at once if that
// fails, and otherwise fills the Result twice: r.doc with the JSON as received and r.lines with
// the text form. Values reach the text through text_of, which shows null as "-", strings without
// quotes and anything else as compact JSON, with invalid UTF-8 replaced instead of throwing.
std::string text_of(const json& v) {
  if (v.is_null()) return "-";
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Fills s up to w and adds one blank as the column gap: "ab" with w 4 becomes "ab" and three
// blanks. A string of w or more characters still gets its one blank, so the subtraction cannot
// wrap around.
std::string pad(const std::string& s, size_t w) {
  return s.size() >= w ? s + " " : s + std::string(w + 1 - s.size(), ' ');
}

// A null endReason marks a run that has not ended. Otherwise the user is added if there is one:
// reason "stopped" and user "op" give "stopped (op)". endUser may be absent, hence the contains
// test before the const lookup.
std::string how_ended(const json& run) {
  if (run["endReason"].is_null()) return "open";
  std::string r = text_of(run["endReason"]);
  if (run.contains("endUser") && run["endUser"].is_string()) r += " (" + run["endUser"].get<std::string>() + ")";
  return r;
}

void do_runs(Program& p, const Args&, const Options& o, Result& r) {
  json body;
  if (!api_call(p, "GET", "/api/runs?last=" + std::to_string(o.last), nullptr, body, r)) return;
  r.doc["experiment"] = body["experiment"];
  r.doc["runs"] = body["runs"];
  std::vector<std::vector<std::string>> rows = {{"RUN", "STARTED", "ENDED", "END", "TRIGGERED", "WRITTEN", "BYTES"}};
  for (const json& run : body["runs"])
    rows.push_back({text_of(run["run"]), text_of(run["startedAt"]), text_of(run["endedAt"]), how_ended(run),
                    text_of(run["triggered"]), text_of(run["written"]), text_of(run["bytes"])});
  // The header is row 0 and is measured too, so no column is narrower than its title.
  std::vector<size_t> w(rows[0].size(), 0);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) w[i] = std::max(w[i], row[i].size());
  r.lines.push_back("experiment " + text_of(body["experiment"]));
  for (const auto& row : rows) {
    std::string line;
    // The last column is not padded, so lines do not end in blanks.
    for (size_t i = 0; i < row.size(); ++i) line += i + 1 < row.size() ? pad(row[i], w[i]) : row[i];
    r.lines.push_back(line);
  }
}

// Reads a[0] unchecked, so it needs at least one argument.
void do_run(Program& p, const Args& a, const Options&, Result& r) {
  json run;
  if (!api_call(p, "GET", "/api/runs/" + a[0], nullptr, run, r)) return;
  // Copied before the lookups below, because operator[] on a non-const json adds a null for each
  // key it does not find.
  r.doc["run"] = run;
  char eff[32];
  std::snprintf(eff, sizeof eff, "%.1f", run["efficiency"].is_number() ? run["efficiency"].get<double>() : 0.0);
  r.lines.push_back("run " + text_of(run["run"]) + " of " + text_of(run["experiment"]) + ": " +
                    text_of(run["program"]) + " on " + text_of(run["host"]) + ", run manager " +
                    text_of(run["runManager"]));
  r.lines.push_back("started " + text_of(run["startedAt"]) + ", ended " + text_of(run["endedAt"]) + ", end " +
                    how_ended(run));
  r.lines.push_back("events " + text_of(run["triggered"]) + " triggered, " + text_of(run["written"]) + " written, " +
                    text_of(run["bytes"]) + " bytes, efficiency " + eff + " %");
  for (const json& par : run["parameters"])
    r.lines.push_back("parameter " + text_of(par["object"]) + " " + text_of(par["name"]) + " = " +
                      text_of(par["value"]));
  // Only a JSON true marks a file as cut; null or a number does not.
  for (const json& f : run["files"])
    r.lines.push_back("file " + text_of(f["name"]) + " " + text_of(f["bytes"]) + " bytes " + text_of(f["events"]) +
                      " events" + (f["cut"] == true ? " (cut)" : ""));
  for (const json& c : run["comments"])
    r.lines.push_back("comment " + text_of(c["at"]) + " " + text_of(c["user"]) + ": " + text_of(c["text"]));
}

void do_comment(Program& p, const Args& a, const Options& o, Result& r) {
  std::string text;
  for (const std::string& w : a) text += (text.empty() ? "" : " ") + w;
  json body{{"text", text}};
  // Run 0 stands for "not given": the key is then left out and the program chooses the run.
  if (o.run) body["run"] = o.run;
  json stored;
  if (!api_call(p, "POST", "/api/runs/comments", &body, stored, r)) return;
  r.doc["comment"] = stored;
  // The run number comes from the reply, since the request may not have named one.
  r.lines.push_back("comment added to run " + text_of(stored["run"]));
}

}  // namespace

std::vector<Command> run_commands() {
  return {
      {"runs", "[--last N]", 0, 0, "the last runs of the program's catalogue",
       "Prints the last N runs (default 20) of the experiment the program's run catalogue\n"
       "keeps, newest first: number, start, end, how it ended, counts. With --json, the\n"
       "runs as the program's JSON API gives them (\"runs\").",
       do_runs},
      {"run", "N", 1, 1, "one run with its parameters, files and comments",
       "Prints run N of the program's catalogue: its program, times, end, counts, the\n"
       "parameters it started with, its files and its comments.",
       do_run},
      {"comment", "[--run N] TEXT...", 1, many, "adds a comment to a run",
       "Adds TEXT (its words joined by blanks) as a comment by the credential's user to\n"
       "run N, or to the program's current run (its last one when none is open). Needs\n"
       "the operator's credential.",
       do_comment},
  };
}

}  // namespace quarnctl
