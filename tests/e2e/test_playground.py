"""End-to-end tests of `dorv playground`: the launcher script run by a real interpreter."""

import json
import os
import stat
import sys

from support import TempDirTest, code_cell, markdown_cell, notebook, run


def fixture(source, priority=0):
    return {"description": "d", "priority": priority, "source": source}


NOTEBOOK = notebook([
    markdown_cell("# intro", "m1"),
    code_cell("print('cell one', a, b)\n", "c1",
              {"fixtures": {"b": fixture("b = 'B'\nprint('fixture b')", 2),
                            "a": fixture("a = 'A'\nprint('fixture a')", 1)}}),
    code_cell("x = 42\nprint('cell two', x)", "c2"),
    code_cell("print('cell three')", "c3"),
])


class PlaygroundTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmp)

    def playground(self, nb, *args, stdin=b"", python=sys.executable):
        self.write_notebook("nb.ipynb", nb)
        code, out, err = run(["playground", "nb.ipynb", "--python", python] + list(args),
                             stdin=stdin, cwd=self.dir, env={"TMPDIR": self.tmp})
        self.assertEqual(os.listdir(self.tmp), [], "launcher script left behind")
        return code, out, err

    def test_redirected_input_runs_the_script_up_to_the_last_code_cell(self):
        self.assertEqual(self.playground(NOTEBOOK), (0, (
            "fixture a\nfixture b\ncell one A B\ncell two 42\ncell three\n"), ""))

    def test_filters_choose_the_last_matching_code_cell(self):
        cases = [
            (["--filter", "cell:c1,c2"], "fixture a\nfixture b\ncell one A B\ncell two 42\n"),
            (["--filter", "index:0,1,2", "--filter", "cell:c1,c3"],
             "fixture a\nfixture b\ncell one A B\n"),
        ]
        for args, want in cases:
            with self.subTest(args):
                self.assertEqual(self.playground(NOTEBOOK, *args), (0, want, ""))

    def test_interactive_mode_opens_a_console_in_the_replayed_namespace(self):
        code, out, err = self.playground(NOTEBOOK, "--interactive", "--filter", "cell:c2",
                                         stdin=b"print('x is', x)\n")
        # The console prompts on stdout (its input is no terminal) and writes the banner, with
        # the line break it adds, and the line break at the end of input on stderr.
        self.assertEqual((code, out, err), (
            0, "fixture a\nfixture b\ncell one A B\ncell two 42\n>>> x is 42\n>>> ",
            "dorv playground \u2014 nb.ipynb (up to cell c2)\n\n\n"))

    def test_the_interpreters_exit_code_is_the_programs(self):
        cases = [
            ("import sys\nsys.exit(5)", 5, ""),
            ("print('before')\nraise SystemExit(0)", 0, "before\n"),
        ]
        for source, want_code, want_out in cases:
            with self.subTest(source):
                code, out, _ = self.playground(notebook([code_cell(source, "c1")]))
                self.assertEqual((code, out), (want_code, want_out))

    def test_an_exception_goes_to_the_inherited_stderr(self):
        code, out, err = self.playground(notebook([code_cell("print('ran')\n1 / 0", "c1")]))
        self.assertEqual((code, out), (1, "ran\n"))
        self.assertTrue(err.startswith("Traceback"), err)
        self.assertTrue(err.endswith("ZeroDivisionError: division by zero\n"), err)

    def test_failures_before_the_run(self):
        cases = [
            (notebook([markdown_cell("# only text", "m1")]), [], sys.executable,
             "Error: notebook `nb.ipynb` has no code cells\n"),
            (NOTEBOOK, ["--filter", "cell:zz"], sys.executable,
             "Error: no code cell in `nb.ipynb` matches the supplied filters\n"),
            (NOTEBOOK, [], "dorv-no-such-python",
             "Error: spawning Python interpreter `dorv-no-such-python`\n\nCaused by:\n"
             "    No such file or directory (os error 2)\n"),
        ]
        for nb, args, python, want_err in cases:
            with self.subTest(want_err):
                self.assertEqual(self.playground(nb, *args, python=python), (1, "", want_err))

    def test_a_diff_that_does_not_apply_stops_the_playground(self):
        nb = notebook([code_cell("x = 1\n", "c1", {"diff": "--- original\n+++ modified\n"
                                                            "@@ -1 +1 @@\n-y = 1\n+y = 2\n"})])
        code, out, err = self.playground(nb)
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith(
            "Error: building playground context for cell `c1`\n\nCaused by:\n"
            "    0: applying diff for cell `c1`\n    1: failed to "), err)

    def test_playground_never_writes_the_notebook(self):
        text = json.dumps(NOTEBOOK)
        self.write_notebook("nb.ipynb", text)
        run(["playground", "nb.ipynb", "--python", sys.executable], cwd=self.dir,
            env={"TMPDIR": self.tmp})
        self.assertEqual(self.read(self.path("nb.ipynb")), text)

    def test_default_interpreter_is_python_on_the_path(self):
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        fake = os.path.join(bin_dir, "python")
        with open(fake, "w", encoding="utf-8") as f:
            f.write("#!%s\nimport sys\n" % sys.executable)
            f.write("print(len(sys.argv) - 1, open(sys.argv[1]).read().count('exec('))\n")
            f.write("sys.exit(3)\n")
        os.chmod(fake, os.stat(fake).st_mode | stat.S_IXUSR)
        self.write_notebook("nb.ipynb", NOTEBOOK)
        path = bin_dir + os.pathsep + os.environ["PATH"]
        code, out, err = run(["playground", "nb.ipynb"], cwd=self.dir,
                             env={"TMPDIR": self.tmp, "PATH": path})
        self.assertEqual((code, out, err), (3, "1 5\n", ""))
        self.assertEqual(os.listdir(self.tmp), [])

    def test_the_interpreter_gets_the_full_path_of_the_script(self):
        fake = os.path.join(self.dir, "fake-python")
        with open(fake, "w", encoding="utf-8") as f:
            f.write("#!%s\nimport os, sys\n" % sys.executable)
            f.write("print(os.path.isabs(sys.argv[1]), os.path.dirname(sys.argv[1]))\n")
        os.chmod(fake, os.stat(fake).st_mode | stat.S_IXUSR)
        self.write_notebook("nb.ipynb", NOTEBOOK)
        code, out, err = run(["playground", "nb.ipynb", "--python", fake], cwd=self.dir,
                             env={"TMPDIR": "tmp"})
        self.assertEqual((code, out, err), (0, "True %s\n" % os.path.realpath(self.tmp), ""))
        self.assertEqual(os.listdir(self.tmp), [])
