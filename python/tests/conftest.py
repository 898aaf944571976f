"""What the package's tests share: the built programs (paths in the
environment, set by the build's ctest test), started in a scratch directory
and found by the "serving on HOST:PORT" line of their output."""

import os
import re
import shutil
import signal
import subprocess
import time

import pytest

PROGRAMS = {
    "daq": "QUARN_TEST_DAQ",
    "daq_serve": "QUARN_TEST_DAQ_SERVE",
    "builder": "QUARN_TEST_BUILDER",
    "tls_program": "QUARN_TEST_TLS_PROGRAM",
}


def program(key):
    path = os.environ.get(PROGRAMS[key])
    if not path:
        pytest.skip("%s is not set: run the tests through ctest" % PROGRAMS[key])
    return path


@pytest.fixture(autouse=True)
def no_console_environment(monkeypatch):
    """The console's variables of whoever runs the tests stay out of them."""
    for name in ("QUARN_URL", "QUARN_USER", "QUARN_PASSWORD", "QUARN_CACERT"):
        monkeypatch.delenv(name, raising=False)


class Served:
    """A program started with its output in a log file; stopped (SIGTERM,
    then SIGKILL) at the end of the test."""

    def __init__(self, argv, log, env=None):
        self.argv = argv
        self.log = log
        self._out = open(log, "wb")
        full = dict(os.environ)
        for name in ("QUARN_USER", "QUARN_PASSWORD"):
            full.pop(name, None)
        full.update(env or {})
        self.proc = subprocess.Popen(argv, stdout=self._out, stderr=subprocess.STDOUT, env=full)
        self.address = self.wait_for(r"serving on (127\.0\.0\.1:\d+)")
        self.url = "http://" + self.address

    def text(self):
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, pattern, bound=60):
        """The first group of pattern in the output, once it is there."""
        until = time.monotonic() + bound
        while time.monotonic() < until:
            m = re.search(pattern, self.text())
            if m:
                return m.group(1)
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        raise AssertionError("%s did not print %r:\n%s" % (self.argv[0], pattern, self.text()))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(30)
        self._out.close()
        return self.proc.returncode


@pytest.fixture
def serve(tmp_path):
    """serve(argv, env=None) starts a program; every one is stopped after
    the test."""
    started = []

    def start(argv, env=None, name=None):
        s = Served(argv, str(tmp_path / ("%s-%d.log" % (name or os.path.basename(argv[0]), len(started)))), env)
        started.append(s)
        return s

    yield start
    for s in reversed(started):
        s.stop()


def run(argv, **kw):
    """A program run to its end: (exit status, its output)."""
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300, **kw)
    return p.returncode, p.stdout.decode("utf-8", "replace")


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """A throw-away CA and a certificate of it for 127.0.0.1 and localhost,
    made with openssl: {"ca", "cert", "key", "other_ca"}."""
    if not shutil.which("openssl"):
        pytest.skip("no openssl command")
    d = tmp_path_factory.mktemp("pki")

    def openssl(*args):
        code, out = run(["openssl"] + list(args), cwd=d)
        assert code == 0, out

    (d / "service.ext").write_text(
        "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
    )
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", *ec, "-days", "2", "-subj", "/CN=Quarn test " + ca, "-keyout", ca + ".key",
                "-out", ca + ".pem")
    openssl("req", *ec, "-subj", "/CN=Quarn service", "-keyout", "service.key", "-out", "service.csr")
    openssl("x509", "-req", "-days", "2", "-set_serial", "1", "-in", "service.csr", "-CA", "ca.pem", "-CAkey",
            "ca.key", "-extfile", "service.ext", "-out", "service.pem")
    return {"ca": str(d / "ca.pem"), "other_ca": str(d / "other-ca.pem"), "cert": str(d / "service.pem"),
            "key": str(d / "service.key")}
