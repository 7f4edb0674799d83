"""`dorv upgrade`: converting nbformat 3 and 4.0-4.4 notebooks to 4.5."""

import json
import os
import re
import shutil
import subprocess
import unittest

from support import CORPUS, TempDirTest, code_cell, markdown_cell, notebook, notebook_text, run

UUID_V4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")

# Validates a notebook file as nbformat 4.5 with the reference validator; the validator repairs
# repeated ids instead of refusing them, so those are checked first.
VALIDATE = """
import json, sys
import nbformat
with open(sys.argv[1], encoding="utf-8") as f:
    nb = json.load(f)
ids = [cell["id"] for cell in nb["cells"]]
if len(ids) != len(set(ids)):
    sys.exit("repeated cell ids")
nbformat.validate(nb)
print(nb["nbformat"], nb["nbformat_minor"])
"""


def validate_45(path):
    """Returns (exit code, output) of the nbformat validator on `path`."""
    proc = subprocess.run(["/usr/bin/python3", "-c", VALIDATE, path], capture_output=True,
                          text=True, timeout=120)
    return proc.returncode, proc.stdout + proc.stderr


def error_report(*chain):
    text = "Error: " + chain[0] + "\n"
    if len(chain) == 2:
        text += "\nCaused by:\n    " + chain[1] + "\n"
    return text


def numbered_ids(text):
    """`text` with each generated cell id replaced by ID0, ID1, ... in order of appearance."""
    found = []

    def number(match):
        found.append(match.group(1))
        return '"id": "ID%d"' % (len(found) - 1)

    result = re.sub(r'"id": "([^"]*)"', number, text)
    for cell_id in found:
        assert UUID_V4.fullmatch(cell_id), cell_id
    assert len(set(found)) == len(found), found
    return result


def v3_notebook(cells, metadata=None):
    return {"metadata": metadata or {"name": ""}, "nbformat": 3, "nbformat_minor": 0,
            "worksheets": [{"cells": cells, "metadata": {}}]}


