"""The shell commands of README.md, run as a newcomer pastes them: in order, with bash, from a
directory holding a copy of examples/. The list below mirrors the README's commands exactly, so a
changed example fails here until it has been run."""

import json
import os
import re
import shutil
import subprocess
import sys

from support import DORV, REPO, TempDirTest, code_cell, notebook

# Every command of the README's sh blocks (`make` lines aside) in the README's order, with the
# exit code it ends with when the commands run one after the other on one copy of examples/.
COMMANDS = [
    ("dorv accept --all examples/demo.ipynb", 0),
    ("dorv accept examples/demo.ipynb --filter cell:totals", 0),
    ("dorv view examples/demo.ipynb --filter index:1 --fields source,test", 0),
    ("dorv status examples/demo.ipynb", 0),
    ("dorv update examples/demo.ipynb --data '{\"cell_id\": \"totals\", \"fixtures\": {\"extra\": "
     "{\"description\": \"more rows\", \"priority\": 1, \"source\": \"rows.append({\\\"fruit\\\": "
     "\\\"kiwi\\\", \\\"quantity\\\": \\\"1\\\"})\"}}}'", 0),
    ("dorv test examples/demo.ipynb", 1),
    ("dorv test examples/demo.ipynb --filter cell:totals --python /usr/bin/python3 --timeout 30", 0),
    ("dorv playground examples/demo.ipynb --filter cell:totals", 0),
    ("dorv playground examples/demo.ipynb --non-interactive --filter cell:best-seller", 0),
    ("echo 'print(sorted(totals))' | dorv playground examples/demo.ipynb --interactive "
     "--filter cell:totals", 0),
    ("dorv upgrade old.ipynb --dry-run", 0),
    ("dorv edit examples/demo.ipynb", 0),
    ("dorv edit examples/demo.ipynb --continue", 0),
    ("dorv scaffold fixture --name sample_sales --description \"a small sales file\" --priority=-1 "
     "--source \"SALES_PATH = 'x.csv'\"", 0),
    ("dorv scaffold test --name test_totals --source $'with dorv.subtest(\"sum\"):\\n    "
     "assert totals\\n'", 0),
    ("dorv scaffold fixture --name tmp_dir --description \"a scratch directory\" --source "
     "$'import dorv, shutil, tempfile\\nTMP = tempfile.mkdtemp()\\n"
     "dorv.register_teardown(lambda: shutil.rmtree(TMP))\\n'", 0),
    ("dorv scaffold fixture --name sample_sales --description \"three sales of known content\" "
     "--source $'import io\\nSAMPLE_SALES = io.StringIO(\"fruit,quantity\\\\napple,3\\\\npear,5"
     "\\\\napple,4\\\\n\")\\n'", 0),
    ("dorv test examples/demo.ipynb --filter cell:load-sales     # the subtests pass", 0),
    ("dorv accept examples/demo.ipynb --filter cell:load-sales   # snapshot the reviewed cell", 0),
    # None: the untouched `edit --continue` above stamped every record's snapshot afresh.
    ("dorv status examples/demo.ipynb                            # cells still to review, if any",
     0),
    ("dorv view examples/demo.ipynb --filter \"test:not null\" --filter \"index:..3\"", 0),
    ("dorv accept examples/demo.ipynb --filter \"diagnostics.type:needs_review\"", 0),
]

# Where the README says a scaffolded fragment goes: the cell it completes it with.
SCAFFOLD_CELLS = {"test_totals": "totals", "tmp_dir": "totals"}


def readme_commands():
    """The lines of the README's sh blocks, continuation lines joined, `make` lines left out."""
    with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
        text = f.read()
    commands = []
    for block in re.findall(r"^[ \t]*```sh\n(.*?)^[ \t]*```", text, re.M | re.S):
        for line in re.sub(r"\\\n[ \t]*", "", block).splitlines():
            line = line.strip()
            if line and not line.startswith("make"):
                commands.append(line)
    return commands


class ReadmeTest(TempDirTest):
    def setUp(self):
        super().setUp()
        shutil.copytree(os.path.join(REPO, "examples"), self.path("examples"))
        # The 4.4 notebook the upgrade example names.
        old = notebook([code_cell("x = 1\n")], minor=4)
        del old["cells"][0]["id"]
        self.write_notebook("old.ipynb", old)
        # `dorv` and `python` found on the PATH, as after `make install`.
        bin_dir = self.path("bin")
        os.mkdir(bin_dir)
        os.symlink(os.path.abspath(DORV), os.path.join(bin_dir, "dorv"))
        os.symlink(sys.executable, os.path.join(bin_dir, "python"))
        package = os.path.join(REPO, "python")
        # TMPDIR: what the examples leave in the temporary directory goes with the test's own.
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"],
                        PYTHONPATH=package + os.pathsep + os.environ.get("PYTHONPATH", ""),
                        TMPDIR=self.dir)

    def shell(self, command, **env):
        proc = subprocess.run(["bash", "-c", command], input=b"", capture_output=True,
                              cwd=self.dir, env=dict(self.env, **env), timeout=300)
        return (proc.returncode, proc.stdout.decode("utf-8", "replace"),
                proc.stderr.decode("utf-8", "replace"))

    def test_the_commands_run_as_written(self):
        self.assertEqual(readme_commands(), [command for command, _ in COMMANDS])
        fragments = []
        for command, want in COMMANDS:
            with self.subTest(command):
                code, out, err = self.shell(command)
                self.assertEqual(code, want, out + err)
                if " scaffold " in command:
                    fragments.append(json.loads(out))
        for fragment in fragments:
            part = fragment.get("test") or next(iter(fragment["fixtures"].values()))
            with self.subTest(fragment):
                # What was typed in the shell reaches Python as source it can compile.
                compile(part["source"], "<fragment>", "exec")

    def test_the_scaffolded_test_and_fixture_work_once_stored(self):
        fragments = {}
        for command, _ in COMMANDS:
            if " scaffold " in command:
                fragment = json.loads(self.shell(command)[1])
                name = fragment["test"]["name"] if "test" in fragment else next(iter(fragment["fixtures"]))
                fragments[name] = fragment
        for name, cell_id in SCAFFOLD_CELLS.items():
            data = json.dumps(dict(fragments[name], cell_id=cell_id))
            code, out, err = self.shell('dorv update examples/demo.ipynb --data "$FRAGMENT"',
                                        FRAGMENT=data)
            self.assertEqual(code, 0, out + err)
        code, out, err = self.shell("dorv test examples/demo.ipynb --filter cell:totals")
        self.assertEqual(code, 0, out + err)
        (result,) = json.loads(out)
        self.assertEqual(result["test_name"], "test_totals")
        self.assertEqual([(s["name"], s["passed"]) for s in result["subtests"]], [("sum", True)])
        # The fixture that imports dorv itself runs in the playground too.
        code, out, err = self.shell("dorv playground examples/demo.ipynb --non-interactive "
                                    "--filter cell:totals")
        self.assertEqual(code, 0, out + err)


if __name__ == "__main__":
    import unittest

    unittest.main()
