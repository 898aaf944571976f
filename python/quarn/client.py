"""The client of a Quarn program's JSON API: run control, parameters,
monitor, the run catalogue. A Client holds no connection between calls, so
one may be shared between threads."""

import base64
import http.client
import json
import os
import socket
import ssl
import time
import urllib.error
import urllib.parse
import urllib.request

__all__ = ["Client", "Error", "Refused", "Unreachable", "BUSY_STATES"]

# The states of a run manager in a run, or on its way in or out of one.
BUSY_STATES = frozenset(("GettingReady", "Starting", "Running", "Paused", "Stopping"))

# The longest reply read; a longer one is not a Quarn program's.
MAX_REPLY_BYTES = 64 << 20


class Error(Exception):
    """Something went wrong talking to a program."""


class Refused(Error):
    """The program answered with a refusal: `reason` is its text, `status`
    the HTTP status (401 credential, 403 not allowed, 404 unknown, 409 not
    in this state, ...)."""

    def __init__(self, reason, status, retry_after=None):
        super().__init__("%s (HTTP %d)" % (reason, status))
        self.reason = reason
        self.status = status
        self.retry_after = retry_after


class Unreachable(Error):
    """The program did not answer: connection refused, unknown host, a
    certificate that does not check, or (timed_out) no answer in time."""

    def __init__(self, message, timed_out=False):
        super().__init__(message)
        self.timed_out = timed_out


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    # A redirect would carry the credential to wherever it points.
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


def _bad_url(url):
    """Why a URL cannot name a program; None when it can (quarnctl's rules)."""
    if not url:
        return "an empty URL names no program"
    if any(ord(c) <= 0x20 or ord(c) == 0x7F for c in url):
        return "a URL holds no blanks or control characters"
    if "://" in url and url.split("://", 1)[0].lower() not in ("http", "https"):
        return "URLs are http:// or https://"
    rest = url.split("://", 1)[1] if "://" in url else url
    host = rest.split("/", 1)[0]
    if not host or host.startswith(":"):
        return "the URL names no host"
    return None


