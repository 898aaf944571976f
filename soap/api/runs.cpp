// The run catalogue's records through the JSON API: the last runs, one run
// whole, an operator's comment; and the records the status pages show.
#include "api.h"

#include "objectIndex.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

using Quarn::RunRecord;
using Quarn::RunRecords;

namespace quarn_api {

namespace {

// One pointer per thread, so workers answering at the same time do not see each other's records.
// It is null until a ServingRecords scope sets it.
thread_local RunRecords* servingRecords = nullptr;

// Also the bound given to parse_count in get_runs, which keeps the later cast to unsigned
// lossless.
constexpr unsigned kMaxLast = 10000;
constexpr size_t kMaxComment = 10000;  // bytes of one comment

Reply no_catalogue() { return error(503, "no run catalogue is attached"); }

json or_null(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

// A stored value as JSON: numbers, truth values and vectors (kept as JSON
// arrays) as themselves, anything else as its text.
json typed_value(const RunRecord::Parameter& p) {
  // Text kinds return before the parse: a string holding 42 must go out as "42", not as the number
  // 42.
  if (p.type == "string" || p.type == "char" || p.type == "text") return p.value;
  try {
    json v = json::parse(p.value);
    // Text that parses as an object, a string or null falls through and goes out as plain text, as
    // does text that does not parse, such as nan.
    if (v.is_number() || v.is_boolean() || v.is_array()) return v;
  } catch (const json::exception&) {
  }
  return p.value;
}

std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // The remainder keeps the part below one second: 1250000 microseconds since the epoch give
  // 250000.
  const long micros = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000);
  std::tm tm{};
  // gmtime_r fills our own tm; gmtime's shared buffer could be overwritten by another thread.
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[64];
  // The padding to six digits matters: 42 microseconds must read .000042, not .42.
  std::snprintf(out, sizeof out, "%s.%06ldZ", buf, micros);
  return out;
}

}  // namespace

RunRecords* serving_records() { return servingRecords; }

// Keeps the previous pointer, so nested scopes on one thread restore each other when they end in
// reverse order.
ServingRecords::ServingRecords(RunRecords* r) : _outer(servingRecords) { servingRecords = r; }
ServingRecords::~ServingRecords() { servingRecords = _outer; }

// With whole false the parameters, files and comments are left out, which keeps the list of
// get_runs short. An efficiency that is not finite goes out as 0, since JSON has no such number.
json run_json(const RunRecord& rec, bool whole) {
  json j{{"experiment", rec.experiment},
         {"run", rec.run},
         {"program", rec.program},
         {"host", rec.host},
         {"runManager", rec.run_manager},
         {"startedAt", rec.started_at},
         {"endedAt", or_null(rec.ended_at)},
         {"endReason",
          rec.end_reason == Quarn::EndReason::none ? json(nullptr) : json(Quarn::end_reason_name(rec.end_reason))},
         {"endUser", or_null(rec.end_user)},
         {"triggered", rec.triggered},
         {"written", rec.written},
         {"bytes", rec.bytes},
         {"efficiency", std::isfinite(rec.efficiency) ? rec.efficiency : 0.0}};
  if (!whole) return j;
  json pars = json::array(), files = json::array(), comments = json::array();
  for (const RunRecord::Parameter& p : rec.parameters)
    pars.push_back({{"object", p.object}, {"name", p.name}, {"type", p.type}, {"value", typed_value(p)}});
  for (const RunRecord::File& f : rec.files)
    files.push_back({{"name", f.name}, {"bytes", f.bytes}, {"events", f.events}, {"cut", f.cut}});
  for (const RunRecord::Comment& c : rec.comments)
    comments.push_back({{"at", c.at}, {"user", c.user}, {"text", c.text}});
  j["parameters"] = std::move(pars);
  j["files"] = std::move(files);
  j["comments"] = std::move(comments);
  return j;
}

