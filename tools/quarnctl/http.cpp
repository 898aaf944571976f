// quarnctl's JSON exchanges with a program's JSON API: a GET or a POST over
// the program's own connection settings (its URL, TLS and CA, credential
// and time-outs), the reply's JSON and status, and the sorting of a refusal
// into an exit status.
#include "console.h"

#include <cstring>

namespace quarnctl {

namespace {

// scheme://host:port of the program's URL, where the API's paths start.
std::string origin_of(const std::string& url) {
  const std::string::size_type at = url.find("://");
  const std::string::size_type end = url.find('/', at == std::string::npos ? 0 : at + 3);
  return end == std::string::npos ? url : url.substr(0, end);
}

// Reads the reply's body; the runtime has read its head.
bool read_body(struct soap* s, std::string& body) {
  size_t n = 0;
  const char* text = soap_http_get_body(s, &n);
  if (!text && s->error) return false;
  body.assign(text ? text : "", text ? n : 0);
  return true;
}

}  // namespace

bool api_call(Program& p, const char* method, const std::string& path, const json* body, json& out, Result& r) {
  struct soap* s = p.soap();
  const std::string url = origin_of(p.url) + path;
  const soap_mode omode = s->omode;
  // The whole body first, so it goes with its length.
  if (body) s->omode = (s->omode & ~SOAP_IO) | SOAP_IO_STORE;
  p.begin_call();
  int rc;
  std::string text;
  if (body) {
    const std::string sent = body->dump(-1, ' ', false, json::error_handler_t::replace);
    rc = soap_POST(s, url.c_str(), nullptr, "application/json");
    if (!rc) rc = soap_send_raw(s, sent.data(), sent.size());
    if (!rc) rc = soap_end_send(s);
    if (!rc) rc = soap_begin_recv(s);
  } else {
    rc = soap_GET(s, url.c_str(), nullptr);
    if (!rc) rc = soap_begin_recv(s);
  }
  (void)method;
  s->omode = omode;
  // A refusal comes as an HTTP status with {"error": ...}, whose body the
  // runtime keeps as the fault's detail.
  const int status = rc == SOAP_OK ? 200 : rc;
  const bool httpRefusal = rc >= 400 && rc < 600;
  bool read = rc == SOAP_OK || httpRefusal;
  if (httpRefusal) {
    const char* detail = p.soap()->soap_fault_detail();
    text = detail ? detail : "";
    s->error = SOAP_OK;
  } else if (read) {
    read = read_body(s, text) && soap_end_recv(s) == SOAP_OK;
  }
  const int ioError = s->error;
  soap_closesock(s);
  if (!read) {
    s->error = ioError ? ioError : rc;
    p.note_call(s->error);
    classify(p, p.last_error(), r);
    p.soap()->destroy();
    return false;
  }
  // What the runtime made of the reply (a refusal's fault among it) goes.
  p.soap()->destroy();
  out = json::parse(text, nullptr, false);
  s->error = SOAP_OK;
  p.note_call(SOAP_OK);
  if (out.is_discarded()) {
    r.fail(exitProtocol, "not a Quarn service, or a broken reply: " + path + " answered no JSON");
    return false;
  }
  if (status == 200) return true;
  const std::string why = out.is_object() && out.contains("error") && out["error"].is_string()
                              ? out["error"].get<std::string>()
                              : "HTTP " + std::to_string(status);
  if (status == 401 || status == 403)
    r.fail(exitDenied, why);
  else if (status == 404)
    r.fail(exitUnknownId, why);
  else if (status == 503 && why.find("catalogue") == std::string::npos)
    r.fail(exitUnreachable, why);
  else
    r.fail(exitRefused, why);
  return false;
}

}  // namespace quarnctl
