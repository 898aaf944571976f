// quarnctl's programs: the URLs it speaks to, and the sorting of a failed
// call into an exit status and a cause.
#include "console.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quarnctl {

// "host:port" of a URL, which names the program in output lines.
std::string host_of(const std::string& url) {
  std::string::size_type b = url.find("://");
  b = b == std::string::npos ? 0 : b + 3;
  std::string::size_type e = url.find('/', b);
  return url.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

std::string normal_url(const std::string& url) { return url.find("://") == std::string::npos ? "http://" + url : url; }

// Whether the console speaks the URL's scheme: http:// or https://, in any case.
bool known_scheme(const std::string& url) {
  const std::string::size_type at = url.find("://");
  if (at == std::string::npos) return true;
  std::string scheme = url.substr(0, at);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

// Bytes outside printable ASCII as \xNN, so a message shows them.
std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// Why the console cannot use a URL; empty when it can. Blanks and control
// characters would end up in the request's head, so a URL with any of them
// is refused, not cut.
std::string bad_url(const std::string& url) {
  if (url.empty()) return "an empty URL names no program";
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return "a URL holds no blanks or control characters";
  if (!known_scheme(url)) return "URLs are http:// or https://";
  const std::string host = host_of(normal_url(url));
  if (host.empty() || host[0] == ':') return "the URL names no host";
  return std::string();
}

namespace {

bool contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

bool starts(const std::string& s, const char* what) { return s.compare(0, std::strlen(what), what) == 0; }

// Sorts the failure of the last call into an exit status and a cause; the

}  // namespace

// client's words say what happened.
void classify(Program& p, const std::string& why, Result& r) {
  const int e = p.soap()->error;
  if (e == 401 || e == 403) return r.fail(exitDenied, why);
  // A program at its connection limit: it may answer the next call.
  if (e == 503 || starts(why, "the program turned the connection away")) return r.fail(exitUnreachable, why);
  if ((e == SOAP_EOF || e == SOAP_TCP_ERROR) && (p.took_whole_time() || contains(why, "time-out")))
    return r.fail(exitTimeout, "time-out: no answer within " + std::to_string(p.soap()->recv_timeout) + " s");
  if (e == SOAP_TCP_ERROR || e == SOAP_EOF) {
    if (p.soap()->errnum == ECONNREFUSED) return r.fail(exitUnreachable, "connection refused");
    return r.fail(exitUnreachable, "cannot reach the program: " + why);
  }
  if (e == SOAP_SSL_ERROR)
    return r.fail(exitUnreachable, why + " (--cacert FILE or QUARN_CACERT names the CA that signed its certificate)");
  if (e == SOAP_FAULT || e == SOAP_CLI_FAULT || e == SOAP_SVR_FAULT) return r.fail(exitRefused, why);
  return r.fail(exitProtocol, "not a Quarn service, or a broken reply: " + why);
}

// After a facade call: false with r filled when it failed.
bool facade_ok(Program& p, Result& r) {
  if (p.soap()->error == SOAP_OK) return true;
  classify(p, p.last_error(), r);
  return false;
}

// After a direct proxy call, before its reply is released.
bool proxy_ok(Program& p, Result& r) {
  if (p.note_call(p.soap()->error) == SOAP_OK) return true;
  classify(p, p.last_error(), r);
  return false;
}

// A refused request about an identifier that the program does not know
// is reported as such, whatever words the program chose for its fault.
void check_known(Program& p, const std::string& id, Result& r) {
  if (r.exit != exitRefused) return;
  quarnClient::NameList ids;
  p.begin_call();
  if (p.getRunManagerList(ids) != 0) return;
  p.begin_call();
  if (p.getModuleList(ids) != 0) return;
  if (std::find(ids.begin(), ids.end(), id) == ids.end())
    r.fail(exitUnknownId, "unknown identifier " + id + " (" + r.error + ")");
}

// The one wording of a run manager that the program does not have, whether
// the console found out itself or the program refused.
std::string unknown_run_manager(Program& p, const std::string& id) {
  quarnClient::NameList modules;
  p.begin_call();
  const bool module = p.getModuleList(modules) == 0 && std::find(modules.begin(), modules.end(), id) != modules.end();
  return "unknown run manager " + id + (module ? " (" + id + " is a module)" : "");
}

// A refused request that names a run manager: one the program does not have
// is reported as such.
void check_run_manager(Program& p, const std::string& id, Result& r) {
  if (r.exit != exitRefused) return;
  quarnClient::NameList ids;
  p.begin_call();
  if (p.getRunManagerList(ids) != 0) return;
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) r.fail(exitUnknownId, unknown_run_manager(p, id));
}

void check_known_parameter(Program& p, const std::string& id, const std::string& name, Result& r) {
  check_known(p, id, r);
  if (r.exit != exitRefused) return;
  quarnClient::NameList names;
  p.begin_call();
  if (p.getParametersList(id, names) != 0) return;
  if (std::find(names.begin(), names.end(), name) == names.end())
    r.fail(exitUnknownId, id + " has no parameter " + name + " (" + r.error + ")");
}

}  // namespace quarnctl
