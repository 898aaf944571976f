"""Set-ups from Python: an event builder and two front-ends started and
stopped in quarnctl's order, their built events read back and compared
with quarn-builder --check; set-ups that cannot start; malformed files."""

import os
import re
import shutil
import socket

import pytest

import quarn
from conftest import program, run
from records import check_records, record_dtype

EVENTS = 5000
RECORD_BYTES = 64


def acquisition(serve, tmp_path, frontends=2):
    """A builder of sources 1..frontends and a front-end for each, sending
    EVENTS records a run: (builder, [front-ends])."""
    argv = [program("builder"), "--serve", "0", "-o", str(tmp_path / "built"), "-m", "64", "--timeout", "30"]
    for i in range(1, frontends + 1):
        argv += ["--source", "%d=tcp://127.0.0.1:*" % i]
    builder = serve(argv, name="builder")
    fronts = []
    for i in range(1, frontends + 1):
        endpoint = builder.wait_for(r"source %d at (\S+)" % i)
        fronts.append(
            serve(
                [program("daq_serve"), "--serve", "0", "-n", str(EVENTS), "-b", str(RECORD_BYTES), "--no-files",
                 "--send", endpoint, "--source", str(i), "-o", str(tmp_path / ("unused%d" % i))],
                name="frontend%d" % i,
            )
        )
    return builder, fronts


def setup_file(tmp_path, text):
    f = tmp_path / "daq.setup"
    f.write_text(text)
    return str(f)


def builder_check(directory, *extra):
    code, out = run([program("builder"), "--check", "-o", str(directory), "-r", "1", "--sources", "1,2", "--records",
                     *extra])
    m = re.search(r"(?:verified|cut,) (\d+)", out)
    return code, int(m.group(1)) if m else None, out


