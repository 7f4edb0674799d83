"""Reading and writing notebook files, and the accept command, end to end."""

import glob
import json
import os
import shutil
import subprocess
import unittest

from support import CORPUS, TempDirTest, code_cell, markdown_cell, notebook, notebook_text, run

VALIDATOR = "/usr/bin/python3"


def corpus_files():
    return sorted(glob.glob(os.path.join(CORPUS, "*.ipynb")))


def jupyter_layout_files():
    """The nbformat 4.5 corpus files that are byte for byte in Jupyter's own layout."""
    names = []
    with open(os.path.join(CORPUS, "SOURCES.md"), encoding="utf-8") as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) >= 6 and cells[0].startswith("`") and cells[5] == "4.5":
                names.append(cells[0].strip("`"))
    layout = []
    for name in names:
        path = os.path.join(CORPUS, name)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        nb = json.loads(text)
        # A cell without an id gets a new one, so such a file cannot come back unchanged; a file
        # whose cells share an id is refused.
        ids = [cell.get("id") for cell in nb["cells"]]
        has_ids = None not in ids and len(set(ids)) == len(ids)
        if has_ids and json.dumps(nb, indent=1, sort_keys=True, ensure_ascii=False) + "\n" == text:
            layout.append(path)
    return layout


def validate_nbformat(path):
    """Runs the nbformat validator on the file; returns its complaint or None."""
    script = ("import nbformat, sys\n"
              "nb = nbformat.read(sys.argv[1], as_version=nbformat.NO_CONVERT)\n"
              "nbformat.validate(nb)\n")
    proc = subprocess.run([VALIDATOR, "-c", script, path], capture_output=True, text=True)
    return None if proc.returncode == 0 else proc.stderr.strip().splitlines()[-1]


class CorpusTest(TempDirTest):
    def test_jupyter_written_notebooks_come_back_byte_for_byte(self):
        files = jupyter_layout_files()
        self.assertGreaterEqual(len(files), 8)
        for source in files:
            with self.subTest(os.path.basename(source)):
                target = self.path(os.path.basename(source))
                shutil.copyfile(source, target)
                code, out, err = run(["accept", target, "--filter", "cell:no-such-cell"])
                self.assertEqual((code, out, err), (0, "", ""))
                with open(source, "rb") as a, open(target, "rb") as b:
                    self.assertEqual(a.read(), b.read())

    def test_every_corpus_notebook_gets_a_documented_answer(self):
        for source in corpus_files():
            name = os.path.basename(source)
            for args in (["view"], ["status"], ["accept", "--all"]):
                with self.subTest(name=name, command=args[0]):
                    target = self.path(name)
                    shutil.copyfile(source, target)
                    code, out, err = run(args + [target])
                    self.assertIn(code, (0, 1), err)
                    if code == 1 and args[0] != "status":
                        self.assertTrue(err.startswith("Error: "), err)
                        self.assertEqual(out, "")
                    if code == 0 and args[0] == "accept":
                        self.assertIsNone(validate_nbformat(target))

    def test_refusals_name_the_reason(self):
        cases = {
            "jupyter__nbformat__test4plus.ipynb": "Unsupported notebook version: 4.99",
            "jupyter__nbformat__test2.ipynb": "Unsupported notebook version: 2.0",
            "jupyter__nbformat__invalid_cell_id.ipynb":
                "JSON parsing error: Failed to deserialize cell at index 0: Invalid cell ID",
        }
        for name, repeated in [
                ("jupyterlab__jupyterlab__windowed_notebook.ipynb",
                 "e3ba1ca5-8358-462c-bf90-131d6dba9790"),
                ("jupyter__nbformat__invalid_unique_cell_id.ipynb", "dup")]:
            cases[name] = (f"Duplicate Cell ID found: {repeated}\n       Run `dorv upgrade "
                           f"{os.path.join(CORPUS, name)}` to give repeated cell IDs fresh ones.")
        for name, cause in cases.items():
            with self.subTest(name):
                path = os.path.join(CORPUS, name)
                code, out, err = run(["view", path])
                self.assertEqual(code, 1)
                self.assertEqual(err, f"Error: loading notebook {path}\n\nCaused by:\n"
                                      f"    0: parsing notebook {path}\n    1: {cause}\n")


