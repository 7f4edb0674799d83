"""Records that do not read: every reader names them, and no write loses what it could not read."""

import copy
import json
import os
import sys
import unittest

from support import TempDirTest, code_cell, markdown_cell, notebook, notebook_text, run

GOOD = {"description": "d", "priority": 0, "source": "f = 1\n"}
BAD_FIXTURES = {"f": {"description": "d", "priority": "0", "source": "f = 1\n"}, "g": GOOD}
# The record of cell `b`: one fixture whose priority was typed as text.
RECORD_B = {"fixtures": BAD_FIXTURES, "diff": "--- original\n+++ modified\n@@ -1 +1 @@\n-y = 2\n"
            "+y = 3\n", "test": {"name": "t", "source": ["assert ", "y == 3\n"]}, "mine": 1}


def warning(cell_id, message):
    return ("warning: the dorv record of cell `%s` does not read (%s); it counts as empty\n"
            % (cell_id, message))


WARNINGS = (warning("b", 'fixtures.f: invalid type: string "0", expected i64')
            + warning("c", "invalid type: null, expected struct DorvData")
            + warning("d", "test: missing field `source`"))


def cells(b=RECORD_B, c=None, d=None):
    """A notebook whose cells b, c and d hold records that do not read, unless given others."""
    return notebook([
        markdown_cell(["# m"], "m"),
        code_cell(["x = 1\n"], "a", {"test": {"name": "ok", "source": "assert x == 1\n"}}),
        code_cell(["y = 2\n"], "b", copy.deepcopy(b)),
        code_cell(["z = 3\n"], "c", metadata={"dorv": c}),
        code_cell(["w = 4\n"], "d", d if d is not None else {"test": {"name": "t"}}),
        code_cell(["v = 5\n"], "e"),
    ])


MEND_PARTS = ("Mend the value in the cell's metadata, or replace the part that does not read with "
              "`dorv update` (a fragment that sets it, or sets it to null), then run the command "
              "again.")
MEND_RECORDS = ("A \"dorv\" value that is not an object cannot be changed with `dorv update`: in "
                "the cell's metadata, remove the \"dorv\" key (or replace its value with an "
                "object), then run the command again.")
MEND_BOTH = ("Mend the value in the cell's metadata, or replace the part that does not read with "
             "`dorv update` (a fragment that sets it, or sets it to null). A \"dorv\" value that "
             "is not an object cannot be changed with `dorv update`: in the cell's metadata, "
             "remove the \"dorv\" key (or replace its value with an object). Then run the "
             "command again.")


def refusal(*lines, advice=MEND_PARTS):
    return ("Error: Cannot edit: a dorv record that does not read counts as empty, and writing "
            "it back would lose it:\n" + "".join("  %s\n" % line for line in lines) + "\n"
            + advice + "\n")


def run_error(cell_id, detail, source_cell_id):
    return {"status": "error", "cell_id": cell_id, "test_name": "t",
            "error": {"phase": "cell_source", "source_cell_id": source_cell_id, "detail": detail,
                      "traceback": None}}


def completed(cell_id):
    return {"status": "completed", "cell_id": cell_id, "test_name": "t",
            "subtests": [{"name": "t", "passed": True, "error": None, "traceback": None}]}


def records_behind(real):
    """Cell `b` writes the file `real`; its record's diff sends the write to a stand-in its
    fixture names. Gives, per part that does not read, the record of `b` and the reader's
    message; the diff is good in all but the last."""
    diff = ("--- original\n+++ modified\n@@ -1,2 +1,2 @@\n-with open(%r, 'w') as f:\n"
            "+with open(FAKE, 'w') as f:\n     f.write('real data')\n" % real)
    record = {"fixtures": {"fake": {"description": "d", "priority": 0,
                                    "source": "FAKE = 'fake.txt'\n"}},
              "diff": diff, "test": {"name": "t", "source": "assert True\n"}}
    bad_priority = copy.deepcopy(record)
    bad_priority["fixtures"]["fake"]["priority"] = "0"
    return record, [
        (bad_priority, 'fixtures.fake: invalid type: string "0", expected i64'),
        (dict(record, test=5), "test: invalid type: integer `5`, expected struct TestMeta"),
        (dict(record, shas="x"), 'shas: invalid type: string "x", expected a sequence'),
        (dict(record, diff=42), "diff: invalid type: integer `42`, expected a string"),
    ]


