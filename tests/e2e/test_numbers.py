"""Numbers come back as Jupyter writes what it read: integers digit for digit, whatever their size."""

import copy
import json
import unittest

from support import TempDirTest, code_cell, markdown_cell, notebook, notebook_text, run

BIG = 123456789012345678901234567890
# Just past the unsigned and signed 64-bit ranges, and far past both.
INTEGERS = [BIG, -BIG, 18446744073709551616, -9223372036854775809, 18446744073709551615,
            -9223372036854775808, 10 ** 308]
FLOATS = [1.0, -0.0, 1e16, 0.1, 2.5e-07, 1.2345678901234568e+29]
GOOD_TEST = {"name": "t", "source": "assert x == 1\n"}


def numbers_notebook(minor=5):
    """Big integers in the notebook metadata, cell metadata and outputs, in a readable record
    (cell a) and in a record part that does not read (cell b)."""
    output = {"output_type": "execute_result", "execution_count": 1,
              "data": {"application/json": {"n": INTEGERS, "f": FLOATS}, "text/plain": ["1"]},
              "metadata": {"m": -BIG}}
    cells = [
        markdown_cell(["# numbers"], "m"),
        code_cell(["x = 1\n"], "a", {"test": GOOD_TEST, "mine": INTEGERS},
                  metadata={"ours": -BIG}, outputs=[output]),
        code_cell(["y = 2\n"], "b", {"fixtures": {"f": {"description": "d", "priority": BIG,
                                                         "source": "f = 1\n"}}, "test": GOOD_TEST}),
    ]
    cells[1]["execution_count"] = 1
    if minor < 5:
        for cell in cells:
            del cell["id"]
    return notebook(cells, minor=minor, metadata={"numbers": {"i": INTEGERS, "f": FLOATS}})


WARNING_B = ("warning: the dorv record of cell `b` does not read (fixtures.f: invalid value: "
             "integer `123456789012345678901234567890`, expected i64); it counts as empty\n")


class NumbersTest(TempDirTest):
    def test_update_writes_every_number_back_as_read(self):
        nb = numbers_notebook()
        for args, stdin in [([], None), (["--stdin"], notebook_text(nb))]:
            with self.subTest(args):
                path = self.write_notebook("nb.ipynb", json.dumps(nb))
                code, out, err = run(["update", path, "--data", '{"cell_id": "a"}'] + args,
                                     stdin=stdin)
                self.assertEqual((code, err), (0, ""))
                self.assertEqual(out or self.read(path), notebook_text(nb))

    def test_execution_counts_beyond_64_bits_read_and_are_kept(self):
        nb = numbers_notebook()
        nb["cells"][1]["execution_count"] = BIG
        nb["cells"][1]["outputs"][0]["execution_count"] = 18446744073709551616
        path = self.write_notebook("nb.ipynb", json.dumps(nb))
        self.assertEqual(run(["update", path, "--data", '{"cell_id": "a"}']), (0, "", ""))
        self.assertEqual(self.read(path), notebook_text(nb))

    def test_accept_keeps_every_number_and_the_snapshot_it_always_had(self):
        nb = numbers_notebook()
        path = self.write_notebook("nb.ipynb", nb)
        self.assertEqual(run(["accept", path, "--filter", "cell:a"]), (0, "", ""))
        written = self.read(path)
        accepted = json.loads(written)
        self.assertEqual(written, notebook_text(accepted))
        shas = accepted["cells"][1]["metadata"]["dorv"].pop("shas")
        self.assertEqual(accepted, nb)
        # A snapshot counts an integer beyond 64 bits as the float it was always read as, so
        # snapshots stored before stay valid.
        as_floats = copy.deepcopy(nb)
        as_floats["cells"][1]["metadata"]["dorv"]["mine"] = [float(n) if abs(n) >= 2 ** 64
                                                             else n for n in INTEGERS]
        other = self.write_notebook("floats.ipynb", as_floats)
        self.assertEqual(run(["accept", other, "--filter", "cell:a"]), (0, "", ""))
        self.assertEqual(json.loads(self.read(other))["cells"][1]["metadata"]["dorv"]["shas"],
                         shas)
        code, out, err = run(["status", path, "--filter", "cell:a"])
        self.assertEqual((code, out, err), (0, "[]\n", WARNING_B))

    def test_upgrade_of_older_notebooks_keeps_every_number(self):
        nb = numbers_notebook(minor=4)
        path = self.write_notebook("nb.ipynb", nb)
        code, _, err = run(["upgrade", path])
        self.assertEqual((code, err[:9]), (0, "Upgraded "))
        upgraded = json.loads(self.read(path))
        self.assertEqual(self.read(path), notebook_text(upgraded))
        for cell in upgraded["cells"]:
            del cell["id"]
        self.assertEqual(upgraded, dict(nb, nbformat_minor=5))

    def test_upgrade_of_a_version_3_notebook_keeps_every_number(self):
        v3 = {"metadata": {"name": "", "numbers": INTEGERS}, "nbformat": 3, "nbformat_minor": 0,
              "worksheets": [{"metadata": {}, "cells": [{
                  "cell_type": "code", "input": ["x = 1\n"], "language": "python",
                  "metadata": {"mine": -BIG}, "prompt_number": 1, "outputs": [{
                      "output_type": "display_data", "json": json.dumps({"n": INTEGERS}),
                      "metadata": {"m": BIG}}]}]}]}
        code, out, err = run(["upgrade", "nb.ipynb", "--stdin"], stdin=json.dumps(v3))
        self.assertEqual((code, err), (0, "Upgraded nb.ipynb: 0 IDs from _cell_guid, 1 generated.\n"))
        upgraded = json.loads(out)
        self.assertEqual(out, notebook_text(upgraded) + "\n")
        cell = upgraded["cells"][0]
        self.assertEqual(upgraded["metadata"]["numbers"], INTEGERS)
        self.assertEqual(cell["metadata"], {"mine": -BIG})
        self.assertEqual(cell["outputs"], [{"output_type": "display_data", "metadata": {"m": BIG},
                                            "data": {"application/json": {"n": INTEGERS}}}])

    def test_a_version_read_beyond_64_bits_is_named_as_written(self):
        path = self.write_notebook("nb.ipynb", '{"cells": [], "metadata": {}, "nbformat": '
                                   '123456789012345678901234567890, "nbformat_minor": -1}')
        self.assertEqual(run(["view", path], cwd=self.dir), (
            1, "", "Error: loading notebook %s\n\nCaused by:\n    0: parsing notebook %s\n    1: "
            "Unsupported notebook version: 123456789012345678901234567890.-1\n" % (path, path)))


if __name__ == "__main__":
    unittest.main()
