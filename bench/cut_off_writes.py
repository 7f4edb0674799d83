#!/usr/bin/env python3
"""Writes in place that are cut off, and what readers see of them, for one or two dorv binaries.

Usage: bench/cut_off_writes.py [--kills N] [--writes N] [--runs N] BINARY [BINARY]

For each binary (say the one before a change and the one after):
- kills: an in-place `update` (the notebook has a second hard link) is killed with SIGKILL N
  times: at random moments of its run, and at each syscall of its write in turn (strace's
  injection, when strace is installed). Counted after each kill: notebooks that are neither the
  old text nor the new, copies `.nb.ipynb.dorv-old` that are not the whole old text, and
  notebooks that are still torn once the next command (`status`) has run;
- torn reads: N in-place writes, each with two `view` readers started beside it; a read that
  fails counts as torn;
- in place / rename: `update` of a large notebook with a second hard link against the same
  `update` of it with one name, alternating, medians and their ratio.
With two binaries, also `view` of the large notebook by the second against the first,
alternating, medians and their ratio.
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gen_notebook  # noqa: E402

LONG = {"description": "long", "priority": 0, "source": "x = 1\n" * 4000}
SHORT = {"description": "d", "priority": 0, "source": "s = 1\n"}
STEPS = "copy_file_range,fsync,linkat,renameat,renameat2,pwrite64,ftruncate,unlinkat"


def text_of(nb):
    return json.dumps(nb, indent=1, sort_keys=True, ensure_ascii=False) + "\n"


def update_args(fixture, cell):
    return ["update", "nb.ipynb", "--data", json.dumps({"cell_id": cell, "fixtures": {"f": fixture}})]


class Folder:
    def __init__(self, cells):
        self.dir = tempfile.mkdtemp(prefix="dorv-cut-")
        nb = gen_notebook.make(cells, small=False)
        self.cell = nb["cells"][0]["id"]
        nb["cells"][0]["metadata"]["dorv"]["fixtures"] = {"f": LONG}
        self.old = text_of(nb)

    def path(self, name):
        return os.path.join(self.dir, name)

    def reset(self, linked=True):
        for name in os.listdir(self.dir):
            os.remove(self.path(name))
        with open(self.path("nb.ipynb"), "w") as f:
            f.write(self.old)
        if linked:
            os.link(self.path("nb.ipynb"), self.path("other.ipynb"))

    def read(self, name):
        try:
            with open(self.path(name)) as f:
                return f.read()
        except FileNotFoundError:
            return None


def kills(dorv, folder, total):
    args = [dorv] + update_args(SHORT, folder.cell)
    folder.reset()
    start = time.perf_counter()
    subprocess.run(args, cwd=folder.dir, check=True, capture_output=True)
    took = time.perf_counter() - start
    new = folder.read("nb.ipynb")
    moments = []
    if shutil.which("strace"):
        folder.reset()
        trace = folder.path("..trace")
        subprocess.run(["strace", "-f", "-qq", "-e", f"trace={STEPS}", "-o", trace] + args,
                       cwd=folder.dir, check=True, capture_output=True)
        names = [m.group(1) for line in open(trace)
                 if (m := re.match(r"(?:\[pid +\d+\] |\d+ +)?(\w+)\(", line))]
        os.remove(trace)
        steps = [(n, names[:i + 1].count(n)) for i, n in enumerate(names)]
        per_step = max(1, total // 2 // max(1, len(steps)))
        moments = [step for step in steps for _ in range(per_step)]
    moments += [None] * (total - len(moments))
    torn = partial = torn_after = 0
    for moment in moments:
        folder.reset()
        if moment is None:
            proc = subprocess.Popen(args, cwd=folder.dir, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            time.sleep(random.uniform(0, took))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
        else:
            name, count = moment
            subprocess.run(["strace", "-f", "-qq", "-e", "signal=none", "-e", f"trace={name}", "-e",
                            f"inject={name}:signal=KILL:when={count}", "-o", os.devnull] + args,
                           cwd=folder.dir, capture_output=True)
        if folder.read("nb.ipynb") not in (folder.old, new):
            torn += 1
        copy = folder.read(".nb.ipynb.dorv-old")
        if copy is not None and copy != folder.old:
            partial += 1
        subprocess.run([dorv, "status", "nb.ipynb"], cwd=folder.dir, capture_output=True)
        if folder.read("nb.ipynb") not in (folder.old, new):
            torn_after += 1
    return torn, partial, torn_after


def torn_reads(dorv, folder, writes):
    folder.reset()
    failed = 0
    for i in range(writes):
        writer = subprocess.Popen([dorv] + update_args(LONG if i % 2 else SHORT, folder.cell),
                                  cwd=folder.dir, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        readers = [subprocess.Popen([dorv, "view", "nb.ipynb", "--fields", "id"], cwd=folder.dir,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                   for _ in range(2)]
        writer.wait()
        failed += sum(1 for r in readers if r.wait() != 0)
    return failed


def timed(argv, cwd):
    start = time.perf_counter()
    subprocess.run(argv, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def alternate(first, second, runs):
    a, b = [], []
    for i in range(runs):
        for side in ((first, a), (second, b)) if i % 2 == 0 else ((second, b), (first, a)):
            side[1].append(side[0]())
    return statistics.median(a), statistics.median(b)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kills", type=int, default=300)
    parser.add_argument("--writes", type=int, default=1000)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--cells", type=int, default=200, help="cells of the killed notebook")
    parser.add_argument("--large-cells", type=int, default=460, help="cells of the large one")
    parser.add_argument("binaries", nargs="+")
    options = parser.parse_args()
    small = Folder(options.cells)
    reads = Folder(20)
    large = Folder(options.large_cells)
    print(f"killed notebook {len(small.old) / 1e6:.1f} MB, large notebook "
          f"{len(large.old) / 1e6:.1f} MB")
    for dorv in options.binaries:
        dorv = os.path.abspath(dorv)
        if options.kills > 0:
            torn, partial, torn_after = kills(dorv, small, options.kills)
            print(f"{dorv}: {options.kills} kills: {torn} torn notebooks, {partial} partial "
                  f"copies, {torn_after} torn after the next command")
        if options.writes > 0:
            print(f"{dorv}: {options.writes} in-place writes: "
                  f"{torn_reads(dorv, reads, options.writes)} failed reads")

        def write(linked):
            large.reset(linked)
            return timed([dorv] + update_args(SHORT, large.cell), large.dir)

        in_place, renamed = alternate(lambda: write(True), lambda: write(False), options.runs)
        print(f"{dorv}: in place {in_place * 1e3:.0f} ms / rename {renamed * 1e3:.0f} ms = "
              f"{in_place / renamed:.2f}")
    if len(options.binaries) == 2:
        large.reset(False)
        view = [lambda d=os.path.abspath(d): timed([d, "view", "nb.ipynb"], large.dir)
                for d in options.binaries]
        first, second = alternate(view[0], view[1], options.runs)
        print(f"view: second {second * 1e3:.0f} ms / first {first * 1e3:.0f} ms = "
              f"{second / first:.3f}")
    for folder in (small, reads, large):
        shutil.rmtree(folder.dir, True)


if __name__ == "__main__":
    main()
