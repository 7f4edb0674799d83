#!/usr/bin/env python3
"""Reading and writing accepted notebooks, each figure a ratio against its anchor in the same run.

Usage: bench/reader_ratio.py [--dorv BINARY] [--python INTERPRETER] [--floor BINARY]
                             [--repeat N] [SIZE ...]

For each size (code cells; default 100 500 1000 2000) a notebook from gen_notebook.py is measured:
- accept: `dorv accept --all --stdin` against Python's json.load + json.dumps(indent=1,
  sort_keys=True, ensure_ascii=False), the pairs alternating; median times and their ratio;
- memory: dorv's peak resident memory over the size of the notebook it writes, also net of the
  peak of the same command on an empty notebook (the process itself), which dominates small sizes;
- view: `dorv view --filter cell:none` against a DOM parse of the same file by simdjson
  (bench/simdjson_parse, built with the benchmarks), alternating; median times and their ratio.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
PYTHON_REFERENCE = ("import json, sys\n"
                    "nb = json.load(sys.stdin)\n"
                    "sys.stdout.write(json.dumps(nb, indent=1, sort_keys=True, ensure_ascii=False)"
                    " + '\\n')\n")


def run(argv, input_path):
    """Wall time (s) and peak resident memory (MiB) of `argv` fed with the file."""
    with open(input_path, "rb") as stdin, open(os.devnull, "wb") as devnull:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, stdin=stdin, stdout=devnull)
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv} failed with status {status}")
    return elapsed, usage.ru_maxrss / 1024


def pairs(first, second, input_path, repeat):
    """Median times and peak memories of two commands run in alternating pairs."""
    a, b = [], []
    for _ in range(repeat):
        a.append(run(first, input_path))
        b.append(run(second, input_path))
    return ((statistics.median(t for t, _ in a), max(m for _, m in a)),
            (statistics.median(t for t, _ in b), max(m for _, m in b)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dorv", default=os.path.join(REPO, "build", "dorv"))
    parser.add_argument("--python", default="/usr/bin/python3")
    parser.add_argument("--floor", default=os.path.join(REPO, "build", "bench", "simdjson_parse"))
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("sizes", nargs="*", type=int, default=[100, 500, 1000, 2000])
    args = parser.parse_args()
    dorv = os.path.abspath(args.dorv)
    with tempfile.TemporaryDirectory() as tmp:
        empty = os.path.join(tmp, "empty.ipynb")
        with open(empty, "w", encoding="utf-8") as f:
            f.write('{"cells": [], "metadata": {}, "nbformat": 4, "nbformat_minor": 5}\n')
        floor_m = max(run([dorv, "accept", "--all", "--stdin", empty], empty)[1]
                      for _ in range(args.repeat))
        print(f"{'cells':>6} {'MiB':>7} | {'accept s':>9} {'python s':>9} {'ratio':>6} | "
              f"{'peak MiB':>9} {'x size':>6} {'net x':>6} | {'view s':>7} {'simdjson':>8} "
              f"{'ratio':>6}")
        for size in args.sizes:
            notebook = os.path.join(tmp, f"nb{size}.ipynb")
            subprocess.run([args.python, os.path.join(HERE, "gen_notebook.py"), str(size),
                            notebook], check=True)
            mib = os.path.getsize(notebook) / (1024 * 1024)
            (accept_t, accept_m), (py_t, _) = pairs(
                [dorv, "accept", "--all", "--stdin", notebook],
                [args.python, "-c", PYTHON_REFERENCE], notebook, args.repeat)
            (view_t, _), (floor_t, _) = pairs(
                [dorv, "view", "--filter", "cell:none", notebook], [args.floor, notebook],
                notebook, args.repeat)
            print(f"{size:>6} {mib:>7.1f} | {accept_t:>9.3f} {py_t:>9.3f} {accept_t / py_t:>6.2f} | "
                  f"{accept_m:>9.1f} {accept_m / mib:>6.2f} {(accept_m - floor_m) / mib:>6.2f} | "
                  f"{view_t:>7.3f} {floor_t:>8.3f} "
                  f"{view_t / floor_t:>6.2f}", flush=True)


if __name__ == "__main__":
    main()
