// What a test of the status pages needs from outside the program under
// test: a plain HTTP GET on loopback, a program fed on its standard input
// (promtool), Debian's headless Chromium run with a bound on its time, and
// the DOM it dumps read back with libxml2's HTML parser (cells are the
// page's elements with data-id and data-field).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "LoopbackHttp.h"
#include "TestSupport.h"

extern char** environ;

namespace quarn_test {

// ---- programs run by the tests -----------------------------------------------------

// The path of an executable called name on PATH; empty when there is none.
inline std::string find_on_path(const char* name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string f = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(f.c_str(), X_OK) == 0) return f;
  }
  return "";
}

// Runs args[0] with input on its standard input and its standard output and
// error collected in out; its exit status, or -1 when it could not be run,
// was killed, or overran 60 s.
inline int run_with_input(std::vector<std::string> args, const std::string& input, std::string& out) {
  int in[2], back[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  if (::pipe2(back, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return -1;
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, back[1], 1);
  posix_spawn_file_actions_adddup2(&fa, back[1], 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(back[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(back[0]);
    return -1;
  }
  size_t sent = 0;
  int to = in[1];
  if (input.empty()) {
    ::close(to);
    to = -1;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool overran = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      overran = true;
      break;
    }
    pollfd p[2] = {{back[0], POLLIN, 0}, {to, POLLOUT, 0}};
    if (::poll(p, to >= 0 ? 2 : 1, static_cast<int>(left.count())) <= 0) continue;
    if (to >= 0 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(to, input.data() + sent, input.size() - sent);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n <= 0 || sent == input.size()) {
        ::close(to);
        to = -1;
      }
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      const ssize_t n = ::read(back[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  if (to >= 0) ::close(to);
  ::close(back[0]);
  if (overran) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return !overran && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- headless Chromium ----------------------------------------------------------

inline std::string find_chromium() {
  if (const char* env = std::getenv("QUARN_CHROMIUM")) return env;
  for (const char* name : {"chromium", "chromium-browser"}) {
    const std::string f = find_on_path(name);
    if (!f.empty()) return f;
  }
  return "";
}

// Runs chromium headless on url with extra options and returns what it wrote
// on standard output; nullopt (with the reason) when it failed or overran.
inline std::optional<std::string> run_chromium(const std::string& exe, const quarn_test::TempDir& dir,
                                               std::vector<std::string> extra, const std::string& url,
                                               std::string& why) {
  static int runs = 0;
  std::vector<std::string> args = {exe,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-dev-shm-usage",
                                   "--user-data-dir=" + dir.file("profile-" + std::to_string(++runs))};
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const std::string log = dir.file("chromium-" + std::to_string(runs) + ".log");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);  // its helpers in a group of their own
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    why = "cannot start " + exe + ": " + std::strerror(rc);
    return std::nullopt;
  }
  std::string text;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool overran = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      overran = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (overran) ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Helpers that outlive the browser go with its group.
  ::kill(-pid, SIGKILL);
  if (overran || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream in(log);
    std::stringstream err;
    err << in.rdbuf();
    why = (overran ? "chromium overran 120 s" : "chromium failed") + std::string("; its log:\n") + err.str();
    return std::nullopt;
  }
  return text;
}

// What the page shows: field -> text for each object id, and how often it
// has refreshed.
struct Shown {
  std::map<std::string, std::map<std::string, std::string>> cells;
  int refreshes = -1;
  int markupElements = 0;  // <i> or <b> elements: an identifier taken as markup
};

inline Shown read_dom(const std::string& html) {
  Shown s;
  htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), "page.html", "utf-8",
                                  HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
  if (!doc) return s;
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
  auto each = [&](const char* path, const std::function<void(xmlNodePtr)>& f) {
    xmlXPathObjectPtr r = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(path), ctx);
    if (r && r->nodesetval)
      for (int i = 0; i < r->nodesetval->nodeNr; ++i) f(r->nodesetval->nodeTab[i]);
    xmlXPathFreeObject(r);
  };
  auto text = [](xmlNodePtr n, const char* attr) {
    xmlChar* v = attr ? xmlGetProp(n, reinterpret_cast<const xmlChar*>(attr)) : xmlNodeGetContent(n);
    std::string out = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return out;
  };
  each("//*[@data-field and @data-id]",
       [&](xmlNodePtr n) { s.cells[text(n, "data-id")][text(n, "data-field")] = text(n, nullptr); });
  each("//body", [&](xmlNodePtr n) { s.refreshes = std::atoi(text(n, "data-refreshes").c_str()); });
  each("//main//i | //main//b", [&](xmlNodePtr) { ++s.markupElements; });
  xmlXPathFreeContext(ctx);
  xmlFreeDoc(doc);
  return s;
}

// The text of one cell; empty when the page has no such cell.
inline std::string cell(const Shown& s, const std::string& id, const char* field) {
  auto o = s.cells.find(id);
  if (o == s.cells.end() || !o->second.count(field)) return "";
  return o->second.at(field);
}

// A count as the page shows it, thousands separated by commas; ~0u when
// the cell is missing or is not such a count.
inline unsigned shown_count(const Shown& s, const std::string& id, const char* field) {
  std::string digits;
  for (char c : cell(s, id, field))
    if (c != ',') digits += c;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return ~0u;
  return static_cast<unsigned>(std::stoul(digits));
}

// A figure shown with a decimal prefix on its unit ("234.1 kHz", "12.0
// MB/s") in the unit itself, and half the step of its last digit there
// (the page's rounding); nullopt when the cell holds no such figure.
inline std::optional<std::pair<double, double>> shown_scaled(const Shown& s, const std::string& id, const char* field,
                                                             const std::string& unit) {
  const std::string t = cell(s, id, field);
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (end == t.c_str() || *end != ' ') return std::nullopt;
  const std::string number(t.c_str(), static_cast<size_t>(end - t.c_str()));
  const size_t dot = number.find('.');
  const int decimals = dot == std::string::npos ? 0 : static_cast<int>(number.size() - dot - 1);
  std::string rest(end + 1);
  double scale = 1;
  if (rest.size() > unit.size()) {
    const char* prefixes = "kMGT";
    const char* p = std::strchr(prefixes, rest[0]);
    if (!p || rest.size() != unit.size() + 1) return std::nullopt;
    for (const char* q = prefixes; q <= p; ++q) scale *= 1000;
    rest.erase(0, 1);
  }
  if (rest != unit) return std::nullopt;
  return std::make_pair(v * scale, 0.5 * std::pow(10.0, -decimals) * scale + 1e-9);
}

}  // namespace quarn_test
