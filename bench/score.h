// One row of the score: a figure the framework is judged by and the
// hand-written baseline it is measured against. The score's own rows live in
// score.cpp; the libraries built beside the core add theirs from their own
// score_<library>.cpp, so each keeps its dependencies to itself.
#pragma once

#include "../support/Doubles.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

struct Pairing {
  std::string figure;
  std::string baseline;
  std::function<double()> framework, base;  // throughputs, higher is better
  double target;                            // least ratio; NaN: shown, not judged
  std::string targetText;
  std::string unit;
  // Judged on the lowest of the repetitions' ratios (each framework run
  // against the baseline run beside it), not only on the medians'.
  bool steady = false;
  // Repetitions of this row when not 0 (rows that take seconds each).
  int reps = 0;
};

inline const double none = std::nan("");

// Hands out the same block every event, as a readout that reuses one buffer.
// Outside any anonymous namespace, so the compiler cannot see the whole
// class hierarchy and the baselines' virtual calls stay virtual calls.
class ScoreSource : public quarn_test::NullModule {
 public:
  ScoreSource(const Quarn::DAQid& id, int bytes)
      : NullModule(id), _block(static_cast<size_t>(bytes), 'd'), _bytes(bytes) {}
  bool hasData() override { return true; }
  char* getData(int& size) override {
    size = _bytes;
    return _block.data();
  }
  void deallocate(char*) override {}

 private:
  std::vector<char> _block;
  int _bytes;
};

// Lines printed under the table: what a row measures beside its figure
// (the last repetition's word stands).
std::vector<std::string> scoreNotes();
void setScoreNote(const std::string& key, const std::string& line);

// Rows of the remote-control service (built when the service library is).
void addServicePairings(std::vector<Pairing>& table);
// Rows of the ZeroMQ transport (built when that library is).
void addZmqPairings(std::vector<Pairing>& table);
// Rows of run transitions through quarnctl (built with the service and it).
void addTransitionPairings(std::vector<Pairing>& table);
