"""The module itself: docstring, registered names, import-time version check."""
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


def other_interpreter():
    """An interpreter of another minor version than this one, if the machine has one."""
    for candidate in os.environ.get("QUORVEL_PYTHONS", "").split() + [
        "python3.8", "python3.11", "python3.12", "python3.10", "python3.9"
    ]:
        path = shutil.which(candidate) or (candidate if os.path.isfile(candidate) else None)
        if not path:
            continue
        version = subprocess.run([path, "-c", "import sys; print(sys.version_info[:2])"],
                                 capture_output=True, text=True).stdout.strip()
        if version and version != str(tuple(sys.version_info[:2])):
            return path
    return None


def test_import_under_another_interpreter_is_refused(tmp_path):
    """The module checks the interpreter version it was compiled for."""
    other = other_interpreter()
    if other is None:
        pytest.skip("no interpreter of another version on this machine")
    shutil.copy(quorvel.__file__, tmp_path / "quorvel.so")
    out = subprocess.run([other, "-c", "import quorvel"], cwd=tmp_path, capture_output=True,
                         text=True)
    assert out.returncode != 0
    expected = ("Python version mismatch: module was compiled for Python %d.%d, but the "
                "interpreter version is incompatible: " % sys.version_info[:2])
    if "undefined symbol" in out.stderr:
        pytest.skip("the other interpreter cannot even load this build's symbols")
    assert "ImportError: " + expected in out.stderr