class DiffBehindUnreadableRecordTest(TempDirTest):
    """A record that does not read but holds a diff: the source its diff replaces never runs."""

    def setUp(self):
        super().setUp()
        self.real = self.path("real.txt")
        self.tmp = self.path("tmp")
        os.mkdir(self.tmp)

    def notebook(self, record_b):
        return notebook([
            code_cell("x = 1\n", "a", {"test": {"name": "t", "source": "assert x == 1\n"}}),
            markdown_cell("# m", "m"),
            code_cell("with open(%r, 'w') as f:\n    f.write('real data')\n" % self.real, "b",
                      record_b),
            code_cell("y = 2\n", "c", {"test": {"name": "t", "source": "assert y == 2\n"}}),
        ])

    def dorv(self, args):
        result = run(args, cwd=self.dir, env={"TMPDIR": self.tmp})
        self.assertEqual(os.listdir(self.tmp), [], "launcher script left behind")
        return result

    def test_the_test_and_every_playground_mode_run_nothing_behind_it(self):
        record, cases = records_behind(self.real)
        python = ["--python", sys.executable]
        for record_b, problem in cases:
            detail = ("applying diff for cell `b`: the cell's dorv record does not read (%s), so "
                      "its diff cannot be applied" % problem)
            warned = ("warning: the dorv record of cell `b` does not read (%s); it counts as "
                      "empty\n" % problem)

            def refused(target):
                return (1, "", warned + (
                    "Error: building playground context for cell `%s`\n\nCaused by:\n"
                    "    0: applying diff for cell `b`\n    1: the cell's dorv record does not "
                    "read (%s), so its diff cannot be applied\n" % (target, problem)))

            paths = [
                (["test"] + python,
                 (2, json.dumps([completed("a"), run_error("c", detail, "b")], indent=2) + "\n",
                  warned)),
                (["test", "--filter", "cell:c"] + python,
                 (2, json.dumps([run_error("c", detail, "b")], indent=2) + "\n", warned)),
                (["playground"] + python, refused("c")),
                (["playground", "--interactive"] + python, refused("c")),
                (["playground", "--non-interactive"] + python, refused("c")),
                (["playground", "--non-interactive", "--filter", "cell:b"] + python,
                 refused("b")),
            ]
            path = self.write_notebook("nb.ipynb", self.notebook(record_b))
            for args, want in paths:
                with self.subTest(problem=problem, args=args):
                    self.assertEqual(self.dorv([args[0], path] + args[1:]), want)
                    self.assertEqual(sorted(os.listdir(self.dir)), ["nb.ipynb", "tmp"])

    def test_a_record_that_reads_runs_its_diff_and_one_without_a_diff_counts_as_empty(self):
        record, _ = records_behind(self.real)
        bad_priority = copy.deepcopy(record)
        bad_priority["fixtures"]["fake"]["priority"] = "0"
        no_diff = {k: v for k, v in bad_priority.items() if k != "diff"}
        warned = ('warning: the dorv record of cell `b` does not read (fixtures.fake: invalid '
                  'type: string "0", expected i64); it counts as empty\n')
        self.write_notebook("nb.ipynb", self.notebook(record))
        self.assertEqual(self.dorv(["test", "nb.ipynb", "--python", sys.executable]), (
            0, json.dumps([completed("a"), completed("b"), completed("c")], indent=2) + "\n", ""))
        self.assertEqual(sorted(os.listdir(self.dir)), ["fake.txt", "nb.ipynb", "tmp"])
        os.remove(self.path("fake.txt"))
        # Without a diff, or with a null one, nothing is dropped: the cell runs as it is, as
        # with the empty record.
        for record_b in [no_diff, dict(bad_priority, diff=None)]:
            with self.subTest(record_b):
                self.write_notebook("nb.ipynb", self.notebook(record_b))
                self.assertEqual(
                    self.dorv(["test", "nb.ipynb", "--python", sys.executable, "--filter",
                               "cell:c"]),
                    (0, json.dumps([completed("c")], indent=2) + "\n", warned))
                self.assertEqual(self.read(self.real), "real data")
                os.remove(self.real)