class LoadingTest(TempDirTest):
    def test_version_and_structure_errors(self):
        legacy = self.write_notebook("legacy.ipynb", notebook([code_cell("x")], minor=4))
        code, _, err = run(["view", legacy])
        self.assertEqual(code, 1)
        self.assertEqual(err, f"Error: loading notebook {legacy}\n\nCaused by:\n"
                              f"    notebook \"{legacy}\" is not nbformat 4.5.\n"
                              f"    Run `dorv upgrade {legacy}` to add stable cell IDs.\n")

        for name, text, cause in [
            ("future.ipynb", notebook_text(notebook([], minor=6)),
             ["Unsupported notebook version: 4.6"]),
            ("noversion.ipynb", '{"cells": [], "metadata": {}}', ["Unsupported notebook version: 0.0"]),
            # A version that is not an integer counts as 0; an integer shows as written.
            ("floatversion.ipynb", '{"cells": [], "nbformat": 4.0, "nbformat_minor": 5}',
             ["Unsupported notebook version: 0.5"]),
            ("textversion.ipynb", '{"cells": [], "nbformat": "4", "nbformat_minor": 7}',
             ["Unsupported notebook version: 0.7"]),
            ("bigminor.ipynb", '{"cells": [], "nbformat": 4, "nbformat_minor": 12345678901}',
             ["Unsupported notebook version: 4.12345678901"]),
            ("negminor.ipynb", '{"cells": [], "nbformat": 4, "nbformat_minor": -1}',
             ["Unsupported notebook version: 4.-1"]),
            ("overflow.ipynb", '{"cells": [],\n "x": 1e400}',
             ["JSON parsing error: number overflow parsing '1e400' at line 2 column 11",
              "number overflow parsing '1e400' at line 2 column 11"]),
            ("empty.ipynb", "",
             ["JSON parsing error: syntax error while parsing value - unexpected end of input; "
              "expected '[', '{', or a literal at line 1 column 0",
              "syntax error while parsing value - unexpected end of input; expected '[', '{', "
              "or a literal at line 1 column 0"]),
            ("longid.ipynb", notebook_text(notebook([code_cell("x", cell_id="a" * 65)])),
             ["JSON parsing error: Failed to deserialize cell at index 0: Invalid cell ID"]),
            ("spaceid.ipynb", notebook_text(notebook([markdown_cell("x"), code_cell("x", cell_id="a b")])),
             ["JSON parsing error: Failed to deserialize cell at index 1: Invalid cell ID"]),
            ("deep.ipynb", "[" * 600 + "]" * 600,
             ["JSON parsing error: recursion limit exceeded: nesting deeper than 512 levels at line 1 column 513",
              "recursion limit exceeded: nesting deeper than 512 levels at line 1 column 513"]),
        ]:
            with self.subTest(name):
                path = self.path(name)
                with open(path, "w") as f:
                    f.write(text)
                code, out, err = run(["view", path])
                self.assertEqual((code, out), (1, ""))
                causes = [f"parsing notebook {path}"] + cause
                listed = "".join(f"\n{i:>5}: {c}" for i, c in enumerate(causes))
                self.assertEqual(err, f"Error: loading notebook {path}\n\nCaused by:{listed}\n")

    def test_text_after_the_notebook_is_refused(self):
        text = notebook_text(notebook([code_cell("x = 1\n", cell_id="a")]))
        line = text.count("\n") + 1
        reason = ("syntax error while parsing value - invalid literal; last read: '<U+0000>'; "
                  f"expected end of input at line {line} column 1")
        path = self.write_notebook("nb.ipynb", text + "\0trailer")
        for args in (["view", path], ["accept", "--all", path], ["status", path]):
            with self.subTest(args[0]):
                code, out, err = run(args)
                self.assertEqual((code, out), (1, ""))
                self.assertEqual(err, f"Error: loading notebook {path}\n\nCaused by:\n"
                                      f"    0: parsing notebook {path}\n"
                                      f"    1: JSON parsing error: {reason}\n    2: {reason}\n")
                self.assertEqual(self.read(path), text + "\0trailer")
        code, out, err = run(["accept", "--all", "--stdin", "hint.ipynb"], stdin=text + "\0trailer")
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "Error: parsing notebook from stdin (path hint: hint.ipynb)\n\n"
                              "Caused by:\n    0: parsing notebook hint.ipynb\n"
                              f"    1: JSON parsing error: {reason}\n    2: {reason}\n")

    def test_every_older_version_points_to_upgrade(self):
        for name, text in [
            ("v3.ipynb", '{"nbformat": 3, "nbformat_minor": 9, "worksheets": []}'),
            ("v40.ipynb", notebook_text(notebook([], minor=0))),
            # A minor version that is not an integer counts as 0.
            ("floatminor.ipynb", '{"cells": [], "metadata": {}, "nbformat": 4, "nbformat_minor": 5.0}'),
        ]:
            with self.subTest(name):
                path = self.write_notebook(name, text)
                self.assertEqual(run(["view", path]), (
                    1, "", f"Error: loading notebook {path}\n\nCaused by:\n"
                           f"    notebook \"{path}\" is not nbformat 4.5.\n"
                           f"    Run `dorv upgrade {path}` to add stable cell IDs.\n"))

    def test_repeated_cell_ids_are_refused_by_every_command(self):
        unique = notebook([markdown_cell("# T", "a"), code_cell("x = 1\n", "b")])
        repeated = notebook([markdown_cell("# T", "a"), code_cell("x = 1\n", "b"),
                             code_cell("y = 2\n", "a"), code_cell("z = 3\n", "b")])
        refusal = ("Duplicate Cell ID found: a\n"
                   "Run `dorv upgrade nb.ipynb` to give repeated cell IDs fresh ones.")

        def report(*chain):
            text = "Error: " + chain[0] + "\n\nCaused by:"
            if len(chain) == 2:
                return text + "\n    " + chain[1].replace("\n", "\n    ") + "\n"
            return text + "".join("\n%5d: %s" % (i, c.replace("\n", "\n       "))
                                  for i, c in enumerate(chain[1:])) + "\n"

        loading = ("loading notebook nb.ipynb", "parsing notebook nb.ipynb", refusal)
        from_stdin = ("parsing notebook from stdin (path hint: nb.ipynb)",
                      "parsing notebook nb.ipynb", refusal)
        cases = [
            (["view", "nb.ipynb"], loading),
            (["status", "nb.ipynb"], loading),
            (["accept", "nb.ipynb", "--all"], loading),
            (["update", "nb.ipynb", "--data", '{"cell_id": "b"}'], loading),
            (["test", "nb.ipynb"], loading),
            (["playground", "nb.ipynb", "--non-interactive"], loading),
            (["view", "nb.ipynb", "--stdin"], from_stdin),
            (["status", "nb.ipynb", "--stdin"], from_stdin),
            (["accept", "nb.ipynb", "--stdin", "--all"], from_stdin),
            (["update", "nb.ipynb", "--stdin", "--data", '{"cell_id": "b"}'], from_stdin),
            (["edit", "nb.ipynb"], ("parsing notebook nb.ipynb", refusal)),
            (["edit", "nb.ipynb", "--clean"], ("parsing notebook nb.ipynb", refusal)),
            (["edit", "nb.ipynb", "--continue"],
             ("loading source notebook nb.ipynb", "parsing notebook nb.ipynb", refusal)),
        ]
        for args, chain in cases:
            with self.subTest(args=args):
                path = self.write_notebook("nb.ipynb", unique)
                editor = self.path("nb.dorv.ipynb")
                if "--continue" in args:
                    self.assertEqual(run(["edit", "nb.ipynb"], cwd=self.dir)[0], 0)
                text = notebook_text(repeated)
                self.write_notebook("nb.ipynb", text)
                stdin = text if "--stdin" in args else None
                self.assertEqual(run(args, stdin=stdin, cwd=self.dir), (1, "", report(*chain)))
                self.assertEqual(self.read(path), text)
                if "--continue" in args:
                    os.remove(editor)
                self.assertFalse(os.path.exists(editor))

    def test_stdin_names_its_path_hint(self):
        code, out, err = run(["view", "--stdin", "some/hint.ipynb"],
                             stdin=notebook_text(notebook([], minor=3)))
        self.assertEqual(code, 1)
        self.assertEqual(err, "Error: parsing notebook from stdin (path hint: some/hint.ipynb)\n\n"
                              "Caused by:\n    notebook \"some/hint.ipynb\" is not nbformat 4.5.\n"
                              "    Run `dorv upgrade some/hint.ipynb` to add stable cell IDs.\n")

    def test_missing_file_and_invalid_utf8(self):
        code, _, err = run(["accept", "--all", "missing.ipynb"], cwd=self.dir)
        self.assertEqual(code, 1)
        self.assertEqual(err, "Error: loading notebook missing.ipynb\n\nCaused by:\n"
                              "    0: reading notebook missing.ipynb\n"
                              "    1: No such file or directory (os error 2)\n")
        code, _, err = run(["view", "--stdin", "x.ipynb"], stdin=b"\xff\xfe")
        self.assertEqual(err, "Error: reading notebook from stdin\n\nCaused by:\n"
                              "    stream did not contain valid UTF-8\n")

    def test_backtrace_switches(self):
        expected = ("Error: loading notebook missing.ipynb\n\nCaused by:\n"
                    "    0: reading notebook missing.ipynb\n"
                    "    1: No such file or directory (os error 2)\n")
        for env, traced in [({}, False), ({"DORV_BACKTRACE": "0"}, False),
                            ({"DORV_BACKTRACE": "1"}, True),
                            ({"DORV_BACKTRACE": "1", "DORV_LIB_BACKTRACE": "0"}, False),
                            ({"DORV_LIB_BACKTRACE": "full"}, True)]:
            with self.subTest(env):
                clean = {"DORV_BACKTRACE": None, "DORV_LIB_BACKTRACE": None}
                clean.update(env)
                code, _, err = run(["view", "missing.ipynb"], cwd=self.dir,
                                   env={k: v for k, v in clean.items()})
                self.assertEqual(code, 1)
                if traced:
                    self.assertTrue(err.startswith(expected.rstrip("\n") + "\n\nStack backtrace:\n"), err)
                else:
                    self.assertEqual(err, expected)

    def test_normalised_writing(self):
        nb = notebook([
            {"cell_type": "code", "id": "c1", "metadata": {"z": 1, "a": {"y": 2, "b": 3}},
             "source": "x = 1\ny = 2",
             "outputs": [{"output_type": "stream", "name": "stdout", "text": "a\nb\n"},
                         {"output_type": "bogus", "value": 1},
                         {"output_type": "display_data", "metadata": {},
                          "data": {"text/plain": "1\n2", "image/png": "iVBOR\n",
                                   "application/json": {"k": [1, 2.5]}}}]},
            {"cell_type": "markdown", "id": "m1", "metadata": {}, "source": "",
             "attachments": {"b.png": {"image/png": "iVBOR", "text/plain": "x\ny"}}},
            {"cell_type": "raw", "metadata": {}, "source": ["r"],
             "attachments": {"a.png": {"image/png": "iVBOR"}}},
        ])
        path = self.write_notebook("n.ipynb", json.dumps(nb))
        code, out, err = run(["accept", path, "--filter", "index:99"])
        self.assertEqual((code, out), (0, ""))
        self.assertEqual(err, "Warning: Failed to deserialize output at index 1 of cell: unknown variant "
                              "`bogus`, expected one of `stream`, `display_data`, `execute_result`, `error`\n"
                              "Output JSON: {\n  \"output_type\": \"bogus\",\n  \"value\": 1\n}\n")
        written = self.read(path)
        data = json.loads(written)
        self.assertTrue(written.endswith("}\n") and not written.endswith("\n\n"))
        self.assertEqual(written, notebook_text(data))  # one-space indentation, sorted keys
        code_c, md_c, raw_c = data["cells"]
        self.assertEqual(code_c["source"], ["x = 1\ny = 2"])
        self.assertEqual(md_c["source"], [""])
        self.assertEqual(len(raw_c["id"]), 36)
        # Markdown and raw cells keep their attachments, text values as lines.
        self.assertEqual(md_c["attachments"], {"b.png": {"image/png": "iVBOR", "text/plain": ["x\n", "y"]}})
        self.assertEqual(raw_c["attachments"], {"a.png": {"image/png": "iVBOR"}})
        self.assertEqual(code_c["outputs"], [
            {"name": "stdout", "output_type": "stream", "text": ["a\n", "b\n"]},
            {"data": {"application/json": {"k": [1, 2.5]}, "image/png": "iVBOR\n",
                      "text/plain": ["1\n", "2"]}, "metadata": {}, "output_type": "display_data"}])
        self.assertIsNone(validate_nbformat(path))


