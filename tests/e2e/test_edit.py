"""`dorv edit`: the editor notebook, its write-back with the conflict check, and --clean."""

import copy
import difflib
import json
import os
import shutil
import subprocess
import unittest

from support import CORPUS, REPO, TempDirTest, code_cell, markdown_cell, notebook, notebook_text, run

DIFF = "--- original\n+++ modified\n@@ -1 +1 @@\n-y = 2\n+y = 3\n"
REC = {"fixtures": {"db": {"description": "database", "priority": 1, "source": "db = {}\n"},
                    "clock": {"description": "", "priority": -2, "source": "now = 0\n"}},
       "diff": DIFF, "test": {"name": "checks", "source": "assert y == 3\n"}, "note": "mine"}
STDOUT_LINE = "Stdout: 1\n"

SETUP = ("code", "setup", None, None, "import dorv\ndorv.register_dorv_skip()")
FIXTURE_GUIDE = ("markdown", "guide", None, None,
                 "### Fixture setup\n\nThe following **code** cells run before the patched "
                 "notebook cell when tests execute. They prepare variables, mocks, or files that "
                 "cell needs.\n")
PATCHED_GUIDE = ("markdown", "guide", None, None,
                 "### Patched notebook cell\n\nThis is the source notebook cell **after** applying "
                 "its unified diff (if any). It keeps the **same Jupyter cell ID** as in the "
                 "original notebook.\n")
TEST_GUIDE = ("markdown", "guide", None, None,
              "### Test\n\nAssertions and `dorv.subtest(...)`. The `%%dorv_skip` line skips this "
              "cell when you **Run all** in the editor; remove it to run the test locally.\n")
SOURCE_GUIDE = ("markdown", "guide", None, None,
                "### Source cell\n\nPlain notebook code (no dorv metadata on this cell yet). To "
                "add fixtures or tests, use the dorv workflow and `dorv edit --continue`.\n")

# Validates a notebook file as nbformat 4.5 with the reference validator, which repairs repeated
# cell ids instead of refusing them, so those are checked first.
VALIDATE = """
import json, sys
import nbformat
with open(sys.argv[1], encoding="utf-8") as f:
    nb = json.load(f)
ids = [cell["id"] for cell in nb["cells"]]
if len(ids) != len(set(ids)):
    sys.exit("repeated cell ids")
nbformat.validate(nbformat.from_dict(nb))
"""


def layout(nb):
    """Each cell as (kind, role, cell_id, fixture_name, text)."""
    rows = []
    for cell in nb["cells"]:
        editor = cell["metadata"]["dorv"]["editor"]
        rows.append((cell["cell_type"], editor["role"], editor.get("cell_id"),
                     editor.get("fixture_name"), "".join(cell["source"])))
    return rows


def error(*chain):
    """The error report for a chain of messages."""
    text = "Error: " + chain[0] + "\n"
    if len(chain) == 2:
        text += "\nCaused by:\n    " + chain[1].replace("\n", "\n    ") + "\n"
    elif len(chain) > 2:
        text += "\nCaused by:\n" + "".join(
            "%5d: %s\n" % (i, line.replace("\n", "\n       ")) for i, line in enumerate(chain[1:]))
    return text


class EditTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.nb = notebook([
            markdown_cell(["# Title"], "m"),
            code_cell(["x = 1\n", "print(x)"], "bare", outputs=[
                {"name": "stdout", "output_type": "stream", "text": ["1\n"]}]),
            code_cell(["y = 2\n"], "rec", copy.deepcopy(REC), metadata={"tags": ["t"]}),
        ], metadata={"kernelspec": {"display_name": "Python 3", "language": "python",
                                    "name": "python3"}})
        self.nb["cells"][1]["execution_count"] = 4
        self.source = self.write_notebook("nb.ipynb", self.nb)
        self.editor = self.path("nb.dorv.ipynb")

    def edit(self, *flags, path="nb.ipynb"):
        return run(["edit", *flags, path], cwd=self.dir)

    def load(self, path):
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    def save(self, path, nb):
        with open(path, "w", encoding="utf-8") as f:
            f.write(notebook_text(nb))

    def assert_valid(self, path):
        proc = subprocess.run(["/usr/bin/python3", "-c", VALIDATE, path], capture_output=True,
                              text=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)

    def snapshot(self):
        """The bytes of every file in the directory."""
        files = {}
        for name in sorted(os.listdir(self.dir)):
            with open(self.path(name), "rb") as f:
                files[name] = f.read()
        return files

    def test_create_lays_out_every_code_cell(self):
        self.assertEqual(self.edit(), (0, "Editor notebook created: %s\n"
                                       % os.path.realpath(self.editor), ""))
        self.assert_valid(self.editor)
        editor = self.load(self.editor)
        header_rec = ("---\n## `rec` · Cell 3 · Needs review\n\nTests exist but have never been "
                      "validated against the current source (no SHA recorded yet). Review the "
                      "test cell below, then run `dorv edit --continue <notebook>` to lock in the "
                      "current state.\n\n**Original source** *(before patch — read only)*\n\n```python\ny = 2\n\n```")
        self.assertEqual(layout(editor), [
            SETUP,
            ("markdown", "section-header", "bare", None,
             "---\n## `bare` · Cell 2 · No tests\n\nNo tests yet. Edit the source cell below, "
             "write a test with `%%dorv_skip` / `# test: <name>`, then run "
             "`dorv edit --continue <notebook>`."),
            SOURCE_GUIDE,
            ("code", "source", "bare", None, "x = 1\nprint(x)"),
            ("markdown", "section-header", "rec", None, header_rec),
            FIXTURE_GUIDE,
            ("code", "fixture", "rec", "clock",
             "# fixture: clock\n# description: \n# priority: -2\nnow = 0\n"),
            ("code", "fixture", "rec", "db",
             "# fixture: db\n# description: database\n# priority: 1\ndb = {}\n"),
            PATCHED_GUIDE,
            ("code", "patched-source", "rec", None, "y = 3\n"),
            TEST_GUIDE,
            ("code", "test", "rec", None, "%%dorv_skip\n# test: checks\nassert y == 3\n"),
        ])
        source_copy = editor["cells"][3]
        self.assertEqual((source_copy["id"], source_copy["execution_count"], source_copy["outputs"]),
                         ("bare", 4, self.nb["cells"][1]["outputs"]))
        self.assertEqual(editor["cells"][9]["id"], "rec")
        self.assertEqual(editor["metadata"]["kernelspec"], self.nb["metadata"]["kernelspec"])
        record = editor["metadata"]["dorv"]["editor"]
        self.assertEqual(record["source_path"], os.path.realpath(self.source))
        self.assertEqual([e["cell_id"] for e in record["source_shas"]], ["m", "bare", "rec"])
        # The source notebook is only read.
        self.assertEqual(self.read(self.source), notebook_text(self.nb))

    def test_round_trip_without_edits_keeps_the_records(self):
        self.assertEqual(self.edit()[0], 0)
        shas = self.load(self.editor)["metadata"]["dorv"]["editor"]["source_shas"]
        self.assertEqual(self.edit("--continue"), (0, "Saved changes to nb.ipynb\n", ""))
        self.assertFalse(os.path.exists(self.editor))
        self.assert_valid(self.source)
        want = copy.deepcopy(self.nb)
        want["cells"][2]["metadata"]["dorv"]["shas"] = shas
        self.assertEqual(self.read(self.source), notebook_text(want))
        # Nothing changed, so the stamped snapshot is current; only the bare cell is reported.
        code, out, _ = run(["status", self.source])
        self.assertEqual([c["cell_id"] for c in json.loads(out)], ["bare"])

    def test_diff_that_does_not_apply_survives_an_untouched_round_trip(self):
        self.nb["cells"][2]["source"] = ["y = 5\n"]
        self.save(self.source, self.nb)
        self.assertEqual(run(["accept", self.source, "--all"])[0], 0)

        def conflicts():
            code, out, _ = run(["status", self.source])
            self.assertEqual(code, 1)
            return [(c["cell_id"], [d["type"] for d in c["status"]["diagnostics"]])
                    for c in json.loads(out) if c["cell_id"] == "rec"]

        self.assertEqual(conflicts(), [("rec", ["diff_conflict"])])
        self.assertEqual(self.edit()[0], 0)
        # The editor shows the source as it is, since the diff cannot patch it.
        patched = [row for row in layout(self.load(self.editor))
                   if row[1] == "patched-source" and row[2] == "rec"]
        self.assertEqual(patched, [("code", "patched-source", "rec", None, "y = 5\n")])
        self.assertEqual(self.edit("--continue"), (0, "Saved changes to nb.ipynb\n", ""))
        self.assertEqual(self.load(self.source)["cells"][2]["metadata"]["dorv"]["diff"], DIFF)
        self.assertEqual(conflicts(), [("rec", ["diff_conflict"])])

    def test_edits_become_the_records(self):
        self.edit()
        editor = self.load(self.editor)
        cells = editor["cells"]
        cells[3]["source"] = ["x = 10\n", "print(x)"]
        cells[7]["source"] = ["# fixture: db\n", "# description: real db\n", "# priority: 2\n",
                              "db = {'a': 1}\n"]
        helper = code_cell(["helper = 1\n"], "helper")
        note = markdown_cell(["a note"], "note")
        cells[9]["source"] = ["y = 4\n"]
        cells[11]["source"] = ["%%dorv_skip\n", "# test: renamed\n", "assert y == 4\n"]
        cells[8:8] = [helper, note]
        self.save(self.editor, editor)

        self.assertEqual(self.edit("--continue"), (
            0, "Saved changes to nb.ipynb\n",
            "warning: non-code cell 'note' inside section 'rec' will be ignored\n"))
        self.assert_valid(self.source)
        result = self.load(self.source)
        shas = editor["metadata"]["dorv"]["editor"]["source_shas"]
        self.assertEqual(result["cells"][1]["metadata"], {"dorv": {
            "diff": "--- original\n+++ modified\n@@ -1,2 +1,2 @@\n-x = 1\n+x = 10\n print(x)\n"
                    "\\ No newline at end of file\n",
            "shas": shas[:2]}})
        self.assertEqual(result["cells"][2]["metadata"], {"tags": ["t"], "dorv": {
            "fixtures": {
                "clock": {"description": "", "priority": -2, "source": "now = 0\n"},
                "db": {"description": "real db", "priority": 2, "source": "db = {'a': 1}\n"},
                "fixture_rec_2": {"description": "", "priority": 2, "source": "helper = 1\n"}},
            "diff": "--- original\n+++ modified\n@@ -1 +1 @@\n-y = 2\n+y = 4\n",
            "note": "mine",
            "shas": shas,
            "test": {"name": "renamed", "source": "assert y == 4\n"}}})
        # Cell texts never change in the source.
        self.assertEqual([c["source"] for c in result["cells"]],
                         [c["source"] for c in self.nb["cells"]])
        # The cells changed in the editor need review, and the cells after them are flagged for
        # their ancestors, until they are accepted.
        code, out, _ = run(["status", self.source])
        self.assertEqual((code, [(c["cell_id"], [d["type"] for d in c["status"]["diagnostics"]])
                                 for c in json.loads(out)]),
                         (1, [("bare", ["needs_review"]),
                              ("rec", ["needs_review", "ancestor_modified"])]))
        self.assertEqual(run(["accept", self.source, "--all"])[0], 0)
        self.assertEqual(run(["status", self.source]), (0, "[]\n", ""))

    def test_edited_fixture_body_keeps_the_header_as_written(self):
        # The stored fixture db: a description holding a line break, a source whose first line
        # looks like a header line.
        stored = {"description": "database\nof users", "priority": 1,
                  "source": "# priority: 9\ndb = {}\n"}
        header = "# fixture: db\n# description: database\nof users\n# priority: 1"
        body = "# priority: 9\ndb = {'a': 1}\n"
        cases = [
            # The header lines kept as written: only the source changes.
            (header + "\n" + body, {"db": dict(stored, source=body)}),
            # A changed header is read line by line.
            ("# fixture: users\n# description: who\n# priority: 1\n" + body,
             {"users": {"description": "who", "priority": 9, "source": "db = {'a': 1}\n"}}),
        ]
        self.nb["cells"][2]["metadata"]["dorv"]["fixtures"] = {"db": stored}
        self.save(self.source, self.nb)
        for text, want in cases:
            with self.subTest(text):
                self.assertEqual(self.edit("--clean")[0], 0)
                editor = self.load(self.editor)
                [cell] = [c for c in editor["cells"]
                          if c["metadata"]["dorv"]["editor"].get("fixture_name") == "db"]
                self.assertEqual("".join(cell["source"]), header + "\n" + stored["source"])
                cell["source"] = [text]
                self.save(self.editor, editor)
                self.assertEqual(self.edit("--continue"), (0, "Saved changes to nb.ipynb\n", ""))
                self.assertEqual(self.load(self.source)["cells"][2]["metadata"]["dorv"]["fixtures"],
                                 want)
                self.save(self.source, self.nb)

    def test_write_back_warnings_go_to_stderr(self):
        self.edit()
        editor = self.load(self.editor)
        cells = editor["cells"]
        cells[1]["metadata"]["dorv"]["editor"]["cell_id"] = "gone"
        cells.append(code_cell(["%%dorv_skip\n", "# test: later\n", "assert y\n"], "again",
                               metadata={"dorv": {"editor": {"role": "test", "cell_id": "rec"}}}))
        self.save(self.editor, editor)
        self.assertEqual(self.edit("--continue"), (
            0, "Saved changes to nb.ipynb\n",
            "warning: section 'rec' has multiple test cells; only the last one will be used\n"
            "warning: section cell_id 'gone' not found in source notebook; skipping\n"))
        result = self.load(self.source)
        self.assertNotIn("dorv", result["cells"][1]["metadata"])
        self.assertEqual(result["cells"][2]["metadata"]["dorv"]["test"],
                         {"name": "later", "source": "assert y\n"})

    def test_changed_source_is_refused_and_force_applies(self):
        self.edit()
        changed = copy.deepcopy(self.nb)
        changed["cells"][1]["source"] = ["x = 2\n"]
        changed["cells"].insert(0, markdown_cell(["new"], "new"))
        changed["cells"][0]["metadata"] = {"dorv": {"note": "dropped by force"}}
        self.save(self.source, changed)
        before = self.snapshot()
        self.assertEqual(self.edit("--continue"), (1, "", error(
            "Cannot apply: source notebook has changed since `edit` was run:\n"
            "  cell 'new' was inserted into the source notebook\n\n"
            "Use `dorv edit --continue --force` to discard source changes and apply anyway.")))
        self.assertEqual(self.snapshot(), before)

        self.assertEqual(self.edit("--continue", "--force"), (0, "Saved changes to nb.ipynb\n", ""))
        self.assertFalse(os.path.exists(self.editor))
        self.assert_valid(self.source)
        result = self.load(self.source)
        self.assertEqual([c["metadata"].get("dorv") is not None for c in result["cells"]],
                         [False, False, True, True])
        # The editor still held the old text of the changed cell: forcing keeps it as the diff.
        self.assertEqual(result["cells"][2]["metadata"]["dorv"]["diff"],
                         "--- original\n+++ modified\n@@ -1 +1,2 @@\n-x = 2\n+x = 1\n+print(x)\n"
                         "\\ No newline at end of file\n")
        record = result["cells"][3]["metadata"]["dorv"]
        self.assertEqual(sorted(record), ["diff", "fixtures", "shas", "test"])
        self.assertEqual([e["cell_id"] for e in record["shas"]], ["new", "m", "bare", "rec"])
        code, out, _ = run(["status", self.source, "--filter", "cell:rec"])
        self.assertEqual([d["type"] for d in json.loads(out)[0]["status"]["diagnostics"]],
                         ["needs_review", "ancestor_modified"])

    def test_clean_replaces_the_editor_notebook(self):
        self.edit()
        editor = self.load(self.editor)
        editor["cells"][3]["source"] = ["discarded\n"]
        self.save(self.editor, editor)
        self.assertEqual(self.edit("--clean"), (0, "Editor notebook recreated: %s\n"
                                                % os.path.realpath(self.editor), ""))
        self.assert_valid(self.editor)
        self.assertEqual(layout(self.load(self.editor))[3],
                         ("code", "source", "bare", None, "x = 1\nprint(x)"))
        # Without an editor notebook, --clean just creates one.
        os.remove(self.editor)
        self.assertEqual(self.edit("--clean")[0], 0)
        self.assertTrue(os.path.exists(self.editor))

    def test_flag_precedence(self):
        # --force alone is plain `edit`.
        self.assertEqual(self.edit("--force"), (0, "Editor notebook created: %s\n"
                                                % os.path.realpath(self.editor), ""))
        # --continue wins over --clean.
        self.assertEqual(self.edit("--continue", "--clean"), (0, "Saved changes to nb.ipynb\n", ""))
        self.assertFalse(os.path.exists(self.editor))

    def test_symbolic_link_source_stays_a_link(self):
        os.symlink("nb.ipynb", self.path("link.ipynb"))
        code, out, _ = self.edit(path="link.ipynb")
        self.assertEqual(out, "Editor notebook created: %s\n"
                         % os.path.realpath(self.path("link.dorv.ipynb")))
        editor = self.load(self.path("link.dorv.ipynb"))
        self.assertEqual(editor["metadata"]["dorv"]["editor"]["source_path"],
                         os.path.realpath(self.source))
        self.assertEqual(self.edit("--continue", path="link.ipynb"),
                         (0, "Saved changes to link.ipynb\n", ""))
        self.assertTrue(os.path.islink(self.path("link.ipynb")))
        self.assertIn("shas", self.load(self.source)["cells"][2]["metadata"]["dorv"])

    def test_failures_change_nothing(self):
        legacy = notebook([code_cell(["x\n"], "a")], minor=4)
        not_object = notebook([code_cell(["x\n"], "a", dorv=None)])
        not_object["cells"][0]["metadata"]["dorv"] = None
        exists = ("Editor notebook already exists: nb.dorv.ipynb\nUse `dorv edit --continue "
                  "nb.ipynb` to apply your changes, or\n     `dorv edit --clean nb.ipynb` to "
                  "discard it and start fresh.")
        cases = [
            ("edit twice", None, "EDITOR", [], error(exists)),
            ("edit twice, source gone", "DELETE", "EDITOR", [], error(exists)),
            ("continue first", None, None, ["--continue"], error(
                "Editor notebook not found: nb.dorv.ipynb\nRun `dorv edit nb.ipynb` first to "
                "create it.")),
            ("continue first, source gone", "DELETE", None, ["--continue"], error(
                "Editor notebook not found: nb.dorv.ipynb\nRun `dorv edit nb.ipynb` first to "
                "create it.")),
            ("legacy source", legacy, None, [], error(
                "notebook \"nb.ipynb\" is not nbformat 4.5.\nRun `dorv upgrade nb.ipynb` to add "
                "stable cell IDs.")),
            ("legacy editor", None, legacy, ["--continue"], error(
                "loading editor notebook nb.dorv.ipynb",
                "notebook \"nb.dorv.ipynb\" is not nbformat 4.5.\nRun `dorv upgrade "
                "nb.dorv.ipynb` to add stable cell IDs.")),
            ("record that is not an object", not_object, None, [], error(
                "Cannot edit: a dorv record that does not read counts as empty, and writing it "
                "back would lose it:\n  cell `a`: invalid type: null, expected struct DorvData"
                "\n\nA \"dorv\" value that is not an object cannot be changed with `dorv "
                "update`: in the cell's metadata, remove the \"dorv\" key (or replace its value "
                "with an object), then run the command again.")),
        ]
        for name, source, editor, flags, want in cases:
            with self.subTest(name):
                for entry in os.listdir(self.dir):
                    os.remove(self.path(entry))
                self.write_notebook("nb.ipynb", source if isinstance(source, dict) else self.nb)
                if editor == "EDITOR":
                    self.assertEqual(self.edit()[0], 0)
                elif editor is not None:
                    self.write_notebook("nb.dorv.ipynb", editor)
                if source == "DELETE":
                    os.remove(self.source)
                before = self.snapshot()
                self.assertEqual(self.edit(*flags), (1, "", want))
                self.assertEqual(self.snapshot(), before)

    def test_clean_of_a_legacy_source_leaves_no_editor(self):
        self.edit()
        self.write_notebook("nb.ipynb", notebook([code_cell(["x\n"], "a")], minor=4))
        code, out, err = self.edit("--clean")
        self.assertEqual((code, out), (1, ""))
        self.assertFalse(os.path.exists(self.editor))


