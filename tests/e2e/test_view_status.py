"""`dorv view` and `dorv status`: the cell views, field lists, filters, streams and exit codes."""

import hashlib
import json
import unittest

from support import TempDirTest, code_cell, markdown_cell, notebook, notebook_text, run

MISSING = ("This cell has no tests or fixtures. Use the `repair_dorv` MCP tool for guided setup, "
           "or run `dorv update` to add fixtures and a test, then `dorv accept` to baseline it.")
CONFLICT = ("diff does not apply cleanly to the current source. Regenerate the diff or update "
            "the source to match.")
GOOD_DIFF = "--- original\n+++ modified\n@@ -1 +1 @@\n-x = 1\n+x = 2\n"
BROKEN_DIFF = "--- original\n+++ modified\n@@ -1 +1 @@\n-q = 9\n+q = 2\n"


def cell_sha(cell):
    """The snapshot SHA of a cell whose record and source hold only ASCII text and integers."""
    record = {k: v for k, v in cell["metadata"].get("dorv", {}).items() if k != "shas"}
    text = json.dumps({"dorv": record, "source": "".join(cell["source"])}, sort_keys=True,
                      separators=(",", ":"))
    return hashlib.sha1(text.encode()).hexdigest()


def accept(cells, index):
    """Stamps the cell at `index` as accepted against the cells as they are now."""
    shas = [{"cell_id": c["id"], "sha": cell_sha(c)} for c in cells[:index + 1]]
    cells[index]["metadata"].setdefault("dorv", {})["shas"] = shas


def output(value):
    return json.dumps(value, indent=2, sort_keys=True, ensure_ascii=False) + "\n"


def missing_status():
    return {"diagnostics": [{"field": "shas", "message": MISSING, "severity": "error",
                             "type": "missing"}], "valid": False}


