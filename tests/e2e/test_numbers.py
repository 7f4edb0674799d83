"""Numbers come back as Jupyter writes what it read: integers digit for digit, whatever their size."""

import copy
import hashlib
import json
import os
import unittest

import test_lsp
import test_mcp
from support import TempDirTest, code_cell, markdown_cell, notebook, notebook_text, run

BIG = 123456789012345678901234567890
# Beyond the range of floats: Python's json module reads and writes it digit for digit.
WIDE = 10 ** 400 + 1
# Just past the unsigned and signed 64-bit ranges, far past both, and past every float.
INTEGERS = [BIG, -BIG, 18446744073709551616, -9223372036854775809, 18446744073709551615,
            -9223372036854775808, 10 ** 308, WIDE, -WIDE, int("31" * 1000)]
FLOATS = [1.0, -0.0, 1e16, 0.1, 2.5e-07, 1.2345678901234568e+29]
GOOD_TEST = {"name": "t", "source": "assert x == 1\n"}


def numbers_notebook(minor=5):
    """Big integers in the notebook metadata, cell metadata and outputs, in a readable record
    (cell a) and in a record part that does not read (cell b)."""
    output = {"output_type": "execute_result", "execution_count": 1,
              "data": {"application/json": {"n": INTEGERS, "f": FLOATS}, "text/plain": ["1"]},
              "metadata": {"m": -BIG, "w": WIDE}}
    cells = [
        markdown_cell(["# numbers"], "m"),
        code_cell(["x = 1\n"], "a", {"test": GOOD_TEST, "mine": INTEGERS},
                  metadata={"ours": -BIG, "wide": -WIDE}, outputs=[output]),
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
        for count in [BIG, WIDE]:
            with self.subTest(count):
                nb = numbers_notebook()
                nb["cells"][1]["execution_count"] = count
                nb["cells"][1]["outputs"][0]["execution_count"] = -count
                path = self.write_notebook("nb.ipynb", json.dumps(nb))
                self.assertEqual(run(["update", path, "--data", '{"cell_id": "a"}']), (0, "", ""))
                self.assertEqual(self.read(path), notebook_text(nb))

    def test_update_fragments_carry_integers_no_float_holds(self):
        nb = numbers_notebook()
        path = self.write_notebook("nb.ipynb", nb)
        fixture = {"description": "", "priority": 3, "source": "g = 1\n", "ignored": WIDE}
        fragment = json.dumps([{"cell_id": "a", "ignored": -WIDE, "fixtures": {"g": fixture}}])
        self.assertEqual(run(["update", path, "--data", fragment]), (0, "", ""))
        nb["cells"][1]["metadata"]["dorv"]["fixtures"] = {"g": dict(fixture)}
        del nb["cells"][1]["metadata"]["dorv"]["fixtures"]["g"]["ignored"]
        self.assertEqual(self.read(path), notebook_text(nb))
        # A priority must fit in 64 bits: one no float holds is refused like any other.
        fixture["priority"] = WIDE
        code, out, err = run(["update", path, "--data", json.dumps({"cell_id": "a",
                                                                     "fixtures": {"g": fixture}})])
        self.assertEqual((code, out, json.loads(err)), (1, "", {"diagnostics": [{
            "field": "fixtures.g.priority", "severity": "error", "type": "invalid_field",
            "message": "fixture 'g' priority must be an integer (e.g. 0, 1, 10)."}],
            "valid": False}))
        self.assertEqual(self.read(path), notebook_text(nb))

    def test_readers_and_test_runs_take_integers_no_float_holds(self):
        nb = numbers_notebook()
        text = notebook_text(nb)
        path = self.write_notebook("nb.ipynb", text)
        for args in [["view", path], ["view", "x.ipynb", "--stdin"], ["status", path],
                     ["test", path, "--filter", "cell:a"]]:
            with self.subTest(args):
                code, out, err = run(args, stdin=text if "--stdin" in args else None)
                self.assertEqual((code, err), (1 if args[0] == "status" else 0, WARNING_B))
                self.assertEqual(json.loads(out)[0]["cell_id"], "a")
        code, out, _ = run(["test", path, "--filter", "cell:a"])
        self.assertEqual(json.loads(out)[0]["subtests"][0]["passed"], True)
        self.assertEqual(self.read(path), text)

    def test_snapshot_counts_an_integer_no_float_holds_digit_for_digit(self):
        # An integer a float holds counts as that float, as it always has; one beyond the range
        # of floats, which never read before, counts with all its digits.
        for value, text in [(WIDE, str(WIDE)), (-WIDE, str(-WIDE)), (10 ** 308, "1E308"),
                            (-BIG, "-1.2345678901234568E29")]:
            with self.subTest(text[:12]):
                path = self.write_notebook("nb.ipynb", notebook([code_cell(["x = 1\n"], "a",
                                                                           {"n": value})]))
                self.assertEqual(run(["accept", path, "--all"]), (0, "", ""))
                canonical = '{"dorv":{"n":%s},"source":"x = 1\\n"}' % text
                self.assertEqual(json.loads(self.read(path))["cells"][0]["metadata"]["dorv"], {
                    "n": value, "shas": [{"cell_id": "a",
                                          "sha": hashlib.sha1(canonical.encode()).hexdigest()}]})

    def test_editor_round_trip_keeps_every_number(self):
        nb = numbers_notebook()
        # Edit refuses a record that does not read; a cell without one is copied with its
        # outputs.
        nb["cells"][2] = code_cell(["z = 3\n"], "c", metadata={"n": WIDE},
                                   outputs=nb["cells"][1]["outputs"])
        nb["cells"][2]["execution_count"] = -WIDE
        path = self.write_notebook("nb.ipynb", nb)
        self.assertEqual(run(["edit", path], cwd=self.dir)[0], 0)
        with open(self.path("nb.dorv.ipynb"), encoding="utf-8") as f:
            editor_text = f.read()
        editor = json.loads(editor_text)
        self.assertEqual(editor_text, notebook_text(editor))
        self.assertEqual(editor["metadata"]["numbers"], nb["metadata"]["numbers"])
        copy_of_c = [cell for cell in editor["cells"] if cell["id"] == "c"][0]
        self.assertEqual((copy_of_c["execution_count"], copy_of_c["outputs"]),
                         (-WIDE, nb["cells"][1]["outputs"]))
        self.assertEqual(run(["edit", "--continue", path], cwd=self.dir),
                         (0, "Saved changes to %s\n" % path, ""))
        written = json.loads(self.read(path))
        self.assertEqual(self.read(path), notebook_text(written))
        for cell in written["cells"]:
            cell["metadata"].get("dorv", {}).pop("shas", None)
        self.assertEqual(written, nb)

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
        as_floats["cells"][1]["metadata"]["dorv"]["mine"] = [
            float(n) if 2 ** 64 <= abs(n) < 2 ** 1024 else n for n in INTEGERS]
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
        for major in [BIG, WIDE]:
            with self.subTest(major):
                path = self.write_notebook("nb.ipynb", '{"cells": [], "metadata": {}, "nbformat": '
                                           '%d, "nbformat_minor": -1}' % major)
                self.assertEqual(run(["view", path], cwd=self.dir), (
                    1, "", "Error: loading notebook %s\n\nCaused by:\n    0: parsing notebook %s\n"
                    "    1: Unsupported notebook version: %d.-1\n" % (path, path, major)))


class NumbersInMcpToolsTest(test_mcp.McpTest):
    def test_tools_read_integers_no_float_holds(self):
        self.write_notebook("nb.ipynb", numbers_notebook())
        server = self.start()
        self.assert_answers(server, [
            (test_mcp.call(1, "generate_diff", {"notebook_path": "nb.ipynb", "cell_id": "a",
                                                "patched_source": "x = 1\n"}),
             test_mcp.text_result(1, "The patched source is identical to the current cell "
                                     "source. No diff needed.\nYou can omit the `diff` field in "
                                     "`dorv update`.")),
        ])
        self.assert_ends_cleanly(server)



class NumbersInTheLanguageServerTest(TempDirTest):
    # The server and its handshake, as the language server's tests start them.
    start = test_lsp.LspTest.start
    initialized = test_lsp.LspTest.initialized

    def test_language_server_reads_integers_no_float_holds(self):
        nb = numbers_notebook()
        del nb["cells"][2]  # the cell whose record does not read
        path = self.write_notebook("nb.ipynb", nb)
        self.assertEqual(run(["accept", path, "--all"]), (0, "", ""))
        server = self.initialized()
        server.send(test_lsp.notify("textDocument/didOpen", {"textDocument": {
            "uri": "file:///nb.ipynb", "languageId": "json", "version": 1,
            "text": self.read(path)}}))
        self.assertEqual(server.next(), test_lsp.published("file:///nb.ipynb", []))
        self.assertEqual(server.finish(), (0, []))


if __name__ == "__main__":
    unittest.main()