class UntouchedRoundTripTest(TempDirTest):
    """`edit` then `edit --continue` with no edit in between changes no record part, so an
    accepted notebook stays accepted and its file stays as it was."""

    def round_trip(self, path):
        folder, name = os.path.split(path)
        with open(path, "rb") as f:
            before = f.read()
        self.assertEqual(run(["status", path]), (0, "[]\n", ""))
        self.assertEqual(run(["edit", name], cwd=folder)[0], 0)
        self.assertEqual(run(["edit", "--continue", name], cwd=folder),
                         (0, "Saved changes to %s\n" % name, ""))
        self.assertEqual(run(["status", path]), (0, "[]\n", ""))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_the_shipped_demo(self):
        path = self.path("demo.ipynb")
        shutil.copy(os.path.join(REPO, "examples", "demo.ipynb"), path)
        self.assertEqual(run(["accept", "--all", path])[0], 0)
        # Its stored diff has blank context lines written as " ", as `diff -u` writes them.
        with open(path, encoding="utf-8") as f:
            diff = json.load(f)["cells"][1]["metadata"]["dorv"]["diff"]
        self.assertIn("\n \n", diff)
        self.round_trip(path)

    def test_corpus_notebooks_brought_under_test(self):
        for name in ["huggingface__notebooks__text_classification_ort.ipynb",
                     "PaddlePaddle__docs__quick_start_cn.ipynb"]:
            with self.subTest(name):
                path = self.path(name)
                shutil.copy(os.path.join(CORPUS, name), path)
                with open(path, encoding="utf-8") as f:
                    nb = json.load(f)
                updates = []
                for cell in nb["cells"]:
                    text = "".join(cell["source"])
                    if cell["cell_type"] != "code" or "\n\n" not in text:
                        continue
                    lines = text.splitlines(keepends=True)
                    changed = list(lines)
                    last = max(i for i, line in enumerate(lines) if line.strip())
                    changed[last] = lines[last].rstrip("\n") + "  # patched" + (
                        "\n" if lines[last].endswith("\n") else "")
                    diff = "".join(difflib.unified_diff(lines, changed, "original", "modified"))
                    if not lines[-1].endswith("\n"):
                        # The changed line is the last one, without a line break: difflib
                        # leaves it unterminated on both sides, `diff -u` marks it.
                        diff = diff.replace(changed[last], changed[last] + "\n\\ No newline at end "
                                            "of file\n").replace(lines[last] + "+", lines[last]
                                            + "\n\\ No newline at end of file\n+")
                    # Parts written the way people and other tools write them: sources as line
                    # arrays, a blank fixture, white space around a description, a test whose
                    # name is empty.
                    updates.append({"cell_id": cell["id"], "diff": diff, "fixtures": {
                        "setup": {"description": " spaced ", "priority": 2,
                                  "source": ["import os\n", "\n"]},
                        "blank": {"description": "", "priority": -1, "source": "  \n"}},
                        "test": {"name": "", "source": ["\n", "assert True\n"]}})
                self.assertGreater(len(updates), 2)
                self.assertEqual(run(["update", path, "--data", json.dumps(updates)]),
                                 (0, "", ""))
                self.assertEqual(run(["accept", "--all", path])[0], 0)
                self.round_trip(path)


if __name__ == "__main__":
    unittest.main()