class Client:
    """One program's JSON API at url (http://HOST:PORT, https://HOST:PORT
    or HOST:PORT, plain HTTP), as quarnctl addresses it: url, user,
    password and cafile default to QUARN_URL, QUARN_USER, QUARN_PASSWORD
    and QUARN_CACERT; an https:// program's certificate must chain to
    cafile (the system's store without one) and match its host. Every call
    blocks for at most timeout seconds to connect and for the answer;
    refusals raise Refused, a program that does not answer Unreachable."""

    def __init__(self, url=None, user=None, password=None, cafile=None, timeout=10):
        if url is None:
            url = os.environ.get("QUARN_URL", "")
            if not url:
                raise ValueError("no program given: pass a URL or set QUARN_URL")
        why = _bad_url(url)
        if why:
            raise ValueError("cannot speak to %r: %s" % (url, why))
        if "://" not in url:
            url = "http://" + url
        if password is not None and user is None and not os.environ.get("QUARN_USER"):
            raise ValueError("a password needs a user")
        if user is None:
            user = os.environ.get("QUARN_USER", "")
        if password is None:
            password = os.environ.get("QUARN_PASSWORD")
        if user and password is None:
            raise ValueError("a user needs a password (or QUARN_PASSWORD)")
        if cafile is None:
            cafile = os.environ.get("QUARN_CACERT") or None
        if not timeout or timeout <= 0:
            raise ValueError("the timeout is a number of seconds above 0")
        self.url = url.rstrip("/")
        self.user = user or None
        self.timeout = timeout
        self._auth = None
        if user:
            token = base64.b64encode(("%s:%s" % (user, password)).encode("utf-8")).decode("ascii")
            self._auth = "Basic " + token
        handlers = [urllib.request.ProxyHandler({}), _NoRedirect()]
        if self.url.lower().startswith("https://"):
            handlers.append(urllib.request.HTTPSHandler(context=ssl.create_default_context(cafile=cafile)))
        self._opener = urllib.request.build_opener(*handlers)

    def __repr__(self):
        return "quarn.Client(%r)" % self.url

    # ---- the program's objects ----

    def objects(self):
        """The program, its run managers (each with its modules) and the
        modules of no run manager, as GET /api/objects gives them."""
        return self._call("GET", "/api/objects")

    def status(self, id):
        """One run manager or module as a dict ("status", "triggered", ...)."""
        return self._call("GET", self._object(id))

    def run_managers(self):
        """The identifiers of the program's run managers, in its order."""
        return [rm["id"] for rm in self.objects().get("runManagers", [])]

    # ---- run control: each returns the run manager after the command ----

    def get_ready(self, id):
        return self._command(id, "getready")

    def start(self, id):
        return self._command(id, "start")

    def stop(self, id):
        return self._command(id, "stop")

    def pause(self, id):
        return self._command(id, "pause")

    def resume(self, id):
        return self._command(id, "continue")

    def reset(self, id):
        return self._command(id, "reset")

    def set_max_events(self, id, n):
        """The run manager's maximum number of events (0: no limit)."""
        if isinstance(n, bool) or not isinstance(n, int) or n < 0:
            raise ValueError("the maximum number of events is an integer, 0 or more")
        return self._call("POST", self._object(id) + "/maxevents", {"value": n})

    def wait_until_idle(self, id, timeout):
        """Blocks until run manager id is out of any run (polling every
        50 ms) and returns its status; TimeoutError after timeout seconds."""
        until = time.monotonic() + timeout
        while True:
            st = self.status(id)
            if st.get("status") not in BUSY_STATES:
                return st
            if time.monotonic() >= until:
                raise TimeoutError("run manager %s is still %s after %g s" % (id, st.get("status"), timeout))
            time.sleep(0.05)

    # ---- parameters ----

    def parameters(self, id):
        """The object's parameters as a dict of name to value (their types
        are in status(id)["parameters"])."""
        return {p["name"]: p["value"] for p in self.status(id).get("parameters", [])}

    def set_parameter(self, id, name, value):
        """Sets a parameter (value typed as the parameter: bool, int, float,
        str or a list); returns its value afterwards. A value the parameter
        refuses raises Refused (400) with its reason."""
        path = self._object(id) + "/parameters/" + urllib.parse.quote(str(name), safe="")
        return self._call("PUT", path, {"value": value}).get("value")

    # ---- monitor ----

    def monitor(self, id):
        """The run manager's monitor data: {"text": ..., "bytes": N}."""
        return self._call("GET", self._object(id) + "/monitor")

    def reset_monitor(self, id):
        return self._call("POST", self._object(id) + "/resetmonitor")

    # ---- the run catalogue ----

    def runs(self, last=None):
        """The catalogue's runs, newest first (the last 20 by default);
        Refused (503) when the program has no catalogue."""
        path = "/api/runs"
        if last is not None:
            if isinstance(last, bool) or not isinstance(last, int) or last < 1:
                raise ValueError("last is a number of runs, 1 or more")
            path += "?last=%d" % last
        return self._call("GET", path).get("runs", [])

    def run(self, number):
        """One run of the catalogue with its parameters, files and comments."""
        return self._call("GET", "/api/runs/%d" % int(number))

    def comment(self, text, run=None):
        """Adds a comment to run (the current or last one when None);
        returns it as stored, with the credential's user."""
        body = {"text": text}
        if run is not None:
            body["run"] = int(run)
        return self._call("POST", "/api/runs/comments", body)

    # ---- the wire ----

    @staticmethod
    def _object(id):
        return "/api/objects/" + urllib.parse.quote(str(id), safe="")

    def _command(self, id, command):
        return self._call("POST", self._object(id) + "/" + command)

    def _call(self, method, path, body=None):
        """One request; the decoded JSON answer."""
        headers = {"Accept": "application/json"}
        data = None
        if method != "GET":
            headers["Content-Type"] = "application/json"
            data = b"" if body is None else json.dumps(body).encode("utf-8")
        if self._auth:
            headers["Authorization"] = self._auth
        req = urllib.request.Request(self.url + path, data=data, headers=headers, method=method)
        try:
            with self._opener.open(req, timeout=self.timeout) as reply:
                raw = self._read(reply)
        except urllib.error.HTTPError as e:
            raise self._refusal(e) from None
        except urllib.error.URLError as e:
            raise self._unreachable(e.reason) from None
        except (OSError, http.client.HTTPException) as e:
            raise self._unreachable(e) from None
        try:
            return json.loads(raw.decode("utf-8")) if raw else {}
        except ValueError:
            raise Error("%s%s: the answer is not JSON: not a Quarn program's JSON API?" % (self.url, path)) from None

    @staticmethod
    def _read(reply):
        raw = reply.read(MAX_REPLY_BYTES + 1)
        if len(raw) > MAX_REPLY_BYTES:
            raise Error("an answer longer than %d bytes" % MAX_REPLY_BYTES)
        return raw

    def _refusal(self, e):
        try:
            raw = e.read(1 << 16)
        except (OSError, http.client.HTTPException):
            raw = b""
        finally:
            e.close()
        reason = None
        try:
            reason = json.loads(raw.decode("utf-8")).get("error")
        except (ValueError, AttributeError):
            pass
        if not isinstance(reason, str):
            text = raw.decode("utf-8", "replace").strip()
            reason = text if text and len(text) < 500 else (e.reason or "HTTP %d" % e.code)
        if 300 <= e.code < 400:
            reason = "the program redirects elsewhere (%s)" % e.headers.get("Location", "")
        retry = e.headers.get("Retry-After") if e.headers else None
        return Refused(str(reason), e.code, retry)

    def _unreachable(self, reason):
        if isinstance(reason, (socket.timeout, TimeoutError)):
            return Unreachable("%s: time-out: no answer within %g s" % (self.url, self.timeout), timed_out=True)
        if isinstance(reason, ConnectionRefusedError):
            return Unreachable("%s: connection refused" % self.url)
        if isinstance(reason, ssl.SSLCertVerificationError):
            return Unreachable("%s: its certificate does not check: %s" % (self.url, reason.verify_message))
        return Unreachable("%s: cannot reach the program: %s" % (self.url, reason))
