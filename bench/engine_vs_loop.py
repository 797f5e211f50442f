"""The engine against a hand-written C++ loop: RWMH and HMC with a compiled
target, at d = 2, 10, 100 and 1000, identity and dense preconditioner.

Configures build/bench (CMake, Ninja, Release, QUORVEL_BUILD_BENCH=ON, no
Python module; Eigen found as the normal build finds it, through the venv's
Python), builds bench/cpp/engine_vs_loop and runs it. What is timed and how
is in the comment at the top of bench/cpp/engine_vs_loop.cpp: time per
iteration of mcmc::rwmh / mcmc::hmc ("classic") and of mcmc::chain_t with a
fixed step ("chain") over the same iterations written out by hand ("loop"),
medians of interleaved rounds (goal: engine / loop <= 1.5). Arguments after
the script's own are passed to the benchmark.

Run: .venv/py3.11/bin/python bench/engine_vs_loop.py [--jobs 2] [--no-build]
         [-- --repeat 5 --seconds 0.2 --dims 2,10,100,1000 --target normal]
"""
import argparse
import os
import shlex
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")
BIN_DIR = os.path.dirname(sys.executable)


def tool(name):
    path = os.path.join(BIN_DIR, name)
    return path if os.path.exists(path) else name


def run(cmd):
    print("+ " + " ".join(shlex.quote(c) for c in cmd), file=sys.stderr, flush=True)
    subprocess.run(cmd, check=True, cwd=ROOT)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=2, help="parallel compile jobs")
    parser.add_argument("--no-build", action="store_true", help="run the existing binary")
    args, bench_args = parser.parse_known_args()
    if bench_args[:1] == ["--"]:
        bench_args = bench_args[1:]

    if not args.no_build:
        run([tool("cmake"), "-S", ROOT, "-B", BUILD, "-G", "Ninja",
             "-DCMAKE_MAKE_PROGRAM=" + tool("ninja"), "-DCMAKE_BUILD_TYPE=Release",
             "-DPython_EXECUTABLE=" + sys.executable, "-DQUORVEL_BUILD_MODULE=OFF",
             "-DQUORVEL_BUILD_BENCH=ON", "-DQUORVEL_WERROR=ON"])
        run([tool("cmake"), "--build", BUILD, "--target", "engine_vs_loop",
             "-j%d" % args.jobs])

    binary = os.path.join(BUILD, "bench", "cpp", "engine_vs_loop")
    print("Runner: `%s`" % " ".join(["python"] + [os.path.relpath(sys.argv[0], ROOT)]
                                     + sys.argv[1:]), flush=True)
    print("CPU cores: %d; load average at the start: %s" % (
        os.cpu_count() or 0, ", ".join("%.1f" % v for v in os.getloadavg())), flush=True)
    subprocess.run([os.path.relpath(binary, ROOT)] + bench_args, check=True, cwd=ROOT)
    print("\nLoad average at the end: %s" % ", ".join("%.1f" % v for v in os.getloadavg()))


if __name__ == "__main__":
    main()
