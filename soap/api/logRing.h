// The program's last log lines, for the JSON API: a sink of the process's
// logger that keeps the last lines with their level and time in a bounded
// ring. The sink is added to the logger once, at a service's first start,
// and stays (the logger's sink list owns it); the ring lives as long as the
// process. Safe from any thread.
#pragma once

#include <quarn/logger.h>

#include <nlohmann/json.hpp>

#include "detail/Locks.h"

#include <deque>
#include <string>

namespace quarn_api {

class LogRing {
 public:
  static constexpr size_t kLines = 500;
  static constexpr size_t kLineBytes = 2000;  // a longer line is cut

  struct Line {
    double t = 0;  // seconds since the epoch, when the sink got it
    const char* level = "none";
    std::string text;
  };

  // The one ring of the process; never destroyed, so the sink may write
  // to it to the end.
  static LogRing& get();
  // Adds the sink to the logger, once per process.
  static void attach();

  // One line as the logger writes it: a header with the level's name, or
  // the indented rest of a message, or text without a header.
  void add(const char* b, size_t n);
  // {"lines": [...]}, newest first, at most limit.
  nlohmann::json newest(size_t limit) const;

 private:
  LogRing() = default;

  mutable Quarn::detail::PlainMutex _m;
  std::deque<Line> _lines QUARN_GUARDED_BY(_m);
  const char* _last QUARN_GUARDED_BY(_m) = "none";  // the level of the last headed line
};

}  // namespace quarn_api
