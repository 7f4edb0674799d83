"""Runs that meet a hard limit: too little memory, or a kill in the middle of writing."""

import hashlib
import json
import os
import random
import signal
import subprocess
import sys
import time
import unittest

from support import DORV, REPO, TempDirTest, code_cell, notebook, notebook_text

sys.path.insert(0, os.path.join(REPO, "bench"))
import gen_notebook  # noqa: E402  (the benchmarks' generator of large accepted notebooks)


def run_with_memory_limit(kbytes, args, cwd):
    """Runs dorv under an address-space limit of `kbytes`; returns (returncode, stderr)."""
    script = 'ulimit -v "$1"; shift; exec "$@"'
    proc = subprocess.run(["bash", "-c", script, "bash", str(kbytes), DORV] + args, cwd=cwd,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    return proc.returncode, proc.stderr.decode("utf-8", "replace")


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()


def large_notebook_text(cells):
    """An accepted notebook of `cells` code cells whose first cell was edited afterwards, so
    that accept rewrites the snapshot of every cell."""
    nb = gen_notebook.make(cells)
    nb["cells"][0]["source"] = ["# edited\n"]
    return notebook_text(nb)


class MemoryLimitTest(TempDirTest):
    def setUp(self):
        super().setUp()
        code, err = run_with_memory_limit(100_000, ["--version"], self.dir)
        if code != 0:
            # Sanitizer builds reserve more address space than any of these limits allows.
            self.skipTest(f"dorv does not start under a 100 MB address-space limit: {err.strip()}")

    def check_runs(self, text, limits, name="nb.ipynb"):
        """Runs accept under each limit: an error report with exit 1 and the file as it was,
        or success; never a signal. Gives the exit codes."""
        path = self.write_notebook(name, text)
        codes = []
        for kbytes in limits:
            with self.subTest(limit_kb=kbytes):
                self.write_notebook(name, text)
                code, err = run_with_memory_limit(kbytes, ["accept", "--all", name], self.dir)
                codes.append(code)
                self.assertIn(code, (0, 1), err[-2000:])
                self.assertEqual(sorted(os.listdir(self.dir)), [name])
                if code == 1:
                    self.assertTrue(err.startswith("Error: "), err[-2000:])
                    self.assertTrue(err.endswith("memory allocation failed\n"), err[-2000:])
                    self.assertEqual(self.read(path), text)
                else:
                    self.assertEqual(err, "")
                    json.loads(self.read(path))
        return codes

    def test_many_short_cells(self):
        # Accepting every one of 3,000 cells stores 4.5 million snapshot entries: far more than
        # these limits hold, so memory runs out while the snapshots are stored.
        text = notebook_text(notebook([code_cell(f"x{i} = {i}\n", cell_id=f"c{i}")
                                       for i in range(3000)]))
        codes = self.check_runs(text, range(300_000, 900_001, 150_000))
        self.assertEqual(set(codes), {1})

    def test_large_notebook_at_every_stage(self):
        # Limits from too little to read the file, through parsing, accepting and writing, to
        # enough for the whole command.
        text = large_notebook_text(300)
        codes = self.check_runs(text, range(30_000, 240_001, 15_000))
        self.assertIn(1, codes)
        self.assertEqual(codes[-1], 0)


class KillTest(TempDirTest):
    KILLS = 30

    def test_killed_accept_leaves_old_or_new_file_and_nothing_else(self):
        name = "nb.ipynb"
        path = self.path(name)
        old_text = large_notebook_text(600)  # about 20 MB
        self.write_notebook(name, old_text)
        old = digest(path)
        started = time.monotonic()
        self.assertEqual(subprocess.run([DORV, "accept", "--all", name], cwd=self.dir).returncode, 0)
        whole_run = time.monotonic() - started
        new = digest(path)
        self.assertNotEqual(old, new)
        seed = int.from_bytes(os.urandom(4), "little")
        moments = random.Random(seed)
        outcomes = {old: 0, new: 0}
        for kill in range(self.KILLS):
            self.write_notebook(name, old_text)
            proc = subprocess.Popen([DORV, "accept", "--all", name], cwd=self.dir,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            time.sleep(moments.uniform(0, whole_run))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            context = f"kill {kill} (seed {seed})"
            self.assertEqual(os.listdir(self.dir), [name], context)
            got = digest(path)
            self.assertIn(got, outcomes, context)
            outcomes[got] += 1


if __name__ == "__main__":
    unittest.main()
