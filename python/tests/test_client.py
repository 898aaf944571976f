"""The client against the served demo (every call, refusals, credentials)
and against an HTTPS program with an operator and an observer; programs
that refuse connections, say nothing, or are no Quarn program."""

import http.server
import os
import re
import socket
import threading

import pytest

import quarn
from conftest import program, run
from records import check_records, record_dtype


@pytest.fixture
def demo(serve, tmp_path):
    d = serve([program("daq_serve"), "--serve", "127.0.0.1:0", "-n", "2000", "-b", "64", "-o", str(tmp_path / "data")])
    d.data = tmp_path / "data"
    return d


def refusal(call):
    with pytest.raises(quarn.Refused) as e:
        call()
    return e.value


def test_objects_and_parameters(demo):
    c = quarn.Client(demo.url)
    o = c.objects()
    assert o["role"] == "open" and o["address"] == demo.address
    assert [rm["id"] for rm in o["runManagers"]] == ["daq"] == c.run_managers()
    assert "pipe" in [m["id"] for m in o["runManagers"][0]["modules"]]
    assert c.status("daq")["kind"] == "run_manager" and c.status("pipe")["kind"] == "module"
    assert {"max_events", "max_file_kb", "compressors"} <= set(c.parameters("daq"))
    assert c.parameters("pipe")["record_bytes"] == 64
    assert c.set_parameter("pipe", "record_bytes", 128) == 128
    assert c.parameters("pipe")["record_bytes"] == 128
    for call, status in [
        (lambda: c.status("nosuch"), 404),
        (lambda: c.set_parameter("pipe", "nosuch", 1), 404),
        (lambda: c.set_parameter("pipe", "record_bytes", "many"), 400),
        (lambda: c.set_parameter("pipe", "record_bytes", 2**40), 400),  # beyond an int
        (lambda: c.set_parameter("daq", "max_events", -1), 400),  # an unsigned int
        (lambda: c.start("nosuch"), 404),
    ]:
        r = refusal(call)
        assert r.status == status and r.reason, r
    # A value the demo's settings do not take is put back at once: the answer
    # is the value as it is afterwards.
    assert c.set_parameter("pipe", "record_bytes", 4) == 128
    assert c.parameters("pipe")["record_bytes"] == 128


def test_a_run_through_every_command(demo):
    c = quarn.Client(demo.url)
    assert c.set_parameter("pipe", "record_bytes", 96) == 96
    c.set_max_events("daq", 0)  # until stopped
    assert c.get_ready("daq")["status"] == "Ready"
    assert c.start("daq")["status"] in quarn.client.BUSY_STATES
    again = refusal(lambda: c.start("daq"))
    assert again.status == 409 and "daq" in again.reason
    assert c.pause("daq")["status"] == "Paused"
    assert c.resume("daq")["status"] == "Running"
    assert set(c.monitor("daq")) >= {"text", "bytes"}
    c.reset_monitor("daq")
    c.stop("daq")
    st = c.wait_until_idle("daq", 120)
    assert st["status"] not in quarn.client.BUSY_STATES and st["written"] > 0
    # A bounded run, read back: the records of 96 bytes, every one its own.
    c.set_max_events("daq", 500)
    assert c.status("daq")["maxEvents"] == 500
    c.start("daq")
    st = c.wait_until_idle("daq", 120)
    assert st["written"] == 500
    code, out = run([program("daq"), "-c", "-r", "2", "-o", str(demo.data)])
    assert code == 0 and "verified 500 events" in out, out
    check_records(quarn.read_series(demo.data / "run2_000.dat", **quarn.DEMO).as_array(record_dtype(96)))
    assert c.reset("daq")["status"] not in quarn.client.BUSY_STATES
    with pytest.raises(ValueError):
        c.set_max_events("daq", -1)


def test_catalogue_runs_and_comments(serve, tmp_path):
    db = tmp_path / "runs.db"
    try:
        d = serve(
            [program("daq_serve"), "--serve", "127.0.0.1:0", "-n", "2000", "-b", "64", "-o", str(tmp_path / "data"),
             "--catalog", "sqlite:%s" % db, "--experiment", "py"],
            env={"QUARN_USER": "shift", "QUARN_PASSWORD": "secret"},
        )
    except AssertionError as e:
        if "no run catalogue" in str(e):
            pytest.skip("this build of the demo has no run catalogue")
        raise
    c = quarn.Client(d.url, "shift", "secret")
    numbers = []
    for n in (100, 200, 300):
        c.set_max_events("daq", n)
        c.start("daq")
        c.wait_until_idle("daq", 120)
        numbers.append(c.status("daq")["run"])
    assert numbers == [1, 2, 3]
    runs = c.runs(last=3)
    assert [r["run"] for r in runs] == numbers[::-1]
    assert [r["written"] for r in runs] == [300, 200, 100]
    assert {r["experiment"] for r in runs} == {"py"} and {r["runManager"] for r in runs} == {"daq"}
    assert [r["endReason"] for r in runs] == ["max-events"] * 3 and [r["endUser"] for r in runs] == [None] * 3
    assert [r["run"] for r in c.runs(last=1)] == [3] and len(c.runs()) == 3
    whole = c.run(1)
    assert whole["run"] == 1 and whole["written"] == 100 and whole["endedAt"] > whole["startedAt"]
    assert {"object": "daq", "name": "max_events", "type": "unsigned int", "value": 100} in whole["parameters"]
    files = whole["files"]
    assert files and sum(f["events"] for f in files) == 100
    for f in files:
        assert f["name"].endswith(".dat") and "/run1_" in f["name"] and not f["cut"]
        assert f["bytes"] == os.stat(f["name"]).st_size
    # A comment on a run named, and one on the last run.
    stored = c.comment("beam off at 12:00", run=1)
    assert stored["run"] == 1 and stored["text"] == "beam off at 12:00" and stored["user"] == "shift"
    assert stored["at"]
    assert c.comment("magnet ramped")["run"] == 3
    assert [(x["user"], x["text"]) for x in c.run(1)["comments"]] == [("shift", "beam off at 12:00")]
    assert [x["text"] for x in c.run(3)["comments"]] == ["magnet ramped"]
    assert c.run(2)["comments"] == []
    for call, status in [
        (lambda: c.run(999999), 404),
        (lambda: c.comment("to nowhere", run=999999), 404),
        (lambda: c.comment(""), 400),
    ]:
        assert refusal(call).status == status
    assert refusal(lambda: quarn.Client(d.url).runs()).status == 401


