#!/usr/bin/env python3
"""`dorv status` against `dorv view --filter cell:none` on the same notebook.

Usage: bench/status_vs_view.py [DORV_BINARY] [CELLS]   (defaults build/dorv, 500)

Both commands load the same generated notebook of accepted code cells; `view` with a filter that
matches no cell id does nothing else, while `status` diagnoses every code cell (snapshot
comparison and diff check). Prints the best wall time and the best CPU time (user + system) of
each and their ratios (target <= 1.3); CPU time varies less on a busy machine.
"""

import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
DORV = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "build", "dorv"))
CELLS = int(sys.argv[2]) if len(sys.argv) > 2 else 500


def best_times(argv, repeat=9):
    """Best wall and CPU times (s) of `argv`, which must print "[]" and exit with 0."""
    best_wall, best_cpu = float("inf"), float("inf")
    for _ in range(repeat):
        with tempfile.TemporaryFile() as out:
            start = time.perf_counter()
            proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.DEVNULL)
            _, status, usage = os.wait4(proc.pid, 0)
            wall = time.perf_counter() - start
            out.seek(0)
            printed = out.read()
        code = os.waitstatus_to_exitcode(status)
        if code != 0 or printed != b"[]\n":
            sys.exit(f"{argv} failed with exit code {code}: {printed[:200]!r}")
        best_wall = min(best_wall, wall)
        best_cpu = min(best_cpu, usage.ru_utime + usage.ru_stime)
    return best_wall, best_cpu


def main():
    with tempfile.TemporaryDirectory() as tmp:
        notebook = os.path.join(tmp, "bench.ipynb")
        subprocess.run([sys.executable, os.path.join(HERE, "gen_notebook.py"), str(CELLS),
                        notebook], check=True)
        size = os.path.getsize(notebook) / (1024 * 1024)
        view_wall, view_cpu = best_times([DORV, "view", notebook, "--filter", "cell:none"])
        status_wall, status_cpu = best_times([DORV, "status", notebook])
        print(f"{CELLS} accepted code cells ({size:.1f} MiB):       wall        cpu")
        print(f"  view --filter cell:none {view_wall * 1000:8.1f} ms {view_cpu * 1000:8.1f} ms")
        print(f"  status                  {status_wall * 1000:8.1f} ms {status_cpu * 1000:8.1f} ms")
        print(f"  ratio status / view     {status_wall / view_wall:8.2f}    {status_cpu / view_cpu:8.2f}"
              "    (target <= 1.3)")


if __name__ == "__main__":
    main()
