// One row of the score: a figure the framework is judged by and the
// hand-written baseline it is measured against. The score's own rows live in
// score.cpp; the libraries built beside the core add theirs from their own
// score_<library>.cpp, so each keeps its dependencies to itself.
#pragma once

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
};

inline const double none = std::nan("");

// Rows of the remote-control service (built when the service library is).
void addServicePairings(std::vector<Pairing>& table);
// Rows of the ZeroMQ transport (built when that library is).
void addZmqPairings(std::vector<Pairing>& table);
