"""The examples run as a user runs them: the histogram of a demo series, the
shift script against the served demo."""

import os
import re
import sys

from conftest import program, run

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples")


def example(name, *args):
    return run([sys.executable, os.path.join(EXAMPLES, name)] + [str(a) for a in args])


def test_histogram_of_a_demo_series(tmp_path):
    code, out = run([program("daq"), "-n", "20000", "-b", "64", "-m", "256", "-o", str(tmp_path)])
    assert code == 0, out
    code, out = example("histogram.py", tmp_path / "run_000.dat")
    assert code == 0, out
    assert "20000 records of 64 bytes" in out
    bins = [int(n) for n in re.findall(r"^\s*\d+\s+(\d+) #", out, re.M)]
    assert len(bins) == 16 and sum(bins) == 20000 and min(bins) > 1000


def test_shift_script_takes_three_runs(serve, tmp_path):
    d = serve([program("daq_serve"), "--serve", "127.0.0.1:0", "-o", str(tmp_path / "data")])
    code, out = example("shift.py", d.url)
    assert code == 0, out
    written = [int(n) for n in re.findall(r"^run \S+: (\d+) events of", out, re.M)]
    assert written == [1000, 2000, 500], out