class ViewTest(TempDirTest):
    def test_every_code_cell_in_notebook_order_with_all_keys(self):
        # Written unsorted: the fixtures stand zeta before alpha in the file.
        record = {"test": {"source": ["assert y == 2\n"], "name": "t"}, "mine": 1, "diff": "",
                  "shas": [], "fixtures": {"zeta": {"source": "z = 0", "priority": 2,
                                                    "description": "Z", "extra": True},
                                           "alpha": ["A", -1, "a = 0"]}}
        nb = notebook([markdown_cell(["# Title"], cell_id="m"),
                       code_cell(["import os\n", "x = 1"], cell_id="plain"),
                       code_cell(["y = 2\n"], cell_id="full", dorv=record)])
        path = self.write_notebook("nb.ipynb", json.dumps(nb, indent=1))
        code, out, err = run(["view", path])
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, """[
  {
    "cell_id": "plain",
    "diff": null,
    "fixtures": null,
    "source": "import os\\nx = 1",
    "status": {
      "diagnostics": [
        {
          "field": "shas",
          "message": "%s",
          "severity": "error",
          "type": "missing"
        }
      ],
      "valid": false
    },
    "test": null
  },
  {
    "cell_id": "full",
    "diff": "",
    "fixtures": {
      "alpha": {
        "description": "A",
        "priority": -1,
        "source": "a = 0"
      },
      "zeta": {
        "description": "Z",
        "priority": 2,
        "source": "z = 0"
      }
    },
    "source": "y = 2\\n",
    "status": {
      "diagnostics": [
        {
          "field": "shas",
          "message": "Cell `m` was inserted before this cell after it was last accepted. Re-run `dorv accept` to update the baseline.",
          "severity": "warning",
          "type": "ancestor_modified"
        },
        {
          "field": "shas",
          "message": "Cell `plain` was inserted before this cell after it was last accepted. Re-run `dorv accept` to update the baseline.",
          "severity": "warning",
          "type": "ancestor_modified"
        }
      ],
      "valid": false
    },
    "test": {
      "name": "t",
      "source": "assert y == 2\\n"
    }
  }
]
""" % MISSING)

    def test_record_that_does_not_read_shows_no_parts(self):
        # Each is named on standard error with the reader's message.
        for dorv, problem in [(None, "invalid type: null, expected struct DorvData"),
                              ({"diff": "d", "test": {"name": "t"}},
                               "test: missing field `source`"),
                              ("text", 'invalid type: string "text", expected struct DorvData')]:
            with self.subTest(dorv=dorv):
                nb = notebook([code_cell(["x"], "a", metadata={"dorv": dorv})])
                path = self.write_notebook("nb.ipynb", nb)
                self.assertEqual(run(["view", path]), (0, output([
                    {"cell_id": "a", "diff": None, "fixtures": None, "source": "x",
                     "status": missing_status(), "test": None}]),
                    "warning: the dorv record of cell `a` does not read (%s); it counts as empty\n"
                    % problem))

    def test_field_lists(self):
        cells = [code_cell(["x = 1\n"], "a", {"diff": GOOD_DIFF, "test": {"name": "t",
                                                                         "source": "s"}})]
        accept(cells, 0)
        path = self.write_notebook("nb.ipynb", notebook(cells))
        full = {"cell_id": "a", "diff": GOOD_DIFF, "fixtures": None, "source": "x = 1\n",
                "status": {"diagnostics": [], "valid": True}, "test": {"name": "t", "source": "s"}}
        cases = [
            ("", ["cell_id"]),
            (" source ,test,nothing", ["cell_id", "source", "test"]),
            ("status.valid", ["cell_id"]),
            ("\u3000diff\u00a0,,status,diff,", ["cell_id", "diff", "status"]),
            ("Source,CELL_ID", ["cell_id"]),
            ("fixtures", ["cell_id", "fixtures"]),
        ]
        for fields, keys in cases:
            with self.subTest(fields=fields):
                want = output([{k: full[k] for k in keys}])
                self.assertEqual(run(["view", path, "--fields", fields]), (0, want, ""))
        self.assertEqual(run(["view", path]), (0, output([full]), ""))

    def test_index_filters_count_every_cell_kind(self):
        path = self.write_notebook("nb.ipynb", notebook([
            markdown_cell(["m"], "m"), code_cell(["1"], "a"), code_cell(["2"], "b"),
            markdown_cell(["n"], "n"), code_cell(["3"], "c")]))
        cases = [
            (["index:0"], []),
            (["index:1"], ["a"]),
            (["index:1..3"], ["a", "b"]),
            (["index:2.."], ["b", "c"]),
            (["index:..2"], ["a", "b"]),
            (["index:.."], []),
            (["index:x..2"], ["a", "b"]),
            (["index:1..x"], []),
            (["index:0,4", "index:+4"], ["c"]),
            (["cell:a,c", "index:2.."], ["c"]),
            ([], ["a", "b", "c"]),
        ]
        for filters, ids in cases:
            with self.subTest(filters=filters):
                args = ["view", path, "--fields", "cell_id"]
                for f in filters:
                    args += ["--filter", f]
                self.assertEqual(run(args), (0, output([{"cell_id": i} for i in ids]), ""))

    def test_errors_print_nothing_on_stdout(self):
        with_test = {"test": {"name": "t", "source": ""}}
        path = self.write_notebook("nb.ipynb", notebook([
            code_cell(["1"], "a", with_test), code_cell(["2"], "b")]))
        cases = [
            (["--filter", "Cell:a"], "Error: unknown filter key: Cell\n"),
            (["--filter", "cell"], "Error: filter must be in the form 'key:expr', got: cell\n"),
            (["--filter", "cell:a", "--filter", " index:1"], "Error: unknown filter key:  index\n"),
            # The first cell decides on "not null"; the second reaches the bad value.
            (["--filter", "test:not null,maybe"],
             "Error: expected 'null' or 'not null', got: maybe\n"),
            (["--filter", "status.valid:yes"],
             "Error: status.valid expects 'true' or 'false', got: yes\n"),
        ]
        for args, err in cases:
            for command in ["view", "status"]:
                with self.subTest(args=args, command=command):
                    self.assertEqual(run([command, path] + args), (1, "", err))

    def test_bad_values_never_reached_raise_nothing(self):
        path = self.write_notebook("nb.ipynb", notebook([markdown_cell(["m"], "m")]))
        self.assertEqual(run(["view", path, "--filter", "test:maybe"]), (0, "[]\n", ""))
        path = self.write_notebook("nb2.ipynb", notebook([code_cell(["1"], "a")]))
        self.assertEqual(run(["view", path, "--filter", "cell:b", "--filter", "test:maybe"]),
                         (0, "[]\n", ""))
        self.assertEqual(run(["view", path, "--fields", "cell_id", "--filter", "cell:a,bad:x"]),
                         (0, output([{"cell_id": "a"}]), ""))

    def test_notebook_is_read_before_filters_are_parsed(self):
        missing = self.path("missing.ipynb")
        self.assertEqual(run(["view", missing, "--filter", "nope"]), (1, "", (
            "Error: loading notebook {0}\n\nCaused by:\n    0: reading notebook {0}\n"
            "    1: No such file or directory (os error 2)\n").format(missing)))

    def test_stdin_ignores_the_path(self):
        text = notebook_text(notebook([code_cell(["x"], "a")]))
        want = output([{"cell_id": "a", "status": missing_status()}])
        self.assertEqual(run(["view", "nowhere.ipynb", "--stdin", "--fields", "status"],
                             stdin=text), (0, want, ""))
        self.assertEqual(run(["status", "nowhere.ipynb", "--stdin"], stdin=text), (1, want, ""))
        old = notebook_text(notebook([code_cell(["x"], "a")], minor=4))
        self.assertEqual(run(["view", "old.ipynb", "--stdin"], stdin=old), (1, "", (
            "Error: parsing notebook from stdin (path hint: old.ipynb)\n\nCaused by:\n"
            "    notebook \"old.ipynb\" is not nbformat 4.5.\n"
            "    Run `dorv upgrade old.ipynb` to add stable cell IDs.\n")))

    def test_file_is_never_written(self):
        text = notebook_text(notebook([code_cell("x", "a")]))
        path = self.write_notebook("nb.ipynb", text)
        run(["view", path])
        run(["status", path])
        self.assertEqual(self.read(path), text)