Reply get_runs(const Request& r, const Context& cx) {
  RunRecords* records = cx.settings.runRecords;
  if (!records) return no_catalogue();
  unsigned long long last = 20;
  std::string text;
  // Without "last" in the query the default of 20 stands; a zero parses but is refused here.
  if (query_value(r.query, "last", text) && (!parse_count(text, kMaxLast, last) || last == 0))
    return error(400, "bad query: last must be a whole number from 1 to " + std::to_string(kMaxLast));
  std::vector<RunRecord> runs;
  std::string why;
  if (!records->runs(static_cast<unsigned>(last), runs, why))
    return error(503, "the run catalogue cannot answer: " + why);
  json list = json::array();
  for (const RunRecord& rec : runs) list.push_back(run_json(rec, false));
  return reply(200, json{{"experiment", records->experiment()}, {"runs", std::move(list)}});
}

Reply get_run(const std::string& number, const Context& cx) {
  RunRecords* records = cx.settings.runRecords;
  if (!records) return no_catalogue();
  unsigned long long n = 0;
  // The UINT32_MAX bound makes the cast below lossless. Zero and text that is no number get the
  // same 404 as an unknown run.
  if (!parse_count(number, UINT32_MAX, n) || n == 0) return error(404, "no run " + number);
  RunRecord rec;
  std::string why;
  if (!records->run(static_cast<uint32_t>(n), rec, why)) return error(404, why.empty() ? "no run " + number : why);
  return reply(200, run_json(rec, true));
}

Reply post_comment(const Request& r, const json& body, const Context& cx) {
  RunRecords* records = cx.settings.runRecords;
  if (!records) return no_catalogue();
  // The type is checked before the text is taken out, because get on another type would throw.
  if (!body.is_object() || !body.contains("text") || !body.at("text").is_string())
    return error(400, "the body must be {\"text\": \"...\"} with an optional \"run\": N");
  const std::string text = body.at("text").get<std::string>();
  if (text.empty()) return error(400, "the comment is empty");
  // Counts bytes, not characters: 6000 two-byte UTF-8 letters make 12000 and are refused.
  if (text.size() > kMaxComment)
    return error(400, "the comment is longer than " + std::to_string(kMaxComment) + " bytes");
  // Zero means that no run is named yet; a null "run" in the body counts as left out.
  uint32_t run = 0;
  if (body.contains("run") && !body.at("run").is_null()) {
    const json& v = body.at("run");
    // Refuses negative numbers and fractions. The range is tested before the cast, which would
    // turn 4294967297 into run 1.
    if (!v.is_number_unsigned() || v.get<unsigned long long>() == 0 || v.get<unsigned long long>() > UINT32_MAX)
      return error(400, "\"run\" must be a run number");
    run = static_cast<uint32_t>(v.get<unsigned long long>());
  }
  if (run == 0) {
    // This program's current run, or its last: that of its first run manager.
    const std::vector<std::string> ids = quarn_service::Index::get().runManagerIds();
    std::string startedAt;
    uint32_t current = 0;
    // With no run manager, or no answer from current, run stays 0 and is passed to comment as
    // such.
    if (!ids.empty() && records->current(ids.front(), current, startedAt)) run = current;
  }
  std::string why;
  if (!records->comment(run, r.user, text, why)) return error(404, why.empty() ? "no run to comment on" : why);
  // The comment as stored: the run it went to and its time, read back.
  json out{{"run", run == 0 ? json(nullptr) : json(run)}, {"at", utc_now()}, {"user", r.user}, {"text", text}};
  std::vector<RunRecord> latest;
  // The comment is already stored, so a failure from here on does not change the 200: "run" then
  // stays null and "at" keeps this program's own time.
  if (run == 0 && records->runs(1, latest, why) && !latest.empty()) out["run"] = latest.front().run;
  RunRecord rec;
  // Searches from the back, so when a user has sent the same text twice, the later entry gives the
  // time.
  if (out["run"].is_number() && records->run(out["run"].get<uint32_t>(), rec, why))
    for (auto it = rec.comments.rbegin(); it != rec.comments.rend(); ++it)
      if (it->text == text && it->user == r.user) {
        out["at"] = it->at;
        break;
      }
  return reply(200, out);
}

}  // namespace quarn_api