class UpgradeTest(TempDirTest):
    def upgrade(self, *args, stdin=None):
        return run(["upgrade"] + list(args), stdin=stdin, cwd=self.dir)

    def legacy_notebook(self, ids=("a", "b")):
        cells = [code_cell(["x = 1\n", "x"], cell_id=ids[0]), markdown_cell(["# Title"], cell_id=ids[1])]
        return notebook(cells, minor=4, metadata={"language_info": {"name": "python"}})

    def test_current_notebook_is_left_alone(self):
        # Compact text, so that any rewrite would show.
        text = json.dumps(notebook([code_cell(["1"], cell_id="c")]))
        path = self.write_notebook("nb.ipynb", text)
        for args, stdin in [([], None), (["--dry-run"], None), (["--stdin"], text),
                            (["--stdin", "--dry-run"], text)]:
            with self.subTest(args=args):
                self.assertEqual(self.upgrade("nb.ipynb", *args, stdin=stdin),
                                 (0, "", "nb.ipynb is already nbformat 4.5, nothing to do.\n"))
                self.assertEqual(self.read(path), text)

    def test_legacy_notebook_is_rewritten_in_place(self):
        nb = self.legacy_notebook()
        path = self.write_notebook("nb.ipynb", json.dumps(nb))
        self.assertEqual(self.upgrade("nb.ipynb"),
                         (0, "", "Upgraded nb.ipynb: 0 IDs from _cell_guid, 2 generated.\n"))
        nb["nbformat_minor"] = 5
        self.assertEqual(self.read(path), notebook_text(nb))

    def test_stdin_and_dry_run_print_the_text_and_an_empty_line(self):
        nb = self.legacy_notebook()
        text = json.dumps(nb)
        path = self.write_notebook("nb.ipynb", text)
        expected = dict(nb, nbformat_minor=5)
        for args, stdin in [(["nb.ipynb", "--dry-run"], None),
                            (["absent.ipynb", "--stdin"], text),
                            (["absent.ipynb", "--stdin", "--dry-run"], text)]:
            with self.subTest(args=args):
                self.assertEqual(self.upgrade(*args, stdin=stdin), (
                    0, notebook_text(expected) + "\n",
                    "Upgraded %s: 0 IDs from _cell_guid, 2 generated.\n" % args[0]))
                self.assertEqual(self.read(path), text)
                self.assertFalse(os.path.exists(self.path("absent.ipynb")))

    def test_cells_without_ids_get_generated_ones(self):
        nb = notebook([code_cell(["a"]), markdown_cell(["b"]), code_cell(["c"])], minor=0)
        for cell in nb["cells"]:
            del cell["id"]
        self.write_notebook("nb.ipynb", nb)
        code, out, err = self.upgrade("nb.ipynb", "--dry-run")
        self.assertEqual((code, err), (0, "Upgraded nb.ipynb: 0 IDs from _cell_guid, 3 generated.\n"))
        for i, cell in enumerate(nb["cells"]):
            cell["id"] = "ID%d" % i
        nb["nbformat_minor"] = 5
        self.assertEqual(numbered_ids(out), notebook_text(nb) + "\n")

    def test_cell_guid_becomes_the_id_when_usable(self):
        guids = ["guid-1_A", "a" * 65, "a.b", 12, "same", "same", "a" * 64]
        cells = []
        for guid in guids:
            cell = markdown_cell(["text"])
            del cell["id"]
            cell["metadata"]["_cell_guid"] = guid
            cells.append(cell)
        self.write_notebook("nb.ipynb", notebook(cells, minor=3))
        code, out, err = self.upgrade("nb.ipynb", "--dry-run")
        self.assertEqual((code, err), (0, "Upgraded nb.ipynb: 3 IDs from _cell_guid, 4 generated.\n"))
        result = json.loads(out)
        ids = [cell["id"] for cell in result["cells"]]
        self.assertEqual([ids[0], ids[4], ids[6]], ["guid-1_A", "same", "a" * 64])
        for i in (1, 2, 3, 5):
            self.assertRegex(ids[i], UUID_V4)
        self.assertEqual([cell["metadata"]["_cell_guid"] for cell in result["cells"]], guids)

    def test_kept_id_never_repeats_a_taken_cell_guid(self):
        first = markdown_cell(["a"], cell_id="first")
        first["metadata"]["_cell_guid"] = "second"
        self.write_notebook("nb.ipynb", notebook([first, markdown_cell(["b"], cell_id="second")], minor=4))
        code, out, err = self.upgrade("nb.ipynb", "--dry-run")
        self.assertEqual((code, err), (0, "Upgraded nb.ipynb: 1 IDs from _cell_guid, 1 generated.\n"))
        ids = [cell["id"] for cell in json.loads(out)["cells"]]
        self.assertEqual(ids[0], "second")
        self.assertRegex(ids[1], UUID_V4)

    def test_repeated_legacy_ids_fail(self):
        text = json.dumps(notebook([markdown_cell(["a"], cell_id="x"), markdown_cell(["b"], cell_id="y"),
                                    markdown_cell(["c"], cell_id="y"), markdown_cell(["d"], cell_id="x")],
                                   minor=4))
        path = self.write_notebook("nb.ipynb", text)
        self.assertEqual(self.upgrade("nb.ipynb"), (1, "", error_report(
            "upgrading legacy notebook nb.ipynb", "Duplicate Cell ID found: y")))
        self.assertEqual(self.read(path), text)

    def test_repeated_ids_of_a_45_notebook(self):
        nb = notebook([markdown_cell(["a"], cell_id="x"), code_cell(["b"], cell_id="y"),
                       code_cell(["c"], cell_id="x"), markdown_cell(["d"], cell_id="z"),
                       code_cell(["e"], cell_id="x")])
        text = json.dumps(nb)
        path = self.write_notebook("nb.ipynb", text)
        summary = "Upgraded nb.ipynb: 0 IDs from _cell_guid, 2 generated.\n"
        for args, stdin in [(["--dry-run"], None), (["--stdin"], text), ([], None)]:
            with self.subTest(args=args):
                code, out, err = self.upgrade("nb.ipynb", *args, stdin=stdin)
                self.assertEqual((code, err), (0, summary))
                if args:
                    self.assertEqual(self.read(path), text)
                written = out[:-1] if args else self.read(path)
                ids = [cell["id"] for cell in json.loads(written)["cells"]]
                self.assertEqual([ids[0], ids[1], ids[3]], ["x", "y", "z"])
                for fresh in (ids[2], ids[4]):
                    self.assertRegex(fresh, UUID_V4)
                self.assertNotEqual(ids[2], ids[4])
                want = json.loads(text)
                want["cells"][2]["id"], want["cells"][4]["id"] = ids[2], ids[4]
                self.assertEqual(written, notebook_text(want))
        self.assertEqual(self.upgrade("nb.ipynb"),
                         (0, "", "nb.ipynb is already nbformat 4.5, nothing to do.\n"))

    def test_v3_notebook(self):
        nb = v3_notebook([
            {"cell_type": "heading", "level": 2, "metadata": {}, "source": ["Title"]},
            {"cell_type": "heading", "level": 2, "metadata": {}, "source": "   "},
            {"cell_type": "code", "collapsed": False, "input": ["print(1)"], "language": "python",
             "metadata": {}, "prompt_number": 1,
             "outputs": [{"output_type": "stream", "text": ["1\n"]},
                         {"output_type": "pyout", "metadata": {}, "text": "2", "html": ["<b>2</b>"]}]},
        ], metadata={"name": "", "kernel_info": {"name": "python3"}})
        self.write_notebook("nb.ipynb", json.dumps(nb))
        code, out, err = self.upgrade("nb.ipynb", "--dry-run")
        self.assertEqual((code, err), (0, "Upgraded nb.ipynb: 0 IDs from _cell_guid, 3 generated.\n"))
        expected = notebook([
            markdown_cell(["## Title"], cell_id="ID0"),
            markdown_cell(["##"], cell_id="ID1"),
            code_cell(["print(1)"], cell_id="ID2", outputs=[
                {"name": "stdout", "output_type": "stream", "text": ["1\n"]},
                {"data": {"text/html": ["<b>2</b>"], "text/plain": ["2"]}, "execution_count": 0,
                 "metadata": {}, "output_type": "execute_result"}]),
        ], metadata={"name": "", "kernelspec": {"display_name": "python3", "name": "python3"}})
        expected["cells"][2]["execution_count"] = 1
        self.assertEqual(numbered_ids(out), notebook_text(expected) + "\n")

    def test_unsupported_versions_fail(self):
        for version, shown in [({"nbformat": 4, "nbformat_minor": 6}, "4.6"),
                               ({"nbformat": 2}, "2.0"),
                               ({}, "0.0")]:
            with self.subTest(shown=shown):
                text = json.dumps(dict(version, cells=[], metadata={}))
                path = self.write_notebook("nb.ipynb", text)
                self.assertEqual(self.upgrade("nb.ipynb"), (1, "", error_report(
                    "parsing notebook nb.ipynb", "Unsupported notebook version: " + shown)))
                self.assertEqual(self.upgrade("hint.ipynb", "--stdin", stdin=text), (1, "", error_report(
                    "parsing notebook hint.ipynb", "Unsupported notebook version: " + shown)))
                self.assertEqual(self.read(path), text)

    def test_unreadable_input_fails(self):
        self.assertEqual(self.upgrade("missing.ipynb"), (1, "", error_report(
            "reading notebook missing.ipynb", "No such file or directory (os error 2)")))
        self.assertEqual(self.upgrade("nb.ipynb", "--stdin", stdin=b"\xff{}"), (1, "", error_report(
            "reading notebook from stdin", "stream did not contain valid UTF-8")))


