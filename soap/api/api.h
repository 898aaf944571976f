// The JSON API beside the SOAP operations: a request as the worker hands it
// over, the reply it sends, and the routes, one family per file (router,
// objects and commands, parameters, history, log, runs). Every route runs in
// a worker thread, several at once; each says what it blocks on.
#pragma once

#include <quarn/RunRecords.h>

#include <nlohmann/json.hpp>

#include "control.h"
#include "servingRecords.h"
#include "server.h"

#include <string>
#include <utility>
#include <vector>

struct soap;

namespace quarn_api {

using nlohmann::json;
class History;

// One request, read whole by the poller.
struct Request {
  std::string method;  // HEAD arrives as GET
  std::string path;    // without its query, still percent-encoded
  std::string query;   // after '?', without it
  std::string body;
  std::string contentType, origin;
  bool hasOrigin = false;
  std::string ownOrigin;  // scheme://Host of the request itself
  std::string address;    // host:port the request reached
  quarn_service::Role role = quarn_service::Role::none;
  std::string user;  // the credential's user
};

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond type and length
};

// What a route may use: the settings served with, the service's history, a
// gSOAP context for wire values (the worker's own).
struct Context {
  const quarn_service::ServiceSettings& settings;
  struct soap* wire;
  History& history;
};

// Whether a request target (path with query) goes to the JSON API:
// /api/..., /runs.json, /runs/... .
bool is_api_target(const std::string& target);
// Answers one request: access, origin and content checks, then its route.
// Blocks as the route does.
Reply answer(const Request& r, const Context& cx);

// ---- shared by the routes ----

// A JSON body; invalid UTF-8 in strings comes out as U+FFFD.
std::string dump(const json& j);
Reply reply(int status, const json& j);
// {"error": text} with the status.
Reply error(int status, const std::string& text);
// A query's value of key; false when the query does not have it.
bool query_value(const std::string& query, const std::string& key, std::string& value);
// The refusal as an HTTP error: 404 for what is not there, 409 for a
// state that does not allow it, 400 for a value.
Reply refusal(const quarn_service::Outcome& o);
// A whole decimal number within [0, max]; false for anything else.
bool parse_count(const std::string& text, unsigned long long max, unsigned long long& v);

// ---- objects and commands (objects.cpp) ----

// GET /api/objects.
Reply get_objects(const Request& r, const Context& cx);
// GET /api/objects/ID.
Reply get_object(const std::string& id, const Context& cx);
// POST /api/objects/ID/COMMAND (a run-control command, maxevents,
// resetmonitor); blocks as the command does. false: COMMAND names none.
bool post_object(const std::string& id, const std::string& what, const Request& r, const json& body, const Context& cx,
                 Reply& out);
// GET /api/objects/ID/monitor.
Reply get_monitor(const std::string& id);
// The commands a path may name after an object.
bool object_command_known(const std::string& what);

// ---- parameters (parameters.cpp) ----

// {"name", "type", "value"} of p.
json parameter_json(Quarn::Parameter* p);
// PUT /api/objects/ID/parameters/NAME with {"value": V}.
Reply put_parameter(const std::string& id, const std::string& name, const json& body, const Context& cx);

// ---- history (history.cpp) ----

// GET /api/history[?since=T].
Reply get_history(const Request& r, const Context& cx);

// ---- log (logRing.cpp) ----

// GET /api/log[?limit=N].
Reply get_log(const Request& r);

// ---- runs (runs.cpp) ----

// GET /api/runs?last=N, GET /api/runs/N, POST /api/runs/comments.
Reply get_runs(const Request& r, const Context& cx);
Reply get_run(const std::string& number, const Context& cx);
Reply post_comment(const Request& r, const json& body, const Context& cx);
// The run record fields of one run, as the API gives them.
json run_json(const Quarn::RunRecord& rec, bool whole);

}  // namespace quarn_api
