"""pip install of the package into a fresh venv without the network, with
Debian's setuptools as the build backend; the installed package imports."""

import os
import shutil
import subprocess
import sys

import pytest

from conftest import run


def test_pip_install_into_a_venv(tmp_path):
    source = os.environ.get("QUARN_TEST_SOURCE") or os.path.join(os.path.dirname(__file__), "..")
    # A copy, so the build's leftovers (build/, *.egg-info) stay out of the checkout.
    package = tmp_path / "python"
    shutil.copytree(source, package, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__", "tests"))
    venv = tmp_path / "venv"
    code, out = run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)])
    if code != 0 and "ensurepip" in out:
        pytest.skip("no venv with pip here (Debian: python3-venv): " + out)
    assert code == 0, out
    python = str(venv / "bin" / "python")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PIP_NO_INDEX"] = "1"
    code, out = run([python, "-m", "pip", "install", "--no-build-isolation", "--no-deps", "-q", str(package)], env=env,
                    cwd=tmp_path)
    assert code == 0, out
    p = subprocess.run([python, "-c", "import quarn, sys; print(quarn.__file__); print(sorted(quarn.__all__))"],
                       env=env, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    out = p.stdout.decode()
    assert p.returncode == 0, out
    assert out.startswith(str(venv)), out
    assert "'Client'" in out and "'read_series'" in out
