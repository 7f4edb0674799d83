"""`dorv update`: input checks, the validation report, merging into cell records, write-back."""

import copy
import json
import os
import unittest

from support import TempDirTest, code_cell, markdown_cell, notebook, notebook_text, run

FIXTURE = {"description": "d", "priority": 0, "source": "s"}


def report(*rows):
    """The validation report for (field, message) rows, as printed on standard error."""
    diagnostics = [{"field": f, "message": m, "severity": "error", "type": "invalid_field"}
                   for f, m in rows]
    return json.dumps({"diagnostics": diagnostics, "valid": False}, indent=2) + "\n"


def row1(cell_id):
    return ("cell_id", "No code cell with id '%s' exists in this notebook." % cell_id)


ROW2 = ("fixtures", "fixtures must be null (to clear) or an object mapping fixture names to "
                    "fixture definitions.")


def row3(n):
    return ("fixtures." + n, "fixture '%s' must be an object with 'description', 'priority', "
                             "and 'source' fields, or null to remove it." % n)


def row4(n):
    return ("fixtures.%s.description" % n, "fixture '%s' is missing required field "
            "'description'. Provide a short description of what this fixture sets up." % n)


def row5(n):
    return ("fixtures.%s.description" % n, "fixture '%s' description must be a string." % n)


def row6(n):
    return ("fixtures.%s.priority" % n, "fixture '%s' is missing required field 'priority'. Use "
            "an integer to control the order fixtures are applied (lower runs first)." % n)


def row7(n):
    return ("fixtures.%s.priority" % n,
            "fixture '%s' priority must be an integer (e.g. 0, 1, 10)." % n)


def row8(n):
    return ("fixtures.%s.source" % n, "fixture '%s' is missing required field 'source'. "
            "Provide the setup code as a string." % n)


def row9(n):
    return ("fixtures.%s.source" % n, "fixture '%s' source must be a string or array of strings "
            "containing the setup code." % n)


ROW10 = ("test", "test must be null (to clear) or an object with 'name' and 'source' fields.")
ROW11 = ("test.name", "test is missing required field 'name'. Provide a test function name as a "
                      "string.")
ROW12 = ("test.name", "test.name must be a string (the name of the test function).")
ROW13 = ("test.source", "test is missing required field 'source'. Provide the test code as a "
                        "string.")
ROW14 = ("test.source", "test.source must be a string or array of strings containing the test "
                        "code.")
ROW15 = ("diff", "diff must be null (to clear) or a unified diff string.")


class UpdateTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.nb = notebook([
            markdown_cell(["# m"], "m"),
            code_cell(["x = 1\n"], "bare"),
            code_cell(["y = 2\n"], "rec", {
                "fixtures": {"keep": {"description": "k", "priority": 1, "source": ["a", "b"],
                                      "note": "dropped on rewrite"},
                             "old": FIXTURE},
                "diff": "d", "test": {"name": "t", "source": "s"}, "mine": [1],
                "shas": [{"cell_id": "m", "sha": "0" * 40}]}),
        ])
        self.text = notebook_text(self.nb)
        self.file = self.write_notebook("nb.ipynb", self.text)

    def update(self, data, *extra, stdin=None):
        return run(["update", self.file, "--data", json.dumps(data)] + list(extra), stdin=stdin)

    def assert_unchanged(self):
        self.assertEqual(self.read(self.file), self.text)

    def expected(self, change):
        nb = copy.deepcopy(self.nb)
        change({c["id"]: c for c in nb["cells"]})
        return notebook_text(nb)

    def test_merges_into_the_cell_records(self):
        rewritten_keep = {"description": "k", "priority": 1, "source": "ab"}
        cases = [
            ("only cell_id gives a cell without a record an empty one", {"cell_id": "bare"},
             lambda c: c["bare"]["metadata"].update(dorv={})),
            ("only cell_id leaves a record as it is", {"cell_id": "rec"}, lambda c: None),
            ("new fixture; the others are rewritten",
             {"cell_id": "rec", "fixtures": {"new": {"description": "n", "priority": -3,
                                                     "source": ["p", "q"], "x": 1}}},
             lambda c: c["rec"]["metadata"]["dorv"].update(fixtures={
                 "keep": rewritten_keep, "new": {"description": "n", "priority": -3,
                                                 "source": "pq"}, "old": FIXTURE})),
            ("fixture replaced and one removed",
             {"cell_id": "rec", "fixtures": {"old": None, "keep": FIXTURE, "absent": None}},
             lambda c: c["rec"]["metadata"]["dorv"].update(fixtures={"keep": FIXTURE})),
            ("removing every fixture removes the key",
             {"cell_id": "rec", "fixtures": {"old": None, "keep": None}},
             lambda c: c["rec"]["metadata"]["dorv"].pop("fixtures")),
            ("null clears every part",
             {"cell_id": "rec", "fixtures": None, "test": None, "diff": None},
             lambda c: [c["rec"]["metadata"]["dorv"].pop(k) for k in ["fixtures", "test", "diff"]]),
            ("null on a cell without a record leaves an empty one",
             {"cell_id": "bare", "fixtures": None, "test": None, "diff": None},
             lambda c: c["bare"]["metadata"].update(dorv={})),
            ("test and diff replaced verbatim",
             {"cell_id": "rec", "test": {"name": "n", "source": ["a\n", "b"], "x": 0},
              "diff": "not a diff"},
             lambda c: c["rec"]["metadata"]["dorv"].update(test={"name": "n", "source": "a\nb"},
                                                          diff="not a diff")),
            ("empty diff is stored", {"cell_id": "bare", "diff": ""},
             lambda c: c["bare"]["metadata"].update(dorv={"diff": ""})),
            ("second fragment merges into the first",
             [{"cell_id": "bare", "fixtures": {"a": FIXTURE}},
              {"cell_id": "bare", "fixtures": {"b": FIXTURE, "a": None}, "unknown": 1}],
             lambda c: c["bare"]["metadata"].update(dorv={"fixtures": {"b": FIXTURE}})),
            ("empty array", [], lambda c: None),
        ]
        for name, data, change in cases:
            with self.subTest(name):
                self.write_notebook("nb.ipynb", self.text)
                self.assertEqual(self.update(data), (0, "", ""))
                self.assertEqual(self.read(self.file), self.expected(change))

    def test_empty_fixtures_object_removes_an_empty_stored_one(self):
        nb = notebook([code_cell(["x\n"], "a", {"fixtures": {}, "diff": "d"})])
        path = self.write_notebook("empty.ipynb", nb)
        data = json.dumps({"cell_id": "a", "fixtures": {}})
        self.assertEqual(run(["update", path, "--data", data]), (0, "", ""))
        nb["cells"][0]["metadata"]["dorv"] = {"diff": "d"}
        self.assertEqual(self.read(path), notebook_text(nb))

    def test_stdin_prints_the_notebook_and_leaves_the_path_alone(self):
        data = json.dumps({"cell_id": "bare", "diff": ""})
        want = self.expected(lambda c: c["bare"]["metadata"].update(dorv={"diff": ""}))
        self.assertEqual(run(["update", "nowhere.ipynb", "--stdin", "--data", data],
                             stdin=self.text), (0, want, ""))
        self.assertFalse(os.path.exists("nowhere.ipynb"))
        self.assertEqual(run(["update", self.file, "--stdin", "--data", "[]"], stdin=self.text),
                         (0, self.text, ""))
        self.assert_unchanged()

    def test_data_file(self):
        data_file = self.path("data.json")
        with open(data_file, "w", encoding="utf-8") as f:
            json.dump({"cell_id": "bare", "diff": "é"}, f, ensure_ascii=False)
        self.assertEqual(run(["update", self.file, "--data-file", data_file]), (0, "", ""))
        self.assertEqual(self.read(self.file),
                         self.expected(lambda c: c["bare"]["metadata"].update(dorv={"diff": "é"})))

    def test_validation_report(self):
        cases = [
            ("priority 1.5", {"cell_id": "bare", "fixtures": {"db": {
                "description": "d", "priority": 1.5, "source": "s"}}}, [row7("db")]),
            ("unknown and markdown ids, other keys not examined",
             [{"cell_id": "nope", "fixtures": 1, "test": 1, "diff": 1}, {"cell_id": "m"}],
             [row1("nope"), row1("m")]),
            ("fixtures not an object", {"cell_id": "bare", "fixtures": []}, [ROW2]),
            ("fixture entries in name order",
             {"cell_id": "bare", "fixtures": {"z": 1, "a": {}, "m": None, "B": "x"}},
             [row3("B"), row4("a"), row6("a"), row8("a"), row3("z")]),
            ("wrong kinds; null counts as present",
             {"cell_id": "bare", "fixtures": {"f": {"description": None, "priority": "1",
                                                    "source": 5}}},
             [row5("f"), row7("f"), row9("f")]),
            ("priorities out of range or not integers",
             [{"cell_id": "bare", "fixtures": {"a": dict(FIXTURE, priority=2 ** 63)}},
              {"cell_id": "bare", "fixtures": {"b": dict(FIXTURE, priority=1.0)}},
              {"cell_id": "bare", "fixtures": {"c": dict(FIXTURE, priority=-2 ** 63 - 1)}}],
             [row7("a"), row7("b"), row7("c")]),
            ("test not an object", {"cell_id": "bare", "test": "t"}, [ROW10]),
            ("empty test object", {"cell_id": "bare", "test": {}}, [ROW11, ROW13]),
            ("test of the wrong kinds", {"cell_id": "bare", "test": {"name": None, "source": {}}},
             [ROW12, ROW14]),
            ("diff not a string", {"cell_id": "bare", "diff": ["x"]}, [ROW15]),
            ("order of keys within a fragment; fragments in input order",
             [{"cell_id": "rec", "diff": 0, "test": 0, "fixtures": 0}, {"cell_id": "gone"}],
             [ROW2, ROW10, ROW15, row1("gone")]),
        ]
        for name, data, rows in cases:
            with self.subTest(name):
                self.assertEqual(self.update(data), (1, "", report(*rows)))
                self.assert_unchanged()
                self.assertEqual(self.update(data, "--stdin", stdin=self.text),
                                 (1, "", report(*rows)))

    def test_priority_as_written_in_the_input(self):
        fixture = '{"cell_id": "bare", "fixtures": {"p": {"description": "d", "priority": %s, ' \
                  '"source": "s"}}}'
        for priority in ["1e2", "1E0", "-9223372036854775809"]:
            with self.subTest(priority=priority):
                self.assertEqual(run(["update", self.file, "--data", fixture % priority]),
                                 (1, "", report(row7("p"))))
                self.assert_unchanged()
        code, out, err = run(["update", self.file, "--data", fixture % "-9223372036854775808"])
        self.assertEqual((code, out, err), (0, "", ""))

    def test_report_layout(self):
        data = {"cell_id": "bare", "fixtures": {"db": {"description": "d", "priority": 1.5,
                                                       "source": "s"}}}
        self.assertEqual(self.update(data), (1, "", """{
  "diagnostics": [
    {
      "field": "fixtures.db.priority",
      "message": "fixture 'db' priority must be an integer (e.g. 0, 1, 10).",
      "severity": "error",
      "type": "invalid_field"
    }
  ],
  "valid": false
}
"""))

    def test_errors(self):
        missing = self.path("missing.json")
        cases = [
            (["--data", "{}", "--data-file", missing], "cannot pass both --data and --data-file"),
            ([], "one of --data or --data-file is required"),
            (["--data-file", missing], "reading data file %s\n\nCaused by:\n    No such file or "
                                       "directory (os error 2)" % missing),
            (["--data", "{"], "parsing update JSON\n\nCaused by:\n    "),
            (["--data", "3"], "update data must be a JSON object or array"),
            (["--data", "[{\"cell_id\": \"bare\"}, 1]"], "update must be a JSON object"),
            (["--data", "{\"cell_id\": 1}"],
             "update object missing required string field 'cell_id'"),
            (["--data", "[{\"id\": \"bare\"}]"],
             "update object missing required string field 'cell_id'"),
            (["--data", json.dumps({"cell_id": "bare", "fixtures": {"db": dict(
                FIXTURE, source=[1, 2])}})],
             "parsing fixture 'db'\n\nCaused by:\n    invalid type: integer `1`, expected a string"),
            (["--data", json.dumps([{"cell_id": "bare", "diff": "applied first"},
                                    {"cell_id": "rec", "test": {"name": "t", "source": [None]}}])],
             "parsing test\n\nCaused by:\n    invalid type: null, expected a string"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                code, out, err = run(["update", self.file] + args)
                self.assertEqual((code, out), (1, ""))
                if message.endswith("    "):
                    self.assertTrue(err.startswith("Error: " + message), err)
                else:
                    self.assertEqual(err, "Error: " + message + "\n")
                self.assert_unchanged()

    def test_input_is_checked_before_the_notebook_is_read(self):
        for args, message in [(["--data", "{}", "--data-file", "x"],
                               "cannot pass both --data and --data-file"),
                              (["--data", "[1]"], "update must be a JSON object")]:
            with self.subTest(args=args):
                self.assertEqual(run(["update", self.path("missing.ipynb")] + args),
                                 (1, "", "Error: " + message + "\n"))
                self.assertEqual(run(["update", "x.ipynb", "--stdin"] + args, stdin="not json"),
                                 (1, "", "Error: " + message + "\n"))

    def test_notebook_errors(self):
        missing = self.path("missing.ipynb")
        self.assertEqual(run(["update", missing, "--data", "[]"]), (1, "", (
            "Error: loading notebook {0}\n\nCaused by:\n    0: reading notebook {0}\n"
            "    1: No such file or directory (os error 2)\n").format(missing)))
        code, out, err = run(["update", "hint.ipynb", "--stdin", "--data", "[]"], stdin="{")
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith("Error: parsing notebook from stdin (path hint: hint.ipynb)"
                                       "\n\nCaused by:\n    0: parsing notebook hint.ipynb\n"
                                       "    1: JSON parsing error: "), err)

    def test_a_diff_that_cannot_apply_is_stored_with_a_warning(self):
        # The cell `bare` holds "x = 1\n".
        good = "--- original\n+++ modified\n@@ -1 +1 @@\n-x = 1\n+x = 2\n"
        stale = "--- original\n+++ modified\n@@ -1 +1 @@\n-x = 0\n+x = 2\n"
        # A diff copied with one blank line more than it has.
        padded = good + "\n"

        def warning(cell_id, error):
            return ("warning: the diff stored for cell `%s` does not apply to its source (%s); "
                    "tests and playgrounds that replay the cell will not run until it does\n"
                    % (cell_id, error))

        unparsed = warning("bare", "failed to parse diff: error parsing patch: Hunk header does "
                                   "not match hunk")
        cases = [
            ({"cell_id": "bare", "diff": padded}, {"bare": padded}, unparsed),
            ({"cell_id": "bare", "diff": stale}, {"bare": stale},
             warning("bare", "failed to apply diff: error applying hunk #1")),
            ({"cell_id": "bare", "diff": "@@ -1 +1 @@\n\tx = 1\n"},
             {"bare": "@@ -1 +1 @@\n\tx = 1\n"},
             warning("bare", "failed to parse diff: error parsing patch: unexpected line in "
                             "hunk body")),
            ({"cell_id": "bare", "diff": good}, {"bare": good}, ""),
            # One line per cell, in the order the fragments name them, for the diff stored last.
            ([{"cell_id": "rec", "diff": good}, {"cell_id": "bare", "diff": stale},
              {"cell_id": "rec", "diff": padded}, {"cell_id": "bare", "diff": padded}],
             {"rec": padded, "bare": padded},
             unparsed.replace("`bare`", "`rec`") + unparsed),
            ([{"cell_id": "bare", "diff": stale}, {"cell_id": "bare", "diff": None}], {}, ""),
        ]
        for data, stored, want_err in cases:
            def change(cells):
                for cell_id, diff in stored.items():
                    cells[cell_id]["metadata"].setdefault("dorv", {})["diff"] = diff
                if "bare" not in stored:
                    cells["bare"]["metadata"]["dorv"] = {}

            with self.subTest(data):
                self.write_notebook("nb.ipynb", self.text)
                self.assertEqual(self.update(data), (0, "", want_err))
                self.assertEqual(self.read(self.file), self.expected(change))
                self.write_notebook("nb.ipynb", self.text)
                self.assertEqual(self.update(data, "--stdin", stdin=self.text),
                                 (0, self.expected(change), want_err))
                self.assert_unchanged()

    def test_record_that_is_not_an_object_cannot_take_a_change(self):
        for value in [None, "text", 3, [1]]:
            for data in [{"cell_id": "a"}, {"cell_id": "a", "diff": None},
                         {"cell_id": "a", "fixtures": {"f": FIXTURE}}]:
                with self.subTest(value=value, data=data):
                    nb = notebook([code_cell(["x\n"], "a", metadata={"dorv": value})])
                    path = self.write_notebook("odd.ipynb", nb)
                    self.assertEqual(run(["update", path, "--data", json.dumps(data)]),
                                     (1, "", "Error: cell `a`: dorv must be an object\n"))
                    self.assertEqual(self.read(path), notebook_text(nb))


if __name__ == "__main__":
    unittest.main()
