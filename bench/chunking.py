"""Helpers shared by bench/chains.py and bench/fused.py: fixed chunk sizes for
quorvel_chains.sample, a count of the chunks a run made, timing, medians and
the JSON rows bench/before_after.py gathers.

Only module attributes that every release of quorvel_chains since chunked
runs has (`_sample.FIRST_CHUNK`, `MAX_CHUNK`, `CHUNK_SECONDS` and
`_run.run_chunk`) are touched, so the scripts run on old and new builds.
"""
import contextlib
import json
import os
import sys
import threading
import time

import numpy as np

from quorvel_chains import _run, _sample


@contextlib.contextmanager
def fixed_chunks(size):
    """Every chunk of `size` iterations (the last one of a chain shorter);
    None keeps the package's own chunking (a first chunk of FIRST_CHUNK,
    then chunks aiming at CHUNK_SECONDS of work)."""
    if size is None:
        yield
        return
    saved = (_sample.FIRST_CHUNK, _sample.MAX_CHUNK, _sample.CHUNK_SECONDS)
    # The next chunk is min(MAX_CHUNK, max(1, CHUNK_SECONDS * rate)): with a
    # huge CHUNK_SECONDS it is MAX_CHUNK whatever the rate.
    _sample.FIRST_CHUNK = _sample.MAX_CHUNK = size
    _sample.CHUNK_SECONDS = 1e9
    try:
        yield
    finally:
        _sample.FIRST_CHUNK, _sample.MAX_CHUNK, _sample.CHUNK_SECONDS = saved


class ChunkCounter:
    """Counts the chunks of runs in this process (cores=1 runs every chunk
    through _run.run_chunk here, threads too); a call costs a Python frame
    more."""

    def __init__(self):
        self.count = 0
        self.lock = threading.Lock()

    @contextlib.contextmanager
    def counting(self):
        real = _run.run_chunk

        def counted(*args, **kwargs):
            with self.lock:
                self.count += 1
            return real(*args, **kwargs)

        _run.run_chunk = counted
        try:
            yield
        finally:
            _run.run_chunk = real


def timed(fn):
    """(process CPU seconds, wall seconds, fn's result)."""
    cpu, wall = time.process_time(), time.perf_counter()
    out = fn()
    return time.process_time() - cpu, time.perf_counter() - wall, out


def median(values):
    return float(np.median(values)) if len(values) else float("nan")


def command_line():
    return " ".join([os.path.relpath(sys.executable)] + sys.argv)


def machine_line():
    return "CPU cores: %d; load average at the end: %s" % (
        os.cpu_count() or 0, ", ".join("%.1f" % v for v in os.getloadavg()))


def write_rows(path, rows):
    """Appends one JSON object per row (a round of one case) to `path`."""
    if not path:
        return
    with open(path, "a", encoding="utf-8") as f:
        for row in rows:
            f.write(json.dumps(row) + "\n")