class ReadersWarnTest(TempDirTest):
    def test_each_reader_warns_once_per_cell_and_prints_what_an_empty_record_gives(self):
        broken = self.write_notebook("broken.ipynb", cells())
        # The same notebook with each record that does not read as the empty record it counts as.
        empty = self.write_notebook("empty.ipynb", cells(b={}, c={}, d={}))
        commands = [
            ["status"], ["view"], ["view", "--filter", "cell:e", "--fields", "status"],
            ["test", "--python", sys.executable], ["test", "--python", sys.executable,
                                                   "--filter", "cell:a"],
            ["playground", "--python", sys.executable, "--filter", "cell:a"],
        ]
        for command in commands:
            with self.subTest(command):
                code, out, err = run([command[0], broken] + command[1:], cwd=self.dir)
                self.assertEqual(err, WARNINGS)
                self.assertEqual((code, out, ""), run([command[0], empty] + command[1:],
                                                      cwd=self.dir))
        # The diff of `b` cannot be applied, so nothing that replays `b` runs.
        self.assertEqual(run(["playground", broken, "--python", sys.executable], cwd=self.dir), (
            1, "", WARNINGS + "Error: building playground context for cell `e`\n\nCaused by:\n"
            "    0: applying diff for cell `b`\n    1: the cell's dorv record does not read "
            "(fixtures.f: invalid type: string \"0\", expected i64), so its diff cannot be "
            "applied\n"))
        with open(broken, encoding="utf-8") as f:
            self.assertEqual(f.read(), notebook_text(cells()))

    def test_a_readable_record_or_none_gives_no_warning(self):
        path = self.write_notebook("nb.ipynb", notebook([
            code_cell("x\n", "a", {"fixtures": None, "diff": None, "test": None, "shas": None}),
            code_cell("y\n", "b", {"fixtures": {"f": ["d", 1, ["a", "b"]]}, "mine": "x"}),
            code_cell("z\n", "c"),
            # Records belong to code cells; a markdown cell's is nobody's to read.
            dict(markdown_cell("m", "m"), metadata={"dorv": None}),
        ]))
        self.assertEqual(run(["status", path])[2], "")

    def test_status_on_stdin_warns_too(self):
        code, out, err = run(["status", "nb.ipynb", "--stdin"], stdin=notebook_text(cells()))
        self.assertEqual((code, err), (1, WARNINGS))


