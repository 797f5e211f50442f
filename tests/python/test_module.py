"""The module itself: docstring, registered names, import-time version check."""
import glob
import os
import shutil
import subprocess
import sys

import pytest

import quorvel


def test_docstring_and_classes_in_registration_order():
    assert quorvel.__doc__ == "quorvel - Light-weight MCMC sampling in Python"
    public = [k for k in vars(quorvel) if not k.startswith("_")]
    assert public == ["RWMH", "MALA", "HMC", "NUTS"]


def other_interpreters():
    """Interpreters of other minor versions than this one found on the machine."""
    candidates = os.environ.get("QUORVEL_PYTHONS", "").split()
    candidates += sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3.*[0-9]")))
    candidates += [shutil.which("python3.%d" % minor) for minor in range(8, 15)]
    seen = {tuple(sys.version_info[:2])}
    for path in filter(None, candidates):
        out = subprocess.run([path, "-c", "import sys; print(*sys.version_info[:2])"],
                             capture_output=True, text=True)
        if out.returncode != 0:
            continue
        version = tuple(int(v) for v in out.stdout.split())
        if version not in seen:
            seen.add(version)
            yield path


def test_import_under_another_interpreter_is_refused(tmp_path):
    """The module checks the interpreter version it was compiled for."""
    shutil.copy(quorvel.__file__, tmp_path / "quorvel.so")
    expected = ("ImportError: Python version mismatch: module was compiled for Python %d.%d, but "
                "the interpreter version is incompatible: " % sys.version_info[:2])
    checked = 0
    for other in other_interpreters():
        out = subprocess.run([other, "-c", "import quorvel"], cwd=tmp_path, capture_output=True,
                             text=True)
        assert out.returncode != 0
        if "undefined symbol" in out.stderr:
            continue  # that interpreter cannot even load this build
        assert expected in out.stderr
        checked += 1
    if not checked:
        pytest.skip("no interpreter of another version that can load this build")
