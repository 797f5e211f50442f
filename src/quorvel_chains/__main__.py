"""`python -m quorvel_chains --version`: the versions of quorvel, its
dependencies and its build, for bug reports."""
import argparse
import sys
from typing import List, Optional

from ._versions import show_versions


def main(argv: Optional[List[str]] = None) -> int:
    """The command: prints the versions with ``--version``, else the help.

    Parameters
    ----------
    argv
        The arguments, without the program name; by default ``sys.argv[1:]``.

    Returns
    -------
    int
        The exit status, 0.
    """
    parser = argparse.ArgumentParser(
        prog="python -m quorvel_chains",
        description="quorvel_chains: many MCMC chains of one target. This command prints "
                    "versions for bug reports.")
    parser.add_argument("--version", action="store_true",
                        help="print the versions of quorvel, Python, NumPy, ArviZ and the other "
                             "dependencies, and the Eigen and compiler of the build")
    args = parser.parse_args(argv)
    if not args.version:
        parser.print_help()
        return 0
    show_versions()
    return 0


if __name__ == "__main__":
    sys.exit(main())
