// A run catalogue's read side held in memory, for the tests of the JSON API
// and the console: a few runs, the current one per run manager, and the
// comments added. Safe from any thread. Header only.
#pragma once

#include <quarn/RunRecords.h>

#include <mutex>
#include <string>
#include <vector>

namespace quarn_test {

// Builds its whole catalogue in the constructor, so later calls only read it or append comments.
// Runs are stored in rising order, which makes the last element the open, current run. The list
// and the single-run read both hand out copies; the list drops parameters, files and comments,
// which only the single-run read returns. Each method that touches the runs holds the one mutex
// for its whole length.
class FakeRunRecords : public Quarn::RunRecords {
 public:
  // Runs 1 to n of experiment "exp", run n still open for run manager rm.
  FakeRunRecords(unsigned n, const std::string& rm) : _rm(rm) {
    for (unsigned i = 1; i <= n; ++i) {
      Quarn::RunRecord r;
      r.experiment = "exp";
      r.run = i;
      r.program = "test";
      r.host = "h";
      r.run_manager = rm;
      // The minute is the single digit i % 10, so start times rise with the run number only up to
      // run 9; run 3 starts at 11:03.
      r.started_at = "2027-01-04T11:0" + std::to_string(i % 10) + ":00.000000Z";
      if (i < n) {
        r.ended_at = "2027-01-04T11:0" + std::to_string(i % 10) + ":30.000000Z";
        // Odd finished runs end by operator "shift", even ones at maximum events, so three runs
        // show both endings and an open run.
        r.end_reason = i % 2 ? Quarn::EndReason::operator_ : Quarn::EndReason::max_events;
        if (i % 2) r.end_user = "shift";
      }
      r.triggered = r.written = 100 * i;
      r.bytes = 6400 * i;
      r.efficiency = 100;
      r.parameters = {
          {rm, "max", "uint", "5"}, {"pipe", "gains", "vector<double>", "[1.5,2]"}, {"pipe", "label", "string", "12"}};
      r.files = {{"run" + std::to_string(i) + ".dat", 6400 * i, 100 * i, false}};
      _runs.push_back(r);
    }
  }

  std::string experiment() const override { return "exp"; }
  bool runs(unsigned last, std::vector<Quarn::RunRecord>& out, std::string&) override {
    std::lock_guard<std::mutex> g(_m);
    out.clear();
    // Newest first; last == 0 means no limit.
    for (auto it = _runs.rbegin(); it != _runs.rend() && (last == 0 || out.size() < last); ++it) {
      Quarn::RunRecord r = *it;
      r.parameters.clear();
      r.files.clear();
      r.comments.clear();
      out.push_back(r);
    }
    return true;
  }
  bool run(uint32_t number, Quarn::RunRecord& out, std::string& error) override {
    std::lock_guard<std::mutex> g(_m);
    for (const Quarn::RunRecord& r : _runs)
      if (r.run == number) {
        out = r;
        return true;
      }
    error = "no run " + std::to_string(number) + " in experiment exp";
    return false;
  }
  bool current(const std::string& rm, uint32_t& run, std::string& started_at) override {
    std::lock_guard<std::mutex> g(_m);
    if (rm != _rm || _runs.empty()) return false;
    run = _runs.back().run;
    started_at = _runs.back().started_at;
    return true;
  }
  bool comment(uint32_t number, const std::string& user, const std::string& text, std::string& error) override {
    std::lock_guard<std::mutex> g(_m);
    // Zero stands for the newest run; with no runs it stays zero and the lookup below fails.
    if (number == 0 && !_runs.empty()) number = _runs.back().run;
    for (Quarn::RunRecord& r : _runs)
      if (r.run == number) {
        r.comments.push_back({"2027-01-04T12:00:00.000000Z", user, text});
        return true;
      }
    error = "no run " + std::to_string(number) + " in experiment exp";
    return false;
  }

 private:
  std::mutex _m;
  std::string _rm;
  std::vector<Quarn::RunRecord> _runs;
};

}  // namespace quarn_test
