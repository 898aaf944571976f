// The JSON API's routing: the path split into its parts, the method each
// route takes, the checks a change passes (the operator's credential, the
// request's own origin, a JSON body within its depth), then the route.
#include "api.h"

#include <cctype>
#include <functional>

using quarn_service::Role;

namespace quarn_api {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 127 can be.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path's parts between slashes, each percent-decoded; false when an
// escape is broken.
bool split(const std::string& path, std::vector<std::string>& out) {
  // Decoding happens after the cut at slashes, so "/api/objects/a%2Fb" gives "api", "objects" and
  // "a/b", and an id may hold a slash. A trailing slash adds an empty last part, which makes it a
  // different path for the router.
  out.clear();
  size_t i = path.empty() || path[0] != '/' ? 0 : 1;
  std::string part;
  for (; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      out.push_back(part);
      part.clear();
      continue;
    }
    if (path[i] == '%') {
      // Both digits must lie inside the path, so "%4" at its end is refused and nothing is read
      // past it. The second digit is looked at only when the first is valid.
      const int a = i + 2 < path.size() ? hex(path[i + 1]) : -1;
      const int b = a >= 0 ? hex(path[i + 2]) : -1;
      if (b < 0) return false;
      part += static_cast<char>(a * 16 + b);
      i += 2;
      continue;
    }
    part += path[i];
  }
  return true;
}

// An origin with its default port left out, so "http://h" and
// "http://h:80" are the same.
std::string normal_origin(const std::string& o) {
  std::string s = lower(o);
  while (!s.empty() && s.back() == '/') s.pop_back();
  for (const char* dflt : {"http://|:80", "https://|:443"}) {
    const std::string d(dflt);
    const std::string scheme = d.substr(0, d.find('|')), port = d.substr(d.find('|') + 1);
    if (s.compare(0, scheme.size(), scheme) == 0 && s.size() > port.size() &&
        s.compare(s.size() - port.size(), port.size(), port) == 0)
      s.resize(s.size() - port.size());
  }
  return s;
}

// Deeper than max levels of arrays and objects, outside strings.
bool too_deep(const std::string& body, unsigned max) {
  // Works on the raw text, so the limit holds before the parser builds anything. With max 1, "[1]"
  // passes and "[[1]]" does not. Brackets inside strings do not count, and an escaped quote does
  // not end a string. Unmatched closing brackets are left for the parser to report.
  unsigned depth = 0;
  bool inString = false, escaped = false;
  for (char c : body) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max) return true;
    } else if (c == ']' || c == '}') {
      if (depth) --depth;
    }
  }
  return false;
}

// The text of a parse error without the library's bracketed prefix.
std::string parse_reason(const char* what) {
  std::string s = what;
  const size_t close = s.find("] ");
  if (!s.empty() && s[0] == '[' && close != std::string::npos) s.erase(0, close + 2);
  return s;
}

// Checks the form only: one to ten digits. 9999999999 passes, so whoever converts the text has to
// mind the range.
bool is_count(const std::string& s) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// One route: the method it takes and what answers it.
struct Route {
  const char* method = nullptr;  // null: no such path
  std::function<Reply(const Request&, const json&)> run;
};

// Only picks the route; nothing runs until answer() has made its checks. A path that fits no case
// leaves method null, which becomes a 404. The lambdas copy ids and names but hold cx by
// reference, so a Route must not outlive its Context.
Route route(const std::vector<std::string>& p, const Context& cx) {
  Route r;
  const size_t n = p.size();
  auto get = [&r](std::function<Reply(const Request&, const json&)> f) {
    r.method = "GET";
    r.run = std::move(f);
  };
  auto change = [&r](const char* method, std::function<Reply(const Request&, const json&)> f) {
    r.method = method;
    r.run = std::move(f);
  };
  if (n >= 2 && p[0] == "api") {
    const std::string& what = p[1];
    if (what == "objects") {
      if (n == 2) get([&cx](const Request& q, const json&) { return get_objects(q, cx); });
      if (n == 3) {
        const std::string id = p[2];
        get([id, &cx](const Request&, const json&) { return get_object(id, cx); });
      }
      if (n == 4 && p[3] == "monitor") {
        const std::string id = p[2];
        get([id](const Request&, const json&) { return get_monitor(id); });
      } else if (n == 4 && object_command_known(p[3])) {
        const std::string id = p[2], command = p[3];
        change("POST", [id, command, &cx](const Request& q, const json& body) {
          Reply out;
          // The result can be ignored because object_command_known has already accepted the name.
          post_object(id, command, q, body, cx, out);
          return out;
        });
      }
      if (n == 5 && p[3] == "parameters") {
        const std::string id = p[2], name = p[4];
        change("PUT", [id, name, &cx](const Request&, const json& body) { return put_parameter(id, name, body, cx); });
      }
    } else if (what == "history" && n == 2) {
      get([&cx](const Request& q, const json&) { return get_history(q, cx); });
    } else if (what == "log" && n == 2) {
      get([](const Request& q, const json&) { return get_log(q); });
    } else if (what == "runs") {
      if (n == 2) get([&cx](const Request& q, const json&) { return get_runs(q, cx); });
      if (n == 3 && p[2] == "comments")
        change("POST", [&cx](const Request& q, const json& body) { return post_comment(q, body, cx); });
      else if (n == 3 && is_count(p[2])) {
        const std::string number = p[2];
        get([number, &cx](const Request&, const json&) { return get_run(number, cx); });
      }
    }
    return r;
  }
  // The catalogue's pages beside the status pages.
  if (n == 1 && p[0] == "runs.json") get([&cx](const Request& q, const json&) { return get_runs(q, cx); });
  if (n == 2 && p[0] == "runs") {
    if (p[1] == "comments") {
      // Both path families reach the same handlers, so the checks in answer() apply here as they
      // do under /api.
      change("POST", [&cx](const Request& q, const json& body) { return post_comment(q, body, cx); });
    } else if (p[1].size() > 5 && p[1].compare(p[1].size() - 5, 5, ".json") == 0 &&
               is_count(p[1].substr(0, p[1].size() - 5))) {
      // "12.json" gives the number "12"; a bare ".json" is refused by the size test before this.
      const std::string number = p[1].substr(0, p[1].size() - 5);
      get([number, &cx](const Request&, const json&) { return get_run(number, cx); });
    }
  }
  return r;
}

}  // namespace

