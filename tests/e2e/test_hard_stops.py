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


def run_with_memory_limit(kbytes, args, cwd, with_stdout=False):
    """Runs dorv under an address-space limit of `kbytes`; returns (returncode, stderr), or
    (returncode, stdout, stderr) `with_stdout`."""
    script = 'ulimit -v "$1"; shift; exec "$@"'
    proc = subprocess.run(["bash", "-c", script, "bash", str(kbytes), DORV] + args, cwd=cwd,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    err = proc.stderr.decode("utf-8", "replace")
    if with_stdout:
        return proc.returncode, proc.stdout.decode("utf-8", "replace"), err
    return proc.returncode, err


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()


def large_notebook_text(cells):
    """An accepted notebook of `cells` code cells whose first cell was edited afterwards, so
    that accept rewrites the snapshot of every cell."""
    nb = gen_notebook.make(cells)
    nb["cells"][0]["source"] = ["# edited\n"]
    return notebook_text(nb)


class LimitedRunTest(TempDirTest):
    """Runs of dorv under address-space limits, skipped where dorv cannot start under one."""

    def setUp(self):
        super().setUp()
        code, err = run_with_memory_limit(100_000, ["--version"], self.dir)
        if code != 0:
            # Sanitizer builds reserve more address space than any of these limits allows.
            self.skipTest(f"dorv does not start under a 100 MB address-space limit: {err.strip()}")


class MemoryLimitTest(LimitedRunTest):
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
        # Accepting every one of 3,000 cells writes 4.5 million snapshot entries, a 450 MB
        # text: more than the lower limits hold, so memory runs out while it is written.
        text = notebook_text(notebook([code_cell(f"x{i} = {i}\n", cell_id=f"c{i}")
                                       for i in range(3000)]))
        codes = self.check_runs(text, range(300_000, 900_001, 150_000))
        self.assertEqual(codes[:2], [1, 1])

    def test_large_notebook_at_every_stage(self):
        # Limits from too little to read the file, through parsing, accepting and writing, to
        # enough for the whole command.
        text = large_notebook_text(300)
        codes = self.check_runs(text, range(30_000, 240_001, 15_000))
        self.assertIn(1, codes)
        self.assertEqual(codes[-1], 0)

    def test_test_runs(self):
        # 24 test cells of about 290 KB each, every run's notebook (up to 7 MB) handed back
        # unexecuted by an interpreter that echoes its input: the runs write, read and parse
        # that much at once. Memory that runs out in any of them ends the command with its error
        # report; otherwise each run is the error record of an unexecuted notebook.
        cells = [code_cell(f"x{i} = {i}\n" + "#" * 290_000 + "\n", f"c{i:02}",
                           {"test": {"name": f"t{i}", "source": "pass"}}) for i in range(24)]
        self.write_notebook("nb.ipynb", notebook(cells))
        echo = self.echo_interpreter()
        unexecuted = [{"status": "error", "cell_id": f"c{i:02}", "test_name": f"t{i}",
                       "error": {"phase": "results", "source_cell_id": None,
                                 "detail": "Results cell produced no output", "traceback": None}}
                      for i in range(24)]
        codes = []
        # How much a run needs depends on how the runs overlap, and so on the machine's load:
        # 150 MB is now and then enough when they happen to run one after another; 100 MB never
        # is, and 8 GB always is.
        for kbytes in [100_000, 150_000] + list(range(300_000, 900_001, 100_000)) + [8_000_000]:
            with self.subTest(limit_kb=kbytes):
                code, out, err = run_with_memory_limit(
                    kbytes, ["test", "nb.ipynb", "--python", echo], self.dir, with_stdout=True)
                codes.append(code)
                self.check_limited_test_run(code, out, err, unexecuted)
                if kbytes == 8_000_000:
                    self.assertEqual((json.loads(out), err), (unexecuted, ""))
        self.assertEqual((codes[0], codes[-1]), (1, 2))

    def test_many_small_test_runs(self):
        # 400 small test cells: up to 16 runs at once, each writing, reading and taking apart
        # its notebook of up to 400 replayed cells, handed back unexecuted. Under these limits
        # memory runs out in one run while the others go on, and values are destroyed on many
        # threads while failures unwind: the command ends with its error report or the
        # records, never by a signal.
        self.write_notebook("nb.ipynb", gen_notebook.make(400))
        echo = self.echo_interpreter()
        unexecuted = [{"status": "error", "cell_id": f"cell-{i:05d}", "test_name": f"test_step_{i}",
                       "error": {"phase": "results", "source_cell_id": None,
                                 "detail": "Results cell produced no output", "traceback": None}}
                      for i in range(400)]
        for kbytes in range(130_000, 190_001, 10_000):
            with self.subTest(limit_kb=kbytes):
                code, out, err = run_with_memory_limit(
                    kbytes, ["test", "nb.ipynb", "--python", echo], self.dir, with_stdout=True)
                self.check_limited_test_run(code, out, err, unexecuted)

    def echo_interpreter(self):
        """An interpreter that hands its input back unexecuted."""
        echo = self.path("echo-python")
        with open(echo, "w") as f:
            f.write("#!/bin/sh\nexec cat\n")
        os.chmod(echo, 0o755)
        return echo

    def check_limited_test_run(self, code, out, err, unexecuted):
        """A `test` run under a memory limit ends with the error report of memory that ran out
        (exit 1), or with the records (exit 2): each the record of an unexecuted notebook, or
        that job's executor error record where the interpreter, which runs under the same limit,
        could not finish."""
        self.assertIn(code, (1, 2), err[-2000:])
        if code == 1:
            self.assertEqual(out, "")
            self.assertTrue(err.startswith("Error: "), err[-2000:])
            self.assertTrue(err.endswith("memory allocation failed\n"), err[-2000:])
            return
        self.assertEqual(err, "")
        for got, want in zip(json.loads(out), unexecuted, strict=True):
            if got != want:
                self.assertEqual((got["status"], got["cell_id"], got["test_name"],
                                  got["error"]["phase"]),
                                 ("error", want["cell_id"], want["test_name"], "executor"), got)


def lsp_frame(message):
    body = json.dumps(message).encode()
    return b"Content-Length: %d\r\n\r\n" % len(body) + body


class LspMemoryLimitTest(LimitedRunTest):
    def test_document_checks(self):
        # Each run opens a notebook, waits for its diagnostics, then shuts the server down. Where
        # no thread or memory can be had for the check, the server ends with its error report;
        # otherwise the diagnostics come and it exits 0. Never a signal: a check under these limits
        # once crashed in the hashing library's first-use setup.
        text = notebook_text(notebook([code_cell(["x = 1\n", "print('hello', x)\n"], "c1")]))
        self.write_notebook("nb.ipynb", text)
        opening = b"".join(lsp_frame(m) for m in [
            {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"capabilities": {}}},
            {"jsonrpc": "2.0", "method": "initialized", "params": {}},
            {"jsonrpc": "2.0", "method": "textDocument/didOpen", "params": {"textDocument": {
                "uri": "file://" + self.path("nb.ipynb"), "languageId": "json", "version": 1,
                "text": text}}}])
        closing = (lsp_frame({"jsonrpc": "2.0", "id": 2, "method": "shutdown"})
                   + lsp_frame({"jsonrpc": "2.0", "method": "exit"}))
        for kbytes in range(200_000, 600_001, 10_000):
            with self.subTest(limit_kb=kbytes):
                proc = subprocess.Popen(
                    ["bash", "-c", 'ulimit -v "$1"; shift; exec "$@"', "bash", str(kbytes), DORV,
                     "lsp"], cwd=self.dir, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE)
                proc.stdin.write(opening)
                proc.stdin.flush()
                out = b""
                while b"publishDiagnostics" not in out:
                    chunk = os.read(proc.stdout.fileno(), 65536)
                    if not chunk:
                        break
                    out += chunk
                try:
                    proc.stdin.write(closing)
                    proc.stdin.close()
                except BrokenPipeError:
                    pass
                out += proc.stdout.read()
                err = proc.stderr.read().decode("utf-8", "replace")
                code = proc.wait(timeout=300)
                proc.stdout.close()
                proc.stderr.close()
                if code == 0:
                    self.assertIn(b"publishDiagnostics", out)
                    self.assertEqual(err, "")
                else:
                    self.assertEqual(code, 1, err[-2000:])
                    self.assertTrue(err.startswith("Error: "), err[-2000:])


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