class AcceptTest(TempDirTest):
    def make(self):
        return self.write_notebook("nb.ipynb", notebook([
            markdown_cell("# title", cell_id="m"),
            code_cell("a = 1\n", cell_id="a"),
            code_cell("b = a + 1\n", cell_id="b", dorv={"test": {"name": "t", "source": "pass"}}),
        ]))

    def test_argument_checks_come_first(self):
        for args, message in [
            (["accept", "nope.ipynb"], "one of --all or at least one --filter is required for `accept`"),
            (["accept", "nope.ipynb", "--all", "--filter", "cell:a"],
             "--all and --filter are mutually exclusive for `accept`"),
        ]:
            code, out, err = run(args, cwd=self.dir)
            self.assertEqual((code, out, err), (1, "", f"Error: {message}\n"))

    def test_accept_all_then_status_is_clean(self):
        path = self.make()
        self.assertEqual(run(["accept", "--all", path]), (0, "", ""))
        data = json.loads(self.read(path))
        shas = data["cells"][2]["metadata"]["dorv"]["shas"]
        self.assertEqual([s["cell_id"] for s in shas], ["m", "a", "b"])
        self.assertEqual(data["cells"][1]["metadata"]["dorv"]["shas"], shas[:2])
        self.assertEqual(run(["status", path]), (0, "[]\n", ""))
        self.assertIsNone(validate_nbformat(path))

    def test_filters_select_and_stdin_prints(self):
        path = self.make()
        before = self.read(path)
        code, out, err = run(["accept", "--stdin", "elsewhere.ipynb", "--filter", "cell:b,zzz",
                              "--filter", "test:not null"], stdin=before, cwd=self.dir)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(self.read(path), before)
        data = json.loads(out)
        self.assertTrue(out.endswith("}\n") and not out.endswith("\n\n"))
        self.assertNotIn("dorv", data["cells"][1]["metadata"])
        self.assertEqual(len(data["cells"][2]["metadata"]["dorv"]["shas"]), 3)

    def test_failures_leave_the_file_untouched(self):
        path = self.make()
        before = self.read(path)
        code, _, err = run(["accept", path, "--filter", "test:maybe"])
        self.assertEqual(err, "Error: expected 'null' or 'not null', got: maybe\n")
        # A record accept cannot store into, or one that would not read after the accept.
        for record, cause in [
            ("text", "dorv must be an object"),
            ({"test": {"name": "t"}}, "missing field `source`"),
            ({"fixtures": {"f": ["d", 1]}}, "invalid length 2, expected struct Fixture with 3 elements"),
            ({"fixtures": {"f": {"description": "d", "priority": 0.0, "source": ""}}},
             "invalid type: floating point `0.0`, expected i64"),
            ({"diff": ["x"], "shas": []}, "invalid type: sequence, expected a string"),
        ]:
            with self.subTest(record=record):
                nb = json.loads(before)
                nb["cells"][1]["metadata"]["dorv"] = record
                self.write_notebook("nb.ipynb", nb)
                written = self.read(path)
                code, out, err = run(["accept", path, "--all"])
                self.assertEqual((code, out), (1, ""))
                self.assertEqual(err, f"Error: accepting cell `a`\n\nCaused by:\n    {cause}\n")
                self.assertEqual(self.read(path), written)

    def test_accept_replaces_a_snapshot_of_the_wrong_form(self):
        nb = json.loads(self.read(self.make()))
        nb["cells"][1]["metadata"]["dorv"] = {"shas": "text"}
        path = self.write_notebook("nb.ipynb", nb)
        self.assertEqual(run(["accept", "--all", path]), (0, "", ""))
        self.assertEqual(run(["status", path]), (0, "[]\n", ""))

    def test_written_file_keeps_mode_and_follows_links(self):
        path = self.make()
        os.chmod(path, 0o640)
        link = self.path("link.ipynb")
        os.symlink(path, link)
        self.assertEqual(run(["accept", "--all", link])[0], 0)
        self.assertTrue(os.path.islink(link))
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o640)
        self.assertIn("shas", self.read(path))
        self.assertEqual(sorted(os.listdir(self.dir)), ["link.ipynb", "nb.ipynb"])


