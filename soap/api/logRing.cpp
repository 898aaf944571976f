// The log ring and its sink: the logger writes each line of a message to
// every sink under its list's lock; the sink reads the level back from the
// line's header and keeps the text.
#include "logRing.h"

#include "api.h"

#include <chrono>
#include <cstring>
#include <mutex>

using Quarn::detail::PlainLock;

namespace quarn_api {

namespace {

// The header's layout: "[dd/mm/yy hh:mm:ss - " then the level's name padded
// to eight, then "] ".
constexpr size_t kStamp = 21, kName = 8, kHeader = kStamp + kName + 2;

// Gives back pointers to string literals, which last as long as the program, so a Line and _last
// can keep them without a copy.
const char* level_named(const std::string& name) {
  static const char* const names[][2] = {{"FATAL", "fatal"},     {"ERROR", "error"},     {"CRITICAL", "critical"},
                                         {"WARNING", "warning"}, {"MESSAGE", "message"}, {"INFO", "info"},
                                         {"DEBUG", "debug"},     {"None", "none"}};
  for (const auto& n : names)
    if (name == n[0]) return n[1];
  return nullptr;
}

// Checks the fixed offsets of the layout: " - " at 18 to 20, the name at 21 to 28, "] " at 29 and
// 30. A line that fits but has an unknown level name is no header either, and level is then null.
bool headed(const char* b, size_t n, const char*& level) {
  if (n < kHeader || b[0] != '[' || std::memcmp(b + kStamp - 3, " - ", 3) != 0 ||
      std::memcmp(b + kStamp + kName, "] ", 2) != 0)
    return false;
  std::string name(b + kStamp, kName);
  // An all-blank name gives npos here, and npos + 1 is 0, so the whole name is erased and matches
  // no level.
  name.erase(name.find_last_not_of(' ') + 1);
  level = level_named(name);
  return level != nullptr;
}

class Sink : public Quarn::StreamItem {
 public:
  Sink() : Quarn::StreamItem(255) {}
  int write(const char* b, size_t sz) override {
    LogRing::get().add(b, sz);
    // Reports the full size even when the ring trims or cuts the line.
    return static_cast<int>(sz);
  }
  int flush() override { return 0; }
  int close() override { return 0; }
};

}  // namespace

LogRing& LogRing::get() {
  static LogRing* ring = new LogRing;
  return *ring;
}

void LogRing::attach() {
  // A second sink would put each line into the ring twice.
  static std::once_flag once;
  std::call_once(once, [] {
    get();
    Quarn::Logger::instance().add_stream(new Sink);
  });
}

void LogRing::add(const char* b, size_t n) {
  Line line;
  line.t = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  while (n && (b[n - 1] == '\n' || b[n - 1] == '\r')) --n;
  const char* level = nullptr;
  const bool head = headed(b, n, level);
  // The indented rest of a message of several lines.
  bool rest = !head && n >= kHeader;
  // All 31 header columns must be blank; a line indented less keeps its blanks and counts as
  // headerless.
  for (size_t i = 0; rest && i < kHeader; ++i) rest = b[i] == ' ';
  if (head || rest) {
    b += kHeader;
    n -= kHeader;
  }
  // The cut counts bytes and may split a UTF-8 character; dump() then replaces the broken part in
  // the reply.
  if (n > kLineBytes) {
    line.text.assign(b, kLineBytes);
    line.text += "…";
  } else {
    line.text.assign(b, n);
  }
  PlainLock hold(_m);
  if (head) _last = level;
  // A headerless line gets "none" and leaves _last alone, so a later indented line still takes the
  // level of the last headed one.
  line.level = head ? level : rest ? _last : "none";
  _lines.push_back(std::move(line));
  while (_lines.size() > kLines) _lines.pop_front();
}

nlohmann::json LogRing::newest(size_t limit) const {
  nlohmann::json lines = nlohmann::json::array();
  PlainLock hold(_m);
  size_t k = 0;
  for (auto it = _lines.rbegin(); it != _lines.rend() && k < limit; ++it, ++k)
    lines.push_back({{"t", it->t}, {"level", it->level}, {"text", it->text}});
  return {{"lines", std::move(lines)}};
}

Reply get_log(const Request& r) {
  size_t limit = LogRing::kLines;
  std::string text;
  if (query_value(r.query, "limit", text)) {
    unsigned long long n = 0;
    if (!parse_count(text, ~0ull >> 1, n)) return error(400, "bad query: limit must be a whole number");
    // limit=9999 gives at most 500 lines and limit=0 an empty list; "limit=" has no digits and has
    // already been refused.
    limit = static_cast<size_t>(std::min<unsigned long long>(n, LogRing::kLines));
  }
  return reply(200, LogRing::get().newest(limit));
}

}  // namespace quarn_api