bool is_api_target(const std::string& target) {
  // Looks at the path still encoded and without its query. "/api" and "/api/x" match, "/apis" and
  // "/runs" do not.
  const std::string path = target.substr(0, target.find('?'));
  return path.compare(0, 5, "/api/") == 0 || path == "/api" || path == "/runs.json" ||
         path.compare(0, 6, "/runs/") == 0;
}

// The default error handler would throw on invalid UTF-8, which object texts and cut log lines may
// contain.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

Reply reply(int status, const json& j) {
  Reply r;
  r.status = status;
  r.body = dump(j);
  return r;
}

Reply error(int status, const std::string& text) { return reply(status, json{{"error", text}}); }

// The first match wins: "limit=5&limit=9" gives "5". A key without "=" counts as present with an
// empty value. Neither keys nor values are percent-decoded here.
bool query_value(const std::string& query, const std::string& key, std::string& value) {
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
      return true;
    }
    at = end + 1;
  }
  return false;
}

bool parse_count(const std::string& text, unsigned long long max, unsigned long long& v) {
  // Nineteen digits reach at most 9999999999999999999, which still fits in 64 bits, so the sum
  // below cannot overflow. v may have been changed even when the result is false.
  if (text.empty() || text.size() > 19) return false;
  v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= max;
}

Reply answer(const Request& r, const Context& cx) {
  std::vector<std::string> parts;
  if (!split(r.path, parts)) return error(400, "a broken percent escape in the path");
  // Comes before the route lookup, so a caller without a credential gets the same 401 for existing
  // and unknown paths.
  if (cx.settings.credentials() && r.role == Role::none) {
    Reply out = error(401, "wrong or missing credential");
    out.headers.emplace_back("WWW-Authenticate", "Basic realm=\"quarn\"");
    return out;
  }
  const Route rt = route(parts, cx);
  if (!rt.method) return error(404, "no such path " + r.path);
  if (r.method != rt.method) {
    Reply out = error(405, "the path takes " + std::string(rt.method) + ", not " + r.method);
    out.headers.emplace_back("Allow", std::string(rt.method) == "GET" ? "GET, HEAD" : rt.method);
    return out;
  }
  json body;
  // Only changes pass these checks; a GET's body is never parsed, and its route receives null.
  if (r.method != "GET") {
    if (cx.settings.credentials() && r.role != Role::op)
      return error(403, "access refused: the observer credential may not send commands");
    // Another site's page in an operator's browser sends its own origin.
    if (r.hasOrigin && (r.ownOrigin.empty() || normal_origin(r.origin) != normal_origin(r.ownOrigin)))
      return error(403, "refused: the request comes from " + r.origin + ", not from the program's own origin");
    // Parameters after the semicolon are dropped: "Application/JSON; charset=utf-8" is compared as
    // "application/json".
    const std::string type = lower(r.contentType.substr(0, r.contentType.find(';')));
    size_t b = 0, e = type.size();
    while (b < e && type[b] == ' ') ++b;
    while (e > b && type[e - 1] == ' ') --e;
    if (type.compare(b, e - b, "application/json") != 0 || e - b != 16)
      return error(415, "a change needs Content-Type: application/json");
    if (too_deep(r.body, cx.settings.limits.maxNesting))
      return error(400,
                   "malformed JSON: it nests deeper than " + std::to_string(cx.settings.limits.maxNesting) + " levels");
    bool blank = true;
    for (char c : r.body)
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') blank = false;
    // A blank body is allowed and stays null, so a run-control command needs none; routes that
    // need a value refuse null themselves.
    if (!blank) {
      try {
        body = json::parse(r.body);
      } catch (const json::exception& e) {
        return error(400, "malformed JSON: " + parse_reason(e.what()));
      }
    }
  }
  return rt.run(r, body);
}

}  // namespace quarn_api