def test_credentials(serve, tmp_path, monkeypatch):
    d = serve(
        [program("daq_serve"), "--serve", "127.0.0.1:0", "-n", "100", "-o", str(tmp_path / "data")],
        env={"QUARN_USER": "shift", "QUARN_PASSWORD": "secret"},
    )
    for user, password in [(None, None), ("shift", "wrong"), ("someone", "secret")]:
        r = refusal(lambda: quarn.Client(d.url, user, password).objects())
        assert r.status == 401, (user, r)
    c = quarn.Client(d.url, "shift", "secret")
    assert c.objects()["role"] == "operator"
    assert c.set_max_events("daq", 10)
    # The console's variables, as quarnctl reads them.
    monkeypatch.setenv("QUARN_URL", d.address)
    monkeypatch.setenv("QUARN_USER", "shift")
    monkeypatch.setenv("QUARN_PASSWORD", "secret")
    assert quarn.Client().objects()["role"] == "operator"
    monkeypatch.delenv("QUARN_PASSWORD")
    for args, text in [
        ((), "a user needs a password"),
        ((None, None, "secret"), None),  # the user from QUARN_USER
        (("ftp://" + d.address,), "http:// or https://"),
        (("",), "names no program"),
        (("http://:80",), "names no host"),
        (("a b:80",), "no blanks"),
    ]:
        if text is None:
            assert quarn.Client(*args).objects()["role"] == "operator"
        else:
            with pytest.raises(ValueError, match=text):
                quarn.Client(*args)
    monkeypatch.delenv("QUARN_URL")
    monkeypatch.delenv("QUARN_USER")
    with pytest.raises(ValueError, match="QUARN_URL"):
        quarn.Client()
    with pytest.raises(ValueError, match="a password needs a user"):
        quarn.Client(d.url, password="secret")


def test_https_operator_and_observer(serve, pki, monkeypatch):
    p = serve([program("tls_program"), pki["cert"], pki["key"]])
    url = "https://" + p.address
    op = quarn.Client(url, "shift", "secret", cafile=pki["ca"])
    assert op.objects()["role"] == "operator"
    assert op.set_parameter("adc", "threshold", 5) == 5
    assert op.set_parameter("adc", "gain", 2.5) == 2.5
    look = quarn.Client(url, "look", "only", cafile=pki["ca"])
    assert look.objects()["role"] == "observer"
    assert look.parameters("adc") == {"threshold": 5, "gain": 2.5}
    assert refusal(lambda: look.set_parameter("adc", "threshold", 6)).status == 403
    assert refusal(lambda: look.start("rm")).status == 403
    assert refusal(lambda: quarn.Client(url, cafile=pki["ca"]).objects()).status == 401
    # A certificate of another CA, or none known: no credential goes out.
    for cafile in (pki["other_ca"], None):
        with pytest.raises(quarn.Unreachable, match="certificate"):
            quarn.Client(url, "shift", "secret", cafile=cafile).objects()
    monkeypatch.setenv("QUARN_CACERT", pki["ca"])
    assert quarn.Client(url, "shift", "secret").objects()["role"] == "operator"
    # Plain HTTP to the HTTPS port is not an answer.
    with pytest.raises(quarn.Error):
        quarn.Client("http://" + p.address, "shift", "secret", timeout=5).objects()


class _NotQuarn(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.end_headers()
        self.wfile.write(b"<html>a web server</html>")

    def log_message(self, *args):
        pass


def test_programs_that_do_not_answer():
    # A port nobody listens on: held bound (not listening) meanwhile, so no
    # other program of a busy machine can take it between the two steps.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
        with pytest.raises(quarn.Unreachable, match="connection refused") as e:
            quarn.Client("127.0.0.1:%d" % closed).objects()
    assert not e.value.timed_out
    # A program that takes the connection and never answers.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        with pytest.raises(quarn.Unreachable, match="no answer within") as e:
            quarn.Client("127.0.0.1:%d" % silent.getsockname()[1], timeout=0.5).objects()
        assert e.value.timed_out
    # A web server that is no Quarn program.
    server = http.server.HTTPServer(("127.0.0.1", 0), _NotQuarn)
    t = threading.Thread(target=server.serve_forever, daemon=True)
    t.start()
    try:
        with pytest.raises(quarn.Error, match="not JSON"):
            quarn.Client("127.0.0.1:%d" % server.server_address[1]).objects()
    finally:
        server.shutdown()
        server.server_close()