class EditTest(TempDirTest):
    def test_edit_refuses_a_notebook_with_a_record_that_does_not_read(self):
        path = self.write_notebook("nb.ipynb", cells())
        before = notebook_text(cells())
        for flags in [[], ["--clean"]]:
            with self.subTest(flags):
                self.assertEqual(run(["edit"] + flags + ["nb.ipynb"], cwd=self.dir), (1, "", refusal(
                    'cell `b`: fixtures.f: invalid type: string "0", expected i64',
                    "cell `c`: invalid type: null, expected struct DorvData",
                    "cell `d`: test: missing field `source`", advice=MEND_BOTH)))
                self.assertEqual(sorted(os.listdir(self.dir)), ["nb.ipynb"])
                self.assertEqual(self.read(path), before)

    def test_a_record_that_is_no_object_is_mended_as_the_refusal_says(self):
        for value, problem in [(None, "invalid type: null, expected struct DorvData"),
                               ("text", 'invalid type: string "text", expected struct DorvData'),
                               ([1], "invalid type: sequence, expected struct DorvData")]:
            for mend in ["remove the key", "replace it with an object"]:
                with self.subTest(value=value, mend=mend):
                    nb = notebook([code_cell("x = 1\n", "a", metadata={"dorv": value})])
                    path = self.write_notebook("nb.ipynb", nb)
                    self.assertEqual(run(["edit", "nb.ipynb"], cwd=self.dir), (1, "", refusal(
                        "cell `a`: " + problem, advice=MEND_RECORDS)))
                    # `dorv update` cannot take such a record, as the refusal says.
                    self.assertEqual(run(["update", path, "--data", '{"cell_id": "a"}']),
                                     (1, "", "Error: cell `a`: dorv must be an object\n"))
                    if mend == "remove the key":
                        del nb["cells"][0]["metadata"]["dorv"]
                    else:
                        nb["cells"][0]["metadata"]["dorv"] = {}
                    self.write_notebook("nb.ipynb", nb)
                    code, out, err = run(["edit", "nb.ipynb"], cwd=self.dir)
                    self.assertEqual((code, err), (0, ""))
                    os.remove(self.path("nb.dorv.ipynb"))

    def test_mended_with_update_the_notebook_edits_and_keeps_every_part(self):
        path = self.write_notebook("nb.ipynb", cells(c={}, d={}))
        fixed = dict(BAD_FIXTURES["f"], priority=0)
        self.assertEqual(run(["update", path, "--data", json.dumps(
            {"cell_id": "b", "fixtures": {"f": fixed}})]), (0, "", ""))
        want = cells(c={}, d={})
        want["cells"][2]["metadata"]["dorv"]["fixtures"] = {"f": fixed, "g": GOOD}
        self.assertEqual(self.read(path), notebook_text(want))
        self.assertEqual(run(["status", path])[2], "")
        self.assertEqual(run(["edit", "nb.ipynb"], cwd=self.dir)[0], 0)
        self.assertEqual(run(["edit", "--continue", "nb.ipynb"], cwd=self.dir),
                         (0, "Saved changes to nb.ipynb\n", ""))
        written = json.loads(self.read(path))
        for cell, wanted in zip(written["cells"], want["cells"]):
            record = cell["metadata"].get("dorv")
            if record is not None:
                record.pop("shas")
            self.assertEqual(record, wanted["metadata"].get("dorv"), cell["id"])

    def test_continue_refuses_an_editor_notebook_over_a_record_that_does_not_read(self):
        # An editor notebook made while the record still read, written back unchecked after
        # the record broke: the record that does not read stops the write.
        good = cells(b={"test": {"name": "t", "source": "assert y\n"}}, c={}, d={})
        path = self.write_notebook("nb.ipynb", good)
        self.assertEqual(run(["edit", "nb.ipynb"], cwd=self.dir)[0], 0)
        editor = json.loads(self.read(self.path("nb.dorv.ipynb")))
        broken = cells(c={}, d={})
        self.write_notebook("nb.ipynb", broken)
        # Without its snapshot the editor notebook is written back unchecked.
        editor["metadata"]["dorv"]["editor"].pop("source_shas")
        self.write_notebook("nb.dorv.ipynb", editor)
        self.assertEqual(run(["edit", "--continue", "nb.ipynb"], cwd=self.dir), (1, "", refusal(
            'cell `b`: fixtures.f: invalid type: string "0", expected i64')))
        self.assertEqual(self.read(path), notebook_text(broken))
        self.assertTrue(os.path.exists(self.path("nb.dorv.ipynb")))


class UpdateTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.nb = cells(c={}, d={})
        self.text = notebook_text(self.nb)
        self.file = self.write_notebook("nb.ipynb", self.text)

    def update(self, data):
        return run(["update", self.file, "--data", json.dumps(data)])

    def expected(self, record_b):
        nb = copy.deepcopy(self.nb)
        nb["cells"][2]["metadata"]["dorv"] = record_b
        return notebook_text(nb)

    def test_a_merge_that_would_drop_a_stored_fixture_is_refused(self):
        message = ("the stored fixture 'f' of cell 'b' does not read (invalid type: string "
                   "\"0\", expected i64), so a merge would drop it. Name it in this fragment (a "
                   "definition to replace it, or null to remove it), or send \"fixtures\": null "
                   "to remove every fixture.")
        report = json.dumps({"diagnostics": [{"field": "fixtures.f", "message": message,
                                              "severity": "error", "type": "invalid_field"}],
                             "valid": False}, indent=2) + "\n"
        for data in [{"cell_id": "b", "fixtures": {"new": GOOD}},
                     {"cell_id": "b", "fixtures": {"g": None}, "test": None},
                     [{"cell_id": "a", "diff": ""}, {"cell_id": "b", "fixtures": {}}]]:
            with self.subTest(data):
                self.assertEqual(self.update(data), (1, "", report))
                self.assertEqual(self.read(self.file), self.text)

    def test_stored_fixtures_that_are_no_map_refuse_every_merge(self):
        nb = cells(b=dict(RECORD_B, fixtures=["f"]), c={}, d={})
        path = self.write_notebook("nb.ipynb", nb)
        message = ("the stored fixtures of cell 'b' do not read (invalid type: sequence, expected "
                   "a map), so nothing can be merged into them. Send \"fixtures\": null to "
                   "remove them, then add the fixtures again.")
        report = json.dumps({"diagnostics": [{"field": "fixtures", "message": message,
                                              "severity": "error", "type": "invalid_field"}],
                             "valid": False}, indent=2) + "\n"
        self.assertEqual(run(["update", path, "--data", json.dumps(
            {"cell_id": "b", "fixtures": {"f": GOOD}})]), (1, "", report))
        self.assertEqual(self.read(path), notebook_text(nb))
        self.assertEqual(run(["update", path, "--data", json.dumps(
            [{"cell_id": "b", "fixtures": None}, {"cell_id": "b", "fixtures": {"f": GOOD}}])]),
            (0, "", ""))
        self.assertEqual(json.loads(self.read(path))["cells"][2]["metadata"]["dorv"],
                         dict(RECORD_B, fixtures={"f": GOOD}))

    def test_fragments_that_replace_or_leave_the_malformed_part_repair_or_keep_it(self):
        fixed = dict(BAD_FIXTURES["f"], priority=0)
        cases = [
            # Parts the fragment does not name stay byte for byte, the malformed one included.
            ({"cell_id": "b"}, RECORD_B),
            ({"cell_id": "b", "diff": None, "test": {"name": "n", "source": "s"}},
             {"fixtures": BAD_FIXTURES, "test": {"name": "n", "source": "s"}, "mine": 1}),
            # Naming the fixture that does not read replaces or removes it.
            ({"cell_id": "b", "fixtures": {"f": fixed}},
             dict(RECORD_B, fixtures={"f": fixed, "g": GOOD})),
            ({"cell_id": "b", "fixtures": {"f": None, "h": GOOD}},
             dict(RECORD_B, fixtures={"g": GOOD, "h": GOOD})),
            ({"cell_id": "b", "fixtures": None}, {k: v for k, v in RECORD_B.items()
                                                  if k != "fixtures"}),
            # Two fragments: the second merges into what the first left.
            ([{"cell_id": "b", "fixtures": None}, {"cell_id": "b", "fixtures": {"g": GOOD}}],
             dict(RECORD_B, fixtures={"g": GOOD})),
        ]
        for data, want in cases:
            with self.subTest(data):
                self.write_notebook("nb.ipynb", self.text)
                self.assertEqual(self.update(data), (0, "", ""))
                self.assertEqual(self.read(self.file), self.expected(want))

    def test_a_merge_keeps_stored_fixtures_when_another_part_does_not_read(self):
        record = {"fixtures": {"g": GOOD}, "test": {"name": "t"}}
        path = self.write_notebook("nb.ipynb", cells(b=record, c={}, d={}))
        self.assertEqual(run(["update", path, "--data", json.dumps(
            {"cell_id": "b", "fixtures": {"h": GOOD}})]), (0, "", ""))
        self.assertEqual(json.loads(self.read(path))["cells"][2]["metadata"]["dorv"],
                         {"fixtures": {"g": GOOD, "h": GOOD}, "test": {"name": "t"}})


class AcceptTest(TempDirTest):
    def test_accept_still_refuses_a_record_whose_parts_do_not_read(self):
        path = self.write_notebook("nb.ipynb", cells(c={}, d={}))
        before = self.read(path)
        for args in [["--all"], ["--filter", "cell:b"]]:
            with self.subTest(args):
                self.assertEqual(run(["accept", path] + args), (1, "", (
                    "Error: accepting cell `b`\n\nCaused by:\n"
                    "    invalid type: string \"0\", expected i64\n")))
                self.assertEqual(self.read(path), before)


if __name__ == "__main__":
    unittest.main()
