"""The versions of quorvel, of what it runs on and of what it was built with,
for bug reports: `quorvel_chains.show_versions()` or
`python -m quorvel_chains --version`."""
import platform
import sys
from typing import Dict, Optional, TextIO

try:
    from importlib.metadata import PackageNotFoundError, version as _dist_version
except ImportError:  # pragma: no cover - Python 3.8 has it; kept for odd installs
    _dist_version = None  # type: ignore[assignment]
    PackageNotFoundError = Exception  # type: ignore[assignment,misc]

# Distributions whose versions matter for a report, by the name pip knows
# (ArviZ 1's parts too: the result's form follows the installed ArviZ).
_DEPENDENCIES = ("numpy", "arviz", "arviz-base", "arviz-stats", "xarray", "h5netcdf", "h5py",
                 "cloudpickle", "tqdm", "numba", "dask", "distributed")


def _installed(name: str) -> Optional[str]:
    if _dist_version is None:
        return None
    try:
        return _dist_version(name)
    except PackageNotFoundError:
        return None


def _build_info() -> Dict[str, str]:
    """What CMake wrote at build time; empty when run from a source tree."""
    try:
        from . import _build_info as info
    except ImportError:
        return {}
    return {k: v for k, v in vars(info).items() if not k.startswith("_") and isinstance(v, str)}


def _package_version() -> str:
    return _installed("quorvel") or _build_info().get("version") or "unknown"


__version__ = _package_version()
"""The version of quorvel, set once in its pyproject.toml and read from the
installed distribution's metadata."""


def versions() -> Dict[str, str]:
    """The versions of quorvel, Python, the platform, quorvel's build and its
    dependencies.

    Returns
    -------
    dict of str to str
        Name -> version (or a short description): ``quorvel``, ``python``,
        ``platform``, ``machine``, ``eigen``, ``compiler``, ``build type``,
        ``fp flags``, ``pybind11``, then the dependencies by the names pip
        knows (``numpy``, ``arviz``, ...); "not installed" for an optional
        dependency that is missing.
    """
    build = _build_info()
    unknown = "unknown (no build information: not an installed build)"
    out = {
        "quorvel": _package_version(),
        "python": "%s (%s)" % (sys.version.replace("\n", " "), platform.python_implementation()),
        "platform": platform.platform(),
        "machine": platform.machine(),
        "eigen": ("%s (%s)" % (build["eigen_version"], build.get("eigen_origin", ""))
                  if "eigen_version" in build else unknown),
        "compiler": build.get("compiler", unknown),
        "build type": build.get("build_type", unknown),
        "fp flags": build.get("fp_flags", unknown),
        "pybind11": build.get("pybind11_version", unknown),
    }
    for name in _DEPENDENCIES:
        out[name] = _installed(name) or "not installed"
    return out


def show_versions(file: Optional[TextIO] = None) -> None:
    """Prints the versions of quorvel, Python, the platform, NumPy, ArviZ and
    the other dependencies, and the Eigen, compiler and floating-point flags
    the installation was built with: paste it into a bug report.

    ``python -m quorvel_chains --version`` prints the same.

    Parameters
    ----------
    file
        Where to write: a text stream, standard output by default.
    """
    stream = sys.stdout if file is None else file
    items = versions()
    width = max(len(k) for k in items)
    stream.write("quorvel_chains %s\n\n" % items["quorvel"])
    for key, value in items.items():
        stream.write("%-*s : %s\n" % (width, key, value))