def test_start_and_stop_a_set_up_then_read_its_events(serve, tmp_path):
    builder, (fe1, fe2) = acquisition(serve, tmp_path)
    path = setup_file(
        tmp_path,
        "# two front-ends and their event builder\n"
        "frontend fe1 %s\nbuilder eb %s\nfrontend fe2 http://%s rm=daq  # the demo's one\n"
        % (fe1.address, builder.address, fe2.address),
    )
    s = quarn.Setup(path, timeout=60)
    assert [m.name for m in s.builders] == ["eb"] and [m.name for m in s.frontends] == ["fe1", "fe2"]
    assert s.start() == {"eb": ["builder"], "fe1": ["daq"], "fe2": ["daq"]}
    clients = s.clients()
    assert clients["eb"].status("builder")["status"] == "Running"
    for fe in ("fe1", "fe2"):
        assert clients[fe].wait_until_idle("daq", 300)["triggered"] == EVENTS
    # Started again while the builder runs: refused, nothing started.
    with pytest.raises(quarn.SetupFailed, match="in a run already.*nothing is started"):
        s.start()
    assert s.stop() == {"eb": ["builder"], "fe1": [], "fe2": []}
    assert clients["eb"].status("builder")["status"] not in quarn.client.BUSY_STATES

    code, found, out = builder_check(tmp_path / "built", "--events", str(EVENTS))
    assert code == 0 and found == EVENTS, out
    events = quarn.read_built(tmp_path / "built" / "run1_000.dat")
    assert len(events.files) == int(re.search(r"in (\d+) files", out).group(1)) > 1
    seen = []
    for ev in events:
        assert (ev.run, ev.present, ev.expected, ev.incomplete) == (1, 2, 2, False)
        assert [src for src, _ in ev.blocks] == [1, 2]
        seen.append(ev.event)
    assert sorted(seen) == list(range(EVENTS))
    for source in (1, 2):
        records = events.as_array(record_dtype(RECORD_BYTES), source=source)
        check_records(records[records["number"].argsort()])

    # The last file cut, as a builder killed while writing it leaves it.
    cut = tmp_path / "cut"
    shutil.copytree(tmp_path / "built", cut)
    last = os.path.join(cut, os.path.basename(events.files[-1]))
    with open(last, "r+b") as f:
        f.truncate(os.path.getsize(last) // 2)
    code, found, out = builder_check(cut)
    assert code == 3, out
    with pytest.warns(quarn.CutWarning, match="ends inside an event"):
        assert sum(1 for _ in quarn.read_built(cut / "run1_000.dat")) == found


def test_a_set_up_that_cannot_start_starts_nothing(serve, tmp_path):
    builder, (fe1,) = acquisition(serve, tmp_path, frontends=1)
    # The ghost's port stays bound (not listening) while it is asked, so no
    # other program of a busy machine can take it meanwhile.
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        gone = "127.0.0.1:%d" % sock.getsockname()[1]
        s = quarn.Setup(setup_file(tmp_path, "builder eb %s\nfrontend fe1 %s\nfrontend ghost %s\n"
                                             % (builder.address, fe1.address, gone)))
        with pytest.raises(quarn.SetupFailed, match="frontend ghost.*did not answer.*nothing is started") as e:
            s.start()
    assert list(e.value.failures) == ["ghost"]
    clients = s.clients()
    assert clients["eb"].status("builder")["status"] not in quarn.client.BUSY_STATES
    # A run manager the program does not have.
    s = quarn.Setup(setup_file(tmp_path, "builder eb %s rm=nosuch\nfrontend fe1 %s\n"
                                         % (builder.address, fe1.address)))
    with pytest.raises(quarn.SetupFailed, match="no run manager \"nosuch\""):
        s.start()
    # A front-end gone away by the stop: the builder is stopped all the same.
    s = quarn.Setup(setup_file(tmp_path, "builder eb %s\nfrontend fe1 %s\n" % (builder.address, fe1.address)))
    s.start()
    clients = s.clients()
    clients["fe1"].wait_until_idle("daq", 300)
    fe1.stop()
    with pytest.raises(quarn.SetupFailed, match="frontend fe1.*connection refused") as e:
        s.stop()
    assert list(e.value.failures) == ["fe1"]
    assert clients["eb"].status("builder")["status"] not in quarn.client.BUSY_STATES


@pytest.mark.parametrize(
    "text, line, why",
    [
        ("builder eb\n", 1, "without a URL"),
        ("\n# nothing\nmonitor m 127.0.0.1:1\n", 3, "is no kind of program"),
        ("builder e/b 127.0.0.1:1\n", 1, "cannot be a name"),
        ("builder eb 127.0.0.1:1\nfrontend eb 127.0.0.1:2\n", 2, "the name eb is taken \\(line 1\\)"),
        ("builder eb 127.0.0.1:1\nfrontend fe http://127.0.0.1:1\n", 2, "is eb already"),
        ("frontend fe 127.0.0.1:1 speed=9\n", 1, "unknown option"),
        ("frontend fe 127.0.0.1:1 rm=\n", 1, "rm= without a run manager"),
        ("frontend fe ftp://127.0.0.1:1\n", 1, "http:// or https://"),
        ("frontend fe 127.0.0.1:1 " + "#" * 5000 + "\n", 1, "longer than 4096 bytes"),
    ],
)
def test_malformed_set_up_files(tmp_path, text, line, why):
    path = setup_file(tmp_path, text)
    with pytest.raises(quarn.SetupError, match=re.escape(path) + ":%d: .*%s" % (line, why)):
        quarn.Setup(path)


def test_set_up_files_without_programs(tmp_path):
    with pytest.raises(quarn.SetupError, match="names no program"):
        quarn.Setup(setup_file(tmp_path, "# only a comment\n\n"))
    with pytest.raises(quarn.SetupError, match="cannot read"):
        quarn.Setup(str(tmp_path / "missing.setup"))
    s = quarn.Setup(setup_file(tmp_path, "frontend fe 127.0.0.1:1 rm=0x10,daq\n"))
    assert s.members[0].rms == ["16", "daq"]