class UpgradeCorpus(TempDirTest):
    """Every real nbformat 3 and 4.0-4.4 notebook upgrades to a valid 4.5 notebook."""

    def test_old_notebooks_upgrade_to_valid_45(self):
        checked = 0
        for name in sorted(os.listdir(CORPUS)):
            if not name.endswith(".ipynb"):
                continue
            with open(os.path.join(CORPUS, name), encoding="utf-8") as f:
                original = json.load(f)
            major, minor = original.get("nbformat"), original.get("nbformat_minor", 0)
            if major == 3:
                cells = sum(len(sheet.get("cells", [])) for sheet in original["worksheets"])
            elif major == 4 and minor < 5:
                cells = len(original["cells"])
            else:
                continue
            checked += 1
            with self.subTest(notebook=name):
                path = self.path(name)
                shutil.copyfile(os.path.join(CORPUS, name), path)
                self.assertEqual(run(["upgrade", name], cwd=self.dir), (
                    0, "", "Upgraded %s: 0 IDs from _cell_guid, %d generated.\n" % (name, cells)))
                self.assertEqual(validate_45(path), (0, "4 5\n"))
                self.assertEqual(run(["upgrade", name], cwd=self.dir),
                                 (0, "", "%s is already nbformat 4.5, nothing to do.\n" % name))
                self.accept_and_check_status(name)
        self.assertEqual(checked, 18)

    def accept_and_check_status(self, name):
        code, out, err = run(["accept", "--all", name], cwd=self.dir)
        if code != 0 and "not available in this build" in err:
            return self.skipTest("`accept` is not available in this build")
        self.assertEqual((code, out, err), (0, "", ""))
        code, out, err = run(["status", name], cwd=self.dir)
        if code != 0 and "not available in this build" in err:
            return self.skipTest("`status` is not available in this build")
        self.assertEqual((code, out, err), (0, "[]\n", ""))

    def test_repeated_ids_of_a_45_notebook_get_fresh_ones(self):
        for name, renewed in [("jupyterlab__jupyterlab__windowed_notebook.ipynb",
                               [13, 14, 15, 16, 17]),
                              ("jupyter__nbformat__invalid_unique_cell_id.ipynb", [1])]:
            with self.subTest(notebook=name):
                path = self.path(name)
                shutil.copyfile(os.path.join(CORPUS, name), path)
                with open(path, encoding="utf-8") as f:
                    original = json.load(f)
                self.assertEqual(run(["upgrade", name], cwd=self.dir), (
                    0, "", "Upgraded %s: 0 IDs from _cell_guid, %d generated.\n"
                    % (name, len(renewed))))
                self.assertEqual(validate_45(path), (0, "4 5\n"))
                with open(path, encoding="utf-8") as f:
                    upgraded = json.load(f)
                # Only the later repeats of a shared id changed, and only in their ids.
                changed = [i for i, (a, b) in enumerate(zip(original["cells"], upgraded["cells"]))
                           if a != b]
                self.assertEqual(changed, renewed)
                for i in changed:
                    self.assertRegex(upgraded["cells"][i]["id"], UUID_V4)
                    self.assertEqual(dict(upgraded["cells"][i], id=None),
                                     dict(original["cells"][i], id=None))
                self.assertEqual(run(["upgrade", name], cwd=self.dir),
                                 (0, "", "%s is already nbformat 4.5, nothing to do.\n" % name))
                self.accept_and_check_status(name)

    def test_unsupported_versions_are_refused(self):
        for name, version in [("jupyter__nbformat__test4plus.ipynb", "4.99"),
                              ("jupyter__nbformat__test2.ipynb", "2.0")]:
            with self.subTest(notebook=name):
                path = self.path(name)
                shutil.copyfile(os.path.join(CORPUS, name), path)
                self.assertEqual(run(["upgrade", name], cwd=self.dir), (1, "", error_report(
                    "parsing notebook " + name, "Unsupported notebook version: " + version)))
                with open(path, "rb") as copy, open(os.path.join(CORPUS, name), "rb") as source:
                    self.assertEqual(copy.read(), source.read())


if __name__ == "__main__":
    unittest.main()