class StatusTest(TempDirTest):
    def notebook_path(self):
        cells = [
            code_cell(["x = 1\n"], "ok", {"diff": GOOD_DIFF}),
            markdown_cell(["m"], "m"),
            code_cell(["y = 2\n"], "conflict", {"diff": BROKEN_DIFF}),
            code_cell(["w = 4\n"], "later"),
        ]
        for index in [0, 2, 3]:
            accept(cells, index)
        cells.insert(3, code_cell(["z = 3\n"], "new"))
        cells[4]["source"] = ["w = 5\n"]
        return self.write_notebook("nb.ipynb", notebook(cells))

    def test_lists_invalid_cells_and_exits_with_one(self):
        path = self.notebook_path()
        conflict = {"cell_id": "conflict", "status": {"diagnostics": [
            {"field": "diff", "message": CONFLICT, "severity": "error", "type": "diff_conflict"}],
            "valid": False}}
        new = {"cell_id": "new", "status": missing_status()}
        later = {"cell_id": "later", "status": {"diagnostics": [
            {"field": "shas", "severity": "warning", "type": "needs_review",
             "message": "This cell's source or metadata changed since it was last accepted. "
                        "Review the changes and run `dorv accept` to re-baseline."},
            {"field": "shas", "severity": "warning", "type": "ancestor_modified",
             "message": "Cell `new` was inserted before this cell after it was last accepted. "
                        "Re-run `dorv accept` to update the baseline."}], "valid": False}}
        cases = [
            ([], 1, [conflict, new, later]),
            (["--filter", "diagnostics.severity:warning"], 1, [later]),
            (["--filter", "diagnostics.type:missing,diff_conflict"], 1, [conflict, new]),
            (["--filter", "index:0"], 0, []),
            (["--filter", "status.valid:true"], 0, []),
            (["--filter", "diff:not null", "--filter", "index:3.."], 0, []),
        ]
        for args, code, listed in cases:
            with self.subTest(args=args):
                self.assertEqual(run(["status", path] + args), (code, output(listed), ""))

    def test_empty_and_all_valid_notebooks_exit_with_zero(self):
        cells = [code_cell(["a = 1\n"], "a"), code_cell(["b = 2\n"], "b")]
        accept(cells, 0)
        accept(cells, 1)
        for name, nb in [("valid", notebook(cells)), ("prose", notebook([markdown_cell("m")]))]:
            with self.subTest(name):
                path = self.write_notebook(name + ".ipynb", nb)
                self.assertEqual(run(["status", path]), (0, "[]\n", ""))


if __name__ == "__main__":
    unittest.main()
