#!/usr/bin/env python3
"""Two dorv binaries side by side: a long-running `dorv lsp` each, then `view` and `status`.

Usage: bench/lsp_ab.py BINARY_A BINARY_B [--cells N] [--changes C] [--large-cells L]
                       [--pairs P] [--only lsp|commands]
       (defaults 500 cells, 100 changes, 1,500 cells, 10 pairs)

lsp: one `dorv lsp` server per binary opens the same generated notebook of N accepted code cells
(bench/gen_notebook.py); then the two are fed the notebook's whole text again as a didChange,
alternately (A then B, then B then A, ...), C times each, and each change is timed from its sending
to its publishDiagnostics. Prints each server's median and quartiles, the ratio B/A of the
medians, and each server's CPU (user + system, from /proc/PID/stat) over the changes and in all.

commands: `view --filter cell:none` and `status` of a generated notebook of L cells (1,500 cells
make about 180 MB), each binary run P times in alternated pairs; prints the median and quartiles
of the wall time, the median CPU time, and the ratios B/A.

Every ratio is B over A: pass the reference binary as A.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

from lsp_bench import URI, Client, did_change, frame

HERE = os.path.dirname(os.path.abspath(__file__))
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User + system CPU time of the running process `pid`."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def quartiles(values):
    q1, median, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return q1, median, q3


def spread(values, scale=1000.0):
    q1, median, q3 = quartiles(values)
    return f"median {median * scale:8.1f}   quartiles {q1 * scale:8.1f} - {q3 * scale:8.1f}"


def generated(cells, directory):
    path = os.path.join(directory, f"nb{cells}.ipynb")
    subprocess.run([sys.executable, os.path.join(HERE, "gen_notebook.py"), str(cells), path],
                   check=True)
    return path


def open_document(client, text):
    client.send(frame({"jsonrpc": "2.0", "method": "textDocument/didOpen",
                       "params": {"textDocument": {"uri": URI, "languageId": "json", "version": 1,
                                                   "text": text}}}))
    _, params = client.next_publication()
    if params["diagnostics"]:
        sys.exit("the generated notebook should publish no diagnostics")


def timed_change(client, change):
    start = time.perf_counter()
    client.send(change)
    arrived, params = client.next_publication()
    if params["diagnostics"]:
        sys.exit("the generated notebook should publish no diagnostics")
    return arrived - start


def lsp_ab(binaries, cells, changes, directory):
    path = generated(cells, directory)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    clients = [Client(binary) for binary in binaries]
    for client in clients:
        open_document(client, text)
    opened_cpu = [cpu_seconds(client.proc.pid) for client in clients]
    # Every change is the same whole text; the framing is made once, outside the timing.
    change = did_change(URI, 2, text)
    times = [[], []]
    for round_ in range(changes):
        order = (0, 1) if round_ % 2 == 0 else (1, 0)
        for side in order:
            times[side].append(timed_change(clients[side], change))
    end_cpu = [cpu_seconds(client.proc.pid) for client in clients]
    for client in clients:
        client.close()
    size = len(text.encode()) / (1024 * 1024)
    print(f"lsp: {cells} accepted code cells ({size:.1f} MiB), {changes} whole-text didChanges "
          f"to each server, alternated; ms from sending to publishDiagnostics")
    for side, name in enumerate("AB"):
        print(f"  {name}  {spread(times[side])}   CPU over the changes "
              f"{end_cpu[side] - opened_cpu[side]:7.2f} s, in all {end_cpu[side]:7.2f} s")
    median_ratio = statistics.median(times[1]) / statistics.median(times[0])
    cpu_ratio = (end_cpu[1] - opened_cpu[1]) / (end_cpu[0] - opened_cpu[0])
    print(f"  B/A  median {median_ratio:.3f}   CPU over the changes {cpu_ratio:.3f}   "
          f"CPU in all {end_cpu[1] / end_cpu[0]:.3f}")


def run_command(argv, ok_codes=(0,)):
    """Wall time and CPU time (user + system) of one run of `argv`."""
    with open(os.devnull, "wb") as devnull:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=devnull,
                                stderr=subprocess.PIPE)
        err = proc.stderr.read()
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code not in ok_codes:
        sys.exit(f"{argv} failed with exit code {code}: {err[-2000:].decode(errors='replace')}")
    return wall, usage.ru_utime + usage.ru_stime


def commands_ab(binaries, cells, pairs, directory):
    path = generated(cells, directory)
    size = os.path.getsize(path) / (1024 * 1024)
    print(f"commands: {cells} accepted code cells ({size:.1f} MiB), {pairs} alternated pairs; "
          f"wall ms")
    for name, args in (("view", ["view", path, "--filter", "cell:none"]),
                       ("status", ["status", path])):
        runs = [[], []]
        for pair in range(pairs):
            order = (0, 1) if pair % 2 == 0 else (1, 0)
            for side in order:
                runs[side].append(run_command([binaries[side]] + args))
        for side, label in enumerate("AB"):
            walls = [wall for wall, _ in runs[side]]
            cpu = statistics.median(cpu for _, cpu in runs[side])
            print(f"  {name:6s} {label}  {spread(walls)}   CPU median {cpu * 1000:8.1f}")
        wall_ratio = (statistics.median(w for w, _ in runs[1])
                      / statistics.median(w for w, _ in runs[0]))
        cpu_ratio = (statistics.median(c for _, c in runs[1])
                     / statistics.median(c for _, c in runs[0]))
        print(f"  {name:6s} B/A  median {wall_ratio:.3f}   CPU median {cpu_ratio:.3f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("a", help="the reference binary")
    parser.add_argument("b")
    parser.add_argument("--cells", type=int, default=500)
    parser.add_argument("--changes", type=int, default=100)
    parser.add_argument("--large-cells", type=int, default=1500)
    parser.add_argument("--pairs", type=int, default=10)
    parser.add_argument("--only", choices=["lsp", "commands"])
    args = parser.parse_args()
    binaries = [os.path.abspath(args.a), os.path.abspath(args.b)]
    print(f"A {binaries[0]}\nB {binaries[1]}\n{os.cpu_count()} processors, load average "
          f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    with tempfile.TemporaryDirectory() as directory:
        if args.only in (None, "lsp"):
            lsp_ab(binaries, args.cells, args.changes, directory)
        if args.only in (None, "commands"):
            commands_ab(binaries, args.large_cells, args.pairs, directory)
    print(f"load average at the end {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
