"""Commands that rewrite a notebook file in place: writers side by side, and files whose kind,
permissions or owner a rewrite must respect."""

import json
import os
import subprocess
import sys
import unittest

from support import DORV, REPO, TempDirTest, code_cell, notebook, run

sys.path.insert(0, os.path.join(REPO, "bench"))
import gen_notebook  # noqa: E402  (the benchmarks' generator of accepted notebooks)

FIXTURE = {"description": "d", "priority": 0, "source": "s = 1\n"}


def start(args, cwd):
    return subprocess.Popen([DORV] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finish(procs):
    """Waits for every process; gives (exit code, stdout, stderr) of each, in order."""
    results = []
    for proc in procs:
        out, err = proc.communicate(timeout=300)
        results.append((proc.returncode, out.decode(), err.decode()))
    return results


class ConcurrentWritersTest(TempDirTest):
    ROUNDS = 5
    WRITERS = 8

    def setUp(self):
        super().setUp()
        # Large enough that each run spends a while between its read and its write.
        self.text = json.dumps(gen_notebook.make(300), indent=1, sort_keys=True) + "\n"

    def fixtures_of(self, cell):
        nb = json.loads(self.read(self.path("nb.ipynb")))
        return next(c for c in nb["cells"] if c["id"] == cell)["metadata"]["dorv"]["fixtures"]

    def test_concurrent_updates_keep_every_fixture(self):
        for round_ in range(self.ROUNDS):
            self.write_notebook("nb.ipynb", self.text)
            procs = [start(["update", "nb.ipynb", "--data", json.dumps(
                {"cell_id": "cell-00150", "fixtures": {f"added_{i}": FIXTURE}})], self.dir)
                for i in range(self.WRITERS)]
            self.assertEqual(finish(procs), [(0, "", "")] * self.WRITERS, f"round {round_}")
            self.assertEqual(sorted(self.fixtures_of("cell-00150")),
                             ["added_%d" % i for i in range(self.WRITERS)] + ["data_150"],
                             f"round {round_}")
            self.assertEqual(os.listdir(self.dir), ["nb.ipynb"])

    def test_accept_racing_update_keeps_both(self):
        for round_ in range(self.ROUNDS):
            nb = gen_notebook.make(300)
            nb["cells"][0]["source"] = ["# edited\n"]  # so accept rewrites every snapshot
            self.write_notebook("nb.ipynb", json.dumps(nb, indent=1, sort_keys=True) + "\n")
            procs = [start(["accept", "--all", "nb.ipynb"], self.dir),
                     start(["update", "nb.ipynb", "--data", json.dumps(
                         {"cell_id": "cell-00299", "fixtures": {"added": FIXTURE}})], self.dir)]
            self.assertEqual(finish(procs), [(0, "", "")] * 2, f"round {round_}")
            self.assertIn("added", self.fixtures_of("cell-00299"), f"round {round_}")
            # The accept's snapshots hold: only the updated cell (the last one) differs from
            # its snapshot, when the update came second.
            code, out, err = run(["status", "nb.ipynb", "--filter", "index:0"], cwd=self.dir)
            self.assertEqual((code, out, err), (0, "[]\n", ""), f"round {round_}")

    def test_concurrent_edits_create_one_editor_notebook(self):
        for round_ in range(self.ROUNDS):
            for name in os.listdir(self.dir):
                os.remove(self.path(name))
            self.write_notebook("nb.ipynb", self.text)
            results = finish([start(["edit", "nb.ipynb"], self.dir) for _ in range(4)])
            created = [r for r in results if r[0] == 0]
            self.assertEqual(len(created), 1, f"round {round_}: {results}")
            refused = (1, "", "Error: Editor notebook already exists: nb.dorv.ipynb\nUse `dorv "
                              "edit --continue nb.ipynb` to apply your changes, or\n     `dorv "
                              "edit --clean nb.ipynb` to discard it and start fresh.\n")
            self.assertEqual(sorted(results, key=lambda r: r[0])[1:], [refused] * 3)


if __name__ == "__main__":
    unittest.main()