class ScaffoldAndDocsTest(TempDirTest):
    def test_scaffold_fragments(self):
        self.assertEqual(run(["scaffold", "fixture", "--name", 'we"ird\nname', "--priority=-3"]),
                         (0, '{\n  "fixtures": {\n    "we\\"ird\\nname": {\n      "description": "",\n'
                             '      "priority": -3,\n      "source": ""\n    }\n  }\n}\n', ""))
        self.assertEqual(run(["scaffold", "test", "--name", "t", "--source", "assert x"]),
                         (0, '{\n  "test": {\n    "name": "t",\n    "source": "assert x"\n  }\n}\n', ""))

    def test_docs(self):
        overview = ("Available help topics:\n\n  filters    Filter syntax for --filter flags (view, status, "
                    "accept, test)\n\nUsage:\n  dorv docs <topic>\n\nExample:\n  dorv docs filters")
        self.assertEqual(run(["docs"], cwd=self.dir), (0, overview + "\n", ""))
        code, out, err = run(["docs", "filters"])
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(len(out.split("\n")), 131)
        self.assertTrue(out.startswith("# Filter Syntax\n\nThe --filter flag"))
        self.assertTrue(out.endswith("by the `repair_dorv` MCP tool.\n"))
        for topic in ("Filters", "filters2", ""):
            self.assertEqual(run(["docs", topic]),
                             (1, "", f"Error: Unknown help topic: `{topic}`\n\nAvailable topics:\n{overview}\n"))


if __name__ == "__main__":
    unittest.main()
